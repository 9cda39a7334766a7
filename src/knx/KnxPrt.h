#pragma once

#include "FwkDefs.h"
#include "KnxDpt.h"

#include <cstdint>

// Parameter access: application parameters in device memory, each described by where it lives,
// how many bytes its container has and which bits of it are the field. Integer fields are bit
// fields in a big-endian container of 1 to 4 bytes; the other types are read and written as
// described per operation. All memory access goes through the memory operations; a failed one
// makes the operation fail.

using prt_type_t = std::uint8_t;
enum : prt_type_t {
    PRT_UINT8 = 0,
    PRT_SINT8 = 1,
    PRT_UINT16 = 2,
    PRT_SINT16 = 3,
    PRT_UINT32 = 4,
    PRT_SINT32 = 5,
    PRT_FLOAT_IEEE_754 = 6,
    PRT_FLOAT_DPT_9_000 = 7,
    PRT_TEXT = 8,
    PRT_TIME_DPT_10_001 = 9,
    PRT_DATE_DPT_11_001 = 10,
    PRT_IPV4 = 11,
    PRT_RGB_COLOR = 12,
    PRT_HSV_COLOR = 13,
};

struct TAG_PAR_DESC_T {
    vmmref_t nRef;
    std::uint32_t nByteSize;   // container size in bytes
    std::uint8_t nBitOffset;   // position of the field's lowest bit in the container
    std::uint32_t nBitMask;    // the field's bits in the container, already shifted
    prt_type_t nParType;
};

struct TAG_IPv4 {
    std::uint8_t nIp1;  // first on the wire
    std::uint8_t nIp2;
    std::uint8_t nIp3;
    std::uint8_t nIp4;
};

struct TAG_RGB {
    std::uint8_t R;
    std::uint8_t G;
    std::uint8_t B;
};

struct TAG_HSV {
    std::uint8_t H;
    std::uint8_t S;
    std::uint8_t V;
};

bool_t KnxPrt_ReadUint8(const TAG_PAR_DESC_T* psDesc, std::uint8_t* pnValue);
bool_t KnxPrt_ReadSint8(const TAG_PAR_DESC_T* psDesc, std::int8_t* pnValue);
bool_t KnxPrt_ReadUint16(const TAG_PAR_DESC_T* psDesc, std::uint16_t* pnValue);
bool_t KnxPrt_ReadSint16(const TAG_PAR_DESC_T* psDesc, std::int16_t* pnValue);
bool_t KnxPrt_ReadUint32(const TAG_PAR_DESC_T* psDesc, std::uint32_t* pnValue);
bool_t KnxPrt_ReadSint32(const TAG_PAR_DESC_T* psDesc, std::int32_t* pnValue);
// 4 bytes at the reference, IEEE 754 bit pattern high byte first.
bool_t KnxPrt_ReadFloatIEEE(const TAG_PAR_DESC_T* psDesc, float* pfValue);
// A 2-byte float (DPT 9); the container must be 2 bytes.
bool_t KnxPrt_ReadFloatDPT9(const TAG_PAR_DESC_T* psDesc, float* pfValue);
// The container's bytes unchanged (texts, byte arrays); fails when they do not fit nBufferSize.
bool_t KnxPrt_ReadArray(const TAG_PAR_DESC_T* psDesc, std::uint8_t* pData, std::uint32_t nBufferSize);
// The field holds the DPT 10 bytes, byte 0 in its bits 7-0.
bool_t KnxPrt_ReadTimeOfDay(const TAG_PAR_DESC_T* psDesc, TAG_TIME_OF_DAY* psValue);
// The field holds the DPT 11 bytes, byte 0 in its bits 23-16.
bool_t KnxPrt_ReadDate(const TAG_PAR_DESC_T* psDesc, TAG_DATE* psValue);
bool_t KnxPrt_ReadIpv4(const TAG_PAR_DESC_T* psDesc, TAG_IPv4* psValue);
bool_t KnxPrt_ReadRGB(const TAG_PAR_DESC_T* psDesc, TAG_RGB* psValue);
bool_t KnxPrt_ReadHSV(const TAG_PAR_DESC_T* psDesc, TAG_HSV* psValue);

bool_t KnxPrt_WriteUint8(const TAG_PAR_DESC_T* psDesc, std::uint8_t nValue);
bool_t KnxPrt_WriteSint8(const TAG_PAR_DESC_T* psDesc, std::int8_t nValue);
bool_t KnxPrt_WriteUint16(const TAG_PAR_DESC_T* psDesc, std::uint16_t nValue);
bool_t KnxPrt_WriteSint16(const TAG_PAR_DESC_T* psDesc, std::int16_t nValue);
bool_t KnxPrt_WriteUint32(const TAG_PAR_DESC_T* psDesc, std::uint32_t nValue);
bool_t KnxPrt_WriteSint32(const TAG_PAR_DESC_T* psDesc, std::int32_t nValue);
bool_t KnxPrt_WriteFloatIEEE(const TAG_PAR_DESC_T* psDesc, float fValue);
bool_t KnxPrt_WriteFloatDPT9(const TAG_PAR_DESC_T* psDesc, float fValue);
// Writes the container's bytes from pData; fails when nDataSize is shorter than the container.
bool_t KnxPrt_WriteArray(const TAG_PAR_DESC_T* psDesc, const std::uint8_t* pData, std::uint32_t nDataSize);
bool_t KnxPrt_WriteTimeOfDay(const TAG_PAR_DESC_T* psDesc, const TAG_TIME_OF_DAY* psValue);
bool_t KnxPrt_WriteDate(const TAG_PAR_DESC_T* psDesc, const TAG_DATE* psValue);
bool_t KnxPrt_WriteIpv4(const TAG_PAR_DESC_T* psDesc, const TAG_IPv4* psValue);
bool_t KnxPrt_WriteRGB(const TAG_PAR_DESC_T* psDesc, const TAG_RGB* psValue);
bool_t KnxPrt_WriteHSV(const TAG_PAR_DESC_T* psDesc, const TAG_HSV* psValue);
