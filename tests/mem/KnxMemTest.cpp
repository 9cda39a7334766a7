#include "FwkMain.h"
#include "KnxMask.h"
#include "KnxRo.h"
#include "MemFixture.h"
#include "PfiRam.h"
#include "PfiVmm.h"
#include "VmmSeg.h"
#include "support/IdleLoop.h"
#include "support/SimulatedMedium.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using KnxMemTest = MemFixture;

// Counts the times one image file is written: the kernel reports each file put in place by a
// rename, and each file written under that name directly. With IN_OPEN it counts the reads.
class ImageEvents {
public:
    ImageEvents(const std::string& sDir, std::string sName, std::uint32_t nMask = IN_MOVED_TO | IN_CLOSE_WRITE)
        : m_sName(std::move(sName))
    {
        m_nFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(m_nFd, 0);
        EXPECT_GE(inotify_add_watch(m_nFd, sDir.c_str(), nMask), 0);
    }
    ~ImageEvents() { close(m_nFd); }
    ImageEvents(const ImageEvents&) = delete;
    ImageEvents& operator=(const ImageEvents&) = delete;

    // Events since the last call.
    int Take()
    {
        int nWrites = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t nRead = 0;
        while ((nRead = read(m_nFd, buffer, sizeof buffer)) > 0) {
            for (ssize_t nPos = 0; nPos < nRead;) {
                const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nPos);
                if (pEvent->len > 0 && m_sName == pEvent->name) {
                    ++nWrites;
                }
                nPos += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
            }
        }
        return nWrites;
    }

private:
    std::string m_sName;
    int m_nFd = -1;
};

TEST(KnxMaskTest, TypesOfBytesAndRanges)
{
    TraceCapture trace;
    struct Case {
        vmmref_t nRef;
        std::uint32_t nSize;
        std::uint8_t nType;
    };
    const Case cases[] = {
        {0x000FF, 1, 255}, {0x00100, 1, 5},  {0x00CFF, 1, 5},  {0x00D00, 1, 255}, {0x0FFFF, 1, 255},
        {0x10000, 1, 3},   {0x233FF, 1, 3},  {0x23400, 1, 4},  {0x277FF, 1, 4},   {0x27800, 1, 255},
        {0x30FFF, 1, 255}, {0x31000, 1, 2},  {0x34FFF, 1, 2},  {0x35000, 1, 255}, {0xFFFFFFFF, 1, 255},
        {0x00100, 3072, 5}, {0x00100, 3073, 255}, {0x10000, 78848, 3}, {0x23400, 17408, 4},
        {0x31000, 16384, 2}, {0x34FFF, 2, 255}, {0xFFFFFFFF, 2, 255},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KnxMask_GetMemTypeOfRange(c.nRef, c.nSize), c.nType) << std::hex << c.nRef << " + " << c.nSize;
        if (c.nSize == 1) {
            EXPECT_EQ(KnxMask_GetMemTypeOfByte(c.nRef), c.nType) << std::hex << c.nRef;
        }
    }
}

TEST_F(KnxMemTest, ReadAcrossRwUserAndSystemFailsWithZeros)
{
    std::uint8_t p[2] = {0xAA, 0xAA};
    EXPECT_FALSE(KnxMem_ReadArea(0x233FF, p, 2));
    EXPECT_EQ(m_trace.Take(), "Error: Block not found\n\tnStart = 0x000233FF\nError: Illegal data read\n");
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    std::uint16_t n = 0x1234;
    EXPECT_FALSE(KnxMem_ReadUint16(0x233FF, &n));
    EXPECT_EQ(n, 0);
}

TEST_F(KnxMemTest, DefaultsFromTheDescription)
{
    std::uint16_t n = 0;
    std::uint32_t r = 0;
    EXPECT_TRUE(KnxMem_ReadUint16(0x23400, &n));
    EXPECT_EQ(n, 0x0004);
    EXPECT_EQ(KnxMem_GetByte(0x23402), 0x60);
    EXPECT_EQ(KnxMem_GetIndAddr(), 0xFFFF);
    EXPECT_TRUE(KnxMem_ReadUint16(0x13F02, &n));
    EXPECT_EQ(n, 12004);
    EXPECT_TRUE(KnxMem_ReadVmmRef(0x13ECB, &r));
    EXPECT_EQ(r, 0x13F04u);
    EXPECT_TRUE(KnxMem_ReadUint16(0x00191, &n));
    EXPECT_EQ(n, 0xFFFF) << "backup individual address in the master-reset table";
    EXPECT_TRUE(KnxMem_ReadUint16(0x00249, &n));
    EXPECT_EQ(n, 0x00FA);
    TAG_APP_HEADER_T sHeader{};
    EXPECT_TRUE(KnxMem_GetAppHeader(&sHeader)) << m_trace.Take();
    EXPECT_EQ(sHeader.nDmStackType, 0x28);
    EXPECT_EQ(sHeader.nReserved, 0xFF);
    EXPECT_TRUE(KnxMem_CheckAllChecksums());
}

// The nine system interface objects: each record's first property is PID 1, whose value is
// the object's entry in the type list.
TEST_F(KnxMemTest, SystemInterfaceObjectRecords)
{
    const std::uint16_t pTypes[9] = {0, 1, 2, 9, 3, 4, 19, 11, 8};
    // Objects 3 and 4 carry the group object diagnostic function properties (PIDs 66 and 52).
    const std::uint8_t pCounts[9] = {25, 6, 6, 7, 9, 8, 9, 30, 14};
    vmmref_t nEnd = 0;
    for (std::uint8_t i = 0; i < 9; ++i) {
        vmmref_t nObj = 0;
        std::uint16_t nType = 0xFFFF;
        ASSERT_TRUE(KnxMem_ReadVmmRef(0x150 + 4u * i, &nObj));
        ASSERT_TRUE(KnxMem_ReadUint16(0x174 + 2u * i, &nType));
        EXPECT_EQ(nType, pTypes[i]) << "object " << int(i);
        EXPECT_EQ(KnxMem_GetByte(nObj), pCounts[i]) << "object " << int(i);
        EXPECT_EQ(KnxMem_GetByte(nObj + 1), 1) << "PID 1 first";
        vmmref_t nValue = 0;
        ASSERT_TRUE(KnxMem_ReadVmmRef(nObj + 1 + 5, &nValue));
        EXPECT_EQ(nValue, 0x174u + 2u * i);
        EXPECT_GE(nObj, nEnd) << "records do not overlap";
        nEnd = nObj + 1 + 18u * pCounts[i];
    }
    EXPECT_LE(nEnd, 0xA96u) << "records end before the production key";
    // The third descriptor of the device object is the serial number, PID 11.
    vmmref_t nDev = 0;
    KnxMem_ReadVmmRef(0x150, &nDev);
    EXPECT_EQ(KnxMem_GetByte(nDev + 1 + 2 * 18), 11);
    vmmref_t nSerial = 0;
    KnxMem_ReadVmmRef(nDev + 1 + 2 * 18 + 5, &nSerial);
    EXPECT_EQ(nSerial, 0x243u);
}

TEST_F(KnxMemTest, MultiByteValuesAreHighByteFirst)
{
    ASSERT_TRUE(KnxMem_WriteUint32(0x23500, 0x01020304));
    ASSERT_TRUE(KnxMem_WriteUint16(0x31000, 0xA1B2));
    std::uint8_t p[4];
    ASSERT_TRUE(KnxMem_ReadArea(0x23500, p, 4));
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(KnxMem_GetByte(0x31000), 0xA1);
    std::uint32_t n = 0;
    EXPECT_TRUE(KnxMem_ReadVmmRef(0x23500, &n));
    EXPECT_EQ(n, 0x01020304u);
}

TEST_F(KnxMemTest, RoIsWritableOnlyThroughTheProductionWindow)
{
    EXPECT_FALSE(KnxMem_WriteByte(0x00100, 1));
    EXPECT_EQ(m_trace.Take(), "Error: Illegal data write\n");
    const std::uint8_t p[2] = {1, 2};
    EXPECT_FALSE(KnxMem_WriteArea(0x00100, p, 2));
    EXPECT_EQ(m_trace.Take(), "Error: Illegal data write to KNX RO\n");
    EXPECT_FALSE(KnxMem_WriteArea(0x00050, p, 2));
    EXPECT_EQ(m_trace.Take(), "Error: Block not found\n\tnStart = 0x00000050\nError: Illegal data write\n");
    EXPECT_EQ(KnxMem_GetByte(0x00100), 0);
}

TEST_F(KnxMemTest, RoChangesAreWrittenWithTheNextWriteBack)
{
    ImageEvents rwWrites(m_dir.Dir(), "Mem_KnxRw.json");
    const std::uint8_t p[2] = {0x5A, 0xA5};
    ASSERT_TRUE(KnxRo_WriteArea(0x00100, p, 2));
    EXPECT_FALSE(m_dir.Exists("Mem_KnxRo.json"));
    EXPECT_FALSE(KnxRw_IsDirty());
    // The quit path writes a pending RO change even with no read-write change.
    ASSERT_TRUE(KnxMem_FlushPending());
    EXPECT_TRUE(m_dir.Exists("Mem_KnxRo.json"));
    EXPECT_EQ(rwWrites.Take(), 0) << "nothing changed in RW";
    ASSERT_TRUE(Restart());
    EXPECT_EQ(KnxMem_GetByte(0x00101), 0xA5);
}

TEST_F(KnxMemTest, RamAccessNeedsTheSegment)
{
    EXPECT_TRUE(KnxMem_WriteByte(0x34FFF, 7));
    EXPECT_EQ(KnxMem_GetByte(0x34FFF), 7);
    EXPECT_EQ(KnxRam_GetPointer(0x34FFF, 1)[0], 7);
    EXPECT_EQ(KnxRam_GetPointer(0x34FFF, 2), nullptr);
    EXPECT_EQ(m_trace.Take(), "KnxRam_GetPointer() Ref out of range!\n");
    KnxRam_Close();
    std::uint8_t n = 0;
    EXPECT_FALSE(KnxRam_ReadByte(0x31000, &n));
    EXPECT_FALSE(KnxMem_WriteByte(0x31000, 1));
    EXPECT_EQ(m_trace.Take(),
              "KnxRam_ReadByte() RAM not allocated for VM!\nKnxRam_WriteByte() RAM not allocated for VM!\n");
    ASSERT_TRUE(KnxRam_Init());
    EXPECT_EQ(KnxMem_GetByte(0x34FFF), 0) << "cleared at start";
}

TEST_F(KnxMemTest, RamSegmentHasOneOwner)
{
    KnxRam_Close();
    std::uint8_t* p = PfiRam_Alloc(29, 0x4000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PfiRam_Alloc(23, 0x4000), nullptr);
    EXPECT_EQ(m_trace.Take(), "PfiRam_Alloc() memory allocated by module: 0x1D\n");
    EXPECT_FALSE(KnxRam_Init());
    EXPECT_EQ(m_trace.Take(), "PfiRam_Alloc() memory allocated by module: 0x1D\nKnxRam_Init() RAM not available VM!\n");
    EXPECT_FALSE(PfiRam_Release(23));
    EXPECT_EQ(m_trace.Take(), "PfiRam_Release() failed\n");
    EXPECT_TRUE(PfiRam_Release(29));
    EXPECT_EQ(PfiRam_Alloc(23, 0x4001), nullptr);
    EXPECT_EQ(m_trace.Take(), "PfiRam_Alloc() size out of range\n");
    EXPECT_TRUE(KnxRam_Init());
}

TEST_F(KnxMemTest, EepromHalvesAndBounds)
{
    std::uint8_t n = 0;
    EXPECT_TRUE(PfiEeprom_SetByte(255, 0x42));
    EXPECT_TRUE(PfiEeprom_GetByte(255, &n));
    EXPECT_EQ(n, 0x42);
    EXPECT_TRUE(PfiEeprom_GetByteSystem(255, &n));
    EXPECT_EQ(n, 0xFF) << "the user half does not overlap the system half";
    EXPECT_FALSE(PfiEeprom_GetByte(256, &n));
    EXPECT_FALSE(PfiEeprom_SetByte(256, 0));
    EXPECT_FALSE(PfiEeprom_GetByteSystem(256, &n));
    EXPECT_FALSE(PfiEeprom_SetByteSystem(256, 0));
    EXPECT_EQ(m_trace.Take(), "PfiEeprom_GetByte, nEeAddr out of rangePfiEeprom_SetByte, nEeAddr out of range"
                              "PfiEeprom_GetByteSystem, nEeAddr out of rangePfiEeprom_SetByteSystem, nEeAddr out of range");
    // Written through at once, and survives a restart.
    ASSERT_TRUE(Restart());
    EXPECT_TRUE(PfiEeprom_GetByte(255, &n));
    EXPECT_EQ(n, 0x42);
}

TEST_F(KnxMemTest, FreshStartHasNoStatusThenSaved)
{
    // SetUp started from an empty directory: 0xFE led to a checksum rebuild and 0xFC.
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    EXPECT_TRUE(m_dir.Exists("Mem_KnxEe.json"));
    EXPECT_TRUE(m_dir.Exists("Mem_KnxRw.json")) << "the derived tables' build wrote the image";
}

TEST_F(KnxMemTest, TwoWritesTwoSecondsApartWriteOnceThreeSecondsAfterTheSecond)
{
    ImageEvents writes(m_dir.Dir(), "Mem_KnxRw.json");
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 1));
    EXPECT_EQ(Status(), PFI_RW_STATUS_CHANGED);
    RunMs(2000);
    EXPECT_EQ(writes.Take(), 0) << "nothing in the 2 s between the writes";
    ASSERT_TRUE(KnxMem_WriteByte(0x23501, 2));
    // The moments, in ms after the second write, at which the image was written.
    std::vector<std::uint32_t> writtenAt;
    for (std::uint32_t nMs = 100; nMs <= 8000; nMs += 100) {
        RunMs(100);
        for (int n = writes.Take(); n > 0; --n) {
            writtenAt.push_back(nMs);
        }
    }
    // Whole seconds: written once more than 2 have passed, between 2 and 3 s after the write.
    ASSERT_EQ(writtenAt.size(), 1u) << "exactly one write";
    EXPECT_GT(writtenAt[0], 2000u);
    EXPECT_LE(writtenAt[0], 3000u);
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    EXPECT_FALSE(KnxRw_IsDirty());
    ASSERT_TRUE(Restart());
    EXPECT_EQ(KnxMem_GetByte(0x23500), 1);
    EXPECT_EQ(KnxMem_GetByte(0x23501), 2);
}

// An idle loop sleeps until the write-back is due: the first pass in the third whole second
// after the change, not the next long idle yield.
TEST_F(KnxMemTest, IdleLoopWakesWhenTheWriteBackIsDue)
{
    PfiTm_AdvanceMsForTest(300);  // the change comes 300 ms into a second
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 1));
    const std::uint32_t nDueInMs = FwkTm_GetMsUntilSec(FwkTm_GetTimeSec() + 3);
    EXPECT_GT(nDueInMs, 2000u);
    EXPECT_LE(nDueInMs, 3000u);
    const ConsultOnly consult{"the memory write-back"};
    EXPECT_EQ(RunIdleUntil(KnxRw_Process, [] { return !KnxRw_IsDirty(); }, 10000), nDueInMs);
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
}

// A restart reads an image again only when the file is not the one this process last wrote or
// read: after a write-back memory already holds it; a file another writer put there is loaded.
TEST_F(KnxMemTest, RestartReadsOnlyImagesReplacedOnDisk)
{
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 1));
    ASSERT_TRUE(KnxMem_Flush());
    const std::string sRw = m_dir.Dir() + "/Mem_KnxRw.json";
    const std::string sEarlier = m_dir.Dir() + "/earlier";
    std::filesystem::copy_file(sRw, sEarlier);
    ImageEvents reads(m_dir.Dir(), "Mem_KnxRw.json", IN_OPEN);
    ASSERT_TRUE(Restart());
    EXPECT_EQ(reads.Take(), 0);
    EXPECT_EQ(KnxMem_GetByte(0x23500), 1);

    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 2));
    ASSERT_TRUE(KnxMem_Flush());
    std::filesystem::rename(sEarlier, sRw);
    ASSERT_TRUE(Restart());
    EXPECT_EQ(reads.Take(), 1);
    EXPECT_EQ(KnxMem_GetByte(0x23500), 1) << "the image on disk, not what memory held";

    // Written by another part of this process (an import, say): loaded too.
    std::vector<std::uint8_t> image(VMM_RW_SIZE);
    ASSERT_EQ(PfiVmm_Read("Mem_KnxRw.json", image.data(), VMM_RW_SIZE), eOK);
    image[0x23500 - VMM_RW_USR_FIRST] = 3;  // the two segments follow each other in the image
    ASSERT_TRUE(PfiVmm_WriteFile("Mem_KnxRw.json", image.data(), VMM_RW_USR_FIRST, VMM_RW_SIZE));
    reads.Take();
    ASSERT_TRUE(Restart());
    EXPECT_EQ(reads.Take(), 1);
    EXPECT_EQ(KnxMem_GetByte(0x23500), 3);
}

// Writing what is already there changes nothing on disk: no status byte, no image.
TEST_F(KnxMemTest, IdenticalDataLeavesTheMemoryClean)
{
    ImageEvents rwWrites(m_dir.Dir(), "Mem_KnxRw.json");
    ImageEvents eeWrites(m_dir.Dir(), "Mem_KnxEe.json");
    const std::uint8_t nStored = KnxMem_GetByte(0x23402);
    const std::uint8_t pStored[2] = {KnxMem_GetByte(0x10000), KnxMem_GetByte(0x10001)};
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, nStored));
    ASSERT_TRUE(KnxMem_WriteArea(0x10000, pStored, 2));
    ASSERT_TRUE(KnxMem_WriteComplete());
    EXPECT_FALSE(KnxRw_IsDirty());
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    RunMs(4000);
    EXPECT_EQ(rwWrites.Take(), 0);
    EXPECT_EQ(eeWrites.Take(), 0);
    // A changed byte still marks the memory and is written back.
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, static_cast<std::uint8_t>(nStored + 1)));
    EXPECT_EQ(Status(), PFI_RW_STATUS_CHANGED);
    RunMs(4000);
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    EXPECT_EQ(rwWrites.Take(), 1);
}

// Ended before the write-back (killed, power cut): the status on disk says "changed", but the
// images are complete, so the next start keeps them and only the last change is lost; memory is
// reset only when an image is missing or invalid.
struct UnsavedEndCase {
    const char* sName;
    enum { eCOMPLETE, eRW_MISSING, eRW_INVALID } eFiles;
    std::uint8_t nStatus;
};

class KnxMemUnsavedEndTest : public MemFixture, public ::testing::WithParamInterface<UnsavedEndCase> {};

TEST_P(KnxMemUnsavedEndTest, ImagesKeptUnlessOneIsMissingOrInvalid)
{
    const std::uint8_t pDomain[6] = {0x00, 0xFA, 0x12, 0x34, 0x56, 0x78};
    ASSERT_TRUE(KnxMem_WriteUint16(0x23403, 0x1105));
    ASSERT_TRUE(KnxMem_WriteArea(0x23417, pDomain, 6));
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, 0x30));
    ASSERT_TRUE(KnxMem_Flush());
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, 0x10));
    RunMs(1000);
    ASSERT_EQ(Status(), PFI_RW_STATUS_CHANGED);
    if (GetParam().nStatus != PFI_RW_STATUS_CHANGED) {
        ASSERT_TRUE(PfiRw_SetStatus(GetParam().nStatus));
    }
    if (GetParam().eFiles == UnsavedEndCase::eRW_MISSING) {
        std::filesystem::remove(m_dir.Path("Mem_KnxRw.json"));
    } else if (GetParam().eFiles == UnsavedEndCase::eRW_INVALID) {
        std::string sText = m_dir.Read("Mem_KnxRw.json");
        sText[sText.find("\t\t\t\"") + 4] ^= 1;
        m_dir.Write("Mem_KnxRw.json", sText);
    }
    m_trace.Take();
    // A new process.
    EXPECT_EQ(Restart(), GetParam().eFiles != UnsavedEndCase::eRW_INVALID);
    const std::string sTrace = m_trace.Take();
    if (GetParam().eFiles == UnsavedEndCase::eCOMPLETE) {
        EXPECT_EQ(sTrace, "KnxMem_Init(): Warning: changes were not written back before the end, changes of the "
                          "last seconds may be lost\n");
        EXPECT_EQ(KnxMem_GetByte(0x23402), 0x30) << "the image written back before is kept";
    } else {
        EXPECT_NE(sTrace.find("KnxMem_Init(): MasterReset\n"), std::string::npos) << sTrace;
        EXPECT_NE(sTrace.find("KnxMem_Init() > FW\n"), std::string::npos) << sTrace;
        EXPECT_EQ(KnxMem_GetByte(0x23402), 0x60) << "master reset restored the default";
    }
    if (GetParam().eFiles == UnsavedEndCase::eCOMPLETE) {
        EXPECT_EQ(KnxMem_GetIndAddr(), 0x1105);
        EXPECT_TRUE(KnxMem_IsDomainAddr(pDomain));
    }
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED) << "the start settled the status";
    // The start after that one is an ordinary start (an invalid image stays invalid until
    // memory changes, as after any start on one).
    if (GetParam().eFiles != UnsavedEndCase::eRW_INVALID) {
        EXPECT_TRUE(Restart());
        EXPECT_EQ(m_trace.Take(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, KnxMemUnsavedEndTest,
    ::testing::Values(UnsavedEndCase{"Complete", UnsavedEndCase::eCOMPLETE, PFI_RW_STATUS_CHANGED},
                      UnsavedEndCase{"CompleteAfterFailedWriteBack", UnsavedEndCase::eCOMPLETE, PFI_RW_STATUS_FAILED},
                      UnsavedEndCase{"RwMissing", UnsavedEndCase::eRW_MISSING, PFI_RW_STATUS_CHANGED},
                      UnsavedEndCase{"RwInvalid", UnsavedEndCase::eRW_INVALID, PFI_RW_STATUS_CHANGED}),
    [](const auto& info) { return std::string(info.param.sName); });

TEST(KnxMemStartDecision, UnknownStatusStillResets)
{
    EXPECT_FALSE(KnxMem_StartNeedsMasterReset(PFI_RW_STATUS_SAVED, false));
    EXPECT_FALSE(KnxMem_StartNeedsMasterReset(PFI_RW_STATUS_NONE, false));
    EXPECT_FALSE(KnxMem_StartNeedsMasterReset(PFI_RW_STATUS_CHANGED, true));
    EXPECT_TRUE(KnxMem_StartNeedsMasterReset(PFI_RW_STATUS_CHANGED, false));
    EXPECT_TRUE(KnxMem_StartNeedsMasterReset(0x5A, true));
}

TEST_F(KnxMemTest, OrderlyFlushKeepsTheChangeWithoutMasterReset)
{
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, 0x20));
    ASSERT_TRUE(KnxMem_FlushPending());
    EXPECT_TRUE(Restart());
    EXPECT_EQ(m_trace.Take().find("MasterReset"), std::string::npos);
    EXPECT_EQ(KnxMem_GetByte(0x23402), 0x20);
}

TEST_F(KnxMemTest, FailedWriteBackStaysPendingAndIsRetried)
{
    ImageEvents writes(m_dir.Dir(), "Mem_KnxRw.json");
    ASSERT_TRUE(KnxMem_WriteByte(0x23500, 0x77));
    // Make the image file impossible to create: a directory takes its temporary name.
    std::filesystem::create_directory(m_dir.Path("Mem_KnxRw.json.new"));
    std::filesystem::create_directory(m_dir.Path("Mem_KnxRw.json.new/x"));
    RunMs(3100);
    EXPECT_NE(m_trace.Take().find("PfiRw_WriteComplete(): Writing Json file failed\n"), std::string::npos);
    EXPECT_EQ(Status(), PFI_RW_STATUS_FAILED);
    EXPECT_TRUE(KnxRw_IsDirty());
    EXPECT_FALSE(KnxMem_Flush());
    m_trace.Take();
    // Not retried on every pass, but after the delay once the disk works again.
    std::filesystem::remove_all(m_dir.Path("Mem_KnxRw.json.new"));
    EXPECT_EQ(writes.Take(), 0);
    RunMs(1000);
    EXPECT_EQ(writes.Take(), 0);
    RunMs(3000);
    EXPECT_EQ(writes.Take(), 1);
    EXPECT_EQ(Status(), PFI_RW_STATUS_SAVED);
    EXPECT_FALSE(KnxRw_IsDirty());
    ASSERT_TRUE(Restart());
    EXPECT_EQ(KnxMem_GetByte(0x23500), 0x77);
}

TEST_F(KnxMemTest, InvalidImageKeepsDefaultsAndFailsTheStart)
{
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, 0x20));
    ASSERT_TRUE(KnxMem_Flush());
    std::string sText = m_dir.Read("Mem_KnxRw.json");
    sText[sText.find("\t\t\t\"") + 4] ^= 1;
    m_dir.Write("Mem_KnxRw.json", sText);
    EXPECT_FALSE(Restart());
    EXPECT_NE(m_trace.Take().find("PfiVmm_Read(): Wrong checksum in Json file\n"
                                  "PfiVmm_Read(): Rejected image kept as Mem_KnxRw.json.rejected\n"),
              std::string::npos);
    EXPECT_EQ(KnxMem_GetByte(0x23402), 0x60) << "defaults, not a half-loaded image";
    EXPECT_EQ(m_dir.Read("Mem_KnxRw.json.rejected"), sText) << "the rejected file survives the next write-back";
    ASSERT_TRUE(KnxMem_WriteByte(0x23402, 0x21));
    ASSERT_TRUE(KnxMem_Flush());
    EXPECT_EQ(m_dir.Read("Mem_KnxRw.json.rejected"), sText);
}

TEST_F(KnxMemTest, RwBoundsOfThePlatformLayer)
{
    std::uint8_t p[2] = {};
    EXPECT_FALSE(PfiRw_ReadArea(0x0FFFF, p, 1));
    EXPECT_FALSE(PfiRw_WriteArea(0x277FF, p, 2));
    EXPECT_FALSE(PfiRw_MemSet(0x233FF, 0, 2));
    EXPECT_EQ(m_trace.Take(),
              "PfiRw_ReadArea(): Ref. out of range\n nRwRef = 0x nSize = "
              "PfiRw_WriteArea(): Ref. out of range\n nRwRef = 0x nSize = "
              "PfiRw_MemSet(): Ref. out of range\n nRef = 0x nSize = ");
    EXPECT_TRUE(KnxRw_MemSet(0x27700, 0xAB, 0x100));
    EXPECT_EQ(KnxMem_GetByte(0x277FF), 0xAB);
}

}  // namespace

namespace {

// The daemon's own quit path: a change made just before SIGTERM is on disk afterwards and the
// next start keeps it without a master reset.
TEST(KnxMemQuitTest, OrderlyQuitWritesPendingChanges)
{
    MemTestDir dir;
    SimulatedMedium medium;
    TraceCapture trace;
    FwkMain_SetHooksForTest({nullptr, [] {
                                 KnxMem_WriteByte(0x23402, 0x22);
                                 std::raise(SIGTERM);
                             }});
    CommandLine args({"vardod", "interface", "lo"});
    FwkMain_Start(args.Argc(), args.Argv());
    FwkMain_SetHooksForTest({nullptr, nullptr});
    EXPECT_EQ(KnxRw_GetStatus(), PFI_RW_STATUS_SAVED);
    KnxRam_Close();
    EXPECT_TRUE(KnxMem_Init());
    EXPECT_EQ(trace.Take().find("MasterReset"), std::string::npos);
    EXPECT_EQ(KnxMem_GetByte(0x23402), 0x22);
    KnxRam_Close();
}

}  // namespace
