/*
 * Keeps two fixed queues of group object numbers, one for pending transmit requests and one for
 * objects updated from the bus, each reached through thin wrappers that add, remove, read the head
 * and count. Adding a number that is already queued does nothing. Adding to a full queue marks it
 * spilled. After that, removal does nothing and the head query answers QUEUE_SPILLED until a clear
 * or Init sets the count back to zero.
 */
#include "KnxAlQue.h"

#include "FwkTrace.h"

namespace {

tagAL_QUEUE m_sGoTransReqQueue{};
tagAL_QUEUE m_sGoUpdateQueue{};

void KnxAlQue_AddToQueue(tagAL_QUEUE& sQueue, std::uint16_t nGoNo)
{
    // The duplicate scan runs only while nCount is a real length; at 255 the loop would read past
    // the 32 entries.
    if (sQueue.nCount <= KNXALQUE_SIZE) {
        for (std::uint16_t n = 0; n < sQueue.nCount; ++n) {
            if (sQueue.pGoNo[n] == nGoNo) {
                return;
            }
        }
    }
    // A full or spilled queue (re)marks itself spilled on every add; the flags carry the
    // request until the spilled queue is worked off.
    if (sQueue.nCount >= KNXALQUE_SIZE) {
        sQueue.nCount = KNXALQUE_SPILLED;
        FwkTrace_Printf(stderr, "%s", "KnxAlQue_AddToQueue: Queue overflow!\n");
        return;
    }
    sQueue.pGoNo[sQueue.nCount++] = nGoNo;
}

void KnxAlQue_RemoveFromQueue(tagAL_QUEUE& sQueue, std::uint16_t nGoNo)
{
    // A spilled queue has no trustworthy list to remove from, so it stays spilled until cleared.
    if (sQueue.nCount == 0 || sQueue.nCount > KNXALQUE_SIZE) {
        return;
    }
    for (std::uint16_t n = 0; n < sQueue.nCount; ++n) {
        if (sQueue.pGoNo[n] == nGoNo) {
            // Entries after the match slide down one place, so the head stays at index 0 and the
            // insertion order is kept.
            for (std::uint16_t k = n; k + 1 < sQueue.nCount; ++k) {
                sQueue.pGoNo[k] = sQueue.pGoNo[k + 1];
            }
            --sQueue.nCount;
            return;
        }
    }
}

std::uint8_t KnxAlQue_GetHead(const tagAL_QUEUE& sQueue, std::uint16_t* pnGoNo)
{
    if (sQueue.nCount == 0) {
        return QUEUE_EMPTY;
    }
    if (sQueue.nCount > KNXALQUE_SIZE) {
        return QUEUE_SPILLED;
    }
    *pnGoNo = sQueue.pGoNo[0];
    return QUEUE_VALID;
}

}  // namespace

bool_t KnxAlQue_Init()
{
    m_sGoTransReqQueue = {};
    m_sGoUpdateQueue = {};
    return true;
}

void KnxAlQue_SetTransmit(std::uint16_t nGoNo) { KnxAlQue_AddToQueue(m_sGoTransReqQueue, nGoNo); }
void KnxAlQue_ClearTransmit(std::uint16_t nGoNo) { KnxAlQue_RemoveFromQueue(m_sGoTransReqQueue, nGoNo); }
// Setting the count to zero also ends the spilled state; the stored numbers are simply ignored.
void KnxAlQue_ClearTransQueue() { m_sGoTransReqQueue.nCount = 0; }
std::uint8_t KnxAlQue_GetNextSendObject(std::uint16_t* pnGoNo) { return KnxAlQue_GetHead(m_sGoTransReqQueue, pnGoNo); }
std::uint16_t KnxAlQue_GetTransmitCount() { return m_sGoTransReqQueue.nCount; }

void KnxAlQue_SetUpdate(std::uint16_t nGoNo) { KnxAlQue_AddToQueue(m_sGoUpdateQueue, nGoNo); }
void KnxAlQue_ClearUpdate(std::uint16_t nGoNo) { KnxAlQue_RemoveFromQueue(m_sGoUpdateQueue, nGoNo); }
void KnxAlQue_ClearUpdateQueue() { m_sGoUpdateQueue.nCount = 0; }
std::uint8_t KnxAlQue_GetUpdatedGo(std::uint16_t* pnGoNo) { return KnxAlQue_GetHead(m_sGoUpdateQueue, pnGoNo); }
std::uint16_t KnxAlQue_GetUpdateCount() { return m_sGoUpdateQueue.nCount; }
