/*
 * Sends property requests through three encodings and compares each answer: standard bus services
 * (KnxPropBus), extended bus services (KnxPropExtBus) and cEMI (KnxPropEmi). A bus request is
 * built as a T_Data_Individual indication from 0x1105 to 0x1101. The handler's reply is then read
 * from the management AL down buffer, checked to be addressed back to 0x1105, and freed. A cEMI
 * request goes in as a length-prefixed buffer, and its response is fetched exactly once. SetUp
 * resets cEMI state and the access level to level 1 of the default key. The tests also cover
 * descriptions, octet-count overflow, malformed frames, access levels, the cEMI server object's
 * modes and range checks on IP parameters.
 */
#include "KnxAuth.h"
#include "KnxHDis.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPropBus.h"
#include "KnxPropEmi.h"
#include "KnxPropExtBus.h"
#include "mgmt/PropFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using Msg = std::array<std::uint8_t, KNXMSG_SIZE>;

// A point-to-point request as the management dispatch hands it over: APDU octets 0 and 1 from
// the APCI, octets 2 on from the row.
Msg BusRequest(std::uint16_t nApci, const Bytes& octets)
{
    // Zero-initialised, so every octet the request does not set reads as 0.
    Msg m{};
    m[KNXMSG_POS_CODE] = MC_T_DATA_INDIVIDUAL_IND;
    m[KNXMSG_POS_CTRL1] = 0xB0;
    KnxMsg_SetAddr(m.data(), KNXMSG_POS_SRC, 0x1105);
    KnxMsg_SetAddr(m.data(), KNXMSG_POS_DST, 0x1101);
    // The APCI is split across two octets, so 0x3D5 becomes 0x03 and 0xD5.
    m[KNXMSG_POS_TPCI] = static_cast<std::uint8_t>(nApci >> 8);
    m[KNXMSG_POS_APCI] = static_cast<std::uint8_t>(nApci);
    std::copy(octets.begin(), octets.end(), m.begin() + KNXMSG_POS_DATA);
    // L counts the low APCI octet plus the data. Four data octets give L 5; the "value read L 4"
    // row passes three.
    m[KNXMSG_POS_L] = static_cast<std::uint8_t>(1 + octets.size());
    m[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(KNXMSG_LEN_BASE + m[KNXMSG_POS_L]);
    return m;
}

// The answer in the AL buffer as APDU octets 0 ... L, or nothing; checks the completion.
Bytes BusAnswer()
{
    const std::uint8_t* p = KnxMgm_GetAlDownBuffer();
    // A zero total length means the handler produced no answer.
    if (p[KNXMSG_POS_LEN] == 0) {
        return {};
    }
    EXPECT_EQ(p[KNXMSG_POS_CODE], MC_T_DATA_INDIVIDUAL_REQ);
    EXPECT_EQ(KnxMsg_GetAddr(p, KNXMSG_POS_DST), 0x1105);
    EXPECT_EQ(p[KNXMSG_POS_LEN], KNXMSG_LEN_BASE + p[KNXMSG_POS_L]);
    // The copy starts at the TPCI octet and takes 1 + L octets, so every answer begins with its
    // two APCI octets, for example 0x03, 0xD6.
    Bytes b(p + KNXMSG_POS_TPCI, p + KNXMSG_POS_TPCI + 1 + p[KNXMSG_POS_L]);
    KnxMsg_Free(KnxMgm_GetAlDownBuffer());
    return b;
}

// A cEMI request buffer: length, then the frame from the message code on.
Bytes CemiAnswer(const Bytes& frame)
{
    // Octet 0 holds the frame length, and the frame itself starts at octet 1.
    std::array<std::uint8_t, KNXMSG_SIZE> req{};
    req[0] = static_cast<std::uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), req.begin() + 1);
    KnxPropEmi_OnPropertyReq(req.data());
    EXPECT_EQ(req[0], 0) << "the request buffer is freed";
    std::array<std::uint8_t, KNXMSG_SIZE> res{};
    if (!KnxPropEmi_GetPropertyResInd(res.data())) {
        return {};
    }
    // A second fetch must fail: a response is handed out only once.
    EXPECT_FALSE(KnxPropEmi_GetPropertyResInd(res.data())) << "taken once";
    return Bytes(res.begin() + 1, res.begin() + 1 + res[0]);
}

using BusHandler = void (*)(std::uint8_t*);

Bytes Bus(BusHandler pfn, std::uint16_t nApci, const Bytes& octets)
{
    Msg m = BusRequest(nApci, octets);
    pfn(m.data());
    return BusAnswer();
}

class KnxPropFrontEndTest : public PropFixture {
protected:
    void SetUp() override
    {
        PropFixture::SetUp();
        KnxPropEmi_Init();
        // A null key selects the level of the default key.
        KnxAuth_SetLevel(nullptr);
        ASSERT_EQ(KnxAuth_GetLevel(), 1) << "the default key is the level-1 key of a fresh image";
    }
};

// The same property request through the three front ends, each answered in its own encoding.
struct SameRequest {
    const char* sWhat;
    BusHandler pfnBus;
    std::uint16_t nBusApci;
    // busReq is the data from APDU octet 2 on. busAnswer is the whole answer, starting with the
    // two APCI octets.
    Bytes busReq, busAnswer;
    BusHandler pfnExt;
    std::uint16_t nExtApci;
    Bytes extReq, extAnswer;
    Bytes cemiReq, cemiAnswer;
    std::string sTrace;  // what each of the three traces
};

TEST_F(KnxPropFrontEndTest, OneRequestThreeEncodings)
{
    const Bytes serial = {0x00, 0xFA, 0x00, 0x00, 0x00, 0x00};
    // Appends the serial number to an answer header, so the three encodings of the same value
    // share it.
    auto with = [](Bytes a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); return a; };
    // In the standard and cEMI frames, 0x10 0x01 puts count 1 in the top four bits and start index
    // 1 in the low twelve. A failed read or write is answered with count 0. The extended answer
    // also gives a count of 0 and adds an error octet such as 0xFD, and cEMI adds its own code
    // such as 0x07. When a function is used on a plain value, the bus answers without data, and
    // cEMI produces no response.
    const SameRequest rows[] = {
        {"serial number", KnxPropBus_OnPropValueRead, 0x3D5, {0, 11, 0x10, 0x01},
         with({0x03, 0xD6, 0, 11, 0x10, 0x01}, serial),
         KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x00, 0x00, 0x10, 11, 1, 0x00, 0x01},
         with({0x01, 0xCD, 0x00, 0x00, 0x00, 0x10, 11, 1, 0x00, 0x01}, serial),
         {0xFC, 0x00, 0x00, 0x01, 11, 0x10, 0x01}, with({0xFB, 0x00, 0x00, 0x01, 11, 0x10, 0x01}, serial), ""},
        {"element count", KnxPropBus_OnPropValueRead, 0x3D5, {1, 23, 0x10, 0x00}, {0x03, 0xD6, 1, 23, 0x10, 0x00, 0, 0},
         KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x01, 0x00, 0x10, 23, 1, 0x00, 0x00},
         {0x01, 0xCD, 0x00, 0x01, 0x00, 0x10, 23, 1, 0x00, 0x00, 0, 0},
         {0xFC, 0x00, 0x01, 0x01, 23, 0x10, 0x00}, {0xFB, 0x00, 0x01, 0x01, 23, 0x10, 0x00, 0, 0}, ""},
        {"missing property", KnxPropBus_OnPropValueRead, 0x3D5, {0, 99, 0x10, 0x01}, {0x03, 0xD6, 0, 99, 0x00, 0x01},
         KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x00, 0x00, 0x10, 99, 1, 0x00, 0x01},
         {0x01, 0xCD, 0x00, 0x00, 0x00, 0x10, 99, 0, 0x00, 0x01, 0xFD},
         {0xFC, 0x00, 0x00, 0x01, 99, 0x10, 0x01}, {0xFB, 0x00, 0x00, 0x01, 99, 0x00, 0x01, 0x07},
         "Error: Property id: 99  in object 0  not found\n"},
        {"read beyond the count", KnxPropBus_OnPropValueRead, 0x3D5, {1, 23, 0x10, 0x01}, {0x03, 0xD6, 1, 23, 0x00, 0x01},
         KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x01, 0x00, 0x10, 23, 1, 0x00, 0x01},
         {0x01, 0xCD, 0x00, 0x01, 0x00, 0x10, 23, 0, 0x00, 0x01, 0xFD},
         {0xFC, 0x00, 0x01, 0x01, 23, 0x10, 0x01}, {0xFB, 0x00, 0x01, 0x01, 23, 0x00, 0x01, 0x09},
         "Error: Prop. read out of act. range\n"},
        {"write to a read-only property", KnxPropBus_OnPropValueWrite, 0x3D7, {0, 56, 0x10, 0x01, 0x00, 0x20},
         {0x03, 0xD6, 0, 56, 0x00, 0x01},
         KnxPropExtBus_OnPropValueWrite, 0x1CE, {0x00, 0x00, 0x00, 0x10, 56, 1, 0x00, 0x01, 0x00, 0x20},
         {0x01, 0xCF, 0x00, 0x00, 0x00, 0x10, 56, 0, 0x00, 0x01, 0xFB},
         {0xF6, 0x00, 0x00, 0x01, 56, 0x10, 0x01, 0x00, 0x20}, {0xF5, 0x00, 0x00, 0x01, 56, 0x00, 0x01, 0x05},
         "Error: Prop. not write enabled\n"},
        {"routing count write", KnxPropBus_OnPropValueWrite, 0x3D7, {0, 51, 0x10, 0x01, 0x50},
         {0x03, 0xD6, 0, 51, 0x10, 0x01, 0x50},
         KnxPropExtBus_OnPropValueWrite, 0x1CE, {0x00, 0x00, 0x00, 0x10, 51, 1, 0x00, 0x01, 0x50},
         {0x01, 0xCF, 0x00, 0x00, 0x00, 0x10, 51, 1, 0x00, 0x01, 0x00},
         {0xF6, 0x00, 0x00, 0x01, 51, 0x10, 0x01, 0x50}, {0xF5, 0x00, 0x00, 0x01, 51, 0x10, 0x01}, ""},
        {"function command", KnxPropBus_OnPropFunctionCmd, 0x2C7, {6, 60, 10}, {0x02, 0xC9, 6, 60, 0, 0, 0xFE, 10},
         KnxPropExtBus_OnPropFunctionCmd, 0x1D4, {0x00, 0x13, 0x00, 0x10, 60, 10},
         {0x01, 0xD6, 0x00, 0x13, 0x00, 0x10, 60, 0, 0, 0xFE, 10},
         {0xF8, 0x00, 0x13, 0x01, 60, 10}, {0xFA, 0x00, 0x13, 0x01, 60, 0, 0, 0xFE, 10}, ""},
        {"function on a value", KnxPropBus_OnPropFunctionCmd, 0x2C7, {0, 8, 1}, {0x02, 0xC9, 0, 8},
         KnxPropExtBus_OnPropFunctionCmd, 0x1D4, {0x00, 0x00, 0x00, 0x10, 8, 1},
         {0x01, 0xD6, 0x00, 0x00, 0x00, 0x10, 8, 0xFE},
         {0xF8, 0x00, 0x00, 0x01, 8, 1}, {}, "KnxPropCore_OnPropertyFnctCmd: Prop. not a function\n"},
        {"function that fails", KnxPropBus_OnPropFunctionRead, 0x2C8, {7, 94, 0, 0, 9}, {0x02, 0xC9, 7, 94, 0xF8},
         KnxPropExtBus_OnPropFunctionRead, 0x1D5, {0x00, 0x0B, 0x00, 0x10, 94, 0, 0, 9},
         {0x01, 0xD6, 0x00, 0x0B, 0x00, 0x10, 94, 0xF8},
         {0xF9, 0x00, 0x0B, 0x01, 94, 0, 0, 9}, {0xFA, 0x00, 0x0B, 0x01, 94, 0xF8},
         "KnxPropFnc_OnSecServFam() Wrong fam. (r)\n"},
    };
    // Each row is sent through all three front ends, and each must write the same trace.
    for (const SameRequest& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(Bus(row.pfnBus, row.nBusApci, row.busReq), row.busAnswer) << "bus";
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        EXPECT_EQ(Bus(row.pfnExt, row.nExtApci, row.extReq), row.extAnswer) << "extended";
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        EXPECT_EQ(CemiAnswer(row.cemiReq), row.cemiAnswer) << "cEMI";
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

TEST_F(KnxPropFrontEndTest, Descriptions)
{
    // PID 0 selects by position: index 2 of the device object is the serial number.
    EXPECT_EQ(Bus(KnxPropBus_OnPropDescriptionRead, 0x3D8, {0, 0, 2}), (Bytes{0x03, 0xD9, 0, 11, 2, 0x16, 0, 1, 0x31}));
    // The type octet 0x84 combines the write-enable bit with data type 0x04, the same fields that
    // FillCopiesTheDescriptor reads for PID 8. It is followed by the maximum count 0, 1 and the
    // access octet 0x32.
    EXPECT_EQ(Bus(KnxPropBus_OnPropDescriptionRead, 0x3D8, {0, 8, 0}), (Bytes{0x03, 0xD9, 0, 8, 1, 0x84, 0, 1, 0x32}));
    EXPECT_EQ(Bus(KnxPropBus_OnPropDescriptionRead, 0x3D8, {3, 66, 0}), (Bytes{0x03, 0xD9, 3, 66, 6, 0xBE, 0, 1, 0x32}));
    EXPECT_EQ(m_trace.Take(), "");
    // A missing PID is answered with zeroed type, maximum and access, and a trace.
    EXPECT_EQ(Bus(KnxPropBus_OnPropDescriptionRead, 0x3D8, {0, 99, 0}), (Bytes{0x03, 0xD9, 0, 99, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_trace.Take(), "Error: Property id: 99  in object 0  not found\n");

    // The extended description addresses by object type and instance rather than by index.
    // Position 2 again resolves to PID 11.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropDescriptionRead, 0x1D2, {0x00, 0x00, 0x00, 0x10, 0, 0x10, 2}),
              (Bytes{0x01, 0xD3, 0x00, 0x00, 0x00, 0x10, 11, 0, 2, 0, 0, 0, 0, 0x16, 0, 1, 0x31}));
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropDescriptionRead, 0x1D2, {0x00, 0x04, 0x00, 0x10, 52, 0x00, 0}),
              (Bytes{0x01, 0xD3, 0x00, 0x04, 0x00, 0x10, 52, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "no object of type 4 instance 1 with PID 52: only the echo";
    m_trace.Take();
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropDescriptionRead, 0x1D2, {0x00, 0x03, 0x00, 0x10, 52, 0x00, 0}),
              (Bytes{0x01, 0xD3, 0x00, 0x03, 0x00, 0x10, 52, 0, 8, 0, 0, 0, 0, 0xBE, 0, 1, 0x32}));
}

// A tool walks an object's properties by position until the answer is empty: the one past the
// last (the device object has 25) is that end, not an error.
TEST_F(KnxPropFrontEndTest, DescriptionPastTheLastPropertyEndsTheWalkQuietly)
{
    // Index 24 is the last property and gives a full nine-octet answer.
    EXPECT_EQ(Bus(KnxPropBus_OnPropDescriptionRead, 0x3D8, {0, 0, 24}).size(), 9u);
    m_trace.Take();
    // Index 25 is answered with zeros through both services, and the empty trace check below shows
    // the walk ends without an error.
    EXPECT_EQ(Bus(KnxPropBus_OnPropDescriptionRead, 0x3D8, {0, 0, 25}), (Bytes{0x03, 0xD9, 0, 0, 25, 0, 0, 0, 0}));
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropDescriptionRead, 0x1D2, {0x00, 0x00, 0x00, 0x10, 0, 0x10, 25}),
              (Bytes{0x01, 0xD3, 0x00, 0x00, 0x00, 0x10, 0, 0, 25, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_trace.Take(), "");
}

// 65 elements of 4 octets are 260 octets: counted in 8 bits that is 4, and the copy of 260
// octets into the response would run past the AL buffer.
TEST_F(KnxPropFrontEndTest, ElementSizeTimesCountDoesNotWrap)
{
    // Stores a count of 100 at 0x10FA2, so the element count is not what limits the reads below.
    ASSERT_TRUE(KnxMem_WriteUint16(0x10FA2, 100));
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x02, 0x00, 0x10, 23, 65, 0x00, 0x01}),
              (Bytes{0x01, 0xCD, 0x00, 0x02, 0x00, 0x10, 23, 0, 0x00, 0x01, 0xF4}));
    EXPECT_EQ(m_trace.Take(), "Error: Ill. count of bytes to read\n");
    // The answer has 2 APCI octets, 8 header octets and 11 * 4 = 44 data octets.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x02, 0x00, 0x10, 23, 11, 0x00, 0x01}).size(), 2u + 8 + 44)
        << "44 octets fit the 46 of the answer";
    // The top four bits of 0xD0 ask for 13 elements: 13 * 4 = 52 octets.
    EXPECT_EQ(CemiAnswer({0xFC, 0x00, 0x02, 0x01, 23, 0xD0, 0x01}), (Bytes{0xFB, 0x00, 0x02, 0x01, 23, 0x00, 0x01, 0x00}))
        << "13 x 4 is above the 48 octets of cEMI; 0xF4 has no cEMI code";
    EXPECT_EQ(m_trace.Take(), "Error: Ill. count of bytes to read\nKnxPropEmi_MapErrorCode: mapped to UNSPECIFIED!\n");
    // An extended write of 65 elements needs 260 octets of input, which no frame carries.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueWrite, 0x1CE, {0x00, 0x02, 0x00, 0x10, 23, 65, 0x00, 0x01, 1, 2, 3, 4}),
              (Bytes{0x01, 0xCF, 0x00, 0x02, 0x00, 0x10, 23, 0, 0x00, 0x01, 0xFE}));
    EXPECT_EQ(m_trace.Take(), "Error: Ill. count of bytes to r/w\n");
}

TEST_F(KnxPropFrontEndTest, ExtendedAddressing)
{
    // 12-bit PIDs: 300 is above every stored PID.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x00, 0x00, 0x11, 0x2C, 1, 0x00, 0x01}),
              (Bytes{0x01, 0xCD, 0x00, 0x00, 0x00, 0x11, 0x2C, 0, 0x00, 0x01, 0xFD}));
    EXPECT_EQ(m_trace.Take(), "Error: Property id: 300  in object 0  not found\n");
    // Instance 2 of the device object does not exist.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueRead, 0x1CC, {0x00, 0x00, 0x00, 0x20, 1, 1, 0x00, 0x01}),
              (Bytes{0x01, 0xCD, 0x00, 0x00, 0x00, 0x20, 1, 0, 0x00, 0x01, 0xFD}));
    m_trace.Take();
    // An unconfirmed write is carried out and not answered.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueWrite, 0x1D0, {0x00, 0x00, 0x00, 0x10, 51, 1, 0x00, 0x01, 0x40}), Bytes{});
    EXPECT_EQ(KnxMem_GetByte(0x23402), 0x40);
    // An info report arriving at the device gets no answer, only a trace.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueInfoReport, 0x1D1, {0x00, 0x00, 0x00, 0x10, 1, 1, 0, 1, 0, 0}), Bytes{});
    EXPECT_EQ(m_trace.Take(), "KnxPropExtBus_OnPropValueInfoReport: unexpected frame!\n");
}

TEST_F(KnxPropFrontEndTest, AccessLevelOfTheBusAndOfTheHost)
{
    // Level 1 from the default key may write access 0x32; level 3 may not, the host always may.
    EXPECT_EQ(Bus(KnxPropBus_OnPropValueWrite, 0x3D7, {0, 8, 0x10, 0x01, 0x00, 0x01}), (Bytes{0x03, 0xD6, 0, 8, 0x10, 0x01, 0x00, 0x01}));
    const std::uint8_t pUnknownKey[4] = {1, 2, 3, 4};
    KnxAuth_SetLevel(pUnknownKey);
    ASSERT_EQ(KnxAuth_GetLevel(), 3);
    // PID 8's value is a two-octet element; with the level now at 3, the write is refused with
    // count 0.
    EXPECT_EQ(Bus(KnxPropBus_OnPropValueWrite, 0x3D7, {0, 8, 0x10, 0x01, 0x00, 0x02}), (Bytes{0x03, 0xD6, 0, 8, 0x00, 0x01}));
    EXPECT_EQ(m_trace.Take(), "Error: Prop. write access denied\n");
    // Reading PID 8 still works at level 3.
    EXPECT_EQ(Bus(KnxPropBus_OnPropValueRead, 0x3D5, {0, 8, 0x10, 0x01}), (Bytes{0x03, 0xD6, 0, 8, 0x10, 0x01, 0x00, 0x01}));
    // The cEMI host writes regardless of the bus level; its low data octet 0x03 lands at 0x23401,
    // the second octet of the big-endian value at 0x23400.
    EXPECT_EQ(CemiAnswer({0xF6, 0x00, 0x00, 0x01, 8, 0x10, 0x01, 0x00, 0x03}), (Bytes{0xF5, 0x00, 0x00, 0x01, 8, 0x10, 0x01}));
    EXPECT_EQ(KnxMem_GetByte(0x23401), 0x03);
}

// Frames too short for their service, and cEMI count 0, are answered as the protocol says.
TEST_F(KnxPropFrontEndTest, MalformedRequests)
{
    struct Row {
        const char* sWhat;
        BusHandler pfn;
        std::uint16_t nApci;
        Bytes req;
        Bytes answer;
        std::string sTrace;
    };
    // L is 1 + the number of data octets, so each short frame is one octet below what its service
    // needs. Those frames get no answer at all. A count of 0 is answered with an echo that carries
    // count 0.
    const Row rows[] = {
        {"value read L 4", KnxPropBus_OnPropValueRead, 0x3D5, {0, 1, 0x10}, {}, "Error: Invalid length of APDU\n"},
        {"value write L 4", KnxPropBus_OnPropValueWrite, 0x3D7, {0, 1, 0x10}, {},
         "Error: Ill. APDU length in KnxPropBus_OnPropValueWrite\n"},
        {"function L 2", KnxPropBus_OnPropFunctionCmd, 0x2C7, {3}, {},
         "Error: Ill. APDU length in KnxPropBus_OnPropFunctionCmd\n"},
        {"description L 3", KnxPropBus_OnPropDescriptionRead, 0x3D8, {0, 1}, {}, "Error: Invalid length of APDU\n"},
        {"extended read L 8", KnxPropExtBus_OnPropValueRead, 0x1CC, {0, 0, 0, 0x10, 1, 1, 0}, {},
         "Error: Invalid length of APDU\n"},
        {"extended write L 8", KnxPropExtBus_OnPropValueWrite, 0x1CE, {0, 0, 0, 0x10, 1, 1, 0}, {},
         "Error: Ill. APDU length in KnxPropExtBus_OnPropValueWrite\n"},
        {"extended function L 5", KnxPropExtBus_OnPropFunctionRead, 0x1D5, {0, 0, 0, 0x10}, {},
         "Error: Ill. APDU length in KnxPropExtBus_OnPropFunctionRead\n"},
        {"count 0 on the bus", KnxPropBus_OnPropValueRead, 0x3D5, {0, 1, 0x00, 0x01}, {0x03, 0xD6, 0, 1, 0x00, 0x01},
         "Error: Prop. number of elements = 0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(Bus(row.pfn, row.nApci, row.req), row.answer);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }

    struct CemiRow {
        const char* sWhat;
        Bytes req;
        Bytes answer;
        std::string sTrace;
    };
    // A cEMI read must be exactly seven octets, so both 6 and 8 are refused. The unknown-service
    // trace has no newline. Object type 0x77 is traced as object 255.
    const CemiRow cemiRows[] = {
        {"read of length 6", {0xFC, 0x00, 0x00, 0x01, 1, 0x10}, {}, "KnxPropEmi_OnPropertyValueRead(): Illegal length\n"},
        {"read of length 8", {0xFC, 0x00, 0x00, 0x01, 1, 0x10, 0x01, 0}, {},
         "KnxPropEmi_OnPropertyValueRead(): Illegal length\n"},
        {"write of length 6", {0xF6, 0x00, 0x00, 0x01, 1, 0x10}, {}, "KnxPropEmi_OnPropertyValueWrite(): Illegal length\n"},
        {"command of length 4", {0xF8, 0x00, 0x00, 0x01}, {}, "KnxPropEmi_OnPropertyFnctCmd(): Illegal length\n"},
        {"state read of length 4", {0xF9, 0x00, 0x00, 0x01}, {}, "KnxPropEmi_OnPropertyFunctionRead(): Illegal length\n"},
        {"unknown service", {0xFD, 0x00, 0x00, 0x01, 1, 0x10, 0x01}, {}, "Error: Ill. serv. code in KnxPropEmi_OnPropertyReq "},
        {"count 0", {0xFC, 0x00, 0x00, 0x01, 1, 0x00, 0x01}, {0xFB, 0x00, 0x00, 0x01, 1, 0x00, 0x01, 0x07},
         "Error: Prop. number of elements = 0\n"},
        {"count 0 write", {0xF6, 0x00, 0x00, 0x01, 8, 0x00, 0x01}, {0xF5, 0x00, 0x00, 0x01, 8, 0x00, 0x01, 0x07},
         "Error: Prop. number of elements = 0\n"},
        {"missing object", {0xFC, 0x00, 0x77, 0x01, 1, 0x10, 0x01}, {0xFB, 0x00, 0x77, 0x01, 1, 0x00, 0x01, 0x07},
         "Object index APP out of range!\nError: Property id: 1  in object 255  not found\n"},
    };
    for (const CemiRow& row : cemiRows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(CemiAnswer(row.req), row.answer);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

// cEMI function requests address element 1: the handlers act instead of answering an empty
// success, as they do for a count request.
TEST_F(KnxPropFrontEndTest, CemiFunctionsReachTheHandlers)
{
    // Ten zero octets carry no load event. The answer is a 0x00 return code followed by the load
    // state 0x01.
    const Bytes loadEventNone = {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes req = {0xF8, 0x00, 0x03, 0x01, 5};
    req.insert(req.end(), loadEventNone.begin(), loadEventNone.end());
    EXPECT_EQ(CemiAnswer(req), (Bytes{0xFA, 0x00, 0x03, 0x01, 5, 0x00, 0x01})) << "load state of the application";
    EXPECT_EQ(CemiAnswer({0xF9, 0x00, 0x03, 0x01, 6}), (Bytes{0xFA, 0x00, 0x03, 0x01, 6, 0x00, 0x00})) << "run state";
    // The answer to the state read of family 3 is the return code 0x00 followed by the three
    // octets 0, 3, 0.
    EXPECT_EQ(CemiAnswer({0xF9, 0x00, 0x0B, 0x01, 94, 0, 0, 3}), (Bytes{0xFA, 0x00, 0x0B, 0x01, 94, 0x00, 0, 3, 0}));
    EXPECT_EQ(m_trace.Take(), "");
}

}  // namespace

namespace {

// One cEMI request and its full expected response, both without the length prefix.
struct CemiRow {
    const char* sWhat;
    Bytes req;
    Bytes answer;
};

// cEMI frames of the KNXnet/IP parameter object (type 0x000B) and the cEMI server object (8).
Bytes PropWrite(std::uint8_t nType, std::uint8_t nPid, const Bytes& data)
{
    // The frame uses start octet 0x00, the object type, instance 1 and the PID, then count 1 with
    // start 1, then the value octets.
    Bytes b = {0xF6, 0x00, nType, 0x01, nPid, 0x10, 0x01};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}
Bytes WriteOk(std::uint8_t nType, std::uint8_t nPid) { return {0xF5, 0x00, nType, 0x01, nPid, 0x10, 0x01}; }
// A refusal carries count 0 in place of 0x10, followed by the cEMI code.
Bytes WriteFailed(std::uint8_t nType, std::uint8_t nPid, std::uint8_t nCode)
{
    return {0xF5, 0x00, nType, 0x01, nPid, 0x00, 0x01, nCode};
}
Bytes PropRead(std::uint8_t nType, std::uint8_t nPid) { return {0xFC, 0x00, nType, 0x01, nPid, 0x10, 0x01}; }
Bytes ReadOk(std::uint8_t nType, std::uint8_t nPid, const Bytes& data)
{
    Bytes b = {0xFB, 0x00, nType, 0x01, nPid, 0x10, 0x01};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace

// The communication mode is the host dispatcher's, the supported modes are those it can take
// (data link layer 0x01, transport layer local 0x08), and no filtering mode is selectable;
// refusals carry cEMI codes.
TEST_F(KnxPropFrontEndTest, CemiServerObjectAnswersItsModes)
{
    // Initialises the host dispatcher without an IP stack and drops its trace before the rows run.
    ASSERT_TRUE(KnxHDis_InitWithoutIpStack());
    m_trace.Take();
    // Every accepted write is followed by a read, which shows the stored mode. The last write puts
    // the mode back to 0x00.
    const CemiRow rows[] = {
        {"mode: data link layer", PropRead(8, 52), ReadOk(8, 52, {0x00})},
        {"transport layer local written", PropWrite(8, 52, {0x06}), WriteOk(8, 52)},
        {"and read", PropRead(8, 52), ReadOk(8, 52, {0x06})},
        {"busmonitor is out of range", PropWrite(8, 52, {0x01}), WriteFailed(8, 52, 0x01)},
        {"mode 0x42 is out of range", PropWrite(8, 52, {0x42}), WriteFailed(8, 52, 0x01)},
        {"back to the data link layer", PropWrite(8, 52, {0x00}), WriteOk(8, 52)},
        {"and read", PropRead(8, 52), ReadOk(8, 52, {0x00})},
        {"supported modes", PropRead(8, 64), ReadOk(8, 64, {0x00, 0x09})},
        {"filtering mode", PropRead(8, 66), ReadOk(8, 66, {0x00, 0x00})},
        {"filtering mode 0 written", PropWrite(8, 66, {0x00, 0x00}), WriteOk(8, 66)},
        {"another filtering mode is out of range", PropWrite(8, 66, {0x00, 0x01}), WriteFailed(8, 66, 0x01)},
    };
    for (const CemiRow& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(CemiAnswer(row.req), row.answer);
    }
    EXPECT_EQ(KnxHDis_GetCommMode(), 0);
}

// Settings the IP stack uses are written only with values it can use; a refused write keeps
// the stored value.
TEST_F(KnxPropFrontEndTest, IpParameterWritesAreCheckedAgainstTheirRanges)
{
    // Each row either stores its value or is refused with a cEMI code: 0x03 for TTL 0 and 0x01 for
    // the other rejected values.
    const CemiRow rows[] = {
        {"TTL 0", PropWrite(0x0B, 67, {0}), WriteFailed(0x0B, 67, 0x03)},
        {"TTL 1", PropWrite(0x0B, 67, {1}), WriteOk(0x0B, 67)},
        {"TTL 255", PropWrite(0x0B, 67, {255}), WriteOk(0x0B, 67)},
        {"no assignment method", PropWrite(0x0B, 55, {0x00}), WriteFailed(0x0B, 55, 0x01)},
        {"BootP, which the device cannot", PropWrite(0x0B, 55, {0x02}), WriteFailed(0x0B, 55, 0x01)},
        {"an undefined method bit", PropWrite(0x0B, 55, {0x11}), WriteFailed(0x0B, 55, 0x01)},
        {"manual", PropWrite(0x0B, 55, {0x01}), WriteOk(0x0B, 55)},
        {"DHCP", PropWrite(0x0B, 55, {0x04}), WriteOk(0x0B, 55)},
        {"multicast as the IP address", PropWrite(0x0B, 60, {224, 0, 0, 1}), WriteFailed(0x0B, 60, 0x01)},
        {"0.x as the IP address", PropWrite(0x0B, 60, {0, 0, 0, 1}), WriteFailed(0x0B, 60, 0x01)},
        {"an IP address", PropWrite(0x0B, 60, {192, 168, 1, 10}), WriteOk(0x0B, 60)},
        {"a mask with a gap", PropWrite(0x0B, 61, {255, 0, 255, 0}), WriteFailed(0x0B, 61, 0x01)},
        {"a mask", PropWrite(0x0B, 61, {255, 255, 255, 0}), WriteOk(0x0B, 61)},
        {"broadcast as the gateway", PropWrite(0x0B, 62, {255, 255, 255, 255}), WriteFailed(0x0B, 62, 0x01)},
        {"no gateway", PropWrite(0x0B, 62, {0, 0, 0, 0}), WriteOk(0x0B, 62)},
        {"unicast as the routing group", PropWrite(0x0B, 66, {192, 168, 1, 1}), WriteFailed(0x0B, 66, 0x01)},
        {"a routing group", PropWrite(0x0B, 66, {239, 1, 2, 3}), WriteOk(0x0B, 66)},
    };
    for (const CemiRow& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(CemiAnswer(row.req), row.answer);
    }
    // The expected 255 and 0x04 are the last accepted TTL and assignment method from the rows.
    EXPECT_EQ(KnxMem_GetByte(0x27360), 255);
    EXPECT_EQ(KnxMem_GetByte(0x27344), 0x04);
    m_trace.Take();
    // The bus services are refused the same way: count 0, nothing stored.
    EXPECT_EQ(Bus(KnxPropBus_OnPropValueWrite, 0x3D7, {7, 67, 0x10, 0x01, 0x00}), (Bytes{0x03, 0xD6, 7, 67, 0x00, 0x01}));
    EXPECT_EQ(m_trace.Take(), "Error: Prop. value out of range (object 7, PID 67)\n");
    // The extended service refuses the same value with error octet 0xF6.
    EXPECT_EQ(Bus(KnxPropExtBus_OnPropValueWrite, 0x1CE, {0x00, 0x0B, 0x00, 0x10, 67, 1, 0x00, 0x01, 0x00}),
              (Bytes{0x01, 0xCF, 0x00, 0x0B, 0x00, 0x10, 67, 0, 0x00, 0x01, 0xF6}));
    // Still 255: neither refused bus write changed the stored TTL.
    EXPECT_EQ(KnxMem_GetByte(0x27360), 255);
}
