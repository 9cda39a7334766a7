// Load control: the load state machine as a (state, event) -> (state, result, trace) table, the
// allocation with its MCB and fill, checksums on completion, the access checks and the download
// counter.
#include "KnxTblAdv.h"
#include "mgmt/MgmStack.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Address of the 16-bit download counter in the memory image.
constexpr vmmref_t REF_DOWNLOAD_COUNTER = 0x23405;
constexpr std::uint8_t ADDR_TABLE = 1;
constexpr std::uint8_t APP = 4;

using KnxLcTest = MgmStack;

// One row of the load state table. Event octet 0 is the load event (0 none, 1 start, 2 complete, 3
// segment, 4 unload). States are 0 unloaded, 1 loaded, 2 loading and 3 error. bResult is
// LoadEvent's return value.
struct LcCase {
    const char* sName;
    std::uint8_t nState;
    Bytes event;
    bool bResult;
    std::uint8_t nStateAfter;
    const char* sTrace;
};

// In the segment events, octet 1 is the segment type and octets 2..5 are a big-endian size. The
// address table's region runs 0x10000..0x10FA1, 4002 bytes. So 0x0FA2 is accepted and 0x0FA3 is
// refused, and 0xFFFFFFFF is refused, not wrapped.
const LcCase g_cLcCases[] = {
    {"start from unloaded", 0, {1}, true, 2, ""},
    {"start from loaded", 1, {1}, true, 2, ""},
    {"start while loading", 2, {1}, true, 2, ""},
    {"start while in error", 3, {1}, false, 3, ""},
    {"complete while loading", 2, {2}, true, 1, ""},
    {"complete while unloaded", 0, {2}, true, 0, ""},
    {"complete while loaded", 1, {2}, true, 1, ""},
    {"complete while in error", 3, {2}, false, 3, "Error: Unexpected load complete event\n"},
    {"segment while unloaded", 0, {3, 11, 0, 0, 0, 4, 0, 0, 0, 0}, true, 0, "Warning: Unexpected alloc while unloaded\n"},
    {"segment while loaded", 1, {3, 11, 0, 0, 0, 4, 0, 0, 0, 0}, false, 3, "Error: Unexpected segment event\n"},
    {"segment while in error", 3, {3, 11, 0, 0, 0, 4, 0, 0, 0, 0}, false, 3, "Error: Unexpected segment event\n"},
    {"segment of unknown type", 2, {3, 12, 0, 0, 0, 4, 0, 0, 0, 0}, false, 3, "Error: Unknown segment event\n"},
    {"segment cut short", 2, {3, 11, 0, 0}, false, 3, "Error: Segment event too short\n"},
    {"allocation beyond the maximum", 2, {3, 11, 0, 0, 0x0F, 0xA3, 0, 0, 0, 0}, false, 3,
     "Error: Alloc failed: Requested size exceeds range\n Object:1\n"},
    {"allocation of 0xFFFFFFFF", 2, {3, 11, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false, 3,
     "Error: Alloc failed: Requested size exceeds range\n Object:1\n"},
    {"allocation of 0", 2, {3, 11, 0, 0, 0, 0, 0, 0, 0, 0}, true, 2, ""},
    {"allocation of the maximum", 2, {3, 11, 0, 0, 0x0F, 0xA2, 1, 0xEE, 0, 0}, true, 2, ""},
    {"unload from loaded", 1, {4}, true, 0, ""},
    {"unload from error", 3, {4}, true, 0, ""},
    {"no operation", 1, {0}, true, 1, ""},
    {"unknown event", 1, {9}, true, 1, "Error: Unknown load event\n"},
    {"no value", 1, {}, false, 1, "Error: No load event\n"},
};

TEST_F(KnxLcTest, StateEventTable)
{
    for (const LcCase& c : g_cLcCases) {
        SCOPED_TRACE(c.sName);
        // 0x23420 is the address table's load state byte. Writing it directly sets up each row's
        // state without running earlier events, and the previous row's state does not carry over.
        ASSERT_TRUE(KnxMem_WriteByte(0x23420, c.nState));
        // Drops trace left by the write or the previous row, so only this event's trace is
        // compared.
        m_trace.Take();
        EXPECT_EQ(LoadEvent(ADDR_TABLE, c.event), c.bResult);
        EXPECT_EQ(KnxLc_GetLoadState(ADDR_TABLE), c.nStateAfter);
        EXPECT_EQ(m_trace.Take(), c.sTrace);
    }
}

TEST_F(KnxLcTest, FullDownloadOfOneObject)
{
    // Records the counter so that the change caused by this download can be checked at the end.
    const std::uint16_t nCounter = KnxLc_GetDownloadCounter();
    g_mgmMedium.events.clear();
    ASSERT_TRUE(LoadEvent(ADDR_TABLE, Event(1)));
    // While any object is loading, the fast check reports not loaded.
    EXPECT_FALSE(KnxLc_CheckLoadStatesFast());
    ASSERT_TRUE(LoadEvent(ADDR_TABLE, Alloc(100, 0x01, 0xA5)));
    // The block is filled, described by one MCB and pointed to by the table pointer.
    Bytes block(100);
    ASSERT_TRUE(KnxMem_ReadArea(0x10000, block.data(), 100));
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::uint8_t n) { return n == 0xA5; }));
    std::uint8_t pMcb[8];
    ASSERT_TRUE(KnxPropCore_GetPropertyValueById(ADDR_TABLE, 27, 1, pMcb));
    // MCB bytes 0..3 are the big-endian allocated size (100). Byte 5 is the access byte, and bytes
    // 6..7 are the checksum, still 0 until completion.
    EXPECT_EQ(Bytes(pMcb, pMcb + 8), (Bytes{0, 0, 0, 100, 0x00, 0x33, 0, 0}));
    std::uint16_t nMcbs = 0;
    ASSERT_TRUE(KnxPropCore_GetPropertyActualLengthById(ADDR_TABLE, 27, &nMcbs));
    EXPECT_EQ(nMcbs, 1);
    std::uint32_t nAllocated = 0;
    vmmref_t nTablePtr = 0;
    // 0x23425 is the address table's allocated size, and 0x23421 is its table pointer.
    ASSERT_TRUE(KnxMem_ReadUint32(0x23425, &nAllocated));
    ASSERT_TRUE(KnxMem_ReadVmmRef(0x23421, &nTablePtr));
    EXPECT_EQ(nAllocated, 100u);
    EXPECT_EQ(nTablePtr, 0x10000u);

    const std::uint8_t pTable[] = {0x00, 0x01, 0x08, 0x01};
    ASSERT_TRUE(KnxMem_WriteArea(0x10000, pTable, sizeof pTable));
    ASSERT_TRUE(LoadEvent(ADDR_TABLE, Event(2)));
    EXPECT_EQ(KnxLc_GetLoadState(ADDR_TABLE), LC_STATE_LOADED);
    EXPECT_TRUE(KnxMem_CheckChecksum(ADDR_TABLE));
    ASSERT_TRUE(KnxPropCore_GetPropertyValueById(ADDR_TABLE, 27, 1, pMcb));
    // On completion the big-endian checksum in MCB bytes 6..7 is computed over the whole 100-byte
    // allocation, not just the four table bytes written.
    EXPECT_EQ(static_cast<std::uint16_t>(pMcb[6] << 8 | pMcb[7]), KnxMem_CalcChecksum(0x10000, 100));
    // Objects 2-4 are still loaded from the defaults, but the application was loaded before this
    // table: the tables count as loaded again once the application has been loaded after it.
    EXPECT_FALSE(KnxLc_CheckLoadStatesFast());
    ASSERT_TRUE(LoadEvent(APP, Event(1)));
    ASSERT_TRUE(LoadEvent(APP, Event(2)));
    EXPECT_TRUE(KnxLc_CheckLoadStatesFast());
    // One download, however many events: the counter moves by two and shows even.
    EXPECT_EQ(KnxLc_GetDownloadCounter(), nCounter + 2);
    // Five load events in this download raise four load-state callbacks.
    EXPECT_EQ(std::count(g_mgmMedium.events.begin(), g_mgmMedium.events.end(), CB_SYS_PAR_LC), 4);
}

// Downloads cut off at some point, then a restart: tables and application from different
// downloads never count as loaded, and tables loaded after the application report the error
// state. Steps: object and load event (4 unload, 1 start, 2 complete).
TEST_F(KnxLcTest, TablesAndApplicationOfDifferentDownloadsAreRefused)
{
    using Steps = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    // Start then complete on objects 1 to 3 in order, with the application (4) untouched.
    const Steps loadTables = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}};
    const Steps unloadAll = {{4, 4}, {3, 4}, {2, 4}, {1, 4}};
    // Concatenates step lists so that cases can be built from the shared pieces.
    const auto join = [](std::initializer_list<Steps> parts) {
        Steps v;
        for (const Steps& p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    const struct {
        const char* sName;
        Steps steps;
        std::array<std::uint8_t, 4> states;  // objects 1-4 after the restart
        bool bLoaded;
        const char* sTrace;
    } cases[] = {
        {"object by object, cut after two tables", {{1, 4}, {1, 1}, {1, 2}, {2, 4}, {2, 1}, {2, 2}}, {3, 3, 1, 1},
         false,
         "Warning: object 1 was loaded after the application, in a download that did not end\n"
         "Warning: object 2 was loaded after the application, in a download that did not end\n"},
        {"object by object, cut before the application", join({loadTables}), {3, 3, 3, 1}, false,
         "Warning: object 1 was loaded after the application, in a download that did not end\n"
         "Warning: object 2 was loaded after the application, in a download that did not end\n"
         "Warning: object 3 was loaded after the application, in a download that did not end\n"},
        {"object by object, complete", join({loadTables, {{4, 4}, {4, 1}, {4, 2}}}), {1, 1, 1, 1}, true, ""},
        {"all unloaded first, cut before the application", join({unloadAll, loadTables}), {1, 1, 1, 0}, false, ""},
        {"all unloaded first, complete", join({unloadAll, loadTables, {{4, 1}, {4, 2}}}), {1, 1, 1, 1}, true, ""},
        {"application alone", {{4, 4}, {4, 1}, {4, 2}}, {1, 1, 1, 1}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        // Every case starts from the same complete download: all four objects unloaded, then
        // loaded in order 1..4, so the application is the latest.
        for (std::uint8_t n = 1; n <= 4; ++n) {
            ASSERT_TRUE(KnxLc_SetLoadState(n, LC_STATE_UNLOADED));
        }
        for (std::uint8_t n = 1; n <= 4; ++n) {
            ASSERT_TRUE(LoadEvent(n, Event(1)) && LoadEvent(n, Event(2)));
        }
        ASSERT_TRUE(KnxLc_CheckLoadStates()) << "a complete download to begin with";
        for (const auto& [nObject, nEvent] : c.steps) {
            ASSERT_TRUE(LoadEvent(nObject, Event(nEvent)));
        }
        m_trace.Take();
        // Re-running init acts as the restart, and it decides what earlier partial downloads leave
        // loaded.
        KnxLc_Init();
        EXPECT_EQ(m_trace.Take(), c.sTrace);
        for (std::uint8_t n = 1; n <= 4; ++n) {
            EXPECT_EQ(KnxLc_GetLoadState(n), c.states[n - 1]) << "object " << int(n);
        }
        EXPECT_EQ(KnxLc_CheckLoadStatesFast(), c.bLoaded);
    }
}

TEST_F(KnxLcTest, ErrorStateNeedsAnUnload)
{
    ASSERT_TRUE(LoadEvent(ADDR_TABLE, Event(1)));
    // 4003 is one byte over the address table's 4002-byte maximum, so the allocation fails and the
    // object enters error.
    EXPECT_FALSE(LoadEvent(ADDR_TABLE, Alloc(4003)));
    EXPECT_TRUE(KnxLc_GetErrorCode(ADDR_TABLE));
    // From error, start is refused, and only unload (4) leads out.
    EXPECT_FALSE(LoadEvent(ADDR_TABLE, Event(1)));
    EXPECT_EQ(KnxLc_GetLoadState(ADDR_TABLE), LC_STATE_ERROR);
    EXPECT_TRUE(LoadEvent(ADDR_TABLE, Event(4)));
    EXPECT_EQ(KnxLc_GetLoadState(ADDR_TABLE), LC_STATE_UNLOADED);
    // Starts non-zero so that the test proves unload wrote 0 and the MCB list is empty.
    std::uint16_t nMcbs = 9;
    ASSERT_TRUE(KnxPropCore_GetPropertyActualLengthById(ADDR_TABLE, 27, &nMcbs));
    EXPECT_EQ(nMcbs, 0);
    EXPECT_TRUE(LoadEvent(ADDR_TABLE, Event(1)));
}

TEST_F(KnxLcTest, ObjectFiveTakesNoAllocation)
{
    ASSERT_TRUE(LoadEvent(5, Event(1)));
    m_trace.Take();
    // Even a zero-size allocation is refused for object 5 and puts it into error.
    EXPECT_FALSE(LoadEvent(5, Alloc(0)));
    EXPECT_EQ(m_trace.Take(), "Error: Alloc failed: Requested size exceeds range\n Object:5\n");
    EXPECT_EQ(KnxLc_GetLoadState(5), LC_STATE_ERROR);
}

TEST_F(KnxLcTest, AccessChecks)
{
    // Outside any allocation.
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x10000, 4), LC_ACCESS_NOT_ALLOCATED);
    // 0x100..0x14F lies outside every load object. Reading it is allowed only in programming mode,
    // and one byte more (0x51) is refused even then.
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x100, 0x50), LC_ACCESS_NOT_ALLOCATED);
    KnxPrg_SetProgMode(true);
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x100, 0x50), LC_ACCESS_ALLOWED);
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x100, 0x51), LC_ACCESS_NOT_ALLOCATED);
    KnxPrg_SetProgMode(false);
    // Writing into a loaded object is refused.
    m_trace.Take();
    // 0x10000 belongs to the address table, which is loaded from the defaults, so writing is
    // refused until a start event.
    EXPECT_EQ(KnxLc_IsWritingAllowed(0x10000, 1), LC_ACCESS_NOT_LOADING);
    EXPECT_EQ(m_trace.Take(), "Error: Object not loading\n");
    ASSERT_TRUE(LoadEvent(APP, Event(1)));
    // The application region starts at 0x13E86, so these 64 bytes cover 0x13E86..0x13EC5.
    ASSERT_TRUE(LoadEvent(APP, Alloc(64)));
    EXPECT_EQ(KnxLc_IsWritingAllowed(0x13E86, 64), LC_ACCESS_ALLOWED);
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x13E86 + 63, 1), LC_ACCESS_ALLOWED);
    // One byte beyond the block, or a range that starts in another segment.
    EXPECT_EQ(KnxLc_IsWritingAllowed(0x13E86, 65), LC_ACCESS_NOT_ALLOCATED);
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x13E86 + 64, 1), LC_ACCESS_NOT_ALLOCATED);
    EXPECT_EQ(KnxLc_IsWritingAllowed(0x23400, 1), LC_ACCESS_NOT_ALLOCATED);
    // The end of this range lies past 0xFFFFFFFF. Any result other than refusal would mean it
    // wrapped into a valid segment.
    EXPECT_EQ(KnxLc_IsWritingAllowed(0xFFFFFFFF, 255), LC_ACCESS_NOT_ALLOCATED);
    // Access byte 0x33 lets level 3 in; a stricter block keeps it out.
    std::uint8_t pMcb[8];
    ASSERT_TRUE(KnxPropCore_GetPropertyValueById(APP, 27, 1, pMcb));
    // Byte 5 of the MCB is the access byte. Writing the property back makes the lookups below use
    // the new value.
    pMcb[5] = 0x22;
    ASSERT_TRUE(KnxPropCore_SetPropertyValueById(APP, 27, 1, pMcb));
    m_trace.Take();
    EXPECT_EQ(KnxLc_IsReadingAllowed(0x13E86, 1), LC_ACCESS_LEVEL);
    EXPECT_EQ(KnxLc_IsWritingAllowed(0x13E86, 1), LC_ACCESS_LEVEL);
    EXPECT_EQ(m_trace.Take(), "Error: Read access denied\nError: Write access denied\n");
}

TEST_F(KnxLcTest, TableLookups)
{
    const struct {
        vmmref_t nRef;
        std::uint8_t nObject;
    } cases[] = {{0x10000, 1}, {0x10FA1, 1}, {0x10FA2, 2}, {0x12EE3, 2}, {0x12EE4, 3}, {0x13E85, 3},
                 {0x13E86, 4}, {0x233FF, 4}, {0x23400, 0}, {0x0FFFF, 0}, {0x100, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(KnxLc_GetObjectIdxByRef(c.nRef), c.nObject) << std::hex << c.nRef;
    }
    m_trace.Take();
    // Object index 6 is out of range. Each getter returns 0 (the load state returns error) and
    // writes its own trace line, checked together below.
    EXPECT_EQ(KnxLc_GetMemStartRefByObjIdx(6), 0u);
    EXPECT_EQ(KnxLc_GetMaxObjectSize(6), 0u);
    EXPECT_EQ(KnxLc_GetLoadStateRefByObjIdx(6), 0u);
    EXPECT_EQ(KnxLc_GetAllocSizeRef(6), 0u);
    EXPECT_EQ(KnxLc_GetLoadState(6), LC_STATE_ERROR);
    EXPECT_EQ(m_trace.Take(),
              "Error: Illegal memory object index #1\nIllegal object index demanded:6\n"
              "Illegal load state ref. demanded\nUnknown object index in KnxLc_GetAllocSizeRef()\n");
    // Looking up an address outside every region also traces the address in hex.
    EXPECT_EQ(KnxLc_GetObjectIdxByRef(0x23400), 0);
    EXPECT_EQ(m_trace.Take(), "Error: nRef out of valid blocks: 0x00023400\n");
}

TEST_F(KnxLcTest, DownloadCounter)
{
    const struct {
        std::uint16_t nStored;
        std::uint16_t nAfterInc;
        std::uint16_t nRead;
    } cases[] = {{0, 1, 2}, {1, 1, 2}, {0xFFFE, 0xFFFF, 0}, {0xFFFF, 0xFFFF, 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(KnxMem_WriteUint16(REF_DOWNLOAD_COUNTER, c.nStored));
        KnxLc_IncDownloadCounter();
        std::uint16_t n = 0;
        ASSERT_TRUE(KnxMem_ReadUint16(REF_DOWNLOAD_COUNTER, &n));
        EXPECT_EQ(n, c.nAfterInc) << c.nStored;
        EXPECT_EQ(KnxLc_GetDownloadCounter(), c.nRead) << c.nStored;
    }
}

TEST_F(KnxLcTest, MasterResetUnloadsEverything)
{
    ASSERT_TRUE(LoadEvent(ADDR_TABLE, Event(1)));
    ASSERT_TRUE(LoadEvent(ADDR_TABLE, Alloc(10)));
    // Puts a non-zero word at the start of the address table so that the reset is seen clearing
    // it.
    ASSERT_TRUE(KnxMem_WriteUint16(0x10000, 3));
    const std::uint16_t nCounter = KnxLc_GetDownloadCounter();
    KnxLc_OnMasterReset();
    for (std::uint8_t n = 1; n <= 5; ++n) {
        EXPECT_EQ(KnxLc_GetLoadState(n), LC_STATE_UNLOADED) << int{n};
    }
    EXPECT_FALSE(KnxLc_CheckLoadStates());
    EXPECT_FALSE(KnxTblAdv_CheckLoadStateAdvTables());
    // The first 16-bit word of each of the three tables reads 0 after the reset.
    for (vmmref_t nRef : {0x10000u, 0x10FA2u, 0x12EE4u}) {
        std::uint16_t nCount = 1;
        ASSERT_TRUE(KnxMem_ReadUint16(nRef, &nCount));
        EXPECT_EQ(nCount, 0) << std::hex << nRef;
    }
    // A master reset moves the download counter by two, as one full download does.
    EXPECT_EQ(KnxLc_GetDownloadCounter(), nCounter + 2);
}

}  // namespace
