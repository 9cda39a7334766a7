/*
 * Tests the functions that turn a device and its group objects into Home Assistant discovery
 * messages and MQTT topics, and that read such topics back. Device() gives one DeviceInfo whose
 * serial forms every topic and whose name holds quotes, so payloads must escape them. The cases
 * cover the component picked for a type and a config byte, and the discovery topic and payload
 * under default and custom prefixes. They also cover the set and retained topics recognised for
 * one serial, and the device JSON record.
 */
#include "MqttTopics.h"

#include <gtest/gtest.h>

namespace {

using namespace vardo::mqtt;
using vardo::dpt::Dpt;

DeviceInfo Device()
{
    DeviceInfo d;
    d.sSerial = "00FA00000001";
    d.sAddress = "1.1.20";
    d.sName = "Living \"room\"";
    d.sApplication = "00FA:0001 v1";
    return d;
}

struct ComponentCase {
    const char* sName;
    Dpt dpt;
    std::uint8_t nConfig;
    const char* sComponent;
};

void PrintTo(const ComponentCase& c, std::ostream* pOut) { *pOut << c.sName; }

class MqttComponent : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(MqttComponent, FollowsTypeAndFlags)
{
    // The braces build object 1 with the case's config byte and type and an empty name; only the
    // component string is checked.
    EXPECT_STREQ(MqttTopics_Component({1, GetParam().nConfig, GetParam().dpt, ""}), GetParam().sComponent);
}

// With type 1.1, only the config byte differs between switch and binary_sensor; with 5.1, it alone
// decides between number and sensor. Type 5.10 stays a sensor under the same byte as
// WritablePercent, and an unknown type falls back to sensor.
INSTANTIATE_TEST_SUITE_P(
    Objects, MqttComponent,
    ::testing::Values(ComponentCase{"WritableSwitch", {1, 1}, 0x5F, "switch"},
                      ComponentCase{"StatusSwitch", {1, 1}, 0x4F, "binary_sensor"},
                      ComponentCase{"MainNumberOneAlone", {1, 0}, 0x14, "switch"},
                      ComponentCase{"WritablePercent", {5, 1}, 0x97, "number"},
                      ComponentCase{"ReadOnlyPercent", {5, 1}, 0x4C, "sensor"},
                      ComponentCase{"Counter", {5, 10}, 0x97, "sensor"},
                      ComponentCase{"Temperature", {9, 1}, 0x5F, "sensor"},
                      ComponentCase{"Float", {14, 56}, 0x4C, "sensor"},
                      ComponentCase{"Text", {16, 0}, 0x4C, "sensor"},
                      ComponentCase{"Unknown", {232, 600}, 0x5F, "sensor"}),
    [](const auto& info) { return std::string(info.param.sName); });

struct SensorCase {
    Dpt dpt;
    std::string sKeys;  // what the payload carries, or "" for neither class nor unit
};

TEST(MqttDiscovery, SensorClassesAndUnits)
{
    // A default MqttConfig puts discovery under homeassistant and states under vardo, as the
    // expected topics show.
    const MqttConfig c;
    // Types 9.001, 9.004 and 9.007 carry a device class and a unit, while 9.000 and 14.000 carry
    // neither key.
    for (const SensorCase& s : {SensorCase{{9, 1}, R"("device_class":"temperature","unit_of_measurement":"°C")"},
                                SensorCase{{9, 4}, R"("device_class":"illuminance","unit_of_measurement":"lx")"},
                                SensorCase{{9, 7}, R"("device_class":"humidity","unit_of_measurement":"%")"},
                                SensorCase{{9, 0}, ""}, SensorCase{{14, 0}, ""}}) {
        const auto p = MqttTopics_Discovery(c, Device(), {4, 0x4D, s.dpt, "Room"});
        EXPECT_EQ(p.sTopic, "homeassistant/sensor/00FA00000001_4/config");
        if (s.sKeys.empty()) {
            EXPECT_EQ(p.sPayload.find("device_class"), std::string::npos) << p.sPayload;
            EXPECT_EQ(p.sPayload.find("unit_of_measurement"), std::string::npos) << p.sPayload;
        } else {
            EXPECT_NE(p.sPayload.find(s.sKeys), std::string::npos) << p.sPayload;
        }
        EXPECT_NE(p.sPayload.find(R"("state_topic":"vardo/00FA00000001/4/state")"), std::string::npos);
    }
}

TEST(MqttDiscovery, SwitchWithItsDeviceAndEscapedNames)
{
    MqttConfig c;
    c.sPrefix = "knx";
    c.sDiscoveryPrefix = "ha";
    // Custom prefixes replace both topic roots, and the backslash in the object's name comes out
    // doubled in the JSON.
    const auto p = MqttTopics_Discovery(c, Device(), {1, 0x5F, {1, 1}, "Ceiling \\ light"});
    EXPECT_EQ(p.sTopic, "ha/switch/00FA00000001_1/config");
    // The whole payload is compared, so the key order and the device block are fixed. The quotes
    // of the device name come out escaped.
    EXPECT_EQ(p.sPayload,
              R"({"name":"Ceiling \\ light","unique_id":"00FA00000001_1","object_id":"00FA00000001_1",)"
              R"("availability_topic":"knx/00FA00000001/availability","device":{"identifiers":["00FA00000001"],)"
              R"("name":"Living \"room\"","manufacturer":"Vardo","model":"KNX RF device","sw_version":"00FA:0001 v1"},)"
              R"("state_topic":"knx/00FA00000001/1/state","command_topic":"knx/00FA00000001/1/set",)"
              R"("payload_on":"ON","payload_off":"OFF","state_on":"ON","state_off":"OFF"})");
    // An empty object name becomes "Object" followed by the object number.
    EXPECT_NE(MqttTopics_Discovery(c, Device(), {2, 0x5F, {1, 1}, ""}).sPayload.find(R"("name":"Object 2")"),
              std::string::npos);
}

TEST(MqttTopics, SetAndRetainedTopicsAreRecognised)
{
    const MqttConfig c;
    const std::string s = "00FA00000001";
    // Only prefix/serial/N/set, with N written in digits from 1 to 1000, yields N. A zero, too
    // large, empty or non-numeric number is refused, and so are another serial, a state topic and
    // another prefix.
    EXPECT_EQ(MqttTopics_SetObject(c, s, "vardo/00FA00000001/3/set"), 3);
    EXPECT_EQ(MqttTopics_SetObject(c, s, "vardo/00FA00000001/1000/set"), 1000);
    for (const char* sBad : {"vardo/00FA00000001/0/set", "vardo/00FA00000001/1001/set", "vardo/00FA00000001//set",
                             "vardo/00FA00000002/3/set", "vardo/00FA00000001/3/state", "vardo/00FA00000001/3a/set",
                             "vardo/00FA00000001/programming_mode/set", "other/00FA00000001/3/set"}) {
        EXPECT_FALSE(MqttTopics_SetObject(c, s, sBad)) << sBad;
    }
    // ObjectTopic reads back the object of a state topic with an empty component, and the object
    // of a discovery config topic with its component, for example sensor.
    EXPECT_EQ(MqttTopics_ObjectTopic(c, s, "vardo/00FA00000001/4/state"), (ObjectTopic{4, ""}));
    EXPECT_EQ(MqttTopics_ObjectTopic(c, s, "homeassistant/sensor/00FA00000001_4/config"), (ObjectTopic{4, "sensor"}));
    for (const char* sOther : {"homeassistant/switch/00FA00000001_programming_mode/config",
                               "homeassistant/sensor/00FA00000002_4/config", "vardo/00FA00000001/device",
                               "homeassistant/sensor/00FA00000001_4/state", "vardo/00FA00000001/x/state"}) {
        EXPECT_FALSE(MqttTopics_ObjectTopic(c, s, sOther)) << sOther;
    }
}

TEST(MqttTopics, DeviceRecord)
{
    DeviceInfo d = Device();
    d.bProgMode = true;
    d.nDownloads = 6;
    d.bLoaded = true;
    EXPECT_EQ(MqttTopics_DeviceJson(d),
              R"({"address":"1.1.20","serial":"00FA00000001","name":"Living \"room\"","programming_mode":true,)"
              R"("download_counter":6,"loaded":true,"application":"00FA:0001 v1"})");
    EXPECT_EQ(MqttTopics_Json(std::string("a\x01" "b")), "\"a\\u0001b\"");
}

}  // namespace
