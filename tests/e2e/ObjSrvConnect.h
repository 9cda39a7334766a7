#pragma once

#include "ObjSrvClient.h"

#include <chrono>
#include <memory>
#include <thread>

// An object-server client of a daemon that is still starting: retries the connect for up to
// about five seconds; null when the port never accepts or the client is not served. It is
// returned once it has had an answer: the daemon has then taken it into a slot, so every
// value change from now on is indicated to it.
inline std::unique_ptr<vardo::objsrv::Client> ConnectObjSrv(std::uint16_t nPort)
{
    using namespace std::chrono_literals;
    for (int i = 0; i < 500; ++i) {
        auto client = std::make_unique<vardo::objsrv::Client>("127.0.0.1", nPort);
        if (client->Connected()) {
            const auto answer = client->Request(
                vardo::objsrv::RequestRange(vardo::objsrv::Service::GetServerItem, 1, 1), 5s);
            return answer ? std::move(client) : nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}
