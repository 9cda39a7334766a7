#pragma once

#include "ObjSrvClient.h"

#include <chrono>
#include <memory>
#include <thread>

// An object-server client of a daemon that is still starting: retries the connect for up to
// about five seconds; null when the port never accepts.
inline std::unique_ptr<vardo::objsrv::Client> ConnectObjSrv(std::uint16_t nPort)
{
    for (int i = 0; i < 500; ++i) {
        auto client = std::make_unique<vardo::objsrv::Client>("127.0.0.1", nPort);
        if (client->Connected()) {
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}
