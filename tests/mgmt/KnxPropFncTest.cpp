/*
 * Drives the handlers behind individual PIDs through PropFixture's RunProp, which takes a service
 * (read, write, command or state) and a request. The request holds object index, PID, start
 * element, element count, an access level and optional input octets. RunProp returns a PropOutcome
 * of success, return code and output octets. Besides the answers, the tests check side effects on
 * memory, the object server, load states, power management, the delayed message buffer and the
 * application callback. SetUp and TearDown both reinitialise programming mode, so a test that
 * switches it on does not pass that state to the next test.
 */
#include "FwkApi.h"
#include "FwkPwrMgm.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxRun.h"
#include "IpStack.h"
#include "ObjSrvItem.h"
#include "mgmt/PropFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Single-letter aliases keep each table row and RunProp call on one line.
constexpr auto R = PropService::Read;
constexpr auto W = PropService::Write;
constexpr auto C = PropService::Command;
constexpr auto S = PropService::State;

class KnxPropFncTest : public PropFixture {
protected:
    void SetUp() override
    {
        PropFixture::SetUp();
        KnxPrg_Init();
        FwkPwrMgm_Init();
    }
    void TearDown() override
    {
        // Resets programming mode before the fixture tears down, so a test that left it on does
        // not affect the following test.
        KnxPrg_Init();
        PropFixture::TearDown();
    }
    // Reads item 15 of the object server. The 0xEE preset makes a read that never stores a value
    // show up as a mismatch rather than as a valid 0.
    static std::uint8_t ProgModeItem()
    {
        std::uint8_t nValue = 0xEE;
        EXPECT_TRUE(ObjSrv_GetItemValue(ObjSrv_GetItemIndex(15), &nValue));
        return nValue;
    }
};

TEST_F(KnxPropFncTest, DeviceObjectHandlers)
{
    // The write is echoed, and KnxMgm_GetDeviceControl then reports the new 0x04.
    EXPECT_EQ(RunProp(W, {0, 14, 1, 1, 2, {0x04}}), (PropOutcome{true, 0, {0x04}}));
    EXPECT_EQ(KnxMgm_GetDeviceControl(), 0x04) << "verify mode is on";
    EXPECT_EQ(RunProp(R, {0, 14, 1, 1, 3}), (PropOutcome{true, 0, {0x04}}));
    EXPECT_EQ(RunProp(R, {0, 16, 1, 1, 3}), (PropOutcome{true, 0, {0x00}})) << "PEI type";
    EXPECT_EQ(RunProp(R, {0, 83, 1, 1, 3}), (PropOutcome{true, 0, {0x27, 0xB0}})) << "mask version";
    // Stores 7 directly in memory; the read of PID 30 answers 0x0008, not the stored 7.
    ASSERT_TRUE(KnxMem_WriteUint16(0x23405, 7));
    EXPECT_EQ(RunProp(R, {0, 30, 1, 1, 3}), (PropOutcome{true, 0, {0x00, 0x08}})) << "an odd counter is reported";
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxPropFncTest, ProgrammingModeIsSeenByTheObjectServer)
{
    EXPECT_EQ(ProgModeItem(), 0);
    // Writing 0x81 answers 0x01: only bit 0 is taken, and it switches both KnxPrg_IsProgMode and
    // object server item 15.
    EXPECT_EQ(RunProp(W, {0, 54, 1, 1, 3, {0x81}}), (PropOutcome{true, 0, {0x01}})) << "bit 0 switches";
    EXPECT_TRUE(KnxPrg_IsProgMode());
    EXPECT_EQ(ProgModeItem(), 1);
    EXPECT_EQ(RunProp(R, {0, 54, 1, 1, 3}), (PropOutcome{true, 0, {0x01}}));
    EXPECT_EQ(RunProp(W, {0, 54, 1, 1, 3, {0x00}}), (PropOutcome{true, 0, {0x00}}));
    EXPECT_EQ(ProgModeItem(), 0);
}

TEST_F(KnxPropFncTest, AddressOctets)
{
    // The individual address starts at 0x1103. PID 57 of object 0 replaces the high octet, giving
    // 0x0503; PID 58 of object 8 then replaces the low octet, giving 0x0522.
    ASSERT_TRUE(KnxMem_SetIndAddr(0x1103));
    EXPECT_EQ(RunProp(W, {0, 57, 1, 1, 3, {0x05}}), (PropOutcome{true, 0, {0x05}}));
    EXPECT_EQ(KnxMem_GetIndAddr(), 0x0503);
    EXPECT_EQ(RunProp(W, {8, 58, 1, 1, 0, {0x22}}), (PropOutcome{true, 0, {0x22}})) << "the cEMI server object's";
    EXPECT_EQ(KnxMem_GetIndAddr(), 0x0522);
    const Bytes doa = {0x00, 0xFA, 0x12, 0x34, 0x56, 0x78};
    // A six-octet domain address written through object 6 must come back identical from
    // KnxMem_GetDomainAddr and from PID 82 of object 0.
    EXPECT_EQ(RunProp(W, {6, 56, 1, 1, 2, doa}), (PropOutcome{true, 0, doa}));
    std::uint8_t pDoa[6] = {};
    ASSERT_TRUE(KnxMem_GetDomainAddr(pDoa));
    EXPECT_EQ(Bytes(pDoa, pDoa + 6), doa);
    EXPECT_EQ(RunProp(R, {0, 82, 1, 1, 3}), (PropOutcome{true, 0, doa})) << "one storage for both objects";
    // Without an RF link the new addresses cannot reach a stick; that is the link's trace.
    EXPECT_EQ(m_trace.Take().find("KnxPropFnc"), std::string::npos);
}

TEST_F(KnxPropFncTest, IoList)
{
    // Nine big-endian 16-bit entries. A read of 12 from element 1 returns only these 18 octets. A
    // read of 2 from element 8 returns the last two entries. Element 10 is past the end and
    // answers 0x99.
    const Bytes types = {0, 0, 0, 1, 0, 2, 0, 9, 0, 3, 0, 4, 0, 0x13, 0, 0x0B, 0, 8};
    EXPECT_EQ(RunProp(R, {0, 71, 1, 12, 3}), (PropOutcome{true, 0, types})) << "9 of 12 asked";
    EXPECT_EQ(RunProp(R, {0, 71, 8, 2, 3}), (PropOutcome{true, 0, {0, 0x0B, 0, 8}}));
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_EQ(RunProp(R, {0, 71, 10, 1, 3}), (PropOutcome{false, 0x99, {}}));
    EXPECT_EQ(m_trace.Take(), "KnxPropFnc_OnIoList() Index out of range!\n");
    EXPECT_EQ(RunProp(W, {0, 71, 1, 1, 0, {0, 1}}), (PropOutcome{false, 0xFB, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: Prop. not write enabled\n");
}

TEST_F(KnxPropFncTest, LoadAndRunStateControl)
{
    // Ten zero octets carry no load event, so the write only reports the current state.
    const Bytes noEvent(10, 0);
    EXPECT_EQ(RunProp(R, {1, 5, 1, 1, 3}), (PropOutcome{true, 0, {0x01}}));
    EXPECT_EQ(RunProp(R, {5, 5, 1, 1, 3}), (PropOutcome{true, 0, {0x00}}));
    EXPECT_EQ(RunProp(W, {3, 5, 1, 1, 2, noEvent}), (PropOutcome{true, 0, {0x01}}));
    EXPECT_EQ(RunProp(R, {4, 28, 1, 1, 3}), (PropOutcome{true, 0, {0x00}})) << "no error";
    EXPECT_EQ(m_trace.Take(), "");
    // PT_CONTROL #1 (object 1, PID 5) refuses a three-octet write and a one-octet state read with
    // 0xF8. Object 4 PID 6 is reported as #2 and refuses a three-octet write with 0xFE.
    EXPECT_EQ(RunProp(W, {1, 5, 1, 1, 2, {1, 0, 0}}), (PropOutcome{false, 0xF8, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: bad write data len on PT_CONTROL #1\n");
    EXPECT_EQ(RunProp(S, {1, 5, 1, 1, 2, {1}}), (PropOutcome{false, 0xF8, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: bad read data len on PT_CONTROL #1\n");
    EXPECT_EQ(RunProp(W, {4, 6, 1, 1, 2, {0, 0, 0}}), (PropOutcome{false, 0xFE, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: bad write data len on PT_CONTROL #2\n");
    EXPECT_EQ(RunProp(S, {4, 6, 1, 1, 2, {0}}), (PropOutcome{false, 0xF8, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: bad read data len on PT_CONTROL #2\n");
    EXPECT_EQ(RunProp(R, {5, 6, 1, 1, 3}), (PropOutcome{true, 0, {0x00}})) << "interface program: always 0";
    // A raw write of LC_STATE_ERROR at 0x23433 is then reported as 0x01 by PID 28 of object 2.
    ASSERT_TRUE(KnxMem_WriteByte(0x23433, LC_STATE_ERROR));
    EXPECT_EQ(RunProp(R, {2, 28, 1, 1, 3}), (PropOutcome{true, 0, {0x01}})) << "object in the error state";
}

TEST_F(KnxPropFncTest, LoadEventsChangeTheLoadState)
{
    // The first octet of the ten-octet buffer selects the load event. The rest stays zero.
    Bytes start(10, 0);
    start[0] = LC_EVENT_START;
    EXPECT_EQ(RunProp(W, {1, 5, 1, 1, 2, start}), (PropOutcome{true, 0, {LC_STATE_LOADING}}));
    EXPECT_EQ(KnxLc_GetLoadState(1), LC_STATE_LOADING);
    Bytes unload(10, 0);
    unload[0] = LC_EVENT_UNLOAD;
    // The unload event goes through the command service instead of write, and it still reaches the
    // load-state handler.
    EXPECT_EQ(RunProp(C, {1, 5, 1, 1, 2, unload}), (PropOutcome{true, 0, {LC_STATE_UNLOADED}}));
    EXPECT_EQ(KnxLc_GetLoadState(1), LC_STATE_UNLOADED);
}

TEST_F(KnxPropFncTest, McbWriteNeedsLoadingAndRoom)
{
    // The first four octets hold 0x00000010 = 16. That value is compared against the size
    // allocated to object 1: 0x0F fails and 0x10 passes.
    const Bytes mcb = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(RunProp(W, {1, 27, 1, 1, 2, mcb}), (PropOutcome{false, 0xF1, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: Object not at load state loading!\n");
    // The MCB table at 0x23429 keeps its zero after the refused write.
    EXPECT_EQ(KnxMem_GetByte(0x23429 + 1), 0) << "the table is unchanged";
    // A raw write of LC_STATE_LOADING at 0x23420 gets past the load-state check. The next write
    // then fails on the size check instead, which shows in the different trace.
    ASSERT_TRUE(KnxMem_WriteByte(0x23420, LC_STATE_LOADING));
    ASSERT_TRUE(KnxMem_WriteUint32(KnxLc_GetAllocSizeRef(1), 0x0F));
    EXPECT_EQ(RunProp(W, {1, 27, 1, 1, 2, mcb}), (PropOutcome{false, 0xF1, {}})) << "one octet more than allocated";
    EXPECT_EQ(m_trace.Take(), "Error: Size of MCBs exceeded maximum of memory!\n");
    ASSERT_TRUE(KnxMem_WriteUint32(KnxLc_GetAllocSizeRef(1), 0x10));
    EXPECT_EQ(RunProp(W, {1, 27, 1, 1, 2, mcb}), (PropOutcome{true, 0, mcb}));
    // Start element 0 reads the count, here 1 after the successful write.
    EXPECT_EQ(RunProp(R, {1, 27, 0, 1, 3}), (PropOutcome{true, 0, {0, 1}}));
    EXPECT_EQ(RunProp(W, {1, 27, 2, 1, 2, mcb}), (PropOutcome{false, 0x99, {}})) << "the maximum is 1";
    EXPECT_EQ(m_trace.Take(), "Error: Prop. item out of max range\n");
}

TEST_F(KnxPropFncTest, RfMediumObject)
{
    // Writing 0x01 is stored at 0x2341E, but the answer is 0x00.
    EXPECT_EQ(RunProp(W, {6, 57, 1, 1, 2, {0x01}}), (PropOutcome{true, 0, {0x00}})) << "the stick cannot retransmit";
    EXPECT_EQ(KnxMem_GetByte(0x2341E), 0x01);
    // A timeout of 10 becomes a suspend time of 10000 ms, so each unit is 1000 ms. 255 is answered
    // as 254, and a later state read reports that same 254.
    EXPECT_EQ(RunProp(C, {6, 60, 1, 1, 2, {10}}), (PropOutcome{true, 0, {0, 0xFE, 10}}));
    EXPECT_EQ(FwkPwrMgm_GetTimeToSuspendMs(), 10000u);
    EXPECT_EQ(RunProp(C, {6, 60, 1, 1, 2, {255}}), (PropOutcome{true, 0, {0, 0xFE, 254}}));
    EXPECT_EQ(RunProp(S, {6, 60, 1, 1, 2, {0}}), (PropOutcome{true, 0, {0, 0xFE, 254}}));
    EXPECT_EQ(m_trace.Take(), "");
    // A two-octet parameter is refused with 0xFE, and 255 is still placed in the output.
    EXPECT_EQ(RunProp(C, {6, 60, 1, 1, 2, {1, 2}}), (PropOutcome{false, 0xFE, {255}}));
    EXPECT_EQ(m_trace.Take(), "KnxPropFnc_OnRfBidirTimeout wrong parameter\n");
}

TEST_F(KnxPropFncTest, RfDiagnosticTables)
{
    const Bytes quality = {1, 2, 3, 4, 5, 6, 7, 8};
    // The count is set to 2 first, so the two four-octet quality entries can be written and read
    // back as eight octets.
    ASSERT_TRUE(KnxPropCore_SetPropertyActualLengthById(6, 62, 2));
    ASSERT_TRUE(KnxPropCore_SetPropertyValueById(6, 62, 1, quality.data()));
    ASSERT_TRUE(KnxPropCore_SetPropertyValueById(6, 62, 2, quality.data() + 4));
    EXPECT_EQ(RunProp(R, {6, 62, 1, 2, 3}), (PropOutcome{true, 0, quality}));
    // Writing filter entry 2 clears quality entry 2 and makes both tables 2 long.
    EXPECT_EQ(RunProp(W, {6, 61, 2, 1, 2, {0x11, 0x05, 0x00}}), (PropOutcome{true, 0, {0x11, 0x05, 0x00}}));
    EXPECT_EQ(RunProp(R, {6, 62, 0, 1, 3}), (PropOutcome{true, 0, {0, 2}}));
    EXPECT_EQ(RunProp(R, {6, 62, 1, 2, 3}), (PropOutcome{true, 0, {1, 2, 3, 4, 0, 0, 0, 0}}));
    // A count of 1 clears filter entries 2-4.
    EXPECT_EQ(RunProp(W, {6, 61, 0, 1, 2, {0, 1}}), (PropOutcome{true, 0, {0, 1}}));
    // The 0xEE preset makes the all-zero result prove that the entry was cleared, not merely left
    // unread.
    std::uint8_t pEntry[3] = {0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(KnxPropCore_GetPropertyValueById(6, 61, 2, pEntry));
    EXPECT_EQ(Bytes(pEntry, pEntry + 3), (Bytes{0, 0, 0}));
    EXPECT_EQ(RunProp(R, {6, 62, 0, 1, 3}), (PropOutcome{true, 0, {0, 1}}));
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxPropFncTest, RfProbeBroadcastsOneMillisecondLater)
{
    // The probe takes a parameter octet of 0; a 1 is refused with 0xF8.
    EXPECT_EQ(RunProp(C, {6, 63, 1, 1, 2, {1}}), (PropOutcome{false, 0xF8, {}}));
    EXPECT_EQ(m_trace.Take(), "KnxPropFnc_OnRfDiagProbe() wrong parameter\n");
    EXPECT_EQ(RunProp(C, {6, 63, 1, 1, 2, {0}}), (PropOutcome{true, 0, {0}}));
    // The accepted probe leaves a frame in the delayed downstream buffer. It is compared over 27
    // octets: a leading 26 followed by 26 octets.
    const std::uint8_t* pMsg = KnxMsg_GetDelayedDnBufferUsed();
    ASSERT_NE(pMsg, nullptr);
    EXPECT_EQ(Bytes(pMsg, pMsg + 27),
              (Bytes{26, 0x4C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 6, 0x03, 0xDB, 0x00, 0x13, 63, 0, 0}));
    // The delayed buffer was never freed after the first probe, so the state request cannot get
    // one and fails with 0xF9.
    EXPECT_EQ(RunProp(S, {6, 63, 1, 1, 2, {0}}), (PropOutcome{false, 0xF9, {}})) << "the buffer is taken";
    EXPECT_EQ(m_trace.Take(),
              "KnxMsg_GetDelayedDnBufferFree(): Delayed buffer not free\nKnxPropFnc_OnRfDiagProbe() No buffer\n");
}

TEST_F(KnxPropFncTest, KnxIpObjectReadsTheIpStack)
{
    // Only sizes are checked for the address-like PIDs because their values come from the host IP
    // stack. PID 69 is 0x00 when IpStack_GetLinkState is true and 0x02 when it is false.
    EXPECT_EQ(RunProp(R, {7, 57, 1, 1, 3}).out.size(), 4u);
    EXPECT_EQ(RunProp(R, {7, 54, 1, 1, 3}).out.size(), 1u);
    const PropOutcome sState = RunProp(R, {7, 69, 1, 1, 3});
    ASSERT_TRUE(sState.bOk);
    EXPECT_EQ(sState.out, Bytes{static_cast<std::uint8_t>(IpStack_GetLinkState() ? 0x00 : 0x02)});
}

// No secure sessions here: a secured family would make every device-management connection fail.
TEST_F(KnxPropFncTest, SecuredServiceFamiliesStayUnsecured)
{
    // Command requests carry four octets and state requests three. Octet 2 names the service
    // family: 3 and 5 pass the family check, 6 fails it. Octet 3 of a command is the secured flag,
    // and any nonzero value is refused.
    struct Row {
        const char* sWhat;
        PropService eService;
        Bytes in;
        PropOutcome sExpected;
        std::string sTrace;
    };
    const Row rows[] = {
        {"family 3 unsecured", C, {0, 0, 3, 0}, {true, 0, {0}}, ""},
        {"family 3 secured is refused", C, {0, 0, 3, 1}, {false, 0xF8, {}},
         "KnxPropFnc_OnSecServFam() Secured mode not supported (w)\n"},
        {"family 5 secured is refused", C, {0, 0, 5, 0xFF}, {false, 0xF8, {}},
         "KnxPropFnc_OnSecServFam() Secured mode not supported (w)\n"},
        {"state of family 3", S, {0, 0, 3}, {true, 0, {0, 3, 0}}, ""},
        {"wrong length", C, {0, 0, 3}, {false, 0xFF, {}}, "KnxPropFnc_OnSecServFam() Wrong length (w)\n"},
        {"wrong length (r)", S, {0, 0, 3, 0}, {false, 0xFF, {}}, "KnxPropFnc_OnSecServFam() Wrong length (r)\n"},
        {"wrong parameter", C, {1, 0, 3, 0}, {false, 0xF8, {}}, "KnxPropFnc_OnSecServFam() Wrong param. (w)\n"},
        {"wrong service", S, {0, 1, 3}, {false, 0xA1, {}}, "KnxPropFnc_OnSecServFam() Wrong service (r)\n"},
        {"wrong family", C, {0, 0, 6, 0}, {false, 0xF8, {}}, "KnxPropFnc_OnSecServFam() Wrong fam. (w)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(RunProp(row.eService, {7, 94, 1, 1, 2, row.in}), row.sExpected);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
    // After every row, the three octets from 0x27445 to 0x27447 must still be zero. Refused
    // secured requests leave nothing behind.
    for (vmmref_t nRef = 0x27445; nRef <= 0x27447; ++nRef) {
        EXPECT_EQ(KnxMem_GetByte(nRef), 0) << std::hex << nRef;
    }
}

// Globals shared with FakeApp: the test sets g_nAppResult to choose the answer, and FakeApp
// records the event code it received in g_nAppEvent.
std::uint8_t g_nAppResult = 0;
std::uint16_t g_nAppEvent = 0;

// With result 0, FakeApp answers one octet 0x42. Otherwise it writes 0xF6 into the request's
// return code. In both cases it returns g_nAppResult to the caller.
std::uint8_t FakeApp(std::uint16_t nCode, void* pData)
{
    g_nAppEvent = nCode;
    auto* pReq = static_cast<TAG_PROP_REQ*>(pData);
    if (g_nAppResult == 0) {
        pReq->pElementsOut[0] = 0x42;
        pReq->nDataLengthOut = 1;
    } else {
        pReq->nReturnCode = 0xF6;
    }
    return g_nAppResult;
}

TEST_F(KnxPropFncTest, UnclaimedPropertiesGoToTheApplication)
{
    // Installs FakeApp as the second application entry; the first is null.
    KnxRun_SetAppEntriesForTest(nullptr, FakeApp);
    struct Row {
        PropService eService;
        std::uint16_t nEvent;
        std::uint8_t nAppResult;
        PropOutcome sExpected;
    };
    // CB_NOT_HANDLED is answered 0xFD, not FakeApp's 0xF6. Result 1 passes FakeApp's 0xF6 through
    // unchanged.
    const Row rows[] = {
        {C, CB_PRP_FNC_CMD, 0, {true, 0, {0x42}}},
        {S, CB_PRP_FNC_READ, 0, {true, 0, {0x42}}},
        {C, CB_PRP_FNC_CMD, CB_NOT_HANDLED, {false, 0xFD, {}}},
        {S, CB_PRP_FNC_READ, 1, {false, 0xF6, {}}},
    };
    for (const Row& row : rows) {
        g_nAppResult = row.nAppResult;
        EXPECT_EQ(RunProp(row.eService, {0, 251, 1, 1, 2, {1}}), row.sExpected);
        EXPECT_EQ(g_nAppEvent, row.nEvent);
    }
    g_nAppResult = 0;
    // With FakeApp installed, value reads and writes of PID 21 go to it as well and return its
    // 0x42.
    EXPECT_EQ(RunProp(R, {0, 21, 1, 1, 3}), (PropOutcome{true, 0, {0x42}}));
    EXPECT_EQ(g_nAppEvent, CB_PRP_VAL_READ);
    EXPECT_EQ(RunProp(W, {0, 21, 1, 1, 2, {'x'}}), (PropOutcome{true, 0, {0x42}}));
    EXPECT_EQ(g_nAppEvent, CB_PRP_VAL_WRITE);
}

}  // namespace

namespace {

// The device description through the property model and the built-in application slots.
TEST_F(KnxPropFncTest, DescriptionThroughTheApplication)
{
    // Start element 0 gives the current count of 5. Element 6 lies beyond that count and answers
    // 0x99.
    EXPECT_EQ(RunProp(R, {0, 21, 0, 1, 3}), (PropOutcome{true, 0, {0, 5}})) << "\"Vardo\"";
    EXPECT_EQ(RunProp(R, {0, 21, 1, 3, 3}), (PropOutcome{true, 0, {'V', 'a', 'r'}}));
    EXPECT_EQ(RunProp(R, {0, 21, 6, 1, 3}), (PropOutcome{false, 0x99, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: Requested elements not in range\n");
    // The count is cut to 3 first. Writing elements 4 and 5 then succeeds, and the following read
    // of elements 1 to 5 returns the new octets.
    EXPECT_EQ(RunProp(W, {0, 21, 0, 1, 2, {0, 3}}), (PropOutcome{true, 0, {0, 3}}));
    EXPECT_EQ(RunProp(W, {0, 21, 4, 2, 2, {'o', '!'}}), (PropOutcome{true, 0, {'o', '!'}}));
    EXPECT_EQ(RunProp(R, {0, 21, 1, 5, 3}), (PropOutcome{true, 0, {'V', 'a', 'r', 'o', '!'}}));
    // Asking for a count of 12 is answered with the current count of 5, and the trace says the
    // length was kept.
    EXPECT_EQ(RunProp(W, {0, 21, 0, 1, 2, {0, 12}}), (PropOutcome{true, 0, {0, 5}}));
    EXPECT_EQ(m_trace.Take(), "Error: Set new length equal actual length\n");
    // At level 3 the write is denied with 0xFC, where level 2 succeeded above.
    EXPECT_EQ(RunProp(W, {0, 21, 1, 1, 3, {'x'}}), (PropOutcome{false, 0xFC, {}})) << "write level 2";
    EXPECT_EQ(m_trace.Take(), "Error: Prop. write access denied\n");
}

}  // namespace
