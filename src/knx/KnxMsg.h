#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>

// Stack messages: the one fixed-size record in which every telegram travels between the
// layers, and the up, down and delayed-down buffers between them. A layer takes a message
// one step further by rewriting its code in place (the next layer sees it on the next
// pass) or releases it by writing 0 to its length byte. Main thread only.

// The record: 78 bytes, addressed by position everywhere in the stack.
inline constexpr std::size_t KNXMSG_SIZE = 78;

inline constexpr std::size_t KNXMSG_POS_LEN = 0;             // valid bytes after byte 0; 0 = free
inline constexpr std::size_t KNXMSG_POS_CODE = 1;            // message code
inline constexpr std::size_t KNXMSG_POS_ADDINFO_LEN = 2;     // 0, or 10 with an RF block
inline constexpr std::size_t KNXMSG_POS_ADDINFO_TYPE = 3;    // 0x02 = RF medium information
inline constexpr std::size_t KNXMSG_POS_ADDINFO_BLKLEN = 4;  // 8
inline constexpr std::size_t KNXMSG_POS_RF_INFO = 5;
inline constexpr std::size_t KNXMSG_POS_SN_DOA = 6;          // serial number or domain address, 6 bytes
inline constexpr std::size_t KNXMSG_POS_LFN = 12;            // 0xFF when the stack sends
inline constexpr std::size_t KNXMSG_POS_CTRL1 = 13;
inline constexpr std::size_t KNXMSG_POS_CTRL2 = 14;
inline constexpr std::size_t KNXMSG_POS_SRC = 15;            // high byte first
inline constexpr std::size_t KNXMSG_POS_DST = 17;            // address, or the connection number near the AL
inline constexpr std::size_t KNXMSG_POS_L = 19;              // TPDU length less its first byte
inline constexpr std::size_t KNXMSG_POS_TPCI = 20;
inline constexpr std::size_t KNXMSG_POS_APCI = 21;
inline constexpr std::size_t KNXMSG_POS_DATA = 22;
inline constexpr std::size_t KNXMSG_POS_MEDIUM = 76;         // 2 once handed to the RF link

inline constexpr std::size_t KNXMSG_SN_DOA_SIZE = 6;
inline constexpr std::uint8_t KNXMSG_ADDINFO_RF_LEN = 10;
inline constexpr std::uint8_t KNXMSG_ADDINFO_RF_TYPE = 0x02;
inline constexpr std::uint8_t KNXMSG_ADDINFO_RF_BLKLEN = 8;
inline constexpr std::uint8_t KNXMSG_MEDIUM_RF = 2;
// Frames with control fields have the length 20 + L.
inline constexpr std::uint8_t KNXMSG_LEN_BASE = 20;
// A received frame fills bytes 1 to 77 at most; a frame to be sent stays clear of the medium tag.
inline constexpr std::uint8_t KNXMSG_LEN_MAX_RECEIVED = 77;
inline constexpr std::uint8_t KNXMSG_LEN_MAX_SEND = 75;

// The reserved slot keeps control field 1 at byte 13, with or without additional information.
static_assert(KNXMSG_POS_ADDINFO_LEN + 1 + KNXMSG_ADDINFO_RF_LEN == KNXMSG_POS_CTRL1);
static_assert(KNXMSG_POS_ADDINFO_BLKLEN + 1 + KNXMSG_ADDINFO_RF_BLKLEN == KNXMSG_POS_CTRL1);
static_assert(KNXMSG_POS_SN_DOA + KNXMSG_SN_DOA_SIZE == KNXMSG_POS_LFN);
static_assert(KNXMSG_POS_LFN + 1 == KNXMSG_POS_CTRL1 && KNXMSG_POS_CTRL1 + 1 == KNXMSG_POS_CTRL2);
static_assert(KNXMSG_POS_CTRL2 + 1 == KNXMSG_POS_SRC && KNXMSG_POS_SRC + 2 == KNXMSG_POS_DST);
static_assert(KNXMSG_POS_DST + 2 == KNXMSG_POS_L && KNXMSG_POS_L + 1 == KNXMSG_POS_TPCI);
static_assert(KNXMSG_POS_TPCI + 1 == KNXMSG_POS_APCI && KNXMSG_POS_APCI + 1 == KNXMSG_POS_DATA);
static_assert(KNXMSG_LEN_BASE == KNXMSG_POS_TPCI, "length 20 + L counts bytes 1 to 20 + L");
static_assert(KNXMSG_LEN_MAX_SEND < KNXMSG_POS_MEDIUM && KNXMSG_POS_MEDIUM < KNXMSG_SIZE);
static_assert(KNXMSG_LEN_MAX_RECEIVED + 1 == KNXMSG_SIZE);

// A layer drops a message by freeing it: length 0.
inline void KnxMsg_Free(std::uint8_t* pMsg) { pMsg[KNXMSG_POS_LEN] = 0; }
// Traces why a layer refuses a message and frees it; false, the refusing layer's result.
bool_t KnxMsg_Reject(std::uint8_t* pMsg, const char* sTrace);
// Addresses in a message (source, destination) stand high byte first.
inline std::uint16_t KnxMsg_GetAddr(const std::uint8_t* pMsg, std::size_t nPos)
{
    return static_cast<std::uint16_t>(pMsg[nPos] << 8 | pMsg[nPos + 1]);
}
inline void KnxMsg_SetAddr(std::uint8_t* pMsg, std::size_t nPos, std::uint16_t nAddr)
{
    pMsg[nPos] = static_cast<std::uint8_t>(nAddr >> 8);
    pMsg[nPos + 1] = static_cast<std::uint8_t>(nAddr);
}

// Message codes: the cEMI codes on the link and local-management side, the stack's own between
// the layers.
enum : std::uint8_t {
    MC_L_RAW_REQ = 0x10,
    MC_L_DATA_REQ = 0x11,
    MC_L_SERVICE_IND = 0x20,
    MC_N_DATA_INDIVIDUAL_REQ = 0x21,
    MC_N_DATA_GROUP_REQ = 0x22,
    MC_N_DATA_SYSTEMBROADCAST_REQ = 0x27,
    MC_L_DATA_IND = 0x29,
    MC_L_BUSMON_IND = 0x2B,
    MC_N_DATA_BROADCAST_REQ = 0x2C,
    MC_L_RAW_IND = 0x2D,
    MC_L_DATA_CON = 0x2E,
    MC_L_RAW_CON = 0x2F,
    MC_T_DATA_GROUP_REQ = 0x32,
    MC_T_DATA_GROUPADDR_REQ = 0x33,
    MC_N_DATA_GROUP_IND = 0x3A,
    MC_N_DATA_GROUP_CON = 0x3E,
    MC_T_DATA_CONNECTED_REQ = 0x41,
    MC_N_DATA_SYSTEMBROADCAST_CON = 0x45,
    MC_T_DATA_SYSTEMBROADCAST_REQ = 0x47,
    MC_N_DATA_INDIVIDUAL_IND = 0x49,
    MC_T_DATA_INDIVIDUAL_REQ = 0x4A,
    MC_N_DATA_SYSTEMBROADCAST_IND = 0x4B,
    MC_T_DATA_BROADCAST_REQ = 0x4C,
    MC_N_DATA_BROADCAST_IND = 0x4D,
    MC_N_DATA_INDIVIDUAL_CON = 0x4E,
    MC_N_DATA_BROADCAST_CON = 0x4F,
    MC_T_DATA_GROUP_IND = 0x7A,
    MC_T_DATA_GROUP_CON = 0x7E,
    MC_M_USER_DATA_INDIVIDUAL_REQ = 0x81,
    MC_M_USER_DATA_CONNECTED_REQ = 0x82,
    MC_T_DATA_SYSTEMBROADCAST_CON = 0x83,
    MC_T_CONNECT_IND = 0x85,
    MC_T_CONNECT_CON = 0x86,
    MC_T_DISCONNECT_IND = 0x87,
    MC_T_DISCONNECT_CON = 0x88,
    MC_T_DATA_CONNECTED_IND = 0x89,
    MC_T_DATA_SYSTEMBROADCAST_IND = 0x8B,
    MC_T_DATA_BROADCAST_IND = 0x8D,
    MC_T_DATA_CONNECTED_CON = 0x8E,
    MC_T_DATA_BROADCAST_CON = 0x8F,
    MC_T_DATA_INDIVIDUAL_IND = 0x94,
    MC_T_DATA_INDIVIDUAL_CON = 0x9C,
    MC_M_USER_DATA_CONNECTED_CON = 0xD1,
    MC_M_USER_DATA_CONNECTED_IND = 0xD2,
    MC_M_CONNECT_IND = 0xD5,
    MC_M_DISCONNECT_IND = 0xD7,
    MC_M_USER_DATA_INDIVIDUAL_IND = 0xD9,
    MC_M_USER_DATA_INDIVIDUAL_CON = 0xDE,
    MC_MEDIA_REQ = 0xE1,
    MC_MEDIA_IND = 0xE2,
    MC_M_RESET_IND = 0xF0,
    MC_M_RESET_REQ = 0xF1,
    MC_M_PROPWRITE_CON = 0xF5,
    MC_M_PROPWRITE_REQ = 0xF6,
    MC_M_PROPINFO_IND = 0xF7,
    MC_M_FUNCPROPCOMMAND_REQ = 0xF8,
    MC_M_FUNCPROPSTATEREAD_REQ = 0xF9,
    MC_M_FUNCPROPCOMMAND_CON = 0xFA,
    MC_M_PROPREAD_CON = 0xFB,
    MC_M_PROPREAD_REQ = 0xFC,
};

// Frees the three buffers.
bool_t KnxMsg_Init();
// True when the up, down and delayed buffers are all free.
bool_t KnxMsg_IsIdle();
// One pass: the up and the down direction each move one message by one layer.
void KnxMsg_Process();

// Copies a whole message into the down buffer; false when it is taken or the message is unusable.
bool_t KnxMsg_WriteUserMsg(const std::uint8_t* pBuffer);
// The delayed buffer for building a message in place, or null when it is taken.
std::uint8_t* KnxMsg_GetDelayedDnBufferFree();
// The delayed buffer while it holds a message, or null.
std::uint8_t* KnxMsg_GetDelayedDnBufferUsed();
// Schedules a message for sending nTimeMs from now; pBuffer may be the delayed buffer itself.
bool_t KnxMsg_WriteDelayedDnMsg(const std::uint8_t* pBuffer, std::uint32_t nTimeMs);
void KnxMsg_CancelDelayedDnMsg();

// What the dispatch calls in the other layers, from the medium up to management and the host
// side. The stack connects the real table before KnxMsg_Init; tests install a table of fakes,
// null restores the connected one. KnxMsg_Init leaves the installed table alone.
// Results of writers towards the host (pfnHDisWriteTllData).
enum : std::uint8_t { HDIS_WRITE_DONE = 0, HDIS_WRITE_BUSY = 1, HDIS_WRITE_ERROR = 2 };
struct TAG_KNX_MSG_LAYERS {
    bool_t (*pfnTlcGetUpFrame)(std::uint8_t* pBufferUp);
    bool_t (*pfnMDisRead)(std::uint8_t* pBuffer);
    bool_t (*pfnHDisReadTllData)(std::uint8_t* pBuffer);
    bool_t (*pfnNlOnUpFrame)(std::uint8_t* pBufferUp);
    bool_t (*pfnTlgOnUpFrame)(std::uint8_t* pBufferUp);
    bool_t (*pfnTlcOnUpFrame)(std::uint8_t* pBufferUp);
    void (*pfnAlOnUpFrame)(std::uint8_t* pBufferUp);
    void (*pfnMgmOnUpFrame)(std::uint8_t* pBufferUp);
    bool_t (*pfnTlcInit)();

    bool_t (*pfnTlcGetDownFrame)(std::uint8_t* pBufferDn);
    bool_t (*pfnTlcIsWaiting)();
    bool_t (*pfnMgmGetDownFrame)(std::uint8_t* pBufferDn);
    bool_t (*pfnMgmIsIdle)();
    bool_t (*pfnAlGetDownFrame)(std::uint8_t* pBufferDn);
    std::uint8_t (*pfnMDisWrite)(std::uint8_t* pBuffer);
    bool_t (*pfnMDisIsSendBufferFree)();
    bool_t (*pfnNlOnDownFrame)(std::uint8_t* pBufferDn);
    bool_t (*pfnTlgOnDownFrame)(std::uint8_t* pBufferDn);
    bool_t (*pfnHDisWillAcceptFrame)(const std::uint8_t* pBuffer);
    std::uint8_t (*pfnHDisWriteTllData)(std::uint8_t* pBuffer);
    bool_t (*pfnTlcOnDownFrame)(std::uint8_t* pBufferDn);
    void (*pfnMgmOnDownFrame)(std::uint8_t* pBufferDn);

    std::uint8_t (*pfnCallAppEntry)(std::uint16_t nCode, void* pData);
    std::uint16_t (*pfnGetIndAddr)();
};

void KnxMsg_Connect(const TAG_KNX_MSG_LAYERS& sLayers);
// The connected table of the real layers.
const TAG_KNX_MSG_LAYERS& KnxMsg_GetRealLayers();
void KnxMsg_SetLayersForTest(const TAG_KNX_MSG_LAYERS* pLayers);
// The buffers themselves, for tests that inspect or plant messages.
std::uint8_t* KnxMsg_GetUpBufferForTest();
std::uint8_t* KnxMsg_GetDnBufferForTest();
