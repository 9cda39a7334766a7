// GetObjValue round trips against a running daemon over loopback TCP, with one client and with
// two clients at once (each with one request in flight), beside a plain TCP echo of the same
// frame with one and with two clients in a process of its own (the floor; the echo in the
// bench's own process is shown too), in interleaved rounds: the ratios are taken
// per round and their medians printed, with the busy answers the two clients met. Then two
// clients that each keep several requests in flight (answers per second, busy answers, answer
// latency); the latency of value indications to one client while the other writes; the
// daemon's idle CPU before and after the clients; and the load average. The daemon runs on a
// planted configuration, so each request reads the value of a real group object, beside a
// simulated stick (vardo-rfsim from the daemon's directory).
// Usage: vardo-bench-objsrv PATH-TO-VARDOD [ROUND-TRIPS [ROUNDS]]
#include "Stats.h"
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "PfiVmm.h"
#include "support/ChildProcess.h"
#include "support/EtsConfig.h"
#include "support/ObjSrvPipe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono;
using namespace vardo::objsrv;

namespace {

using Samples = std::vector<double>;

double Median(const Samples& samples) { return Percentile(samples, 0.5); }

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

// Echoes what a connection sends until it closes.
void Echo(int nClient)
{
    std::uint8_t pBuffer[512];
    ssize_t n;
    while ((n = recv(nClient, pBuffer, sizeof pBuffer, 0)) > 0) {
        send(nClient, pBuffer, static_cast<std::size_t>(n), 0);
    }
    close(nClient);
}

// Accepts nClients connections and echoes each on a thread of its own until all have closed.
void ServeEcho(int nListen, int nClients)
{
    std::vector<std::thread> servers;
    for (int i = 0; i < nClients; ++i) {
        servers.emplace_back(Echo, accept(nListen, nullptr, nullptr));
    }
    for (auto& server : servers) {
        server.join();
    }
}

// The floor: the same request frame echoed by a plain server, a blocking reader thread per
// connection. In a process of its own, as the daemon is, each round trip crosses between
// address spaces as the daemon's do; threads of the bench's own process switch more cheaply,
// and that echo is shown beside it for reference.
class EchoServer {
public:
    EchoServer(int nClients, bool bOwnProcess) : m_nListen(ListenOnLoopback(&m_nPort))
    {
        if (!bOwnProcess) {
            m_server = std::thread(ServeEcho, m_nListen, nClients);
            return;
        }
        // The bench runs no other thread here, so the child may start threads of its own.
        const pid_t nParent = getpid();
        m_nChild = fork();
        if (m_nChild < 0) {
            std::perror("vardo-bench-objsrv: fork");
            std::exit(1);
        }
        if (m_nChild == 0) {
            DieWithParent(nParent);
            ServeEcho(m_nListen, nClients);
            _exit(0);
        }
    }
    ~EchoServer()
    {
        if (m_server.joinable()) {
            m_server.join();
        } else if (m_nChild > 0) {
            waitpid(m_nChild, nullptr, 0);
        }
        close(m_nListen);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    std::uint16_t Port() const { return m_nPort; }

private:
    std::uint16_t m_nPort = 0;
    int m_nListen;
    pid_t m_nChild = 0;
    std::thread m_server;
};

Samples EchoRoundTrips(std::uint16_t nPort, const Bytes& frame, int nCount)
{
    int nSocket = -1;
    Samples samples;
    if (!ConnectLoopbackTcp(nPort, &nSocket)) {
        return samples;
    }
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
    return samples;
}

// The object read by the round trips: a 2-byte value that a client sets first.
constexpr std::uint16_t g_cnObject = 1;
const Bytes g_cValue{0x0C, 0x33};

// A group object that communicates, with a 2-byte value (value type 8).
EtsConfig Configuration()
{
    EtsConfig sConfig;
    sConfig.addrs = {0x0801};
    sConfig.assocs = {{1, g_cnObject}};
    sConfig.gos = {{0xDC, 8}};
    return sConfig;
}

// True when the answer carries the object's value and nothing else.
bool IsTheValue(const std::optional<Message>& answer)
{
    if (!answer || answer->ErrorCode()) {
        return false;
    }
    const auto values = ParseValueRecords(*answer);
    return values.size() == 1 && values[0].nObject == g_cnObject && values[0].value == g_cValue;
}

constexpr std::uint8_t g_cnBusy = 11;

// The next message of nSubService on a blocking socket; others (indications) are passed over.
// Empty when the connection ends or stays silent past its receive time-out.
std::optional<Message> ReadMessage(int nSocket, Bytes* pStream, std::uint8_t nSubService)
{
    std::uint8_t pBuffer[512];
    for (;;) {
        while (const auto frame = CutFrame(*pStream)) {
            auto message = DecodeMessage(*frame);
            if (message && message->nSubService == nSubService) {
                return message;
            }
        }
        const ssize_t n = recv(nSocket, pBuffer, sizeof pBuffer, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        pStream->insert(pStream->end(), pBuffer, pBuffer + n);
    }
}

// Round trips until the value is read; a busy answer (the other client's request was in the
// one-message input buffer) is counted and the request repeated within the same round trip.
// The client works as the echo's does, a blocking send and receive of a frame made once, so the
// ratio to the echo is the daemon's alone; each answer is decoded and checked. Empty when an
// answer carried neither the value nor the busy error.
Samples ObjSrvRoundTrips(std::uint16_t nPort, int nCount, int* pnBusy)
{
    int nSocket = -1;
    Samples samples;
    const timeval sTimeout{5, 0};
    if (!ConnectLoopbackTcp(nPort, &nSocket) ||
        setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof sTimeout) != 0) {
        close(nSocket);
        return samples;
    }
    const Bytes frame = EncodeFrame(RequestGetObjValue(g_cnObject, 1, 0));
    Bytes stream;
    for (int i = 0; i < nCount; ++i) {
        const auto start = steady_clock::now();
        std::optional<Message> answer;
        for (;;) {
            send(nSocket, frame.data(), frame.size(), MSG_NOSIGNAL);
            answer = ReadMessage(nSocket, &stream, GetObjValue | 0x80);
            if (!answer || answer->ErrorCode() != g_cnBusy) {
                break;
            }
            ++*pnBusy;
        }
        const auto end = steady_clock::now();
        if (!IsTheValue(answer)) {
            std::fprintf(stderr, "no value in the answer\n");
            samples.clear();
            break;
        }
        samples.push_back(duration<double, std::micro>(end - start).count());
    }
    close(nSocket);
    return samples;
}

struct PipelineResult {
    Samples latencies;  // per answered request, from its send to its answer
    int nBusy = 0;
    bool bOk = true;
};

// Keeps nDepth GetObjValue requests in flight until nCount have been answered with the value; a
// busy answer is counted and its request sent again.
PipelineResult Pipeline(std::uint16_t nPort, int nCount, int nDepth)
{
    PipelineResult result;
    ObjSrvPipe pipe(nPort);
    const Bytes frame = EncodeFrame(RequestGetObjValue(g_cnObject, 1, 0));
    std::vector<steady_clock::time_point> sent;
    std::size_t nFirst = 0;
    Bytes burst;
    for (int i = 0; i < nDepth; ++i) {
        burst.insert(burst.end(), frame.begin(), frame.end());
        sent.push_back(steady_clock::now());
    }
    pipe.Send(burst);
    while (static_cast<int>(result.latencies.size()) < nCount) {
        const auto answer = pipe.Next(seconds(5));
        if (!answer || answer->nSubService != (GetObjValue | 0x80)) {
            result.bOk = answer.has_value();
            if (!result.bOk) {
                std::fprintf(stderr, "pipelined client: no answer within 5 s\n");
                return result;
            }
            continue;  // an indication
        }
        const auto now = steady_clock::now();
        if (answer->ErrorCode() == g_cnBusy) {
            ++result.nBusy;
        } else if (IsTheValue(answer)) {
            result.latencies.push_back(duration<double, std::micro>(now - sent[nFirst]).count());
        } else {
            std::fprintf(stderr, "pipelined client: no value in the answer\n");
            result.bOk = false;
            return result;
        }
        ++nFirst;
        sent.push_back(steady_clock::now());
        pipe.Send(frame);
    }
    return result;
}

// One client writes a new value and sends it; the other waits for its indication. The
// latencies from the write's send to the indication.
Samples IndicationLatencies(std::uint16_t nPort, int nCount)
{
    ObjSrvPipe writer(nPort);
    ObjSrvPipe watcher(nPort);
    // The watcher has a slot once it has had an answer.
    watcher.Send(EncodeFrame(RequestRange(GetServerItem, 2, 1)));
    Samples samples;
    if (!watcher.Next(seconds(5))) {
        return samples;
    }
    for (int i = 0; i < nCount; ++i) {
        const Bytes value{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        const auto start = steady_clock::now();
        writer.Send(EncodeFrame(RequestSetObjValue(g_cnObject, 3, value)));
        for (;;) {
            const auto message = watcher.Next(seconds(5));
            if (!message) {
                std::fprintf(stderr, "no indication within 5 s\n");
                return {};
            }
            const auto records = message->nSubService == ObjValueInd ? ParseValueRecords(*message)
                                                                    : std::vector<ValueRecord>{};
            if (!records.empty() && records.back().value == value) {
                break;
            }
        }
        samples.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
        while (const auto answer = writer.Next(milliseconds(0))) {
        }
    }
    return samples;
}

void PrintLatencies(const char* sName, const Samples& samples)
{
    std::printf("%-22s p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", sName, Percentile(samples, 0.5),
                Percentile(samples, 0.99), Percentile(samples, 1.0));
}

pid_t Start(const std::vector<std::string>& args, const std::string& sDir, const std::string& sLog)
{
    const pid_t nParent = getpid();
    const pid_t nPid = fork();
    if (nPid == 0) {
        // The daemon and the simulated stick end with the bench, however it ends.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != nParent || chdir(sDir.c_str()) != 0 ||
            !std::freopen(sLog.c_str(), "w", stderr)) {
            _exit(126);
        }
        std::vector<char*> argv;
        for (const auto& sArg : args) {
            argv.push_back(const_cast<char*>(sArg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return nPid;
}

void Stop(pid_t nPid)
{
    kill(nPid, SIGTERM);
    waitpid(nPid, nullptr, 0);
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

// Runs nClients clients at once; the samples of all, or empty when one of them failed.
Samples AtOnce(int nClients, const std::function<Samples(int)>& fnClient)
{
    std::vector<Samples> perClient(static_cast<std::size_t>(nClients));
    std::vector<std::thread> threads;
    for (int i = 0; i < nClients; ++i) {
        threads.emplace_back([&, i] { perClient[static_cast<std::size_t>(i)] = fnClient(i); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Samples all;
    for (const auto& samples : perClient) {
        if (samples.empty()) {
            return {};
        }
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

// One round: the echo floor and the daemon, one client and two clients at once (each with one
// request in flight), and the echo in the bench's own process, one right after the other so
// that all see the same machine.
struct Round {
    Samples echoOne;
    Samples echoTwo;
    Samples echoOneInProcess;
    Samples echoTwoInProcess;
    Samples one;
    Samples two;
    int nBusyOne = 0;
    int nBusyTwo = 0;
};

Samples EchoClients(int nClients, bool bOwnProcess, const Bytes& frame, int nCount)
{
    EchoServer server(nClients, bOwnProcess);
    return AtOnce(nClients, [&](int) { return EchoRoundTrips(server.Port(), frame, nCount / nClients); });
}

std::optional<Round> MeasureRound(std::uint16_t nPort, int nCount)
{
    const Bytes frame = EncodeFrame(RequestGetObjValue(g_cnObject, 1, 0));
    Round round;
    round.echoOne = EchoClients(1, true, frame, nCount);
    round.one = ObjSrvRoundTrips(nPort, nCount, &round.nBusyOne);
    round.echoTwo = EchoClients(2, true, frame, nCount);
    int pnBusy[2] = {0, 0};
    round.two = AtOnce(2, [&](int i) { return ObjSrvRoundTrips(nPort, nCount / 2, &pnBusy[i]); });
    round.nBusyTwo = pnBusy[0] + pnBusy[1];
    round.echoOneInProcess = EchoClients(1, false, frame, nCount);
    round.echoTwoInProcess = EchoClients(2, false, frame, nCount);
    for (const Samples* pSamples : {&round.echoOne, &round.echoTwo, &round.echoOneInProcess, &round.echoTwoInProcess,
                                    &round.one, &round.two}) {
        if (pSamples->empty()) {
            return std::nullopt;
        }
    }
    return round;
}

// The figures of one round, and the median of each over the rounds.
struct RoundFigures {
    double dEchoOne;
    double dEchoTwo;
    double dEchoOneInProcess;
    double dEchoTwoInProcess;
    double dOne;
    double dTwo;
    double dOneRatio;              // 1 client / echo floor
    double dOneRatioInProcess;     // 1 client / echo in the bench's process
    double dTwoRatio;              // 2 clients / echo floor
    double dTwoRatioTwo;           // 2 clients / echo with 2 clients
    double dTwoRatioTwoInProcess;  // 2 clients / echo with 2 clients in the bench's process
    double dBusyPercent;           // of the 2 clients' attempts
};

RoundFigures Figure(const Round& round)
{
    RoundFigures f{};
    f.dEchoOne = Median(round.echoOne);
    f.dEchoTwo = Median(round.echoTwo);
    f.dEchoOneInProcess = Median(round.echoOneInProcess);
    f.dEchoTwoInProcess = Median(round.echoTwoInProcess);
    f.dOne = Median(round.one);
    f.dTwo = Median(round.two);
    f.dOneRatio = f.dOne / f.dEchoOne;
    f.dOneRatioInProcess = f.dOne / f.dEchoOneInProcess;
    f.dTwoRatio = f.dTwo / f.dEchoOne;
    f.dTwoRatioTwo = f.dTwo / f.dEchoTwo;
    f.dTwoRatioTwoInProcess = f.dTwo / f.dEchoTwoInProcess;
    f.dBusyPercent = 100.0 * round.nBusyTwo / static_cast<double>(round.two.size() + round.nBusyTwo);
    return f;
}

RoundFigures MedianFigures(const std::vector<RoundFigures>& rounds)
{
    RoundFigures median{};
    for (double RoundFigures::*pField :
         {&RoundFigures::dEchoOne, &RoundFigures::dEchoTwo, &RoundFigures::dEchoOneInProcess,
          &RoundFigures::dEchoTwoInProcess, &RoundFigures::dOne, &RoundFigures::dTwo, &RoundFigures::dOneRatio,
          &RoundFigures::dOneRatioInProcess, &RoundFigures::dTwoRatio, &RoundFigures::dTwoRatioTwo,
          &RoundFigures::dTwoRatioTwoInProcess, &RoundFigures::dBusyPercent}) {
        Samples values;
        for (const auto& f : rounds) {
            values.push_back(f.*pField);
        }
        median.*pField = Median(values);
    }
    return median;
}

void PrintRound(const char* sName, const RoundFigures& f)
{
    std::printf("%-8s echo %4.1f / %4.1f us (in-process %4.1f / %4.1f)  GetObjValue 1 client %5.1f us %4.2fx "
                "(%4.2fx in-process)  2 clients %5.1f us %4.2fx (%4.2fx echo 2, %4.2fx in-process)  busy %5.1f %%\n",
                sName, f.dEchoOne, f.dEchoTwo, f.dEchoOneInProcess, f.dEchoTwoInProcess, f.dOne, f.dOneRatio,
                f.dOneRatioInProcess, f.dTwo, f.dTwoRatio, f.dTwoRatioTwo, f.dTwoRatioTwoInProcess, f.dBusyPercent);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vardo-bench-objsrv PATH-TO-VARDOD [ROUND-TRIPS [ROUNDS]]\n");
        return 2;
    }
    const std::string sVardod = std::filesystem::absolute(argv[1]);
    const int nCount = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int nRounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (nCount < 2 || nRounds < 1) {
        std::fprintf(stderr, "usage: vardo-bench-objsrv PATH-TO-VARDOD [ROUND-TRIPS [ROUNDS]], at least 2 and 1\n");
        return 2;
    }
    const std::string sLoadBefore = LoadAverage();
    char sTemplate[] = "/tmp/vardo-bench-XXXXXX";
    const std::string sDir = mkdtemp(sTemplate);
    const std::string sMachineId = sDir + "/machine-id";
    std::ofstream(sMachineId) << "0123456789abcdef0123456789abcdef\n";
    const std::uint16_t nPort = FreePort();
    std::string sError;
    if (!EtsConfig_WriteImages(Configuration(), sDir, sMachineId, &sError) || !KnxMem_WriteUint16(0x13F02, nPort) ||
        !KnxMem_Flush()) {
        std::fprintf(stderr, "cannot write the images: %s\n", sError.c_str());
        return 1;
    }
    PfiVmm_SetDirectory(nullptr);

    // The simulated stick first; the daemon does not start without one.
    const std::string sMedium = sDir + "/rfsim";
    const std::string sRfSim = std::filesystem::path(sVardod).parent_path() / "vardo-rfsim";
    const pid_t nSimPid = Start({sRfSim, "--dir", sMedium, "--quiet"}, sDir, "rfsim.log");
    for (int i = 0; i < 500 && !std::filesystem::exists(sMedium + "/stick0"); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    setenv("VARDO_MACHINE_ID_FILE", sMachineId.c_str(), 1);
    setenv("VARDO_RFSIM", sMedium.c_str(), 1);
    const pid_t nPid = Start({sVardod, "interface", "lo"}, sDir, "trace.log");
    for (int i = 0; i < 500 && !Client("127.0.0.1", nPort).Connected(); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    {
        Client client("127.0.0.1", nPort);
        const auto set = client.Request(RequestSetObjValue(g_cnObject, 1, g_cValue), seconds(5));
        const auto value = client.Request(RequestGetObjValue(g_cnObject, 1, 0), seconds(5));
        if (!set || set->ErrorCode() != 0 || !IsTheValue(value)) {
            std::fprintf(stderr, "the daemon does not serve the object (trace in %s)\n", sDir.c_str());
            Stop(nPid);
            Stop(nSimPid);
            return 1;
        }
    }
    const double dIdleBefore = IdleCpuPercent(nPid, 5);

    std::vector<RoundFigures> rounds;
    Samples one;
    Samples two;
    int nBusyOne = 0;
    for (int i = 0; i < nRounds; ++i) {
        const auto round = MeasureRound(nPort, nCount);
        if (!round) {
            std::fprintf(stderr, "the daemon stopped serving the object (trace in %s)\n", sDir.c_str());
            Stop(nPid);
            Stop(nSimPid);
            return 1;
        }
        rounds.push_back(Figure(*round));
        one.insert(one.end(), round->one.begin(), round->one.end());
        two.insert(two.end(), round->two.begin(), round->two.end());
        nBusyOne += round->nBusyOne;
    }
    auto start = steady_clock::now();

    constexpr int cnDepth = 8;
    PipelineResult pipeA;
    PipelineResult pipeB;
    start = steady_clock::now();
    {
        std::thread first([&] { pipeA = Pipeline(nPort, nCount / 2, cnDepth); });
        std::thread second([&] { pipeB = Pipeline(nPort, nCount / 2, cnDepth); });
        first.join();
        second.join();
    }
    const double dPipeSeconds = duration<double>(steady_clock::now() - start).count();
    const Samples indications = IndicationLatencies(nPort, std::min(nCount / 4, 1000));
    if (!pipeA.bOk || !pipeB.bOk || indications.empty()) {
        std::fprintf(stderr, "the daemon stopped answering (trace in %s)\n", sDir.c_str());
        Stop(nPid);
        Stop(nSimPid);
        return 1;
    }
    Samples pipelined = pipeA.latencies;
    pipelined.insert(pipelined.end(), pipeB.latencies.begin(), pipeB.latencies.end());
    const double dIdleAfter = IdleCpuPercent(nPid, 5);

    Stop(nPid);
    Stop(nSimPid);
    std::filesystem::remove_all(sDir);

    std::printf("%d rounds of %d round trips; echo with 1 / 2 clients in a process of its own, ratios to the "
                "1-client echo; the echo in the bench's own process for reference\n", nRounds,
                nCount);
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        PrintRound(("round " + std::to_string(i + 1)).c_str(), rounds[i]);
    }
    PrintRound("median", MedianFigures(rounds));
    std::printf("p99 over all rounds: 1 client %.1f us, 2 clients %.1f us; busy answers to 1 client: %d\n",
                Percentile(one, 0.99), Percentile(two, 0.99), nBusyOne);
    std::printf("2 clients, %d in flight each: %.0f answers/s, busy %.1f %% of answers\n", cnDepth,
                pipelined.size() / dPipeSeconds,
                100.0 * (pipeA.nBusy + pipeB.nBusy) / (pipelined.size() + pipeA.nBusy + pipeB.nBusy));
    PrintLatencies("  answer latency", pipelined);
    PrintLatencies("value indication", indications);
    std::printf("idle CPU: %.2f %% before, %.2f %% after the clients\n", dIdleBefore, dIdleAfter);
    std::printf("load average: %s at the start, %s at the end\n", sLoadBefore.c_str(), LoadAverage().c_str());
    return 0;
}
