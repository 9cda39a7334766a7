// vardo-mqtt: the device's group objects in MQTT and Home Assistant. An object-server client
// on one side, an MQTT client (libmosquitto) on the other: values are published as typed,
// retained states, "set" topics are written to the objects, and discovery payloads let Home
// Assistant find the device by itself. The MQTT library's thread only queues what arrives;
// everything else runs on the main thread.
#include "DptValue.h"
#include "MqttConfig.h"
#include "MqttTopics.h"
#include "ObjSrvClient.h"
#include "VardoVersion.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace vardo;
using namespace vardo::mqtt;
using Clock = std::chrono::steady_clock;

namespace {

// Each object-server request waits at most this long for its answer.
constexpr auto g_cAnswerTimeout = 3s;
constexpr auto g_cItemPoll = 250ms;         // download counter and status flags
constexpr auto g_cFirstBackOff = 500ms;     // object-server reconnects, doubling
constexpr auto g_cLastBackOff = 30s;
constexpr int g_cnKeepAlive = 30;
constexpr auto g_cOfflineWait = 2s;
// Upper end of the object number range read from the server; NumberBetween rejects numbers above
// the same bound.
constexpr std::uint16_t g_cnMaxObjects = 1000;
constexpr std::uint8_t g_cnFlagTransmit = 0x40;
// An error code the value read accepts instead of failing the sync.
constexpr std::uint8_t g_cnErrorNothing = 2;

// Set only by the SIGTERM and SIGINT handlers; every loop in Run checks it.
volatile std::sig_atomic_t g_bQuit = 0;

// Prefixes each line with "vardo-mqtt: " and ends it with a newline on stderr. The MQTT library's
// callbacks call it from their own thread.
void Log(const char* sFormat, ...)
{
    std::va_list args;
    va_start(args, sFormat);
    std::fputs("vardo-mqtt: ", stderr);
    std::vfprintf(stderr, sFormat, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// What the MQTT library's thread hands to the main thread.
struct Event {
    // When true, sTopic and sPayload are empty.
    bool bConnected = false;  // a (re)connect; otherwise a message
    std::string sTopic;
    std::string sPayload;
};

// Filled by the MQTT library's thread; a byte in the pipe wakes the main thread's poll.
struct Inbox {
    std::mutex mutex;
    std::deque<Event> events;
    // Written by the publish callback on the library's thread; Run's shutdown compares it with the
    // message id of the final "offline" publication.
    std::atomic<int> nPublished{0};  // the message id the broker acknowledged last
    int pWake[2] = {-1, -1};
    Inbox()
    {
        // Non-blocking, so Wake never blocks on a full pipe and Drain stops once the pipe is
        // empty. On failure both ends are -1 and are never closed.
        if (pipe2(pWake, O_NONBLOCK | O_CLOEXEC) != 0) {
            pWake[0] = pWake[1] = -1;
        }
    }
    ~Inbox()
    {
        for (int fd : pWake) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void Wake()
    {
        const char c = 0;
        [[maybe_unused]] const ssize_t n = write(pWake[1], &c, 1);  // a full pipe wakes anyway
    }
    // The lock is released before the wake-up byte is written, so the main thread never waits on
    // the mutex after poll returns.
    void Push(Event e)
    {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
        Wake();
    }
    // Empties the pipe so that the next poll blocks until a new event; the events themselves stay
    // in the queue for Take.
    void Drain()
    {
        char buf[64];
        while (read(pWake[0], buf, sizeof buf) > 0) {
        }
    }
    // Called only by the main thread, one event at a time, until the queue is empty.
    std::optional<Event> Take()
    {
        std::lock_guard lock(mutex);
        if (events.empty()) {
            return std::nullopt;
        }
        Event e = std::move(events.front());
        events.pop_front();
        return e;
    }
};

// nLength is the byte length of the object's value as last read; OnSet parses payloads to that
// length.
struct Object {
    ObjectInfo info;
    std::size_t nLength = 0;
};

// Links the object server and the broker. All members are used on the main thread except m_inbox,
// which the MQTT callbacks fill. The object server is connected first, because the MQTT client id,
// will and topics need the device serial that Sync reads.
class Bridge {
public:
    explicit Bridge(const MqttConfig& c) : m_c(c) {}
    ~Bridge();
    int Run();

private:
    // object server
    bool ConnectObjSrv();
    std::optional<objsrv::Message> Ask(const objsrv::Bytes& request);
    bool ReadDevice(DeviceInfo* pDevice);
    bool ReadObjects(std::size_t nConfigured, std::map<std::uint16_t, Object>* pObjects);
    bool ReadDescriptions(std::map<std::uint16_t, Object>* pObjects);
    bool ReadValues(std::map<std::uint16_t, Object>* pObjects, bool bPublish);
    const char* Sync();
    void PollItems();
    void OnIndication(const objsrv::Message& m);
    void LoseObjSrv(const char* sWhy);
    // MQTT
    bool StartMqtt();
    bool ConnectMqtt();
    bool Wait(int nSocket, std::chrono::milliseconds timeout);
    void Publish(const std::string& sTopic, const std::string& sPayload, bool bRetain = true);
    void PublishDevice();
    void PublishDiscovery(const std::map<std::uint16_t, Object>& old);
    void PublishState(const Object& o, const objsrv::Bytes& value);
    void OnEvent(const Event& e);
    void Subscribe();
    void OnSet(std::uint16_t nObject, const std::string& sPayload);
    void OnProgModeSet(const std::string& sPayload);
    void Sweep(const ObjectTopic& t);
    void Refuse(const std::string& sWhat, const std::string& sPayload, const std::string& sWhy);

    MqttConfig m_c;
    Inbox m_inbox;
    mosquitto* m_pMosq = nullptr;
    // Set by the first connect event and never cleared; it gates Subscribe in Sync and the
    // "offline" publication at shutdown.
    bool m_bMqttUp = false;
    bool m_bMqttLoop = false;  // the library's thread runs
    // Next time ConnectMqtt may try again after a failed first connect.
    Clock::time_point m_nextMqttConnect{};
    Clock::duration m_mqttBackOff = g_cFirstBackOff;
    std::unique_ptr<objsrv::Client> m_pClient;
    // Delay before the next object-server connect, doubled after each failure up to 30 s and reset
    // after a successful sync.
    Clock::duration m_backOff = g_cFirstBackOff;
    Clock::time_point m_nextConnect{};
    Clock::time_point m_nextPoll{};
    DeviceInfo m_device;
    // The configured objects by number, as the last successful sync read them.
    std::map<std::uint16_t, Object> m_objects;
    std::string m_sWhy;  // what the last failed read could not read
};

// Disconnects first; the loop stop is not forced, so the library's thread finishes the disconnect
// and exits before the client is destroyed.
Bridge::~Bridge()
{
    if (m_pMosq != nullptr) {
        mosquitto_disconnect(m_pMosq);
        if (m_bMqttLoop) {
            mosquitto_loop_stop(m_pMosq, false);
        }
        mosquitto_destroy(m_pMosq);
    }
}

// Each byte becomes two upper-case hex digits: {0x0A, 0xFF} gives "0AFF". The six serial bytes
// give twelve digits.
std::string HexSerial(const objsrv::Bytes& b)
{
    std::string s;
    char sByte[4];
    for (auto n : b) {
        std::snprintf(sByte, sizeof sByte, "%02X", n);
        s += sByte;
    }
    return s;
}

// Most significant byte first: {0x01, 0x02} gives 258 and an empty value gives 0. With more than
// four bytes only the last four remain.
std::uint32_t BigEndian(const objsrv::Bytes& b)
{
    std::uint32_t n = 0;
    for (auto c : b) {
        n = n << 8 | c;
    }
    return n;
}

// ---- object server ----

bool Bridge::ConnectObjSrv()
{
    // Back-off gate: with attempts failing, they are spaced 0.5 s, 1 s, 2 s and so on, up to 30 s
    // apart.
    if (Clock::now() < m_nextConnect) {
        return false;
    }
    m_pClient = std::make_unique<objsrv::Client>(m_c.sObjSrvHost, m_c.nObjSrvPort);
    // A connection counts only once Sync has read the device and its objects; any failure drops
    // the client.
    const char* sFailure = m_pClient->Connected() ? Sync() : "no connection";
    if (sFailure == nullptr) {
        m_backOff = g_cFirstBackOff;
        Log("object server %s port %u: %zu objects", m_c.sObjSrvHost.c_str(), m_c.nObjSrvPort, m_objects.size());
        return true;
    }
    Log("object server %s port %u: %s; retrying in %.1f s", m_c.sObjSrvHost.c_str(), m_c.nObjSrvPort, sFailure,
        std::chrono::duration<double>(m_backOff).count());
    m_pClient.reset();
    m_nextConnect = Clock::now() + m_backOff;
    m_backOff = std::min<Clock::duration>(m_backOff * 2, g_cLastBackOff);
    return false;
}

void Bridge::LoseObjSrv(const char* sWhy)
{
    Log("object server lost (%s), reconnecting", sWhy);
    m_pClient.reset();
    // The delay is m_backOff as it stands, 0.5 s after a successful connect, and it is not doubled
    // here.
    m_nextConnect = Clock::now() + m_backOff;
    // The serial is empty until the first sync; before that no availability topic exists.
    if (!m_device.sSerial.empty()) {
        Publish(MqttTopics_Device(m_c, m_device.sSerial, "availability"), "offline");
    }
}

// The answer (a busy server is asked again); nothing when the connection failed.
std::optional<objsrv::Message> Bridge::Ask(const objsrv::Bytes& request)
{
    // Without a client nothing is sent and the caller sees the same nothing as for a lost
    // connection.
    return m_pClient ? m_pClient->Call(request, g_cAnswerTimeout) : std::nullopt;
}

bool Bridge::ReadDevice(DeviceInfo* pDevice)
{
    // Asks for server items 1 through 53 in one request; PollItems uses the same start-and-count
    // form.
    const auto answer = Ask(objsrv::RequestRange(objsrv::GetServerItem, 1, 53));
    if (!answer || answer->ErrorCode()) {
        return false;
    }
    // Items the answer lacks read as empty values through operator[]; BigEndian turns those into
    // 0.
    std::map<std::uint16_t, objsrv::Bytes> items;
    for (auto& item : objsrv::ParseItemRecords(*answer)) {
        items[item.nId] = item.value;
    }
    const auto& ia = items[20];
    // The serial must be six bytes and the individual address two, or the read fails and Sync
    // reports the server items.
    if (items[8].size() != 6 || ia.size() != 2) {
        return false;
    }
    pDevice->sSerial = HexSerial(items[8]);
    // Area and line are the high and low nibbles of the first byte, the device the second byte:
    // {0x11, 0x14} gives "1.1.20".
    pDevice->sAddress = std::to_string(ia[0] >> 4) + "." + std::to_string(ia[0] & 0x0F) + "." + std::to_string(ia[1]);
    std::string sName;
    // The name ends at the first zero byte; bytes outside printable ASCII become '?'.
    for (auto c : items[37]) {
        if (c == 0) {
            break;
        }
        sName += static_cast<char>(c >= 0x20 && c < 0x7F ? c : '?');
    }
    pDevice->sName = sName.empty() ? "Vardo " + pDevice->sSerial : sName;
    char sApp[48];
    // Items 5, 6 and 7 give, e.g., 0x00FA, 0x0001 and 1, which print as "00FA:0001 v1".
    std::snprintf(sApp, sizeof sApp, "%04X:%04X v%u", BigEndian(items[5]), BigEndian(items[6]), BigEndian(items[7]));
    pDevice->sApplication = sApp;
    pDevice->bProgMode = BigEndian(items[15]) != 0;
    pDevice->nDownloads = static_cast<std::uint16_t>(BigEndian(items[41]));
    pDevice->nStatus = static_cast<std::uint16_t>(BigEndian(items[53]));
    pDevice->nConfigured = BigEndian(items[39]);
    // bLoaded follows bit 0x0002 of the status item.
    pDevice->bLoaded = (pDevice->nStatus & 0x0002) != 0;
    return true;
}

// The configured objects with their types, descriptions and value lengths.
bool Bridge::ReadObjects(std::size_t nConfigured, std::map<std::uint16_t, Object>* pObjects)
{
    // Reads the descriptors of objects 1 to 1000, telling the call how many configured objects to
    // expect.
    const auto descrs = objsrv::ReadObjDescrs(*m_pClient, 1, g_cnMaxObjects, nConfigured);
    if (!descrs) {
        m_sWhy = "the object descriptions could not be read";
        return false;
    }
    for (const auto& d : *descrs) {
        Object o;
        o.info.nNumber = d.nObject;
        o.info.nConfig = d.nConfig;
        // The device gives only the main type; the subtype is 0 unless a dpt.N setting with the
        // same main number supplies it. A setting with another main number is logged and ignored.
        o.info.dpt = {d.nDpt, 0};
        const auto it = m_c.dpts.find(d.nObject);
        if (it != m_c.dpts.end() && it->second.nMain == d.nDpt) {
            o.info.dpt = it->second;
        } else if (it != m_c.dpts.end()) {
            Log("dpt.%u = %s does not fit the device's datapoint type %u; ignored", d.nObject,
                dpt::DptValue_DptName(it->second).c_str(), d.nDpt);
        }
        (*pObjects)[d.nObject] = o;
    }
    // The values are read without publishing only to learn each object's value length.
    return ReadDescriptions(pObjects) && ReadValues(pObjects, false);
}

bool Bridge::ReadDescriptions(std::map<std::uint16_t, Object>* pObjects)
{
    for (auto& [nNumber, o] : *pObjects) {
        // One request per object. A missing answer fails the whole read, while an error or a short
        // record only leaves the description empty.
        const auto answer = Ask(objsrv::RequestRange(objsrv::GetDescrStr, nNumber, 1));
        if (!answer) {
            m_sWhy = "no answer to a description string request";
            return false;
        }
        const auto& r = answer->records;
        // The record starts with a two-byte big-endian length, and the record must hold at least
        // that many bytes after it; the text is taken from everything after the two length bytes.
        if (!answer->ErrorCode() && r.size() >= 2 && r.size() >= 2u + (r[0] << 8 | r[1])) {
            o.info.sDescription = dpt::DptValue_Text(objsrv::Bytes(r.begin() + 2, r.end()));
        }
    }
    return true;
}

// Values in runs small enough for one answer (13 records of the longest 14-byte value).
bool Bridge::ReadValues(std::map<std::uint16_t, Object>* pObjects, bool bPublish)
{
    // Groups up to 13 map entries per request. The count spans every number from the first to the
    // last entry, gaps included: objects 1, 2 and 5 give start 1, count 5.
    constexpr std::size_t nPerRequest = 13;
    for (auto it = pObjects->begin(); it != pObjects->end();) {
        auto last = it;
        for (std::size_t n = 1; n < nPerRequest && std::next(last) != pObjects->end(); ++n) {
            ++last;
        }
        const auto answer = Ask(objsrv::RequestGetObjValue(it->first, static_cast<std::uint16_t>(last->first - it->first + 1), 0));
        // Error g_cnErrorNothing is accepted and the records of that answer are still parsed; any
        // other error or a missing answer fails the read.
        if (!answer || (answer->ErrorCode() && answer->ErrorCode() != g_cnErrorNothing)) {
            m_sWhy = "the values of objects " + std::to_string(it->first) + " to " + std::to_string(last->first) +
                     " could not be read" + (answer ? " (" + objsrv::ErrorName(*answer->ErrorCode()) + ")" : "");
            return false;
        }
        for (const auto& v : objsrv::ParseValueRecords(*answer)) {
            // Values for numbers that are not configured, such as gaps in a run, are dropped.
            const auto found = pObjects->find(v.nObject);
            if (found != pObjects->end()) {
                found->second.nLength = v.value.size();
                if (bPublish) {
                    PublishState(found->second, v.value);
                }
            }
        }
        it = std::next(last);
    }
    return true;
}

// Everything read and published again: after a (re)connect on either side and a download.
// Nothing when done, else what failed.
const char* Bridge::Sync()
{
    // Reads into locals, so a failed read leaves m_device and m_objects as they were.
    DeviceInfo device;
    std::map<std::uint16_t, Object> objects;
    if (!ReadDevice(&device)) {
        return "the server items could not be read";
    }
    if (!ReadObjects(device.nConfigured, &objects)) {
        return m_sWhy.c_str();
    }
    // The previous objects are kept so PublishDiscovery can empty the topics of objects that are
    // gone.
    const auto old = std::move(m_objects);
    m_device = device;
    m_objects = std::move(objects);
    // Before StartMqtt there is nothing to publish to; the first connect event calls Sync again.
    if (m_pMosq == nullptr) {
        return nullptr;  // the MQTT side starts once the serial number is known, and syncs then
    }
    // The subscribed topics contain the serial, so they are renewed with every sync.
    if (m_bMqttUp) {
        Subscribe();
    }
    PublishDevice();
    PublishDiscovery(old);
    Publish(MqttTopics_Device(m_c, m_device.sSerial, "availability"), "online");
    // States go out last, after availability, so each state topic has its config before its value.
    // A failed value read still reports failure although the rest is already published.
    return ReadValues(&m_objects, true) ? nullptr : m_sWhy.c_str();
}

// A download changes the download counter or the load state; programming mode is indicated,
// these two are not.
void Bridge::PollItems()
{
    // Runs at most every 250 ms.
    if (Clock::now() < m_nextPoll) {
        return;
    }
    m_nextPoll = Clock::now() + g_cItemPoll;
    // Items 41 through 53 hold the download counter and the status flags.
    const auto answer = Ask(objsrv::RequestRange(objsrv::GetServerItem, 41, 13));
    if (!answer) {
        LoseObjSrv("no answer");
        return;
    }
    // Items missing from the answer keep their current values, so they never count as a change.
    std::uint16_t nDownloads = m_device.nDownloads;
    std::uint16_t nStatus = m_device.nStatus;
    for (const auto& item : objsrv::ParseItemRecords(*answer)) {
        if (item.nId == 41) {
            nDownloads = static_cast<std::uint16_t>(BigEndian(item.value));
        } else if (item.nId == 53) {
            nStatus = static_cast<std::uint16_t>(BigEndian(item.value));
        }
    }
    // A download halts the application and unloads the tables until its restart.
    if (nDownloads != m_device.nDownloads || nStatus != m_device.nStatus) {
        Log("new configuration (download counter %u, status flags 0x%04X): reading it", nDownloads, nStatus);
        if (const char* sFailure = Sync()) {
            LoseObjSrv(sFailure);
        }
    }
}

// Value indications are published for configured objects only. Every other indication is read as
// server items: item 15 of one byte is the programming mode, and items 20 and 37, address and
// name, make the device items read again.
void Bridge::OnIndication(const objsrv::Message& m)
{
    if (m.nSubService == objsrv::ObjValueInd) {
        for (const auto& v : objsrv::ParseValueRecords(m)) {
            const auto it = m_objects.find(v.nObject);
            if (it != m_objects.end()) {
                PublishState(it->second, v.value);
            }
        }
        return;
    }
    for (const auto& item : objsrv::ParseItemRecords(m)) {
        if (item.nId == 15 && item.value.size() == 1) {
            m_device.bProgMode = item.value[0] != 0;
            PublishDevice();
        } else if (item.nId == 20 || item.nId == 37) {
            // Read into a copy so a failed read keeps the current device data.
            DeviceInfo device = m_device;
            if (ReadDevice(&device)) {
                m_device = device;
                PublishDevice();
            }
        }
    }
}

// ---- MQTT ----

void Bridge::Publish(const std::string& sTopic, const std::string& sPayload, bool bRetain)
{
    // QoS 1, retained unless told otherwise. Before StartMqtt this does nothing, and the library's
    // result is not checked.
    if (m_pMosq != nullptr) {
        mosquitto_publish(m_pMosq, nullptr, sTopic.c_str(), static_cast<int>(sPayload.size()), sPayload.data(), 1,
                          bRetain);
    }
}

void Bridge::PublishDevice()
{
    // The device record and the programming-mode state always go out together.
    Publish(MqttTopics_Device(m_c, m_device.sSerial, "device"), MqttTopics_DeviceJson(m_device));
    Publish(MqttTopics_Device(m_c, m_device.sSerial, "programming_mode/state"), m_device.bProgMode ? "ON" : "OFF");
}

// Discovery for today's objects; the topics of objects that are gone (or changed component)
// are emptied, which removes them from Home Assistant, with their retained states.
void Bridge::PublishDiscovery(const std::map<std::uint16_t, Object>& old)
{
    // An old object's config is emptied when the object is gone or its component changed, and its
    // state only when it is gone. The components are compared as strings.
    for (const auto& [nNumber, o] : old) {
        const auto it = m_objects.find(nNumber);
        const char* sComponent = MqttTopics_Component(o.info);
        if (it == m_objects.end() || MqttTopics_Component(it->second.info) != std::string(sComponent)) {
            Publish(MqttTopics_DiscoveryTopic(m_c, m_device.sSerial, sComponent, std::to_string(nNumber)), "");
        }
        if (it == m_objects.end()) {
            Publish(MqttTopics_Object(m_c, m_device.sSerial, nNumber, "state"), "");
        }
    }
    // With discovery off, configs of removed objects are still emptied, but none are published.
    if (!m_c.bDiscovery) {
        return;
    }
    const auto progMode = MqttTopics_ProgModeDiscovery(m_c, m_device);
    Publish(progMode.sTopic, progMode.sPayload);
    for (const auto& [nNumber, o] : m_objects) {
        const auto p = MqttTopics_Discovery(m_c, m_device, o.info);
        Publish(p.sTopic, p.sPayload);
    }
}

void Bridge::PublishState(const Object& o, const objsrv::Bytes& value)
{
    // The value is formatted according to the object's datapoint type, main and subtype.
    Publish(MqttTopics_Object(m_c, m_device.sSerial, o.info.nNumber, "state"), dpt::DptValue_Format(o.info.dpt, value));
}

void Bridge::Refuse(const std::string& sWhat, const std::string& sPayload, const std::string& sWhy)
{
    Log("%s: refused '%s': %s", sWhat.c_str(), sPayload.c_str(), sWhy.c_str());
    // Refusals go to "<prefix>/<serial>/error" as {"topic":...,"payload":...,"error":...}, not
    // retained so a later subscriber does not see old refusals.
    Publish(MqttTopics_Device(m_c, m_device.sSerial, "error"),
            "{\"topic\":" + MqttTopics_Json(sWhat) + ",\"payload\":" + MqttTopics_Json(sPayload) +
                ",\"error\":" + MqttTopics_Json(sWhy) + "}",
            false);
}

// A set is refused when the object is not configured, lacks the write flag or the payload does not
// parse to the object's type and length. A missing answer drops the object server.
void Bridge::OnSet(std::uint16_t nObject, const std::string& sPayload)
{
    const std::string sTopic = MqttTopics_Object(m_c, m_device.sSerial, nObject, "set");
    const auto it = m_objects.find(nObject);
    if (it == m_objects.end()) {
        return Refuse(sTopic, sPayload, "object " + std::to_string(nObject) + " is not configured");
    }
    const Object& o = it->second;
    if ((o.info.nConfig & g_cnFlagWrite) == 0) {
        return Refuse(sTopic, sPayload, "object " + std::to_string(nObject) + " has no write flag");
    }
    std::string sWhy;
    const auto value = dpt::DptValue_Parse(o.info.dpt, sPayload, o.nLength, &sWhy);
    if (!value) {
        return Refuse(sTopic, sPayload, sWhy);
    }
    // With the transmit flag the value goes on the bus; without, the device takes it as if
    // the bus had written it.
    const std::uint8_t nCommand = (o.info.nConfig & g_cnFlagTransmit) != 0 ? 3 : 1;
    const auto answer = Ask(objsrv::RequestSetObjValue(nObject, nCommand, *value));
    if (!answer) {
        return LoseObjSrv("no answer to a write");
    }
    // An answer with error code 0 counts as success.
    if (const auto nError = answer->ErrorCode(); nError && *nError != 0) {
        return Refuse(sTopic, sPayload, "the object server answered " + objsrv::ErrorName(*nError));
    }
    // The written value is published as the new state at once.
    PublishState(o, *value);
}

void Bridge::OnProgModeSet(const std::string& sPayload)
{
    const std::string sTopic = MqttTopics_Device(m_c, m_device.sSerial, "programming_mode/set");
    std::string sWhy;
    // The payload is parsed as a one-byte DPT 1.001 value, so it takes the same ON and OFF as a
    // switch.
    const auto value = dpt::DptValue_Parse({1, 1}, sPayload, 1, &sWhy);
    if (!value) {
        return Refuse(sTopic, sPayload, sWhy);
    }
    const auto answer = Ask(objsrv::RequestSetServerItem(15, *value));
    if (!answer) {
        return LoseObjSrv("no answer to a write");
    }
    if (const auto nError = answer->ErrorCode(); nError && *nError != 0) {
        return Refuse(sTopic, sPayload, "the object server answered " + objsrv::ErrorName(*nError));
    }
    // The local state follows the written value.
    m_device.bProgMode = (*value)[0] != 0;
    PublishDevice();
}

void Bridge::OnEvent(const Event& e)
{
    // Each broker connect runs Sync again when the object server is connected, so the retained
    // configs and states are all published once more.
    if (e.bConnected) {
        m_bMqttUp = true;
        Log("connected to the broker %s port %u", m_c.sHost.c_str(), m_c.nPort);
        if (const char* sFailure = m_pClient ? Sync() : nullptr) {
            LoseObjSrv(sFailure);
        }
        Subscribe();
        return;
    }
    // Anything that is not a set topic is a retained state or config returned by the
    // subscriptions.
    if (!e.sTopic.ends_with("/set")) {
        const auto t = MqttTopics_ObjectTopic(m_c, m_device.sSerial, e.sTopic);
        // Empty payloads are the deletions themselves, echoed back, and are left alone.
        return t && !e.sPayload.empty() ? Sweep(*t) : void();
    }
    // Without the object server no set can be carried out, so each is refused with a reason.
    if (!m_pClient) {
        return Refuse(e.sTopic, e.sPayload, "the object server is not reachable");
    }
    if (e.sTopic == MqttTopics_Device(m_c, m_device.sSerial, "programming_mode/set")) {
        return OnProgModeSet(e.sPayload);
    }
    if (const auto nObject = MqttTopics_SetObject(m_c, m_device.sSerial, e.sTopic)) {
        return OnSet(*nObject, e.sPayload);
    }
    Refuse(e.sTopic, e.sPayload, "not a topic of this device");
}

// The set topics, and the retained states and discovery configs (a wildcard takes a whole
// level: every device's configs come, and only this one's are looked at), so that those of
// objects a download removed while the bridge was away are found and emptied.
void Bridge::Subscribe()
{
    // QoS 1. The config wildcard matches configs of every component and device;
    // MqttTopics_ObjectTopic keeps only those with this serial.
    for (const std::string& sTopic : {MqttTopics_Device(m_c, m_device.sSerial, "+/set"),
                                      MqttTopics_Device(m_c, m_device.sSerial, "+/state"),
                                      m_c.sDiscoveryPrefix + "/+/+/config"}) {
        mosquitto_subscribe(m_pMosq, nullptr, sTopic.c_str(), 1);
    }
}

// A retained state or discovery config that belongs to no configured object (or to another
// component) is emptied; the bridge's own publications come back here too and are left.
void Bridge::Sweep(const ObjectTopic& t)
{
    // A state of a configured object, or a config whose component matches the object's current
    // one, is kept.
    const auto it = m_objects.find(t.nObject);
    if (it != m_objects.end() && (t.sComponent.empty() || t.sComponent == MqttTopics_Component(it->second.info))) {
        return;
    }
    // While the object server is away m_objects may be out of date, so nothing is emptied.
    if (!m_pClient) {
        return;  // which objects exist is known again after the reconnect
    }
    Publish(t.sComponent.empty() ? MqttTopics_Object(m_c, m_device.sSerial, t.nObject, "state")
                                 : MqttTopics_DiscoveryTopic(m_c, m_device.sSerial, t.sComponent.c_str(),
                                                             std::to_string(t.nObject)),
            "");
}

bool Bridge::StartMqtt()
{
    // Client id "vardo-mqtt-<serial>" with a clean session; the inbox is handed to every callback
    // as its user data.
    m_pMosq = mosquitto_new(("vardo-mqtt-" + m_device.sSerial).c_str(), true, &m_inbox);
    if (m_pMosq == nullptr) {
        Log("cannot create the MQTT client");
        return false;
    }
    mosquitto_int_option(m_pMosq, MOSQ_OPT_PROTOCOL_VERSION, m_c.nProtocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // States and sets are small messages that should not wait for the previous one's
    // acknowledgement.
    mosquitto_int_option(m_pMosq, MOSQ_OPT_TCP_NODELAY, 1);
    const std::string sWill = MqttTopics_Device(m_c, m_device.sSerial, "availability");
    // The will publishes a retained "offline" (7 bytes) at QoS 1 on the availability topic when
    // the connection is lost without a disconnect.
    int nResult = mosquitto_will_set(m_pMosq, sWill.c_str(), 7, "offline", 1, true);
    if (nResult == MOSQ_ERR_SUCCESS && !m_c.sUsername.empty()) {
        // A username without a password sends no password.
        nResult = mosquitto_username_pw_set(m_pMosq, m_c.sUsername.c_str(),
                                            m_c.sPassword.empty() ? nullptr : m_c.sPassword.c_str());
    }
    if (nResult == MOSQ_ERR_SUCCESS && !m_c.sCaFile.empty()) {
        // TLS is set up only when a CA file is given; certfile and keyfile are optional.
        nResult = mosquitto_tls_set(m_pMosq, m_c.sCaFile.c_str(), nullptr,
                                    m_c.sCertFile.empty() ? nullptr : m_c.sCertFile.c_str(),
                                    m_c.sKeyFile.empty() ? nullptr : m_c.sKeyFile.c_str(), nullptr);
    }
    if (nResult != MOSQ_ERR_SUCCESS) {
        Log("MQTT settings refused: %s", mosquitto_strerror(nResult));
        return false;
    }
    // Each callback runs on the library's thread and only logs, queues an event or writes the
    // atomic.
    mosquitto_connect_callback_set(m_pMosq, [](mosquitto*, void* pInbox, int nRc) {
        if (nRc == 0) {
            static_cast<Inbox*>(pInbox)->Push({true, {}, {}});
        } else {
            Log("the broker refused the connection: %s", mosquitto_connack_string(nRc));
        }
    });
    mosquitto_disconnect_callback_set(m_pMosq, [](mosquitto*, void*, int nRc) {
        if (nRc != 0) {
            Log("broker connection lost, reconnecting");
        }
    });
    mosquitto_message_callback_set(m_pMosq, [](mosquitto*, void* pInbox, const mosquitto_message* m) {
        static_cast<Inbox*>(pInbox)->Push(
            {false, m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen))});
    });
    // Stores the id of the acknowledged message and wakes the main thread so the shutdown wait
    // sees it at once.
    mosquitto_publish_callback_set(m_pMosq, [](mosquitto*, void* pInbox, int nMid) {
        static_cast<Inbox*>(pInbox)->nPublished = nMid;
        static_cast<Inbox*>(pInbox)->Wake();
    });
    // The library's own reconnects wait 1 s, then longer, up to 30 s, with exponential back-off.
    mosquitto_reconnect_delay_set(m_pMosq, 1, 30, true);
    return ConnectMqtt();
}

// The first connection; once it is made, the library's thread keeps the connection and
// reconnects with back-off itself. False only when that thread cannot start.
bool Bridge::ConnectMqtt()
{
    // Once the library's thread runs it keeps the connection, so later calls return at once.
    if (m_bMqttLoop || Clock::now() < m_nextMqttConnect) {
        return true;
    }
    const int nResult = mosquitto_connect_async(m_pMosq, m_c.sHost.c_str(), m_c.nPort, g_cnKeepAlive);
    if (nResult != MOSQ_ERR_SUCCESS) {
        // Only the first failure is logged, while the back-off still has its first value.
        if (m_mqttBackOff == g_cFirstBackOff) {
            Log("broker %s port %u: %s; retrying", m_c.sHost.c_str(), m_c.nPort,
                nResult == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(nResult));
        }
        m_nextMqttConnect = Clock::now() + m_mqttBackOff;
        m_mqttBackOff = std::min<Clock::duration>(m_mqttBackOff * 2, g_cLastBackOff);
        return true;
    }
    const int nLoop = mosquitto_loop_start(m_pMosq);
    if (nLoop != MOSQ_ERR_SUCCESS) {
        Log("cannot start the MQTT thread: %s", mosquitto_strerror(nLoop));
        return false;
    }
    m_bMqttLoop = true;
    return true;
}

// Waits for the object server's socket (when given), an MQTT event or the time-out; true when
// the socket is readable.
bool Bridge::Wait(int nSocket, std::chrono::milliseconds timeout)
{
    // With no socket the second entry is outside the count and poll watches the wake pipe alone.
    pollfd fds[2] = {{m_inbox.pWake[0], POLLIN, 0}, {nSocket, POLLIN, 0}};
    const int nReady = poll(fds, nSocket >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    // The pipe is emptied whatever poll reported; the events stay queued for Run.
    m_inbox.Drain();
    // A hang-up or error also counts, so NextIndication and Connected can find a closed
    // connection.
    return nReady > 0 && nSocket >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int Bridge::Run()
{
    // The device serial is needed before the MQTT client can be created, so the object server must
    // connect first.
    while (!g_bQuit && !m_pClient) {
        if (!ConnectObjSrv()) {
            Wait(-1, 50ms);
        }
    }
    if (g_bQuit) {
        return 0;
    }
    if (!StartMqtt()) {
        return 1;
    }
    while (!g_bQuit) {
        // Events are handled before anything else so sets and connects do not wait behind polling.
        while (auto e = m_inbox.Take()) {
            OnEvent(*e);
        }
        // False only when the MQTT thread cannot start, which ends the program with status 1.
        if (!ConnectMqtt()) {
            return 1;
        }
        if (!m_pClient) {
            // The 50 ms wait still returns early for MQTT events, which the next pass handles.
            if (!ConnectObjSrv()) {
                Wait(-1, 50ms);
            }
            continue;
        }
        // PollItems can drop the client, hence the checks of m_pClient below.
        PollItems();
        // Indications that came while an answer was awaited are kept aside by the client: the
        // socket does not tell of them.
        while (m_pClient) {
            const auto m = m_pClient->NextIndication(0ms);
            if (!m) {
                break;
            }
            OnIndication(*m);
        }
        // Sleeps up to 250 ms, or until the socket is readable or an MQTT event wakes the pipe.
        if (m_pClient && Wait(m_pClient->Socket(), g_cItemPoll)) {
            while (const auto m = m_pClient->NextIndication(1ms)) {
                OnIndication(*m);
            }
            // A closed socket is treated as a lost server, which publishes "offline" and schedules
            // a reconnect.
            if (!m_pClient->Connected()) {
                LoseObjSrv("connection closed");
            }
        }
    }
    // A clean disconnect does not let the broker send the last will: "offline" is published
    // and acknowledged first (bounded).
    int nMid = 0;
    const std::string sTopic = MqttTopics_Device(m_c, m_device.sSerial, "availability");
    if (m_bMqttUp && mosquitto_publish(m_pMosq, &nMid, sTopic.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
        const auto deadline = Clock::now() + g_cOfflineWait;
        // Waits until the broker acknowledges that message id, or for at most 2 s.
        while (m_inbox.nPublished != nMid && Clock::now() < deadline) {
            Wait(-1, 20ms);
        }
    }
    return 0;
}

// The default configuration file path is filled into the text.
void Usage(std::FILE* pOut)
{
    std::fprintf(pOut,
                 "usage: vardo-mqtt [--config FILE] [--KEY VALUE]...\n"
                 "Publishes the datapoints of a running vardod in MQTT (and Home Assistant).\n"
                 "Settings come from %s (key = value lines), or FILE; every key\n"
                 "can also be given as --KEY VALUE, which wins over the file:\n"
                 "  host, port                  the broker (localhost, 1883)\n"
                 "  username, password          broker login\n"
                 "  cafile, certfile, keyfile   TLS: the CA certificate, a client certificate and key\n"
                 "  protocol                    3.1.1 (default) or 5\n"
                 "  prefix                      first topic level (vardo)\n"
                 "  objsrv_host, objsrv_port    the daemon's object server (127.0.0.1, 12004)\n"
                 "  discovery                   Home Assistant discovery, on (default) or off\n"
                 "  discovery_prefix            Home Assistant's discovery prefix (homeassistant)\n"
                 "  dpt.N                       datapoint subtype of object N, e.g. dpt.4 = 9.001\n"
                 "  --help, --version\n",
                 g_csDefaultConfigFile);
}

}  // namespace

int main(int argc, char** argv)
{
    MqttConfig config;
    Action action = Action::Run;
    std::string sError;
    // Invalid arguments print the error and usage and exit with status 2.
    if (!MqttConfig_ParseArgs(std::vector<std::string>(argv + 1, argv + argc), &config, &action, &sError)) {
        Log("%s", sError.c_str());
        Usage(stderr);
        return 2;
    }
    if (action == Action::Help) {
        Usage(stdout);
        return 0;
    }
    if (action == Action::Version) {
        std::printf("vardo-mqtt %s\n", Vardo_Version());
        return 0;
    }
    // The handlers only set the flag; Run notices it at its next check.
    std::signal(SIGTERM, [](int) { g_bQuit = 1; });
    std::signal(SIGINT, [](int) { g_bQuit = 1; });
    // Writes to a closed socket then return an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int nStatus = 0;
    {
        Bridge bridge(config);
        nStatus = bridge.Run();
    }
    mosquitto_lib_cleanup();
    return nStatus;
}
