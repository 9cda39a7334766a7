// The object server under two busy clients, against a model: random sequences of all seven
// services (several requests in one write, frames cut across writes), server-item writes,
// value writes, group writes from the simulated medium, clients that leave with requests
// outstanding and come back, then both clients in lockstep with one request each in flight.
// Every request must get exactly one reply, in order (its answer,
// or the busy answer while the other client has a request in flight); every change must reach
// each client as an indication with the final value; a new client receives nothing that was
// meant for the one before it. Nothing may wait for the daemon's idle sleep (a minute): each
// round must settle within a bound far below it.
#include "e2e/Daemon.h"
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "PfiVmm.h"
#include "RfSim.h"
#include "support/EtsConfig.h"
#include "support/FreePort.h"
#include "support/ObjSrvPipe.h"
#include "support/SimulatedMedium.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vardo::objsrv;

constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
constexpr std::uint16_t FOREIGN_IA = 0x1207;
// A bound on a hang, not a timing measurement: the daemon sleeps up to a minute when idle.
constexpr auto g_cSettleBound = 2s;

constexpr std::uint16_t ITEM_BUF_SIZE = 14, ITEM_PROG = 15, ITEM_IND_SENDING = 17, ITEM_NAME = 37;
constexpr std::uint8_t g_cnBusy = 11;

// Objects 1 and 2 are written by client 0, object 3 by client 1, object 4 from the medium.
struct ObjectDef {
    std::uint16_t nGa;
    std::size_t nLength;
    int nWriter;  // client index, or -1 for the medium
};
const ObjectDef g_cObjects[] = {
    {EtsGroupAddr(1, 0, 1), 1, 0},
    {EtsGroupAddr(1, 0, 2), 2, 0},
    {EtsGroupAddr(1, 0, 3), 4, 1},
    {EtsGroupAddr(1, 0, 4), 2, -1},
};
constexpr std::uint16_t g_cnObjects = 4;

Daemon::Prepare FourObjects(std::uint16_t nPort)
{
    return [nPort](const std::string& sDir, const std::string& sMachineIdFile) {
        EtsConfig sConfig;
        for (std::uint16_t n = 1; n <= g_cnObjects; ++n) {
            const ObjectDef& o = g_cObjects[n - 1];
            sConfig.addrs.push_back(o.nGa);
            sConfig.assocs.push_back({n, n});
            sConfig.gos.push_back({0xDC, static_cast<std::uint8_t>(o.nLength == 1 ? 7 : o.nLength == 2 ? 8 : 10)});
        }
        std::string sError;
        ASSERT_TRUE(EtsConfig_WriteImages(sConfig, sDir, sMachineIdFile, &sError)) << sError;
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort));
        ASSERT_TRUE(KnxMem_Flush());
        PfiVmm_SetDirectory(nullptr);
    };
}

// What a request does once it is answered (not when it is refused busy).
struct Effect {
    enum Kind { NONE, SET_VALUE, SET_PROG, SET_NAME, SET_SENDING, READ_OWN } eKind = NONE;
    std::uint16_t nObject = 0;
    Bytes value;
};

struct Request {
    Bytes message;
    Effect effect;
};

struct Outstanding {
    std::uint8_t nSubService;
    std::uint16_t nId;
    Effect effect;
    bool bOtherInFlight;  // the other client had a request in flight meanwhile: a busy answer is allowed
};

// The model of one client's view.
struct ClientModel {
    std::unique_ptr<ObjSrvPipe> conn;
    std::deque<Outstanding> outstanding;
    // The last value each object and item was indicated with, since this client connected.
    std::map<std::uint16_t, Bytes> lastValueInd;
    std::map<std::uint16_t, Bytes> lastItemInd;
    // Changes this client must see indicated (with the final value) before a round settles.
    std::set<std::uint16_t> dueObjects;
    std::set<std::uint16_t> dueItems;
};

class ObjSrvStress {
public:
    ObjSrvStress(std::uint32_t nSeed, Daemon& daemon, rfsim::Simulator& sim, std::uint16_t nPort)
        : m_rng(nSeed), m_daemon(daemon), m_sim(sim), m_nPort(nPort)
    {
        for (std::uint16_t n = 1; n <= g_cnObjects; ++n) {
            m_values[n] = Bytes(g_cObjects[n - 1].nLength, 0);
        }
    }

    std::string Failure() const { return m_failure.str(); }
    bool Failed() const { return !m_failure.str().empty(); }

    bool Connect(int nClient)
    {
        ClientModel& c = m_clients[nClient];
        c = ClientModel{};
        c.conn = std::make_unique<ObjSrvPipe>(m_nPort);
        if (!c.conn->Connected()) {
            Fail() << "client " << nClient << " cannot connect";
            return false;
        }
        // The first answer shows the client has a slot; only changes after it are its to see. A
        // service of its own, so that an answer left over from the client before would show.
        SendBatch(nClient, {Request{RequestRange(GetObjDescr, 1, 1), {}}});
        return Settle();
    }

    void Round(int nRound)
    {
        m_nRound = nRound;
        const int nAction = Pick(0, 99);
        if (nAction < 6) {
            Reconnect(Pick(0, 1));
            return;
        }
        if (nAction < 30) {
            InjectMediumWrite();
        }
        for (int nClient = 0; nClient < 2; ++nClient) {
            if (Pick(0, 3) != 0) {
                std::vector<Request> batch;
                for (int i = Pick(1, 4); i > 0; --i) {
                    batch.push_back(RandomRequest(nClient));
                }
                SendBatch(nClient, batch);
            }
        }
        Settle();
    }

    // Both clients keep one request each in flight, sent at the same moment, for a number of
    // exchanges: each meets the other's at the one input buffer as often as timing allows.
    void Lockstep(int nExchanges)
    {
        for (int i = 0; i < nExchanges && !Failed(); ++i) {
            for (int nClient = 0; nClient < 2; ++nClient) {
                SendBatch(nClient, {RandomRequest(nClient)});
            }
            Settle();
        }
    }

    // Indication sending back on, then everything held must arrive.
    void Finish()
    {
        if (!m_bSending) {
            SendBatch(0, {SetSending(true)});
        }
        Settle();
    }

private:
    std::ostringstream& Fail()
    {
        m_failure << "round " << m_nRound << ": ";
        return m_failure;
    }

    int Pick(int nMin, int nMax) { return std::uniform_int_distribution<int>(nMin, nMax)(m_rng); }

    Bytes RandomValue(std::size_t nLength, const Bytes& differentFrom)
    {
        Bytes value(nLength);
        do {
            for (auto& b : value) {
                b = static_cast<std::uint8_t>(Pick(0, 255));
            }
        } while (value == differentFrom);
        return value;
    }

    Request SetSending(bool bOn)
    {
        return {RequestSetServerItem(ITEM_IND_SENDING, {static_cast<std::uint8_t>(bOn)}),
                {Effect::SET_SENDING, 0, {static_cast<std::uint8_t>(bOn)}}};
    }

    Request RandomRequest(int nClient)
    {
        std::vector<std::uint16_t> own;
        for (std::uint16_t n = 1; n <= g_cnObjects; ++n) {
            if (g_cObjects[n - 1].nWriter == nClient) {
                own.push_back(n);
            }
        }
        const std::uint16_t nOwn = own[static_cast<std::size_t>(Pick(0, static_cast<int>(own.size()) - 1))];
        // The server items are written by client 0 alone: the order of two clients' writes to
        // one item is the daemon's to choose, and the model could not tell the final value.
        switch (Pick(0, nClient == 0 ? 11 : 7)) {
        case 0: return {RequestRange(GetServerItem, static_cast<std::uint16_t>(Pick(1, 9)), 1), {}};
        case 1: return {RequestRange(GetObjDescr, 1, g_cnObjects), {}};
        case 2: return {RequestRange(GetDescrStr, 1, 1), {}};
        case 3: return {RequestRange(GetParamByte, 1, 1), {}};
        case 4:
        case 5: return {RequestGetObjValue(nOwn, 1, 0), {Effect::READ_OWN, nOwn, {}}};
        case 6:
        case 7: {
            Bytes value = RandomValue(g_cObjects[nOwn - 1].nLength, m_pendingValues.count(nOwn) ? m_pendingValues[nOwn] : m_values[nOwn]);
            m_pendingValues[nOwn] = value;
            return {RequestSetObjValue(nOwn, 3, value), {Effect::SET_VALUE, nOwn, value}};
        }
        case 8: {
            const std::uint8_t nOn = static_cast<std::uint8_t>(Pick(0, 1));
            return {RequestSetServerItem(ITEM_PROG, {nOn}), {Effect::SET_PROG, 0, {nOn}}};
        }
        case 9: {
            Bytes name(30, 0);
            const std::string sName = "stress " + std::to_string(Pick(0, 99999));
            std::copy(sName.begin(), sName.end(), name.begin());
            return {RequestSetServerItem(ITEM_NAME, name), {Effect::SET_NAME, 0, name}};
        }
        case 10: {
            static const std::uint16_t pSizes[] = {17, 20, 250};
            const std::uint16_t nSize = pSizes[Pick(0, 2)];
            return {RequestSetServerItem(ITEM_BUF_SIZE, {static_cast<std::uint8_t>(nSize >> 8),
                                                         static_cast<std::uint8_t>(nSize)}),
                    {}};
        }
        default: return SetSending(Pick(0, 2) != 0);
        }
    }

    // The batch's frames, cut at random places into one to three writes.
    void SendBatch(int nClient, const std::vector<Request>& batch)
    {
        ClientModel& c = m_clients[nClient];
        // While both have requests in flight, either may meet the other's in the input buffer.
        const bool bOtherInFlight = !m_clients[1 - nClient].outstanding.empty();
        for (Outstanding& o : m_clients[1 - nClient].outstanding) {
            o.bOtherInFlight = o.bOtherInFlight || !batch.empty();
        }
        Bytes all;
        for (const Request& r : batch) {
            const Bytes frame = EncodeFrame(r.message);
            all.insert(all.end(), frame.begin(), frame.end());
            c.outstanding.push_back({r.message[1], static_cast<std::uint16_t>(r.message[2] << 8 | r.message[3]), r.effect,
                                     bOtherInFlight});
        }
        std::size_t nFrom = 0;
        for (int nWrites = Pick(1, 3); nWrites > 0 && nFrom < all.size(); --nWrites) {
            const std::size_t nTo = nWrites == 1 ? all.size() : static_cast<std::size_t>(Pick(static_cast<int>(nFrom) + 1, static_cast<int>(all.size())));
            if (!c.conn->Send(Bytes(all.begin() + static_cast<long>(nFrom), all.begin() + static_cast<long>(nTo)))) {
                Fail() << "client " << nClient << " cannot send";
            }
            nFrom = nTo;
        }
    }

    // A client sends read requests and leaves at once; a new client takes its place.
    void Reconnect(int nClient)
    {
        ClientModel& c = m_clients[nClient];
        std::vector<Request> batch;
        for (int i = Pick(0, 2); i > 0; --i) {
            batch.push_back({RequestRange(GetServerItem, static_cast<std::uint16_t>(Pick(1, 9)), 1), {}});
        }
        SendBatch(nClient, batch);
        c.conn.reset();
        c.outstanding.clear();
        Connect(nClient);
    }

    void InjectMediumWrite()
    {
        const std::uint16_t nObject = 4;
        const Bytes value = RandomValue(g_cObjects[nObject - 1].nLength, m_values[nObject]);
        Bytes tpdu{0x00, 0x80};
        tpdu.insert(tpdu.end(), value.begin(), value.end());
        m_sim.inject(ForeignFrame(FOREIGN_IA, 0xE0, g_cObjects[nObject - 1].nGa, tpdu));
        ChangeValue(nObject, value);
    }

    void ChangeValue(std::uint16_t nObject, const Bytes& value)
    {
        m_values[nObject] = value;
        for (ClientModel& c : m_clients) {
            c.dueObjects.insert(nObject);
        }
    }

    void ChangeItem(std::uint16_t nId, const Bytes& value)
    {
        m_items[nId] = value;
        for (ClientModel& c : m_clients) {
            c.dueItems.insert(nId);
        }
    }

    void Apply(int nClient, const Outstanding& o, const Message& m)
    {
        const Effect& e = o.effect;
        switch (e.eKind) {
        case Effect::SET_VALUE:
            if (m.ErrorCode() == std::optional<std::uint8_t>{0}) {
                ChangeValue(e.nObject, e.value);
            } else {
                Fail() << "client " << nClient << ": set of object " << e.nObject << " answered " << Describe(m);
            }
            break;
        case Effect::SET_PROG:
            if (m_items[ITEM_PROG] != e.value) {
                ChangeItem(ITEM_PROG, e.value);
            }
            break;
        case Effect::SET_NAME: ChangeItem(ITEM_NAME, e.value); break;
        case Effect::SET_SENDING: m_bSending = e.value[0] != 0; break;
        case Effect::READ_OWN: {
            const auto records = ParseValueRecords(m);
            if (records.size() != 1 || records[0].nObject != e.nObject || records[0].value != m_values[e.nObject]) {
                Fail() << "client " << nClient << ": object " << e.nObject << " read back as " << Describe(m)
                       << ", written " << Hex(m_values[e.nObject]);
                break;
            }
            // A value read is a value delivered: the server indicates it no more.
            m_clients[nClient].lastValueInd[e.nObject] = records[0].value;
            break;
        }
        case Effect::NONE: break;
        }
    }

    void OnAnswer(int nClient, const Message& m)
    {
        ClientModel& c = m_clients[nClient];
        if (c.outstanding.empty()) {
            Fail() << "client " << nClient << " received an answer it never asked for: " << Describe(m);
            return;
        }
        const Outstanding o = c.outstanding.front();
        c.outstanding.pop_front();
        if (m.nSubService != (o.nSubService | 0x80)) {
            Fail() << "client " << nClient << " expected the answer to service " << int(o.nSubService) << ", got "
                   << Describe(m);
            return;
        }
        if (m.ErrorCode() == std::optional<std::uint8_t>{g_cnBusy}) {
            if (!o.bOtherInFlight || m.nId != o.nId) {
                Fail() << "client " << nClient << " got a busy answer with no other request in flight: " << Describe(m);
            }
            if (o.effect.eKind == Effect::SET_VALUE) {
                m_pendingValues.erase(o.effect.nObject);
            }
            return;
        }
        Apply(nClient, o, m);
    }

    void OnMessage(int nClient, const Message& m)
    {
        ClientModel& c = m_clients[nClient];
        if (m.nSubService == ObjValueInd) {
            for (const auto& r : ParseValueRecords(m)) {
                if (r.nObject < 1 || r.nObject > g_cnObjects) {
                    Fail() << "client " << nClient << ": indication of object " << r.nObject;
                }
                c.lastValueInd[r.nObject] = r.value;
            }
        } else if (m.nSubService == ServerItemInd) {
            for (const auto& r : ParseItemRecords(m)) {
                c.lastItemInd[r.nId] = r.value;
            }
        } else {
            OnAnswer(nClient, m);
        }
    }

    // Whether a client has all its answers and, while sending is on, every change indicated
    // with its final value.
    bool IsSettled(ClientModel& c)
    {
        if (!c.outstanding.empty()) {
            return false;
        }
        if (!m_bSending) {
            return true;
        }
        std::erase_if(c.dueObjects, [&](std::uint16_t n) { return c.lastValueInd[n] == m_values[n]; });
        std::erase_if(c.dueItems, [&](std::uint16_t n) { return c.lastItemInd[n] == m_items[n]; });
        return c.dueObjects.empty() && c.dueItems.empty();
    }

    bool Settle()
    {
        const auto deadline = std::chrono::steady_clock::now() + g_cSettleBound;
        for (;;) {
            bool bSettled = true;
            for (int nClient = 0; nClient < 2; ++nClient) {
                ClientModel& c = m_clients[nClient];
                if (!c.conn) {
                    continue;
                }
                std::vector<Message> messages;
                if (!c.conn->Read(&messages)) {
                    Fail() << "client " << nClient << " was disconnected";
                    return false;
                }
                for (const Message& m : messages) {
                    OnMessage(nClient, m);
                }
                bSettled = IsSettled(c) && bSettled;
            }
            if (Failed()) {
                return false;
            }
            if (bSettled) {
                m_pendingValues.clear();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                DescribeUnsettled();
                return false;
            }
            pollfd pFds[2] = {{m_clients[0].conn ? m_clients[0].conn->Fd() : -1, POLLIN, 0},
                              {m_clients[1].conn ? m_clients[1].conn->Fd() : -1, POLLIN, 0}};
            poll(pFds, 2, 10);
        }
    }

    void DescribeUnsettled()
    {
        auto& out = Fail();
        out << "not settled within " << g_cSettleBound.count() << " s;";
        for (int nClient = 0; nClient < 2; ++nClient) {
            const ClientModel& c = m_clients[nClient];
            out << " client " << nClient << ": " << c.outstanding.size() << " answers missing";
            for (std::uint16_t n : c.dueObjects) {
                const auto last = c.lastValueInd.find(n);
                out << ", object " << n << " not indicated with " << Hex(m_values[n]) << " (last "
                    << (last != c.lastValueInd.end() ? Hex(last->second) : "none") << ")";
            }
            for (std::uint16_t n : c.dueItems) {
                const auto last = c.lastItemInd.find(n);
                out << ", item " << n << " not indicated with " << Hex(m_items[n]) << " (last "
                    << (last != c.lastItemInd.end() ? Hex(last->second) : "none") << ")";
            }
            out << ";";
        }
    }

    static std::string Hex(const Bytes& b)
    {
        std::ostringstream s;
        for (auto n : b) {
            s << std::hex << (n >> 4) << (n & 15);
        }
        return s.str();
    }

    static std::string Describe(const Message& m)
    {
        std::ostringstream s;
        s << "sub " << std::hex << int(m.nSubService) << " id " << std::dec << m.nId << " count " << m.nCount << " "
          << Hex(m.records);
        return s.str();
    }

    std::mt19937 m_rng;
    Daemon& m_daemon;
    rfsim::Simulator& m_sim;
    std::uint16_t m_nPort;
    int m_nRound = -1;
    ClientModel m_clients[2];
    std::map<std::uint16_t, Bytes> m_values;
    std::map<std::uint16_t, Bytes> m_pendingValues;  // the last value asked for, per object, this round
    std::map<std::uint16_t, Bytes> m_items{{ITEM_PROG, {0}}};
    bool m_bSending = true;
    std::ostringstream m_failure;
};

class ObjSrvStressTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ObjSrvStressTest, EveryAnswerAndIndicationArrivesOnce)
{
    SimulatedMedium medium;
    ASSERT_TRUE(medium.Started());
    const std::uint16_t nPort = FreePort();
    Daemon daemon({}, FourObjects(nPort), medium.Dir());
    // Ready once the start summary is out: the object server answers earlier, while the stick
    // still opens, and frames on the medium reach the daemon only once it is open.
    ASSERT_TRUE(daemon.WaitForTrace("vardod: working directory")) << daemon.Trace();
    ObjSrvStress stress(GetParam(), daemon, medium.Sim(), nPort);
    // The port opens once the system application has started.
    for (int i = 0; i < 500 && !ObjSrvPipe(nPort).Connected(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stress.Connect(0) && stress.Connect(1)) << stress.Failure() << daemon.Trace();
    for (int nRound = 0; nRound < 150 && !stress.Failed(); ++nRound) {
        stress.Round(nRound);
    }
    stress.Lockstep(200);
    stress.Finish();
    EXPECT_FALSE(stress.Failed()) << "seed " << GetParam() << ": " << stress.Failure() << "\n" << daemon.Trace();
    EXPECT_TRUE(daemon.IsRunning());
}

// Fixed seeds, so a failure repeats; a seed that once failed stays here as a regression case.
INSTANTIATE_TEST_SUITE_P(Seeds, ObjSrvStressTest, ::testing::Values(1u, 2u, 3u, 20261213u));

}  // namespace
