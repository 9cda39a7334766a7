#pragma once

#include "FwkDefs.h"
#include "ObjSrvConnProt.h"

#include <cstddef>
#include <cstdint>

// The 10-byte header in front of every object-server message on TCP.
inline constexpr std::size_t OBJSRV_FRAME_HEADER_SIZE = 10;
inline constexpr std::size_t OBJSRV_FRAME_MAX_SIZE = OBJSRV_FRAME_HEADER_SIZE + 250;

// Received TCP bytes of one connection not yet cut into frames. It holds two whole frames,
// so after every cut there is room for at least one more.
struct TAG_OBJSRV_STREAM {
    std::uint8_t pData[2 * OBJSRV_FRAME_MAX_SIZE];
    std::size_t nLength;
};

void IpTcpObjSrvConn_ResetStream(TAG_OBJSRV_STREAM* pStream);
// Main loop: appends received bytes (at most the stream's free room), cuts them into frames by
// the header's total length and hands each frame on. A header that can never become valid is
// traced and the stream resynchronises on the next header; an incomplete frame is dropped when
// the next chunk starts a whole frame of its own (it was sent short). False when a whole frame
// waits in the stream for the object server's input buffer (call again with nothing received).
bool_t IpTcpObjSrvConn_OnStreamData(TAG_OBJSRV_STREAM* pStream, std::size_t nReceived, std::uint8_t nConnNoTcp);
// Whether a whole frame waits in the stream.
bool_t IpTcpObjSrvConn_HoldsFrame(const TAG_OBJSRV_STREAM* pStream);
// Checks one whole frame and hands its message to the object server; false when it must wait.
bool_t IpTcpObjSrvConn_OnUpFrame(std::uint8_t* pBuffer, std::size_t nFrameLen, std::uint8_t nConnNoTcp);
// Main loop: sends one message of the given types (an answer, else an indication) for the
// connection; the bytes sent, or 0.
std::size_t IpTcpObjSrvConn_SendDownFrame(std::uint8_t nConnNo,
                                          std::uint8_t nMsgType = OBJSRV_MSG_RESP | OBJSRV_MSG_IND);
