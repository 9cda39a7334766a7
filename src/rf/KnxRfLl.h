// KNX RF medium: the RF link layer over the bus-access library (KnxRfLl), the port it
// opens (KnxTesselAccess), the receive ring that carries frames from the library's thread
// into the main loop (KnxRfBuf), and the RF diagnostics and physical-layer queries, which
// the USB stick cannot answer (KnxRfDiag, KnxRfPl).
//
// Start and stop: the media dispatcher opens the link at stack start (KnxRfLl_BeginOpen: the
// port's open runs on a thread of its own beside the first main-loop passes, and a later pass
// completes it with KnxRfLl_FinishOpen) and on resume (KnxRfLl_Init, at once), and closes it
// on suspend and at process end (KnxRfLl_Close); the port is created, enumerated and opened at
// each open and released at each close. Everything else runs on the main loop except the
// library callbacks: the receive handler fills the ring on the library's notification thread
// and ends the main loop's yield; the event and error handlers only log.
#pragma once

#include "FwkDefs.h"
#include "KnxMDis.h"

#include <cstdint>

// Opens the link in link-layer mode (nCommMode 0, the only mode): port, serial number,
// layer, individual and domain address, receive handler. True at once when already open.
// A failed open leaves the link closed and the port released, so a later call tries again.
// No stick at all ends the process (KnxTesselAccess_GetPort). An open begun with
// KnxRfLl_BeginOpen is waited for and completed.
bool_t KnxRfLl_Init(std::uint8_t nCommMode);
// The same open with the stick's part (port, serial number, layer, addresses, receive handler)
// on a thread of its own: the device's addresses are read now, the thread ends the main loop's
// wait when it is done (registered work "the stick's open"), and KnxRfLl_FinishOpen on the main
// loop completes it. True when the open is under way or the link is already open. While it
// runs, writes are answered busy (the message stays with the sender until the link is open),
// address changes wait for the completion, and frames the stick delivers once its receive
// handler is in are queued as usual.
bool_t KnxRfLl_BeginOpen(std::uint8_t nCommMode);
// Main loop, each pass: completes an open whose thread has ended (MDIS_OPEN_DONE or
// MDIS_OPEN_FAILED, once), MDIS_OPEN_PENDING while it runs, MDIS_OPEN_NONE when no open is
// under way. No stick at all gives MDIS_OPEN_NO_MEDIUM after the fatal trace KnxRfLl_Init gives
// before it ends the process: the caller ends it (status KNX_EXIT_NO_USB_STICK) once its other
// threads are stopped.
std::uint8_t KnxRfLl_FinishOpen();
// An open begun with KnxRfLl_BeginOpen has not been completed yet.
bool_t KnxRfLl_IsOpening();
// Detaches the receive handler, closes the port and empties the ring: the module's start
// state, after waiting for an open still on its way. True when the handler was removed.
bool_t KnxRfLl_Close();
// Sends one L_Data.req stack message: 0 handed to the library and confirmed, 1 (busy) while
// the stick opens, 2 refused or failed (the message is dropped).
std::uint8_t KnxRfLl_Write(const std::uint8_t* pBuffer);
// Copies the oldest received frame (78 bytes) and releases its slot; false when none.
bool_t KnxRfLl_Read(std::uint8_t* pBuffer);
// 0 when open in link-layer mode, 0xFF when closed.
std::uint8_t KnxRfLl_GetMode();
bool_t KnxRfLl_IsOpen();
// No received frame waiting.
bool_t KnxRfLl_IsIdle();
// Always true: there is no send queue, a write returns when the frame is confirmed.
bool_t KnxRfLl_IsSendBufferFree();
// Consistency check of the receive ring.
bool_t KnxRfLl_CheckBuffer();
// The RF retransmitter is not supported: both always false.
bool_t KnxRfLl_SetRetransMode(bool_t bOnOff);
bool_t KnxRfLl_GetRetransMode();

// Address changes pushed to the stick; an unchanged address makes no library call, and while
// the stick opens none is made (the open's completion sends the addresses then stored).
bool_t KnxRfLl_SetIndividualAddress(std::uint16_t nIndividualAddress);
bool_t KnxRfLl_SetDomainAddress(const std::uint8_t* pDoa);

// The library callbacks, public so that tests can deliver frames and events directly.
// Receive handler (library thread): queues frames of up to 77 bytes, waiting while the ring
// is full; while the link is not open or is closing, frames are dropped.
void KnxRfLl_OnTelegramReceived(const std::uint8_t* pTelegram, std::uint32_t nRfFrameLength, void* pUserData);
// Event handler: logs the event's name.
void KnxRfLl_OnEvent(std::int32_t nPort, std::uint32_t nEvent, void* pUserData);
