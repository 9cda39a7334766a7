// Time from exec to the first answered DESCRIPTION_REQUEST: starts the server command given
// after "--", sends a DESCRIPTION_REQUEST to 127.0.0.1:PORT every half millisecond until one is
// answered (at most 10 s), prints the time from just before exec, then ends the server with
// SIGTERM. bench/start runs it against the daemon and against knxd in namespaces with only lo.
// Usage: vardo-bench-start PORT -- COMMAND [ARGUMENTS...]
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono;

int main(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: vardo-bench-start PORT -- COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    const int nPort = std::atoi(argv[1]);
    const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sOwn{};
    sOwn.sin_family = AF_INET;
    sOwn.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(nSocket, reinterpret_cast<sockaddr*>(&sOwn), sizeof sOwn) != 0) {
        std::perror("bind");
        return 1;
    }
    socklen_t nLength = sizeof sOwn;
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&sOwn), &nLength);
    const std::uint16_t nOwnPort = ntohs(sOwn.sin_port);
    const std::uint8_t pRequest[14] = {6, 0x10, 2, 3, 0, 14, 8, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(nOwnPort >> 8),
                                       static_cast<std::uint8_t>(nOwnPort)};
    sockaddr_in sServer{};
    sServer.sin_family = AF_INET;
    sServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sServer.sin_port = htons(static_cast<std::uint16_t>(nPort));

    const pid_t nParent = getpid();
    const auto tStart = steady_clock::now();
    const pid_t nChild = fork();
    if (nChild == 0) {
        // A bench that dies takes the server with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != nParent) {
            _exit(125);
        }
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    double dFirstMs = -1;
    while (steady_clock::now() - tStart < seconds(10)) {
        sendto(nSocket, pRequest, sizeof pRequest, 0, reinterpret_cast<const sockaddr*>(&sServer), sizeof sServer);
        pollfd p{nSocket, POLLIN, 0};
        if (ppoll(&p, 1, std::array<timespec, 1>{timespec{0, 500000}}.data(), nullptr) == 1) {
            std::uint8_t pAnswer[600];
            const ssize_t n = recv(nSocket, pAnswer, sizeof pAnswer, 0);
            if (n >= 6 && pAnswer[2] == 0x02 && pAnswer[3] == 0x04) {
                dFirstMs = duration<double, std::milli>(steady_clock::now() - tStart).count();
                break;
            }
        }
        int nStatus = 0;
        if (waitpid(nChild, &nStatus, WNOHANG) == nChild) {
            std::fprintf(stderr, "vardo-bench-start: %s ended before answering\n", argv[3]);
            return 1;
        }
    }
    kill(nChild, SIGTERM);
    waitpid(nChild, nullptr, 0);
    close(nSocket);
    if (dFirstMs < 0) {
        std::fprintf(stderr, "vardo-bench-start: no answer within 10 s\n");
        return 1;
    }
    std::printf("first answer %.2f ms after exec\n", dFirstMs);
    return 0;
}
