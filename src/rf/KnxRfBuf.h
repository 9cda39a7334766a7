#pragma once

#include "FwkDefs.h"

#include <atomic>
#include <cstdint>

// The RF receive ring: three stack-message slots between the bus-access library's callback
// thread (the only writer) and the main loop (the only reader). A slot holds the frame
// length in byte 0 and the cEMI frame from byte 1 on. The writer fills the slot at the write
// position and commits it; the reader copies the slot at the read position and releases it.
// Positions and count change only under the ring's lock, and both sides read the count
// under it too, so a committed slot's bytes are visible before its count is.

// Empties the ring. Only while no writer is attached (the link layer detaches the library's
// callback first). Always true.
bool_t KnxRfBuf_Init();
// Room for one more frame (writer side).
bool_t KnxRfBuf_HaveFreeIn();
// Writer side: waits without spinning until there is room (true) or bWanted is cleared
// (false); whoever clears it calls KnxRfBuf_WakeWaiters.
bool_t KnxRfBuf_WaitForFreeIn(const std::atomic<bool>& bWanted);
void KnxRfBuf_WakeWaiters();
// At least one frame waiting (reader side).
bool_t KnxRfBuf_HaveInTel();
// Commits the slot at the write position and ends the main loop's yield.
void KnxRfBuf_IncInQueue();
// Releases the slot at the read position.
void KnxRfBuf_DecInQueue();
// The slot nCount places before the write position: 1 = the most recently written frame.
std::uint8_t* KnxRfBuf_GetLastReceived(std::uint8_t nCount);
// The slot the next frame goes into, and the slot of the oldest frame.
std::uint8_t* KnxRfBuf_GetInQEnd();
std::uint8_t* KnxRfBuf_GetInQBegin();
// Number of frames in the ring, 0 to 3.
std::uint8_t KnxRfBuf_GetInQCount();
// Consistency of count and positions; traces and returns false on a fault.
bool_t KnxRfBuf_CheckBuffer();
