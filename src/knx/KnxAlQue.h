#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The two queues of the application layer: group objects that want to send, and group objects
// updated by a telegram. Each holds 32 numbers; beyond that it is marked spilled, and the
// application layer then finds the objects by their flags until none is left.

inline constexpr std::uint16_t KNXALQUE_SIZE = 32;
inline constexpr std::uint16_t KNXALQUE_SPILLED = 255;

struct tagAL_QUEUE {
    std::uint16_t nCount;  // 0 ... 32, or 255 when spilled
    std::uint16_t pGoNo[KNXALQUE_SIZE];
};

// Results of the head queries.
enum : std::uint8_t { QUEUE_EMPTY = 0, QUEUE_VALID = 1, QUEUE_SPILLED = 2 };

bool_t KnxAlQue_Init();

void KnxAlQue_SetTransmit(std::uint16_t nGoNo);
void KnxAlQue_ClearTransmit(std::uint16_t nGoNo);
void KnxAlQue_ClearTransQueue();
// Head of the transmit queue (not removed) in *pnGoNo when QUEUE_VALID.
std::uint8_t KnxAlQue_GetNextSendObject(std::uint16_t* pnGoNo);
std::uint16_t KnxAlQue_GetTransmitCount();

void KnxAlQue_SetUpdate(std::uint16_t nGoNo);
void KnxAlQue_ClearUpdate(std::uint16_t nGoNo);
void KnxAlQue_ClearUpdateQueue();
// Head of the update queue (not removed) in *pnGoNo when QUEUE_VALID.
std::uint8_t KnxAlQue_GetUpdatedGo(std::uint16_t* pnGoNo);
std::uint16_t KnxAlQue_GetUpdateCount();
