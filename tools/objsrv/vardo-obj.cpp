// vardo-obj: reads and writes datapoint values and server items of a running daemon over
// its object-server port, and watches its indications. Values are typed by the objects'
// datapoint types; group addresses come from the device's tables over KNXnet/IP device
// management, as vardo-prog reads them.
#include "DptValue.h"
#include "ObjSrvClient.h"
#include "ProgConfig.h"
#include "VardoVersion.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vardo::objsrv;
using namespace std::chrono_literals;
using vardo::dpt::Dpt;

namespace {

// Passed to every Call; Call keeps asking while the server answers busy, so one command can take
// longer than this.
constexpr auto g_cAnswerTimeout = 3s;
// Commands for SetObjValue: 3 when the value is to be sent on the bus, 1 when it is only stored.
constexpr std::uint8_t g_cnSetAndSend = 3;
constexpr std::uint8_t g_cnSetOnly = 1;
// Bit of the config byte checked before set and write send anything.
constexpr std::uint8_t g_cnFlagTransmit = 0x40;

// Writes to stdout for --help and to stderr after a command-line error.
void Usage(std::FILE* pOut)
{
    std::fprintf(pOut,
                 "usage: vardo-obj [--host HOST] [--port PORT] [--mgmt-port PORT] COMMAND\n"
                 "  list                    every configured object: number, group addresses, DPT,\n"
                 "                          flags, description, state and value\n"
                 "  items                   all server items, named and decoded\n"
                 "  get OBJ [COUNT]         values of group objects, typed by their datapoint type\n"
                 "  set OBJ VALUE [--no-send]\n"
                 "                          write a value; sent on the bus (the object needs the\n"
                 "                          transmit flag) unless --no-send. VALUE is typed by the\n"
                 "                          object's datapoint type: DPT 1 on/off; DPT 5 a percentage\n"
                 "                          0-100; DPT 6, 7, 8, 12, 13 whole numbers; DPT 9 and 14\n"
                 "                          numbers such as 21.5; DPT 16 text of up to 14 characters;\n"
                 "                          DPT 10, 11, 19 JSON such as {\"hour\":7,\"minute\":30,\"second\":0};\n"
                 "                          or hex bytes such as 0x0C1A for any type\n"
                 "  read GA                 the value of the object on group address GA (1/0/1)\n"
                 "  write GA VALUE          set and send the object on GA that has the transmit flag\n"
                 "  descr OBJ [COUNT]       object descriptions\n"
                 "  params INDEX COUNT      parameter bytes; indexes start at 1\n"
                 "  watch                   print value and item indications as they arrive\n"
                 "  --help, --version\n"
                 "The object server is HOST port PORT (127.0.0.1, 12004); list, read and write read the\n"
                 "group addresses over KNXnet/IP device management on HOST port --mgmt-port (3671).\n");
}

// Exit code 2 marks a bad command line, apart from 1 for a failure while talking to the device.
int UsageError(const std::string& sWhy)
{
    std::fprintf(stderr, "vardo-obj: %s\n", sWhy.c_str());
    Usage(stderr);
    return 2;
}

int Fail(const std::string& sWhy)
{
    std::fprintf(stderr, "vardo-obj: %s\n", sWhy.c_str());
    return 1;
}

// Two uppercase digits per byte, so sByte needs room for two characters and the terminator: {0x0C,
// 0x1A} gives "0C1A". An empty value prints as "-".
std::string Hex(const Bytes& b)
{
    std::string s;
    char sByte[4];
    for (auto n : b) {
        std::snprintf(sByte, sizeof sByte, "%02X", n);
        s += sByte;
    }
    return s.empty() ? "-" : s;
}

std::string DecodeItem(const ItemRecord& item)
{
    const Bytes& v = item.value;
    // Item 37 is shown as quoted text up to the first zero byte, with unprintable bytes replaced
    // by '?'.
    if (item.nId == 37) {
        std::string s;
        for (auto c : v) {
            if (c == 0) {
                break;
            }
            s += static_cast<char>(c >= 0x20 && c < 0x7F ? c : '?');
        }
        return "\"" + s + "\"";
    }
    if (item.nId == 20 && v.size() == 2) {
        // Two bytes as high nibble, low nibble and second byte: {0x11, 0x05} gives "1.1.5".
        return std::to_string(v[0] >> 4) + "." + std::to_string(v[0] & 0x0F) + "." + std::to_string(v[1]);
    }
    // Other values of 1, 2 or 4 bytes are read as big-endian unsigned numbers, {0x01, 0x2C} giving
    // 300; any other length prints as hex.
    if (v.size() == 1 || v.size() == 2 || v.size() == 4) {
        unsigned long nValue = 0;
        for (auto n : v) {
            nValue = nValue << 8 | n;
        }
        return std::to_string(nValue);
    }
    return Hex(v);
}

bool ParseNumber(const char* s, unsigned long nMax, unsigned long* pnValue)
{
    char* pEnd = nullptr;
    // Base 0, so "0x10" and "16" both give 16 and a leading 0 means octal.
    const unsigned long n = std::strtoul(s, &pEnd, 0);
    // Rejects an empty string, trailing characters and anything above nMax.
    if (*s == '\0' || *pEnd != '\0' || n > nMax) {
        return false;
    }
    *pnValue = n;
    return true;
}

// The answer, or an error printed by name, in words where the code has a plain cause.
std::optional<Message> Ask(Client& client, const Bytes& request, const char* sNothing = nullptr)
{
    auto answer = client.Call(request, g_cAnswerTimeout);
    if (!answer) {
        Fail("no answer from the server");
        return std::nullopt;
    }
    // Only a nonzero code fails here; an error answer with code 0 goes back to the caller as an
    // answer.
    if (auto nError = answer->ErrorCode(); nError && *nError != 0) {
        // Code 2 gets the caller's plain explanation when one was given; every other code is
        // printed by name.
        Fail(*nError == 2 && sNothing != nullptr ? sNothing : "error: " + ErrorName(*nError));
        return std::nullopt;
    }
    return answer;
}

constexpr const char* g_csNotConfigured =
    "the device has no configured object there; download a configuration first (vardo-prog download FILE)";

struct TypedDescr {
    std::uint8_t nConfig = 0;
    Dpt dpt;
};

// The descriptions of the configured objects from nFirst to nLast; for the whole device, as
// many as server item 39 counts.
std::map<std::uint16_t, TypedDescr> Describe(Client& client, std::uint16_t nFirst, std::uint16_t nLast)
{
    // SIZE_MAX places no limit on the count for partial ranges.
    std::size_t nWanted = SIZE_MAX;
    // Only the exact range 1 to 1000, which list and watch ask for, reads the object count from
    // server item 39.
    if (nFirst == 1 && nLast == 1000) {
        const auto answer = client.Call(RequestRange(GetServerItem, 39, 1), g_cAnswerTimeout);
        const auto items = answer ? ParseItemRecords(*answer) : std::vector<ItemRecord>{};
        // The count is taken as two bytes big-endian, {0x00, 0x0C} giving 12. A missing item or
        // one of another length gives 0.
        nWanted = items.size() == 1 && items[0].value.size() == 2 ? items[0].value[0] << 8 | items[0].value[1] : 0;
    }
    std::map<std::uint16_t, TypedDescr> descrs;
    // A failed read gives an empty map instead of an error; callers test for empty.
    for (const auto& d : ReadObjDescrs(client, nFirst, nLast, nWanted).value_or(std::vector<ObjDescr>{})) {
        // Only the main DPT number is known from a description, so the second Dpt field is 0.
        descrs[d.nObject] = {d.nConfig, {d.nDpt, 0}};
    }
    return descrs;
}

// The RAM flags in words.
std::string StateWords(std::uint8_t nState)
{
    // The low two bits of the state choose the transmit words, and 0 adds nothing. For example,
    // 0x12 gives "valid, transmitting".
    static const char* const transmit[] = {"", ", transmit error", ", transmitting", ", transmit requested"};
    std::string s = (nState & 0x10) != 0 ? "valid" : "not valid";
    s += transmit[nState & 0x03];
    if ((nState & 0x04) != 0) {
        s += ", read requested";
    }
    return s;
}

// Config byte flags as letters: communication, read, write, read on init, transmit, update.
std::string FlagLetters(std::uint8_t nConfig)
{
    std::string s;
    const char* sLetters = "CRWITU";
    for (int i = 0; i < 6; ++i) {
        // Letter i stands for bit 0x04 << i, from C at 0x04 to U at 0x80: config 0x5C gives
        // "CRW-T-".
        s += (nConfig & (0x04 << i)) != 0 ? sLetters[i] : '-';
    }
    return s;
}

void PrintValues(const Message& m, const std::map<std::uint16_t, TypedDescr>& descrs)
{
    for (const auto& v : ParseValueRecords(m)) {
        const auto it = descrs.find(v.nObject);
        // An object without a description gets a default Dpt, shown as "none" since its main
        // number is 0.
        const Dpt dpt = it != descrs.end() ? it->second.dpt : Dpt{};
        std::printf("object %u: %s (DPT %s, %s)\n", v.nObject, vardo::dpt::DptValue_Format(dpt, v.value).c_str(),
                    dpt.nMain != 0 ? vardo::dpt::DptValue_DptName(dpt).c_str() : "none", StateWords(v.nState).c_str());
    }
}

int Items(Client& client)
{
    // Server items 1 through 53 in one request.
    auto answer = Ask(client, RequestRange(GetServerItem, 1, 53));
    if (!answer) {
        return 1;
    }
    for (const auto& item : ParseItemRecords(*answer)) {
        std::printf("%3u %-28s %s\n", item.nId, ItemName(item.nId).c_str(), DecodeItem(item).c_str());
    }
    return 0;
}

int Get(Client& client, std::uint16_t nObject, std::uint16_t nCount)
{
    auto answer = Ask(client, RequestGetObjValue(nObject, nCount, 0), g_csNotConfigured);
    if (!answer) {
        return 1;
    }
    // The descriptions cover the same range as the values: get 10 3 describes objects 10 to 12.
    PrintValues(*answer, Describe(client, nObject, static_cast<std::uint16_t>(nObject + nCount - 1)));
    return 0;
}

int Set(Client& client, std::uint16_t nObject, const std::string& sValue, bool bSend)
{
    // The current value is read first because its length is the size DptValue_Parse must fill.
    auto current = Ask(client, RequestGetObjValue(nObject, 1, 0), g_csNotConfigured);
    const auto values = current ? ParseValueRecords(*current) : std::vector<ValueRecord>{};
    const auto descrs = Describe(client, nObject, nObject);
    if (values.empty() || descrs.empty()) {
        // When Ask has already printed its own failure, a second message is not added.
        return current ? Fail(g_csNotConfigured) : 1;
    }
    const TypedDescr& d = descrs.begin()->second;
    // A send that needs the transmit flag is refused before the value is parsed.
    if (bSend && (d.nConfig & g_cnFlagTransmit) == 0) {
        return Fail("object " + std::to_string(nObject) +
                    " has no transmit flag: nothing would be sent (--no-send stores the value only)");
    }
    std::string sWhy;
    const auto value = vardo::dpt::DptValue_Parse(d.dpt, sValue, values[0].value.size(), &sWhy);
    if (!value) {
        std::fprintf(stderr, "vardo-obj: \"%s\" is not a value for object %u: %s\n", sValue.c_str(), nObject,
                     sWhy.c_str());
        // A value that does not fit the type exits with 2, like a usage error.
        return 2;
    }
    return Ask(client, RequestSetObjValue(nObject, bSend ? g_cnSetAndSend : g_cnSetOnly, *value)) ? 0 : 1;
}

int Descr(Client& client, std::uint16_t nObject, std::uint16_t nCount)
{
    auto answer = Ask(client, RequestRange(GetObjDescr, nObject, nCount), g_csNotConfigured);
    if (!answer) {
        return 1;
    }
    const Bytes& r = answer->records;
    // Each record is 5 bytes: object number big-endian, value type, config byte and DPT main
    // number; a shorter tail is ignored.
    for (std::size_t i = 0; i + 5 <= r.size(); i += 5) {
        std::printf("object %u: value type %u, config 0x%02X (%s), datapoint type %u\n", r[i] << 8 | r[i + 1], r[i + 2],
                    r[i + 3], FlagLetters(r[i + 3]).c_str(), r[i + 4]);
    }
    return 0;
}

int Params(Client& client, std::uint16_t nIndex, std::uint16_t nCount)
{
    // Zero is rejected here, before any request.
    if (nIndex == 0 || nCount == 0) {
        return UsageError("parameter indexes start at 1 and the count must be at least 1");
    }
    auto answer = Ask(client, RequestRange(GetParamByte, nIndex, nCount), "the device has no parameter bytes there");
    if (!answer) {
        return 1;
    }
    for (std::size_t i = 0; i < answer->records.size(); ++i) {
        // One byte per record, numbered from the requested index.
        std::printf("parameter %zu: 0x%02X\n", nIndex + i, answer->records[i]);
    }
    return 0;
}

int Watch(Client& client)
{
    // Descriptions are read once, so objects configured later print as DPT "none".
    const auto descrs = Describe(client, 1, 1000);
    while (client.Connected()) {
        // Silence within a second gives nothing and the loop waits again; it ends only when the
        // connection drops.
        auto m = client.NextIndication(1s);
        if (!m) {
            continue;
        }
        const std::time_t now = std::time(nullptr);
        char sTime[32];
        std::strftime(sTime, sizeof sTime, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::printf("%s ", sTime);
        // Any indication that is not a value indication is printed as item records.
        if (m->nSubService == ObjValueInd) {
            std::printf("values:\n");
            PrintValues(*m, descrs);
        } else {
            std::printf("items:\n");
            for (const auto& item : ParseItemRecords(*m)) {
                std::printf("  %u %s: %s\n", item.nId, ItemName(item.nId).c_str(), DecodeItem(item).c_str());
            }
        }
        // Flushed after each indication, so the output shows at once even when piped.
        std::fflush(stdout);
    }
    return Fail("connection closed");
}

// The device's associations, read over KNXnet/IP device management.
std::optional<std::multimap<std::uint16_t, std::uint16_t>> GroupAddresses(const std::string& sHost,
                                                                          std::uint16_t nMgmtPort, std::string* psError)
{
    vardo::prog::DevMgmClient mgmt;
    // The device serves one management connection; one that just ended is released shortly.
    for (int nTry = 0; !mgmt.Connect(sHost, nMgmtPort, false, psError); ++nTry) {
        if (nTry == 20 || psError->find("no more connections") == std::string::npos) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(100ms);
    }
    vardo::prog::Device dev(mgmt);
    vardo::prog::Config config;
    const bool bRead = vardo::prog::Config_Dump(dev, &config, psError);
    // Disconnected before the result is checked, so the device's one connection is freed on
    // success and failure alike.
    mgmt.Disconnect();
    if (!bRead) {
        return std::nullopt;
    }
    // A multimap, since one object can have several group addresses.
    std::multimap<std::uint16_t, std::uint16_t> addrs;  // object -> group address
    for (const auto& a : config.assocs) {
        addrs.emplace(a.nObject, a.nGroupAddr);
    }
    return addrs;
}

int List(Client& client, const std::string& sHost, std::uint16_t nMgmtPort)
{
    const auto descrs = Describe(client, 1, 1000);
    if (descrs.empty()) {
        return Fail(g_csNotConfigured);
    }
    std::string sError;
    const auto addrs = GroupAddresses(sHost, nMgmtPort, &sError);
    // Addresses that cannot be read only warn: the list still prints, with "?" for the addresses,
    // and the command exits with 1.
    if (!addrs) {
        std::fprintf(stderr, "vardo-obj: group addresses not read (%s)\n", sError.c_str());
    }
    std::printf("%-4s %-20s %-7s %-6s %-32s %-12s %s\n", "obj", "group addresses", "DPT", "flags", "description",
                "state", "value");
    for (const auto& [nObject, d] : descrs) {
        // "?" means the addresses were not read; "-" in the output means they were read but the
        // object has none.
        std::string sAddrs = addrs ? "" : "?";
        if (addrs) {
            for (auto [it, end] = addrs->equal_range(nObject); it != end; ++it) {
                sAddrs += sAddrs.empty() ? "" : ",";
                sAddrs += vardo::prog::FormatGroupAddr(it->second);
            }
        }
        // Two more requests per object. A failed or error answer leaves the description empty and
        // shows the state and value as "-".
        const auto text = client.Call(RequestRange(GetDescrStr, nObject, 1), g_cAnswerTimeout);
        const auto value = client.Call(RequestGetObjValue(nObject, 1, 0), g_cAnswerTimeout);
        const auto records = value ? ParseValueRecords(*value) : std::vector<ValueRecord>{};
        const std::string sText =
            text && !text->ErrorCode() && text->records.size() >= 2
                ? vardo::dpt::DptValue_Text(Bytes(text->records.begin() + 2, text->records.end()))
                : "";
        std::printf("%-4u %-20s %-7s %-6s %-32s %-12s %s\n", nObject, sAddrs.empty() ? "-" : sAddrs.c_str(),
                    vardo::dpt::DptValue_DptName(d.dpt).c_str(), FlagLetters(d.nConfig).c_str(), sText.c_str(),
                    records.empty() ? "-" : StateWords(records[0].nState).c_str(),
                    records.empty() ? "-" : vardo::dpt::DptValue_Format(d.dpt, records[0].value).c_str());
    }
    return addrs ? 0 : 1;
}

// read GA and write GA VALUE: the object on the group address (for a write, the one with the
// transmit flag).
int ByGroupAddress(Client& client, const std::string& sHost, std::uint16_t nMgmtPort, const std::string& sAddr,
                   const std::optional<std::string>& value)
{
    std::uint16_t nAddr = 0;
    if (!vardo::prog::ParseGroupAddr(sAddr, &nAddr)) {
        return UsageError("'" + sAddr + "' is not a group address such as 1/0/1");
    }
    std::string sError;
    const auto addrs = GroupAddresses(sHost, nMgmtPort, &sError);
    if (!addrs) {
        return Fail("cannot read the group addresses: " + sError);
    }
    std::vector<std::uint16_t> objects;
    // The multimap is ordered by object number, so objects come out in ascending order.
    for (const auto& [nObject, nGroupAddr] : *addrs) {
        if (nGroupAddr == nAddr) {
            objects.push_back(nObject);
        }
    }
    if (objects.empty()) {
        return Fail("no object is associated with " + sAddr);
    }
    if (!value) {
        // A read shows the lowest-numbered object on the address.
        return Get(client, objects[0], 1);
    }
    // A write goes to the first object, lowest number first, whose description has the transmit
    // flag; each check is a separate description request.
    for (const auto nObject : objects) {
        const auto d = Describe(client, nObject, nObject);
        if (!d.empty() && (d.begin()->second.nConfig & g_cnFlagTransmit) != 0) {
            return Set(client, nObject, *value, true);
        }
    }
    return Fail("no object on " + sAddr + " has the transmit flag: nothing would be sent");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sHost = "127.0.0.1";
    unsigned long nPort = 12004;
    unsigned long nMgmtPort = 3671;
    std::vector<std::string> args;
    // --no-send is taken anywhere on the line and only changes set; write always sends.
    bool bSend = true;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (sArg == "--help" || sArg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (sArg == "--version") {
            std::printf("vardo-obj %s\n", Vardo_Version());
            return 0;
        }
        // Checked before the value is read, so argv[++i] stays within the arguments.
        if ((sArg == "--host" || sArg == "--port" || sArg == "--mgmt-port") && i + 1 == argc) {
            return UsageError(sArg + " needs a value");
        }
        if (sArg == "--host") {
            sHost = argv[++i];
        } else if (sArg == "--port" || sArg == "--mgmt-port") {
            if (!ParseNumber(argv[++i], 0xFFFF, sArg == "--port" ? &nPort : &nMgmtPort) ||
                (sArg == "--port" ? nPort : nMgmtPort) == 0) {
                return UsageError(sArg + " must be a port number from 1 to 65535");
            }
        } else if (sArg == "--no-send") {
            bSend = false;
        } else {
            // Anything else, including an unknown option, counts as an argument and fails command
            // validation.
            args.push_back(sArg);
        }
    }
    if (args.empty()) {
        return UsageError("no command");
    }
    unsigned long nFirst = 0;
    // A missing COUNT means 1, so get 5 reads one object.
    unsigned long nSecond = 1;
    const bool bFirst = args.size() > 1 && ParseNumber(args[1].c_str(), 0xFFFF, &nFirst);
    const bool bSecond = args.size() > 2 && ParseNumber(args[2].c_str(), 0xFFFF, &nSecond);
    const std::string& sCommand = args[0];
    // A range needs a numeric first argument, and a second argument only if it is numeric as well.
    const bool bRange = bFirst && (args.size() == 2 || bSecond);
    const bool bValid = ((sCommand == "items" || sCommand == "watch" || sCommand == "list") && args.size() == 1) ||
                        ((sCommand == "get" || sCommand == "descr") && bRange) ||
                        (sCommand == "set" && bFirst && args.size() == 3) ||
                        (sCommand == "read" && args.size() == 2) || (sCommand == "write" && args.size() == 3) ||
                        (sCommand == "params" && bFirst && bSecond && args.size() == 3);
    if (!bValid) {
        return UsageError("'" + sCommand + "' with these arguments is not a command");
    }
    // Object 0 is refused before connecting; params checks its own zero values in Params.
    if ((sCommand == "get" || sCommand == "descr" || sCommand == "set") && nFirst == 0) {
        return UsageError("object numbers start at 1");
    }
    Client client(sHost, static_cast<std::uint16_t>(nPort));
    if (!client.Connected()) {
        return Fail("cannot connect to " + sHost + " port " + std::to_string(nPort) + ": is vardod running?");
    }
    // These casts keep every value, since ParseNumber capped them at 0xFFFF.
    const auto nObj = static_cast<std::uint16_t>(nFirst);
    const auto nCount = static_cast<std::uint16_t>(nSecond);
    const auto nMgmt = static_cast<std::uint16_t>(nMgmtPort);
    if (sCommand == "items") {
        return Items(client);
    }
    if (sCommand == "list") {
        return List(client, sHost, nMgmt);
    }
    if (sCommand == "get") {
        return Get(client, nObj, nCount);
    }
    if (sCommand == "set") {
        return Set(client, nObj, args[2], bSend);
    }
    if (sCommand == "read" || sCommand == "write") {
        return ByGroupAddress(client, sHost, nMgmt, args[1],
                              sCommand == "write" ? std::optional(args[2]) : std::nullopt);
    }
    if (sCommand == "descr") {
        return Descr(client, nObj, nCount);
    }
    if (sCommand == "params") {
        return Params(client, nObj, nCount);
    }
    // Every other command was ruled out by bValid, so only watch is left.
    return Watch(client);
}
