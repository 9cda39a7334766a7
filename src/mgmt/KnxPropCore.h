#pragma once

#include "FwkDefs.h"

#include <cstdint>

// The property model: interface objects and their property descriptors in device memory,
// and element access by object index and property id. Keeps no state of its own.

// One property request as the front ends build it and the handlers fill it.
struct TAG_PROP_REQ {
    std::uint8_t nObjectIdx;       // 255 = no such object
    std::uint16_t nPropId;
    bool_t bWrite;
    std::uint16_t nStartIdx;       // 0 addresses the current element count
    std::uint8_t nNoElem;
    std::uint8_t nDataLengthIn;
    const std::uint8_t* pElementsIn;
    std::uint8_t nDataLengthOut;
    std::uint8_t* pElementsOut;
    std::uint8_t nCurAccess;       // requester's level, 0 = highest
    std::uint8_t nReturnCode;      // PROP_RC_..., 0 = none
    std::uint8_t nSecurity;
    std::uint8_t nMaxDataInResp;
    std::uint8_t* pFrame;          // the request message, or null (cEMI)
    vmmref_t nPropRef;             // descriptor reference
    bool_t bWriteEn;
    std::uint8_t nDataType;
    std::uint16_t nMaxElem;
    std::uint8_t nAccess;          // read level high nibble, write level low nibble
    std::uint8_t nFlags;           // PROP_FLAG_...
    std::uint16_t nDptMain;
    std::uint16_t nDptSub;
    std::uint16_t nAccSecOff;
    std::uint16_t nAccSecOn;
};

// Result codes of a request.
enum : std::uint8_t {
    PROP_RC_RANGE = 0x99,
    PROP_RC_UNSUPPORTED = 0xA1,
    PROP_RC_MEMORY = 0xF1,
    PROP_RC_ILLEGAL_COMMAND = 0xF2,
    PROP_RC_NO_ROOM = 0xF4,
    PROP_RC_LENGTH_ABOVE_MAX = 0xF5,
    PROP_RC_BELOW_MIN = 0xF6,
    PROP_RC_ABOVE_MAX = 0xF7,
    PROP_RC_OUT_OF_RANGE = 0xF8,
    PROP_RC_TEMP_NOT_WRITABLE = 0xF9,
    PROP_RC_READ_ONLY = 0xFB,
    PROP_RC_ACCESS_DENIED = 0xFC,
    PROP_RC_NOT_EXIST = 0xFD,
    PROP_RC_TYPE_CONFLICT = 0xFE,
    PROP_RC_UNSPECIFIED = 0xFF,
};

// Descriptor flags.
inline constexpr std::uint8_t PROP_FLAG_WRITE_HANDLER_BEFORE = 0x01;
inline constexpr std::uint8_t PROP_FLAG_WRITE_HANDLER_AFTER = 0x02;
inline constexpr std::uint8_t PROP_FLAG_READ_HANDLER = 0x04;
inline constexpr std::uint8_t PROP_FLAG_IN_MEMORY = 0x08;
inline constexpr std::uint8_t PROP_FLAG_LENGTH_FIELD = 0x10;

inline constexpr std::uint8_t PROP_NO_OBJECT = 255;

// Element size of a property data type; 255 for a type without a fixed size.
std::uint8_t KnxPropCore_GetBytesOfType(std::uint8_t nDataType);
// Memory reference of an interface object's record; false when the object does not exist.
bool_t KnxPropCore_GetObjectRef(std::uint8_t nObjectIdx, vmmref_t* pnObjectRef);
// Descriptor reference of a property; false, traced, when it is not found.
bool_t KnxPropCore_GetPropertyRef(std::uint8_t nObjectIdx, std::uint16_t nPropId, vmmref_t* pnPropRef);
// Finds the request's descriptor and copies it into the record (code 0xFD or 0xF1 on failure).
bool_t KnxPropCore_FillPropertyDescription(TAG_PROP_REQ* pPropReq);

// The four services of a request whose object index, PID, start, count, data, access level and
// response room the caller has filled; true on success, the result code in the record otherwise.
bool_t KnxPropCore_OnPropertyValueRead(TAG_PROP_REQ* pPropReq);
bool_t KnxPropCore_OnPropertyValueWrite(TAG_PROP_REQ* pPropReq);
bool_t KnxPropCore_OnPropertyFnctCmd(TAG_PROP_REQ* pPropReq);
bool_t KnxPropCore_OnPropertyFnctRead(TAG_PROP_REQ* pPropReq);

// Index of the nInstance-th object (counting from 1) of an object type; PROP_NO_OBJECT if none.
std::uint8_t KnxPropCore_GetObjectIndex(std::uint16_t nObjectType, std::uint16_t nInstance);
// Position of a property in its object, 255 if absent.
std::uint8_t KnxPropCore_GetPropertyIndex(std::uint8_t nObjectIdx, std::uint16_t nPropId);
// Number of properties of an object, 0 when there is no such object.
std::uint8_t KnxPropCore_GetPropertyCount(std::uint8_t nObjectIdx);
// PID of the property at a position, 0 beyond the object's property count.
std::uint8_t KnxPropCore_GetPropertyId(std::uint8_t nObjectIdx, std::uint8_t nPropIndex);

// Element access by object index and property id, without access check.
bool_t KnxPropCore_GetPropertyValueById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nElement,
                                        std::uint8_t* pBuffer);
bool_t KnxPropCore_SetPropertyValueById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nElement,
                                        const std::uint8_t* pBuffer);
bool_t KnxPropCore_GetPropertyValueRefById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t nElement,
                                           vmmref_t* pnValueRef);
// Element size of the property.
bool_t KnxPropCore_GetPropertyValueLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId,
                                              std::uint8_t* pnLength);
bool_t KnxPropCore_GetPropertyMaxLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId, std::uint16_t* pnMaxElem);
// Current element count: the stored count (clipped to the maximum) or the maximum.
bool_t KnxPropCore_GetPropertyActualLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId,
                                               std::uint16_t* pnLength);
// Stores a new current element count; needs a length field and a count within the maximum.
bool_t KnxPropCore_SetPropertyActualLengthById(std::uint8_t nObjectIdx, std::uint16_t nPropId,
                                               std::uint16_t nLength);
