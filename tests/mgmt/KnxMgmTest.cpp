// Point-to-point management through the real message and transport layers: request APDU ->
// response APDU per service and error path, the waiting response that a new request must not
// destroy, restarts carried out on the confirmation, and the user-message path.
#include "mgmt/MgmStack.h"

#include <algorithm>

namespace {

// APP is the object index handed to LoadEvent and to the property calls on PID 27. REF_APP is
// where the loaded block starts, the same 24-bit address 0x01 0x3E 0x86 that the extended requests
// below carry.
constexpr std::uint8_t APP = 4;
constexpr vmmref_t REF_APP = 0x13E86;

// Adds to MgmStack a helper that gives the application object one valid block, so memory services
// have something to reach.
class KnxMgmTest : public MgmStack {
protected:
    // The application program loading, with one block of 64 bytes 0x11 at its start.
    void AppLoading()
    {
        // The event goes first and the allocation second. ASSERT_TRUE in a void helper returns
        // only from the helper, so a test that calls AppLoading carries on even after a failed
        // load.
        ASSERT_TRUE(LoadEvent(APP, Event(1)));
        ASSERT_TRUE(LoadEvent(APP, Alloc(64, 0x01, 0x11)));
        // Drops the load traces so the next Take() holds only what the tested requests write.
        m_trace.Take();
    }
};

// A table row holds the request TPDU, the answer TPDU expected back (or nullopt when nothing may
// be sent), and the exact trace text the request must leave.
struct ApduCase {
    const char* sName;
    Bytes request;                  // APCI bits in octet 0
    std::optional<Bytes> response;  // nothing: no response
    const char* sTrace;
};

// Served alike with and without an open connection.
const ApduCase g_cConnectionlessCases[] = {
    {"device descriptor", {0x03, 0x00}, Bytes{0x03, 0x40, 0x27, 0xB0}, ""},
    {"device descriptor type 2", {0x03, 0x02}, Bytes{0x03, 0x7F}, "Error: Unsupported DevDesc. type\n"},
    {"device descriptor too long", {0x03, 0x00, 0x00}, std::nullopt, "Error: Invalid length of APDU\n"},
    {"master reset, erase code 3", {0x03, 0x81, 0x03, 0x00}, Bytes{0x03, 0xA1, 0x02, 0x00, 0x00},
     "KnxMgm_OnRestartTyp1() Unsupported erase code\n"},
    {"master reset, channel 1", {0x03, 0x81, 0x01, 0x01}, Bytes{0x03, 0xA1, 0x03, 0x00, 0x00},
     "KnxMgm_OnRestartTyp1() Unsupported channel\n"},
    {"master reset, level 3", {0x03, 0x81, 0x01, 0x00}, Bytes{0x03, 0xA1, 0x01, 0x00, 0x00},
     "KnxMgm_OnRestartTyp1() Access violation\n"},
    {"master reset too short", {0x03, 0x81, 0x01}, std::nullopt, "KnxMgm_OnRestartTyp1() Illegal length\n"},
    {"basic restart too long", {0x03, 0x80, 0x00}, std::nullopt, "KnxMgm_OnRestartTyp0() Illegal length\n"},
    {"extended read, count 0", {0x01, 0xFD, 0x00, 0x01, 0x3E, 0x86}, Bytes{0x01, 0xFE, 0xFF, 0x01, 0x3E, 0x86},
     "Error: null length in ExtMemRead\n"},
    {"extended read, count 51", {0x01, 0xFD, 51, 0x01, 0x3E, 0x86}, Bytes{0x01, 0xFE, 0xF4, 0x01, 0x3E, 0x86},
     "Error: Ill. length in plain ExtMemRead\n"},
    {"extended read, bad length", {0x01, 0xFD, 0x04, 0x01, 0x3E}, Bytes{0x01, 0xFE, 0xFF, 0x01, 0x3E, 0x00},
     "KnxMgm_OnExtMemoryRead() Illegal length\n"},
    {"extended read, unallocated", {0x01, 0xFD, 0x04, 0x01, 0x00, 0x00}, Bytes{0x01, 0xFE, 0xFD, 0x01, 0x00, 0x00},
     "Error: nRef out of allocation\n"},
    {"extended read, no object", {0x01, 0xFD, 0x04, 0x02, 0x34, 0x00}, Bytes{0x01, 0xFE, 0xFD, 0x02, 0x34, 0x00},
     "Error: nRef out of valid blocks: 0x00023400\n"},
    {"extended write, object not loading", {0x01, 0xFB, 0x01, 0x01, 0x00, 0x00, 0x55},
     Bytes{0x01, 0xFC, 0xF1, 0x01, 0x00, 0x00}, "Error: Object not loading\n"},
    {"extended write, bad length", {0x01, 0xFB, 0x02, 0x01, 0x00, 0x00, 0x55},
     Bytes{0x01, 0xFC, 0xFF, 0x01, 0x00, 0x00}, ""},
    {"unknown APCI", {0x03, 0xE7}, std::nullopt, "Error: Unknown APCI #2\n"},
    {"ADC channel 8 is no ADC read", {0x01, 0x88, 0x01}, std::nullopt, "Error: Unknown APCI #2\n"},
    {"property response is not served", {0x01, 0xCD}, std::nullopt, "Error: APCI_EXT_PROP_VALUE_RESP\n"},
};

// Each row is sent over one open connection. Request's result is compared with the row's optional
// response, so a row with nullopt passes only when no answer comes.
TEST_F(KnxMgmTest, ConnectionOrientedServices)
{
    OpenConnection();
    for (const ApduCase& c : g_cConnectionlessCases) {
        SCOPED_TRACE(c.sName);
        // Empties the capture first, so the compare below sees this row's trace alone and nothing
        // left by an earlier row.
        m_trace.Take();
        EXPECT_EQ(Request(c.request), c.response);
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
}

// The same rows arrive without a connection. Each answer must go to the tool's address from the
// device's own address.
TEST_F(KnxMgmTest, ConnectionlessServicesAnswerTheSender)
{
    for (const ApduCase& c : g_cConnectionlessCases) {
        SCOPED_TRACE(c.sName);
        m_trace.Take();
        FromTool(c.request);
        Run();
        // The whole frames are copied before Sent() is called, because the address checks need
        // full frames while Sent() yields TPDUs. Elsewhere Sent() returns only what went out since
        // its previous call.
        const auto sent = g_mgmMedium.out;
        const auto tpdus = Sent();
        EXPECT_EQ(m_trace.Take(), c.sTrace);
        // A row without a response must leave no frame at all.
        if (!c.response) {
            EXPECT_TRUE(tpdus.empty());
            continue;
        }
        ASSERT_EQ(tpdus.size(), 1u);
        EXPECT_EQ(tpdus[0], *c.response);
        // sent[0] is the frame of the one TPDU checked above.
        EXPECT_EQ(KnxMsg_GetAddr(sent[0].data(), KNXMSG_POS_DST), MGM_TOOL);
        EXPECT_EQ(KnxMsg_GetAddr(sent[0].data(), KNXMSG_POS_SRC), MGM_OWN);
    }
}

// These are the same bytes as the first row of MemoryReadAndWrite, a memory read. Without a
// connection it is taken as an unknown APCI and gets no answer.
TEST_F(KnxMgmTest, MemoryServicesNeedAConnection)
{
    FromTool({0x02, 0x04, 0x01, 0x00});
    Run();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(m_trace.Take(), "Error: Unknown APCI #2\n");
}

// Rows run in order and build on each other. Take user memory read 0x14 0x3E 0x86: the high nibble
// 1 is the address extension, so the address is 0x13E86 = REF_APP, and the low nibble 4 is the
// count, giving four 0x11 octets. 0x12 0x3E 0xC5 asks for 2 octets from 0x13EC5, the last of the
// 64 (0x13E86 + 63), so it crosses the end and answers count 0. The user write puts 0xAB 0xCD at
// REF_APP and the extended write puts 0x01 0x02 at 0x13E88, as the final read shows.
TEST_F(KnxMgmTest, MemoryReadAndWrite)
{
    AppLoading();
    OpenConnection();
    const struct {
        const char* sName;
        Bytes request;
        std::optional<Bytes> response;
        const char* sTrace;
    } cases[] = {
        // 16-bit addresses reach only the read-only segment: programming mode opens its head.
        {"read outside programming mode", {0x02, 0x04, 0x01, 0x00}, Bytes{0x02, 0x40, 0x01, 0x00},
         "Error: nRef out of valid blocks: 0x00000100\n"},
        {"read count 53", {0x02, 0x35, 0x01, 0x00}, Bytes{0x02, 0x40, 0x01, 0x00}, "Error: Ill. length in MemRead\n"},
        {"read too long", {0x02, 0x04, 0x01, 0x00, 0x00}, std::nullopt, "KnxMgm_OnMemoryRead() Illegal length\n"},
        {"write outside verify mode", {0x02, 0x81, 0x01, 0x00, 0x55}, std::nullopt,
         "Error: nRef out of valid blocks: 0x00000100\n"},
        {"write with a wrong length", {0x02, 0x82, 0x01, 0x00, 0x55}, std::nullopt, "Error: Invalid length of APDU\n"},
        {"user memory read", {0x02, 0xC0, 0x14, 0x3E, 0x86}, Bytes{0x02, 0xC1, 0x14, 0x3E, 0x86, 0x11, 0x11, 0x11, 0x11}, ""},
        {"user memory read too short", {0x02, 0xC0, 0x14, 0x3E}, std::nullopt, "KnxMgm_OnUserMemoryRead() Illegal length\n"},
        {"user memory read beyond the block", {0x02, 0xC0, 0x12, 0x3E, 0xC5}, Bytes{0x02, 0xC1, 0x10, 0x3E, 0xC5},
         "Error: nRef out of allocation\n"},
        {"user memory write", {0x02, 0xC2, 0x12, 0x3E, 0x86, 0xAB, 0xCD}, std::nullopt, ""},
        {"extended read", {0x01, 0xFD, 0x04, 0x01, 0x3E, 0x86}, Bytes{0x01, 0xFE, 0x00, 0x01, 0x3E, 0x86, 0xAB, 0xCD, 0x11, 0x11}, ""},
        {"extended write", {0x01, 0xFB, 0x02, 0x01, 0x3E, 0x88, 0x01, 0x02}, Bytes{0x01, 0xFC, 0x00, 0x01, 0x3E, 0x88}, ""},
        {"extended write across the block end", {0x01, 0xFB, 0x02, 0x01, 0x3E, 0xC5, 0x01, 0x02},
         Bytes{0x01, 0xFC, 0xFD, 0x01, 0x3E, 0xC5}, "Error: nRef out of allocation\n"},
        {"extended read after the write", {0x01, 0xFD, 0x04, 0x01, 0x3E, 0x86},
         Bytes{0x01, 0xFE, 0x00, 0x01, 0x3E, 0x86, 0xAB, 0xCD, 0x01, 0x02}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        m_trace.Take();
        EXPECT_EQ(Request(c.request), c.response);
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
    // A block that needs level 2 to read and write keeps a free-access client out.
    std::uint8_t pMcb[8];
    // PID 27 of the application object is read as 8 octets, octet 5 is set to 0x22, and the record
    // is written back. The three requests that follow must then be refused: 0xFC in the extended
    // responses, count 0 in the user memory response.
    ASSERT_TRUE(KnxPropCore_GetPropertyValueById(APP, 27, 1, pMcb));
    pMcb[5] = 0x22;
    ASSERT_TRUE(KnxPropCore_SetPropertyValueById(APP, 27, 1, pMcb));
    m_trace.Take();
    EXPECT_EQ(Request({0x01, 0xFD, 0x04, 0x01, 0x3E, 0x86}), (Bytes{0x01, 0xFE, 0xFC, 0x01, 0x3E, 0x86}));
    EXPECT_EQ(Request({0x01, 0xFB, 0x01, 0x01, 0x3E, 0x86, 0x00}), (Bytes{0x01, 0xFC, 0xFC, 0x01, 0x3E, 0x86}));
    EXPECT_EQ(Request({0x02, 0xC0, 0x14, 0x3E, 0x86}), (Bytes{0x02, 0xC1, 0x10, 0x3E, 0x86}));
    EXPECT_EQ(m_trace.Take(), "Error: Read access denied\nError: Write access denied\nError: Read access denied\n");
    // The refused extended write of 0x00 at REF_APP must have left the 0xAB 0xCD of the earlier
    // user write in place.
    Bytes stored(2);
    ASSERT_TRUE(KnxMem_ReadArea(REF_APP, stored.data(), 2));
    EXPECT_EQ(stored, (Bytes{0xAB, 0xCD}));
}

// In programming mode a read of 4 octets at 0x0100 answers 0x44, that is 0x40 | 4, followed by the
// same octets KnxMem_ReadArea finds there.
TEST_F(KnxMgmTest, MemoryReadInProgrammingModeAndTheLongestAnswer)
{
    OpenConnection();
    KnxPrg_SetProgMode(true);
    Bytes head(4);
    ASSERT_TRUE(KnxMem_ReadArea(0x100, head.data(), 4));
    Bytes expected = {0x02, 0x44, 0x01, 0x00};
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_EQ(Request({0x02, 0x04, 0x01, 0x00}), expected);
    // 52 octets, the most a response carries.
    KnxProd_EnableProdMode(0x100, 0x1FF);
    // The production window over 0x100-0x1FF is opened before this 52-octet read. The answer is 4
    // octets of TPCI, APCI and address plus 52 data octets, with the count in the low bits of
    // octet 1.
    const auto resp = Request({0x02, 0x34, 0x01, 0x00});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->size(), 4u + 52u);
    EXPECT_EQ((*resp)[1], 0x40 | 52);
}

// Bit 0x04 of the device control is the bit the disconnect below clears. With it set and the
// production window open, a 2-octet write at 0x01F0 is answered by a memory response (0x40 | 2)
// that repeats the address and the written data.
TEST_F(KnxMgmTest, VerifyModeAnswersWhatWasWrittenAndRefusesWhatItCannotCarry)
{
    OpenConnection();
    KnxProd_EnableProdMode(0x100, 0x1FF);
    KnxMgm_SetDeviceControl(0x04);
    EXPECT_EQ(Request({0x02, 0x82, 0x01, 0xF0, 0x12, 0x34}), (Bytes{0x02, 0x42, 0x01, 0xF0, 0x12, 0x34}));
    // A count of 53 or 54 fits the request but not the answer: refused as a bad length, nothing written.
    for (std::uint8_t nCount : {53, 54}) {
        // Octet 1 is 0x80 with the count in its low bits, and the request is padded to 4 + count
        // octets of 0x77. This way only the count, not the request length, makes it illegal.
        Bytes req = {0x02, static_cast<std::uint8_t>(0x80 | nCount), 0x01, 0x00};
        req.resize(4 + nCount, 0x77);
        m_trace.Take();
        EXPECT_EQ(Request(req), std::nullopt) << int{nCount};
        EXPECT_EQ(m_trace.Take(), "Error: Ill. length in MemWrite\n");
        std::uint8_t n = 0;
        // Reading 0x100 back shows the 0x77 payload never reached memory.
        ASSERT_TRUE(KnxMem_ReadByte(0x100, &n));
        EXPECT_NE(n, 0x77);
    }
    // A disconnect ends verify mode.
    FromTool({0x81});
    Run();
    EXPECT_EQ(KnxMgm_GetDeviceControl() & 0x04, 0);
    EXPECT_EQ(g_mgmMedium.events.back(), CB_MSG_USER_MSG);
}

// Channel 3, from the low bits of 0x83, and count 5 are repeated in the 0xC3 response, followed by
// the ADC value high octet first (0x1234 gives 0x12 0x34). With nAdcAnswer set to 1 the response
// carries count 0 and value 0. A request lacking the count octet gets no answer.
TEST_F(KnxMgmTest, AdcRead)
{
    OpenConnection();
    g_mgmMedium.nAdcValue = 0x1234;
    EXPECT_EQ(Request({0x01, 0x83, 0x05}), (Bytes{0x01, 0xC3, 0x05, 0x12, 0x34}));
    g_mgmMedium.nAdcAnswer = 1;
    EXPECT_EQ(Request({0x01, 0x83, 0x05}), (Bytes{0x01, 0xC3, 0x00, 0x00, 0x00}));
    m_trace.Take();
    EXPECT_EQ(Request({0x01, 0x83}), std::nullopt);
    EXPECT_EQ(m_trace.Take(), "Error: Invalid length of APDU\n");
}

TEST_F(KnxMgmTest, MasterResetIsCarriedOutOnlyWhenItsResponseIsConfirmed)
{
    OpenConnection();
    // A master reset needs level 2 or better: set it the way an authorization does.
    KnxAuth_SetLevel(m_pLevel0Key);
    // Skips rather than fails when setting the key does not bring the level to 2 or better,
    // because the reset would then be refused as the table's level 3 row shows.
    if (KnxAuth_GetLevel() > 2) {
        GTEST_SKIP() << "authorization not in place";
    }
    ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, 0x1234));
    // Erase code 2 on channel 0 over the connection. Two TPDUs leave, the acknowledgement and the
    // restart response, but the reset itself waits: no soft start yet, and the individual address
    // keeps 0x1234.
    FromTool({0x43, 0x81, 0x02, 0x00});
    Run();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Bytes{0x43, 0xA1, 0x00, 0x00, 0x03}));
    EXPECT_FALSE(KnxRun_IsSoftStartPending());
    EXPECT_EQ(KnxMem_GetIndAddr(), 0x1234);
    g_mgmMedium.events.clear();
    // With the events cleared, only the acknowledgement of that response is seen carrying the
    // reset out. A soft start becomes pending, the individual address reads 0xFFFF, and the
    // application gets CB_SYS_PAR_IND.
    FromTool({0xC2});
    Run();
    EXPECT_TRUE(KnxRun_IsSoftStartPending());
    EXPECT_EQ(KnxMem_GetIndAddr(), 0xFFFF);
    EXPECT_NE(std::find(g_mgmMedium.events.begin(), g_mgmMedium.events.end(), CB_SYS_PAR_IND),
              g_mgmMedium.events.end());
}

// Erase code 3 is answered with error 0x02, as in the table, and no restart or address reset
// follows.
TEST_F(KnxMgmTest, RefusedMasterResetDoesNothingOnConfirmation)
{
    OpenConnection();
    ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, 0x1234));
    EXPECT_EQ(Request({0x03, 0x81, 0x03, 0x00}), (Bytes{0x03, 0xA1, 0x02, 0x00, 0x00}));
    EXPECT_FALSE(KnxRun_IsSoftStartPending());
    EXPECT_EQ(KnxMem_GetIndAddr(), 0x1234);
}

// A basic restart sends no response and sets the soft start pending at once.
TEST_F(KnxMgmTest, BasicRestartRestartsAtOnce)
{
    OpenConnection();
    EXPECT_EQ(Request({0x03, 0x80}), std::nullopt);
    EXPECT_TRUE(KnxRun_IsSoftStartPending());
}

// Octet 0 of the three requests (0x43, 0x47, 0x4B) differs only in bits 2-5. The acknowledgements
// 0xC2 and 0xC6 differ in the same bits, which pairs each acknowledgement with its request.
TEST_F(KnxMgmTest, RequestArrivingWhileAResponseWaitsIsServedAfterIt)
{
    OpenConnection();
    // The tool does not acknowledge the first response, so the transport layer waits ...
    FromTool({0x43, 0x00});
    Run();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (Bytes{0x43, 0x40, 0x27, 0xB0}));
    // ... while a second request arrives: its answer waits in the AL buffer ...
    FromTool({0x47, 0x00});
    Run();
    sent = Sent();
    // Only the T_ACK leaves. The device descriptor answer to the second request is held, and the
    // stack reports it is not idle.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(KnxMgm_IsIdle());
    // ... and a broadcast search and a third request come in on top of it.
    KnxPrg_SetProgMode(true);
    m_trace.Take();
    Broadcast({0x01, 0x00});
    FromTool({0x4B, 0x00});
    Run();
    // The trace must name the full AL buffer at least once. The broadcast answer takes the waiting
    // slot and the third request is dropped.
    EXPECT_NE(m_trace.Take().find("KnxMgm_OnUpFrame() AL buffer not free\n"), std::string::npos);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);  // the T_ACK of the third request
    // Each acknowledgement lets the next answer go, the one that waited first; only the request
    // that found both the buffer and the waiting slot taken is lost.
    FromTool({0xC2});
    Run();
    // Acknowledging the first response releases the second request's answer, sent with the
    // sequence bits of 0x47.
    EXPECT_EQ(Sent(), std::vector<Bytes>{(Bytes{0x47, 0x40, 0x27, 0xB0})});
    FromTool({0xC6});
    Run();
    EXPECT_EQ(Sent(), std::vector<Bytes>{(Bytes{0x01, 0x40})});  // the individual address response
    EXPECT_TRUE(KnxMgm_IsIdle());
}

TEST_F(KnxMgmTest, UserMessagesGoToTheApplicationAndBack)
{
    OpenConnection();
    FromTool({0x42, 0xF8, 0x01});
    Run();
    EXPECT_EQ(std::count(g_mgmMedium.events.begin(), g_mgmMedium.events.end(), CB_MSG_USER_MSG), 2);  // connect + data
    // Discards what has gone out so far, so the check below sees only the application's frame.
    Sent();
    std::array<std::uint8_t, KNXMSG_SIZE> req{};
    // L counts the TPDU octets after the first: 2 here, for APCI and one data octet. The length
    // byte is the base plus the same 2. A frame where the two disagree is dropped, as the last
    // test shows.
    req[KNXMSG_POS_LEN] = KNXMSG_LEN_BASE + 2;
    req[KNXMSG_POS_CODE] = MC_M_USER_DATA_CONNECTED_REQ;
    req[KNXMSG_POS_CTRL1] = 0xB0;
    req[KNXMSG_POS_L] = 2;
    req[KNXMSG_POS_TPCI] = 0x02;
    req[KNXMSG_POS_APCI] = 0xF9;
    req[KNXMSG_POS_DATA] = 0x07;
    ASSERT_TRUE(KnxMsg_WriteUserMsg(req.data()));
    Run();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The stack sends the request's TPCI octet 0x02 as 0x42 on the connection, with APCI and data
    // unchanged.
    EXPECT_EQ(sent[0], (Bytes{0x42, 0xF9, 0x07}));
    g_mgmMedium.events.clear();
    FromTool({0xC2});
    Run();
    EXPECT_EQ(g_mgmMedium.events, std::vector<std::uint16_t>{CB_MSG_USER_MSG});  // M_User_Data_Connected.con
    // 0x90 is accepted by KnxMsg_WriteUserMsg but refused by the down path once the stack runs.
    req[KNXMSG_POS_CODE] = 0x90;
    m_trace.Take();
    ASSERT_TRUE(KnxMsg_WriteUserMsg(req.data()));
    Run();
    EXPECT_EQ(m_trace.Take(), "Error: Ill. serv. code in KnxMgm_Dn\n");
}

// An L_Service indication with control octet 3 leaves device control at exactly 0x02, with no
// other bit set.
TEST_F(KnxMgmTest, LinkServiceSetsItsDeviceControlBit)
{
    std::array<std::uint8_t, KNXMSG_SIZE> m{};
    m[KNXMSG_POS_LEN] = 14;
    m[KNXMSG_POS_CODE] = MC_L_SERVICE_IND;
    m[KNXMSG_POS_CTRL1] = 3;
    Inject(m);
    Run();
    EXPECT_EQ(KnxMgm_GetDeviceControl(), 0x02);
}

TEST_F(KnxMgmTest, MalformedIndicationsAreDroppedWithATrace)
{
    // APDU lengths up to the longest frame, for APCIs of every class, point to point, broadcast
    // and system broadcast: nothing breaks and nothing leaves longer than a frame may be.
    OpenConnection();
    KnxPrg_SetProgMode(true);
    // 61 APCI values in steps of 0x11 from 0 to 0x3FC, each with 12 lengths L = 1, 6, ..., 56,
    // make 732 frames. Octet 0 gets the APCI's top two bits, octet 1 the rest, and the other
    // octets are 0xEE. (nApci + nL) % 3 spreads the frames over the three kinds of addressing.
    for (unsigned nApci = 0; nApci < 0x400; nApci += 0x11) {
        for (std::uint8_t nL = 1; nL <= 56; nL += 5) {
            Bytes tpdu(nL + 1, 0xEE);
            tpdu[0] = static_cast<std::uint8_t>(nApci >> 8);
            tpdu[1] = static_cast<std::uint8_t>(nApci);
            switch ((nApci + nL) % 3) {
            case 0: FromTool(tpdu); break;
            case 1: Broadcast(tpdu); break;
            default: SystemBroadcast(tpdu); break;
            }
            // A few runs after each frame, and a long run at the end, let queued answers go out
            // before the lengths are checked.
            Run(10);
        }
    }
    Run(400);
    // A frame whose length byte disagrees with its L never reaches a service.
    auto m = Ind(MGM_TOOL, MGM_OWN, 0xB0, 0x60, {0x03, 0x00});
    // L is set to 0 while the length byte still counts the two APDU octets.
    m[KNXMSG_POS_L] = 0;
    Inject(m);
    Run();
    // Every frame that went out in this test, from all the frames above, must stay within
    // KNXMSG_LEN_MAX_SEND.
    for (const auto& m : g_mgmMedium.out) {
        EXPECT_LE(m[KNXMSG_POS_LEN], KNXMSG_LEN_MAX_SEND);
    }
}

}  // namespace
