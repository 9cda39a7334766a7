// The image writer puts write-backs on disk beside the main loop. These tests hold it, fail it
// and restart the memory around it, and check what the main loop and the disk then hold.

#include "FwkPwrMgm.h"
#include "KnxMem.h"
#include "KnxRw.h"
#include "MemFixture.h"
#include "PfiEeprom.h"
#include "PfiRw.h"
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// The parameter block: bytes no start looks at.
constexpr vmmref_t g_cnParams = 0x22D4C;
constexpr std::uint32_t g_cnParamCount = 64;
constexpr std::uint16_t g_cnEeUserBytes = 16;

class ImageWriterTest : public MemFixture {
protected:
    void SetUp() override
    {
        MemFixture::SetUp();
        FwkPwrMgm_ConsultOnlyForTest({"the memory write-back"});
        PfiVmm_StartWriter();
    }
    void TearDown() override
    {
        SetFault(false);
        PfiVmm_HoldWritesForTest(false);
        PfiVmm_StopWriter();
        PfiVmm_TakeWriteFailure();
        FwkPwrMgm_ConsultOnlyForTest({});
        MemFixture::TearDown();
    }
    // A directory under the read-write image's temporary name: its next write fails.
    void SetFault(bool bOn)
    {
        const std::string sNew = m_dir.Path("Mem_KnxRw.json.new");
        if (bOn) {
            std::filesystem::create_directories(sNew + "/x");
        } else {
            std::filesystem::remove_all(sNew);
        }
    }
    static std::vector<std::uint8_t> MemoryImage()
    {
        std::vector<std::uint8_t> image(VMM_RW_SIZE);
        PfiRw_ReadArea(VMM_RW_USR_FIRST, image.data(), VMM_RW_USR_SIZE);
        PfiRw_ReadArea(VMM_RW_SYS_FIRST, image.data() + VMM_RW_USR_SIZE, VMM_RW_SYS_SIZE);
        return image;
    }
    // The image in the read-write file, empty when there is none.
    std::vector<std::uint8_t> DiskImage(const char* sName, const char* sType, std::uint32_t nSize)
    {
        std::vector<std::uint8_t> image(nSize);
        bool_t bOnlyChecksum = false;
        if (PfiVmm_Inspect(m_dir.Path(sName).c_str(), sType, image.data(), nSize, &bOnlyChecksum) != eOK) {
            image.clear();
        }
        return image;
    }
    std::vector<std::uint8_t> DiskRw() { return DiskImage("Mem_KnxRw.json", "Mem_KnxRw", VMM_RW_SIZE); }
    std::vector<std::uint8_t> DiskEe() { return DiskImage("Mem_KnxEe.json", "Mem_KnxEe", VMM_EEPROM_SIZE); }
    static std::uint8_t EeUserByte(std::uint16_t n)
    {
        std::uint8_t nValue = 0;
        PfiEeprom_GetByte(n, &nValue);
        return nValue;
    }
    // A main-loop pass: a failure the writer reported must keep the loop from sleeping.
    void Pass(std::uint32_t nMs)
    {
        if (PfiVmm_HasWriteFailure()) {
            ASSERT_NE(FwkPwrMgm_FindWorkForTest(), nullptr) << "the loop would sleep through a failed write";
            ASSERT_EQ(FwkPwrMgm_TakeNextYieldMsForTest(), 0u);
        }
        PfiTm_AdvanceMsForTest(nMs);
        KnxRw_Process();
    }
};

TEST_F(ImageWriterTest, SoftStartWithWritesQueuedKeepsTheMemoryAndTheWritesFollow)
{
    PfiVmm_HoldWritesForTest(true);
    ASSERT_TRUE(KnxMem_WriteByte(g_cnParams, 0x5A));
    ASSERT_TRUE(KnxMem_Close());
    ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
    EXPECT_EQ(KnxMem_GetByte(g_cnParams), 0x5A) << "a soft start must not read the file its writes still replace";
    EXPECT_EQ(m_trace.Take().find("Warning"), std::string::npos);
    PfiVmm_HoldWritesForTest(false);
    ASSERT_TRUE(PfiVmm_WaitWrites());
    EXPECT_EQ(DiskRw(), MemoryImage());
    ASSERT_EQ(DiskEe().size(), VMM_EEPROM_SIZE);
    EXPECT_EQ(DiskEe()[0], PFI_RW_STATUS_SAVED);
    // The stores' stamps now name the new files: a restart reads nothing and keeps everything.
    ASSERT_TRUE(Restart());
    EXPECT_EQ(KnxMem_GetByte(g_cnParams), 0x5A);
}

TEST_F(ImageWriterTest, FailedWriteDropsTheSavedStatusBehindItAndIsRetried)
{
    ASSERT_TRUE(KnxMem_WriteByte(g_cnParams, 0x11));
    ASSERT_TRUE(KnxMem_Flush());
    ASSERT_TRUE(KnxMem_WriteByte(g_cnParams, 0x22));
    ASSERT_TRUE(PfiVmm_WaitWrites());
    SetFault(true);
    PfiVmm_HoldWritesForTest(true);
    ASSERT_TRUE(KnxMem_WriteComplete()) << "queued: the failure shows later";
    PfiVmm_HoldWritesForTest(false);
    PfiVmm_WaitWrites();
    EXPECT_EQ(DiskEe()[0], PFI_RW_STATUS_CHANGED) << "\"saved\" must not follow an image that was not written";
    EXPECT_EQ(DiskRw()[g_cnParams - VMM_RW_USR_FIRST], 0x11);
    EXPECT_NE(m_trace.Take().find("PfiVmm_WriteFile(): Creating Json file failed\n"), std::string::npos);
    Pass(0);
    EXPECT_EQ(Status(), PFI_RW_STATUS_FAILED);
    EXPECT_TRUE(KnxRw_IsDirty());
    SetFault(false);
    for (int n = 0; n < 40 && KnxRw_IsDirty(); ++n) {
        Pass(100);
        PfiVmm_WaitWrites();
    }
    EXPECT_FALSE(KnxRw_IsDirty());
    EXPECT_EQ(DiskRw(), MemoryImage());
    EXPECT_EQ(DiskEe()[0], PFI_RW_STATUS_SAVED);
}

TEST_F(ImageWriterTest, FlushWaitsForTheDiskAndTellsItsResult)
{
    ASSERT_TRUE(KnxMem_WriteByte(g_cnParams, 0x33));
    SetFault(true);
    EXPECT_FALSE(KnxMem_Flush());
    EXPECT_EQ(Status(), PFI_RW_STATUS_FAILED);
    SetFault(false);
    EXPECT_TRUE(KnxMem_Flush());
    EXPECT_EQ(DiskRw(), MemoryImage());
    EXPECT_EQ(DiskEe()[0], PFI_RW_STATUS_SAVED);
}

// Random writes, write-backs, soft starts, held writes and failing disks, against a model of
// what the memory holds. Wherever the disk says "saved", its image is the one the memory held
// when it was last clean; once the disk works again, everything reaches it.
TEST_F(ImageWriterTest, RandomWritesSoftStartsAndFailuresLoseNothing)
{
    for (const std::uint32_t nSeed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(nSeed);
        std::mt19937 random(nSeed);
        // Every image on disk before the first failure, so a soft start never meets a missing one.
        ASSERT_TRUE(KnxMem_WriteByte(g_cnParams, static_cast<std::uint8_t>(nSeed)));
        ASSERT_TRUE(KnxMem_Flush());
        std::array<std::uint8_t, g_cnParamCount> params{};
        std::array<std::uint8_t, g_cnEeUserBytes> eeBytes{};
        for (std::uint32_t k = 0; k < g_cnParamCount; ++k) {
            params[k] = KnxMem_GetByte(g_cnParams + k);
        }
        for (std::uint16_t k = 0; k < g_cnEeUserBytes; ++k) {
            eeBytes[k] = EeUserByte(k);
        }
        std::vector<std::uint8_t> clean = MemoryImage();
        bool bHeld = false;
        bool bFault = false;
        for (int nStep = 0; nStep < 150; ++nStep) {
            switch (random() % 8) {
            case 0:
            case 1: {
                const std::uint32_t k = random() % g_cnParamCount;
                params[k] = static_cast<std::uint8_t>(random());
                ASSERT_TRUE(KnxMem_WriteByte(g_cnParams + k, params[k]));
                break;
            }
            case 2: {
                const std::uint16_t k = static_cast<std::uint16_t>(random() % g_cnEeUserBytes);
                eeBytes[k] = static_cast<std::uint8_t>(random());
                // Refused by the disk until the loop takes a failure, but held in memory.
                PfiEeprom_SetByte(k, eeBytes[k]);
                break;
            }
            case 3:
                KnxMem_WriteComplete();
                break;
            case 4: {
                // A soft start: a failed write may have sent the memory back to the disk's image.
                const std::vector<std::uint8_t> disk = DiskRw();
                KnxMem_Close();
                KnxMem_Init();
                const std::vector<std::uint8_t> now = MemoryImage();
                for (std::uint32_t k = 0; k < g_cnParamCount; ++k) {
                    if (KnxMem_GetByte(g_cnParams + k) != params[k]) {
                        ASSERT_TRUE(bFault || PfiVmm_HasWriteFailure()) << "memory changed by a soft start, step " << nStep;
                        ASSERT_EQ(now, disk);
                        params[k] = KnxMem_GetByte(g_cnParams + k);
                    }
                }
                for (std::uint16_t k = 0; k < g_cnEeUserBytes; ++k) {
                    eeBytes[k] = EeUserByte(k);
                }
                break;
            }
            case 5:
                bHeld = !bHeld;
                PfiVmm_HoldWritesForTest(bHeld);
                break;
            case 6:
                // The disk fails or recovers only between writes, so each seed runs the same way.
                if (!bHeld) {
                    PfiVmm_WaitWrites();
                    bFault = !bFault;
                    SetFault(bFault);
                }
                break;
            default:
                Pass(100 + random() % 1500);
                break;
            }
            for (std::uint32_t k = 0; k < g_cnParamCount; ++k) {
                ASSERT_EQ(KnxMem_GetByte(g_cnParams + k), params[k]) << "step " << nStep;
            }
            if (!KnxRw_IsDirty() && !PfiVmm_HasWriteFailure()) {
                clean = MemoryImage();
            }
            if (!bHeld) {
                PfiVmm_WaitWrites();
                const std::vector<std::uint8_t> ee = DiskEe();
                if (!ee.empty() && ee[0] == PFI_RW_STATUS_SAVED) {
                    ASSERT_EQ(DiskRw(), clean) << "disk says saved with another image, step " << nStep;
                }
            }
        }
        // The disk works again: every change reaches it within the write-back's delay.
        PfiVmm_HoldWritesForTest(false);
        SetFault(false);
        PfiVmm_WaitWrites();
        for (int n = 0; n < 60 && (KnxRw_IsDirty() || PfiVmm_HasWriteFailure()); ++n) {
            Pass(100);
            PfiVmm_WaitWrites();
        }
        ASSERT_FALSE(KnxRw_IsDirty());
        EXPECT_EQ(DiskRw(), MemoryImage());
        const std::vector<std::uint8_t> ee = DiskEe();
        ASSERT_EQ(ee.size(), VMM_EEPROM_SIZE);
        EXPECT_EQ(ee[0], PFI_RW_STATUS_SAVED);
        for (std::uint16_t k = 0; k < g_cnEeUserBytes; ++k) {
            EXPECT_EQ(ee[256 + k], eeBytes[k]);
        }
        m_trace.Take();
    }
}

}  // namespace
