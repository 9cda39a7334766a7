/*
 * Translates each transport connection number into its object-server number through
 * ObjSrvConnEnum, then calls the object-server core. An unknown number is traced and gives false
 * or a zero length. For CanTake and DropConnection the unknown number becomes OBJSRV_CONN_COUNT,
 * which is passed to the core as it is.
 */
#include "ObjSrvConnProt.h"

#include "FwkTrace.h"
#include "ObjSrvConnEnum.h"
#include "ObjSrvCore.h"

bool_t ObjSrvConnProt_Write(std::uint8_t* pBuffer, std::uint16_t nLength, std::uint8_t nConnNo)
{
    std::uint8_t nConnNoObjSrv = 0;
    if (!ObjSrvConnEnum_GetConnNoObjSrv(nConnNo, &nConnNoObjSrv)) {
        FwkTrace_Printf(stderr, "%s", "KnxObjSrvConnProt_Write: conn. no. not retrieved\n");
        return false;
    }
    return ObjSrv_Write(pBuffer, nLength, nConnNoObjSrv);
}

std::uint16_t ObjSrvConnProt_Read(std::uint8_t* pBuffer, std::uint8_t nConnNoToRead, std::uint8_t nMsgType)
{
    std::uint8_t nConnNoObjSrv = 0;
    if (!ObjSrvConnEnum_GetConnNoObjSrv(nConnNoToRead, &nConnNoObjSrv)) {
        FwkTrace_Printf(stderr, "%s", "KnxObjSrvConnProt_Read: conn. no. not retrieved #2\n");
        return 0;
    }
    std::uint16_t nLength = 0;
    // An answer has priority. An indication is read only when no answer was returned, so a single
    // call yields at most one message.
    if ((nMsgType & OBJSRV_MSG_RESP) != 0) {
        nLength = ObjSrv_ReadResp(pBuffer, nConnNoObjSrv);
    }
    if (nLength == 0 && (nMsgType & OBJSRV_MSG_IND) != 0) {
        nLength = ObjSrv_ReadInd(pBuffer, nConnNoObjSrv);
    }
    return nLength;
}

bool_t ObjSrvConnProt_DeleteIndicationFlags(std::uint8_t nConnNo)
{
    std::uint8_t nConnNoObjSrv = 0;
    if (!ObjSrvConnEnum_GetConnNoObjSrv(nConnNo, &nConnNoObjSrv)) {
        FwkTrace_Printf(stderr, "%s", "KnxObjSrvConnProt_DeleteIndicationFlags: conn. no. not retrieved\n");
        return false;
    }
    return ObjSrv_Api_DeleteIndicationFlags(nConnNoObjSrv);
}

namespace {

// The object-server connection of a TCP connection, or OBJSRV_CONN_COUNT.
std::uint8_t ConnNoObjSrv(std::uint8_t nConnNo)
{
    std::uint8_t nConnNoObjSrv = 0;
    // OBJSRV_CONN_COUNT marks "no such connection", since it lies one past the last valid number.
    return ObjSrvConnEnum_GetConnNoObjSrv(nConnNo, &nConnNoObjSrv) ? nConnNoObjSrv : OBJSRV_CONN_COUNT;
}

}  // namespace

bool_t ObjSrvConnProt_CanTake(std::uint8_t nConnNo) { return ObjSrv_CanTake(ConnNoObjSrv(nConnNo)); }

void ObjSrvConnProt_DropConnection(std::uint8_t nConnNo) { ObjSrv_DropConnection(ConnNoObjSrv(nConnNo)); }
