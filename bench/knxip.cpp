// DESCRIPTION_REQUEST against a KNXnet/IP server over UDP: round trips one at a time (median,
// 99th percentile), then the highest request rate that is answered without loss. Given the
// server's process id, also the server's CPU time and context switches per answered request
// and the answers per second with 1, 8 and 64 requests in flight (from /proc/PID/task/*).
// Any server works; bench/knxip runs it against the daemon and against knxd in namespaces
// with only lo.
// Usage: vardo-bench-knxip NAME [ROUND-TRIPS] [SERVER-ADDRESS] [SERVER-PORT] [SERVER-PID]
#include "Stats.h"
#include "Description.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono;

namespace {

struct Target {
    sockaddr_in sAddr{};
};

// A UDP socket on 127.0.0.1 and the request that names it as the control endpoint.
struct Client {
    int nSocket = -1;
    DescriptionRequest_t request{};

    Client()
    {
        std::uint16_t nPort = 0;
        nSocket = BindLoopbackUdp(&nPort);
        // Room for every answer of a burst, so the client is never the one that loses them;
        // as root the system's limit on the buffer does not apply.
        const int nBuffer = 8 << 20;
        if (setsockopt(nSocket, SOL_SOCKET, SO_RCVBUFFORCE, &nBuffer, sizeof nBuffer) != 0) {
            setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);
        }
        request = DescriptionRequest(nPort);
    }
    ~Client() { close(nSocket); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Send(const Target& t)
    {
        sendto(nSocket, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&t.sAddr), sizeof t.sAddr);
    }
    // One DESCRIPTION_RESPONSE within the time-out; other datagrams are skipped.
    bool Receive(int nTimeoutMs)
    {
        const auto tEnd = steady_clock::now() + milliseconds(nTimeoutMs);
        for (;;) {
            const auto nLeft = duration_cast<milliseconds>(tEnd - steady_clock::now()).count();
            pollfd p{nSocket, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<long>(nLeft, 0))) != 1) {
                return false;
            }
            std::uint8_t pBuffer[700];
            const ssize_t n = recv(nSocket, pBuffer, sizeof pBuffer, 0);
            if (n >= 6 && pBuffer[2] == 2 && pBuffer[3] == 4) {
                return true;
            }
        }
    }
    // Takes every answer already there; returns their count.
    int Drain()
    {
        int nCount = 0;
        std::uint8_t pBuffer[700];
        ssize_t n;
        while ((n = recv(nSocket, pBuffer, sizeof pBuffer, MSG_DONTWAIT)) > 0) {
            if (n >= 6 && pBuffer[2] == 2 && pBuffer[3] == 4) {
                ++nCount;
            }
        }
        return nCount;
    }
};

// Waits (bounded) until the server answers at all: the daemon opens its unicast socket with
// its first link poll, about a second after its start.
bool WaitForServer(const Target& t)
{
    Client c;
    for (int i = 0; i < 100; ++i) {
        c.Send(t);
        if (c.Receive(100)) {
            return true;
        }
    }
    return false;
}

// Sequential round trips in microseconds; a request unanswered within a second counts as lost.
std::vector<double> RoundTrips(const Target& t, int nCount, int* pnLost)
{
    Client c;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(nCount));
    *pnLost = 0;
    for (int i = 0; i < nCount; ++i) {
        const auto t0 = steady_clock::now();
        c.Send(t);
        if (!c.Receive(1000)) {
            ++*pnLost;
            c.Drain();
            continue;
        }
        samples.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    }
    return samples;
}

// Sends at nRate requests a second for one second, paced evenly, then waits up to 300 ms for
// the last answers. True when every request was answered; *pdRate is the rate the sends
// really had, which is lower than asked when the client cannot keep up.
bool AnsweredWithoutLoss(const Target& t, int nRate, double* pdRate)
{
    Client c;
    const int nCount = nRate;
    const auto tStart = steady_clock::now();
    int nSent = 0;
    int nAnswered = 0;
    while (nSent < nCount) {
        const auto tDue = tStart + nanoseconds(static_cast<long long>(nSent) * 1000000000LL / nRate);
        const auto tNow = steady_clock::now();
        if (tNow < tDue) {
            // Answers are taken while waiting for the next send time.
            const auto nWait = duration_cast<nanoseconds>(tDue - tNow).count();
            timespec ts{0, static_cast<long>(nWait)};
            pollfd p{c.nSocket, POLLIN, 0};
            if (ppoll(&p, 1, &ts, nullptr) == 1) {
                nAnswered += c.Drain();
            }
            continue;
        }
        c.Send(t);
        ++nSent;
    }
    *pdRate = nCount / duration<double>(steady_clock::now() - tStart).count();
    const auto tEnd = steady_clock::now() + milliseconds(300);
    while (nAnswered < nCount && steady_clock::now() < tEnd) {
        pollfd p{c.nSocket, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            nAnswered += c.Drain();
        }
    }
    return nAnswered == nCount;
}

// CPU time (ns) and context switches of every thread of a process, summed.
struct Usage {
    double dCpuNs = 0;
    double dSwitches = 0;
};

Usage ReadUsage(int nPid)
{
    Usage u;
    const std::string sTasks = "/proc/" + std::to_string(nPid) + "/task";
    DIR* pDir = opendir(sTasks.c_str());
    if (pDir == nullptr) {
        return u;
    }
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        const std::string sTask = sTasks + "/" + pEntry->d_name;
        std::ifstream sched(sTask + "/schedstat");
        double dNs = 0;
        if (sched >> dNs) {
            u.dCpuNs += dNs;
        }
        std::ifstream status(sTask + "/status");
        std::string sLine;
        while (std::getline(status, sLine)) {
            if (sLine.find("ctxt_switches:") != std::string::npos) {
                u.dSwitches += std::atof(sLine.c_str() + sLine.find(':') + 1);
            }
        }
    }
    closedir(pDir);
    return u;
}

// nCount requests with nInFlight of them outstanding at any time; a request unanswered within
// 100 ms is given up and replaced. Prints the answers per second and the server's CPU time and
// context switches per answered request.
void InFlight(const char* sName, const Target& t, int nPid, int nInFlight, int nCount)
{
    Client c;
    const Usage u0 = ReadUsage(nPid);
    const auto tStart = steady_clock::now();
    int nSent = 0;
    int nAnswered = 0;
    int nLost = 0;
    for (; nSent < nInFlight && nSent < nCount; ++nSent) {
        c.Send(t);
    }
    while (nAnswered + nLost < nCount) {
        pollfd p{c.nSocket, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
            // Every request still out is given up.
            nLost += nSent - nAnswered - nLost;
        } else {
            nAnswered += c.Drain();
        }
        for (; nSent - nAnswered - nLost < nInFlight && nSent < nCount; ++nSent) {
            c.Send(t);
        }
    }
    const double dSeconds = duration<double>(steady_clock::now() - tStart).count();
    const Usage u1 = ReadUsage(nPid);
    const double dAnswered = std::max(nAnswered, 1);
    std::printf("%s: in flight %d: %d answered (%d lost), %.0f/s, cpu %.2f us, switches %.3f per request\n", sName,
                nInFlight, nAnswered, nLost, nAnswered / dSeconds, (u1.dCpuNs - u0.dCpuNs) / 1000.0 / dAnswered,
                (u1.dSwitches - u0.dSwitches) / dAnswered);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vardo-bench-knxip NAME [ROUND-TRIPS] [SERVER-ADDRESS] [SERVER-PORT] [SERVER-PID]\n");
        return 2;
    }
    const char* sName = argv[1];
    const int nRoundTrips = argc > 2 ? std::atoi(argv[2]) : 10000;
    Target t;
    t.sAddr.sin_family = AF_INET;
    t.sAddr.sin_addr.s_addr = inet_addr(argc > 3 ? argv[3] : "127.0.0.1");
    t.sAddr.sin_port = htons(static_cast<std::uint16_t>(argc > 4 ? std::atoi(argv[4]) : 3671));
    // Wake-ups on time for the paced sends.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    if (!WaitForServer(t)) {
        std::fprintf(stderr, "%s: no answer to DESCRIPTION_REQUEST\n", sName);
        return 1;
    }
    int nLost = 0;
    RoundTrips(t, 500, &nLost);
    std::vector<double> samples = RoundTrips(t, nRoundTrips, &nLost);
    if (samples.empty()) {
        std::fprintf(stderr, "%s: every round trip lost\n", sName);
        return 1;
    }
    const double dMedian = Percentile(samples, 0.5);
    const double dP99 = Percentile(samples, 0.99);

    // Rates: doubled from 500/s up to the first loss (at most 256000/s), then halved
    // intervals between the last rate without loss and the first with, to within 5 %.
    int nGood = 0;
    int nBad = 0;
    double dGood = 0;
    double dRate = 0;
    for (int nRate = 500; nRate <= 256000; nRate *= 2) {
        if (!AnsweredWithoutLoss(t, nRate, &dRate)) {
            nBad = nRate;
            break;
        }
        nGood = nRate;
        dGood = dRate;
    }
    while (nBad != 0 && nGood != 0 && nBad - nGood > nGood / 20) {
        const int nRate = (nGood + nBad) / 2;
        if (AnsweredWithoutLoss(t, nRate, &dRate)) {
            nGood = nRate;
            dGood = dRate;
        } else {
            nBad = nRate;
        }
    }
    std::printf("%s: %zu round trips (%d lost): median %.1f us, p99 %.1f us; highest rate without loss %.0f/s",
                sName, samples.size(), nLost, dMedian, dP99, dGood);
    if (nBad != 0) {
        std::printf(" (loss at %d/s)", nBad);
    } else {
        std::printf(" (the highest tried)");
    }
    std::printf("\n");
    if (argc > 5) {
        for (const int nInFlight : {1, 8, 64}) {
            InFlight(sName, t, std::atoi(argv[5]), nInFlight, nRoundTrips * 2);
        }
    }
    return 0;
}
