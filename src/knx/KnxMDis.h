#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Media dispatcher: the one way from the stack to its medium, KNX RF. Opens the RF link, adds
// the RF additional information to every outgoing frame and maps the link's results onto the
// three the message dispatch knows. Main thread only.
// The medium's link: the RF link layer's functions, connected by the stack before
// KnxMDis_Init. Unconnected, the medium stays closed.
struct TAG_KNX_MEDIUM {
    // Opens at once (resume).
    bool_t (*pfnOpen)(std::uint8_t nCommMode);
    // Begins an open that a later pass completes (start): true while it is under way or open.
    bool_t (*pfnBeginOpen)(std::uint8_t nCommMode);
    // Completes an ended open: one of MDIS_OPEN_*.
    std::uint8_t (*pfnFinishOpen)();
    bool_t (*pfnIsOpening)();
    bool_t (*pfnClose)();
    bool_t (*pfnSetRetransMode)(bool_t bOnOff);
    bool_t (*pfnRead)(std::uint8_t* pBuffer);
    // Returns one of MDIS_WRITE_*.
    std::uint8_t (*pfnWrite)(const std::uint8_t* pBuffer);
    bool_t (*pfnIsOpen)();
    bool_t (*pfnIsIdle)();
    bool_t (*pfnIsSendBufferFree)();
    bool_t (*pfnCheckBuffer)();
    bool_t (*pfnWasTraffic)();
    bool_t (*pfnWasError)();
};
void KnxMDis_Connect(const TAG_KNX_MEDIUM& sMedium);
// Begins the medium's open, which ends on a later pass (KnxMDis_FinishOpen), and sets the
// retransmitter mode; false when the open could not begin or the memory cannot be read.
bool_t KnxMDis_Init();
// Results of KnxMDis_FinishOpen: no open under way, still opening, opened, failed, no medium.
inline constexpr std::uint8_t MDIS_OPEN_NONE = 0;
inline constexpr std::uint8_t MDIS_OPEN_PENDING = 1;
inline constexpr std::uint8_t MDIS_OPEN_DONE = 2;
inline constexpr std::uint8_t MDIS_OPEN_FAILED = 3;
// No medium at all: the process cannot serve and ends.
inline constexpr std::uint8_t MDIS_OPEN_NO_MEDIUM = 4;
// Each pass: completes an open that has ended (DONE or FAILED once).
std::uint8_t KnxMDis_FinishOpen();
// An open is under way: the medium cannot send yet.
bool_t KnxMDis_IsOpening();
// 1 while the RF link is open, 0 when closed.
std::uint8_t KnxMDis_GetConnState();
// No received frame is waiting.
bool_t KnxMDis_IsIdle();
// Consistency check of the RF receive queue; false on a fault.
bool_t KnxMDis_CheckBuffer();
bool_t KnxMDis_IsSendBufferFree();
bool_t KnxMDis_Suspend();
bool_t KnxMDis_Resume();
// The oldest received frame, if any.
bool_t KnxMDis_Read(std::uint8_t* pBuffer);
// Results of KnxMDis_Write.
enum : std::uint8_t { MDIS_WRITE_DONE = 0, MDIS_WRITE_BUSY = 1, MDIS_WRITE_ERROR = 2 };
// Adds the RF additional information and hands the frame to the RF link.
std::uint8_t KnxMDis_Write(std::uint8_t* pBuffer);
bool_t KnxMDis_WasTraffic();
bool_t KnxMDis_WasError();

// When a frame counts as addressed to this device. The receive path relies on the stick's
// filter and the address table instead; these serve callers that ask.
bool_t KnxMDis_IsIndAddressed(std::uint8_t nMedium, std::uint16_t nIndAddr);
bool_t KnxMDis_IsGroupAddressed(std::uint8_t nMedium, std::uint16_t nGroupAddr);
bool_t KnxMDis_IsDomainAddressed(std::uint8_t nMedium, const std::uint8_t* pDoAddr);
// Extended addressing is not supported: always false.
bool_t KnxMDis_IsLteAddressed(std::uint8_t nMedium, std::uint16_t nDestAddr, std::uint8_t nControl2);
bool_t KnxMDis_ShallAckAnyway();
bool_t KnxMDis_IsRepetitionAccepted();
