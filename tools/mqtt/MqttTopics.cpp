#include "MqttTopics.h"

#include <charconv>
#include <cstdio>

namespace vardo::mqtt {

namespace {

using dpt::Kind;

std::string Member(const char* sKey, const std::string& sJsonValue)
{
    return "\"" + std::string(sKey) + "\":" + sJsonValue;
}

std::string DeviceBlock(const DeviceInfo& d)
{
    return Member("device", "{" + Member("identifiers", "[" + MqttTopics_Json(d.sSerial) + "]") + "," +
                                Member("name", MqttTopics_Json(d.sName)) + "," +
                                Member("manufacturer", MqttTopics_Json("Vardo")) + "," +
                                Member("model", MqttTopics_Json("KNX RF device")) + "," +
                                Member("sw_version", MqttTopics_Json(d.sApplication)) + "}");
}

// Keys every entity carries: name, ids, availability, the device.
std::string Common(const MqttConfig& c, const DeviceInfo& d, const std::string& sName, const std::string& sId)
{
    return Member("name", MqttTopics_Json(sName)) + "," + Member("unique_id", MqttTopics_Json(sId)) + "," +
           Member("object_id", MqttTopics_Json(sId)) + "," +
           Member("availability_topic", MqttTopics_Json(MqttTopics_Device(c, d.sSerial, "availability"))) + "," +
           DeviceBlock(d);
}

struct SensorClass {
    dpt::Dpt dpt;
    const char* sDeviceClass;
};
constexpr SensorClass g_caSensorClasses[] = {
    {{9, 1}, "temperature"},
    {{9, 4}, "illuminance"},
    {{9, 7}, "humidity"},
};

std::string SensorKeys(const ObjectInfo& o)
{
    const dpt::TypeInfo info = dpt::DptValue_Info(o.dpt);
    std::string s;
    for (const auto& row : g_caSensorClasses) {
        if (row.dpt == o.dpt) {
            s += "," + Member("device_class", MqttTopics_Json(row.sDeviceClass));
        }
    }
    if (*info.sUnit != '\0') {
        s += "," + Member("unit_of_measurement", MqttTopics_Json(info.sUnit));
    }
    const bool bNumeric = info.kind == Kind::Percent || info.kind == Kind::Unsigned || info.kind == Kind::Signed ||
                          info.kind == Kind::Float16 || info.kind == Kind::Float32;
    if (bNumeric) {
        s += "," + Member("state_class", MqttTopics_Json("measurement"));
    }
    return s;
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
    return c.sPrefix + "/" + sSerial + "/" + sLeaf;
}

std::string MqttTopics_Object(const MqttConfig& c, const std::string& sSerial, std::uint16_t nObject,
                              const char* sLeaf)
{
    return MqttTopics_Device(c, sSerial, std::to_string(nObject) + "/" + sLeaf);
}

namespace {

// The object number between sHead and sTail in the topic.
std::optional<std::uint16_t> NumberBetween(const std::string& sTopic, const std::string& sHead, const std::string& sTail)
{
    if (sTopic.size() <= sHead.size() + sTail.size() || sTopic.rfind(sHead, 0) != 0 || !sTopic.ends_with(sTail)) {
        return std::nullopt;
    }
    const char* pFirst = sTopic.data() + sHead.size();
    const char* pLast = sTopic.data() + sTopic.size() - sTail.size();
    unsigned n = 0;
    const auto r = std::from_chars(pFirst, pLast, n);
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
    if (const auto n = NumberBetween(sTopic, MqttTopics_Device(c, sSerial, ""), "/state")) {
        return ObjectTopic{*n, ""};
    }
    const std::string sHead = c.sDiscoveryPrefix + "/";
    const auto nSlash = sTopic.find('/', sHead.size());
    if (sTopic.rfind(sHead, 0) != 0 || nSlash == std::string::npos) {
        return std::nullopt;
    }
    const std::string sComponent = sTopic.substr(sHead.size(), nSlash - sHead.size());
    if (const auto n = NumberBetween(sTopic, sTopic.substr(0, nSlash + 1) + sSerial + "_", "/config")) {
        return ObjectTopic{*n, sComponent};
    }
    return std::nullopt;
}

std::string MqttTopics_DeviceJson(const DeviceInfo& d)
{
    return "{" + Member("address", MqttTopics_Json(d.sAddress)) + "," + Member("serial", MqttTopics_Json(d.sSerial)) +
           "," + Member("name", MqttTopics_Json(d.sName)) + "," +
           Member("programming_mode", d.bProgMode ? "true" : "false") + "," +
           Member("download_counter", std::to_string(d.nDownloads)) + "," +
           Member("loaded", d.bLoaded ? "true" : "false") + "," +
           Member("application", MqttTopics_Json(d.sApplication)) + "}";
}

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
    const char* sComponent = MqttTopics_Component(o);
    const std::string sId = std::to_string(o.nNumber);
    const std::string sName = o.sDescription.empty() ? "Object " + sId : o.sDescription;
    std::string s = "{" + Common(c, d, sName, d.sSerial + "_" + sId) + "," +
                    Member("state_topic", MqttTopics_Json(MqttTopics_Object(c, d.sSerial, o.nNumber, "state")));
    const std::string sComponentName = sComponent;
    if (sComponentName == "switch" || sComponentName == "number") {
        s += "," + Member("command_topic", MqttTopics_Json(MqttTopics_Object(c, d.sSerial, o.nNumber, "set")));
    }
    if (sComponentName == "switch" || sComponentName == "binary_sensor") {
        s += "," + Member("payload_on", "\"ON\"") + "," + Member("payload_off", "\"OFF\"");
    }
    if (sComponentName == "switch") {
        s += "," + Member("state_on", "\"ON\"") + "," + Member("state_off", "\"OFF\"");
    }
    if (sComponentName == "number") {
        s += "," + Member("min", "0") + "," + Member("max", "100") + "," + Member("step", "1") + "," +
             Member("unit_of_measurement", "\"%\"") + "," + Member("mode", "\"slider\"");
    }
    if (sComponentName == "sensor") {
        s += SensorKeys(o);
    }
    return {MqttTopics_DiscoveryTopic(c, d.sSerial, sComponent, sId), s + "}"};
}

Publication MqttTopics_ProgModeDiscovery(const MqttConfig& c, const DeviceInfo& d)
{
    const std::string sId = d.sSerial + "_programming_mode";
    const std::string s =
        "{" + Common(c, d, "Programming mode", sId) + "," +
        Member("state_topic", MqttTopics_Json(MqttTopics_Device(c, d.sSerial, "programming_mode/state"))) + "," +
        Member("command_topic", MqttTopics_Json(MqttTopics_Device(c, d.sSerial, "programming_mode/set"))) + "," +
        Member("payload_on", "\"ON\"") + "," + Member("payload_off", "\"OFF\"") + "," +
        Member("state_on", "\"ON\"") + "," + Member("state_off", "\"OFF\"") + "," +
        Member("entity_category", "\"config\"") + "," + Member("icon", "\"mdi:wrench\"") + "}";
    return {MqttTopics_DiscoveryTopic(c, d.sSerial, "switch", "programming_mode"), s};
}

}  // namespace vardo::mqtt
