// vardo-mqtt between a daemon on a simulated medium, programmed with the example configuration,
// and Debian's mosquitto broker. The test process runs in a network namespace of its own with
// only lo, so the broker's and the daemon's ports are its own and nothing leaves loopback.
#include "e2e/Daemon.h"
#include "RfSim.h"
#include "support/PollUntil.h"
#include "support/ChildProcess.h"
#include "support/EtsConfig.h"
#include "support/FreePort.h"
#include "support/LoopbackNet.h"
#include "support/Shell.h"
#include "support/SimulatedMedium.h"

#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <mosquitto.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

int g_nNamespace = 77;

class LoopbackOnlyNamespace : public ::testing::Environment {
public:
    void SetUp() override { g_nNamespace = EnterLoopbackOnlyNamespace(); }
};
const auto* g_pEnvironment = ::testing::AddGlobalTestEnvironment(new LoopbackOnlyNamespace);

constexpr std::uint16_t FOREIGN_IA = 0x1207;
const std::string g_csExample = std::string(VARDO_SOURCE_DIR) + "/docs/examples/living-room.json";

std::string ReadFile(const std::string& sPath)
{
    std::ifstream f(sPath);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The test's own MQTT client: remembers the last payload of every topic (retained ones too) and
// every message on the error topics.
class Probe {
public:
    explicit Probe(std::uint16_t nPort)
    {
        m_pMosq = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_pMosq, [](mosquitto* m, void*, int nRc) {
            if (nRc == 0) {
                mosquitto_subscribe(m, nullptr, "#", 1);
            }
        });
        mosquitto_message_callback_set(m_pMosq, [](mosquitto*, void* p, const mosquitto_message* m) {
            auto* self = static_cast<Probe*>(p);
            std::lock_guard lock(self->m_mutex);
            const std::string sPayload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
            self->m_last[m->topic] = sPayload;
            if (std::string(m->topic).ends_with("/error")) {
                self->m_errors.push_back(sPayload);
            }
        });
        mosquitto_publish_callback_set(m_pMosq, [](mosquitto*, void* p, int) { --static_cast<Probe*>(p)->m_nUnacked; });
        mosquitto_reconnect_delay_set(m_pMosq, 1, 1, false);
        // The broker may still be starting.
        PollUntil(10s, [&] { return mosquitto_connect(m_pMosq, "127.0.0.1", nPort, 30) == MOSQ_ERR_SUCCESS; });
        mosquitto_loop_start(m_pMosq);
    }
    // A publication still waiting for the broker's acknowledgement when the client is destroyed
    // is lost, and libmosquitto does not free it: the probe waits for them first. The network
    // thread then ends by itself once the disconnect is through; cancelling it instead can catch
    // it between taking in a message and freeing it.
    ~Probe()
    {
        PollUntil(5s, [&] { return m_nUnacked == 0; });
        mosquitto_disconnect(m_pMosq);
        mosquitto_loop_stop(m_pMosq, false);
        mosquitto_destroy(m_pMosq);
    }
    std::optional<std::string> Last(const std::string& sTopic)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_last.find(sTopic);
        return it == m_last.end() ? std::nullopt : std::optional(it->second);
    }
    bool WaitFor(const std::string& sTopic, const std::string& sPayload, std::chrono::milliseconds timeout = 15s)
    {
        return PollUntil(timeout, [&] { return Last(sTopic) == sPayload; });
    }
    std::map<std::string, std::string> All()
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    std::vector<std::string> Errors()
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    void Forget()
    {
        std::lock_guard lock(m_mutex);
        m_last.clear();
    }
    void Publish(const std::string& sTopic, const std::string& sPayload)
    {
        ++m_nUnacked;
        if (mosquitto_publish(m_pMosq, nullptr, sTopic.c_str(), static_cast<int>(sPayload.size()), sPayload.data(), 1,
                              false) != MOSQ_ERR_SUCCESS) {
            --m_nUnacked;
        }
    }

private:
    mosquitto* m_pMosq = nullptr;
    std::atomic<int> m_nUnacked{0};
    std::mutex m_mutex;
    std::map<std::string, std::string> m_last;
    std::vector<std::string> m_errors;
};

class MqttE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }

    void SetUp() override
    {
        if (g_nNamespace == 77) {
            GTEST_SKIP() << "no private network namespace allowed here";
        }
        ASSERT_EQ(g_nNamespace, 0);
        if (std::system("command -v mosquitto >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no mosquitto here (scripts/install-deps installs it)";
        }
        ASSERT_TRUE(m_medium.Started());
        m_daemon = std::make_unique<Daemon>(std::vector<std::string>{}, nullptr, m_medium.Dir());
        ASSERT_TRUE(Download(g_csExample)) << m_daemon->Trace();
        m_sDir = m_daemon->WorkDir();
        m_nBrokerPort = FreePort();
        std::ofstream(m_sDir + "/mosquitto.conf")
            << "listener " << m_nBrokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        StartBroker();
        std::ofstream(m_sDir + "/mqtt.conf") << "# the test's bridge\nhost = 127.0.0.1\nport = " << m_nBrokerPort
                                             << "\nprefix = vardo\ndpt.4 = 9.001\n";
        m_probe = std::make_unique<Probe>(m_nBrokerPort);
        StartBridge();
        ASSERT_TRUE(PollUntil(20s, [&] {
            for (const auto& [sTopic, sPayload] : m_probe->All()) {
                if (sTopic.ends_with("/availability") && sPayload == "online") {
                    m_sSerial = sTopic.substr(6, sTopic.size() - 6 - 13);
                    return true;
                }
            }
            return false;
        })) << m_bridge->Log();
        ASSERT_TRUE(m_probe->WaitFor(State(4), "0")) << m_bridge->Log();
    }

    // vardo-prog downloads a configuration (the restart that follows activates it).
    bool Download(const std::string& sConfig)
    {
        std::string sOut;
        for (int i = 0; i < 50 && sOut.find("device descriptor") == std::string::npos; ++i) {
            sOut = Shell(std::string(VARDO_PROG_PATH) + " info 2>&1");
            std::this_thread::sleep_for(100ms);
        }
        sOut = Shell(std::string(VARDO_PROG_PATH) + " download " + sConfig + " 2>&1; echo status $?");
        EXPECT_NE(sOut.find("restarting\nstatus 0"), std::string::npos) << sOut;
        return sOut.find("restarting\nstatus 0") != std::string::npos;
    }
    void StartBridge(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{VARDO_MQTT_PATH, "--config", m_sDir + "/mqtt.conf"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_bridge = std::make_unique<Child>(args, m_sDir + "/bridge.log");
    }
    void StartBroker()
    {
        m_broker = std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", m_sDir + "/mosquitto.conf"},
                                           m_sDir + "/mosquitto.log");
    }
    std::string Topic(const std::string& sLeaf) const { return "vardo/" + m_sSerial + "/" + sLeaf; }
    std::string State(int nObject) const { return Topic(std::to_string(nObject) + "/state"); }
    std::string Discovery(const char* sComponent, const std::string& sId) const
    {
        return "homeassistant/" + std::string(sComponent) + "/" + m_sSerial + "_" + sId + "/config";
    }
    // A group value write from a foreign device.
    void Inject(std::uint16_t nGroupAddr, const Bytes& apdu)
    {
        Bytes tpdu{0x00};
        tpdu.insert(tpdu.end(), apdu.begin(), apdu.end());
        m_medium.Sim().inject(ForeignFrame(FOREIGN_IA, 0xE0, nGroupAddr, tpdu));
    }
    // The TPDUs the daemon's stick sent to a group address so far.
    std::vector<Bytes> SentTo(std::uint16_t nGroupAddr)
    {
        std::vector<Bytes> tpdus;
        for (const auto& f : m_medium.Sim().waitFrames(0, 0)) {
            const auto& b = f.frame;
            if (f.origin == 0 && b.size() > 19 && (b[16] << 8 | b[17]) == nGroupAddr) {
                tpdus.emplace_back(b.begin() + 19, b.end());
            }
        }
        return tpdus;
    }
    std::string Logs() { return m_bridge->Log() + "\n--- daemon\n" + (m_daemon ? m_daemon->Trace() : ""); }

    SimulatedMedium m_medium{1};
    std::unique_ptr<Daemon> m_daemon;
    std::string m_sDir;
    std::uint16_t m_nBrokerPort = 0;
    std::unique_ptr<Child> m_broker;
    std::unique_ptr<Probe> m_probe;
    std::unique_ptr<Child> m_bridge;
    std::string m_sSerial;
};

// Group writes on the medium become typed, retained states; a set reaches the medium as a group
// write with the value typed.
TEST_F(MqttE2eTest, GroupWritesBecomeTypedStatesAndSetsReachTheMedium)
{
    EXPECT_TRUE(m_probe->WaitFor(State(1), "OFF"));
    EXPECT_TRUE(m_probe->WaitFor(State(3), "0"));
    Inject(EtsGroupAddr(1, 0, 1), {0x81});
    EXPECT_TRUE(m_probe->WaitFor(State(1), "ON")) << Logs();
    Inject(EtsGroupAddr(1, 1, 1), {0x80, 0x80});
    EXPECT_TRUE(m_probe->WaitFor(State(3), "50.2")) << Logs();

    // Retained: a client that comes later gets the states at once.
    Probe late(m_nBrokerPort);
    EXPECT_TRUE(late.WaitFor(State(3), "50.2"));

    m_probe->Publish(Topic("1/set"), "OFF");
    EXPECT_TRUE(PollUntil(10s, [&] { return SentTo(EtsGroupAddr(1, 0, 1)) == std::vector<Bytes>{{0x00, 0x80}}; }))
        << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(1), "OFF"));
    // The blind position has no transmit flag: the device takes the value, nothing is sent.
    m_probe->Publish(Topic("3/set"), "25");
    EXPECT_TRUE(m_probe->WaitFor(State(3), "25.1")) << Logs();
    EXPECT_TRUE(SentTo(EtsGroupAddr(1, 1, 1)).empty());
    m_probe->Publish(Topic("programming_mode/set"), "ON");
    EXPECT_TRUE(m_probe->WaitFor(Topic("programming_mode/state"), "ON")) << Logs();
    EXPECT_NE(m_probe->Last(Topic("device")).value_or("").find("\"programming_mode\":true"), std::string::npos);
}

// Each discovery payload carries the keys Home Assistant requires for its component, and the
// components follow the datapoint types and flags.
TEST_F(MqttE2eTest, DiscoveryPayloadsCarryTheKeysHomeAssistantRequires)
{
    struct Expected {
        const char* sComponent;
        std::string sId;
        std::vector<std::string> keys;
        std::map<std::string, std::string> values;  // string members
    };
    const std::vector<std::string> common = {"name", "unique_id", "availability_topic", "device", "state_topic"};
    const std::vector<Expected> expected = {
        {"switch", "1", {"command_topic", "payload_on", "payload_off"}, {{"name", "Ceiling light on/off"}}},
        {"binary_sensor", "2", {"payload_on", "payload_off"}, {{"name", "Ceiling light status"}}},
        {"number", "3", {"command_topic", "min", "max", "step"}, {{"unit_of_measurement", "%"}}},
        {"sensor", "4", {"device_class", "unit_of_measurement"}, {{"device_class", "temperature"},
                                                                  {"unit_of_measurement", "\xC2\xB0" "C"}}},
        {"switch", "programming_mode", {"command_topic", "entity_category"}, {{"name", "Programming mode"}}},
    };
    for (const auto& e : expected) {
        const std::string sTopic = Discovery(e.sComponent, e.sId);
        ASSERT_TRUE(PollUntil(10s, [&] { return m_probe->Last(sTopic).has_value(); })) << sTopic << Logs();
        const std::string sPayload = *m_probe->Last(sTopic);
        std::unique_ptr<json_value, void (*)(json_value*)> root(json_parse(sPayload.c_str(), sPayload.size()),
                                                                json_value_free);
        ASSERT_TRUE(root && root->type == json_object) << sPayload;
        std::map<std::string, const json_value*> members;
        for (unsigned i = 0; i < root->u.object.length; ++i) {
            members[root->u.object.values[i].name] = root->u.object.values[i].value;
        }
        auto keys = common;
        keys.insert(keys.end(), e.keys.begin(), e.keys.end());
        for (const auto& sKey : keys) {
            EXPECT_TRUE(members.count(sKey)) << sTopic << " lacks " << sKey << ": " << sPayload;
        }
        for (const auto& [sKey, sValue] : e.values) {
            ASSERT_TRUE(members.count(sKey) && members[sKey]->type == json_string) << sKey << " in " << sPayload;
            EXPECT_EQ(members[sKey]->u.string.ptr, sValue) << sTopic;
        }
        EXPECT_EQ(std::string(members["unique_id"]->u.string.ptr), m_sSerial + "_" + e.sId);
        const json_value* device = members["device"];
        ASSERT_EQ(device->type, json_object);
        std::set<std::string> deviceKeys;
        for (unsigned i = 0; i < device->u.object.length; ++i) {
            deviceKeys.insert(device->u.object.values[i].name);
        }
        EXPECT_EQ(deviceKeys, (std::set<std::string>{"identifiers", "name", "manufacturer", "model", "sw_version"}));
    }
    EXPECT_NE(m_probe->Last(Topic("device")).value_or("").find("\"address\":\"1.1.20\""), std::string::npos)
        << m_probe->Last(Topic("device")).value_or("none");
}

// A payload that does not fit is refused with a log line and an error message, and nothing is
// written: the states stay and nothing goes on the medium.
TEST_F(MqttE2eTest, BadPayloadsAreRefusedAndNothingIsWritten)
{
    struct Case {
        std::string sLeaf;
        std::string sPayload;
        std::string sWhy;
    };
    const std::vector<Case> cases = {
        {"1/set", "MAYBE", "expected ON or OFF for DPT 1, 1 byte"},
        {"1/set", "", "expected ON or OFF"},
        {"3/set", "150", "expected a percentage from 0 to 100"},
        {"3/set", "half", "expected a percentage from 0 to 100"},
        {"4/set", "20", "object 4 has no write flag"},
        {"9/set", "1", "object 9 is not configured"},
        {"programming_mode/set", "2", "expected ON or OFF"},
    };
    for (const auto& c : cases) {
        const std::size_t nErrors = m_probe->Errors().size();
        m_probe->Publish(Topic(c.sLeaf), c.sPayload);
        ASSERT_TRUE(PollUntil(10s, [&] { return m_probe->Errors().size() > nErrors; })) << c.sLeaf << Logs();
        EXPECT_NE(m_probe->Errors().back().find(c.sWhy), std::string::npos) << m_probe->Errors().back();
        EXPECT_NE(m_bridge->Log().find("refused '" + c.sPayload + "'"), std::string::npos) << m_bridge->Log();
    }
    EXPECT_EQ(m_probe->Last(State(1)), "OFF");
    EXPECT_EQ(m_probe->Last(State(3)), "0");
    EXPECT_EQ(m_probe->Last(Topic("programming_mode/state")), "OFF");
    EXPECT_TRUE(SentTo(EtsGroupAddr(1, 0, 1)).empty());
    EXPECT_TRUE(SentTo(EtsGroupAddr(1, 1, 1)).empty());
}

// The broker restarts (retained messages lost) while a value changes, then the daemon restarts
// (its values start again): the states follow each time, nothing stale, nothing lost.
TEST_F(MqttE2eTest, BrokerAndDaemonRestartsLeaveNoStaleOrLostState)
{
    Inject(EtsGroupAddr(1, 1, 1), {0x80, 0x80});
    ASSERT_TRUE(m_probe->WaitFor(State(3), "50.2")) << Logs();

    m_broker->Stop(SIGKILL);
    m_probe->Forget();
    Inject(EtsGroupAddr(1, 1, 1), {0x80, 0xFF});  // while the broker is away
    Inject(EtsGroupAddr(1, 0, 1), {0x81});
    StartBroker();
    EXPECT_TRUE(m_probe->WaitFor(State(3), "100", 30s)) << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(1), "ON"));
    EXPECT_TRUE(m_probe->WaitFor(Topic("availability"), "online"));
    EXPECT_TRUE(m_probe->Last(Discovery("sensor", "4")).has_value());

    // The daemon ends (availability goes offline) and a new process starts on the same images.
    m_daemon->Signal(SIGTERM);
    ASSERT_TRUE(m_daemon->WaitExit());
    EXPECT_TRUE(m_probe->WaitFor(Topic("availability"), "offline")) << Logs();
    const std::string sOldDir = m_daemon->WorkDir();
    auto again = std::make_unique<Daemon>(
        std::vector<std::string>{},
        Daemon_ImagesOf(sOldDir),
        m_medium.Dir());
    EXPECT_TRUE(m_probe->WaitFor(Topic("availability"), "online", 30s)) << Logs() << again->Trace();
    EXPECT_TRUE(m_probe->WaitFor(State(3), "0")) << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(1), "OFF"));
    Inject(EtsGroupAddr(1, 1, 1), {0x80, 0x40});
    EXPECT_TRUE(m_probe->WaitFor(State(3), "25.1")) << Logs() << again->Trace();
    m_bridge.reset();
    m_daemon.reset();
}

// A new download without the temperature object removes its discovery topic and its state,
// whether the bridge runs during the download or starts after it.
TEST_F(MqttE2eTest, ANewDownloadRemovesAVanishedObject)
{
    ASSERT_TRUE(m_probe->Last(Discovery("sensor", "4")).has_value());
    std::string sConfig = ReadFile(g_csExample);
    const auto nObject4 = sConfig.find(",\n    {\"number\": 4");
    const auto nEnd = sConfig.find("}\n  ],", nObject4);
    sConfig.erase(nObject4, nEnd + 1 - nObject4);
    const auto nAssoc = sConfig.find(",\n    {\"group_address\": \"1/2/1\"");
    sConfig.erase(nAssoc, sConfig.find('}', nAssoc) + 1 - nAssoc);
    const std::string sThree = m_sDir + "/three-objects.json";
    std::ofstream(sThree) << sConfig;

    m_bridge.reset();
    ASSERT_TRUE(Download(sThree)) << sConfig;
    StartBridge();
    EXPECT_TRUE(m_probe->WaitFor(Discovery("sensor", "4"), "", 20s)) << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(4), ""));

    ASSERT_TRUE(Download(g_csExample));
    EXPECT_TRUE(PollUntil(20s, [&] { return !m_probe->Last(Discovery("sensor", "4")).value_or("").empty(); }))
        << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(4), "0"));
    ASSERT_TRUE(Download(sThree));
    EXPECT_TRUE(m_probe->WaitFor(Discovery("sensor", "4"), "", 20s)) << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(4), ""));
    EXPECT_FALSE(m_probe->Last(Discovery("switch", "1")).value_or("").empty());
    EXPECT_NE(m_bridge->Log().find("new configuration"), std::string::npos);
}

// A bridge that starts while the broker is away connects when it comes (here over MQTT 5); its
// command line answers --help and --version at once and refuses a wrong setting before
// connecting.
TEST_F(MqttE2eTest, BridgeStartedBeforeTheBrokerConnectsWhenItComes)
{
    m_bridge.reset();
    m_broker->Stop(SIGKILL);
    m_probe->Forget();
    std::filesystem::remove(m_sDir + "/bridge.log");
    StartBridge({"--protocol", "5"});
    ASSERT_TRUE(PollUntil(20s, [&] { return m_bridge->Log().find("4 objects") != std::string::npos; })) << Logs();
    StartBroker();
    EXPECT_TRUE(m_probe->WaitFor(Topic("availability"), "online", 30s)) << Logs();
    EXPECT_TRUE(m_probe->WaitFor(State(1), "OFF"));
    m_probe->Publish(Topic("1/set"), "ON");
    EXPECT_TRUE(m_probe->WaitFor(State(1), "ON")) << Logs();
    // A bridge that is stopped says so.
    m_bridge->Stop(SIGTERM);
    EXPECT_TRUE(m_probe->WaitFor(Topic("availability"), "offline")) << Logs();

    const std::string sMqtt = std::string(VARDO_MQTT_PATH) + " ";
    const std::string sHelp = Shell(sMqtt + "--help 2>/dev/null; echo status $?");
    EXPECT_EQ(sHelp.rfind("usage: vardo-mqtt", 0), 0u) << sHelp;
    EXPECT_TRUE(sHelp.ends_with("status 0\n")) << sHelp;
    EXPECT_EQ(Shell(sMqtt + "--version 2>&1; echo status $?").rfind("vardo-mqtt ", 0), 0u);
    const std::string sBad = Shell(sMqtt + "--config /dev/null --port 0 2>&1 >/dev/null; echo status $?");
    EXPECT_EQ(sBad.rfind("vardo-mqtt: --port: 'port' must be a port number from 1 to 65535, not '0'\n", 0), 0u) << sBad;
    EXPECT_TRUE(sBad.ends_with("status 2\n")) << sBad;
}

// vardo-obj on the same device: values typed, the table of objects with their group
// addresses, objects by group address, and failures that say why.
TEST_F(MqttE2eTest, VardoObjShowsTypedValuesAndFailsInWords)
{
    const std::string sObj = std::string(VARDO_OBJ_PATH) + " ";
    EXPECT_EQ(Shell(sObj + "set 3 50 --no-send 2>&1; echo status $?"), "status 0\n");
    EXPECT_EQ(Shell(sObj + "get 3 2>&1"), "object 3: 50.2 (DPT 5, valid)\n");
    const std::string sList = Shell(sObj + "list 2>&1; echo status $?");
    EXPECT_NE(sList.find("4    1/2/1                9       CR--T- Room temperature"), std::string::npos) << sList;
    EXPECT_NE(sList.find("status 0"), std::string::npos) << sList;
    EXPECT_EQ(Shell(sObj + "write 1/0/1 on 2>&1; echo status $?"), "status 0\n");
    EXPECT_TRUE(PollUntil(10s, [&] { return SentTo(EtsGroupAddr(1, 0, 1)) == std::vector<Bytes>{{0x00, 0x81}}; }));
    EXPECT_EQ(Shell(sObj + "read 1/0/1 2>&1"), "object 1: ON (DPT 1, valid)\n");
    EXPECT_EQ(Shell(sObj + "set 3 60 2>&1; echo status $?"),
              "vardo-obj: object 3 has no transmit flag: nothing would be sent (--no-send stores the value only)\n"
              "status 1\n");
    EXPECT_EQ(Shell(sObj + "get 9 2>&1; echo status $?"),
              "vardo-obj: the device has no configured object there; download a configuration first "
              "(vardo-prog download FILE)\nstatus 1\n");
    EXPECT_EQ(Shell(sObj + "read 7/7/7 2>&1; echo status $?"), "vardo-obj: no object is associated with 7/7/7\nstatus 1\n");
    EXPECT_NE(Shell(sObj + "params 0 1 2>&1; echo status $?").find("indexes start at 1"), std::string::npos);
    EXPECT_EQ(Shell(sObj + "params 1 2 2>&1"), "parameter 1: 0x01\nparameter 2: 0x00\n");
    EXPECT_NE(Shell(sObj + "--help; echo status $?").find("status 0"), std::string::npos);
    EXPECT_NE(Shell(sObj + "--version; echo status $?").rfind("vardo-obj ", 0), std::string::npos);
}

}  // namespace
