// Writes into a loaded table or application outside a download (server items, property and
// parameter writes) keep the device startable: after each, memory restarts from the images and
// the tables still pass their checksums.
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxPrg.h"
#include "KnxPropCore.h"
#include "KnxPrt.h"
#include "KnxTbl.h"
#include "ObjSrvCore.h"
#include "ObjSrvItem.h"
#include "mem/MemFixture.h"
#include "support/EtsConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr vmmref_t REF_APP = 0x13E86;
// Its length goes big-endian into octets 2 to 5 of the control block written in SetUp: 62842 is
// 0x0000F57A.
constexpr std::uint32_t g_cnAppBlock = 62842;  // the whole application object, one block
constexpr vmmref_t REF_APP_MCBS = 0x23464;
constexpr vmmref_t REF_PARAMETERS = 0x22D4C;

// Each test starts from a device that MemFixture provides, with programming and the object server
// initialised, tables planted and everything flushed with valid checksums.
class ConfigIntegrityTest : public MemFixture {
protected:
    void SetUp() override
    {
        MemFixture::SetUp();
        KnxPrg_Init();
        ObjSrv_Init();
        // A programmed device: three tables and an application program with its checksum.
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1), EtsGroupAddr(1, 0, 2)};
        sConfig.assocs = {{1, 1}, {2, 2}};
        sConfig.gos = {{0xDC, 0}, {0xDC, 7}};
        std::string sError;
        ASSERT_TRUE(EtsConfig_Plant(sConfig, &sError)) << sError;
        // Octets 2 to 9 of this block are what the second test reads back to see that a write
        // during a load leaves them untouched.
        const std::uint8_t pMcb[] = {0x00, 0x01, 0, 0, static_cast<std::uint8_t>(g_cnAppBlock >> 8),
                                     static_cast<std::uint8_t>(g_cnAppBlock), 0x00, 0x33, 0, 0};
        ASSERT_TRUE(KnxMem_WriteArea(REF_APP_MCBS, pMcb, sizeof pMcb));
        // Object 4 is the one whose load state the second test sets; its checksum is set after the
        // control block is in place, so the table load that follows starts from a match.
        ASSERT_TRUE(KnxMem_SetChecksum(4));
        ASSERT_TRUE(KnxTbl_Init()) << m_trace.Take();
        ASSERT_TRUE(KnxMem_Flush());
        m_trace.Take();
    }
};

// Pads with zeros or cuts to the item's stored length, so {'H','a','l','l'} into item 37 lands as
// "Hall" followed by zeros; the case checks the first zero.
bool SetItem(std::uint16_t nID, Bytes value)
{
    value.resize(ObjSrv_GetItemLength(ObjSrv_GetItemIndex(nID)), 0);
    return ObjSrv_SetItemValue(ObjSrv_GetItemIndex(nID), value.data());
}

// The request leaves its access level at zero from value-initialisation; the 200-octet output room
// is more than any write here answers with.
bool PropWrite(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nStart, std::uint8_t nCount,
               const Bytes& data)
{
    std::uint8_t pOut[200];
    TAG_PROP_REQ sReq{};
    sReq.nObjectIdx = nObjectIdx;
    sReq.nPropId = nPropId;
    sReq.bWrite = true;
    sReq.nStartIdx = nStart;
    sReq.nNoElem = nCount;
    sReq.nDataLengthIn = static_cast<std::uint8_t>(data.size());
    sReq.pElementsIn = data.data();
    sReq.pElementsOut = pOut;
    sReq.nMaxDataInResp = sizeof pOut;
    return KnxPropCore_OnPropertyValueWrite(&sReq);
}

Bytes Read(vmmref_t nRef, std::uint32_t nSize)
{
    Bytes v(nSize);
    KnxMem_ReadArea(nRef, v.data(), nSize);
    return v;
}

TEST_F(ConfigIntegrityTest, WritesIntoLoadedObjectsKeepTheDeviceStartable)
{
    // The case below expects this 16-bit parameter stored high octet first: 0x1234 reads back as
    // 0x12 0x34.
    const TAG_PAR_DESC_T sParam{REF_PARAMETERS, 2, 0, 0xFFFF, PRT_UINT16};
    const struct {
        const char* sPath;
        std::function<bool()> write;
        vmmref_t nRef;
        Bytes written;
    } cases[] = {
        {"server item 37 (friendly name)", [] { return SetItem(37, {'H', 'a', 'l', 'l'}); }, 0x13EE1,
         {'H', 'a', 'l', 'l', 0}},
        {"server item 17 (indication sending)", [] { return SetItem(17, {0}); }, 0x13EFF, {0}},
        {"device object PID 21 (description)", [] { return PropWrite(0, 21, 1, 3, {'B', 'a', 'y'}); }, 0x13EE1,
         {'B', 'a', 'y'}},
        {"address table PID 23", [] { return PropWrite(1, 23, 2, 1, {0x08, 0x05}); }, 0x10004, {0x08, 0x05}},
        {"address table PID 23, element count",
         [] { return PropWrite(1, 23, 0, 1, {0x00, 0x01}); }, 0x10000, {0x00, 0x01}},
        {"association table PID 23", [] { return PropWrite(2, 23, 2, 1, {0x00, 0x02, 0x00, 0x01}); }, 0x10FA8,
         {0x00, 0x02, 0x00, 0x01}},
        {"group object table PID 23", [] { return PropWrite(3, 23, 1, 1, {0xDC, 0x01}); }, 0x12EE6, {0xDC, 0x01}},
        {"parameter write", [&sParam] { return KnxPrt_WriteUint16(&sParam, 0x1234); }, REF_PARAMETERS,
         {0x12, 0x34}},
    };
    // Cases run in sequence on one device, so each restart also carries every earlier case's
    // write; the PID 23 write with start 0 sets the address table's element count to 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sPath);
        ASSERT_TRUE(c.write()) << m_trace.Take();
        // Written back lazily with the checksum, as one image: a restart reads both.
        ASSERT_TRUE(KnxMem_Flush());
        m_trace.Take();
        // A restart rebuilds memory from the flushed images; a table whose contents and checksum
        // had drifted apart would log a checksum error here.
        EXPECT_TRUE(Restart());
        EXPECT_EQ(m_trace.Take().find("checksum error"), std::string::npos);
        EXPECT_TRUE(KnxLc_CheckLoadStatesFast());
        EXPECT_EQ(Read(c.nRef, static_cast<std::uint32_t>(c.written.size())), c.written);
    }
}

// While object 4 is loading, a write into it must not renew its control block; the checksum stays
// unmatched until the load completes.
TEST_F(ConfigIntegrityTest, WritesIntoObjectsBeingLoadedLeaveTheirChecksumToTheLoad)
{
    std::uint8_t pBefore[8];
    ASSERT_TRUE(KnxMem_ReadArea(REF_APP_MCBS + 2, pBefore, sizeof pBefore));
    // Setting LOADING before the write is what makes the write skip the checksum update.
    ASSERT_TRUE(KnxLc_SetLoadState(4, LC_STATE_LOADING));
    ASSERT_TRUE(SetItem(37, {'X'}));
    EXPECT_EQ(Read(REF_APP_MCBS + 2, 8), Bytes(pBefore, pBefore + 8)) << "the load's completion renews it";
    EXPECT_FALSE(KnxMem_CheckChecksum(4));
}

}  // namespace
