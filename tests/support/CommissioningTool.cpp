/*
 * Commissions a device on the simulated medium by injecting frames as a foreign sender with
 * address m_nOwnAddr and scanning the simulator's frame log for the device's answers. The cursor
 * m_nSeen into that log is shared: ReadIndividualAddresses and Connect reset it to the log's end,
 * and Request moves it forward past each frame it has examined. Request runs the
 * connection-oriented exchange: it sends numbered data, waits for the matching T_ACK and for the
 * expected answer, and acknowledges the device's own numbered data. Commission chains the steps in
 * a fixed order: find the device, give it an address, connect, check its descriptor, authorize,
 * unload objects 4 down to 1, load objects 1 to 3 and the application image, and restart.
 */
#include "support/CommissioningTool.h"

#include "RfSim.h"
#include "support/SimulatedMedium.h"

#include <algorithm>
#include <cstdio>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Bounds how long one Request waits for its T_ACK and its answer together.
constexpr std::chrono::milliseconds g_cAnswerTimeout = 5s;

// Where the memory objects start and their application layout.
constexpr std::uint32_t g_cpObjectStart[] = {0, 0x10000, 0x10FA2, 0x12EE4, 0x13E86};
constexpr std::uint32_t REF_APP = 0x13E86;
// Offset 0x13ECB - 0x13E86 = 69 into the application image; CommissioningTool_AppImage pads to it
// before writing its pointers.
constexpr std::uint32_t REF_OBJSRV_CONFIG = 0x13ECB;
// Offset 0x13F04 - 0x13E86 = 126, which is exactly where CommissioningTool_AppImage ends its fixed
// part and appends sConfig.dpts.
constexpr std::uint32_t REF_DPT_TABLE = 0x13F04;
constexpr std::uint8_t PID_LOAD_STATE_CONTROL = 5;

// TPDU fields of a frame on the medium (cEMI with its additional information).
struct FrameView {
    std::uint8_t nCtrl2 = 0;
    std::uint16_t nSrc = 0;
    std::uint16_t nDst = 0;
    Bytes tpdu;
};
// f[1] is the additional information length, so p indexes the first control field, and the frame
// must hold p + 8 bytes up to the TPCI. Example: f[1] = 10 gives p = 12, source at 14-15,
// destination at 16-17, and tpdu from byte 19.
std::optional<FrameView> View(const Bytes& f)
{
    if (f.size() < 2) {
        return std::nullopt;
    }
    const std::size_t p = 2 + f[1];
    if (f.size() < p + 8) {
        return std::nullopt;
    }
    FrameView v;
    v.nCtrl2 = f[p + 1];
    v.nSrc = static_cast<std::uint16_t>(f[p + 2] << 8 | f[p + 3]);
    v.nDst = static_cast<std::uint16_t>(f[p + 4] << 8 | f[p + 5]);
    v.tpdu.assign(f.begin() + static_cast<std::ptrdiff_t>(p + 7), f.end());
    return v;
}

// Takes the 10-bit APCI from the low two bits of the TPCI byte and the next byte: {0x01, 0x40}
// gives 0x140. Fewer than two bytes gives 0xFFFF.
std::uint16_t ApciOf(const Bytes& tpdu)
{
    return tpdu.size() < 2 ? 0xFFFF : static_cast<std::uint16_t>((tpdu[0] & 0x03) << 8 | tpdu[1]);
}

// A 4-bit APCI (low six bits 0) matches whatever data its low bits carry.
bool ApciMatches(const Bytes& tpdu, std::uint16_t nExpected)
{
    const std::uint16_t nApci = ApciOf(tpdu);
    // With expected 0x340, the answer {0x03, 0x41} gives 0x341, and 0x341 & 0x3C0 = 0x340, so it
    // matches. With 0x1FC, whose low bits are not zero, only an exact match counts.
    return (nExpected & 0x3F) == 0 ? (nApci & 0x3C0) == nExpected : nApci == nExpected;
}

void PutBe(Bytes& v, std::uint32_t n, int nBytes)
{
    // Appends the low nBytes bytes, most significant first: PutBe(v, 0x13F04, 4) adds 00 01 3F 04.
    for (int i = nBytes - 1; i >= 0; --i) {
        v.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
}

std::string Hex(const Bytes& v)
{
    std::string s;
    char sByte[4];
    for (std::uint8_t n : v) {
        // Each byte gets a leading space, so callers append the result straight after their text:
        // {0x01, 0xFC} gives " 01 FC". Four chars hold the space, two digits and the terminator.
        std::snprintf(sByte, sizeof sByte, " %02X", n);
        s += sByte;
    }
    return s;
}

Bytes LoadValue(std::initializer_list<std::uint8_t> head)
{
    Bytes v(head);
    // Pads to 10 bytes: {0x04} becomes 04 followed by nine zeros.
    v.resize(10, 0x00);
    return v;
}

}  // namespace

Bytes CommissioningTool_AppImage(const CommissioningConfig& sConfig)
{
    Bytes v = {'T', 'v', 'I', 'm', 0x28, 0x03, 0x00, 0xFF};
    v.resize(20, 0x00);  // built-in entry, no additional objects
    v.resize(REF_OBJSRV_CONFIG - REF_APP, 0x00);
    const auto nDpts = static_cast<std::uint32_t>(sConfig.dpts.size());
    // Pointers are absolute addresses. The parameter table follows the DPT table, one byte per
    // entry of sConfig.dpts, so it starts at REF_DPT_TABLE + nDpts.
    PutBe(v, REF_DPT_TABLE, 4);
    PutBe(v, nDpts, 2);
    PutBe(v, 0, 4);  // no description strings
    v.push_back(0x00);
    PutBe(v, REF_DPT_TABLE + nDpts, 4);
    PutBe(v, static_cast<std::uint32_t>(sConfig.params.size()), 2);
    // Pads to offset 0x13EE1 - 0x13E86 = 91. The 30-byte name, one flag byte and two 2-byte values
    // then bring the length to 126, i.e. REF_DPT_TABLE.
    v.resize(0x13EE1 - REF_APP, 0x00);
    Bytes name(sConfig.sName.begin(), sConfig.sName.end());
    // Names longer than 30 bytes are cut short, and shorter ones are padded with zeros.
    name.resize(30, 0x00);
    v.insert(v.end(), name.begin(), name.end());
    v.push_back(0x01);  // indications enabled
    PutBe(v, 60, 2);
    PutBe(v, sConfig.nObjSrvPort, 2);
    v.insert(v.end(), sConfig.dpts.begin(), sConfig.dpts.end());
    v.insert(v.end(), sConfig.params.begin(), sConfig.params.end());
    return v;
}

CommissioningTool::CommissioningTool(rfsim::Simulator& sim, std::uint16_t nOwnAddr) : m_sim(sim), m_nOwnAddr(nOwnAddr)
{
    // The log size at construction marks where TpduLengthsOnMedium starts counting, and where the
    // cursor starts.
    m_nFirstFrame = m_sim.waitFrames(0, 0).size();
    m_nSeen = m_nFirstFrame;
}

// Stores the message for later reporting and returns false, so bool methods can end with return
// Fail(...). Callers build their own messages on top of m_sError.
bool CommissioningTool::Fail(const std::string& sText)
{
    m_sError = sText;
    return false;
}

void CommissioningTool::Inject(std::uint8_t nCtrl1, std::uint8_t nCtrl2, std::uint16_t nDst, const Bytes& tpdu)
{
    // The frame comes with m_nOwnAddr as its source. Its first control field, at the same index 2
    // + f[1] that View reads, is then overwritten with nCtrl1.
    Bytes f = ForeignFrame(m_nOwnAddr, nCtrl2, nDst, tpdu);
    f[2 + f[1]] = nCtrl1;
    m_sim.inject(f);
}

std::vector<std::uint16_t> CommissioningTool::ReadIndividualAddresses(std::chrono::milliseconds wait)
{
    // The cursor is set before injecting, so only the request and what follows it are scanned.
    m_nSeen = m_sim.waitFrames(0, 0).size();
    // A broadcast to 0x0000 with APCI 0x100; answers carry APCI 0x140.
    Inject(0xB0, 0xE0, 0x0000, {0x01, 0x00});
    std::vector<std::uint16_t> found;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The whole wait is always spent, so every device gets to answer. A device answering twice is
    // listed twice.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto frames = m_sim.waitFrames(m_nSeen + 1, 50);
        for (; m_nSeen < frames.size(); ++m_nSeen) {
            const auto v = View(frames[m_nSeen].frame);
            // Only frames with origin >= 0 are counted, which skips the injected ones. The
            // destination must be 0, and the second control field's high bit must be set.
            if (v && frames[m_nSeen].origin >= 0 && v->nDst == 0 && (v->nCtrl2 & 0x80) != 0 &&
                v->tpdu.size() == 2 && ApciOf(v->tpdu) == 0x140) {
                found.push_back(v->nSrc);
            }
        }
    }
    return found;
}

void CommissioningTool::WriteIndividualAddress(std::uint16_t nNewAddr)
{
    // Broadcast with APCI 0x0C0 and the new address; no answer is awaited. Commission checks the
    // result by searching again.
    Inject(0xB0, 0xE0, 0x0000, {0x00, 0xC0, static_cast<std::uint8_t>(nNewAddr >> 8), static_cast<std::uint8_t>(nNewAddr)});
}

void CommissioningTool::WriteDomainAddressBySerial(const std::array<std::uint8_t, 6>& serial,
                                                   const std::array<std::uint8_t, 6>& domain)
{
    // APCI 0x3EE followed by the 6-byte serial and the 6-byte domain address, a 14-byte TPDU.
    Bytes tpdu = {0x03, 0xEE};
    tpdu.insert(tpdu.end(), serial.begin(), serial.end());
    tpdu.insert(tpdu.end(), domain.begin(), domain.end());
    Inject(0xA0, 0xE0, 0x0000, tpdu);
}

// Both sequence counters restart at 0 and the cursor moves to the log's end. The connect TPDU 0x80
// is injected without waiting for any reply, so the result is always true.
bool CommissioningTool::Connect(std::uint16_t nDevice)
{
    m_nDevice = nDevice;
    m_nSeqSend = 0;
    m_nSeqRecv = 0;
    m_nSeen = m_sim.waitFrames(0, 0).size();
    Inject(0xB0, 0x60, nDevice, {0x80});
    return true;
}

void CommissioningTool::Disconnect()
{
    Inject(0xB0, 0x60, m_nDevice, {0x81});
}

// apdu must hold at least one byte, since its low two bits go into the TPCI. Example: sequence 3
// with {0x03, 0x00} sends 0x40 | 0x0C | 0x03 = 0x4F. Returns an empty vector when nResponseApci is
// 0 and the T_ACK came.
std::optional<Bytes> CommissioningTool::Request(const Bytes& apdu, std::uint16_t nResponseApci)
{
    Bytes tpdu = apdu;
    tpdu[0] = static_cast<std::uint8_t>(0x40 | (m_nSeqSend << 2) | (apdu[0] & 0x03));
    Inject(0xB0, 0x60, m_nDevice, tpdu);
    // The timestamp of the newest logged frame, read right after injecting; it becomes the start
    // of the recorded exchange time.
    const auto tSent = m_sim.waitFrames(0, 0).back().time;
    bool bAcked = false;
    std::optional<Bytes> response;
    std::chrono::system_clock::time_point tResponse;
    const auto deadline = std::chrono::steady_clock::now() + g_cAnswerTimeout;
    // Keeps scanning until the T_ACK is seen and, if an answer is wanted, that answer too, or
    // until the 5 s run out.
    while (!(bAcked && (nResponseApci == 0 || response)) && std::chrono::steady_clock::now() < deadline) {
        const auto frames = m_sim.waitFrames(m_nSeen + 1, 20);
        for (; m_nSeen < frames.size(); ++m_nSeen) {
            const auto v = View(frames[m_nSeen].frame);
            // Only individually addressed frames (high bit of the second control field clear) that
            // a stick sent from the device to m_nOwnAddr are considered.
            if (!v || frames[m_nSeen].origin < 0 || v->nSrc != m_nDevice || v->nDst != m_nOwnAddr ||
                (v->nCtrl2 & 0x80) != 0 || v->tpdu.empty()) {
                continue;
            }
            const std::uint8_t nTpci = v->tpdu[0];
            const unsigned nSeq = (nTpci >> 2) & 0x0F;
            if (nTpci == 0x81) {
                Fail("T_DISCONNECT from the device");
                return std::nullopt;
            }
            // A T_ACK only counts if it carries the current send sequence; one with another
            // sequence is ignored.
            if ((nTpci & 0xC3) == 0xC2 && nSeq == m_nSeqSend) {
                bAcked = true;
            } else if ((nTpci & 0xC3) == 0xC3) {
                Fail("T_NAK from the device");
                return std::nullopt;
            } else if ((nTpci & 0xC0) == 0x40) {
                // Numbered data is acknowledged with its own sequence even when it repeats, so the
                // device stops resending it.
                Inject(0xB0, 0x60, m_nDevice, {static_cast<std::uint8_t>(0xC2 | (nSeq << 2))});
                if (nSeq != m_nSeqRecv) {
                    continue;  // a repetition of what was acknowledged already
                }
                m_nSeqRecv = (m_nSeqRecv + 1) & 0x0F;
                Bytes resp = v->tpdu;
                // Clearing the sequence bits leaves the APCI's top two bits in byte 0, the same
                // form that apdu had.
                resp[0] &= 0x03;
                // Any numbered data is an error when no answer was wanted.
                if (nResponseApci == 0 || !ApciMatches(resp, nResponseApci)) {
                    Fail("unexpected answer" + Hex(resp));
                    return std::nullopt;
                }
                response = resp;
                tResponse = frames[m_nSeen].time;
            }
        }
    }
    // The send sequence advances modulo 16 even when the exchange fails: 15 becomes 0.
    m_nSeqSend = (m_nSeqSend + 1) & 0x0F;
    if (!bAcked) {
        Fail("no T_ACK for" + Hex(apdu));
        return std::nullopt;
    }
    if (nResponseApci == 0) {
        return Bytes{};
    }
    if (!response) {
        Fail("no answer to" + Hex(apdu));
        return std::nullopt;
    }
    // Records sizes including the TPCI byte, and the time from the request to the answer frame,
    // only for exchanges that had an answer.
    m_exchanges.push_back({tpdu.size(), response->size(),
                           std::chrono::duration_cast<std::chrono::microseconds>(tResponse - tSent)});
    return response;
}

std::optional<std::uint16_t> CommissioningTool::ReadDeviceDescriptor()
{
    const auto resp = Request({0x03, 0x00}, 0x340);
    // The answer must be 4 bytes, with the low six APCI bits 0 in byte 1. Bytes 2 and 3 then form
    // the value, big-endian.
    if (!resp || resp->size() != 4 || (*resp)[1] != 0x40) {
        if (resp) {
            Fail("device descriptor" + Hex(*resp));
        }
        return std::nullopt;
    }
    return static_cast<std::uint16_t>((*resp)[2] << 8 | (*resp)[3]);
}

std::optional<std::uint8_t> CommissioningTool::Authorize(std::uint32_t nKey)
{
    // APCI 0x3D1, a zero byte, then the 4-byte key. The 3-byte answer carries the granted level in
    // its last byte.
    Bytes apdu = {0x03, 0xD1, 0x00};
    PutBe(apdu, nKey, 4);
    const auto resp = Request(apdu, 0x3D2);
    if (!resp || resp->size() != 3) {
        if (resp) {
            Fail("authorize" + Hex(*resp));
        }
        return std::nullopt;
    }
    return (*resp)[2];
}

std::optional<std::uint8_t> CommissioningTool::LoadEvent(std::uint8_t nObjectIdx, const Bytes& value)
{
    // Writes one element at start index 1 of property 5 of object nObjectIdx. The answer must
    // repeat this header with APCI 0x3D6 and add exactly one byte, the new load state.
    Bytes apdu = {0x03, 0xD7, nObjectIdx, PID_LOAD_STATE_CONTROL, 0x10, 0x01};
    apdu.insert(apdu.end(), value.begin(), value.end());
    const auto resp = Request(apdu, 0x3D6);
    if (!resp) {
        return std::nullopt;
    }
    const Bytes head = {0x03, 0xD6, nObjectIdx, PID_LOAD_STATE_CONTROL, 0x10, 0x01};
    if (resp->size() != 7 || !std::equal(head.begin(), head.end(), resp->begin())) {
        Fail("load event refused:" + Hex(*resp));
        return std::nullopt;
    }
    return (*resp)[6];
}

// Splits data into chunks of up to nChunk bytes, each confirmed by the echoed address before the
// next is sent. Example: 30 bytes with nChunk 12 go out as 12, 12 and 6 bytes at nRef, nRef + 12
// and nRef + 24. Empty data sends nothing and returns true; nChunk must be non-zero.
bool CommissioningTool::WriteMemory(std::uint32_t nRef, const Bytes& data, std::size_t nChunk)
{
    for (std::size_t nOffset = 0; nOffset < data.size(); nOffset += nChunk) {
        const std::size_t n = std::min(nChunk, data.size() - nOffset);
        const std::uint32_t nAt = nRef + static_cast<std::uint32_t>(nOffset);
        // The count is one byte and the address three, so a chunk holds at most 255 bytes and
        // addresses above 0xFFFFFF lose their top byte.
        Bytes apdu = {0x01, 0xFB, static_cast<std::uint8_t>(n)};
        PutBe(apdu, nAt, 3);
        apdu.insert(apdu.end(), data.begin() + static_cast<std::ptrdiff_t>(nOffset),
                    data.begin() + static_cast<std::ptrdiff_t>(nOffset + n));
        const auto resp = Request(apdu, 0x1FC);
        if (!resp) {
            return false;
        }
        Bytes expected = {0x01, 0xFC, 0x00};
        PutBe(expected, nAt, 3);
        if (*resp != expected) {
            return Fail("memory write refused:" + Hex(*resp));
        }
    }
    return true;
}

std::optional<Bytes> CommissioningTool::ReadMemory(std::uint32_t nRef, std::uint8_t nCount)
{
    Bytes apdu = {0x01, 0xFD, nCount};
    PutBe(apdu, nRef, 3);
    const auto resp = Request(apdu, 0x1FE);
    if (!resp) {
        return std::nullopt;
    }
    // The answer must have a zero byte at index 2 and exactly nCount bytes after its 6-byte head.
    // Only those bytes are returned.
    if (resp->size() != 6u + nCount || (*resp)[2] != 0) {
        Fail("memory read refused:" + Hex(*resp));
        return std::nullopt;
    }
    return Bytes(resp->begin() + 6, resp->end());
}

bool CommissioningTool::Restart()
{
    // Only the T_ACK is awaited, since the device sends no answer to a restart. The connection is
    // then closed from this side.
    if (!Request({0x03, 0x80}, 0)) {
        return false;
    }
    Disconnect();
    return true;
}

bool CommissioningTool::UnloadObject(std::uint8_t nObjectIdx)
{
    // Unloading is event 0x04 and must leave load state 0. The message gives either the state
    // reached or the earlier failure text.
    const auto nState = LoadEvent(nObjectIdx, LoadValue({0x04}));
    if (!nState || *nState != 0) {
        return Fail("unload (object " + std::to_string(nObjectIdx) +
                    "): " + (nState ? "load state " + std::to_string(*nState) : m_sError));
    }
    return true;
}

// nObjectIdx must be 0 to 4 to index g_cpObjectStart. Start and allocate must each leave state 2,
// and complete must leave state 1. Allocating a 300-byte image sends 03 0B 00 00 01 2C 01 00 00
// 00.
bool CommissioningTool::LoadObject(std::uint8_t nObjectIdx, const Bytes& image)
{
    const std::string sObject = " (object " + std::to_string(nObjectIdx) + ")";
    const auto nLength = static_cast<std::uint32_t>(image.size());
    const struct {
        Bytes value;
        std::uint8_t nState;
        const char* sStep;
    } steps[] = {
        {LoadValue({0x01}), 2, "start"},
        {LoadValue({0x03, 0x0B, static_cast<std::uint8_t>(nLength >> 24), static_cast<std::uint8_t>(nLength >> 16),
                    static_cast<std::uint8_t>(nLength >> 8), static_cast<std::uint8_t>(nLength), 0x01, 0x00}),
         2, "allocate"},
    };
    for (const auto& s : steps) {
        const auto nState = LoadEvent(nObjectIdx, s.value);
        if (!nState) {
            return Fail(std::string(s.sStep) + sObject + ": " + m_sError);
        }
        if (*nState != s.nState) {
            return Fail(std::string(s.sStep) + sObject + ": load state " + std::to_string(*nState));
        }
    }
    if (!WriteMemory(g_cpObjectStart[nObjectIdx], image)) {
        return Fail("write" + sObject + ": " + m_sError);
    }
    const auto nState = LoadEvent(nObjectIdx, LoadValue({0x02}));
    if (!nState || *nState != 1) {
        return Fail("complete" + sObject + ": " + (nState ? "load state " + std::to_string(*nState) : m_sError));
    }
    return true;
}

bool CommissioningTool::Commission(std::uint16_t nCurrentAddr, std::uint16_t nNewAddr, const CommissioningConfig& sConfig)
{
    // Exactly one device, at nCurrentAddr, must answer. None, several, or a duplicate answer all
    // fail.
    const auto found = ReadIndividualAddresses();
    if (found != std::vector<std::uint16_t>{nCurrentAddr}) {
        return Fail("programming mode search found " + std::to_string(found.size()) + " devices");
    }
    WriteIndividualAddress(nNewAddr);
    if (ReadIndividualAddresses() != std::vector<std::uint16_t>{nNewAddr}) {
        return Fail("the device did not take its new address");
    }
    Connect(nNewAddr);
    const auto nMask = ReadDeviceDescriptor();
    // The descriptor must equal 0x27B0 exactly, and the level Authorize grants is not checked.
    if (!nMask || *nMask != 0x27B0) {
        return Fail("device descriptor: " + (nMask ? std::to_string(*nMask) : m_sError));
    }
    if (!Authorize(0xFFFFFFFF)) {
        return Fail("authorize: " + m_sError);
    }
    // Every object is unloaded before the first is loaded, the application first, and the
    // application is loaded last: a download cut off anywhere leaves objects unloaded.
    for (std::uint8_t n = 4; n >= 1; --n) {
        if (!UnloadObject(n)) {
            return false;
        }
    }
    // The three table images go to objects 1 to 3 in order: tables[n] becomes object n + 1.
    const auto tables = EtsConfig_TableImages(sConfig.tables);
    for (std::uint8_t n = 0; n < 3; ++n) {
        if (!LoadObject(static_cast<std::uint8_t>(n + 1), tables[n])) {
            return false;
        }
    }
    if (!LoadObject(4, CommissioningTool_AppImage(sConfig))) {
        return false;
    }
    if (!Restart()) {
        return Fail("restart: " + m_sError);
    }
    return true;
}

// Counts every frame since construction, injected or sent by a stick, for which View finds a TPDU.
std::vector<std::size_t> CommissioningTool::TpduLengthsOnMedium() const
{
    std::vector<std::size_t> v;
    const auto frames = m_sim.waitFrames(0, 0);
    for (std::size_t n = m_nFirstFrame; n < frames.size(); ++n) {
        if (const auto f = View(frames[n].frame)) {
            v.push_back(f->tpdu.size());
        }
    }
    return v;
}
