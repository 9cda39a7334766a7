// GetObjValue round trips against a running daemon over loopback TCP, with one and with two
// clients, beside a plain TCP echo round trip of the same frame size (the floor), and the
// daemon's idle CPU before and after the clients.
// Usage: vardo-bench-objsrv PATH-TO-VARDOD [ROUND-TRIPS]
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "PfiVmm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;
using namespace vardo::objsrv;

namespace {

using Samples = std::vector<double>;

struct Figures {
    double dMedianUs;
    double dP99Us;
    double dPerSecond;
};

Figures Summarise(Samples samples, double dSeconds)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.size() / dSeconds};
}

int ListenOnLoopback(std::uint16_t* pnPort)
{
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr);
    listen(nSocket, 4);
    socklen_t nLength = sizeof sAddr;
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&sAddr), &nLength);
    *pnPort = ntohs(sAddr.sin_port);
    return nSocket;
}

std::uint16_t FreePort()
{
    std::uint16_t nPort = 0;
    close(ListenOnLoopback(&nPort));
    return nPort;
}

// The floor: the same request frame echoed by a plain server thread.
Samples EchoRoundTrips(const Bytes& frame, int nCount)
{
    std::uint16_t nPort = 0;
    const int nListen = ListenOnLoopback(&nPort);
    std::thread server([nListen] {
        const int nClient = accept(nListen, nullptr, nullptr);
        std::uint8_t pBuffer[512];
        ssize_t n;
        while ((n = recv(nClient, pBuffer, sizeof pBuffer, 0)) > 0) {
            send(nClient, pBuffer, static_cast<std::size_t>(n), 0);
        }
        close(nClient);
    });
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(nSocket, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr);
    Samples samples;
    std::uint8_t pBuffer[512];
    for (int i = 0; i < nCount; ++i) {
        const auto start = steady_clock::now();
        send(nSocket, frame.data(), frame.size(), 0);
        std::size_t nGot = 0;
        while (nGot < frame.size()) {
            nGot += static_cast<std::size_t>(recv(nSocket, pBuffer, sizeof pBuffer, 0));
        }
        samples.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    close(nSocket);
    server.join();
    close(nListen);
    return samples;
}

Samples ObjSrvRoundTrips(std::uint16_t nPort, int nCount)
{
    Client client("127.0.0.1", nPort);
    Samples samples;
    const Bytes request = RequestGetObjValue(1, 1, 0);
    for (int i = 0; i < nCount && client.Connected(); ++i) {
        const auto start = steady_clock::now();
        if (!client.Request(request, seconds(5))) {
            std::fprintf(stderr, "no answer\n");
            break;
        }
        samples.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    return samples;
}

double CpuSeconds(pid_t nPid)
{
    std::ifstream stat("/proc/" + std::to_string(nPid) + "/stat");
    std::string sField;
    unsigned long nUser = 0;
    unsigned long nSystem = 0;
    for (int i = 1; i <= 15 && stat >> sField; ++i) {
        nUser = i == 14 ? std::stoul(sField) : nUser;
        nSystem = i == 15 ? std::stoul(sField) : nSystem;
    }
    return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double IdleCpuPercent(pid_t nPid, int nSeconds)
{
    const double dBefore = CpuSeconds(nPid);
    std::this_thread::sleep_for(seconds(nSeconds));
    return 100.0 * (CpuSeconds(nPid) - dBefore) / nSeconds;
}

void Print(const char* sName, const Figures& f)
{
    std::printf("%-22s median %7.1f us  p99 %7.1f us  %8.0f req/s\n", sName, f.dMedianUs, f.dP99Us, f.dPerSecond);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vardo-bench-objsrv PATH-TO-VARDOD [ROUND-TRIPS]\n");
        return 2;
    }
    const std::string sVardod = std::filesystem::absolute(argv[1]);
    const int nCount = argc > 2 ? std::atoi(argv[2]) : 5000;
    char sTemplate[] = "/tmp/vardo-bench-XXXXXX";
    const std::string sDir = mkdtemp(sTemplate);
    const std::string sMachineId = sDir + "/machine-id";
    std::ofstream(sMachineId) << "0123456789abcdef0123456789abcdef\n";
    const std::uint16_t nPort = FreePort();
    PfiVmm_SetDirectory(sDir.c_str());
    PfiVmm_SetMachineIdFile(sMachineId.c_str());
    if (!KnxMem_Init() || !KnxMem_WriteUint16(0x13F02, nPort) || !KnxMem_Flush()) {
        std::fprintf(stderr, "cannot write the images\n");
        return 1;
    }
    const pid_t nPid = fork();
    if (nPid == 0) {
        if (chdir(sDir.c_str()) != 0 || !std::freopen("trace.log", "w", stderr)) {
            _exit(126);
        }
        setenv("VARDO_MACHINE_ID_FILE", sMachineId.c_str(), 1);
        execl(sVardod.c_str(), sVardod.c_str(), "interface", "lo", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !Client("127.0.0.1", nPort).Connected(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    const double dIdleBefore = IdleCpuPercent(nPid, 5);

    const Bytes frame = EncodeFrame(RequestGetObjValue(1, 1, 0));
    auto start = steady_clock::now();
    const Samples echo = EchoRoundTrips(frame, nCount);
    const Figures floor = Summarise(echo, duration<double>(steady_clock::now() - start).count());

    start = steady_clock::now();
    const Samples one = ObjSrvRoundTrips(nPort, nCount);
    const Figures single = Summarise(one, duration<double>(steady_clock::now() - start).count());

    Samples two;
    start = steady_clock::now();
    {
        Samples a;
        Samples b;
        std::thread first([&] { a = ObjSrvRoundTrips(nPort, nCount / 2); });
        std::thread second([&] { b = ObjSrvRoundTrips(nPort, nCount / 2); });
        first.join();
        second.join();
        two = a;
        two.insert(two.end(), b.begin(), b.end());
    }
    const Figures dual = Summarise(two, duration<double>(steady_clock::now() - start).count());
    const double dIdleAfter = IdleCpuPercent(nPid, 5);

    kill(nPid, SIGTERM);
    waitpid(nPid, nullptr, 0);
    std::filesystem::remove_all(sDir);

    Print("TCP echo (floor)", floor);
    Print("GetObjValue, 1 client", single);
    Print("GetObjValue, 2 clients", dual);
    std::printf("median / floor: 1 client %.1fx, 2 clients %.1fx\n", single.dMedianUs / floor.dMedianUs,
                dual.dMedianUs / floor.dMedianUs);
    std::printf("idle CPU: %.2f %% before, %.2f %% after the clients\n", dIdleBefore, dIdleAfter);
    return 0;
}
