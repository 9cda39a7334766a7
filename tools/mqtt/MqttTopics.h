// What vardo-mqtt publishes: topic names, the device record and the Home Assistant discovery
// payloads, derived from an object's datapoint type and flags. Pure text, no connection.
#pragma once

#include "DptValue.h"
#include "MqttConfig.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vardo::mqtt {

// A configured group object as the object server describes it.
struct ObjectInfo {
    std::uint16_t nNumber = 0;
    std::uint8_t nConfig = 0;  // group object table config byte: 0x10 write, 0x40 transmit
    dpt::Dpt dpt;
    std::string sDescription;
    bool operator==(const ObjectInfo&) const = default;
};

struct DeviceInfo {
    std::string sSerial;        // twelve hex digits
    std::string sAddress;       // individual address, "1.1.20"
    std::string sName;          // friendly name
    std::string sApplication;   // "00FA:0001 v1"
    bool bProgMode = false;
    std::uint16_t nDownloads = 0;
    std::uint16_t nStatus = 0;  // server item 53: application running, tables loaded, ...
    bool bLoaded = false;       // the tables are loaded
    std::size_t nConfigured = 0;  // server item 39: objects with the communication flag
};

constexpr std::uint8_t g_cnFlagWrite = 0x10;

struct Publication {
    std::string sTopic;
    std::string sPayload;
};

// PREFIX/<serial>/<leaf>, e.g. leaf "3/state" or "availability".
std::string MqttTopics_Device(const MqttConfig& c, const std::string& sSerial, const std::string& sLeaf);
std::string MqttTopics_Object(const MqttConfig& c, const std::string& sSerial, std::uint16_t nObject,
                              const char* sLeaf);
// The object number of PREFIX/<serial>/<object>/set, or nothing.
std::optional<std::uint16_t> MqttTopics_SetObject(const MqttConfig& c, const std::string& sSerial,
                                                  const std::string& sTopic);

// A retained topic the bridge publishes for an object: its state (component empty) or its
// discovery config (the component); nothing for any other topic.
struct ObjectTopic {
    std::uint16_t nObject = 0;
    std::string sComponent;
    bool operator==(const ObjectTopic&) const = default;
};
std::optional<ObjectTopic> MqttTopics_ObjectTopic(const MqttConfig& c, const std::string& sSerial,
                                                  const std::string& sTopic);

std::string MqttTopics_DeviceJson(const DeviceInfo& d);
// Home Assistant's component for the object ("switch", "sensor", ...).
const char* MqttTopics_Component(const ObjectInfo& o);
Publication MqttTopics_Discovery(const MqttConfig& c, const DeviceInfo& d, const ObjectInfo& o);
std::string MqttTopics_DiscoveryTopic(const MqttConfig& c, const std::string& sSerial, const char* sComponent,
                                      const std::string& sObjectId);
// The programming-mode switch.
Publication MqttTopics_ProgModeDiscovery(const MqttConfig& c, const DeviceInfo& d);
std::string MqttTopics_Json(const std::string& s);

}  // namespace vardo::mqtt
