// vardo-mqtt between a daemon on a simulated RF medium and Debian's mosquitto, in a network
// namespace of its own whose only interface is lo (run as root): the start-up sync of a
// device with N objects (bridge start to the last state on the broker), group writes injected
// on the medium to the state published (median, p99), and sets published on the broker to the
// group write on the medium (median, p99), beside the same set made directly by an object-server
// client (the daemon's own share).
// Usage: vardo-bench-mqtt [OBJECTS] [ROUND-TRIPS]
#include "Stats.h"
#include "e2e/Daemon.h"
#include "e2e/ObjSrvConnect.h"
#include "ObjSrvClient.h"
#include "ProgConfig.h"
#include "RfSim.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackNet.h"
#include "support/SimulatedMedium.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto g_cSetPause = 60ms;

// Objects 1.001, 5.001, 9.001 and 14 in turn, all with the default flags (communication, read,
// write, transmit), object n on group address 0x0800 + n.
vardo::prog::Config Generate(unsigned nObjects)
{
    static const char* const sDpts[] = {"1.001", "5.001", "9.001", "14.068"};
    std::string sJson = "{\"group_objects\": [";
    for (unsigned n = 1; n <= nObjects; ++n) {
        sJson += n == 1 ? "{\"dpt\": \"" : ",{\"dpt\": \"";
        sJson += sDpts[(n - 1) % 4];
        sJson += "\", \"description\": \"Object ";
        sJson += std::to_string(n);
        sJson += "\"}";
    }
    sJson += "], \"associations\": [";
    for (unsigned n = 1; n <= nObjects; ++n) {
        sJson += n == 1 ? "{\"group_address\": " : ",{\"group_address\": ";
        sJson += std::to_string(0x0800 + n);
        sJson += ", \"object\": ";
        sJson += std::to_string(n);
        sJson += "}";
    }
    sJson += "]}";
    vardo::prog::Config c;
    std::string sError;
    if (!vardo::prog::Config_Parse(sJson, &c, &sError)) {
        std::fprintf(stderr, "vardo-bench-mqtt: %s\n", sError.c_str());
        std::exit(2);
    }
    return c;
}

bool Program(const vardo::prog::Config& c)
{
    for (int nTry = 0; nTry < 50; ++nTry) {
        vardo::prog::DevMgmClient client;
        std::string sError;
        if (client.Connect("127.0.0.1", 3671, false, &sError)) {
            vardo::prog::Device dev(client);
            std::FILE* pNull = std::fopen("/dev/null", "w");
            const bool bOk = vardo::prog::Config_Download(dev, c, pNull, &sError) && dev.Restart();
            std::fclose(pNull);
            if (!bOk) {
                std::fprintf(stderr, "vardo-bench-mqtt: download: %s\n", sError.c_str());
            }
            return bOk;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Whether the device answers a value read within 10 s.
bool PollReady(vardo::objsrv::Client& client)
{
    for (int i = 0; i < 100; ++i) {
        const auto answer = client.Call(vardo::objsrv::RequestGetObjValue(1, 1, 0), 3s);
        if (answer && !answer->ErrorCode()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Every message on vardo/#, with its arrival time.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<std::string, Clock::time_point>> last;
    mosquitto* pMosq = nullptr;

    explicit Probe(std::uint16_t nPort)
    {
        pMosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(pMosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_callback_set(pMosq, [](mosquitto*, void* p, const mosquitto_message* m) {
            auto* self = static_cast<Probe*>(p);
            const auto tNow = Clock::now();
            std::lock_guard lock(self->mutex);
            self->last[m->topic] = {std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                                    tNow};
            self->changed.notify_all();
        });
        for (int i = 0; i < 100 && mosquitto_connect(pMosq, "127.0.0.1", nPort, 30) != MOSQ_ERR_SUCCESS; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        mosquitto_subscribe(pMosq, nullptr, "vardo/#", 0);
        mosquitto_loop_start(pMosq);
    }
    ~Probe()
    {
        // The network thread ends by itself after the disconnect; cancelling it can leak a
        // message it was taking in.
        mosquitto_disconnect(pMosq);
        mosquitto_loop_stop(pMosq, false);
        mosquitto_destroy(pMosq);
    }
    // Waits until pred(last) holds; the time it first held, or nothing after the time-out.
    template <typename Pred>
    std::optional<Clock::time_point> Wait(Pred pred, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        std::optional<Clock::time_point> t;
        changed.wait_for(lock, timeout, [&] { return (t = pred(last)).has_value(); });
        return t;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const unsigned nObjects = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;
    const int nRounds = argc > 2 ? std::atoi(argv[2]) : 300;
    if (EnterLoopbackOnlyNamespace() != 0) {
        std::fprintf(stderr, "vardo-bench-mqtt: needs a network namespace of its own (run as root)\n");
        return 2;
    }
    mosquitto_lib_init();
    SimulatedMedium medium(1);
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{}, nullptr, medium.Dir());
    if (!Program(Generate(nObjects))) {
        std::fprintf(stderr, "vardo-bench-mqtt: the device was not programmed\n%s", daemon->Trace().c_str());
        return 1;
    }
    // The restart after the download: the start-up is timed once the device answers values.
    {
        const auto pClient = ConnectObjSrv(12004);
        const bool bReady = pClient && PollReady(*pClient);
        if (!bReady) {
            std::fprintf(stderr, "vardo-bench-mqtt: the device answers no values after its download\n%s",
                         daemon->Trace().c_str());
            return 1;
        }
    }
    const std::string sDir = daemon->WorkDir();
    const std::uint16_t nPort = FreePort();
    std::ofstream(sDir + "/mosquitto.conf") << "listener " << nPort << " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n";
    Child broker({"mosquitto", "-c", sDir + "/mosquitto.conf"}, sDir + "/mosquitto.log");
    Probe probe(nPort);
    const std::string sPort = std::to_string(nPort);

    // Start-up sync, three times: from the bridge's start to the last object's state.
    std::string sSerial;
    std::unique_ptr<Child> pBridge;
    for (int nRun = 0; nRun < 3; ++nRun) {
        const auto t0 = Clock::now();
        pBridge = std::make_unique<Child>(std::vector<std::string>{VARDO_MQTT_PATH, "--config", "/dev/null", "--host", "127.0.0.1", "--port", sPort,
                                     "--discovery", "on"},
                                    sDir + "/bridge.log");
        const auto tDone = probe.Wait(
            [&](const auto& last) -> std::optional<Clock::time_point> {
                std::size_t n = 0;
                Clock::time_point tLast{};
                for (const auto& [sTopic, v] : last) {
                    if (sTopic.ends_with("/state") && v.second > t0 && sTopic.find("programming_mode") == std::string::npos) {
                        ++n;
                        tLast = std::max(tLast, v.second);
                        sSerial = sTopic.substr(6, sTopic.find('/', 6) - 6);
                    }
                }
                return n == nObjects ? std::optional(tLast) : std::nullopt;
            },
            60s);
        if (!tDone) {
            std::ifstream log(sDir + "/bridge.log");
            std::fprintf(stderr, "vardo-bench-mqtt: not every state came\n%s\n%s\n",
                         std::string(std::istreambuf_iterator<char>(log), {}).c_str(), daemon->Trace().c_str());
            return 1;
        }
        std::printf("start-up sync of %u objects: %.3f s\n", nObjects, std::chrono::duration<double>(*tDone - t0).count());
        if (nRun < 2) {
            pBridge->Stop(SIGTERM);
        }
    }

    // Injected group writes (object 3, DPT 9.001, values that differ each time) to the state.
    const std::string sState3 = "vardo/" + sSerial + "/3/state";
    std::vector<double> writes;
    for (int i = 0; i < nRounds; ++i) {
        const int nHundredths = 1000 + (i % 2 == 0 ? i : -i);
        const auto nRaw = static_cast<std::uint16_t>(nHundredths & 0x07FF);
        char sWant[16];
        std::snprintf(sWant, sizeof sWant, "%g", nHundredths / 100.0);
        const auto t0 = Clock::now();
        medium.Sim().inject(ForeignFrame(0x1207, 0xE0, static_cast<std::uint16_t>(0x0803),
                                         {0x00, 0x80, static_cast<std::uint8_t>(nRaw >> 8), static_cast<std::uint8_t>(nRaw)}));
        const auto t = probe.Wait(
            [&](const auto& last) -> std::optional<Clock::time_point> {
                const auto it = last.find(sState3);
                return it != last.end() && it->second.first == sWant && it->second.second > t0
                           ? std::optional(it->second.second)
                           : std::nullopt;
            },
            5s);
        if (!t) {
            std::fprintf(stderr, "vardo-bench-mqtt: no state %s after an injected write\n", sWant);
            return 1;
        }
        writes.push_back(std::chrono::duration<double, std::micro>(*t - t0).count());
    }
    std::printf("RF group write to state published: %d writes, median %.0f us, p99 %.0f us\n", nRounds,
                Percentile(writes, 0.5), Percentile(writes, 0.99));

    // Sets of object 1 (ON and OFF in turn) to the group write on the medium.
    std::mutex mutex;
    std::condition_variable seen;
    std::optional<std::pair<std::uint8_t, Clock::time_point>> sent;
    medium.Sim().setMonitor([&](const rfsim::MediumFrame& f) {
        const auto tNow = Clock::now();
        const auto& b = f.frame;
        if (f.origin == 0 && b.size() > 20 && (b[16] << 8 | b[17]) == 0x0801) {
            std::lock_guard lock(mutex);
            sent = {static_cast<std::uint8_t>(b[20] & 0x01), tNow};
            seen.notify_all();
        }
    });
    // One set, by MQTT or (the floor) by the object server's other client directly.
    const auto timeSet = [&](std::uint8_t nValue, const std::function<void()>& fnSet) -> std::optional<double> {
        {
            std::lock_guard lock(mutex);
            sent.reset();
        }
        const auto t0 = Clock::now();
        fnSet();
        std::unique_lock lock(mutex);
        if (!seen.wait_for(lock, 5s, [&] { return sent && sent->first == nValue; })) {
            return std::nullopt;
        }
        return std::chrono::duration<double, std::micro>(sent->second - t0).count();
    };
    const std::string sSet1 = "vardo/" + sSerial + "/1/set";
    const auto pDirect = ConnectObjSrv(12004);
    if (!pDirect) {
        std::fprintf(stderr, "vardo-bench-mqtt: the object server does not serve a second client\n");
        return 1;
    }
    std::vector<double> sets;
    std::vector<double> floor;
    for (int i = 0; i < 2 * nRounds; ++i) {
        const std::uint8_t nValue = i % 2 == 0 ? 1 : 0;
        const auto t = i % 4 < 2 ? timeSet(nValue,
                                           [&] {
                                               mosquitto_publish(probe.pMosq, nullptr, sSet1.c_str(), nValue ? 2 : 3,
                                                                 nValue ? "ON" : "OFF", 0, false);
                                           })
                                 : timeSet(nValue, [&] {
                                       pDirect->Call(vardo::objsrv::RequestSetObjValue(1, 3, {nValue}), 3s);
                                   });
        if (!t) {
            std::fprintf(stderr, "vardo-bench-mqtt: no group write after set %d\n", i);
            return 1;
        }
        (i % 4 < 2 ? sets : floor).push_back(*t);
        // The device sends at most 20 group telegrams a second (its default rate limit, 1000 ms /
        // 20): the sets are paced below that, so the figures show no waiting for credit.
        std::this_thread::sleep_for(g_cSetPause);
    }
    medium.Sim().setMonitor(nullptr);
    std::printf("MQTT set to telegram on the medium: %d sets, median %.0f us, p99 %.0f us\n", nRounds,
                Percentile(sets, 0.5), Percentile(sets, 0.99));
    std::printf("object-server SetObjValue to telegram (the floor): %d sets, median %.0f us, p99 %.0f us\n", nRounds,
                Percentile(floor, 0.5), Percentile(floor, 0.99));
    pBridge->Stop(SIGTERM);
    broker.Stop(SIGTERM);
    mosquitto_lib_cleanup();
    return 0;
}
