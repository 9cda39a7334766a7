// vardo-rfsim: simulated KNX RF medium with simulated KNX RF USB sticks, a bus monitor,
// frame injection from a foreign device and run-time faults.
#include "RfSim.h"
#include "VardoVersion.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Set only by onSignal; the run loop checks it each time pause() returns and the monitor loop
// after each poll, so SIGINT or SIGTERM ends either loop and lets the code after it run.
volatile sig_atomic_t g_quit = 0;
void onSignal(int) { g_quit = 1; }

// A group write 1/0/1 on from 1.2.5 in the RF domain of the first simulated stick's device.
const char* const g_exampleFrame = "290A020800 00FA00000001 00 BCE01205 0801 010081";

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: vardo-rfsim [run] [--dir DIR] [--sticks N] [--quiet]\n"
                 "       vardo-rfsim monitor [--dir DIR]\n"
                 "       vardo-rfsim inject [--dir DIR] HEX   (cEMI L_Data frame with its RF block, e.g.\n"
                 "                                          %s)\n"
                 "       vardo-rfsim ctl [--dir DIR] fault N none|no-confirm|negative-confirm|no-answer|write-read-con|delay MS\n"
                 "       vardo-rfsim ctl [--dir DIR] unplug N | bus N on|off | reset N\n"
                 "       vardo-rfsim --help | --version\n"
                 "DIR defaults to $VARDO_RFSIM, else /tmp/vardo-rfsim.\n",
                 g_exampleFrame);
}

std::string stamp(std::chrono::system_clock::time_point t)
{
    auto secs = std::chrono::system_clock::to_time_t(t);
    // Milliseconds past the whole second, e.g. an epoch time of 1700000000123 ms gives 123, which
    // is printed as ".123".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof(out), "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

// Each byte becomes two uppercase hex digits with no separator, e.g. {0x0A, 0xFF} gives "0AFF"; an
// empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& v)
{
    std::string s;
    char b[4];
    for (uint8_t x : v) {
        std::snprintf(b, sizeof(b), "%02X", x);
        s += b;
    }
    return s;
}

// Spaces, colons and dashes are skipped anywhere, any other non-hex character fails, and the digit
// count must be even and non-zero; "0a:1B" appends {0x0A, 0x1B}. On failure it returns before
// appending anything to out.
bool parseHex(const std::string& text, std::vector<uint8_t>& out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

int connectTo(const std::string& path)
{
    sockaddr_un addr{};
    // The path plus its terminating NUL must fit in sun_path, hence the >= test.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    // SOCK_SEQPACKET keeps message boundaries, so each recv returns exactly one frame or one
    // answer.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void printFrame(const std::string& origin, const std::vector<uint8_t>& frame)
{
    std::printf("%s %-8s %s  %s\n", stamp(std::chrono::system_clock::now()).c_str(), origin.c_str(), hex(frame).c_str(),
                rfsim::describeFrame(frame).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = "run";
    const char* env = std::getenv("VARDO_RFSIM");
    std::string dir = env && *env ? env : "/tmp/vardo-rfsim";
    size_t sticks = 1;
    bool quiet = false;
    std::vector<std::string> rest;
    // A mode word counts only as the first argument. Every other word that is not an option,
    // including an option given without its value, goes to rest for the ctl and inject paths.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--sticks" && i + 1 < argc) {
            // A non-numeric value parses as 0, which the run check below rejects.
            sticks = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("vardo-rfsim %s\n", Vardo_Version());
            return 0;
        } else if (i == 1 && (a == "run" || a == "monitor" || a == "inject" || a == "ctl")) {
            mode = a;
        } else {
            rest.push_back(a);
        }
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // With SIGPIPE ignored, writing to a peer that has gone returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    if (mode == "run") {
        // The run mode takes no positional words and allows 1 to 16 sticks.
        if (sticks == 0 || sticks > 16 || !rest.empty()) {
            usage(stderr);
            return 2;
        }
        rfsim::Simulator sim(dir, sticks);
        if (!quiet) {
            sim.setMonitor([](const rfsim::MediumFrame& f) {
                printFrame(f.origin < 0 ? "foreign" : "stick" + std::to_string(f.origin), f.frame);
            });
        }
        if (!sim.start()) return 1;
        std::fprintf(stderr, "rfsim: %zu stick(s) in %s\n", sticks, dir.c_str());
        while (!g_quit) pause();
        sim.stop();
        return 0;
    }
    if (mode == "monitor") {
        int fd = connectTo(dir + "/medium");
        if (fd < 0) {
            std::fprintf(stderr, "rfsim: no medium at %s\n", dir.c_str());
            return 1;
        }
        std::vector<uint8_t> buf(4096);
        while (!g_quit) {
            pollfd p{fd, POLLIN, 0};
            // The 200 ms timeout lets the loop see g_quit even when no traffic arrives; poll
            // errors are simply retried.
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            // A return of 0 means the medium closed its end.
            if (n <= 0) break;
            printFrame("medium", std::vector<uint8_t>(buf.begin(), buf.begin() + n));
        }
        ::close(fd);
        return 0;
    }
    if (mode == "inject") {
        std::string text;
        // Words are joined without spaces, so a frame split over several arguments parses as one.
        for (const auto& r : rest) text += r;
        std::vector<uint8_t> frame;
        if (!parseHex(text, frame)) {
            std::fprintf(stderr, "rfsim: inject: \"%s\" is no frame: give the cEMI frame as hexadecimal digits, e.g. %s\n",
                         text.c_str(), g_exampleFrame);
            return 2;
        }
        // Falls through to the ctl path, which sends "inject" followed by the frame as
        // separator-free uppercase hex.
        rest = {"inject", hex(frame)};
    }
    // ctl
    std::string line;
    // Words are joined with single spaces, e.g. "ctl fault 1 delay 50" sends "fault 1 delay 50".
    for (const auto& r : rest) line += (line.empty() ? "" : " ") + r;
    int fd = connectTo(dir + "/control");
    if (fd < 0 || ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        std::fprintf(stderr, "rfsim: no simulator at %s\n", dir.c_str());
        return 1;
    }
    char answer[256];
    pollfd p{fd, POLLIN, 0};
    // Waits up to 2 s for one answer and keeps a byte free for the terminator; a timeout or error
    // yields -1, and the program exits with 1 without printing anything.
    ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(fd, answer, sizeof(answer) - 1, 0) : -1;
    ::close(fd);
    if (n <= 0) return 1;
    answer[n] = 0;
    // An answer beginning "ok" is success and goes to stdout; any other answer goes to stderr with
    // the rfsim prefix and exit code 1.
    const bool ok = std::strncmp(answer, "ok", 2) == 0;
    std::fprintf(ok ? stdout : stderr, ok ? "%s\n" : "rfsim: %s\n", answer);
    return ok ? 0 : 1;
}
