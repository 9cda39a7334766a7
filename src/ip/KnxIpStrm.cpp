/*
 * Keeps one ring buffer of received TCP octets per connection slot and cuts complete KNXnet/IP
 * frames out of it. AddData appends at the write position, and CutFrame consumes from the oldest
 * octet, both under one mutex. A per-slot bit in an atomic mask records whether the stream holds
 * at least a header, so CutFrame and IsJobPending can return at once, without the lock, when no
 * stream can yield a frame. A frame longer than the frame buffer is dropped through a skip counter
 * that swallows its remaining octets as they arrive.
 */
#include "KnxIpStrm.h"

#include "FwkTrace.h"
#include "KnxIpInt.h"

#include <atomic>
#include <mutex>

namespace {

// nPos is the next write index and nLen the count of held octets; the oldest octet is derived from
// them, so consuming only lowers nLen.
struct TAG_STRM_BUF {
    std::uint8_t pData[KNXIP_STRM_SIZE];
    std::uint16_t nPos;
    std::uint16_t nLen;
};

TAG_STRM_BUF m_pStrmBuf[KNXIP_TCP_CONN_COUNT];
// Octets of an oversized frame still to arrive; AddData drops them before storing anything.
std::uint16_t m_pSkipDataLenInTcp[KNXIP_TCP_CONN_COUNT];
std::mutex m_mutexStrm;
// Bit n set while stream n holds a header's worth of octets: kept with the stream, under the
// lock, and read without it, so the main loop locks only streams that may hold a frame.
std::atomic<std::uint16_t> m_nHeaderMask{0};

// After every change of stream n's length, under the lock.
void UpdateMask(std::uint8_t nConnNo)
{
    // One bit per slot, so the mask fits while there are at most 16 slots.
    const auto nBit = static_cast<std::uint16_t>(1u << nConnNo);
    if (m_pStrmBuf[nConnNo].nLen >= KNXIP_HEADER_SIZE) {
        m_nHeaderMask.fetch_or(nBit);
    } else {
        m_nHeaderMask.fetch_and(static_cast<std::uint16_t>(~nBit));
    }
}

std::uint16_t Oldest(const TAG_STRM_BUF& s)
{
    // Steps back nLen from the write position, wrapping: with nPos 5 and nLen 10 the oldest octet
    // is at (5 + 2000 − 10) % 2000 = 1995.
    return static_cast<std::uint16_t>((s.nPos + KNXIP_STRM_SIZE - s.nLen) % KNXIP_STRM_SIZE);
}

void Peek(const TAG_STRM_BUF& s, std::uint8_t* pOut, std::uint16_t n)
{
    // Copies without consuming; the caller lowers nLen afterwards.
    std::uint16_t nAt = Oldest(s);
    for (std::uint16_t i = 0; i < n; ++i) {
        pOut[i] = s.pData[nAt];
        nAt = static_cast<std::uint16_t>((nAt + 1) % KNXIP_STRM_SIZE);
    }
}

// One frame out of stream n, under the lock (KnxIpStrm_CutFrame).
std::uint8_t CutFrame(std::uint8_t nConnNo, std::uint8_t* pFrame, std::uint16_t* pnLength)
{
    TAG_STRM_BUF& s = m_pStrmBuf[nConnNo];
    if (s.nLen < KNXIP_HEADER_SIZE) {
        return KNXIP_STRM_NONE;
    }
    std::uint8_t pHeader[KNXIP_HEADER_SIZE];
    Peek(s, pHeader, KNXIP_HEADER_SIZE);
    const std::uint16_t nTotal = KnxIp_GetU16(pHeader + 4);
    if (pHeader[0] != KNXIP_HEADER_SIZE || pHeader[1] != KNXIP_VERSION || nTotal < KNXIP_HEADER_SIZE) {
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_GetBufferIn(): Protocol error\n");
        // The stream can no longer be framed, so everything held is discarded.
        s.nLen = 0;
        return KNXIP_STRM_BAD;
    }
    if (nTotal > KNXIP_BUF_SIZE) {
        // Drop this frame only: what the stream holds beyond it belongs to the next frame.
        const std::uint16_t nRemove = s.nLen < nTotal ? s.nLen : nTotal;
        s.nLen = static_cast<std::uint16_t>(s.nLen - nRemove);
        m_pSkipDataLenInTcp[nConnNo] = static_cast<std::uint16_t>(nTotal - nRemove);
        FwkTrace_Printf(stderr, "%s", "KnxIpBuf_GetBufferIn(): Frame too long, skipped\n");
        return KNXIP_STRM_NONE;
    }
    // An incomplete frame stays in place until AddData supplies the rest.
    if (s.nLen < nTotal) {
        return KNXIP_STRM_NONE;
    }
    Peek(s, pFrame, nTotal);
    s.nLen = static_cast<std::uint16_t>(s.nLen - nTotal);
    *pnLength = nTotal;
    return KNXIP_STRM_FRAME;
}

}  // namespace

bool_t KnxIpStrm_Init()
{
    std::lock_guard lock(m_mutexStrm);
    for (std::uint8_t n = 0; n < KNXIP_TCP_CONN_COUNT; ++n) {
        m_pStrmBuf[n].nPos = 0;
        m_pStrmBuf[n].nLen = 0;
        m_pSkipDataLenInTcp[n] = 0;
    }
    m_nHeaderMask = 0;
    return true;
}

bool_t KnxIpStrm_AddData(std::uint8_t nConnNo, const std::uint8_t* pData, std::uint16_t nCount)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return false;
    }
    std::lock_guard lock(m_mutexStrm);
    std::uint16_t& nSkip = m_pSkipDataLenInTcp[nConnNo];
    // The skip is used up first: with 40 octets still to skip and 100 arriving, 40 are dropped and
    // 60 stored.
    const std::uint16_t nDrop = nSkip < nCount ? nSkip : nCount;
    nSkip = static_cast<std::uint16_t>(nSkip - nDrop);
    pData += nDrop;
    nCount = static_cast<std::uint16_t>(nCount - nDrop);
    TAG_STRM_BUF& s = m_pStrmBuf[nConnNo];
    // All or nothing: a chunk that does not fit whole is refused and none of it is stored.
    if (nCount > KNXIP_STRM_SIZE - s.nLen) {
        FwkTrace_Printf(stderr, "%s", "KnxIpStrm_AddData(): Buffer size not sufficient\n");
        return false;
    }
    for (std::uint16_t i = 0; i < nCount; ++i) {
        s.pData[s.nPos] = pData[i];
        s.nPos = static_cast<std::uint16_t>((s.nPos + 1) % KNXIP_STRM_SIZE);
    }
    s.nLen = static_cast<std::uint16_t>(s.nLen + nCount);
    UpdateMask(nConnNo);
    return true;
}

void KnxIpStrm_Clear(std::uint8_t nConnNo)
{
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return;
    }
    std::lock_guard lock(m_mutexStrm);
    m_pStrmBuf[nConnNo].nLen = 0;
    m_pSkipDataLenInTcp[nConnNo] = 0;
    UpdateMask(nConnNo);
}

std::uint8_t KnxIpStrm_CutFrame(std::uint8_t nConnNo, std::uint8_t* pFrame, std::uint16_t* pnLength)
{
    *pnLength = 0;
    if (nConnNo >= KNXIP_TCP_CONN_COUNT) {
        return KNXIP_STRM_NONE;
    }
    // The lock-free test spares the lock for streams that have no header yet; a stale bit only
    // costs a locked look.
    if ((m_nHeaderMask.load() & (1u << nConnNo)) == 0) {
        return KNXIP_STRM_NONE;
    }
    std::lock_guard lock(m_mutexStrm);
    const std::uint8_t nResult = CutFrame(nConnNo, pFrame, pnLength);
    // CutFrame may have emptied or shortened the stream, so the bit is recomputed.
    UpdateMask(nConnNo);
    return nResult;
}

std::uint16_t KnxIpStrm_GetLength(std::uint8_t nConnNo)
{
    std::lock_guard lock(m_mutexStrm);
    // An out-of-range slot reads as empty.
    return nConnNo < KNXIP_TCP_CONN_COUNT ? m_pStrmBuf[nConnNo].nLen : 0;
}

std::uint16_t KnxIpStrm_GetRoom(std::uint8_t nConnNo)
{
    std::lock_guard lock(m_mutexStrm);
    // An out-of-range slot has no room.
    return nConnNo < KNXIP_TCP_CONN_COUNT ? static_cast<std::uint16_t>(KNXIP_STRM_SIZE - m_pStrmBuf[nConnNo].nLen) : 0;
}

std::uint16_t KnxIpStrm_GetSkipForTest(std::uint8_t nConnNo)
{
    std::lock_guard lock(m_mutexStrm);
    return nConnNo < KNXIP_TCP_CONN_COUNT ? m_pSkipDataLenInTcp[nConnNo] : 0;
}

bool_t KnxIpStrm_IsJobPending()
{
    if (m_nHeaderMask.load() == 0) {
        return false;
    }
    std::lock_guard lock(m_mutexStrm);
    // A partial frame is no job: the main loop may sleep until its remaining octets arrive.
    for (const auto& s : m_pStrmBuf) {
        if (s.nLen < KNXIP_HEADER_SIZE) {
            continue;
        }
        std::uint8_t pHeader[KNXIP_HEADER_SIZE];
        Peek(s, pHeader, KNXIP_HEADER_SIZE);
        const std::uint16_t nTotal = KnxIp_GetU16(pHeader + 4);
        // A header CutFrame would reject or skip counts as a job too, since only a CutFrame call
        // clears it; only a well-formed frame that is still incomplete is passed over.
        if (pHeader[0] != KNXIP_HEADER_SIZE || pHeader[1] != KNXIP_VERSION || nTotal > KNXIP_BUF_SIZE ||
            s.nLen >= nTotal) {
            return true;
        }
    }
    return false;
}
