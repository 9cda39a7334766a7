/*
 * Provides test doubles for the layers around the message dispatch, all reached through one
 * process-wide FakeLayers instance that Reset replaces with a default-built one. Source entries
 * hand out frames queued per layer. Consumer entries append "<layer> <code>" to log and then run a
 * handler that a test may set. Medium and host writes keep a copy of each frame written, and
 * application events are recorded in events. Table() builds the entry table once, but every entry
 * looks up the instance on each call, so it follows the state of the latest Reset. RewriteTo and
 * Release are ready-made handlers.
 */
#pragma once

#include "KnxMsg.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

using Msg = std::array<std::uint8_t, KNXMSG_SIZE>;

// A frame with control fields: length 20 + L, code, the RF slot empty, addresses and TPDU.
inline Msg MakeFrame(std::uint8_t nCode, std::uint16_t nSrc = 0x1101, std::uint16_t nDst = 0x0A01,
                     std::uint8_t nL = 1)
{
    // Value-initialised, so every byte not set below is 0, including the RF slot.
    Msg m{};
    m[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(KNXMSG_LEN_BASE + nL);
    m[KNXMSG_POS_CODE] = nCode;
    m[KNXMSG_POS_CTRL1] = 0xB0;
    m[KNXMSG_POS_CTRL2] = 0x80;
    m[KNXMSG_POS_SRC] = static_cast<std::uint8_t>(nSrc >> 8);
    m[KNXMSG_POS_SRC + 1] = static_cast<std::uint8_t>(nSrc);
    m[KNXMSG_POS_DST] = static_cast<std::uint8_t>(nDst >> 8);
    m[KNXMSG_POS_DST + 1] = static_cast<std::uint8_t>(nDst);
    m[KNXMSG_POS_L] = nL;
    // The TPCI byte and the nL bytes after it get a position-dependent filler, 0x40 plus the
    // index. For example, nL = 1 fills TPCI and the byte after it. The second bound keeps a large
    // nL from writing past the array.
    for (std::size_t i = KNXMSG_POS_TPCI; i < KNXMSG_POS_TPCI + 1 + nL && i < KNXMSG_SIZE; ++i) {
        m[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return m;
}

// A recording stand-in for every layer the message dispatch reaches: sources hand out queued
// messages, consumers log what they saw ("Nl.Up 0x29") and act through a replaceable handler
// (by default they decline and leave the message as it is).
struct FakeLayers {
    using Handler = std::function<void(std::uint8_t*)>;

    // FIFO sources, one per layer that delivers frames; each is drained by Pop, front first.
    std::deque<Msg> qTlcUp, qMDisRead, qHDisTll, qTlcDn, qMgmDn, qAlDn;
    std::vector<std::string> log;
    std::vector<Msg> medium;  // frames handed to the medium
    std::vector<Msg> host;    // frames handed to the host
    std::deque<std::uint8_t> mediumResults;  // next results of the medium write; 0 when empty
    // Empty by default, in which case Consume only logs and the consumer leaves the frame
    // untouched.
    Handler nlUp, tlgUp, tlcUp, alUp, mgmUp, nlDn, tlgDn, tlcDn, mgmDn;
    std::function<void(std::uint16_t, void*)> onAppEvent;
    struct Event {
        std::uint16_t nCode;
        void* pData;
    };
    std::vector<Event> events;
    // Answers of the query entries in Table(); tests change them to steer the dispatch.
    bool bTlcWaiting = false;
    bool bMgmIdle = true;
    bool bSendBufferFree = true;
    bool bHDisAccepts = false;
    // Returned unchanged by every host write, after the frame has already been recorded in host.
    std::uint8_t nHDisWriteResult = 0;  // 0 sent, 1 busy, 2 refused
    int nTlcInits = 0;
    std::uint16_t nIndAddr = 0x1105;

    // Function-local static, built on first use. Every entry of Table() reads and writes only
    // through this object.
    static FakeLayers& Get()
    {
        static FakeLayers s;
        return s;
    }
    // Assigns a default-built instance, which clears the queues, logs and recorded frames and
    // drops every handler and onAppEvent.
    static void Reset() { Get() = FakeLayers{}; }

    static std::string Hex(std::uint8_t n)
    {
        // Eight bytes hold "0x", two hex digits and the terminator.
        char s[8];
        std::snprintf(s, sizeof s, "0x%02X", n);
        return s;
    }
    // Copies a whole KNXMSG_SIZE message into p, so p must have room for that many bytes. On an
    // empty queue p is left as it was and false tells the caller there is nothing to deliver.
    static bool Pop(std::deque<Msg>& q, std::uint8_t* p)
    {
        if (q.empty()) {
            return false;
        }
        std::copy(q.front().begin(), q.front().end(), p);
        q.pop_front();
        return true;
    }
    static void Consume(const char* sName, const Handler& h, std::uint8_t* p)
    {
        // Logged before the handler runs, so the entry shows the code as the layer received it,
        // not a code a RewriteTo handler sets afterwards.
        Get().log.push_back(std::string(sName) + " " + Hex(p[KNXMSG_POS_CODE]));
        if (h) {
            h(p);
        }
    }

    // Positional aggregate initialisation, so the order of the entries must follow the member
    // order of TAG_KNX_MSG_LAYERS. The entries capture nothing and reach their state only through
    // Get().
    static const TAG_KNX_MSG_LAYERS& Table()
    {
        static const TAG_KNX_MSG_LAYERS s = {
            [](std::uint8_t* p) -> bool_t { return Pop(Get().qTlcUp, p); },
            [](std::uint8_t* p) -> bool_t { return Pop(Get().qMDisRead, p); },
            [](std::uint8_t* p) -> bool_t { return Pop(Get().qHDisTll, p); },
            [](std::uint8_t* p) -> bool_t { Consume("Nl.Up", Get().nlUp, p); return true; },
            [](std::uint8_t* p) -> bool_t { Consume("Tlg.Up", Get().tlgUp, p); return true; },
            [](std::uint8_t* p) -> bool_t { Consume("Tlc.Up", Get().tlcUp, p); return true; },
            [](std::uint8_t* p) { Consume("Al.Up", Get().alUp, p); },
            [](std::uint8_t* p) { Consume("Mgm.Up", Get().mgmUp, p); },
            []() -> bool_t { ++Get().nTlcInits; return true; },
            [](std::uint8_t* p) -> bool_t { return Pop(Get().qTlcDn, p); },
            []() -> bool_t { return Get().bTlcWaiting; },
            [](std::uint8_t* p) -> bool_t { return Pop(Get().qMgmDn, p); },
            []() -> bool_t { return Get().bMgmIdle; },
            [](std::uint8_t* p) -> bool_t { return Pop(Get().qAlDn, p); },
            [](std::uint8_t* p) -> std::uint8_t {
                auto& f = Get();
                f.log.push_back("Medium " + Hex(p[KNXMSG_POS_CODE]));
                std::uint8_t nResult = 0;
                if (!f.mediumResults.empty()) {
                    nResult = f.mediumResults.front();
                    f.mediumResults.pop_front();
                }
                // A result of 1 leaves the frame out of medium. Any other result, including the 0
                // used when mediumResults is empty, records a copy of the frame.
                if (nResult != 1) {
                    Msg m;
                    std::copy(p, p + KNXMSG_SIZE, m.begin());
                    f.medium.push_back(m);
                }
                return nResult;
            },
            []() -> bool_t { return Get().bSendBufferFree; },
            [](std::uint8_t* p) -> bool_t { Consume("Nl.Dn", Get().nlDn, p); return true; },
            [](std::uint8_t* p) -> bool_t { Consume("Tlg.Dn", Get().tlgDn, p); return true; },
            [](const std::uint8_t* p) -> bool_t {
                // Accepts only while bHDisAccepts is set, and then only for the connected and
                // individual transport data requests.
                const std::uint8_t c = p[KNXMSG_POS_CODE];
                return Get().bHDisAccepts && (c == MC_T_DATA_CONNECTED_REQ || c == MC_T_DATA_INDIVIDUAL_REQ);
            },
            [](std::uint8_t* p) -> std::uint8_t {
                auto& f = Get();
                f.log.push_back("Host " + Hex(p[KNXMSG_POS_CODE]));
                Msg m;
                std::copy(p, p + KNXMSG_SIZE, m.begin());
                f.host.push_back(m);
                return f.nHDisWriteResult;
            },
            [](std::uint8_t* p) -> bool_t { Consume("Tlc.Dn", Get().tlcDn, p); return true; },
            [](std::uint8_t* p) { Consume("Mgm.Dn", Get().mgmDn, p); },
            [](std::uint16_t nCode, void* pData) -> std::uint8_t {
                // Every event is recorded first, then passed to onAppEvent if one is set; the
                // result is always 0.
                auto& f = Get();
                f.events.push_back({nCode, pData});
                if (f.onAppEvent) {
                    f.onAppEvent(nCode, pData);
                }
                return 0;
            },
            []() -> std::uint16_t { return Get().nIndAddr; },
        };
        return s;
    }
};

// Handlers that take a message one layer further or release it.
inline FakeLayers::Handler RewriteTo(std::uint8_t nCode)
{
    // Changes only the service code, so the length stays non-zero and the message remains in use.
    return [nCode](std::uint8_t* p) { p[KNXMSG_POS_CODE] = nCode; };
}
inline FakeLayers::Handler Release()
{
    // A length of 0 is what marks a message buffer as free.
    return [](std::uint8_t* p) { p[KNXMSG_POS_LEN] = 0; };
}
