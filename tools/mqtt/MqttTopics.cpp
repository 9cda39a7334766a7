/*
 * Builds the text the bridge publishes and parses the topics it receives: topic names under the
 * configured prefix, the device record as JSON, and Home Assistant discovery configs. JsonObject
 * appends members to a string that starts with "{" and is finished by Close. Text escapes its
 * value through MqttTopics_Json; Raw inserts already formed JSON. MqttTopics_Component picks the
 * entity kind from an object's datapoint kind and write flag, and MqttTopics_Discovery adds the
 * keys that kind needs. NumberBetween reads object numbers back out of set, state and config
 * topics, so MqttTopics_SetObject and MqttTopics_ObjectTopic undo the names the publishing
 * functions build.
 */
#include "MqttTopics.h"

#include <charconv>
#include <cstdio>

namespace vardo::mqtt {

namespace {

using dpt::Kind;

// A JSON object built member by member, by appending only.
class JsonObject {
public:
    // Appends "key":json with no escaping of either part, so sKey must be plain text and sJson
    // valid JSON.
    JsonObject& Raw(const char* sKey, const std::string& sJson)
    {
        // A size above 1 means a member already follows the opening brace, so a comma separates
        // the next one. The first member gets no comma.
        m_s += m_s.size() > 1 ? ",\"" : "\"";
        m_s += sKey;
        m_s += "\":";
        m_s += sJson;
        return *this;
    }
    JsonObject& Text(const char* sKey, const std::string& s) { return Raw(sKey, MqttTopics_Json(s)); }
    // Adds the closing brace and returns the whole object, e.g. {"a":"x","b":1}.
    std::string Close()
    {
        m_s += '}';
        return m_s;
    }

private:
    std::string m_s = "{";
};

// The device block shared by every entity of one device; the identifiers array holds only the
// serial, e.g. ["00FA00000001"].
std::string DeviceBlock(const DeviceInfo& d)
{
    std::string sIds = "[";
    sIds += MqttTopics_Json(d.sSerial);
    sIds += ']';
    return JsonObject()
        .Raw("identifiers", sIds)
        .Text("name", d.sName)
        .Text("manufacturer", "Vardo")
        .Text("model", "KNX RF device")
        .Text("sw_version", d.sApplication)
        .Close();
}

// Keys every entity carries: name, ids, availability, the device.
void Common(JsonObject* pJson, const MqttConfig& c, const DeviceInfo& d, const std::string& sName,
            const std::string& sId)
{
    // unique_id and object_id are both "<serial>_<object>", so two devices never share an entity.
    // Each entity points at the device's availability topic, which the bridge sets to online and
    // offline.
    pJson->Text("name", sName)
        .Text("unique_id", sId)
        .Text("object_id", sId)
        .Text("availability_topic", MqttTopics_Device(c, d.sSerial, "availability"))
        .Raw("device", DeviceBlock(d));
}

// Maps a full datapoint type, main and subtype, to the Home Assistant device class of a sensor.
struct SensorClass {
    dpt::Dpt dpt;
    const char* sDeviceClass;
};
constexpr SensorClass g_caSensorClasses[] = {
    {{9, 1}, "temperature"},
    {{9, 4}, "illuminance"},
    {{9, 7}, "humidity"},
};

// Adds the sensor keys a datapoint type supports: the device class when the full type is listed in
// the table, the unit when the type has one, and the measurement state class for numeric kinds.
void SensorKeys(JsonObject* pJson, const ObjectInfo& o)
{
    const dpt::TypeInfo info = dpt::DptValue_Info(o.dpt);
    // The table has no duplicate types, so at most one device_class is added.
    for (const auto& row : g_caSensorClasses) {
        if (row.dpt == o.dpt) {
            pJson->Text("device_class", row.sDeviceClass);
        }
    }
    // An empty unit string means the type has no unit, and the key is left out.
    if (*info.sUnit != '\0') {
        pJson->Text("unit_of_measurement", info.sUnit);
    }
    const bool bNumeric = info.kind == Kind::Percent || info.kind == Kind::Unsigned || info.kind == Kind::Signed ||
                          info.kind == Kind::Float16 || info.kind == Kind::Float32;
    if (bNumeric) {
        pJson->Text("state_class", "measurement");
    }
}

// ON and OFF both ways, as switches and binary sensors take them.
void OnOff(JsonObject* pJson, bool bStates)
{
    // Commands are always ON and OFF. bStates also declares the state payloads, which a switch
    // takes in addition.
    pJson->Text("payload_on", "ON").Text("payload_off", "OFF");
    if (bStates) {
        pJson->Text("state_on", "ON").Text("state_off", "OFF");
    }
}

}  // namespace

std::string MqttTopics_Json(const std::string& s)
{
    std::string sOut = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            sOut += '\\';
            sOut += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char sEscape[8];
            std::snprintf(sEscape, sizeof sEscape, "\\u%04x", c);
            sOut += sEscape;
        } else {
            sOut += c;
        }
    }
    return sOut + "\"";
}

std::string MqttTopics_Device(const MqttConfig& c, const std::string& sSerial, const std::string& sLeaf)
{
    // E.g. prefix "vardo", serial "00FA00000001", leaf "availability" gives
    // "vardo/00FA00000001/availability". An empty leaf leaves the trailing slash, which the topic
    // parsers use as a head.
    return c.sPrefix + "/" + sSerial + "/" + sLeaf;
}

std::string MqttTopics_Object(const MqttConfig& c, const std::string& sSerial, std::uint16_t nObject,
                              const char* sLeaf)
{
    // E.g. object 3 with leaf "set" gives "<prefix>/<serial>/3/set".
    return MqttTopics_Device(c, sSerial, std::to_string(nObject) + "/" + sLeaf);
}

namespace {

// The object number between sHead and sTail in the topic.
std::optional<std::uint16_t> NumberBetween(const std::string& sTopic, const std::string& sHead, const std::string& sTail)
{
    // The topic must start with sHead, end with sTail and leave at least one character between
    // them.
    if (sTopic.size() <= sHead.size() + sTail.size() || sTopic.rfind(sHead, 0) != 0 || !sTopic.ends_with(sTail)) {
        return std::nullopt;
    }
    const char* pFirst = sTopic.data() + sHead.size();
    const char* pLast = sTopic.data() + sTopic.size() - sTail.size();
    unsigned n = 0;
    const auto r = std::from_chars(pFirst, pLast, n);
    // The middle must be all digits and lie in 1 to 1000. "vardo/<serial>/3/set" gives 3; "0",
    // "1001", "3a" and "programming_mode" give nothing.
    if (r.ec != std::errc() || r.ptr != pLast || n == 0 || n > 1000) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}

}  // namespace

std::optional<std::uint16_t> MqttTopics_SetObject(const MqttConfig& c, const std::string& sSerial,
                                                  const std::string& sTopic)
{
    return NumberBetween(sTopic, MqttTopics_Device(c, sSerial, ""), "/set");
}

std::optional<ObjectTopic> MqttTopics_ObjectTopic(const MqttConfig& c, const std::string& sSerial,
                                                  const std::string& sTopic)
{
    // A state topic gives the object with an empty component.
    if (const auto n = NumberBetween(sTopic, MqttTopics_Device(c, sSerial, ""), "/state")) {
        return ObjectTopic{*n, ""};
    }
    // Otherwise the topic must look like "<discovery prefix>/<component>/<serial>_<n>/config"; the
    // component is the level after the prefix.
    const std::string sHead = c.sDiscoveryPrefix + "/";
    const auto nSlash = sTopic.find('/', sHead.size());
    if (sTopic.rfind(sHead, 0) != 0 || nSlash == std::string::npos) {
        return std::nullopt;
    }
    const std::string sComponent = sTopic.substr(sHead.size(), nSlash - sHead.size());
    // E.g. "homeassistant/switch/00FA00000001_5/config" gives object 5 with component "switch".
    // The programming-mode config has no number and gives nothing.
    if (const auto n = NumberBetween(sTopic, sTopic.substr(0, nSlash + 1) + sSerial + "_", "/config")) {
        return ObjectTopic{*n, sComponent};
    }
    return std::nullopt;
}

// The retained device record; programming_mode and loaded are JSON booleans and download_counter
// is a number, so these three go through Raw.
std::string MqttTopics_DeviceJson(const DeviceInfo& d)
{
    return JsonObject()
        .Text("address", d.sAddress)
        .Text("serial", d.sSerial)
        .Text("name", d.sName)
        .Raw("programming_mode", d.bProgMode ? "true" : "false")
        .Raw("download_counter", std::to_string(d.nDownloads))
        .Raw("loaded", d.bLoaded ? "true" : "false")
        .Text("application", d.sApplication)
        .Close();
}

// A Switch-kind object becomes a switch when it has the write flag and a binary_sensor when it has
// not. A writable Percent object becomes a number. Every other case, writable or not, is a
// read-only sensor.
const char* MqttTopics_Component(const ObjectInfo& o)
{
    const Kind kind = dpt::DptValue_Info(o.dpt).kind;
    const bool bWritable = (o.nConfig & g_cnFlagWrite) != 0;
    if (kind == Kind::Switch) {
        return bWritable ? "switch" : "binary_sensor";
    }
    if (kind == Kind::Percent && bWritable) {
        return "number";
    }
    return "sensor";
}

std::string MqttTopics_DiscoveryTopic(const MqttConfig& c, const std::string& sSerial, const char* sComponent,
                                      const std::string& sObjectId)
{
    return c.sDiscoveryPrefix + "/" + sComponent + "/" + sSerial + "_" + sObjectId + "/config";
}

Publication MqttTopics_Discovery(const MqttConfig& c, const DeviceInfo& d, const ObjectInfo& o)
{
    const std::string sComponent = MqttTopics_Component(o);
    const std::string sId = std::to_string(o.nNumber);
    JsonObject json;
    // An object with no description is named "Object <n>".
    Common(&json, c, d, o.sDescription.empty() ? "Object " + sId : o.sDescription, d.sSerial + "_" + sId);
    json.Text("state_topic", MqttTopics_Object(c, d.sSerial, o.nNumber, "state"));
    // Only switches and numbers accept commands, so only they get a command topic.
    if (sComponent == "switch" || sComponent == "number") {
        json.Text("command_topic", MqttTopics_Object(c, d.sSerial, o.nNumber, "set"));
    }
    if (sComponent == "switch" || sComponent == "binary_sensor") {
        OnOff(&json, sComponent == "switch");
    }
    if (sComponent == "number") {
        // A writable percentage is shown as a 0 to 100 slider in steps of 1.
        json.Raw("min", "0").Raw("max", "100").Raw("step", "1").Text("unit_of_measurement", "%").Text("mode", "slider");
    }
    if (sComponent == "sensor") {
        SensorKeys(&json, o);
    }
    // The config goes to "<discovery prefix>/<component>/<serial>_<n>/config"; the bridge empties
    // this topic when the object's component changes.
    return {MqttTopics_DiscoveryTopic(c, d.sSerial, sComponent.c_str(), sId), json.Close()};
}

Publication MqttTopics_ProgModeDiscovery(const MqttConfig& c, const DeviceInfo& d)
{
    JsonObject json;
    // A config-category switch on the device's programming_mode topics, with ON and OFF both ways.
    Common(&json, c, d, "Programming mode", d.sSerial + "_programming_mode");
    json.Text("state_topic", MqttTopics_Device(c, d.sSerial, "programming_mode/state"))
        .Text("command_topic", MqttTopics_Device(c, d.sSerial, "programming_mode/set"));
    OnOff(&json, true);
    json.Text("entity_category", "config").Text("icon", "mdi:wrench");
    return {MqttTopics_DiscoveryTopic(c, d.sSerial, "switch", "programming_mode"), json.Close()};
}

}  // namespace vardo::mqtt
