// A commissioning session run by an independent tool (foreign_tool.py: Python's standard library
// and the wire formats, nothing of the daemon's code) against the daemon in a network namespace
// of its own with only lo, over UDP and then TCP, with no retry. tshark records the session on
// lo, and every frame the daemon sent in it must pass Wireshark's dissectors.
#include "ProgClient.h"
#include "e2e/Daemon.h"
#include "support/LoopbackNet.h"
#include "support/Shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string g_csTool = std::string(VARDO_SOURCE_DIR) + "/tests/e2e/foreign_tool.py";

// Exit codes of the child: 0 passed, 77 no namespace allowed, 78 no tshark or python3, others
// name the failing step (20 to 25 the UDP session, 30 to 35 the TCP one, in RecordSession's
// order).
enum : int { SKIP_NAMESPACE = 77, SKIP_TOOLS = 78 };

long FileSize(const std::string& sPath)
{
    struct stat s {};
    return stat(sPath.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

// Wireshark's capture program recording KNXnet/IP on lo into sPath (it writes the file out
// whole when it is interrupted); its process id.
pid_t StartCapture(const std::string& sPath)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int nNull = open("/dev/null", O_WRONLY);
        dup2(nNull, STDOUT_FILENO);
        dup2(nNull, STDERR_FILENO);
        execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", "port 3671", "-w", sPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// One DESCRIPTION_REQUEST from the client socket u (bound to port nPort); true when answered.
bool Describe(int u, std::uint16_t nPort)
{
    const std::vector<std::uint8_t> descr = {6, 0x10, 2, 3, 0, 14, 8, 1, 127, 0, 0, 1,
                                             static_cast<std::uint8_t>(nPort >> 8), static_cast<std::uint8_t>(nPort)};
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.sin_port = htons(3671);
    sendto(u, descr.data(), descr.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    pollfd p{u, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) {
        return false;
    }
    std::uint8_t buf[700];
    return recv(u, buf, sizeof buf, 0) > 0;
}

// The capture has begun: its file grows past its header blocks once an answer is recorded.
bool WaitUntilRecording(const std::string& sPcap)
{
    std::uint16_t nPort = 0;
    const int u = BindLoopbackUdp(&nPort);
    long nHeader = -1;
    bool bRecording = false;
    for (int i = 0; i < 200 && !bRecording; ++i) {
        if (nHeader <= 0) {
            nHeader = FileSize(sPcap);
        }
        bRecording = Describe(u, nPort) && nHeader > 0 && FileSize(sPcap) > nHeader;
        poll(nullptr, 0, 100);
    }
    close(u);
    return bRecording;
}

// The capture program hands packets over in blocks: it is stopped only once an exchange made
// after the sessions is in the file, and with it everything before.
bool WaitUntilRecorded(const std::string& sPcap)
{
    std::uint16_t nPort = 0;
    const int u = BindLoopbackUdp(&nPort);
    const std::string sCount =
        "tshark -r " + sPcap + " -Y 'udp.dstport == " + std::to_string(nPort) + "' 2>/dev/null | wc -l";
    bool bRecorded = false;
    for (int i = 0; i < 50 && !bRecorded; ++i) {
        bRecorded = Describe(u, nPort) && std::atoi(Shell(sCount).c_str()) > 0;
    }
    close(u);
    return bRecorded;
}

// The application slot starts 1.7 to 3 s after the daemon; until then the properties it
// serves are refused, which is not what a session is to meet. Checked before the recording.
bool WaitForApplication()
{
    for (int i = 0; i < 100; ++i) {
        vardo::prog::DevMgmClient client;
        std::string sError;
        if (client.Connect("127.0.0.1", 3671, false, &sError)) {
            vardo::prog::Device dev(client);
            const bool bServed = dev.PropRead(0, 1, 21, 0, 1).bOk;
            client.Disconnect();
            if (bServed) {
                return true;
            }
        }
        poll(nullptr, 0, 100);
    }
    return false;
}

int RunTool(const char* sTransport, const std::string& sDir)
{
    const std::string sLog = sDir + "/tool-" + sTransport + ".log";
    const int nStatus = std::system(("python3 " + g_csTool + " --transport " + sTransport + " >" + sLog + " 2>&1").c_str());
    std::fprintf(stderr, "%s", Shell("cat " + sLog).c_str());
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Frames of the daemon in the recording that the dissectors flag (empty when none), and how many
// of its frames carry cEMI.
std::string FlaggedFrames(const std::string& sPcap, int* pnCemi)
{
    const std::string sFromDaemon = "(udp.srcport == 3671 || tcp.srcport == 3671)";
    *pnCemi = std::atoi(Shell("tshark -r " + sPcap + " -Y '" + sFromDaemon + " && cemi' 2>/dev/null | wc -l").c_str());
    const std::string sBad = Shell("tshark -r " + sPcap + " -Y '" + sFromDaemon +
                                   " && (_ws.malformed || _ws.expert.severity >= 0x00600000)' 2>/dev/null");
    if (!sBad.empty()) {
        std::fprintf(stderr, "frames of the daemon that do not dissect cleanly:\n%s", sBad.c_str());
    }
    return sBad;
}

// One session of the tool over one transport, recorded from the moment the application runs
// (a session after a restart begins 1.7 to 3 s later, as a tool's next session would). The
// tool's frames are in the file too; only what the daemon sent is judged.
int RecordSession(const char* sTransport, const std::string& sDir, int nStepBase)
{
    if (!WaitForApplication()) {
        return nStepBase;
    }
    const std::string sPcap = sDir + "/session-" + sTransport + ".pcapng";
    const pid_t nCapture = StartCapture(sPcap);
    if (nCapture < 0 || !WaitUntilRecording(sPcap)) {
        return nStepBase + 1;
    }
    const int nTool = RunTool(sTransport, sDir);
    const bool bRecorded = WaitUntilRecorded(sPcap);
    kill(nCapture, SIGINT);
    waitpid(nCapture, nullptr, 0);
    if (nTool != 0) {
        return nStepBase + 2;
    }
    if (!bRecorded) {
        return nStepBase + 3;
    }
    int nCemi = 0;
    if (!FlaggedFrames(sPcap, &nCemi).empty()) {
        return nStepBase + 4;
    }
    // A scan of a hundred properties answers several hundred cEMI frames.
    if (nCemi < 300) {
        std::fprintf(stderr, "only %d cEMI frames of the daemon dissected\n", nCemi);
        return nStepBase + 5;
    }
    return 0;
}

int RunInNamespace()
{
    if (const int nNamespace = EnterLoopbackOnlyNamespace(); nNamespace != 0) {
        return nNamespace;
    }
    if (std::system("command -v tshark >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0) {
        return SKIP_TOOLS;
    }
    Daemon daemon;
    if (!daemon.WaitUntilSignalsHandled()) {
        return 10;
    }
    if (const int nStep = RecordSession("udp", daemon.WorkDir(), 20); nStep != 0) {
        return nStep;
    }
    if (const int nStep = RecordSession("tcp", daemon.WorkDir(), 30); nStep != 0) {
        return nStep;
    }
    if (daemon.Trace().find("Stack init failed") != std::string::npos) {
        return 11;
    }
    return 0;
}

TEST(ForeignToolE2e, CommissioningSessionOverUdpAndTcpWithoutRetry)
{
    const int nStatus = RunInForkedChild(RunInNamespace);
    if (nStatus == SKIP_NAMESPACE) {
        GTEST_SKIP() << "no private network namespace allowed here";
    }
    if (nStatus == SKIP_TOOLS) {
        GTEST_SKIP() << "tshark or python3 is not installed (scripts/install-deps)";
    }
    EXPECT_EQ(nStatus, 0) << "failing step, see the exit codes in RunInNamespace and the tool's output above";
}

}  // namespace
