// vardo-bench-download: a download of a generated configuration with N group objects through
// vardo-prog's client, timed, with the daemon's CPU time over the same window (from /proc),
// and M_PropRead round trips of the serial number. One line of figures per part.
// Usage: vardo-bench-download [--tcp] [--host H] [--port P] OBJECTS ROUND-TRIPS DAEMON-PID
#include "ProgClient.h"
#include "ProgConfig.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace

int main(int argc, char** argv)
{
    bool bTcp = false;
    std::string sHost = "127.0.0.1";
    unsigned nPort = 3671;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--tcp") {
            bTcp = true;
        } else if (s == "--host" && i + 1 < argc) {
            sHost = argv[++i];
        } else if (s == "--port" && i + 1 < argc) {
            nPort = static_cast<unsigned>(std::atoi(argv[++i]));
        } else {
            args.push_back(s);
        }
    }
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: vardo-bench-download [--tcp] [--host H] [--port P] OBJECTS ROUND-TRIPS DAEMON-PID\n");
        return 2;
    }
    const unsigned nObjects = static_cast<unsigned>(std::atoi(args[0].c_str()));
    const int nRoundTrips = std::atoi(args[1].c_str());
    const int nPid = std::atoi(args[2].c_str());
    const char* sTransport = bTcp ? "tcp" : "udp";
    const Config config = Generate(nObjects);

    DevMgmClient client;
    std::string sError;
    if (!client.Connect(sHost, static_cast<std::uint16_t>(nPort), bTcp, &sError)) {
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
    std::sort(rtt.begin(), rtt.end());
    if (!rtt.empty()) {
        std::printf("%s M_PropRead: %d round trips, median %.1f us, p99 %.1f us\n", sTransport, nRoundTrips,
                    rtt[rtt.size() / 2], rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]);
    }

    const double fCpu0 = CpuSeconds(nPid);
    const auto t0 = Clock::now();
    std::FILE* pNull = std::fopen("/dev/null", "w");
    const bool bOk = Config_Download(dev, config, pNull, &sError);
    std::fclose(pNull);
    const double fWall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double fCpu = CpuSeconds(nPid) - fCpu0;
    if (!bOk) {
        std::fprintf(stderr, "vardo-bench-download: %s\n", sError.c_str());
        return 1;
    }
    dev.Restart();
    client.Disconnect();
    std::printf("%s download: %u objects in %.3f s, daemon CPU %.3f s (%.1f %% of the wall time)\n", sTransport,
                nObjects, fWall, fCpu, 100.0 * fCpu / fWall);
    return 0;
}
