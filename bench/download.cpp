// vardo-bench-download: M_PropRead round trips of the serial number, then ROUNDS runs of what
// `vardo-prog download` does with a generated configuration of N group objects (connect,
// download with read-back, restart, the device's disconnect), each followed by
//  - the soft start: from the restart request leaving the client to the first answered
//    DESCRIPTION_REQUEST (one every half millisecond, from when the device ended the connection),
//    with the daemon's trace (--trace) showing one soft start more than before the run;
//  - an echo replay: a loopback peer in a process of its own plays the device's part of the same
//    run with no work, and the client replays the same frames with the same sizes, waiting for
//    each of the device's frames where it did (on one CPU also with the peer on a thread of this
//    process, for reference).
// Prints the figures of every round and their medians, with the load average before and after.
// Usage: vardo-bench-download [--tcp] [--host H] [--port P] [--rounds R] [--trace FILE]
//        OBJECTS ROUND-TRIPS DAEMON-PID
#include "Stats.h"
#include "Description.h"
#include "ProgClient.h"
#include "ProgConfig.h"
#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vardo::prog;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process, in seconds.
double CpuSeconds(int nPid)
{
    std::ifstream f("/proc/" + std::to_string(nPid) + "/stat");
    std::string sLine;
    std::getline(f, sLine);
    const std::size_t nClose = sLine.rfind(')');
    if (nClose == std::string::npos) {
        return 0;
    }
    std::istringstream ss(sLine.substr(nClose + 2));
    std::string sField;
    unsigned long nUser = 0, nSystem = 0;
    for (int i = 3; i <= 15 && ss >> sField; ++i) {
        if (i == 14) {
            nUser = std::stoul(sField);
        } else if (i == 15) {
            nSystem = std::stoul(sField);
        }
    }
    return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Lines of a file that contain the text.
unsigned CountLines(const std::string& sPath, const std::string& sText)
{
    std::ifstream f(sPath);
    unsigned n = 0;
    for (std::string sLine; std::getline(f, sLine);) {
        n += sLine.find(sText) != std::string::npos ? 1 : 0;
    }
    return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Config Generate(unsigned nObjects)
{
    Config c;
    c.nIndAddr = 0x1120;
    static const char* const sDpts[] = {"1.001", "5.001", "9.001"};
    std::string sJson = "{\"group_objects\": [";
    for (unsigned n = 1; n <= nObjects; ++n) {
        sJson += (n == 1 ? "" : ",") + std::string("{\"dpt\": \"") + sDpts[n % 3] + "\", \"description\": \"Object " +
                 std::to_string(n) + "\"}";
    }
    sJson += "], \"associations\": [";
    for (unsigned n = 1; n <= nObjects; ++n) {
        sJson += (n == 1 ? "" : ",") + std::string("{\"group_address\": ") + std::to_string(0x0800 + n) +
                 ", \"object\": " + std::to_string(n) + "}";
    }
    sJson += "], \"parameters\": [";
    for (unsigned n = 0; n < 100; ++n) {
        sJson += (n == 0 ? "" : ",") + std::to_string(n);
    }
    sJson += "]}";
    std::string sError;
    if (!Config_Parse(sJson, &c, &sError)) {
        std::fprintf(stderr, "vardo-bench-download: %s\n", sError.c_str());
        std::exit(2);
    }
    c.nIndAddr = 0x1120;
    return c;
}

struct Target {
    std::string sHost;
    std::uint16_t nPort = 3671;
    bool bTcp = false;
    int nPid = 0;
};

// One step of a recorded run, in the order the client saw it: a socket opened for a
// connection, or a frame it sent or received.
struct Step {
    enum Kind { SOCKET, SENT, RECEIVED } eKind;
    std::size_t nSize;
};

// One run of the tool, as vardo-prog's download command makes it.
struct ToolRun {
    double fWhole = 0;     // connect to the socket closed after the device's disconnect
    double fDownload = 0;  // Config_Download alone (to the read-back verified)
    double fCpu = 0;       // the daemon's CPU time over the download
    double fConnect = 0;   // the connect alone
    double fRestart = 0;   // the restart request to the device's DISCONNECT_REQUEST
    std::vector<Step> steps;
    std::size_t nDownloadBegin = 0;  // steps before the download, and up to its end
    std::size_t nDownloadEnd = 0;
    DevMgmClient::Traffic traffic;
    Clock::time_point tRestartSent;
    Clock::time_point tDeviceDisconnect;
    bool bDeviceDisconnect = false;
};

bool RunTool(const Target& t, const Config& config, ToolRun* pRun, std::string* psError)
{
    DevMgmClient client;
    Device dev(client);
    bool bRestartNext = false;
    unsigned nSockets = 0;
    client.m_fnTap = [&](const Bytes& f, bool bFromDevice) {
        const auto tNow = Clock::now();
        if (client.m_traffic.nSockets != nSockets) {
            nSockets = client.m_traffic.nSockets;
            pRun->steps.push_back({Step::SOCKET, 0});
        }
        pRun->steps.push_back({bFromDevice ? Step::RECEIVED : Step::SENT, f.size()});
        if (!bFromDevice && bRestartNext) {
            bRestartNext = false;
            pRun->tRestartSent = tNow;
        }
        if (bFromDevice && f.size() >= 8 && f[2] == 2 && f[3] == 0x09 && !pRun->bDeviceDisconnect) {
            pRun->bDeviceDisconnect = true;
            pRun->tDeviceDisconnect = tNow;
        }
    };
    const auto t0 = Clock::now();
    if (!client.Connect(t.sHost, t.nPort, t.bTcp, psError)) {
        return false;
    }
    pRun->fConnect = Seconds(Clock::now() - t0);
    pRun->nDownloadBegin = pRun->steps.size();
    const double fCpu0 = CpuSeconds(t.nPid);
    const auto tDownload = Clock::now();
    std::FILE* pNull = std::fopen("/dev/null", "w");
    const bool bOk = Config_Download(dev, config, pNull, psError);
    std::fclose(pNull);
    pRun->fDownload = Seconds(Clock::now() - tDownload);
    pRun->fCpu = CpuSeconds(t.nPid) - fCpu0;
    pRun->nDownloadEnd = pRun->steps.size();
    if (!bOk) {
        return false;
    }
    bRestartNext = true;
    if (!dev.Restart()) {
        *psError = "the restart was not taken";
        return false;
    }
    // As vardo-prog: the device ends the connection after a restart.
    client.AwaitDeviceDisconnect(std::chrono::milliseconds(1500));
    client.Disconnect();
    pRun->fWhole = Seconds(Clock::now() - t0);
    pRun->traffic = client.m_traffic;
    if (!pRun->bDeviceDisconnect) {
        *psError = "the device did not end the connection after the restart";
        return false;
    }
    pRun->fRestart = Seconds(pRun->tDeviceDisconnect - pRun->tRestartSent);
    return true;
}

// Time from tFrom to the first answered DESCRIPTION_REQUEST, one sent every half millisecond
// for at most 10 s; negative without an answer.
double FirstDescription(const Target& t, Clock::time_point tFrom)
{
    std::uint16_t nOwnPort = 0;
    const int nFd = BindLoopbackUdp(&nOwnPort);
    const DescriptionRequest_t request = DescriptionRequest(nOwnPort);
    sockaddr_in sServer{};
    sServer.sin_family = AF_INET;
    sServer.sin_port = htons(t.nPort);
    inet_pton(AF_INET, t.sHost.c_str(), &sServer.sin_addr);
    double fSeconds = -1;
    const auto tEnd = Clock::now() + std::chrono::seconds(10);
    while (fSeconds < 0 && Clock::now() < tEnd) {
        if (AskDescription(nFd, request, sServer)) {
            fSeconds = Seconds(Clock::now() - tFrom);
        }
    }
    close(nFd);
    return fSeconds;
}

// Waits up to two seconds for the socket to be readable; every call counts as one wait.
bool AwaitReadable(int nFd, unsigned* pnWaits)
{
    ++*pnWaits;
    pollfd p{nFd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

// One frame of the given size: a datagram, or that many bytes of the stream.
bool ReadFrame(int nFd, bool bTcp, std::size_t nSize, std::vector<std::uint8_t>* pBuf, unsigned* pnWaits,
               sockaddr_in* pPeer = nullptr)
{
    std::size_t nDone = 0;
    while (nDone < nSize) {
        if (!AwaitReadable(nFd, pnWaits)) {
            return false;
        }
        socklen_t nPeer = sizeof(sockaddr_in);
        const ssize_t n = bTcp ? recv(nFd, pBuf->data() + nDone, nSize - nDone, 0)
                               : recvfrom(nFd, pBuf->data(), pBuf->size(), 0, reinterpret_cast<sockaddr*>(pPeer),
                                          pPeer != nullptr ? &nPeer : nullptr);
        if (n <= 0) {
            return false;
        }
        nDone = bTcp ? nDone + static_cast<std::size_t>(n) : nSize;
    }
    return true;
}

bool WriteFrame(int nFd, const std::vector<std::uint8_t>& buf, std::size_t nSize, const sockaddr_in* pPeer = nullptr)
{
    std::size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = sendto(nFd, buf.data() + nDone, nSize - nDone, MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(pPeer), pPeer != nullptr ? sizeof *pPeer : 0);
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<std::size_t>(n);
    }
    return true;
}

void SetNoDelay(int nFd)
{
    const int nOne = 1;
    setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

// The echo peer: plays the device's part of the steps with no work of its own, reading what the
// client sends and answering with frames of the recorded sizes; over TCP it takes a new
// connection where the client opened a new socket.
void ServeSteps(int nListen, bool bTcp, const std::vector<Step>& steps, bool* pbOk)
{
    std::vector<std::uint8_t> buf(65536, 0);
    int nFd = bTcp ? -1 : nListen;
    sockaddr_in sPeer{};
    unsigned nWaits = 0;
    bool bOk = true;
    for (std::size_t i = 0; i < steps.size() && bOk; ++i) {
        const Step& s = steps[i];
        if (s.eKind == Step::SOCKET && bTcp) {
            if (nFd >= 0) {
                close(nFd);
            }
            nFd = AwaitReadable(nListen, &nWaits) ? accept(nListen, nullptr, nullptr) : -1;
            bOk = nFd >= 0;
            if (bOk) {
                SetNoDelay(nFd);
            }
        } else if (s.eKind == Step::SENT) {
            bOk = ReadFrame(nFd, bTcp, s.nSize, &buf, &nWaits, bTcp ? nullptr : &sPeer);
        } else if (s.eKind == Step::RECEIVED) {
            bOk = WriteFrame(nFd, buf, s.nSize, bTcp ? nullptr : &sPeer);
        }
    }
    if (bTcp && nFd >= 0) {
        close(nFd);
    }
    *pbOk = bOk;
}

struct EchoRun {
    double fWhole = 0;
    double fDownload = 0;  // the steps of the download alone
    unsigned nWaits = 0;
};

// The client's side of the replay against the echo peer at sPeer.
bool ReplaySteps(const sockaddr_in& sPeer, bool bTcp, const ToolRun& run, EchoRun* pEcho)
{
    std::vector<std::uint8_t> buf(65536, 0);
    int nFd = -1;
    bool bOk = true;
    const auto t0 = Clock::now();
    Clock::time_point tBegin = t0, tEnd = t0;
    for (std::size_t i = 0; i < run.steps.size() && bOk; ++i) {
        if (i == run.nDownloadBegin) {
            tBegin = Clock::now();
        }
        if (i == run.nDownloadEnd) {
            tEnd = Clock::now();
        }
        const Step& s = run.steps[i];
        if (s.eKind == Step::SOCKET) {
            if (nFd >= 0) {
                close(nFd);
            }
            nFd = socket(AF_INET, bTcp ? SOCK_STREAM : SOCK_DGRAM, 0);
            bOk = nFd >= 0 && connect(nFd, reinterpret_cast<const sockaddr*>(&sPeer), sizeof sPeer) == 0;
            if (bOk && bTcp) {
                SetNoDelay(nFd);
            }
        } else if (s.eKind == Step::SENT) {
            bOk = WriteFrame(nFd, buf, s.nSize);
        } else {
            bOk = ReadFrame(nFd, bTcp, s.nSize, &buf, &pEcho->nWaits);
        }
    }
    pEcho->fWhole = Seconds(Clock::now() - t0);
    pEcho->fDownload = Seconds(tEnd - tBegin);
    if (nFd >= 0) {
        close(nFd);
    }
    return bOk;
}

// Replays a tool run against an echo peer on an ephemeral loopback port: in a process of its
// own, as the daemon is, so each frame crosses between address spaces as the daemon's do, or on
// a thread of this process, whose switches are cheaper (for reference). With bOneCpu both ends
// run on the CPU the caller is on, so no wake-up crosses CPUs.
bool RunEcho(bool bTcp, bool bOneCpu, bool bOwnProcess, const ToolRun& run, EchoRun* pEcho)
{
    cpu_set_t sBefore;
    CPU_ZERO(&sBefore);
    sched_getaffinity(0, sizeof sBefore, &sBefore);
    if (bOneCpu) {
        cpu_set_t sOne;
        CPU_ZERO(&sOne);
        CPU_SET(sched_getcpu(), &sOne);
        sched_setaffinity(0, sizeof sOne, &sOne);
    }
    const int nListen = socket(AF_INET, bTcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof sAddr;
    if (bind(nListen, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0 || (bTcp && listen(nListen, 4) != 0) ||
        getsockname(nListen, reinterpret_cast<sockaddr*>(&sAddr), &nLength) != 0) {
        close(nListen);
        return false;
    }
    bool bServed = false;
    bool bOk = false;
    if (bOwnProcess) {
        // This process runs no other thread: the child may do what a thread would.
        const pid_t nParent = getpid();
        const pid_t nPeer = fork();
        if (nPeer == 0) {
            DieWithParent(nParent);
            ServeSteps(nListen, bTcp, run.steps, &bServed);
            _exit(bServed ? 0 : 1);
        }
        bOk = nPeer > 0 && ReplaySteps(sAddr, bTcp, run, pEcho);
        if (nPeer > 0 && !bOk) {
            kill(nPeer, SIGKILL);  // it may wait for a frame that will not come
        }
        int nStatus = 0;
        bServed = nPeer > 0 && waitpid(nPeer, &nStatus, 0) == nPeer && WIFEXITED(nStatus) &&
                  WEXITSTATUS(nStatus) == 0;
    } else {
        std::thread peer(ServeSteps, nListen, bTcp, std::cref(run.steps), &bServed);
        bOk = ReplaySteps(sAddr, bTcp, run, pEcho);
        peer.join();
    }
    close(nListen);
    sched_setaffinity(0, sizeof sBefore, &sBefore);
    return bOk && bServed;
}

// "median M (min to max)" of the values times fScale, with nDecimals decimals.
std::string Spread(std::vector<double> v, double fScale, int nDecimals)
{
    if (v.empty()) {
        return "none";
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double fMedian = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    char s[160];
    std::snprintf(s, sizeof s, "median %.*f (%.*f to %.*f)", nDecimals, fMedian * fScale, nDecimals,
                  v.front() * fScale, nDecimals, v.back() * fScale);
    return s;
}

int PropReadRoundTrips(const Target& t, int nRoundTrips)
{
    DevMgmClient client;
    std::string sError;
    if (!client.Connect(t.sHost, t.nPort, t.bTcp, &sError)) {
        std::fprintf(stderr, "vardo-bench-download: %s\n", sError.c_str());
        return 1;
    }
    Device dev(client);
    std::vector<double> rtt;
    for (int i = 0; i < nRoundTrips; ++i) {
        const auto t0 = Clock::now();
        const PropResult r = dev.PropRead(0, 1, 11, 1, 1);
        if (!r.bOk) {
            std::fprintf(stderr, "vardo-bench-download: M_PropRead failed: %s\n", r.ErrorText().c_str());
            return 1;
        }
        rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    client.Disconnect();
    std::sort(rtt.begin(), rtt.end());
    if (!rtt.empty()) {
        std::printf("%s M_PropRead: %d round trips, median %.1f us, p99 %.1f us\n", t.bTcp ? "tcp" : "udp", nRoundTrips,
                    rtt[rtt.size() / 2], rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Target t;
    t.sHost = "127.0.0.1";
    int nRounds = 1;
    std::string sTrace;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--tcp") {
            t.bTcp = true;
        } else if (s == "--host" && i + 1 < argc) {
            t.sHost = argv[++i];
        } else if (s == "--port" && i + 1 < argc) {
            t.nPort = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (s == "--rounds" && i + 1 < argc) {
            nRounds = std::max(1, std::atoi(argv[++i]));
        } else if (s == "--trace" && i + 1 < argc) {
            sTrace = argv[++i];
        } else {
            args.push_back(s);
        }
    }
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: vardo-bench-download [--tcp] [--host H] [--port P] [--rounds R] [--trace FILE] "
                             "OBJECTS ROUND-TRIPS DAEMON-PID\n");
        return 2;
    }
    const unsigned nObjects = static_cast<unsigned>(std::atoi(args[0].c_str()));
    t.nPid = std::atoi(args[2].c_str());
    const char* sTransport = t.bTcp ? "tcp" : "udp";
    const Config config = Generate(nObjects);
    if (PropReadRoundTrips(t, std::atoi(args[1].c_str())) != 0) {
        return 1;
    }

    const std::string sLoadBefore = LoadAverage();
    static const char* const s_sSoftStart = "Soft Start KNX Stack";
    std::vector<double> whole, download, cpu, connect, restart, echoWhole, echoDownload, ratio, ratioDownload, softStart;
    std::vector<double> echoOneCpuWhole, ratioOneCpu, ratioDownloadOneCpu, ratioOneCpuInProcess;
    for (int nRound = 1; nRound <= nRounds; ++nRound) {
        const unsigned nSoftStarts = sTrace.empty() ? 0 : CountLines(sTrace, s_sSoftStart);
        ToolRun run;
        std::string sError;
        if (!RunTool(t, config, &run, &sError)) {
            std::fprintf(stderr, "vardo-bench-download: round %d: %s\n", nRound, sError.c_str());
            return 1;
        }
        const double fSoftStart = FirstDescription(t, run.tRestartSent);
        if (fSoftStart < 0) {
            std::fprintf(stderr, "vardo-bench-download: round %d: no DESCRIPTION_REQUEST answered after the restart\n",
                         nRound);
            return 1;
        }
        // The answer timed must come from the restarted device: exactly one soft start more.
        const bool bTraced = sTrace.empty() || CountLines(sTrace, s_sSoftStart) == nSoftStarts + 1;
        EchoRun echo, echoOneCpu, echoOneCpuInProcess;
        if (!RunEcho(t.bTcp, false, true, run, &echo) || !RunEcho(t.bTcp, true, true, run, &echoOneCpu) ||
            !RunEcho(t.bTcp, true, false, run, &echoOneCpuInProcess)) {
            std::fprintf(stderr, "vardo-bench-download: round %d: the echo replay failed\n", nRound);
            return 1;
        }
        whole.push_back(run.fWhole);
        download.push_back(run.fDownload);
        cpu.push_back(run.fCpu);
        connect.push_back(run.fConnect);
        restart.push_back(run.fRestart);
        echoWhole.push_back(echo.fWhole);
        echoDownload.push_back(echo.fDownload);
        ratio.push_back(run.fWhole / echo.fWhole);
        ratioDownload.push_back(run.fDownload / echo.fDownload);
        echoOneCpuWhole.push_back(echoOneCpu.fWhole);
        ratioOneCpu.push_back(run.fWhole / echoOneCpu.fWhole);
        ratioDownloadOneCpu.push_back(run.fDownload / echoOneCpu.fDownload);
        ratioOneCpuInProcess.push_back(run.fWhole / echoOneCpuInProcess.fWhole);
        if (bTraced) {
            softStart.push_back(fSoftStart);
        }
        const DevMgmClient::Traffic& x = run.traffic;
        std::printf("%s %u objects round %d: tool %.3f s (connect %.2f ms, download %.3f s, daemon CPU %.2f s, "
                    "restart to DISCONNECT_REQUEST %.2f ms), echo %.3f s (download %.3f s), ratio %.2f "
                    "(download %.2f), echo on one CPU %.3f s, ratio %.2f; %u sockets, sent %u frames / %llu bytes, "
                    "received %u / %llu, waits %u (echo %u); soft start %.2f ms%s\n",
                    sTransport, nObjects, nRound, run.fWhole, run.fConnect * 1000, run.fDownload, run.fCpu,
                    run.fRestart * 1000, echo.fWhole, echo.fDownload, ratio.back(), ratioDownload.back(),
                    echoOneCpu.fWhole, ratioOneCpu.back(), x.nSockets, x.nSent,
                    static_cast<unsigned long long>(x.nBytesSent), x.nReceived,
                    static_cast<unsigned long long>(x.nBytesReceived), x.nWaits, echo.nWaits, fSoftStart * 1000,
                    bTraced ? "" : " (not one soft start in the trace before the answer: left out)");
        std::fflush(stdout);
        // The daemon renews its KNXnet/IP sockets a second after a soft start; the next run starts after that.
        std::this_thread::sleep_until(run.tDeviceDisconnect + std::chrono::milliseconds(1500));
    }
    std::printf("%s %u objects, %d rounds (load average before: %s, after: %s):\n", sTransport, nObjects, nRounds,
                sLoadBefore.c_str(), LoadAverage().c_str());
    std::printf("  tool run (connect, download, restart, disconnect): %s s; download alone %s s, daemon CPU %s s\n",
                Spread(whole, 1, 3).c_str(), Spread(download, 1, 3).c_str(), Spread(cpu, 1, 2).c_str());
    std::printf("  connect %s ms; restart request to the device's DISCONNECT_REQUEST %s ms\n",
                Spread(connect, 1000, 2).c_str(), Spread(restart, 1000, 2).c_str());
    std::printf("  echo replay of the same exchanges: %s s; download alone %s s; both ends on one CPU %s s\n",
                Spread(echoWhole, 1, 3).c_str(), Spread(echoDownload, 1, 3).c_str(),
                Spread(echoOneCpuWhole, 1, 3).c_str());
    std::printf("  tool / echo per round: %s; download alone %s\n", Spread(ratio, 1, 2).c_str(),
                Spread(ratioDownload, 1, 2).c_str());
    std::printf("  tool / echo with both ends on one CPU, per round: %s; download alone %s; against the peer on a "
                "thread of the bench %s\n",
                Spread(ratioOneCpu, 1, 2).c_str(), Spread(ratioDownloadOneCpu, 1, 2).c_str(),
                Spread(ratioOneCpuInProcess, 1, 2).c_str());
    std::printf("  restart request -> first answered DESCRIPTION_REQUEST: %s ms (%zu of %d rounds)\n",
                Spread(softStart, 1000, 2).c_str(), softStart.size(), nRounds);
    return 0;
}
