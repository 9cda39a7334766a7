// Time from exec to the first answered DESCRIPTION_REQUEST: starts the server command given
// after "--", sends a DESCRIPTION_REQUEST to 127.0.0.1:PORT every half millisecond until one is
// answered (at most 10 s), prints the time from just before exec, then ends the server with
// SIGTERM. bench/start runs it against the daemon and against knxd in namespaces with only lo.
// Usage: vardo-bench-start PORT -- COMMAND [ARGUMENTS...]
#include "Description.h"

#include <arpa/inet.h>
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
    std::uint16_t nOwnPort = 0;
    const int nSocket = BindLoopbackUdp(&nOwnPort);
    if (nSocket < 0) {
        std::perror("bind");
        return 1;
    }
    const DescriptionRequest_t request = DescriptionRequest(nOwnPort);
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
        if (AskDescription(nSocket, request, sServer)) {
            dFirstMs = duration<double, std::milli>(steady_clock::now() - tStart).count();
            break;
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
