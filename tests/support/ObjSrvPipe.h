#pragma once

#include "ObjSrvClient.h"
#include "support/LoopbackNet.h"

#include <chrono>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// An object-server client that hides nothing: bytes go out as they are given (several frames in
// one write, or a frame cut anywhere), messages come in as they arrive, answers and indications
// alike.
class ObjSrvPipe {
public:
    explicit ObjSrvPipe(std::uint16_t nPort) { m_bConnected = ConnectLoopbackTcp(nPort, &m_nSocket); }
    ~ObjSrvPipe() { close(m_nSocket); }
    ObjSrvPipe(const ObjSrvPipe&) = delete;
    ObjSrvPipe& operator=(const ObjSrvPipe&) = delete;

    bool Connected() const { return m_bConnected; }
    int Fd() const { return m_nSocket; }
    bool Send(const vardo::objsrv::Bytes& bytes)
    {
        return send(m_nSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Appends the messages that have arrived, without waiting; false once the server has closed.
    bool Read(std::vector<vardo::objsrv::Message>* pMessages)
    {
        const bool bOpen = Fill();
        while (auto message = Cut()) {
            pMessages->push_back(*message);
        }
        return bOpen;
    }
    // The next message, waiting up to the time-out.
    std::optional<vardo::objsrv::Message> Next(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto message = Cut()) {
                return message;
            }
            const auto nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd sPoll{m_nSocket, POLLIN, 0};
            if (nLeft <= 0 || poll(&sPoll, 1, static_cast<int>(nLeft)) <= 0 || !Fill()) {
                return std::nullopt;
            }
        }
    }

private:
    // Takes what has arrived; false when the server closed the connection.
    bool Fill()
    {
        std::uint8_t pBuffer[4096];
        const ssize_t n = recv(m_nSocket, pBuffer, sizeof pBuffer, MSG_DONTWAIT);
        if (n > 0) {
            m_stream.insert(m_stream.end(), pBuffer, pBuffer + n);
        }
        return n != 0;
    }
    std::optional<vardo::objsrv::Message> Cut()
    {
        while (auto frame = vardo::objsrv::CutFrame(m_stream)) {
            if (auto message = vardo::objsrv::DecodeMessage(*frame)) {
                return message;
            }
        }
        return std::nullopt;
    }

    int m_nSocket = -1;
    bool m_bConnected = false;
    vardo::objsrv::Bytes m_stream;
};
