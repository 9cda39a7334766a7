#pragma once

#include "App.h"
#include "AppSys.h"
#include "FwkApi.h"
#include "KnxLc.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "KnxPropCore.h"
#include "KnxRam.h"
#include "KnxRun.h"
#include "PfiTm.h"
#include "mem/MemTestDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// One property request as a table row gives it: object, PID, start, count, requester level, data.
struct PropRequest {
    std::uint8_t nObjectIdx;
    std::uint16_t nPropId;
    std::uint16_t nStartIdx;
    std::uint8_t nNoElem;
    std::uint8_t nLevel;
    Bytes data = {};
};

// What the property model answered: success, result code and the output octets.
struct PropOutcome {
    bool bOk;
    std::uint8_t nReturnCode;
    Bytes out;
    bool operator==(const PropOutcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PropOutcome& s)
{
    os << (s.bOk ? "ok" : "fail") << " rc=0x" << std::hex << int(s.nReturnCode) << " [";
    for (const std::uint8_t b : s.out) {
        os << " " << int(b);
    }
    return os << " ]" << std::dec;
}

enum class PropService { Read, Write, Command, State };

// Runs a request through the property model with a response room of nRoom octets; the output
// buffer is exactly that large, so an overrun shows under ASan.
inline PropOutcome RunProp(PropService eService, const PropRequest& r, std::uint8_t nRoom = 50)
{
    std::vector<std::uint8_t> out(nRoom);
    TAG_PROP_REQ sReq{};
    sReq.nObjectIdx = r.nObjectIdx;
    sReq.nPropId = r.nPropId;
    sReq.bWrite = eService == PropService::Write || eService == PropService::Command;
    sReq.nStartIdx = r.nStartIdx;
    sReq.nNoElem = r.nNoElem;
    sReq.nDataLengthIn = static_cast<std::uint8_t>(r.data.size());
    sReq.pElementsIn = r.data.data();
    sReq.pElementsOut = out.data();
    sReq.nCurAccess = r.nLevel;
    sReq.nMaxDataInResp = nRoom;
    bool_t bOk = false;
    switch (eService) {
    case PropService::Read: bOk = KnxPropCore_OnPropertyValueRead(&sReq); break;
    case PropService::Write: bOk = KnxPropCore_OnPropertyValueWrite(&sReq); break;
    case PropService::Command: bOk = KnxPropCore_OnPropertyFnctCmd(&sReq); break;
    case PropService::State: bOk = KnxPropCore_OnPropertyFnctRead(&sReq); break;
    }
    out.resize(sReq.nDataLengthOut);
    return {bOk != 0, sReq.nReturnCode, out};
}

// The built-in applications as run control delivers events to them (user slot first).
inline std::uint8_t BuiltInApps(std::uint16_t nCode, void* pData)
{
    const std::uint8_t nResult = App_Entry(nCode, pData);
    return nResult == CB_NOT_HANDLED ? AppSys_Entry(nCode, pData) : nResult;
}

// Device memory from the compiled-in image in a temporary directory, trace captured, the
// built-in applications behind the application events.
class PropFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Timers a handler starts (suspend time, programming mode) read the test clock.
        PfiTm_UseManualClockForTest(0x1000);
        KnxRam_Close();
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        KnxMsg_Init();
        KnxMgm_Init();
        KnxRun_SetAppEntriesForTest(nullptr, BuiltInApps);
        m_trace.Take();
    }
    void TearDown() override
    {
        KnxRun_SetAppEntriesForTest(nullptr, nullptr);
        KnxMsg_Init();
        KnxRam_Close();
        PfiTm_UseRealClockForTest();
    }

    MemTestDir m_dir;
    TraceCapture m_trace;
};
