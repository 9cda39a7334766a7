#pragma once

// The stack from the medium up to management, on fresh device memory and the test clock: the
// real message layer, network layer, transport layer, load control and management; only the
// medium (frames in and out) and the application slots (events recorded) are the test's.
#include "FwkApi.h"
#include "FwkTm.h"
#include "KnxAuth.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPrg.h"
#include "KnxProd.h"
#include "KnxPropCore.h"
#include "KnxRam.h"
#include "KnxRun.h"
#include "KnxTlc.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t MGM_OWN = 0x1105;   // this device
inline constexpr std::uint16_t MGM_TOOL = 0x11FE;  // the management client

struct MgmMedium {
    std::deque<std::array<std::uint8_t, KNXMSG_SIZE>> in;
    std::vector<std::array<std::uint8_t, KNXMSG_SIZE>> out;
    std::vector<std::uint16_t> events;
    std::uint8_t nAdcAnswer = 0;
    std::uint16_t nAdcValue = 0;
};
inline MgmMedium g_mgmMedium;

inline bool_t MgmFakeRead(std::uint8_t* pBuffer)
{
    if (g_mgmMedium.in.empty()) {
        return false;
    }
    std::copy(g_mgmMedium.in.front().begin(), g_mgmMedium.in.front().end(), pBuffer);
    g_mgmMedium.in.pop_front();
    return true;
}
inline std::uint8_t MgmFakeWrite(std::uint8_t* pBuffer)
{
    std::array<std::uint8_t, KNXMSG_SIZE> m{};
    std::copy(pBuffer, pBuffer + KNXMSG_SIZE, m.begin());
    g_mgmMedium.out.push_back(m);
    return 0;
}
inline bool_t MgmNoFrame(std::uint8_t*) { return false; }
inline bool_t MgmTrue() { return true; }
inline bool_t MgmNotAccepted(const std::uint8_t*) { return false; }
inline void MgmAlConsumes(std::uint8_t* p) { KnxMsg_Free(p); }
inline std::uint8_t MgmAppEntry(std::uint16_t nCode, void* pData)
{
    if (nCode == CB_RUN_MAIN || nCode == CB_RUN_IS_IDLE) {
        return 0;
    }
    g_mgmMedium.events.push_back(nCode);
    if (nCode == CB_MGM_GET_ADC_VALUE && pData != nullptr) {
        static_cast<TAG_CB_ADC_PAR*>(pData)->nValue = g_mgmMedium.nAdcValue;
        return g_mgmMedium.nAdcAnswer;
    }
    return 0;
}
inline std::uint8_t MgmUserEntry(std::uint16_t, void*) { return CB_NOT_HANDLED; }

class MgmStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        PfiTm_UseManualClockForTest(0xFFFFF000u);
        FwkTm_Init();
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, MGM_OWN));
        // Keys of levels 1 and 2 that differ from the default key: a client that has not
        // authorized itself has free access (level 3) only.
        const std::uint8_t pKeys[] = {'K', 'N', 'X', '1', 'K', 'N', 'X', '2'};
        ASSERT_TRUE(KnxMem_WriteArea(0x2340F, pKeys, sizeof pKeys));
        KnxRun_SetAppEntriesForTest(MgmUserEntry, MgmAppEntry);
        KnxRun_Init();
        g_mgmMedium = {};
        m_layers = KnxMsg_GetRealLayers();
        m_layers.pfnMDisRead = MgmFakeRead;
        m_layers.pfnMDisWrite = MgmFakeWrite;
        m_layers.pfnMDisIsSendBufferFree = MgmTrue;
        m_layers.pfnHDisReadTllData = MgmNoFrame;
        m_layers.pfnHDisWillAcceptFrame = MgmNotAccepted;
        m_layers.pfnAlGetDownFrame = MgmNoFrame;
        m_layers.pfnAlOnUpFrame = MgmAlConsumes;
        KnxMsg_SetLayersForTest(&m_layers);
        KnxPrg_Init();
        KnxLc_Init();
        KnxMgm_Init();
        KnxMsg_Init();
        KnxTlc_Init();
        KnxProd_DisableProdMode();
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxMsg_SetLayersForTest(nullptr);
        KnxRun_SetAppEntriesForTest(nullptr, nullptr);
        KnxProd_DisableProdMode();
        KnxPrg_SetProgMode(false);
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }

    // A frame from the medium: L_Data.ind with the RF block, TPDU from the TPCI on.
    static std::array<std::uint8_t, KNXMSG_SIZE> Ind(std::uint16_t nSrc, std::uint16_t nDst, std::uint8_t nCtrl1,
                                                     std::uint8_t nCtrl2, const Bytes& tpdu)
    {
        std::array<std::uint8_t, KNXMSG_SIZE> m{};
        m[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(KNXMSG_LEN_BASE + tpdu.size() - 1);
        m[KNXMSG_POS_CODE] = MC_L_DATA_IND;
        m[KNXMSG_POS_ADDINFO_LEN] = KNXMSG_ADDINFO_RF_LEN;
        m[KNXMSG_POS_ADDINFO_TYPE] = KNXMSG_ADDINFO_RF_TYPE;
        m[KNXMSG_POS_ADDINFO_BLKLEN] = KNXMSG_ADDINFO_RF_BLKLEN;
        m[KNXMSG_POS_CTRL1] = nCtrl1;
        m[KNXMSG_POS_CTRL2] = nCtrl2;
        KnxMsg_SetAddr(m.data(), KNXMSG_POS_SRC, nSrc);
        KnxMsg_SetAddr(m.data(), KNXMSG_POS_DST, nDst);
        m[KNXMSG_POS_L] = static_cast<std::uint8_t>(tpdu.size() - 1);
        std::copy(tpdu.begin(), tpdu.end(), m.begin() + KNXMSG_POS_TPCI);
        return m;
    }
    void Inject(const std::array<std::uint8_t, KNXMSG_SIZE>& m) { g_mgmMedium.in.push_back(m); }
    // Point to point from the tool; TPCI first.
    void FromTool(const Bytes& tpdu) { Inject(Ind(MGM_TOOL, MGM_OWN, 0xB0, 0x60, tpdu)); }
    void Broadcast(const Bytes& tpdu) { Inject(Ind(MGM_TOOL, 0x0000, 0xB0, 0xE0, tpdu)); }
    void SystemBroadcast(const Bytes& tpdu) { Inject(Ind(MGM_TOOL, 0x0000, 0xA0, 0xE0, tpdu)); }

    // Runs message-layer passes until the medium has nothing more to give and nothing moves.
    void Run(int nPasses = 40)
    {
        for (int n = 0; n < nPasses; ++n) {
            KnxMsg_Process();
        }
    }
    // The TPDUs sent since the last call, TPCI first.
    std::vector<Bytes> Sent()
    {
        std::vector<Bytes> v;
        for (const auto& m : g_mgmMedium.out) {
            v.emplace_back(m.begin() + KNXMSG_POS_TPCI, m.begin() + KNXMSG_POS_TPCI + 1 + m[KNXMSG_POS_L]);
        }
        g_mgmMedium.out.clear();
        return v;
    }

    void OpenConnection()
    {
        FromTool({0x80});
        Run();
        m_nSeqTool = 0;
        m_nSeqDevice = 0;
        Sent();
    }
    // One request in the open connection: the APDU with its APCI bits in octet 0. Returns the
    // device's response APDU (TPCI reduced to its APCI bits), acknowledged, or nothing.
    std::optional<Bytes> Request(Bytes apdu)
    {
        apdu[0] = static_cast<std::uint8_t>(0x40 | (m_nSeqTool << 2) | (apdu[0] & 0x03));
        FromTool(apdu);
        Run();
        const auto sent = Sent();
        EXPECT_GE(sent.size(), 1u);
        if (!sent.empty()) {
            EXPECT_EQ(sent[0], Bytes{static_cast<std::uint8_t>(0xC2 | (m_nSeqTool << 2))}) << "T_ACK";
        }
        m_nSeqTool = (m_nSeqTool + 1) & 0x0F;
        if (sent.size() < 2) {
            return std::nullopt;
        }
        Bytes resp = sent[1];
        EXPECT_EQ(resp[0] & 0xFC, 0x40 | (m_nSeqDevice << 2)) << "numbered data";
        FromTool({static_cast<std::uint8_t>(0xC2 | (m_nSeqDevice << 2))});
        Run();
        m_nSeqDevice = (m_nSeqDevice + 1) & 0x0F;
        resp[0] &= 0x03;
        return resp;
    }

    // Load control as the load-control property handler drives it.
    bool_t LoadEvent(std::uint8_t nObjectIdx, const Bytes& value)
    {
        TAG_PROP_REQ sReq{};
        sReq.nObjectIdx = nObjectIdx;
        sReq.nPropId = 5;
        sReq.bWrite = true;
        sReq.nStartIdx = 1;
        sReq.nNoElem = 1;
        sReq.nDataLengthIn = static_cast<std::uint8_t>(value.size());
        sReq.pElementsIn = value.data();
        return KnxLc_OnLoadControl(&sReq);
    }
    static Bytes Alloc(std::uint32_t nLength, std::uint8_t nMode = 0x00, std::uint8_t nFill = 0x00)
    {
        return {0x03, 0x0B, static_cast<std::uint8_t>(nLength >> 24), static_cast<std::uint8_t>(nLength >> 16),
                static_cast<std::uint8_t>(nLength >> 8), static_cast<std::uint8_t>(nLength), nMode, nFill, 0, 0};
    }
    static Bytes Event(std::uint8_t nEvent) { return {nEvent, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

    MemTestDir m_dir;
    TraceCapture m_trace;
    TAG_KNX_MSG_LAYERS m_layers{};
    static constexpr std::uint8_t m_pLevel0Key[4] = {'K', 'N', 'X', '0'};
    unsigned m_nSeqTool = 0;
    unsigned m_nSeqDevice = 0;
};
