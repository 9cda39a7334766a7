// Kill campaign: SIGKILLs of the daemon at random moments after object-server writes and during
// downloads over KNXnet/IP (vardo-prog) and over RF (the tests' commissioning tool), a third of
// the download kills with the tool stalled 3-5 s first (so that the lazy write-back stores the
// half download), each followed by a start on the same working directory. After every start it
// counts: torn images (vardo-image verify), master resets although the images were valid, starts
// that fail or find a checksum error, objects reported "loaded" that do not hold one complete
// image, all four "loaded" from different downloads, an object server off its port; then a
// fresh download of the same configuration must succeed and bring the object server to its port.
// KILL_DEBUG in the environment prints each start's load states and images held.
// Run by bench/kill inside a network namespace whose only interface is lo.
// Usage: vardo-bench-kill BUILD-DIR OBJSRV-KILLS IP-KILLS RF-KILLS [SEED]
#include "ObjSrvClient.h"
#include "ProgClient.h"
#include "ProgConfig.h"
#include "RfSim.h"
#include "support/CommissioningTool.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Images = std::array<Bytes, 4>;  // objects 1-4 as a complete download leaves them

constexpr std::uint16_t g_cpObjTypes[] = {1, 2, 9, 3};  // interface object types of objects 1-4
constexpr std::uint32_t g_cpObjStart[] = {0x10000, 0x10FA2, 0x12EE4, 0x13E86};
constexpr std::uint16_t IA_RF = 0x1177;

std::mt19937 g_rng;
std::string g_sBuild;
std::map<std::string, int> g_counts;

int Random(int nMin, int nMax) { return std::uniform_int_distribution<int>(nMin, nMax)(g_rng); }

std::string ReadText(const std::string& sPath)
{
    std::ifstream f(sPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The daemon as a child process on a fixed working directory; its trace of each start in a file.
class Daemon {
public:
    Daemon(std::string sDir, std::string sMedium, bool bProg)
        : m_sDir(std::move(sDir)), m_sMedium(std::move(sMedium)), m_bProg(bProg)
    {
        std::ofstream(m_sDir + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    }
    ~Daemon() { Kill(); }
    // Starts and waits (bounded) for the start summary; false when it never came.
    bool Start()
    {
        m_sTrace = m_sDir + "/trace-" + std::to_string(++m_nStarts) + ".log";
        m_nPid = fork();
        if (m_nPid == 0) {
            const int nFd = open(m_sTrace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(nFd, 2);
            dup2(nFd, 1);
            if (chdir(m_sDir.c_str()) != 0) {
                _exit(127);
            }
            setenv("VARDO_MACHINE_ID_FILE", (m_sDir + "/machine-id").c_str(), 1);
            setenv("VARDO_RFSIM", m_sMedium.c_str(), 1);
            const std::string sDaemon = g_sBuild + "/vardod";
            if (m_bProg) {
                execl(sDaemon.c_str(), "vardod", "interface", "lo", "prog", nullptr);
            } else {
                execl(sDaemon.c_str(), "vardod", "interface", "lo", nullptr);
            }
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (Trace().find("vardod: working directory") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void Kill()
    {
        if (m_nPid > 0) {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
        }
    }
    std::string Trace() const { return ReadText(m_sTrace); }
    // The object server's port from the start summary, 0 when not open.
    std::uint16_t SummaryPort() const
    {
        const std::string s = Trace();
        const auto n = s.find("vardod: object server ");
        const auto p = n == std::string::npos ? n : s.find(" port ", n);
        return p == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(s.c_str() + p + 6));
    }
    const std::string& Dir() const { return m_sDir; }

private:
    std::string m_sDir;
    std::string m_sMedium;
    bool m_bProg;
    std::string m_sTrace;
    pid_t m_nPid = -1;
    int m_nStarts = 0;
};

bool ImagesValid(const std::string& sDir)
{
    const std::string sCmd = g_sBuild + "/vardo-image --machine-id " + sDir + "/machine-id verify " + sDir +
                             " >/dev/null 2>&1";
    return std::system(sCmd.c_str()) == 0;
}

struct DevLink {
    vardo::prog::DevMgmClient client;
    std::unique_ptr<vardo::prog::Device> dev;
    bool Open()
    {
        std::string sError;
        for (int i = 0; i < 50; ++i) {
            if (client.Connect("127.0.0.1", 3671, true, &sError)) {
                dev = std::make_unique<vardo::prog::Device>(client);
                return dev->Authorize(0xFFFFFFFF).has_value();
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    ~DevLink() { client.Disconnect(); }
};

std::optional<Bytes> ReadMem(vardo::prog::Device& dev, std::uint32_t nRef, std::size_t nSize)
{
    Bytes out;
    for (std::size_t nPos = 0; nPos < nSize; nPos += 32) {
        const auto nCount = static_cast<std::uint8_t>(std::min<std::size_t>(32, nSize - nPos));
        Bytes d;
        const auto nCode = dev.MemRead(nRef + static_cast<std::uint32_t>(nPos), nCount, &d);
        if (!nCode || *nCode != 0 || d.size() != nCount) {
            return std::nullopt;
        }
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// The configurations whose image a loaded object holds completely: bit 0 the first, bit 1 the
// second (tables the two share hold both). The friendly name and indication switch of the
// application are left out: the object server's writes change them.
int Holds(vardo::prog::Device& dev, int nObject, const std::array<Images, 2>& configs)
{
    constexpr std::size_t FIRST = 0x13EE1 - 0x13E86;
    constexpr std::size_t END = 0x13F00 - 0x13E86;
    int nHolds = 0;
    for (int c = 0; c < 2; ++c) {
        Bytes want = configs[c][nObject];
        auto got = ReadMem(dev, g_cpObjStart[nObject], want.size());
        if (got && nObject == 3 && want.size() >= END) {
            std::fill(want.begin() + FIRST, want.begin() + END, 0);
            std::fill(got->begin() + FIRST, got->begin() + END, 0);
        }
        nHolds |= got && *got == want ? 1 << c : 0;
    }
    return nHolds;
}

bool PortAnswers(std::uint16_t nPort)
{
    for (int i = 0; i < 30; ++i) {
        vardo::objsrv::Client c("127.0.0.1", nPort);
        if (c.Connected() && c.Request(vardo::objsrv::RequestRange(vardo::objsrv::GetServerItem, 1, 1), 2s)) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The start after a kill: what the device reports and runs. bImagesValid: before the start.
void CheckStart(Daemon& d, bool bImagesValid, const std::array<Images, 2>& configs,
                const std::array<std::uint16_t, 2>& ports, const std::string& sKind)
{
    if (!bImagesValid) {
        ++g_counts[sKind + " torn images"];
    }
    const std::string sTrace = d.Trace();
    if (sTrace.find("MasterReset") != std::string::npos) {
        ++g_counts[sKind + (bImagesValid ? " master resets with valid images" : " master resets")];
    }
    if (sTrace.find("checksum error") != std::string::npos) {
        ++g_counts[sKind + " checksum errors at start"];
    }
    DevLink link;
    if (!link.Open()) {
        ++g_counts[sKind + " no management connection after the start"];
        return;
    }
    int nLoaded = 0;
    std::array<int, 4> holds{};
    for (int n = 0; n < 4; ++n) {
        const auto r = link.dev->PropRead(g_cpObjTypes[n], 1, 5, 1, 1);
        const bool bLoaded = r.bOk && r.data.size() == 1 && r.data[0] == 1;
        holds[n] = bLoaded ? Holds(*link.dev, n, configs) : 0;
        if (bLoaded) {
            ++nLoaded;
            if (holds[n] == 0) {
                ++g_counts[sKind + " objects loaded but not complete"];
            }
        }
    }
    if (std::getenv("KILL_DEBUG") != nullptr) {
        std::fprintf(stderr, "%s loaded %d holds %d %d %d %d\n", sKind.c_str(), nLoaded, holds[0], holds[1],
                     holds[2], holds[3]);
    }
    const bool bOneDownload = nLoaded == 4 && (holds[0] & holds[1] & holds[2] & holds[3]) != 0;
    if (nLoaded == 4 && !bOneDownload) {
        ++g_counts[sKind + " all four loaded from different downloads"];
    }
    if (nLoaded == 4 && bOneDownload) {
        ++g_counts[sKind + " starts with a complete configuration"];
        if (sTrace.find("Stack init failed") != std::string::npos) {
            ++g_counts[sKind + " complete configuration but stack init failed"];
        }
    } else {
        ++g_counts[sKind + " starts with the download shown incomplete"];
    }
    // The two configurations' applications differ (port, name): at most one bit.
    const std::uint16_t nWant = holds[3] != 0 ? ports[holds[3] >> 1] : 12004;
    if (d.SummaryPort() != nWant) {
        ++g_counts[sKind + " object server off its port"];
    }
}

bool KilledAndRestarted(Daemon& d)
{
    d.Kill();
    ++g_counts["kills"];
    const bool bValid = ImagesValid(d.Dir());
    if (!d.Start()) {
        ++g_counts["starts without summary"];
    }
    return bValid;
}

// Object-server writes of items 37 and 17, then a kill 0-4 s later.
void ObjSrvRound(Daemon& d, const std::array<Images, 2>& configs, const std::array<std::uint16_t, 2>& ports,
                 int nConfig)
{
    {
        vardo::objsrv::Client c("127.0.0.1", ports[nConfig]);
        for (int n = Random(1, 4); n > 0; --n) {
            const bool bName = Random(0, 1) == 1;
            Bytes value;
            if (bName) {
                const std::string s = "Room " + std::to_string(Random(0, 99999));
                value.assign(s.begin(), s.end());
                value.resize(30, 0);
            } else {
                value = {static_cast<std::uint8_t>(Random(0, 1))};
            }
            c.Request(vardo::objsrv::RequestSetServerItem(bName ? 37 : 17, value), 2s);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Random(0, 4000)));
    const bool bValid = KilledAndRestarted(d);
    CheckStart(d, bValid, configs, ports, "object server:");
    // Values are served: the configuration runs.
    vardo::objsrv::Client c("127.0.0.1", d.SummaryPort());
    const auto a = c.Request(vardo::objsrv::RequestGetObjValue(1, 1, 0), 2s);
    if (!a || a->ErrorCode()) {
        ++g_counts["object server: values refused after the start"];
    }
}

bool IpDownload(const std::string& sJson)
{
    const std::string sCmd = g_sBuild + "/vardo-prog --tcp download " + sJson + " >/dev/null 2>&1";
    return std::system(sCmd.c_str()) == 0;
}

// Reads the tool's output until nLines progress lines ("... loaded") came, or it ended.
void AwaitLines(int nFd, int nLines)
{
    std::string sOut;
    char p[256];
    auto count = [&] {
        int n = 0;
        for (auto i = sOut.find(" loaded\n"); i != std::string::npos; i = sOut.find(" loaded\n", i + 1)) {
            ++n;
        }
        return n;
    };
    while (count() < nLines) {
        const ssize_t n = read(nFd, p, sizeof p);
        if (n <= 0) {
            return;
        }
        sOut.append(p, static_cast<std::size_t>(n));
    }
}

// vardo-prog downloads the configuration (over UDP or TCP); the daemon is killed after a random
// number of objects and a random few milliseconds, or with the tool stopped there for 3-5 s.
void IpRound(Daemon& d, const std::array<std::string, 2>& jsons, const std::array<Images, 2>& configs,
             const std::array<std::uint16_t, 2>& ports, int nConfig, bool bStall, bool bTcp,
             const std::vector<vardo::prog::LoadImage>& images)
{
    int pPipe[2];
    if (pipe(pPipe) != 0) {
        return;
    }
    // Stalled: the tool's output pipe is filled so that it has room for the address line and
    // the progress lines of the first nTables objects only; the tool then blocks writing the
    // next line, right after that object's load complete, until the pipe is read.
    const int nTables = Random(0, 2);
    if (bStall) {
        constexpr int g_cnPipeSize = 4096;
        fcntl(pPipe[1], F_SETPIPE_SZ, g_cnPipeSize);
        std::size_t nRoom = std::string("individual address 1.1.20\n").size();
        for (int n = 0; n < nTables; ++n) {
            char sLine[128];
            nRoom += static_cast<std::size_t>(std::snprintf(sLine, sizeof sLine, "%-20s %6zu bytes (%zu written) loaded\n",
                                                            images[n].sName, images[n].bytes.size(),
                                                            images[n].bytes.size()));
        }
        const std::string sFill(g_cnPipeSize - nRoom, '.');
        if (write(pPipe[1], sFill.data(), sFill.size()) != static_cast<ssize_t>(sFill.size())) {
            return;
        }
    }
    const pid_t nTool = fork();
    if (nTool == 0) {
        const std::string sTool = g_sBuild + "/vardo-prog";
        const int nNull = open("/dev/null", O_WRONLY);
        dup2(pPipe[1], 1);
        dup2(nNull, 2);
        close(pPipe[0]);
        std::vector<const char*> args = {"vardo-prog", "download", jsons[nConfig].c_str(), nullptr};
        if (bTcp) {
            args.insert(args.begin() + 1, "--tcp");
        }
        execv(sTool.c_str(), const_cast<char* const*>(args.data()));
        _exit(127);
    }
    close(pPipe[1]);
    if (bStall) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Random(3000, 5000)));
    } else {
        AwaitLines(pPipe[0], Random(0, 3));
        std::this_thread::sleep_for(std::chrono::microseconds(Random(0, bTcp ? 15000 : 60000)));
    }
    const bool bValid = KilledAndRestarted(d);
    kill(nTool, SIGKILL);
    waitpid(nTool, nullptr, 0);
    close(pPipe[0]);
    CheckStart(d, bValid, configs, ports, bStall ? "IP stalled:" : "IP:");
    std::this_thread::sleep_for(300ms);
    const bool bOk = IpDownload(jsons[nConfig]) && PortAnswers(ports[nConfig]);
    ++g_counts[bOk ? "fresh downloads succeeded" : "fresh downloads failed"];
}

// The tests' commissioning tool over RF, in its steps on the addressed device: every object
// unloaded, then the tables and the application loaded and a restart; or only the first
// nStopAfter tables (the tool stalls there).
bool RfCommission(rfsim::Simulator& sim, const CommissioningConfig& c, int nStopAfter)
{
    CommissioningTool tool(sim);
    tool.Connect(IA_RF);
    if (!tool.Authorize(0xFFFFFFFF)) {
        return false;
    }
    for (std::uint8_t n = 4; n >= 1; --n) {
        if (!tool.UnloadObject(n)) {
            return false;
        }
    }
    const auto tables = EtsConfig_TableImages(c.tables);
    const int nTables = nStopAfter < 0 ? 3 : nStopAfter;
    for (int n = 0; n < nTables; ++n) {
        if (!tool.LoadObject(static_cast<std::uint8_t>(n + 1), tables[n])) {
            return false;
        }
    }
    return nStopAfter >= 0 || (tool.LoadObject(4, CommissioningTool_AppImage(c)) && tool.Restart());
}

void RfRound(Daemon& d, rfsim::Simulator& sim, const std::array<CommissioningConfig, 2>& rf,
             const std::array<Images, 2>& configs, const std::array<std::uint16_t, 2>& ports, int nConfig, bool bStall)
{
    if (bStall) {
        RfCommission(sim, rf[nConfig], Random(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(Random(3000, 5000)));
    } else {
        std::thread tool([&] { RfCommission(sim, rf[nConfig], -1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(Random(0, 1500)));
        d.Kill();
        tool.join();
    }
    const bool bValid = KilledAndRestarted(d);
    CheckStart(d, bValid, configs, ports, bStall ? "RF stalled:" : "RF:");
    sim.waitState(0, [](const rfsim::StickState& s) { return s.commMode == 0x00; }, 10000);
    std::this_thread::sleep_for(500ms);
    const bool bOk = RfCommission(sim, rf[nConfig], -1) && PortAnswers(ports[nConfig]);
    ++g_counts[bOk ? "fresh downloads succeeded" : "fresh downloads failed"];
}

vardo::prog::Config IpConfig(const vardo::prog::Config& base, int n)
{
    vardo::prog::Config c = base;
    if (n == 1) {
        for (auto& a : c.groupAddrs) {
            a = static_cast<std::uint16_t>(a + 0x0800);  // main group + 1
        }
        for (auto& a : c.assocs) {
            a.nGroupAddr = static_cast<std::uint16_t>(a.nGroupAddr + 0x0800);
        }
        c.sName = "Kill campaign B";
        c.nObjSrvPort = 12005;
        c.params = {0x02, 0x01, 0x2E, 0x00, 0x11};
    }
    return c;
}

CommissioningConfig RfConfig(int n)
{
    CommissioningConfig c;
    for (std::uint16_t k = 1; k <= 4; ++k) {
        c.tables.addrs.push_back(EtsGroupAddr(1 + n, 0, k));
        c.tables.assocs.push_back({k, k});
        c.tables.gos.push_back({0xDC, static_cast<std::uint8_t>(n == 0 ? 0 : 7)});
        c.dpts.push_back(static_cast<std::uint8_t>(n == 0 ? 1 : 5));
    }
    c.params.assign(8, static_cast<std::uint8_t>(0x30 + n));
    c.nObjSrvPort = static_cast<std::uint16_t>(12004 + n);
    c.sName = n == 0 ? "RF A" : "RF B";
    return c;
}

Images ImagesOf(const std::vector<vardo::prog::LoadImage>& v)
{
    return {v[0].bytes, v[1].bytes, v[2].bytes, v[3].bytes};
}

Images ImagesOf(const CommissioningConfig& c)
{
    const auto t = EtsConfig_TableImages(c.tables);
    return {t[0], t[1], t[2], CommissioningTool_AppImage(c)};
}

std::string MakeDir(const char* sName)
{
    std::string s = std::string("/tmp/vardo-kill-") + sName + "-XXXXXX";
    return mkdtemp(s.data());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: vardo-bench-kill BUILD-DIR OBJSRV-KILLS IP-KILLS RF-KILLS [SEED]\n");
        return 2;
    }
    g_sBuild = std::filesystem::canonical(argv[1]).string();
    const int nObjSrv = std::atoi(argv[2]);
    const int nIp = std::atoi(argv[3]);
    const int nRf = std::atoi(argv[4]);
    g_rng.seed(argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 1u);

    const std::string sWork = MakeDir("work");
    std::vector<std::string> dirs = {sWork};
    vardo::prog::Config base;
    std::string sError;
    if (!vardo::prog::Config_Parse(ReadText(std::string(VARDO_SOURCE_DIR) + "/docs/examples/living-room.json"), &base,
                                   &sError)) {
        std::fprintf(stderr, "%s\n", sError.c_str());
        return 1;
    }
    std::array<std::string, 2> jsons;
    std::array<Images, 2> ipImages;
    for (int n = 0; n < 2; ++n) {
        const auto c = IpConfig(base, n);
        jsons[n] = sWork + "/config-" + std::to_string(n) + ".json";
        std::ofstream(jsons[n]) << vardo::prog::Config_ToJson(c);
        ipImages[n] = ImagesOf(vardo::prog::Config_ToImages(c));
    }
    const std::array<std::uint16_t, 2> ports = {12004, 12005};

    const std::string sMedium = MakeDir("medium");
    dirs.push_back(sMedium);
    rfsim::Simulator sim(sMedium, 1);
    if (!sim.start()) {
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
        // KNXnet/IP: object-server writes on a programmed device, then downloads.
        dirs.push_back(MakeDir("ip"));
        Daemon d(dirs.back(), sMedium, false);
        if (!d.Start() || !IpDownload(jsons[0]) || !PortAnswers(ports[0])) {
            std::fprintf(stderr, "the first download failed\n%s", d.Trace().c_str());
            return 1;
        }
        for (int i = 0; i < nObjSrv; ++i) {
            ObjSrvRound(d, ipImages, ports, 0);
        }
        for (int i = 0; i < nIp; ++i) {
            const int nConfig = (i + 1) % 2;
            IpRound(d, jsons, ipImages, ports, nConfig, i % 3 == 2, i % 2 == 0,
                    vardo::prog::Config_ToImages(IpConfig(base, nConfig)));
        }
    }
    {
        const std::array<CommissioningConfig, 2> rf = {RfConfig(0), RfConfig(1)};
        const std::array<Images, 2> rfImages = {ImagesOf(rf[0]), ImagesOf(rf[1])};
        dirs.push_back(MakeDir("rf"));
        Daemon d(dirs.back(), sMedium, true);
        sim.waitState(0, [](const rfsim::StickState& s) { return s.commMode == 0x00; }, 10000);
        if (!d.Start() || !sim.waitState(0, [](const rfsim::StickState& s) { return s.commMode == 0x00; }, 10000)) {
            return 1;
        }
        std::this_thread::sleep_for(500ms);
        // The first commissioning addresses the fresh device (0xFFFF) by programming mode.
        CommissioningTool tool(sim);
        if (!tool.Commission(0xFFFF, IA_RF, rf[0])) {
            std::fprintf(stderr, "the first RF download failed: %s\n%s", tool.Error().c_str(), d.Trace().c_str());
            return 1;
        }
        for (int i = 0; i < nRf; ++i) {
            RfRound(d, sim, rf, rfImages, ports, (i + 1) % 2, i % 3 == 2);
        }
    }
    sim.stop();
    for (const std::string& sDir : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(sDir, ec);
    }
    const auto nSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    std::printf("%lld s\n", static_cast<long long>(nSeconds.count()));
    for (const auto& [sWhat, n] : g_counts) {
        std::printf("%-70s %d\n", sWhat.c_str(), n);
    }
    return 0;
}
