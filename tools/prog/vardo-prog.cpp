// vardo-prog: programs a Vardo device (or any KNXnet/IP device offering device management)
// the way a commissioning tool does, for people without ETS.
#include "ProgClient.h"
#include "ProgConfig.h"
#include "VardoVersion.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace vardo::prog;

namespace {

// Returns 2, the exit status for command-line mistakes, so callers can write "return
// Usage(stderr)".
int Usage(std::FILE* pOut)
{
    std::fprintf(pOut,
                 "usage: vardo-prog [--host HOST] [--port PORT] [--tcp] [--yes] COMMAND\n"
                 "       vardo-prog --help | --version\n"
                 "  info                        device descriptor, serial number, addresses, state\n"
                 "  prop get OBJ PID [START [COUNT]]\n"
                 "  prop set OBJ PID [START [COUNT]] VALUE\n"
                 "                              VALUE as hex bytes, e.g. 01 or 0x1A2B\n"
                 "  prop descr OBJ PID          description of one property\n"
                 "  prop list                   every interface object and its properties\n"
                 "  mem read REF COUNT          memory bytes (REF e.g. 0x10000)\n"
                 "  mem write REF HEX           write memory bytes (only while the object loads)\n"
                 "  progmode on|off\n"
                 "  address IA                  set the individual address, e.g. 1.1.20\n"
                 "  restart\n"
                 "  reset                       master reset (asks first unless --yes)\n"
                 "  download CONFIG.json        program the device (docs/configuration.md)\n"
                 "  dump CONFIG.json            read the device's configuration into the file\n"
                 "OBJ is an interface object type with an optional instance, e.g. 0 (device),\n"
                 "11 (KNXnet/IP), 0x113:1 (RF medium). Defaults: --host 127.0.0.1 --port 3671.\n");
    return 2;
}

// Returns 1 so callers can both report and set the exit status in one expression.
int Fail(const std::string& s)
{
    std::fprintf(stderr, "vardo-prog: %s\n", s.c_str());
    return 1;
}

// Base 0 lets strtoul take "0x" hex, a leading 0 as octal, or decimal: "0x113" gives 275, and "08"
// fails because the 8 is left unread. The whole word must be used and must not exceed nMax. "-1"
// wraps to a huge value and fails the limit.
bool ParseNumber(const std::string& s, unsigned long nMax, unsigned long* pn)
{
    char* pEnd = nullptr;
    const unsigned long n = std::strtoul(s.c_str(), &pEnd, 0);
    if (s.empty() || *pEnd != '\0' || n > nMax) {
        return false;
    }
    *pn = n;
    return true;
}

// "0x113:1" gives type 0x113, instance 1. Without a colon the whole word is the type and the
// instance is 1. An instance of 0 or above 255 is refused.
bool ParseObj(const std::string& s, std::uint16_t* pnType, std::uint8_t* pnInst)
{
    const std::size_t nColon = s.find(':');
    unsigned long nType = 0, nInst = 1;
    if (!ParseNumber(s.substr(0, nColon), 0xFFFF, &nType) ||
        (nColon != std::string::npos && (!ParseNumber(s.substr(nColon + 1), 255, &nInst) || nInst == 0))) {
        return false;
    }
    *pnType = static_cast<std::uint16_t>(nType);
    *pnInst = static_cast<std::uint8_t>(nInst);
    return true;
}

// One "0x" prefix is dropped, spaces and colons between digits are skipped, and the digits must be
// an even, non-zero count. "0x1A2B" and "1A:2B" both give 1A 2B, while "ABC" fails.
bool ParseHex(std::string s, Bytes* pOut)
{
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) {
        s = s.substr(2);
    }
    std::string sDigits;
    for (char c : s) {
        if (c == ' ' || c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        sDigits += c;
    }
    if (sDigits.empty() || sDigits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < sDigits.size(); i += 2) {
        pOut->push_back(static_cast<std::uint8_t>(std::stoul(sDigits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Upper-case bytes separated by spaces, or "-" when there are none, so an empty answer still shows
// something.
std::string Hex(const Bytes& b)
{
    std::string s;
    char sByte[8];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(sByte, sizeof sByte, "%s%02X", i == 0 ? "" : " ", b[i]);
        s += sByte;
    }
    return s.empty() ? "-" : s;
}

// Codes 0 to 36 are found by index in the table, a few higher codes come from the switch, and
// every other code gives "other".
const char* PdtName(std::uint8_t n)
{
    static const char* const s[] = {"control",       "char",           "unsigned char", "int",
                                    "unsigned int",  "knx float",      "date",          "time",
                                    "long",          "unsigned long",  "float",         "double",
                                    "char block",    "poll group",     "short char block", "date time",
                                    "variable length", "generic 01",   "generic 02",    "generic 03",
                                    "generic 04",    "generic 05",     "generic 06",    "generic 07",
                                    "generic 08",    "generic 09",     "generic 10",    "generic 11",
                                    "generic 12",    "generic 13",     "generic 14",    "generic 15",
                                    "generic 16",    "generic 17",     "generic 18",    "generic 19",
                                    "generic 20"};
    if (n < sizeof s / sizeof s[0]) {
        return s[n];
    }
    switch (n) {
    case 0x2F:
        return "utf-8";
    case 0x30:
        return "version";
    case 0x31:
        return "alarm info";
    case 0x32:
        return "binary information";
    case 0x33:
        return "bitset 8";
    case 0x34:
        return "bitset 16";
    case 0x35:
        return "enum 8";
    case 0x36:
        return "scaling";
    case 0x3E:
        return "function";
    default:
        return "other";
    }
}

// Reads element 1 of instance 1 of each property and prints a line for it even when the read
// fails. Failures are counted, so the exit status is 1 if any read went unanswered.
int Info(Device& dev)
{
    int nFailed = 0;
    auto line = [](const char* sLabel, const std::string& s) { std::printf("%-22s %s\n", sLabel, s.c_str()); };
    auto prop = [&](std::uint16_t nType, std::uint8_t nPid) {
        PropResult r = dev.PropRead(nType, 1, nPid, 1, 1);
        if (!r.bOk) {
            ++nFailed;
        }
        return r;
    };
    // On failure, shows the error text in parentheses in place of the value.
    auto text = [](const PropResult& r, const std::string& s) {
        if (r.bOk) {
            return s;
        }
        std::string sError = "(";
        sError += r.ErrorText();
        return sError + ')';
    };

    const auto nDd = dev.DeviceDescriptor();
    char sBuf[64];
    // value_or(0) only gives snprintf an argument; the buffer is shown only when the device
    // answered.
    std::snprintf(sBuf, sizeof sBuf, "%04X", nDd.value_or(0));
    line("device descriptor", nDd ? sBuf : "(no answer)");
    nFailed += nDd ? 0 : 1;
    const PropResult sn = prop(0, 11);
    std::string sSerial;
    for (std::size_t i = 0; i < sn.data.size(); ++i) {
        // A colon goes before the third byte: 00 FA 12 34 56 78 prints as "00FA:12345678".
        std::snprintf(sBuf, sizeof sBuf, i == 2 ? ":%02X" : "%02X", sn.data[i]);
        sSerial += sBuf;
    }
    line("serial number", text(sn, sSerial));
    const PropResult sub = prop(0, 57);
    const PropResult dev8 = prop(0, 58);
    // The address is built from two one-byte properties, PID 57 as the high byte and PID 58 as the
    // low byte: 0x11 and 0x14 give 0x1114.
    const bool bIa = sub.bOk && dev8.bOk && sub.data.size() == 1 && dev8.data.size() == 1;
    line("individual address",
         bIa ? FormatIndAddr(static_cast<std::uint16_t>(sub.data[0] << 8 | dev8.data[0])) : text(sub.bOk ? dev8 : sub, ""));
    const PropResult doa = prop(0, 82);
    line("RF domain address", text(doa, Hex(doa.data)));
    const PropResult mfr = prop(0, 12);
    // The manufacturer code is two bytes, high byte first; any other size prints 0x0000.
    std::snprintf(sBuf, sizeof sBuf, "0x%04X", mfr.data.size() == 2 ? (mfr.data[0] << 8 | mfr.data[1]) : 0);
    line("manufacturer", text(mfr, sBuf));
    const PropResult pm = prop(0, 54);
    // Only bit 0 of the answer is the programming mode.
    line("programming mode", text(pm, pm.data.size() == 1 && (pm.data[0] & 1) ? "on" : "off"));
    static const char* const sStates[] = {"unloaded", "loaded", "loading", "error"};
    const struct {
        const char* sName;
        std::uint16_t nType;
    } tables[] = {{"address table", 1}, {"association table", 2}, {"group object table", 9}, {"application", 3}};
    for (const auto& t : tables) {
        const PropResult r = prop(t.nType, 5);
        // Load states 0 to 3 are named; any other answer is shown in hex.
        const std::string s = r.data.size() == 1 && r.data[0] < 4 ? sStates[r.data[0]] : Hex(r.data);
        line((std::string("load state ") + t.sName).c_str(), text(r, s));
    }
    const PropResult dc = prop(0, 30);
    line("download counter", text(dc, dc.data.size() == 2 ? std::to_string(dc.data[0] << 8 | dc.data[1]) : Hex(dc.data)));
    const PropResult app = prop(3, 13);
    // sBuf is filled only for a five-byte answer, which is also the only case in which the next
    // line uses it.
    if (app.data.size() == 5) {
        std::snprintf(sBuf, sizeof sBuf, "manufacturer 0x%04X, application 0x%04X, version %u",
                      app.data[0] << 8 | app.data[1], app.data[2] << 8 | app.data[3], app.data[4]);
    }
    line("application id", text(app, app.data.size() == 5 ? sBuf : Hex(app.data)));
    return nFailed == 0 ? 0 : 1;
}

// The number of interface objects, from the element count of the device object's IO list, so
// the walk asks no object past the last; 256 (walk until the device answers none) without it.
unsigned ObjectCount(Device& dev)
{
    constexpr std::uint8_t cnPidIoList = 71;
    const PropResult r = dev.PropRead(0, 1, cnPidIoList, 0, 1);
    // The count comes back as two bytes, high byte first.
    return r.bOk && r.data.size() == 2 ? static_cast<unsigned>(r.data[0] << 8 | r.data[1]) : 256;
}

int PropList(Device& dev)
{
    std::map<std::uint16_t, unsigned> instances;
    // Capped at 256 because the object index sent to the device is one byte.
    const unsigned nObjects = std::min(ObjectCount(dev), 256u);
    for (unsigned nIndex = 0; nIndex < nObjects; ++nIndex) {
        const auto type = dev.PropReadByIndex(static_cast<std::uint8_t>(nIndex), 1, 1, 1);
        if (!type || type->size() != 2) {
            // Stops at the first object that gives no two-byte type, which ends the walk when the
            // count is unknown.
            break;
        }
        const std::uint16_t nType = static_cast<std::uint16_t>((*type)[0] << 8 | (*type)[1]);
        // The map counts objects per type, so the first object of a type is instance 1, the second
        // 2, and so on.
        std::printf("object %u: type %u, instance %u\n", nIndex, nType, ++instances[nType]);
        for (unsigned nProp = 0; nProp < 256; ++nProp) {
            const auto d = dev.PropDescriptionByIndex(static_cast<std::uint8_t>(nIndex), 0, static_cast<std::uint8_t>(nProp));
            // Properties are asked by index until the device reports none at that index.
            if (!d || !d->bExists) {
                break;
            }
            std::printf("  PID %3u  %-16s max %4u  read %u write %u%s\n", d->nPid, PdtName(d->nPdt), d->nMaxElements,
                        d->nReadLevel, d->nWriteLevel, d->bWriteEnable ? "  writable" : "");
        }
    }
    // Fails only if not even object 0 answered; a partial listing still returns 0.
    if (instances.empty()) {
        return Fail("no answer from the device");
    }
    return 0;
}

// The words of "prop" and "mem", read before any connection.
struct PropArgs {
    std::string sOp;  // list, descr, get or set
    std::uint16_t nType = 0;
    std::uint8_t nInst = 1;
    unsigned long nPid = 0;
    unsigned long nStart = 1;
    unsigned long nCount = 1;
    Bytes value;
};

// Accepts "list"; "descr OBJ PID"; "get OBJ PID [START [COUNT]]"; and "set OBJ PID [START [COUNT]]
// VALUE", where VALUE is always the last word. Start is limited to 0xFFF and count to 15.
bool ParsePropArgs(const std::vector<std::string>& a, PropArgs* p)
{
    if (a.empty()) {
        return false;
    }
    p->sOp = a[0];
    if (a.size() == 1) {
        return p->sOp == "list";
    }
    const bool bSet = p->sOp == "set";
    if (a.size() < 3 || !ParseObj(a[1], &p->nType, &p->nInst) || !ParseNumber(a[2], 255, &p->nPid)) {
        return false;
    }
    if (p->sOp == "descr") {
        return a.size() == 3;
    }
    // Any operation other than get and set fails here. Set needs at least four words and a valid
    // hex value.
    if (p->sOp != "get" && !(bSet && a.size() >= 4 && ParseHex(a.back(), &p->value))) {
        return false;
    }
    // The optional numbers sit between PID and VALUE. For example, "set 0 54 1 01" has 5 words, 5
    // - 3 - 1 = 1 number, so START is 1.
    const std::size_t nNumbers = a.size() - 3 - (bSet ? 1 : 0);
    return nNumbers <= 2 && (nNumbers < 1 || ParseNumber(a[3], 0xFFF, &p->nStart)) &&
           (nNumbers < 2 || ParseNumber(a[4], 15, &p->nCount));
}

int PropDescr(Device& dev, const PropArgs& p)
{
    // Asks by PID, so the index argument is 0.
    const auto d = dev.PropDescription(p.nType, p.nInst, static_cast<std::uint16_t>(p.nPid), 0);
    if (!d) {
        return Fail("no answer from the device");
    }
    if (!d->bExists) {
        return Fail("no such property");
    }
    std::printf("PID %u (index %u): %s, max %u elements, read level %u, write level %u, %s\n", d->nPid, d->nIndex,
                PdtName(d->nPdt), d->nMaxElements, d->nReadLevel, d->nWriteLevel,
                d->bWriteEnable ? "writable" : "read only");
    return 0;
}

int Prop(Device& dev, const PropArgs& p)
{
    if (p.sOp == "list") {
        return PropList(dev);
    }
    if (p.sOp == "descr") {
        return PropDescr(dev, p);
    }
    // The casts lose nothing, because ParsePropArgs already limited PID to 255, start to 0xFFF and
    // count to 15.
    const auto nPid = static_cast<std::uint8_t>(p.nPid);
    const auto nStart = static_cast<std::uint16_t>(p.nStart);
    const auto nCount = static_cast<std::uint8_t>(p.nCount);
    const PropResult r = p.sOp == "set" ? dev.PropWrite(p.nType, p.nInst, nPid, nStart, nCount, p.value)
                                        : dev.PropRead(p.nType, p.nInst, nPid, nStart, nCount);
    if (!r.bOk) {
        return Fail(r.ErrorText());
    }
    // A successful set prints nothing.
    if (p.sOp == "get") {
        std::printf("%s\n", Hex(r.data).c_str());
    }
    return 0;
}

struct MemArgs {
    bool bWrite = false;
    unsigned long nRef = 0;
    unsigned long nCount = 0;
    Bytes data;
};

// "read REF COUNT" or "write REF HEX". REF is limited to 0xFFFFFF and COUNT to 0xFFFF.
bool ParseMemArgs(const std::vector<std::string>& a, MemArgs* p)
{
    if (a.size() != 3 || !ParseNumber(a[1], 0xFFFFFF, &p->nRef)) {
        return false;
    }
    p->bWrite = a[0] == "write";
    return (a[0] == "read" && ParseNumber(a[2], 0xFFFF, &p->nCount)) || (p->bWrite && ParseHex(a[2], &p->data));
}

int MemRead(Device& dev, const MemArgs& m)
{
    Bytes all;
    // Reads in chunks of at most 48 bytes: 100 bytes take 48, 48 and 4. All chunks are collected
    // before printing, so a failure part way prints no data.
    for (unsigned long nPos = 0; nPos < m.nCount; nPos += 48) {
        const auto n = static_cast<std::uint8_t>(std::min<unsigned long>(48, m.nCount - nPos));
        Bytes d;
        const auto nCode = dev.MemRead(static_cast<std::uint32_t>(m.nRef + nPos), n, &d);
        if (!nCode) {
            return Fail("no answer from the device");
        }
        if (*nCode != 0) {
            return Fail(ReturnCodeName(*nCode));
        }
        all.insert(all.end(), d.begin(), d.end());
    }
    for (std::size_t i = 0; i < all.size(); i += 16) {
        // Prints 16 bytes per line, each line led by its six-digit hex address.
        std::printf("%06lX ", m.nRef + i);
        for (std::size_t k = i; k < std::min(all.size(), i + 16); ++k) {
            std::printf(" %02X", all[k]);
        }
        std::printf("\n");
    }
    return 0;
}

int MemWrite(Device& dev, const MemArgs& m)
{
    // Authorizes with the key 0xFFFFFFFF before writing.
    dev.Authorize(0xFFFFFFFF);
    // Writes in 48-byte chunks. A failing chunk stops the loop, and the chunks before it stay
    // written.
    for (std::size_t nPos = 0; nPos < m.data.size(); nPos += 48) {
        const Bytes chunk(m.data.begin() + static_cast<std::ptrdiff_t>(nPos),
                          m.data.begin() + static_cast<std::ptrdiff_t>(std::min(m.data.size(), nPos + 48)));
        const auto nCode = dev.MemWrite(static_cast<std::uint32_t>(m.nRef + nPos), chunk);
        if (!nCode) {
            return Fail("no answer from the device");
        }
        if (*nCode != 0) {
            return Fail(ReturnCodeName(*nCode));
        }
    }
    return 0;
}

bool ReadFile(const std::string& sPath, std::string* psText)
{
    std::ifstream f(sPath);
    if (!f) {
        return false;
    }
    std::stringstream ss;
    // Reads the whole file into the string.
    ss << f.rdbuf();
    *psText = ss.str();
    return true;
}

// The words of a command other than prop and mem have the shape it needs.
bool IsWellFormed(const std::string& sCmd, const std::vector<std::string>& a)
{
    if (sCmd == "progmode") {
        return a.size() == 1 && (a[0] == "on" || a[0] == "off");
    }
    if (sCmd == "address") {
        std::uint16_t nIa = 0;
        // Individual addresses 0 and 0xFFFF are refused.
        return a.size() == 1 && ParseIndAddr(a[0], &nIa) && nIa != 0 && nIa != 0xFFFF;
    }
    if (sCmd == "download" || sCmd == "dump") {
        return a.size() == 1;
    }
    // info, restart and reset take no words. Any other command name reaches here and fails.
    return (sCmd == "info" || sCmd == "restart" || sCmd == "reset") && a.empty();
}

// A restart or master reset ends the device's connection from its side: the tool answers the
// device's DISCONNECT_REQUEST and sends none of its own; without one it ends as usual.
void EndAfterRestart(DevMgmClient& client)
{
    // Waits up to 1.5 seconds for the device to end the connection.
    client.AwaitDeviceDisconnect(std::chrono::milliseconds(1500));
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sHost = "127.0.0.1";
    unsigned long nPort = 3671;
    bool bTcp = false;
    bool bYes = false;
    std::vector<std::string> args;
    // Options may stand anywhere among the words. The first word that is not an option becomes the
    // command.
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--host" || s == "--port") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "vardo-prog: %s needs a value\n", s.c_str());
                return 2;
            }
            if (s == "--host") {
                sHost = argv[++i];
            } else if (!ParseNumber(argv[++i], 0xFFFF, &nPort) || nPort == 0) {
                std::fprintf(stderr, "vardo-prog: --port %s refused: a UDP or TCP port is 1 to 65535\n", argv[i]);
                return 2;
            }
        } else if (s == "--tcp") {
            bTcp = true;
        } else if (s == "--yes") {
            bYes = true;
        } else if (s == "--help" || s == "-h") {
            Usage(stdout);
            return 0;
        } else if (s == "--version") {
            std::printf("vardo-prog %s\n", Vardo_Version());
            return 0;
        } else if (s.size() > 1 && s[0] == '-' && !std::isdigit(static_cast<unsigned char>(s[1]))) {
            std::fprintf(stderr, "vardo-prog: unknown option %s\n", s.c_str());
            return Usage(stderr);
        } else {
            args.push_back(s);
        }
    }
    if (args.empty()) {
        return Usage(stderr);
    }
    const std::string sCmd = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    PropArgs propArgs;
    MemArgs memArgs;
    // All arguments are checked before any connection is made, so a typing mistake costs no
    // network traffic.
    const bool bWellFormed = sCmd == "prop"  ? ParsePropArgs(rest, &propArgs)
                             : sCmd == "mem" ? ParseMemArgs(rest, &memArgs)
                                             : IsWellFormed(sCmd, rest);
    if (!bWellFormed) {
        static const char* const s_pCommands[] = {"info", "prop", "mem", "progmode", "address", "restart", "reset",
                                                  "download", "dump"};
        // Tells a known command with the wrong words apart from an unknown name.
        const bool bKnown = std::find(std::begin(s_pCommands), std::end(s_pCommands), sCmd) != std::end(s_pCommands);
        std::fprintf(stderr, bKnown ? "vardo-prog: wrong arguments for %s\n" : "vardo-prog: unknown command %s\n",
                     sCmd.c_str());
        return Usage(stderr);
    }

    Config config;
    // The configuration is read and parsed before connecting, so a bad file stops the tool before
    // the device is touched.
    if (sCmd == "download") {
        std::string sText, sError;
        if (!ReadFile(rest[0], &sText)) {
            return Fail("cannot read " + rest[0]);
        }
        if (!Config_Parse(sText, &config, &sError)) {
            return Fail(rest[0] + ": " + sError);
        }
    }
    if (sCmd == "reset" && !bYes) {
        std::fprintf(stderr, "Master reset: the device forgets its configuration and individual address. Go on? [y/N] ");
        std::string sAnswer;
        // Only "y", "Y" or "yes" go on. End of input or any other answer declines with exit status
        // 1.
        if (!std::getline(std::cin, sAnswer) || (sAnswer != "y" && sAnswer != "Y" && sAnswer != "yes")) {
            std::fprintf(stderr, "vardo-prog: not reset\n");
            return 1;
        }
    }

    DevMgmClient client;
    std::string sError;
    // Fails with the connection error and the host, port and transport that were tried.
    if (!client.Connect(sHost, static_cast<std::uint16_t>(nPort), bTcp, &sError)) {
        return Fail(sError + " (" + sHost + " port " + std::to_string(nPort) + (bTcp ? " TCP" : " UDP") +
                    "; is vardod running, and on the interface of that address?)");
    }
    Device dev(client);
    int nResult = 0;
    if (sCmd == "info") {
        nResult = Info(dev);
    } else if (sCmd == "prop") {
        nResult = Prop(dev, propArgs);
    } else if (sCmd == "mem") {
        nResult = memArgs.bWrite ? MemWrite(dev, memArgs) : MemRead(dev, memArgs);
    } else if (sCmd == "progmode") {
        // Programming mode is PID 54 of the device object, written as one byte, 1 for on and 0 for
        // off.
        const PropResult r = dev.PropWrite(0, 1, 54, 1, 1, {static_cast<std::uint8_t>(rest[0] == "on" ? 1 : 0)});
        nResult = r.bOk ? 0 : Fail(r.ErrorText());
    } else if (sCmd == "address") {
        std::uint16_t nIa = 0;
        // Cannot fail here, since IsWellFormed already parsed the same word.
        ParseIndAddr(rest[0], &nIa);
        // Writes the high byte to PID 57 first, then the low byte to PID 58 only if the first
        // write succeeded.
        PropResult r = dev.PropWrite(0, 1, 57, 1, 1, {static_cast<std::uint8_t>(nIa >> 8)});
        if (r.bOk) {
            r = dev.PropWrite(0, 1, 58, 1, 1, {static_cast<std::uint8_t>(nIa)});
        }
        nResult = r.bOk ? 0 : Fail(r.ErrorText());
    } else if (sCmd == "restart") {
        nResult = dev.Restart() ? 0 : Fail("no answer from the device");
        if (nResult == 0) {
            EndAfterRestart(client);
            std::printf("restarting\n");
        }
    } else if (sCmd == "reset") {
        const auto r = dev.MasterReset(2);
        static const char* const sErrors[] = {"success", "access denied", "unsupported erase code", "invalid channel"};
        if (!r) {
            nResult = Fail("no answer from the device");
        } else if (r->first != 0) {
            // Error codes 1 to 3 are named from sErrors, and higher codes print "error". On
            // success, the second value is the restart time in seconds.
            nResult = Fail(r->first < 4 ? sErrors[r->first] : "error");
        } else {
            EndAfterRestart(client);
            std::printf("master reset, the device restarts (about %u s)\n", r->second);
        }
    } else if (sCmd == "download") {
        // A successful download is followed by a restart, which the failure message below says
        // activates the configuration.
        if (!Config_Download(dev, config, stdout, &sError)) {
            nResult = Fail(sError);
        } else if (!dev.Restart()) {
            nResult = Fail("the restart that activates the configuration was not taken");
        } else {
            EndAfterRestart(client);
            std::printf("restarting\n");
        }
    } else {
        if (!Config_Dump(dev, &config, &sError)) {
            nResult = Fail(sError);
        } else {
            // The file is opened only after the dump succeeded. Checking the stream after writing
            // catches both a failed open and a failed write.
            std::ofstream f(rest[0]);
            f << Config_ToJson(config);
            nResult = f ? 0 : Fail("cannot write " + rest[0]);
        }
    }
    // Runs after every command, whatever its result, once the connection is made.
    client.Disconnect();
    return nResult;
}
