/*
 * Fills MqttConfig from "key = value" text and from --KEY VALUE arguments, checking every value.
 * MqttConfig_Set checks one key and writes its field; MqttConfig_ParseText calls it for each line,
 * refuses keys set twice and puts the file and line before each error. MqttConfig_ParseArgs reads
 * the configuration file first and then passes the command-line keys through MqttConfig_Set, so
 * those values overwrite the file's. Each function stops at the first error and writes it to
 * *psError; fields set before that error keep their new values.
 */
#include "MqttConfig.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace vardo::mqtt {

namespace {

// Writes the message and returns false, so that callers can return Fail(...) directly.
bool Fail(std::string* psError, const std::string& sText)
{
    *psError = sText;
    return false;
}

bool Port(const std::string& s, std::uint16_t* pnPort)
{
    unsigned n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars accepts neither a sign nor leading blanks, and the digits must fill the string:
    // "8883x" fails because ptr stops before the x; 0 is refused as well.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n == 0 || n > 65535) {
        return false;
    }
    *pnPort = static_cast<std::uint16_t>(n);
    return true;
}

// A topic level of its own: no wildcards, no separators, not empty.
bool TopicLevel(const std::string& s)
{
    return !s.empty() && s.find_first_of("+#/") == std::string::npos;
}

bool Dpt(MqttConfig* pConfig, const std::string& sKey, const std::string& sValue, std::string* psError)
{
    unsigned nObject = 0;
    // Skipping 4 characters passes over "dpt.", which the caller has already matched; "dpt.12"
    // gives object 12, while "dpt.0" and "dpt.1001" are refused.
    const char* pFirst = sKey.data() + 4;
    const auto r = std::from_chars(pFirst, sKey.data() + sKey.size(), nObject);
    if (r.ec != std::errc() || r.ptr != sKey.data() + sKey.size() || nObject == 0 || nObject > 1000) {
        return Fail(psError, "'" + sKey + "': the object number must be 1 to 1000");
    }
    const auto dpt = dpt::DptValue_ParseDpt(sValue);
    if (!dpt) {
        return Fail(psError, "'" + sKey + "' must be a datapoint type such as 9.001");
    }
    // Setting the same object again replaces its earlier type.
    pConfig->dpts[static_cast<std::uint16_t>(nObject)] = *dpt;
    return true;
}

bool Text(std::string* pField, const std::string& sKey, const std::string& sValue, std::string* psError)
{
    // An empty value is refused for hosts and certificate files, but not for the user name or
    // password.
    if (sValue.empty()) {
        return Fail(psError, "'" + sKey + "' needs a value");
    }
    *pField = sValue;
    return true;
}

}  // namespace

bool MqttConfig_Set(MqttConfig* c, const std::string& sKey, const std::string& sValue, std::string* psError)
{
    if (sKey == "host" || sKey == "objsrv_host") {
        return Text(sKey == "host" ? &c->sHost : &c->sObjSrvHost, sKey, sValue, psError);
    }
    if (sKey == "port" || sKey == "objsrv_port") {
        // When Port fails, the || makes the call return Fail's false together with the message.
        return Port(sValue, sKey == "port" ? &c->nPort : &c->nObjSrvPort) ||
               Fail(psError, "'" + sKey + "' must be a port number from 1 to 65535, not '" + sValue + "'");
    }
    if (sKey == "username" || sKey == "password") {
        *(sKey == "username" ? &c->sUsername : &c->sPassword) = sValue;
        return true;
    }
    if (sKey == "cafile" || sKey == "certfile" || sKey == "keyfile") {
        std::string* pField = sKey == "cafile" ? &c->sCaFile : sKey == "certfile" ? &c->sCertFile : &c->sKeyFile;
        return Text(pField, sKey, sValue, psError);
    }
    if (sKey == "prefix" || sKey == "discovery_prefix") {
        if (!TopicLevel(sValue)) {
            return Fail(psError, "'" + sKey + "' must be one topic level without '/', '+' or '#'");
        }
        *(sKey == "prefix" ? &c->sPrefix : &c->sDiscoveryPrefix) = sValue;
        return true;
    }
    if (sKey == "discovery") {
        if (sValue != "on" && sValue != "off") {
            return Fail(psError, "'discovery' must be on or off, not '" + sValue + "'");
        }
        c->bDiscovery = sValue == "on";
        return true;
    }
    if (sKey == "protocol") {
        if (sValue != "3.1.1" && sValue != "5") {
            return Fail(psError, "'protocol' must be 3.1.1 or 5, not '" + sValue + "'");
        }
        // "3.1.1" is stored as 4 and "5" as 5, the protocol levels named in MqttConfig.
        c->nProtocol = sValue == "5" ? 5 : 4;
        return true;
    }
    if (sKey.rfind("dpt.", 0) == 0) {
        return Dpt(c, sKey, sValue, psError);
    }
    return Fail(psError, "unknown key '" + sKey + "'");
}

bool MqttConfig_ParseText(const std::string& sText, const std::string& sFileName, MqttConfig* pConfig,
                          std::string* psError)
{
    std::istringstream in(sText);
    std::string sLine;
    std::set<std::string> seen;
    for (int nLine = 1; std::getline(in, sLine); ++nLine) {
        // Strips spaces, tabs and carriage returns at both ends; a string of only these becomes
        // empty.
        const auto trim = [](std::string s) {
            const auto nFirst = s.find_first_not_of(" \t\r");
            return nFirst == std::string::npos ? std::string() : s.substr(nFirst, s.find_last_not_of(" \t\r") - nFirst + 1);
        };
        const std::string sWhere = sFileName + ":" + std::to_string(nLine) + ": ";
        sLine = trim(sLine);
        // A comment must start the line, so "host = a # b" keeps "a # b" as the value.
        if (sLine.empty() || sLine[0] == '#') {
            continue;
        }
        // The line splits at its first '=', so a value may itself contain '='.
        const auto nEquals = sLine.find('=');
        if (nEquals == std::string::npos) {
            return Fail(psError, sWhere + "expected key = value");
        }
        const std::string sKey = trim(sLine.substr(0, nEquals));
        // Repeats are found by the trimmed key before its value is checked, so "port=1" and " port
        // = 2" collide.
        if (!seen.insert(sKey).second) {
            return Fail(psError, sWhere + "'" + sKey + "' is set twice");
        }
        std::string sError;
        if (!MqttConfig_Set(pConfig, sKey, trim(sLine.substr(nEquals + 1)), &sError)) {
            return Fail(psError, sWhere + sError);
        }
    }
    return true;
}

bool MqttConfig_ParseArgs(const std::vector<std::string>& args, MqttConfig* pConfig, Action* pAction,
                          std::string* psError)
{
    *pAction = Action::Run;
    std::string sFile = g_csDefaultConfigFile;
    bool bExplicit = false;
    std::vector<std::pair<std::string, std::string>> keys;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& sArg = args[i];
        // --help and --version return at once, without reading any file or checking the arguments
        // after them.
        if (sArg == "--help" || sArg == "-h") {
            *pAction = Action::Help;
            return true;
        }
        if (sArg == "--version") {
            *pAction = Action::Version;
            return true;
        }
        // Every other argument must be --KEY followed by a value; a bare word or "--" alone is
        // refused.
        if (sArg.rfind("--", 0) != 0 || sArg.size() == 2) {
            return Fail(psError, "unexpected argument '" + sArg + "'");
        }
        if (i + 1 == args.size()) {
            return Fail(psError, "'" + sArg + "' needs a value");
        }
        if (sArg == "--config") {
            sFile = args[++i];
            bExplicit = true;
        } else {
            // Kept until the file has been read, so these keys win over it; a key repeated on the
            // command line is not refused, and its last value is the one kept.
            keys.emplace_back(sArg.substr(2), args[++i]);
        }
    }
    std::ifstream file(sFile);
    // A missing default file is allowed, but a file named with --config must be readable.
    if (!file && bExplicit) {
        return Fail(psError, "cannot read " + sFile);
    }
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        if (!MqttConfig_ParseText(text.str(), sFile, pConfig, psError)) {
            return false;
        }
    }
    for (const auto& [sKey, sValue] : keys) {
        std::string sError;
        if (!MqttConfig_Set(pConfig, sKey, sValue, &sError)) {
            // The key as given on the command line is put before the error.
            return Fail(psError, "--" + sKey + ": " + sError);
        }
    }
    return true;
}

}  // namespace vardo::mqtt
