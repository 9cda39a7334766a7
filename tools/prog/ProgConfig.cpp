/*
 * Turns a JSON configuration into the memory images a device loads and back again. Config_Parse
 * checks the text into a Config, reporting the first problem with its path, line and column;
 * Config_ToJson writes a Config in the same format. Config_ToImages lays a Config out as four
 * images at fixed memory references, and Config_Download loads each one through its load state
 * control property and extended memory writes, then reads all of them back to verify. Config_Dump
 * rebuilds a Config by reading those same references, so the layout constants tie download and
 * dump together.
 */
#include "ProgConfig.h"

#include "StrictJson.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace vardo::prog {

namespace {

// Where the loadable objects start, and the object server's area inside the application
// program.
constexpr std::uint32_t REF_ADDR_TABLE = 0x10000;
// Config_ToImages writes at these references and Config_Dump reads from the same ones, so moving
// one changes both the download and the dump.
constexpr std::uint32_t REF_ASSOC_TABLE = 0x10FA2;
constexpr std::uint32_t REF_GO_TABLE = 0x12EE4;
constexpr std::uint32_t REF_APP = 0x13E86;
constexpr std::uint32_t REF_OBJSRV_AREA = 0x13ECB;
constexpr std::uint32_t REF_DPT_TABLE = 0x13F04;
// Bounds only the application program image; Config_Download checks it after the individual
// address is written and before any image is loaded.
constexpr std::uint32_t APP_MAX_SIZE = 62842;
// Each object's description gets a fixed slot of this many bytes; parsing allows one less, so
// every slot ends in at least one zero, where Config_Dump stops reading.
constexpr std::uint16_t DESCR_SIZE = 60;
// The name field runs from 0x13EE1 up to just below 0x13EFF, where the next value is written; a
// name of full length has no terminating zero, so Config_Dump also stops after this many bytes.
constexpr std::uint8_t NAME_SIZE = 30;
// Interface object types of the loadable objects and the device object's properties.
constexpr std::uint16_t IOT_DEVICE = 0;
// Written with 10-byte events by LoadControl and read back as one byte during verification.
constexpr std::uint8_t PID_LOAD_STATE_CONTROL = 5;
constexpr std::uint8_t PID_SUBNET_ADDR = 57;
constexpr std::uint8_t PID_DEVICE_ADDR = 58;
// Memory accesses per frame: the APDU stays within the device's 55 octets.
constexpr std::uint8_t MEM_CHUNK = 48;

// Writes the low nBytes bytes of n, most significant first; higher bits are dropped, e.g. n =
// 0x12345 with nBytes 2 writes 0x23 0x45. b must already hold nPos + nBytes bytes; nothing is
// resized.
void PutBe(Bytes& b, std::size_t nPos, std::uint32_t n, int nBytes)
{
    for (int i = 0; i < nBytes; ++i) {
        b[nPos + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * (nBytes - 1 - i)));
    }
}
// Reads nBytes bytes most significant first: 0x01 0x02 gives 0x0102. Up to four bytes fit the
// result.
std::uint32_t GetBe(const Bytes& b, std::size_t nPos, int nBytes)
{
    std::uint32_t n = 0;
    for (int i = 0; i < nBytes; ++i) {
        n = n << 8 | b[nPos + static_cast<std::size_t>(i)];
    }
    return n;
}

// Flag bits use 0x04 to 0x80 of an object's config byte, leaving the two low bits for the priority
// index, so OR-ing flags and priority never overlap.
struct FlagName {
    const char* sName;
    std::uint8_t nBit;
};
constexpr FlagName g_cpFlags[] = {{"communication", 0x04}, {"read", 0x08},      {"write", 0x10},
                                  {"read_on_init", 0x20},  {"transmit", 0x40}, {"update", 0x80}};
// The index in this list is the priority value kept in the low two bits of the config byte; 3 is
// "low".
constexpr const char* g_cpPriorities[] = {"system", "normal", "urgent", "low"};

// Where an entry is, for messages: its path in the file and its line and column.
class Entry {
public:
    // Keeps a reference to the JsonValue, so the parsed tree must outlive the Entry. The root has
    // an empty path.
    Entry(std::string sPath, const JsonValue& v) : m_sPath(std::move(sPath)), m_v(v) {}
    const JsonValue& Value() const { return m_v; }
    const std::string& Path() const { return m_sPath; }
    // Paths grow as "group_objects[2].dpt"; they are used only in messages.
    Entry Member(const std::string& sKey, const JsonValue& v) const
    {
        return Entry(m_sPath.empty() ? sKey : m_sPath + "." + sKey, v);
    }
    Entry Item(std::size_t nIndex) const { return Entry(m_sPath + "[" + std::to_string(nIndex) + "]", m_v.items[nIndex]); }
    bool Fail(const std::string& sWhat, std::string* psError) const
    {
        *psError = (m_sPath.empty() ? std::string("the file") : m_sPath) + " (line " + std::to_string(m_v.nLine) +
                   ", column " + std::to_string(m_v.nColumn) + "): " + sWhat;
        return false;
    }
    // Every key of the object must be one of sAllowed (names separated by ", ").
    bool CheckKeys(const std::string& sAllowed, std::string* psError) const
    {
        if (m_v.kind != JsonValue::Kind::Object) {
            return Fail("must be an object {...}", psError);
        }
        for (const auto& [sKey, v] : m_v.members) {
            // Wrapping both sides in ", " matches whole names only: with "number, dpt" allowed,
            // key "dp" is refused because ", dp, " does not occur. The first unknown key is
            // reported at its own path.
            if ((", " + sAllowed + ", ").find(", " + sKey + ", ") == std::string::npos) {
                return Member(sKey, v).Fail("unknown key; allowed: " + sAllowed, psError);
            }
        }
        return true;
    }

private:
    std::string m_sPath;
    const JsonValue& m_v;
};

// A whole number from nMin to nMax.
bool AsUInt(const Entry& e, std::uint32_t nMin, std::uint32_t nMax, std::uint32_t* pn, std::string* psError)
{
    // Refuses non-numbers, fractions and values outside the range; *pn is set only on success.
    const JsonValue& v = e.Value();
    if (v.kind != JsonValue::Kind::Number || !v.bWhole || v.nWhole < nMin || v.nWhole > nMax) {
        return e.Fail("must be a whole number from " + std::to_string(nMin) + " to " + std::to_string(nMax), psError);
    }
    *pn = static_cast<std::uint32_t>(v.nWhole);
    return true;
}

// A group address as text "1/2/3" (0/0/1 to 31/7/255) or a number (1 to 65535).
bool AsGroupAddr(const Entry& e, std::uint16_t* pn, std::string* psError)
{
    const JsonValue& v = e.Value();
    // Address 0 is refused in both forms: the text must parse to a non-zero value, the number must
    // be 1 to 65535.
    if (v.kind == JsonValue::Kind::String && ParseGroupAddr(v.sText, pn) && *pn != 0) {
        return true;
    }
    if (v.kind == JsonValue::Kind::Number && v.bWhole && v.nWhole >= 1 && v.nWhole <= 0xFFFF) {
        *pn = static_cast<std::uint16_t>(v.nWhole);
        return true;
    }
    return e.Fail("must be a group address such as \"1/0/1\" (0/0/1 to 31/7/255)", psError);
}

bool AsText(const Entry& e, std::size_t nMax, std::string* ps, std::string* psError)
{
    // The limit counts bytes of the string, so text in a multi-byte encoding reaches it with fewer
    // characters.
    if (e.Value().kind != JsonValue::Kind::String || e.Value().sText.size() > nMax) {
        return e.Fail("must be text of at most " + std::to_string(nMax) + " characters", psError);
    }
    *ps = e.Value().sText;
    return true;
}

bool AsList(const Entry& e, const char* sExample, std::string* psError)
{
    // An array yields true without touching *psError; anything else yields Fail's false.
    return e.Value().kind == JsonValue::Kind::Array || e.Fail(std::string("must be a list such as ") + sExample, psError);
}

// Spaces, colons and hyphens are skipped anywhere, so "00 1A FF" and "00:1a:ff" both give three
// bytes; "0 1A" leaves three digits and is refused. Bytes are appended to *pOut, and since every
// digit is checked before the first push, a refused text appends nothing.
bool ParseHexBytes(const std::string& s, Bytes* pOut)
{
    std::string sDigits;
    for (char c : s) {
        if (c == ' ' || c == ':' || c == '-') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        sDigits += c;
    }
    if (sDigits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < sDigits.size(); i += 2) {
        pOut->push_back(static_cast<std::uint8_t>(std::stoul(sDigits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string JsonString(const std::string& s)
{
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c < 0x20) {
            char sBuf[8];
            std::snprintf(sBuf, sizeof sBuf, "\\u%04x", c);
            r += sBuf;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r + "\"";
}

bool ParseDpt(const Entry& e, GroupObject* pGo, std::string* psError)
{
    unsigned nMain = 0, nSub = 0;
    int nUsed = 0;
    const std::string& s = e.Value().sText;
    const bool bText = e.Value().kind == JsonValue::Kind::String;
    // Two forms are tried: "9.001" gives main 9 and sub 1, "9" gives main 9 and sub 0. %n must
    // reach the end of the text, so "9.001x" is refused. An empty text fails both scans, so s[0]
    // below is only read for non-empty text.
    if (bText && std::sscanf(s.c_str(), "%u.%u%n", &nMain, &nSub, &nUsed) == 2 && static_cast<std::size_t>(nUsed) == s.size()) {
    } else if (bText && std::sscanf(s.c_str(), "%u%n", &nMain, &nUsed) == 1 && static_cast<std::size_t>(nUsed) == s.size()) {
        nSub = 0;
    } else {
        return e.Fail("must be text such as \"9.001\"", psError);
    }
    // %u accepts a leading sign, so the first character is checked separately; "-1" would
    // otherwise convert to a huge number.
    if (nMain == 0 || nMain > 255 || nSub > 0xFFFF || s[0] == '+' || s[0] == '-') {
        return e.Fail("main number must be 1 to 255, sub number 0 to 65535", psError);
    }
    pGo->nDpt = static_cast<std::uint8_t>(nMain);
    pGo->nDptSub = static_cast<std::uint16_t>(nSub);
    return true;
}

// ORs the named bits into *pnConfig, so the caller clears it first; an empty list gives no flags
// and a repeated name changes nothing. A non-text item gets the unknown-flag message.
bool ParseFlags(const Entry& e, std::uint8_t* pnConfig, std::string* psError)
{
    if (!AsList(e, "[\"communication\", \"write\"]", psError)) {
        return false;
    }
    for (std::size_t i = 0; i < e.Value().items.size(); ++i) {
        const Entry f = e.Item(i);
        const FlagName* pFound = nullptr;
        for (const auto& fl : g_cpFlags) {
            if (f.Value().kind == JsonValue::Kind::String && f.Value().sText == fl.sName) {
                pFound = &fl;
            }
        }
        if (pFound == nullptr) {
            return f.Fail("unknown flag; allowed: communication, read, write, read_on_init, transmit, update", psError);
        }
        *pnConfig = static_cast<std::uint8_t>(*pnConfig | pFound->nBit);
    }
    return true;
}

bool ParseObject(const Entry& e, std::size_t nIndex, GroupObject* pGo, std::string* psError)
{
    if (!e.CheckKeys("number, dpt, value_type, flags, priority, description", psError)) {
        return false;
    }
    const JsonValue& o = e.Value();
    // Without "number" the object takes its position plus one, so a list without numbers counts 1,
    // 2, 3.
    std::uint32_t n = static_cast<std::uint32_t>(nIndex + 1);
    if (const JsonValue* v = o.Find("number"); v != nullptr && !AsUInt(e.Member("number", *v), 1, 1000, &n, psError)) {
        return false;
    }
    pGo->nNumber = static_cast<std::uint16_t>(n);
    std::optional<std::uint8_t> nValueType;
    if (const JsonValue* v = o.Find("dpt")) {
        if (!ParseDpt(e.Member("dpt", *v), pGo, psError)) {
            return false;
        }
        // A "value_type" given as well overrides this: "9.001" maps to 8, but adding "value_type":
        // 10 stores 10.
        nValueType = ValueTypeOfDpt(pGo->nDpt);
    }
    if (const JsonValue* v = o.Find("value_type")) {
        if (!AsUInt(e.Member("value_type", *v), 0, 60, &n, psError)) {
            return false;
        }
        nValueType = static_cast<std::uint8_t>(n);
    }
    if (!nValueType) {
        return e.Fail("unknown datapoint type: give value_type (0 to 60)", psError);
    }
    pGo->nValueType = *nValueType;
    // Defaults to communication, read, write and transmit; any "flags" key replaces these entirely
    // rather than adding to them.
    std::uint8_t nConfig = 0x04 | 0x08 | 0x10 | 0x40;
    if (const JsonValue* v = o.Find("flags")) {
        nConfig = 0;
        if (!ParseFlags(e.Member("flags", *v), &nConfig, psError)) {
            return false;
        }
    }
    // Without a "priority" key the object gets 3, "low".
    std::uint8_t nPriority = 3;
    if (const JsonValue* v = o.Find("priority")) {
        bool bFound = false;
        for (std::uint8_t p = 0; p < 4; ++p) {
            if (v->kind == JsonValue::Kind::String && v->sText == g_cpPriorities[p]) {
                nPriority = p;
                bFound = true;
            }
        }
        if (!bFound) {
            return e.Member("priority", *v).Fail("must be \"low\", \"normal\", \"urgent\" or \"system\"", psError);
        }
    }
    pGo->nConfig = static_cast<std::uint8_t>(nConfig | nPriority);
    if (const JsonValue* v = o.Find("description")) {
        return AsText(e.Member("description", *v), DESCR_SIZE - 1, &pGo->sDescription, psError);
    }
    return true;
}

}  // namespace

// Maps a datapoint main number to the value-type code stored in the group object table, e.g. 9
// gives 8. Unlisted numbers give nullopt, which ParseObject turns into a demand for "value_type".
std::optional<std::uint8_t> ValueTypeOfDpt(std::uint16_t nMain)
{
    switch (nMain) {
    case 1:
        return 0;  // 1 bit
    case 2:
        return 1;  // 2 bits
    case 3:
        return 3;  // 4 bits
    case 4:
    case 5:
    case 6:
    case 17:
    case 18:
    case 20:
    case 26:
        return 7;  // 1 byte
    case 7:
    case 8:
    case 9:
        return 8;  // 2 bytes
    case 10:
    case 11:
    case 232:
        return 9;  // 3 bytes
    case 12:
    case 13:
    case 14:
    case 15:
        return 10;  // 4 bytes
    case 16:
        return 14;  // 14 bytes
    case 19:
    case 29:
        return 12;  // 8 bytes
    default:
        return std::nullopt;
    }
}

namespace {

// Addresses go into a set, so repeats merge silently and the set keeps them in ascending order.
bool ParseGroupAddresses(const Entry& e, std::set<std::uint16_t>* pAddrs, std::string* psError)
{
    if (!AsList(e, "[\"1/0/1\", \"1/0/2\"]", psError)) {
        return false;
    }
    for (std::size_t i = 0; i < e.Value().items.size(); ++i) {
        std::uint16_t n = 0;
        if (!AsGroupAddr(e.Item(i), &n, psError)) {
            return false;
        }
        pAddrs->insert(n);
    }
    return true;
}

bool ParseObjects(const Entry& e, std::vector<GroupObject>* pObjects, std::string* psError)
{
    if (!AsList(e, "[{\"number\": 1, \"dpt\": \"1.001\"}]", psError)) {
        return false;
    }
    // Keyed by number, so a repeated number is caught and the objects come out sorted by number.
    std::map<std::uint16_t, GroupObject> byNumber;
    for (std::size_t i = 0; i < e.Value().items.size(); ++i) {
        GroupObject go;
        if (!ParseObject(e.Item(i), i, &go, psError)) {
            return false;
        }
        if (!byNumber.emplace(go.nNumber, go).second) {
            return e.Item(i).Fail("number " + std::to_string(go.nNumber) + " given twice", psError);
        }
    }
    // The table is positional: numbers left out become disabled objects.
    const std::uint16_t nLast = byNumber.empty() ? 0 : byNumber.rbegin()->first;
    // The table holds every number up to the highest: numbers 1 and 3 give three entries, number 2
    // being a default GroupObject with only its number set. No objects give an empty table.
    for (std::uint16_t n = 1; n <= nLast; ++n) {
        auto it = byNumber.find(n);
        GroupObject go;
        go.nNumber = n;
        pObjects->push_back(it != byNumber.end() ? it->second : go);
    }
    return true;
}

bool ParseAssociations(const Entry& e, Config* pConfig, std::set<std::uint16_t>* pAddrs, std::string* psError)
{
    if (!AsList(e, "[{\"group_address\": \"1/0/1\", \"object\": 1}]", psError)) {
        return false;
    }
    // Objects are read from pConfig, so group_objects must be parsed before associations, as
    // Config_Parse does; with filler entries the count equals the highest object number.
    const std::uint32_t nObjects = static_cast<std::uint32_t>(pConfig->objects.size());
    for (std::size_t i = 0; i < e.Value().items.size(); ++i) {
        const Entry a = e.Item(i);
        if (!a.CheckKeys("group_address, object", psError)) {
            return false;
        }
        const JsonValue* pGa = a.Value().Find("group_address");
        const JsonValue* pObj = a.Value().Find("object");
        if (pGa == nullptr || pObj == nullptr) {
            return a.Fail("needs \"group_address\" and \"object\"", psError);
        }
        Association as;
        std::uint32_t nObj = 0;
        if (!AsGroupAddr(a.Member("group_address", *pGa), &as.nGroupAddr, psError)) {
            return false;
        }
        if (nObjects == 0) {
            return a.Member("object", *pObj).Fail("no group_objects in the file to associate", psError);
        }
        if (!AsUInt(a.Member("object", *pObj), 1, nObjects, &nObj, psError)) {
            return false;
        }
        as.nObject = static_cast<std::uint16_t>(nObj);
        // An association names a group address of the table; one not listed is added.
        pAddrs->insert(as.nGroupAddr);
        pConfig->assocs.push_back(as);
    }
    return true;
}

// Accepts hex text or a list of numbers 0 to 255; bytes are appended in order to *pParams.
bool ParseParameters(const Entry& e, Bytes* pParams, std::string* psError)
{
    const JsonValue& v = e.Value();
    if (v.kind == JsonValue::Kind::String) {
        return ParseHexBytes(v.sText, pParams) || e.Fail("must be hex text such as \"00 1A FF\"", psError);
    }
    if (v.kind != JsonValue::Kind::Array) {
        return e.Fail("must be hex text such as \"00 1A FF\" or a list of bytes", psError);
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        std::uint32_t n = 0;
        if (!AsUInt(e.Item(i), 0, 255, &n, psError)) {
            return false;
        }
        pParams->push_back(static_cast<std::uint8_t>(n));
    }
    return true;
}

}  // namespace

// Builds into a local Config and moves it into *pConfig only when every check passed, so a failure
// leaves *pConfig as it was and *psError holds the first problem.
bool Config_Parse(const std::string& sText, Config* pConfig, std::string* psError)
{
    JsonValue root;
    std::string sJsonError;
    if (!Json_Parse(sText, &root, &sJsonError)) {
        *psError = "not valid JSON: " + sJsonError;
        return false;
    }
    const Entry file("", root);
    if (root.kind != JsonValue::Kind::Object) {
        return file.Fail("must hold one JSON object {...}", psError);
    }
    if (!file.CheckKeys("individual_address, name, object_server_port, group_addresses, group_objects, associations, "
                        "parameters",
                        psError)) {
        return false;
    }
    Config c;
    if (const JsonValue* v = root.Find("individual_address")) {
        std::uint16_t n = 0;
        // 0 and 0xFFFF are refused even when the text parses.
        if (v->kind != JsonValue::Kind::String || !ParseIndAddr(v->sText, &n) || n == 0 || n == 0xFFFF) {
            return file.Member("individual_address", *v)
                .Fail("must be text such as \"1.1.20\" (0.0.1 to 15.15.254)", psError);
        }
        c.nIndAddr = n;
    }
    std::set<std::uint16_t> addrs;
    if (const JsonValue* v = root.Find("group_addresses"); v != nullptr &&
        !ParseGroupAddresses(file.Member("group_addresses", *v), &addrs, psError)) {
        return false;
    }
    // Must come before associations, which check object numbers against c.objects.
    if (const JsonValue* v = root.Find("group_objects"); v != nullptr &&
        !ParseObjects(file.Member("group_objects", *v), &c.objects, psError)) {
        return false;
    }
    if (const JsonValue* v = root.Find("associations"); v != nullptr &&
        !ParseAssociations(file.Member("associations", *v), &c, &addrs, psError)) {
        return false;
    }
    // The set iterates in ascending order, so groupAddrs is sorted without repeats;
    // Config_ToImages relies on this for its binary search.
    c.groupAddrs.assign(addrs.begin(), addrs.end());
    if (const JsonValue* v = root.Find("parameters"); v != nullptr &&
        !ParseParameters(file.Member("parameters", *v), &c.params, psError)) {
        return false;
    }
    if (const JsonValue* v = root.Find("name"); v != nullptr && !AsText(file.Member("name", *v), NAME_SIZE, &c.sName, psError)) {
        return false;
    }
    if (const JsonValue* v = root.Find("object_server_port")) {
        std::uint32_t n = 0;
        if (!AsUInt(file.Member("object_server_port", *v), 1, 0xFFFF, &n, psError)) {
            return false;
        }
        c.nObjSrvPort = static_cast<std::uint16_t>(n);
    }
    // Checked once everything is parsed; Config_Dump reads back at most the same count.
    if (c.groupAddrs.size() > 2000 || c.assocs.size() > 2000) {
        return file.Fail("too large: at most 2000 group addresses and 2000 associations", psError);
    }
    *pConfig = std::move(c);
    return true;
}

// Writes the format Config_Parse reads. "value_type" is always written, so an object whose dpt has
// no mapping still parses back; "individual_address" appears only when set.
std::string Config_ToJson(const Config& c)
{
    std::string s = "{\n";
    if (c.nIndAddr) {
        s += "  \"individual_address\": \"" + FormatIndAddr(*c.nIndAddr) + "\",\n";
    }
    s += "  \"name\": " + JsonString(c.sName) + ",\n";
    s += "  \"object_server_port\": " + std::to_string(c.nObjSrvPort) + ",\n";
    s += "  \"group_addresses\": [";
    for (std::size_t i = 0; i < c.groupAddrs.size(); ++i) {
        s += (i == 0 ? "" : ", ") + std::string("\"") + FormatGroupAddr(c.groupAddrs[i]) + "\"";
    }
    s += "],\n  \"group_objects\": [";
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
        const GroupObject& g = c.objects[i];
        s += i == 0 ? "\n" : ",\n";
        s += "    {\"number\": " + std::to_string(g.nNumber);
        // nDpt 0 writes no "dpt" key. The sub number is padded to three digits: main 9 with sub 1
        // gives "9.001", sub 0 gives just "9".
        if (g.nDpt != 0) {
            char sDpt[16];
            if (g.nDptSub != 0) {
                std::snprintf(sDpt, sizeof sDpt, "%u.%03u", g.nDpt, g.nDptSub);
            } else {
                std::snprintf(sDpt, sizeof sDpt, "%u", g.nDpt);
            }
            s += ", \"dpt\": \"" + std::string(sDpt) + "\"";
        }
        s += ", \"value_type\": " + std::to_string(g.nValueType) + ", \"flags\": [";
        bool bFirst = true;
        for (const auto& f : g_cpFlags) {
            if ((g.nConfig & f.nBit) != 0) {
                s += (bFirst ? "\"" : ", \"") + std::string(f.sName) + "\"";
                bFirst = false;
            }
        }
        // The priority name comes from the two low bits, the same bits ParseObject filled.
        s += "], \"priority\": \"" + std::string(g_cpPriorities[g.nConfig & 3]) + "\"";
        if (!g.sDescription.empty()) {
            s += ", \"description\": " + JsonString(g.sDescription);
        }
        s += "}";
    }
    s += c.objects.empty() ? "],\n" : "\n  ],\n";
    s += "  \"associations\": [";
    for (std::size_t i = 0; i < c.assocs.size(); ++i) {
        s += i == 0 ? "\n" : ",\n";
        s += "    {\"group_address\": \"" + FormatGroupAddr(c.assocs[i].nGroupAddr) +
             "\", \"object\": " + std::to_string(c.assocs[i].nObject) + "}";
    }
    s += c.assocs.empty() ? "],\n" : "\n  ],\n";
    s += "  \"parameters\": \"";
    // Upper-case hex pairs separated by spaces, the text form ParseParameters reads back.
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        char sByte[4];
        std::snprintf(sByte, sizeof sByte, "%02X", c.params[i]);
        s += (i == 0 ? "" : " ") + std::string(sByte);
    }
    s += "\"\n}\n";
    return s;
}

// Returns the address table, association table, group object table and application program in that
// order; Config_Download takes the last one as the application program. The numbers 1, 2, 9 and 3
// are the object types that LoadControl and the verification address. c.groupAddrs must be sorted
// and hold every association's address, as Config_Parse ensures.
std::vector<LoadImage> Config_ToImages(const Config& c)
{
    std::vector<LoadImage> images;
    // A 2-byte count, then each address in 2 bytes: two addresses give six bytes.
    Bytes a(2 + 2 * c.groupAddrs.size());
    PutBe(a, 0, static_cast<std::uint32_t>(c.groupAddrs.size()), 2);
    for (std::size_t i = 0; i < c.groupAddrs.size(); ++i) {
        PutBe(a, 2 + 2 * i, c.groupAddrs[i], 2);
    }
    images.push_back({"address table", 1, REF_ADDR_TABLE, a});

    Bytes s(2 + 4 * c.assocs.size());
    PutBe(s, 0, static_cast<std::uint32_t>(c.assocs.size()), 2);
    for (std::size_t i = 0; i < c.assocs.size(); ++i) {
        // Connection numbers count the address table from 1.
        const auto it = std::lower_bound(c.groupAddrs.begin(), c.groupAddrs.end(), c.assocs[i].nGroupAddr);
        PutBe(s, 2 + 4 * i, static_cast<std::uint32_t>(it - c.groupAddrs.begin() + 1), 2);
        PutBe(s, 4 + 4 * i, c.assocs[i].nObject, 2);
    }
    images.push_back({"association table", 2, REF_ASSOC_TABLE, s});

    // A 2-byte count, then per object its config byte and value type, in number order including
    // filler objects.
    Bytes g(2 + 2 * c.objects.size());
    PutBe(g, 0, static_cast<std::uint32_t>(c.objects.size()), 2);
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
        g[2 + 2 * i] = c.objects[i].nConfig;
        g[3 + 2 * i] = c.objects[i].nValueType;
    }
    images.push_back({"group object table", 9, REF_GO_TABLE, g});

    // The application program: its header, the object server's area, the datapoint types,
    // the description strings (only when there are any) and the parameter bytes, packed
    // behind each other.
    const std::size_t nObjects = c.objects.size();
    const bool bDescr = std::any_of(c.objects.begin(), c.objects.end(), [](const GroupObject& o) {
        return !o.sDescription.empty();
    });
    // With 3 objects and no descriptions, descriptions get reference 0 and parameters start at
    // 0x13F07; with descriptions, the slots start at 0x13F07 and parameters at 0x13F04 + 3 + 180 =
    // 0x13FBB.
    const std::uint32_t nDescrRef = bDescr ? REF_DPT_TABLE + static_cast<std::uint32_t>(nObjects) : 0;
    const std::uint32_t nParamRef =
        REF_DPT_TABLE + static_cast<std::uint32_t>(nObjects + (bDescr ? nObjects * DESCR_SIZE : 0));
    // Sized to end right after the last parameter byte and filled with zeros, so every field and
    // slot not written stays zero.
    Bytes p(nParamRef + c.params.size() - REF_APP, 0);
    const char* pKey = "TvIm";
    std::copy(pKey, pKey + 4, p.begin());
    p[4] = 0x28;  // stack type
    p[5] = 0x03;  // API version
    p[6] = 0x00;  // no additional interface objects
    p[7] = 0xFF;
    // Turns a memory reference into an index into p, whose first byte lies at REF_APP.
    const auto at = [](std::uint32_t nRef) { return static_cast<std::size_t>(nRef - REF_APP); };
    PutBe(p, at(REF_OBJSRV_AREA), REF_DPT_TABLE, 4);
    PutBe(p, at(0x13ECF), static_cast<std::uint32_t>(nObjects), 2);
    PutBe(p, at(0x13ED1), nDescrRef, 4);
    PutBe(p, at(0x13ED6), nParamRef, 4);
    PutBe(p, at(0x13EDA), static_cast<std::uint32_t>(c.params.size()), 2);
    // Copies at most NAME_SIZE bytes, as AsText limited the name on parsing.
    std::copy(c.sName.begin(), c.sName.end(), p.begin() + static_cast<std::ptrdiff_t>(at(0x13EE1)));
    p[at(0x13EFF)] = 1;
    PutBe(p, at(0x13F00), DESCR_SIZE, 2);
    PutBe(p, at(0x13F02), c.nObjSrvPort, 2);
    for (std::size_t i = 0; i < nObjects; ++i) {
        // One byte per object holds only the main number; the sub number is not stored.
        p[at(REF_DPT_TABLE) + i] = c.objects[i].nDpt;
        if (bDescr) {
            const std::string& d = c.objects[i].sDescription;
            // Object i's description starts at slot i; the rest of the slot stays zero.
            std::copy(d.begin(), d.end(), p.begin() + static_cast<std::ptrdiff_t>(at(nDescrRef) + i * DESCR_SIZE));
        }
    }
    std::copy(c.params.begin(), c.params.end(), p.begin() + static_cast<std::ptrdiff_t>(at(nParamRef)));
    images.push_back({"application program", 3, REF_APP, p});
    return images;
}

namespace {

// Pads the given bytes with zeros to 10 bytes: {4} becomes 4 followed by nine zeros.
Bytes LoadEvent(std::initializer_list<std::uint8_t> b)
{
    Bytes e(b);
    e.resize(10, 0);
    return e;
}

// Writes one event to the load state control of instance 1 of the image's object type; a refusal
// puts the image name, step and device code into *psError.
bool LoadControl(Device& dev, const LoadImage& img, const Bytes& event, const char* sWhat, std::string* psError)
{
    const PropResult r = dev.PropWrite(img.nObjType, 1, PID_LOAD_STATE_CONTROL, 1, 1, event);
    if (!r.bOk) {
        *psError = std::string(img.sName) + ": " + sWhat + " refused: " + r.ErrorText();
        return false;
    }
    return true;
}

// True when the n bytes from nPos are all zero; the range must lie within b.
bool IsZero(const Bytes& b, std::size_t nPos, std::size_t n)
{
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(nPos),
                       b.begin() + static_cast<std::ptrdiff_t>(nPos + n), [](std::uint8_t x) { return x == 0; });
}

// Reads nSize bytes in chunks of MEM_CHUNK, e.g. 100 bytes as 48, 48 and 4. A non-zero code or a
// short answer is an error; nSize 0 reads nothing and leaves *pOut empty.
bool ReadArea(Device& dev, std::uint32_t nRef, std::size_t nSize, Bytes* pOut, std::string* psError)
{
    pOut->clear();
    for (std::size_t nPos = 0; nPos < nSize; nPos += MEM_CHUNK) {
        const auto nCount = static_cast<std::uint8_t>(std::min<std::size_t>(MEM_CHUNK, nSize - nPos));
        Bytes d;
        const auto nCode = dev.MemRead(nRef + static_cast<std::uint32_t>(nPos), nCount, &d);
        if (!nCode) {
            *psError = "no answer to a memory read";
            return false;
        }
        if (*nCode != 0 || d.size() != nCount) {
            char sRef[16];
            std::snprintf(sRef, sizeof sRef, "0x%05X", static_cast<unsigned>(nRef + nPos));
            *psError = std::string("memory read at ") + sRef + ": " + ReturnCodeName(*nCode);
            return false;
        }
        pOut->insert(pOut->end(), d.begin(), d.end());
    }
    return true;
}

}  // namespace

// Presents the key, writes the individual address if set, then per image unloads, starts,
// allocates, writes and completes the load, and only after all images reads each one back.
// Progress lines go to pOut; the first failure stops everything and fills *psError.
bool Config_Download(Device& dev, const Config& c, std::FILE* pOut, std::string* psError)
{
    // The default key, as a commissioning tool presents it before memory access.
    if (!dev.Authorize(0xFFFFFFFF)) {
        *psError = "no answer to the authorization";
        return false;
    }
    // The high byte goes to PID_SUBNET_ADDR and the low byte to PID_DEVICE_ADDR; the second write
    // happens only when the first succeeded, otherwise r1's error is reported.
    if (c.nIndAddr) {
        const PropResult r1 = dev.PropWrite(IOT_DEVICE, 1, PID_SUBNET_ADDR, 1, 1, {static_cast<std::uint8_t>(*c.nIndAddr >> 8)});
        const PropResult r2 =
            r1.bOk ? dev.PropWrite(IOT_DEVICE, 1, PID_DEVICE_ADDR, 1, 1, {static_cast<std::uint8_t>(*c.nIndAddr)}) : r1;
        if (!r2.bOk) {
            *psError = "individual address refused: " + r2.ErrorText();
            return false;
        }
        std::fprintf(pOut, "individual address %s\n", FormatIndAddr(*c.nIndAddr).c_str());
    }
    const std::vector<LoadImage> images = Config_ToImages(c);
    // The last image is the application program, the only one bounded here.
    if (images.back().bytes.size() > APP_MAX_SIZE) {
        *psError = "application program too large for the device";
        return false;
    }
    for (const LoadImage& img : images) {
        const auto nSize = static_cast<std::uint32_t>(img.bytes.size());
        // The || chain stops at the first refused step. The allocation event carries the image
        // size most significant first in its bytes 2 to 5.
        if (!LoadControl(dev, img, LoadEvent({4}), "unload", psError) ||
            !LoadControl(dev, img, LoadEvent({1}), "start", psError) ||
            !LoadControl(dev, img,
                         LoadEvent({3, 11, static_cast<std::uint8_t>(nSize >> 24), static_cast<std::uint8_t>(nSize >> 16),
                                    static_cast<std::uint8_t>(nSize >> 8), static_cast<std::uint8_t>(nSize), 0x01, 0x00}),
                         "allocation", psError)) {
            return false;
        }
        std::size_t nWritten = 0;
        for (std::size_t nPos = 0; nPos < img.bytes.size(); nPos += MEM_CHUNK) {
            const std::size_t n = std::min<std::size_t>(MEM_CHUNK, img.bytes.size() - nPos);
            // The block was filled with zeros when it was allocated.
            if (IsZero(img.bytes, nPos, n)) {
                continue;
            }
            const Bytes chunk(img.bytes.begin() + static_cast<std::ptrdiff_t>(nPos),
                              img.bytes.begin() + static_cast<std::ptrdiff_t>(nPos + n));
            const auto nCode = dev.MemWrite(img.nStartRef + static_cast<std::uint32_t>(nPos), chunk);
            if (!nCode || *nCode != 0) {
                *psError = std::string(img.sName) + ": memory write refused: " +
                           (nCode ? ReturnCodeName(*nCode) : "no answer from the device");
                return false;
            }
            // Counts only bytes actually sent, so the printed figure can be lower than the image
            // size.
            nWritten += n;
        }
        if (!LoadControl(dev, img, LoadEvent({2}), "load complete", psError)) {
            return false;
        }
        std::fprintf(pOut, "%-20s %6u bytes (%zu written) loaded\n", img.sName, nSize, nWritten);
        std::fflush(pOut);
    }
    // Read-back: every table as it lies in the device, and each object loaded.
    for (const LoadImage& img : images) {
        Bytes back;
        std::string sError;
        // The whole image is compared, including chunks skipped as zero, so this also checks that
        // allocation left them zero.
        if (!ReadArea(dev, img.nStartRef, img.bytes.size(), &back, &sError)) {
            *psError = std::string("verification of the ") + img.sName + ": " + sError;
            return false;
        }
        if (back != img.bytes) {
            *psError = std::string("verification of the ") + img.sName + ": the device holds other bytes";
            return false;
        }
        // Besides matching bytes, each object's load state must read back as one byte equal to 1.
        const PropResult r = dev.PropRead(img.nObjType, 1, PID_LOAD_STATE_CONTROL, 1, 1);
        if (!r.bOk || r.data.size() != 1 || r.data[0] != 1) {
            *psError = std::string("verification of the ") + img.sName + ": not loaded";
            return false;
        }
    }
    std::fprintf(pOut, "verified\n");
    return true;
}

// Reads back what Config_Download writes, from the same references; the result is moved into
// *pConfig only when every read succeeded.
bool Config_Dump(Device& dev, Config* pConfig, std::string* psError)
{
    Config c;
    const PropResult rs = dev.PropRead(IOT_DEVICE, 1, PID_SUBNET_ADDR, 1, 1);
    const PropResult rd = dev.PropRead(IOT_DEVICE, 1, PID_DEVICE_ADDR, 1, 1);
    // Set only when both reads succeed with one byte each; otherwise it stays unset and
    // Config_ToJson leaves it out.
    if (rs.bOk && rd.bOk && rs.data.size() == 1 && rd.data.size() == 1) {
        c.nIndAddr = static_cast<std::uint16_t>(rs.data[0] << 8 | rd.data[0]);
    }
    Bytes b;
    // Reads a table's 2-byte count, clamps it to nMax, then reads that many entries right behind
    // it: a count of 3 with 4-byte entries reads 12 bytes from nRef + 2.
    auto readCounted = [&](std::uint32_t nRef, std::size_t nEntry, std::size_t nMax, Bytes* pEntries) {
        if (!ReadArea(dev, nRef, 2, &b, psError)) {
            return false;
        }
        const std::size_t n = std::min<std::size_t>(GetBe(b, 0, 2), nMax);
        return ReadArea(dev, nRef + 2, n * nEntry, pEntries, psError);
    };
    Bytes addrs, assocs, gos;
    if (!readCounted(REF_ADDR_TABLE, 2, 2000, &addrs) || !readCounted(REF_ASSOC_TABLE, 4, 2000, &assocs) ||
        !readCounted(REF_GO_TABLE, 2, 2000, &gos)) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < addrs.size(); i += 2) {
        c.groupAddrs.push_back(static_cast<std::uint16_t>(GetBe(addrs, i, 2)));
    }
    for (std::size_t i = 0; i + 3 < assocs.size(); i += 4) {
        const std::uint32_t nConn = GetBe(assocs, i, 2);
        // Connection numbers outside 1 to the address count are skipped; connection n maps back to
        // groupAddrs[n - 1], reversing Config_ToImages.
        if (nConn == 0 || nConn > c.groupAddrs.size()) {
            continue;
        }
        c.assocs.push_back({c.groupAddrs[nConn - 1], static_cast<std::uint16_t>(GetBe(assocs, i + 2, 2))});
    }
    for (std::size_t i = 0; i + 1 < gos.size(); i += 2) {
        GroupObject g;
        // Numbers come from position, as the table holds no numbers of its own.
        g.nNumber = static_cast<std::uint16_t>(i / 2 + 1);
        g.nConfig = gos[i];
        g.nValueType = gos[i + 1];
        c.objects.push_back(g);
    }
    Bytes area;
    // Reads the 57 bytes from REF_OBJSRV_AREA up to REF_DPT_TABLE, which hold every header field
    // read below; off turns a reference into an index in that area.
    if (!ReadArea(dev, REF_OBJSRV_AREA, REF_DPT_TABLE - REF_OBJSRV_AREA, &area, psError)) {
        return false;
    }
    const auto off = [](std::uint32_t nRef) { return static_cast<std::size_t>(nRef - REF_OBJSRV_AREA); };
    const std::uint32_t nDptRef = GetBe(area, off(0x13ECB), 4);
    // Clamped to the object count so the datapoint bytes can be stored into c.objects by index.
    const std::size_t nDpts = std::min<std::size_t>(GetBe(area, off(0x13ECF), 2), c.objects.size());
    const std::uint32_t nDescrRef = GetBe(area, off(0x13ED1), 4);
    const std::uint32_t nParamRef = GetBe(area, off(0x13ED6), 4);
    const std::size_t nParams = GetBe(area, off(0x13EDA), 2);
    // Slot size is clamped to 255 bytes per read.
    const std::size_t nDescrSize = std::min<std::size_t>(GetBe(area, off(0x13F00), 2), 255);
    c.nObjSrvPort = static_cast<std::uint16_t>(GetBe(area, off(0x13F02), 2));
    c.sName.clear();
    // Stops at the first zero or after NAME_SIZE bytes, whichever comes first.
    for (std::size_t i = 0; i < NAME_SIZE && area[off(0x13EE1) + i] != 0; ++i) {
        c.sName += static_cast<char>(area[off(0x13EE1) + i]);
    }
    Bytes dpts;
    if (nDpts != 0 && !ReadArea(dev, nDptRef, nDpts, &dpts, psError)) {
        return false;
    }
    for (std::size_t i = 0; i < dpts.size(); ++i) {
        // The device keeps the main number only.
        c.objects[i].nDpt = dpts[i];
    }
    // Descriptions are read only when both the reference and slot size are non-zero; each slot is
    // read whole and its text taken up to the first zero.
    if (nDescrRef != 0 && nDescrSize != 0) {
        for (std::size_t i = 0; i < c.objects.size(); ++i) {
            Bytes d;
            if (!ReadArea(dev, nDescrRef + static_cast<std::uint32_t>(i * nDescrSize), nDescrSize, &d, psError)) {
                return false;
            }
            for (std::size_t k = 0; k < d.size() && d[k] != 0; ++k) {
                c.objects[i].sDescription += static_cast<char>(d[k]);
            }
        }
    }
    // Parameters are read straight into the Config, with the count the device header gives.
    if (nParams != 0 && !ReadArea(dev, nParamRef, nParams, &c.params, psError)) {
        return false;
    }
    *pConfig = std::move(c);
    return true;
}

}  // namespace vardo::prog
