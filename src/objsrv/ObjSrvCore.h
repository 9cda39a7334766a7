// Object server: its protocol and services, server items and indications, and the TCP
// transport. Everything runs on the main loop, inside the system application slot: it reads the
// clients' sockets and hands a message to the one-message input buffer only while that is free
// (ObjSrv_CanTake), so a client's next message, and the other client's, wait in their sockets
// instead of being refused busy.
#pragma once

#include "FwkDefs.h"
#include "ObjSrvItem.h"

#include <cstdint>

inline constexpr std::uint16_t OBJSRV_MSG_SIZE = 250;
inline constexpr std::uint8_t OBJSRV_CONN_COUNT = 2;
inline constexpr std::uint8_t OBJSRV_MAIN_SERVICE = 0xF0;

struct tagObjSrvData {
    std::uint8_t pBuffer[OBJSRV_MSG_SIZE];
    std::uint16_t nLength;  // 0: the buffer is free
    std::uint8_t nConnNo;
};
using OBJSRV_DATA = tagObjSrvData;

bool_t ObjSrv_Init();
// One cycle on the main loop; true when nothing was sent to a client.
bool_t ObjSrv_Process();
bool_t ObjSrv_IsIdle();
void ObjSrv_OnEnable();
void ObjSrv_OnDisable();

// Hands one message to the server. False when the server is disabled or busy; a busy refusal
// is answered with the busy answer at the connection's next fetch.
bool_t ObjSrv_Write(std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo);
// Whether ObjSrv_Write takes a message of the connection now: the input buffer is free and the
// connection's busy answer, if any, has been fetched (so its answers stay in order).
bool_t ObjSrv_CanTake(std::uint8_t nConnNo);
// Main loop: a client has gone; nothing that was meant for it is left for the next client of
// its connection number.
void ObjSrv_DropConnection(std::uint8_t nConnNo);
// Main loop: the waiting answer (or a busy answer) for the connection; its length, or 0.
std::uint16_t ObjSrv_ReadResp(std::uint8_t* pBuffer, std::uint8_t nConnNo);
// Main loop: an indication for the connection; its length, or 0.
std::uint16_t ObjSrv_ReadInd(std::uint8_t* pBuffer, std::uint8_t nConnNo);

// Error codes of the answers; the internal ones make a loop skip the element.
enum : std::uint8_t {
    OBJSRV_OK = 0,
    OBJSRV_ERR_INTERNAL = 1,
    OBJSRV_ERR_NOTHING = 2,
    OBJSRV_ERR_BUFFER = 3,
    OBJSRV_ERR_NOT_WRITABLE = 4,
    OBJSRV_ERR_NOT_SUPPORTED = 5,
    OBJSRV_ERR_PARAM = 6,
    OBJSRV_ERR_ID = 7,
    OBJSRV_ERR_COMMAND = 8,
    OBJSRV_ERR_LENGTH = 9,
    OBJSRV_ERR_INCONSISTENT = 10,
    OBJSRV_ERR_BUSY = 11,
    OBJSRV_SKIP_ITEM = 129,
    OBJSRV_SKIP_OBJECT = 130,
    OBJSRV_SKIP_NO_IND = 131,
};

// Test seams: one cycle without the send step (so answers and indications stay to be
// fetched); take the waiting input message (as the main loop does); place an answer to be
// fetched.
void ObjSrv_ProcessWithoutSendForTest();
bool_t ObjSrv_TakeInMessageForTest(OBJSRV_DATA* pMessage);
void ObjSrv_PutRespForTest(const std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo);
