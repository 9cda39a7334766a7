/*
 * Turns the TCP byte stream of an object-server connection into messages and back. Received bytes
 * are appended to the connection's TAG_OBJSRV_STREAM, the 10-byte header is checked field by field
 * as its bytes arrive, and whole frames are cut by the header's total length and handed, without
 * the header, to ObjSrvConnProt_Write. A frame the object server cannot take yet stays at the
 * front of the stream; OnStreamData then returns false, and the caller retries later with nothing
 * received. Sending works the other way round: it reads one message from the protocol layer, puts
 * a header in front and passes the frame to DpsvSock_Write.
 */
#include "IpTcpObjSrvConnector.h"

#include "DpsvSock.h"
#include "FwkTrace.h"
#include "ObjSrvConnProt.h"
#include "ObjSrvCore.h"

#include <cstring>

namespace {

// Header field offsets and values.
constexpr std::size_t OFS_HEADER_SIZE = 0;
constexpr std::size_t OFS_VERSION = 1;
constexpr std::size_t OFS_SERVICE = 2;
constexpr std::size_t OFS_TOTAL_LENGTH = 4;
constexpr std::size_t OFS_CONN_HEADER_LENGTH = 6;
constexpr std::size_t OFS_CONN_HEADER_DATA = 7;
constexpr std::uint8_t g_cnHeaderSize = 0x06;
constexpr std::uint8_t g_cnVersion = 0x20;
constexpr std::uint16_t g_cnService = 0xF080;
constexpr std::uint8_t g_cnConnHeaderLength = 0x04;
// The first four header bytes, the pattern Resynchronise searches for.
constexpr std::uint8_t g_cpSignature[] = {g_cnHeaderSize, g_cnVersion, g_cnService >> 8, g_cnService & 0xFF};

// Big-endian: bytes 0x01 0x04 give 260.
std::uint16_t ReadUint16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The fixed header fields present in the first nLength bytes; the failure's trace text, or
// null while they are fine so far.
const char* CheckHeaderPrefix(const std::uint8_t* p, std::size_t nLength)
{
    // Each field is judged only once its bytes are present, so any prefix of a valid header
    // passes; a stream of three bytes is checked on those three alone.
    if (nLength > OFS_HEADER_SIZE && p[OFS_HEADER_SIZE] != g_cnHeaderSize) {
        return "IpTcpObjSrvConn: Illegal header size\n";
    }
    if (nLength > OFS_VERSION && p[OFS_VERSION] != g_cnVersion) {
        return "IpTcpObjSrvConn: Illegal version\n";
    }
    if (nLength > OFS_SERVICE + 1 && ReadUint16(p + OFS_SERVICE) != g_cnService) {
        return "IpTcpObjSrvConn: Illegal service\n";
    }
    if (nLength > OFS_CONN_HEADER_LENGTH && p[OFS_CONN_HEADER_LENGTH] != g_cnConnHeaderLength) {
        return "IpTcpObjSrvConn: Illegal conn. header length\n";
    }
    // Bytes 7 to 9, the connection header's data, must all be zero.
    for (std::size_t i = OFS_CONN_HEADER_DATA; i < OBJSRV_FRAME_HEADER_SIZE && i < nLength; ++i) {
        if (p[i] != 0) {
            return "IpTcpObjSrvConn: Illegal conn. header data\n";
        }
    }
    // A total below 10 or above 260 can never be cut. It is rejected as soon as bytes 4 and 5
    // arrive, so the stream does not wait for bytes that would never make up a frame.
    if (nLength > OFS_TOTAL_LENGTH + 1) {
        const std::uint16_t nTotal = ReadUint16(p + OFS_TOTAL_LENGTH);
        if (nTotal < OBJSRV_FRAME_HEADER_SIZE || nTotal > OBJSRV_FRAME_MAX_SIZE) {
            return "IpTcpObjSrvConn: Illegal length\n";
        }
    }
    return nullptr;
}

void Consume(TAG_OBJSRV_STREAM* pStream, std::size_t nCount)
{
    // The regions overlap, so memmove is used; nCount must not exceed nLength.
    std::memmove(pStream->pData, pStream->pData + nCount, pStream->nLength - nCount);
    pStream->nLength -= nCount;
}

// Drops bytes up to the next place where a header could start.
void Resynchronise(TAG_OBJSRV_STREAM* pStream)
{
    // The search starts at 1, so at least one byte is always dropped and the bad header at the
    // front cannot be found again. A tail shorter than the signature that matches its start (a
    // trailing 06 20, say) is kept as a possible header. With no match, nPos reaches nLength and
    // the whole stream is dropped.
    std::size_t nPos = 1;
    for (; nPos < pStream->nLength; ++nPos) {
        const std::size_t nAvailable = pStream->nLength - nPos;
        const std::size_t nCompare = nAvailable < sizeof g_cpSignature ? nAvailable : sizeof g_cpSignature;
        if (std::memcmp(pStream->pData + nPos, g_cpSignature, nCompare) == 0) {
            break;
        }
    }
    Consume(pStream, nPos);
}

// A chunk that starts a frame of its own: a valid header whose frame ends inside the chunk.
bool_t StartsWholeFrame(const std::uint8_t* pChunk, std::size_t nChunk)
{
    // CheckHeaderPrefix has already bounded the total to 10..260; comparing it with nChunk checks
    // that the frame ends inside the chunk.
    return nChunk >= OBJSRV_FRAME_HEADER_SIZE && CheckHeaderPrefix(pChunk, OBJSRV_FRAME_HEADER_SIZE) == nullptr &&
           ReadUint16(pChunk + OFS_TOTAL_LENGTH) <= nChunk;
}

}  // namespace

void IpTcpObjSrvConn_ResetStream(TAG_OBJSRV_STREAM* pStream)
{
    pStream->nLength = 0;
}

bool_t IpTcpObjSrvConn_OnStreamData(TAG_OBJSRV_STREAM* pStream, std::size_t nReceived, std::uint8_t nConnNoTcp)
{
    const std::size_t nPending = pStream->nLength;
    const std::size_t nRoom = sizeof pStream->pData - nPending;
    // Only the free room is counted. A retry call with nReceived 0 leaves the length unchanged and
    // simply tries the waiting frame again.
    const std::size_t nChunk = nReceived < nRoom ? nReceived : nRoom;
    pStream->nLength += nChunk;
    // Bytes left from earlier writes that are not a whole waiting frame are an incomplete
    // frame. When the new chunk brings a frame of its own, that frame was sent shorter than its
    // header said (or shorter than a header): drop it instead of letting it swallow the start of
    // the good frame.
    if (nPending > 0 && !StartsWholeFrame(pStream->pData, nPending) &&
        StartsWholeFrame(pStream->pData + nPending, nChunk)) {
        // Fewer than 10 pending bytes means the header itself was cut short; otherwise the header
        // promised more bytes than came.
        FwkTrace_Printf(stderr, "%s",
                        nPending < OBJSRV_FRAME_HEADER_SIZE ? "IpTcpObjSrvConn: Telegram too small\n"
                                                            : "IpTcpObjSrvConn: Illegal length\n");
        Consume(pStream, nPending);
    }
    while (pStream->nLength > 0) {
        if (const char* sError = CheckHeaderPrefix(pStream->pData, pStream->nLength)) {
            FwkTrace_Printf(stderr, "%s", sError);
            // After dropping bytes, the loop checks the new front from the start.
            Resynchronise(pStream);
            continue;
        }
        // The header is valid so far but incomplete: wait for more bytes.
        if (pStream->nLength < OBJSRV_FRAME_HEADER_SIZE) {
            break;
        }
        const std::size_t nTotal = ReadUint16(pStream->pData + OFS_TOTAL_LENGTH);
        // A checked total is at most 260 and the stream holds 520 bytes, so a frame that passed
        // the header check always fits.
        if (nTotal > pStream->nLength) {
            break;
        }
        // On false the frame is not consumed, so HoldsFrame keeps reporting it until the object
        // server takes it.
        if (!IpTcpObjSrvConn_OnUpFrame(pStream->pData, nTotal, nConnNoTcp)) {
            return false;
        }
        Consume(pStream, nTotal);
    }
    return true;
}

bool_t IpTcpObjSrvConn_HoldsFrame(const TAG_OBJSRV_STREAM* pStream)
{
    // The header is not checked here; this relies on OnStreamData having already resynchronised
    // the stream front.
    return pStream->nLength >= OBJSRV_FRAME_HEADER_SIZE &&
           ReadUint16(pStream->pData + OFS_TOTAL_LENGTH) <= pStream->nLength;
}

bool_t IpTcpObjSrvConn_OnUpFrame(std::uint8_t* pBuffer, std::size_t nFrameLen, std::uint8_t nConnNoTcp)
{
    if (nFrameLen < OBJSRV_FRAME_HEADER_SIZE) {
        FwkTrace_Printf(stderr, "%s", "IpTcpObjSrvConn: Telegram too small\n");
        return true;
    }
    if (const char* sError = CheckHeaderPrefix(pBuffer, nFrameLen)) {
        FwkTrace_Printf(stderr, "%s", sError);
        return true;
    }
    if (ReadUint16(pBuffer + OFS_TOTAL_LENGTH) != nFrameLen) {
        FwkTrace_Printf(stderr, "%s", "IpTcpObjSrvConn: Illegal length\n");
        return true;
    }
    const std::size_t nMessageLen = nFrameLen - OBJSRV_FRAME_HEADER_SIZE;
    // The frame limit allows 250 message bytes; the object server's message size is checked
    // separately.
    if (nMessageLen > OBJSRV_MSG_SIZE) {
        FwkTrace_Printf(stderr, "%s", "ERROR: msg too long in IpTcpObjSrvConn_OnUpFrame()\n");
        return true;
    }
    // CanTake is asked first, so a busy input buffer leaves the frame in the stream instead of
    // losing it. A Write that fails after this is only traced, and the frame still counts as
    // handled.
    if (!ObjSrvConnProt_CanTake(nConnNoTcp)) {
        return false;
    }
    if (!ObjSrvConnProt_Write(pBuffer + OBJSRV_FRAME_HEADER_SIZE, static_cast<std::uint16_t>(nMessageLen),
                              nConnNoTcp)) {
        FwkTrace_Printf(stderr, "%s", "IpTcpObjSrvConn_OnUpFrame: Could not process frame\n");
    }
    return true;
}

std::size_t IpTcpObjSrvConn_SendDownFrame(std::uint8_t nConnNo, std::uint8_t nMsgType)
{
    std::uint8_t pFrame[OBJSRV_FRAME_MAX_SIZE];
    const std::uint16_t nMsgLength = ObjSrvConnProt_Read(pFrame + OBJSRV_FRAME_HEADER_SIZE, nConnNo, nMsgType);
    if (nMsgLength == 0) {
        return 0;
    }
    // A 12-byte message gives a total of 22, written as 0x00 0x16 in bytes 4 and 5.
    const std::size_t nTotal = nMsgLength + OBJSRV_FRAME_HEADER_SIZE;
    const std::uint8_t pHeader[OBJSRV_FRAME_HEADER_SIZE] = {
        g_cnHeaderSize, g_cnVersion, g_cnService >> 8, g_cnService & 0xFF, static_cast<std::uint8_t>(nTotal >> 8),
        static_cast<std::uint8_t>(nTotal), g_cnConnHeaderLength, 0, 0, 0};
    std::memcpy(pFrame, pHeader, sizeof pHeader);
    // 0 both when no message was waiting and when the socket layer sent nothing.
    return DpsvSock_Write(pFrame, nTotal, nConnNo);
}
