/*
 * Reads and writes application parameters described by a TAG_PAR_DESC_T. Integer, time and date
 * accessors go through ReadField and WriteField. These load the whole big-endian container with
 * KnxPrt_ReadUnion and cut the field out with the mask and offset. For writes they merge the new
 * bits in and store the container back with KnxPrt_WriteUnion, so the container's other bits
 * survive. Float, IPv4, colour and array accessors copy byte runs straight to or from memory at
 * nRef. Every public accessor except the three signed writers refuses null pointers itself with a
 * trace and false; those three pass on to the unsigned writers, which check.
 */
#include "KnxPrt.h"

#include "FwkTrace.h"
#include "KnxMem.h"

#include <bit>
#include <cstring>

namespace {

// The largest container that ReadUnion and WriteUnion accept; it matches the 32-bit value they
// build.
constexpr std::uint32_t g_cnMaxUnionSize = 4;
constexpr std::uint32_t g_cnDpt9Size = 2;
constexpr std::uint32_t g_cnIeeeSize = 4;
constexpr std::uint32_t g_cnIpv4Size = 4;
constexpr std::uint32_t g_cnColorSize = 3;

void Trace(const char* sText) { FwkTrace_Printf(stderr, "%s", sText); }

bool_t NullArgument(const char* sFunction)
{
    FwkTrace_Printf(stderr, "%s(): Null pointer\n", sFunction);
    return false;
}

// Containers of 0 bytes or more than 4 bytes are refused, which keeps the 4-byte local buffers of
// the union functions from being overrun.
bool IsUnionSizeValid(const TAG_PAR_DESC_T* psDesc)
{
    if (psDesc->nByteSize < 1 || psDesc->nByteSize > g_cnMaxUnionSize) {
        Trace("Error: invalid union size\n");
        return false;
    }
    return true;
}

// The container: nByteSize bytes at nRef, high byte first.
bool_t KnxPrt_ReadUnion(const TAG_PAR_DESC_T* psDesc, std::uint32_t* pnContainer)
{
    if (!IsUnionSizeValid(psDesc)) {
        return false;
    }
    std::uint8_t p[g_cnMaxUnionSize] = {};
    if (!KnxMem_ReadArea(psDesc->nRef, p, psDesc->nByteSize)) {
        return false;
    }
    std::uint32_t n = 0;
    // Each byte shifts the earlier ones up by 8, so bytes 12 34 56 with size 3 give 0x123456. A
    // container shorter than 4 bytes leaves the high bits 0.
    for (std::uint32_t i = 0; i < psDesc->nByteSize; ++i) {
        n = n << 8 | p[i];
    }
    *pnContainer = n;
    return true;
}

bool_t KnxPrt_WriteUnion(const TAG_PAR_DESC_T* psDesc, std::uint32_t nContainer)
{
    if (!IsUnionSizeValid(psDesc)) {
        return false;
    }
    std::uint8_t p[g_cnMaxUnionSize] = {};
    // Fills from the last byte backwards, low byte of the value first, so 0x123456 with size 3
    // stores 12 34 56. Value bits above the container size are dropped.
    for (std::uint32_t i = psDesc->nByteSize; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(nContainer);
        nContainer >>= 8;
    }
    return KnxMem_WriteLoadedArea(psDesc->nRef, p, psDesc->nByteSize);
}

// The field's bits moved down to bit 0 (none when the offset lies beyond 32 bits).
std::uint32_t ShiftDown(std::uint32_t nBits, std::uint8_t nOffset) { return nOffset >= 32 ? 0 : nBits >> nOffset; }
// Guarded like ShiftDown, since shifting a 32-bit value by 32 or more is undefined in C++.
std::uint32_t ShiftUp(std::uint32_t nBits, std::uint8_t nOffset) { return nOffset >= 32 ? 0 : nBits << nOffset; }

// Loads the whole container and returns the masked bits shifted down to bit 0. For example, mask
// 0x0F0 with offset 4 on container 0x5C3 gives 0xC.
bool_t ReadField(const TAG_PAR_DESC_T* psDesc, std::uint32_t* pnValue)
{
    std::uint32_t nContainer = 0;
    if (!KnxPrt_ReadUnion(psDesc, &nContainer)) {
        return false;
    }
    *pnValue = ShiftDown(nContainer & psDesc->nBitMask, psDesc->nBitOffset);
    return true;
}

// Read-modify-write of the container: bits outside the mask keep their stored value, and value
// bits that land outside the mask are dropped. Writing 0x1C into mask 0x0F0 at offset 4 stores
// only 0xC. A failing read stops the write.
bool_t WriteField(const TAG_PAR_DESC_T* psDesc, std::uint32_t nValue)
{
    std::uint32_t nContainer = 0;
    if (!KnxPrt_ReadUnion(psDesc, &nContainer)) {
        return false;
    }
    nContainer = (nContainer & ~psDesc->nBitMask) | (ShiftUp(nValue, psDesc->nBitOffset) & psDesc->nBitMask);
    return KnxPrt_WriteUnion(psDesc, nContainer);
}

// A field narrower than the result has its top bit copied into every result bit above it.
bool_t ReadSignedField(const TAG_PAR_DESC_T* psDesc, std::uint32_t nWidthMask, std::uint32_t* pnValue)
{
    std::uint32_t nValue = 0;
    if (!ReadField(psDesc, &nValue)) {
        return false;
    }
    // The mask moved down to bit 0 gives the field's width. A field as wide as the result, or
    // wider, gets no extension.
    const std::uint32_t nFieldBits = ShiftDown(psDesc->nBitMask, psDesc->nBitOffset);
    if (nFieldBits < nWidthMask) {
        // The field's highest bit is its sign. With mask 0x0F and width 0xFF, nTop is 8; value 0xC
        // has it set, so ~0xF is ORed in and the & 0xFF leaves 0xFC, which the 8-bit caller reads
        // as -4. A zero mask gives nTop 0 and no extension.
        const std::uint32_t nTop = std::bit_floor(nFieldBits);
        if ((nValue & nTop) != 0) {
            nValue |= ~(nTop | (nTop - 1));
        }
    }
    *pnValue = nValue & nWidthMask;
    return true;
}

// Reads nSize bytes at nRef unchanged, with no container size check and no field mask.
bool_t ReadBytes(const TAG_PAR_DESC_T* psDesc, std::uint8_t* pData, std::uint32_t nSize)
{
    return KnxMem_ReadArea(psDesc->nRef, pData, nSize);
}

bool_t WriteBytes(const TAG_PAR_DESC_T* psDesc, const std::uint8_t* pData, std::uint32_t nSize)
{
    return KnxMem_WriteLoadedArea(psDesc->nRef, pData, nSize);
}

}  // namespace

// Field bits above the low 8 are dropped by the cast to the result type; the 16-bit reader drops
// bits above 16 the same way.
bool_t KnxPrt_ReadUint8(const TAG_PAR_DESC_T* psDesc, std::uint8_t* pnValue)
{
    if (psDesc == nullptr || pnValue == nullptr) {
        return NullArgument("KnxPrt_ReadUint8");
    }
    std::uint32_t n = 0;
    if (!ReadField(psDesc, &n)) {
        return false;
    }
    *pnValue = static_cast<std::uint8_t>(n);
    return true;
}

bool_t KnxPrt_ReadSint8(const TAG_PAR_DESC_T* psDesc, std::int8_t* pnValue)
{
    if (psDesc == nullptr || pnValue == nullptr) {
        return NullArgument("KnxPrt_ReadSint8");
    }
    std::uint32_t n = 0;
    // The field is sign-extended from its own top bit to 8 bits, so a 4-bit field holding 1111
    // reads as -1.
    if (!ReadSignedField(psDesc, 0xFF, &n)) {
        return false;
    }
    *pnValue = static_cast<std::int8_t>(n);
    return true;
}

bool_t KnxPrt_ReadUint16(const TAG_PAR_DESC_T* psDesc, std::uint16_t* pnValue)
{
    if (psDesc == nullptr || pnValue == nullptr) {
        return NullArgument("KnxPrt_ReadUint16");
    }
    std::uint32_t n = 0;
    if (!ReadField(psDesc, &n)) {
        return false;
    }
    *pnValue = static_cast<std::uint16_t>(n);
    return true;
}

bool_t KnxPrt_ReadSint16(const TAG_PAR_DESC_T* psDesc, std::int16_t* pnValue)
{
    if (psDesc == nullptr || pnValue == nullptr) {
        return NullArgument("KnxPrt_ReadSint16");
    }
    std::uint32_t n = 0;
    if (!ReadSignedField(psDesc, 0xFFFF, &n)) {
        return false;
    }
    *pnValue = static_cast<std::int16_t>(n);
    return true;
}

bool_t KnxPrt_ReadUint32(const TAG_PAR_DESC_T* psDesc, std::uint32_t* pnValue)
{
    if (psDesc == nullptr || pnValue == nullptr) {
        return NullArgument("KnxPrt_ReadUint32");
    }
    return ReadField(psDesc, pnValue);
}

bool_t KnxPrt_ReadSint32(const TAG_PAR_DESC_T* psDesc, std::int32_t* pnValue)
{
    if (psDesc == nullptr || pnValue == nullptr) {
        return NullArgument("KnxPrt_ReadSint32");
    }
    std::uint32_t n = 0;
    // Sign extension happens only for fields narrower than 32 bits; a full 32-bit field is
    // reinterpreted as it stands.
    if (!ReadSignedField(psDesc, 0xFFFFFFFF, &n)) {
        return false;
    }
    *pnValue = static_cast<std::int32_t>(n);
    return true;
}

bool_t KnxPrt_ReadFloatIEEE(const TAG_PAR_DESC_T* psDesc, float* pfValue)
{
    if (psDesc == nullptr || pfValue == nullptr) {
        return NullArgument("KnxPrt_ReadFloatIEEE");
    }
    std::uint8_t p[g_cnIeeeSize];
    // Reads exactly 4 bytes at nRef whatever nByteSize says, skipping the union size check, and
    // the DPT 14 conversion decides the result.
    if (!ReadBytes(psDesc, p, sizeof p)) {
        return false;
    }
    return KnxDpt_Dpt14ToFloat32(p, pfValue);
}

bool_t KnxPrt_ReadFloatDPT9(const TAG_PAR_DESC_T* psDesc, float* pfValue)
{
    if (psDesc == nullptr || pfValue == nullptr) {
        return NullArgument("KnxPrt_ReadFloatDPT9");
    }
    // The container is a 2-byte float; any other size would read past or short of it.
    if (psDesc->nByteSize != g_cnDpt9Size) {
        Trace("KnxPrt_ReadFloatDPT9(): Invalid size\n");
        return false;
    }
    std::uint8_t p[g_cnDpt9Size];
    if (!ReadBytes(psDesc, p, sizeof p)) {
        return false;
    }
    return KnxDpt_Dpt09ToFloat32(p, pfValue);
}

bool_t KnxPrt_ReadArray(const TAG_PAR_DESC_T* psDesc, std::uint8_t* pData, std::uint32_t nBufferSize)
{
    if (psDesc == nullptr || pData == nullptr) {
        return NullArgument("KnxPrt_ReadArray");
    }
    // A container larger than the buffer is refused. A smaller one fills only the first nByteSize
    // bytes and leaves the rest of the buffer untouched.
    if (psDesc->nByteSize > nBufferSize) {
        Trace("KnxPrt_ReadArray(): Buffer too small\n");
        return false;
    }
    return ReadBytes(psDesc, pData, psDesc->nByteSize);
}

bool_t KnxPrt_ReadTimeOfDay(const TAG_PAR_DESC_T* psDesc, TAG_TIME_OF_DAY* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_ReadTimeOfDay");
    }
    std::uint32_t n = 0;
    if (!ReadField(psDesc, &n)) {
        return false;
    }
    // The field's low byte becomes DPT byte 0, so field 0x0A1E2D gives bytes 2D 1E 0A. The date
    // reader uses the opposite order.
    const std::uint8_t p[KNXDPT_SIZE_10] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                            static_cast<std::uint8_t>(n >> 16)};
    return KnxDpt_Dpt10ToTimeOfDay(p, psValue);
}

bool_t KnxPrt_ReadDate(const TAG_PAR_DESC_T* psDesc, TAG_DATE* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_ReadDate");
    }
    std::uint32_t n = 0;
    if (!ReadField(psDesc, &n)) {
        return false;
    }
    // High byte first: field 0x0A1E2D gives bytes 0A 1E 2D.
    const std::uint8_t p[KNXDPT_SIZE_11] = {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                            static_cast<std::uint8_t>(n)};
    return KnxDpt_Dpt11ToDate(p, psValue);
}

bool_t KnxPrt_ReadIpv4(const TAG_PAR_DESC_T* psDesc, TAG_IPv4* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_ReadIpv4");
    }
    std::uint8_t p[g_cnIpv4Size];
    if (!ReadBytes(psDesc, p, sizeof p)) {
        return false;
    }
    *psValue = {p[0], p[1], p[2], p[3]};
    return true;
}

bool_t KnxPrt_ReadRGB(const TAG_PAR_DESC_T* psDesc, TAG_RGB* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_ReadRGB");
    }
    // The descriptor's type must match, so the RGB reader on an HSV parameter fails without
    // reading memory.
    if (psDesc->nParType != PRT_RGB_COLOR) {
        Trace("KnxPrt_ReadRGB: trying to read non RGB color type as RGB color");
        return false;
    }
    std::uint8_t p[g_cnColorSize];
    if (!ReadBytes(psDesc, p, sizeof p)) {
        return false;
    }
    *psValue = {p[0], p[1], p[2]};
    return true;
}

bool_t KnxPrt_ReadHSV(const TAG_PAR_DESC_T* psDesc, TAG_HSV* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_ReadHSV");
    }
    if (psDesc->nParType != PRT_HSV_COLOR) {
        Trace("KnxPrt_ReadHSV: trying to read non HSV color type as HSV color");
        return false;
    }
    std::uint8_t p[g_cnColorSize];
    if (!ReadBytes(psDesc, p, sizeof p)) {
        return false;
    }
    *psValue = {p[0], p[1], p[2]};
    return true;
}

bool_t KnxPrt_WriteUint8(const TAG_PAR_DESC_T* psDesc, std::uint8_t nValue)
{
    if (psDesc == nullptr) {
        return NullArgument("KnxPrt_WriteUint8");
    }
    return WriteField(psDesc, nValue);
}

// The two's complement bit pattern is written, and WriteField keeps only the masked bits. So -1
// into a 4-bit field stores 1111, which KnxPrt_ReadSint8 gives back as -1.
bool_t KnxPrt_WriteSint8(const TAG_PAR_DESC_T* psDesc, std::int8_t nValue)
{
    return KnxPrt_WriteUint8(psDesc, static_cast<std::uint8_t>(nValue));
}

bool_t KnxPrt_WriteUint16(const TAG_PAR_DESC_T* psDesc, std::uint16_t nValue)
{
    if (psDesc == nullptr) {
        return NullArgument("KnxPrt_WriteUint16");
    }
    return WriteField(psDesc, nValue);
}

bool_t KnxPrt_WriteSint16(const TAG_PAR_DESC_T* psDesc, std::int16_t nValue)
{
    return KnxPrt_WriteUint16(psDesc, static_cast<std::uint16_t>(nValue));
}

bool_t KnxPrt_WriteUint32(const TAG_PAR_DESC_T* psDesc, std::uint32_t nValue)
{
    if (psDesc == nullptr) {
        return NullArgument("KnxPrt_WriteUint32");
    }
    return WriteField(psDesc, nValue);
}

bool_t KnxPrt_WriteSint32(const TAG_PAR_DESC_T* psDesc, std::int32_t nValue)
{
    return KnxPrt_WriteUint32(psDesc, static_cast<std::uint32_t>(nValue));
}

bool_t KnxPrt_WriteFloatIEEE(const TAG_PAR_DESC_T* psDesc, float fValue)
{
    if (psDesc == nullptr) {
        return NullArgument("KnxPrt_WriteFloatIEEE");
    }
    // As in the reader, the bytes go to nRef with a fixed length of 4, whatever nByteSize says.
    std::uint8_t p[g_cnIeeeSize];
    KnxDpt_Float32ToDpt14(fValue, p);
    return WriteBytes(psDesc, p, sizeof p);
}

bool_t KnxPrt_WriteFloatDPT9(const TAG_PAR_DESC_T* psDesc, float fValue)
{
    if (psDesc == nullptr) {
        return NullArgument("KnxPrt_WriteFloatDPT9");
    }
    if (psDesc->nByteSize != g_cnDpt9Size) {
        Trace("KnxPrt_WriteFloatDPT9(): Invalid size\n");
        return false;
    }
    std::uint8_t p[g_cnDpt9Size];
    // A value the 2-byte float cannot hold leaves the parameter as it was.
    if (!KnxDpt_Float32ToDpt09(fValue, p)) {
        return false;
    }
    return WriteBytes(psDesc, p, sizeof p);
}

bool_t KnxPrt_WriteArray(const TAG_PAR_DESC_T* psDesc, const std::uint8_t* pData, std::uint32_t nDataSize)
{
    if (psDesc == nullptr || pData == nullptr) {
        return NullArgument("KnxPrt_WriteArray");
    }
    // Writes exactly nByteSize bytes: longer data is cut at the container size, and shorter data
    // is refused.
    if (psDesc->nByteSize > nDataSize) {
        Trace("KnxPrt_WriteArray(): Data too short\n");
        return false;
    }
    return WriteBytes(psDesc, pData, psDesc->nByteSize);
}

bool_t KnxPrt_WriteTimeOfDay(const TAG_PAR_DESC_T* psDesc, const TAG_TIME_OF_DAY* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_WriteTimeOfDay");
    }
    std::uint8_t p[KNXDPT_SIZE_10];
    // A time that the DPT 10 conversion refuses writes nothing.
    if (!KnxDpt_TimeOfDayToDpt10(psValue, p)) {
        return false;
    }
    // DPT byte 0 goes into the low byte, the inverse of KnxPrt_ReadTimeOfDay, and the result is
    // merged into the field.
    return WriteField(psDesc, static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                  static_cast<std::uint32_t>(p[2]) << 16);
}

bool_t KnxPrt_WriteDate(const TAG_PAR_DESC_T* psDesc, const TAG_DATE* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_WriteDate");
    }
    std::uint8_t p[KNXDPT_SIZE_11];
    // A year outside the date type's window leaves the parameter as it was.
    if (!KnxDpt_DateToDpt11(psValue, p)) {
        return false;
    }
    // DPT byte 0 goes into the high byte, matching KnxPrt_ReadDate.
    return WriteField(psDesc, static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
                                  static_cast<std::uint32_t>(p[2]));
}

bool_t KnxPrt_WriteIpv4(const TAG_PAR_DESC_T* psDesc, const TAG_IPv4* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_WriteIpv4");
    }
    // nIp1 is stored first at nRef, in the same order the reader fills the struct.
    const std::uint8_t p[g_cnIpv4Size] = {psValue->nIp1, psValue->nIp2, psValue->nIp3, psValue->nIp4};
    return WriteBytes(psDesc, p, sizeof p);
}

bool_t KnxPrt_WriteRGB(const TAG_PAR_DESC_T* psDesc, const TAG_RGB* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_WriteRGB");
    }
    if (psDesc->nParType != PRT_RGB_COLOR) {
        Trace("KnxPrt_WriteRGB: trying to write RGB to non RGB color param type");
        return false;
    }
    // Same type guard as KnxPrt_ReadRGB; the components are stored in R, G, B order.
    const std::uint8_t p[g_cnColorSize] = {psValue->R, psValue->G, psValue->B};
    return WriteBytes(psDesc, p, sizeof p);
}

bool_t KnxPrt_WriteHSV(const TAG_PAR_DESC_T* psDesc, const TAG_HSV* psValue)
{
    if (psDesc == nullptr || psValue == nullptr) {
        return NullArgument("KnxPrt_WriteHSV");
    }
    if (psDesc->nParType != PRT_HSV_COLOR) {
        // The system's own text for this writer names the RGB writer; kept so traces match.
        Trace("KnxPrt_WriteRGB: trying to write HSV to non HSV color param type");
        return false;
    }
    const std::uint8_t p[g_cnColorSize] = {psValue->H, psValue->S, psValue->V};
    return WriteBytes(psDesc, p, sizeof p);
}
