// Device memory: the reference-addressed segments (RO, RW user, RW system, RAM, EEPROM),
// their persistence in image files, the memory objects and the system data. Main thread only.
// Everything above this module reaches memory through these operations only.
#pragma once

#include "FwkDefs.h"

#include <cstdint>

inline constexpr vmmref_t REF_SERVICE_CONTROL = 0x23400;
inline constexpr vmmref_t REF_IND_ADDR = 0x23403;
inline constexpr vmmref_t REF_DOMAIN_ADDR = 0x23417;
inline constexpr vmmref_t REF_APP_HEADER = 0x13E86;
inline constexpr vmmref_t REF_MASTER_RESET_TABLE = 0x186;
inline constexpr vmmref_t REF_BACKUP_IND_ADDR = 0x191;
inline constexpr vmmref_t REF_SERIAL_NO = 0x243;
inline constexpr std::uint8_t KNX_DOMAIN_ADDR_SIZE = 6;
inline constexpr std::uint8_t KNX_SERIAL_NO_SIZE = 6;

// The header at the start of the application program.
struct TAG_APP_HEADER_T {
    std::uint8_t pKey[4];
    std::uint8_t nDmStackType;
    std::uint8_t nTvApiVersion;
    std::uint8_t nObjCountExt;
    std::uint8_t nReserved;
    vmmref_t nRefAppEntry;
    vmmref_t nRefObjRefListExt;
    vmmref_t nRefObjTypeListExt;
};

// What memory tells the layers above it, connected by the stack before KnxMem_Init.
// Unconnected, nothing above hears of it and production mode is closed.
struct TAG_KNX_MEM_HOOKS {
    // A master reset at start asks for a device restart.
    void (*pfnRestartDevice)(std::uint8_t nRestartType);
    // The tables changed (start, master reset): rebuild what is derived from them.
    bool_t (*pfnTablesInit)();
    // The tables are about to be cleared.
    bool_t (*pfnTablesOnUnload)();
    // The individual or the domain address was set.
    void (*pfnIndAddrSet)(std::uint16_t* pnIndAddr);
    void (*pfnDomainAddrSet)(std::uint8_t* pDomainAddr);
    // Production mode opens the read-only segment to writes.
    bool_t (*pfnIsProdModeAccessible)(vmmref_t nRef, std::uint32_t nSize);
};
void KnxMem_Connect(const TAG_KNX_MEM_HOOKS& sHooks);

// Stack start: loads the images and decides on the status byte (continue, rebuild the
// checksums, or master reset with a restart).
bool_t KnxMem_Init();
// The start's decision on the status byte: true when memory is reset. Changes that were not
// written back (or a failed write-back) leave the last complete images on disk, since they are
// replaced atomically; only when one of them is missing or invalid is memory reset.
// bImagesValid: the read-write image loaded and no image was invalid.
bool_t KnxMem_StartNeedsMasterReset(std::uint8_t nStatus, bool_t bImagesValid);
// Writes back pending read-write memory and releases the RAM segment.
bool_t KnxMem_Close();
// Writes back now and waits until the images are on disk (power failure, applications).
bool_t KnxMem_Flush();
// Writes back only when there are unsaved changes: the orderly quit path.
bool_t KnxMem_FlushPending();

bool_t KnxMem_ReadByte(vmmref_t nRef, std::uint8_t* pnByte);
std::uint8_t KnxMem_GetByte(vmmref_t nRef);
bool_t KnxMem_ReadArea(vmmref_t nRef, std::uint8_t* pData, std::uint32_t nSize);
bool_t KnxMem_ReadUint16(vmmref_t nRef, std::uint16_t* pnValue);
bool_t KnxMem_ReadUint32(vmmref_t nRef, std::uint32_t* pnValue);
bool_t KnxMem_ReadVmmRef(vmmref_t nRef, vmmref_t* pnValue);
bool_t KnxMem_WriteByte(vmmref_t nRef, std::uint8_t nByte);
bool_t KnxMem_WriteArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize);
bool_t KnxMem_WriteUint16(vmmref_t nRef, std::uint16_t nValue);
bool_t KnxMem_WriteUint32(vmmref_t nRef, std::uint32_t nValue);
bool_t KnxMem_WriteVmmRef(vmmref_t nRef, vmmref_t nValue);
bool_t KnxMem_WriteComplete();

// Memory objects 1-5 (tables, application, interface program) and their control blocks.
std::uint16_t KnxMem_CalcChecksum(vmmref_t nRefStart, std::uint32_t nSize);
bool_t KnxMem_SetChecksum(std::uint8_t nObjectIdx);
bool_t KnxMem_CheckChecksum(std::uint8_t nObjectIdx);
bool_t KnxMem_InitChecksum();
bool_t KnxMem_CheckAllChecksums();
// Writes outside a download (server items, property and parameter writes) that land in a
// loaded table or application renew that object's checksums at once, so that the next start
// still finds the object valid. Objects not loaded are left alone: their load completes later.
bool_t KnxMem_RenewLoadedChecksums(vmmref_t nRef, std::uint32_t nSize);
// KnxMem_WriteArea, then KnxMem_RenewLoadedChecksums over the same range.
bool_t KnxMem_WriteLoadedArea(vmmref_t nRef, const std::uint8_t* pData, std::uint32_t nSize);

// System data.
void KnxMem_GetIndAddr(std::uint8_t* pIndAddr);
// The same as one number, for callers that compare or print it.
std::uint16_t KnxMem_GetIndAddr();
bool_t KnxMem_SetIndAddr(std::uint16_t nIndAddr);
bool_t KnxMem_GetDomainAddr(std::uint8_t* pDomainAddr);
bool_t KnxMem_GetDomainAddrFast(std::uint8_t* pDomainAddr);
bool_t KnxMem_SetDomainAddr(const std::uint8_t* pDomainAddr);
bool_t KnxMem_IsDomainAddr(const std::uint8_t* pDomainAddr);
bool_t KnxMem_IsDomainAddrFast(const std::uint8_t* pDomainAddr);
void KnxMem_GetSerialNum(std::uint8_t* pSerialNum);
bool_t KnxMem_IsSerialNum(const std::uint8_t* pSerialNum);
bool_t KnxMem_GetAppHeader(TAG_APP_HEADER_T* pHeader);
bool_t KnxMem_GetAppEntryRef(vmmref_t* pnRef);

// The two halves of a master reset; with bResetIndAddr false both addresses survive.
void KnxMem_InitMasterReset(bool_t bResetIndAddr);
void KnxMem_CompleteMasterReset(bool_t bResetIndAddr);
bool_t KnxMem_ResetIa();
bool_t KnxMem_ResetLinks();
