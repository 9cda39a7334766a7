/*
 * Keeps a fixed ring of three message-sized slots with a read position, a write position and a
 * count, all changed under one mutex. The count, not the positions, tells full from empty, since
 * both positions are equal in either case. A writer blocks on the condition variable until a
 * release or a reset frees a slot, then commits with KnxRfBuf_IncInQueue. An overrun or underrun
 * leaves positions and count unchanged and is traced through KnxRfBuf_CheckBuffer.
 */
#include "KnxRfBuf.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"
#include "KnxMsg.h"

#include <condition_variable>
#include <mutex>

namespace {

constexpr std::uint8_t g_cnSlots = 3;
constexpr std::size_t g_cnSlotSize = KNXMSG_SIZE;
constexpr std::size_t g_cnRingSize = g_cnSlots * g_cnSlotSize;
// Three slots of KNXMSG_SIZE bytes, so each slot is 78 bytes; the build fails if the message size
// changes.
static_assert(g_cnRingSize == 234);

std::uint8_t m_pRfInBuffer[g_cnRingSize];
std::uint8_t* m_pRfInQBegin = m_pRfInBuffer;
std::uint8_t* m_pRfInQEnd = m_pRfInBuffer;
std::uint8_t m_nRfInQCount = 0;
// Constructed once with the process and never re-initialised: a writer may be waiting on it
// while the link closes and the ring is reset.
std::mutex m_mutexKnxRfBuf;
// Signalled when a slot is released or the ring is reset, and when a waiting writer is no
// longer wanted.
std::condition_variable m_condFreeIn;

std::uint8_t* KnxRfBuf_NextSlot(std::uint8_t* pSlot)
{
    pSlot += g_cnSlotSize;
    // With 78-byte slots the last slot starts at offset 156; stepping from it reaches 234, the
    // ring's end, so it wraps to offset 0.
    return pSlot >= m_pRfInBuffer + g_cnRingSize ? m_pRfInBuffer : pSlot;
}

std::uint8_t* KnxRfBuf_PreviousSlot(std::uint8_t* pSlot)
{
    // From offset 0 it steps back to offset 156, the last slot.
    return pSlot == m_pRfInBuffer ? m_pRfInBuffer + g_cnRingSize - g_cnSlotSize : pSlot - g_cnSlotSize;
}

}  // namespace

bool_t KnxRfBuf_Init()
{
    {
        std::lock_guard lock(m_mutexKnxRfBuf);
        m_pRfInQBegin = m_pRfInBuffer;
        m_pRfInQEnd = m_pRfInBuffer;
        m_nRfInQCount = 0;
    }
    m_condFreeIn.notify_all();
    return true;
}

bool_t KnxRfBuf_HaveFreeIn()
{
    std::lock_guard lock(m_mutexKnxRfBuf);
    return m_nRfInQCount < g_cnSlots;
}

bool_t KnxRfBuf_WaitForFreeIn(const std::atomic<bool>& bWanted)
{
    std::unique_lock lock(m_mutexKnxRfBuf);
    // The predicate is checked before waiting and on each wake, so a release signalled before the
    // wait is not lost; room found while bWanted is cleared still returns false.
    m_condFreeIn.wait(lock, [&bWanted] { return !bWanted.load() || m_nRfInQCount < g_cnSlots; });
    return bWanted.load();
}

void KnxRfBuf_WakeWaiters()
{
    // Under the lock, so a writer between its check and its wait cannot miss it.
    std::lock_guard lock(m_mutexKnxRfBuf);
    m_condFreeIn.notify_all();
}

bool_t KnxRfBuf_HaveInTel()
{
    std::lock_guard lock(m_mutexKnxRfBuf);
    return m_nRfInQCount > 0;
}

void KnxRfBuf_IncInQueue()
{
    bool bOverrun = false;
    {
        std::lock_guard lock(m_mutexKnxRfBuf);
        // With three frames held, the write position does not move and the frame just written into
        // its slot is not committed.
        bOverrun = m_nRfInQCount >= g_cnSlots;
        if (!bOverrun) {
            m_pRfInQEnd = KnxRfBuf_NextSlot(m_pRfInQEnd);
            ++m_nRfInQCount;
        }
    }
    if (bOverrun) {
        FwkTrace_Printf(stderr, "%s", "Fatal Error: In buffer overrun!\n");
        KnxRfBuf_CheckBuffer();
    }
    // Frames waiting: the main loop takes them now rather than after its yield time.
    FwkPwrMgm_EndYield();
}

void KnxRfBuf_DecInQueue()
{
    bool bUnderrun = false;
    {
        std::lock_guard lock(m_mutexKnxRfBuf);
        bUnderrun = m_nRfInQCount == 0;
        if (!bUnderrun) {
            m_pRfInQBegin = KnxRfBuf_NextSlot(m_pRfInQBegin);
            --m_nRfInQCount;
        }
    }
    // Notified even on an underrun, where no slot was freed; the single writer re-checks the
    // count.
    m_condFreeIn.notify_one();
    if (bUnderrun) {
        FwkTrace_Printf(stderr, "%s", "Fatal Error: In buffer underrun!\n");
        KnxRfBuf_CheckBuffer();
    }
}

std::uint8_t* KnxRfBuf_GetLastReceived(std::uint8_t nCount)
{
    std::lock_guard lock(m_mutexKnxRfBuf);
    std::uint8_t* pSlot = m_pRfInQEnd;
    // For example, 1 steps back once to the newest frame, 3 wraps to 0 steps and gives the write
    // position itself, and 4 acts as 1.
    for (std::uint8_t i = 0; i < nCount % g_cnSlots; ++i) {
        pSlot = KnxRfBuf_PreviousSlot(pSlot);
    }
    return pSlot;
}

std::uint8_t* KnxRfBuf_GetInQEnd()
{
    std::lock_guard lock(m_mutexKnxRfBuf);
    // The pointer is used after the lock is released; the slot stays put until its count changes.
    return m_pRfInQEnd;
}

std::uint8_t* KnxRfBuf_GetInQBegin()
{
    std::lock_guard lock(m_mutexKnxRfBuf);
    return m_pRfInQBegin;
}

std::uint8_t KnxRfBuf_GetInQCount()
{
    std::lock_guard lock(m_mutexKnxRfBuf);
    return m_nRfInQCount;
}

bool_t KnxRfBuf_CheckBuffer()
{
    std::uint8_t nCount = 0;
    const std::uint8_t* pBegin = nullptr;
    const std::uint8_t* pEnd = nullptr;
    {
        std::lock_guard lock(m_mutexKnxRfBuf);
        nCount = m_nRfInQCount;
        pBegin = m_pRfInQBegin;
        pEnd = m_pRfInQEnd;
    }
    // Slots from the read to the write position, forward with wrap-around.
    const std::ptrdiff_t nRing = static_cast<std::ptrdiff_t>(g_cnRingSize);
    // For example, begin 156 and end 78 give 78 - 156 + 234 = 156 bytes, two slots; a full ring
    // has begin equal to end, zero slots.
    const std::ptrdiff_t nBytes = pEnd >= pBegin ? pEnd - pBegin : pEnd - pBegin + nRing;
    const std::size_t nSlotsBetween = static_cast<std::size_t>(nBytes) / g_cnSlotSize;
    if (nCount < g_cnSlots) {
        if (nSlotsBetween != nCount) {
            FwkTrace_Printf(stderr, "%s", "Fatal Error: In buffer incons. #1\n");
            return false;
        }
        return true;
    }
    if (nCount == g_cnSlots) {
        FwkTrace_Printf(stderr, "%s", "KnxRfBuf_CheckBuffer(): In buffer full\n");
        if (nSlotsBetween != 0) {
            FwkTrace_Printf(stderr, "%s", "Fatal Error: In buffer incons. #2\n");
            return false;
        }
        return true;
    }
    // Only reached with a count above three.
    FwkTrace_Printf(stderr, "%s", "Fatal Error: In buffer spilled!!!\n");
    return false;
}
