// vardo-obj: reads and writes datapoint values and server items of a running daemon over
// its object-server port, and watches its indications.
#include "ObjSrvClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace vardo::objsrv;
using namespace std::chrono_literals;

namespace {

constexpr auto g_cAnswerTimeout = 3s;
constexpr std::uint8_t g_cnSetAndSend = 3;
constexpr std::uint8_t g_cnSetOnly = 1;

int Usage()
{
    std::fprintf(stderr,
                 "usage: vardo-obj [--host HOST] [--port PORT] COMMAND\n"
                 "  items                   all server items, named and decoded\n"
                 "  get OBJ [COUNT]         values of group objects\n"
                 "  set OBJ VALUE [--no-send]\n"
                 "                          write a value; sent on the bus unless --no-send. VALUE is\n"
                 "                          hex bytes such as 0x0C1A, or typed by the object's datapoint\n"
                 "                          type: DPT 1 on/off/true/false/1/0; DPT 5, 6, 7, 8, 12, 13\n"
                 "                          integers; DPT 9 (2-byte float) and DPT 14 (IEEE float)\n"
                 "                          numbers such as 21.5; DPT 16 text of up to 14 characters.\n"
                 "                          Other types: a decimal number sized to the object\n"
                 "  descr OBJ [COUNT]       object descriptions\n"
                 "  params INDEX COUNT      parameter bytes\n"
                 "  watch                   print value and item indications as they arrive\n");
    return 2;
}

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
        return std::to_string(v[0] >> 4) + "." + std::to_string(v[0] & 0x0F) + "." + std::to_string(v[1]);
    }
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
    const unsigned long n = std::strtoul(s, &pEnd, 0);
    if (*s == '\0' || *pEnd != '\0' || n > nMax) {
        return false;
    }
    *pnValue = n;
    return true;
}

// The answer, or an error printed by name.
std::optional<Message> Ask(Client& client, const Bytes& request)
{
    auto answer = client.Request(request, g_cAnswerTimeout);
    if (!answer) {
        std::fprintf(stderr, "vardo-obj: no answer from the server\n");
        return std::nullopt;
    }
    if (auto nError = answer->ErrorCode(); nError && *nError != 0) {
        std::fprintf(stderr, "vardo-obj: error: %s\n", ErrorName(*nError).c_str());
        return std::nullopt;
    }
    return answer;
}

void PrintValues(const Message& m)
{
    for (const auto& v : ParseValueRecords(m)) {
        std::printf("object %u: state 0x%02X value %s\n", v.nObject, v.nState, Hex(v.value).c_str());
    }
}

int Items(Client& client)
{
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
    auto answer = Ask(client, RequestGetObjValue(nObject, nCount, 0));
    if (!answer) {
        return 1;
    }
    PrintValues(*answer);
    return 0;
}

// The object's datapoint type from its description, or nothing when it has none.
std::optional<std::uint8_t> DatapointType(Client& client, std::uint16_t nObject)
{
    const auto answer = client.Request(RequestRange(GetObjDescr, nObject, 1), g_cAnswerTimeout);
    if (!answer || answer->ErrorCode() || answer->records.size() < 5 ||
        (answer->records[0] << 8 | answer->records[1]) != nObject) {
        return std::nullopt;
    }
    return answer->records[4];
}

int Set(Client& client, std::uint16_t nObject, const std::string& sValue, bool bSend)
{
    auto current = Ask(client, RequestGetObjValue(nObject, 1, 0));
    const auto values = current ? ParseValueRecords(*current) : std::vector<ValueRecord>{};
    if (values.empty()) {
        return 1;
    }
    const std::size_t nLength = values[0].value.size();
    const std::optional<std::uint8_t> nDpt = DatapointType(client, nObject);
    const auto value = EncodeValue(sValue, nDpt, nLength);
    if (!value) {
        const std::string sType = nDpt && IsTypedDpt(*nDpt) ? "DPT " + std::to_string(*nDpt) + ", " : "";
        std::fprintf(stderr, "vardo-obj: \"%s\" is not a value for object %u (%s%zu bytes)\n", sValue.c_str(), nObject,
                     sType.c_str(), nLength);
        return 2;
    }
    return Ask(client, RequestSetObjValue(nObject, bSend ? g_cnSetAndSend : g_cnSetOnly, *value)) ? 0 : 1;
}

int Descr(Client& client, std::uint16_t nObject, std::uint16_t nCount)
{
    auto answer = Ask(client, RequestRange(GetObjDescr, nObject, nCount));
    if (!answer) {
        return 1;
    }
    const Bytes& r = answer->records;
    for (std::size_t i = 0; i + 5 <= r.size(); i += 5) {
        std::printf("object %u: value type %u, config 0x%02X, datapoint type %u\n", r[i] << 8 | r[i + 1], r[i + 2],
                    r[i + 3], r[i + 4]);
    }
    return 0;
}

int Params(Client& client, std::uint16_t nIndex, std::uint16_t nCount)
{
    auto answer = Ask(client, RequestRange(GetParamByte, nIndex, nCount));
    if (!answer) {
        return 1;
    }
    for (std::size_t i = 0; i < answer->records.size(); ++i) {
        std::printf("parameter %zu: 0x%02X\n", nIndex + i, answer->records[i]);
    }
    return 0;
}

int Watch(Client& client)
{
    while (client.Connected()) {
        auto m = client.NextIndication(1s);
        if (!m) {
            continue;
        }
        const std::time_t now = std::time(nullptr);
        char sTime[32];
        std::strftime(sTime, sizeof sTime, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
        std::printf("%s ", sTime);
        if (m->nSubService == ObjValueInd) {
            std::printf("values:\n");
            PrintValues(*m);
        } else {
            std::printf("items:\n");
            for (const auto& item : ParseItemRecords(*m)) {
                std::printf("  %u %s: %s\n", item.nId, ItemName(item.nId).c_str(), DecodeItem(item).c_str());
            }
        }
        std::fflush(stdout);
    }
    std::fprintf(stderr, "vardo-obj: connection closed\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sHost = "127.0.0.1";
    unsigned long nPort = 12004;
    std::vector<std::string> args;
    bool bSend = true;
    for (int i = 1; i < argc; ++i) {
        const std::string sArg = argv[i];
        if (sArg == "--host" && i + 1 < argc) {
            sHost = argv[++i];
        } else if (sArg == "--port" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 0xFFFF, &nPort)) {
                return Usage();
            }
        } else if (sArg == "--no-send") {
            bSend = false;
        } else {
            args.push_back(sArg);
        }
    }
    if (args.empty()) {
        return Usage();
    }
    unsigned long nFirst = 0;
    unsigned long nSecond = 1;
    const bool bFirst = args.size() > 1 && ParseNumber(args[1].c_str(), 0xFFFF, &nFirst);
    const bool bSecond = args.size() > 2 && ParseNumber(args[2].c_str(), 0xFFFF, &nSecond);
    const std::string& sCommand = args[0];
    const bool bRange = bFirst && (args.size() == 2 || bSecond);
    const bool bValid = ((sCommand == "items" || sCommand == "watch") && args.size() == 1) ||
                        ((sCommand == "get" || sCommand == "descr") && bRange) ||
                        (sCommand == "set" && bFirst && args.size() == 3) ||
                        (sCommand == "params" && bFirst && bSecond && args.size() == 3);
    if (!bValid) {
        return Usage();
    }
    Client client(sHost, static_cast<std::uint16_t>(nPort));
    if (!client.Connected()) {
        std::fprintf(stderr, "vardo-obj: cannot connect to %s port %lu\n", sHost.c_str(), nPort);
        return 1;
    }
    const auto nObj = static_cast<std::uint16_t>(nFirst);
    const auto nCount = static_cast<std::uint16_t>(nSecond);
    if (sCommand == "items") {
        return Items(client);
    }
    if (sCommand == "get") {
        return Get(client, nObj, nCount);
    }
    if (sCommand == "set") {
        return Set(client, nObj, args[2], bSend);
    }
    if (sCommand == "descr") {
        return Descr(client, nObj, nCount);
    }
    if (sCommand == "params") {
        return Params(client, nObj, nCount);
    }
    return Watch(client);
}
