#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Memory image files: one JSON text per store with a "TvImg" signature object, the image as
// AES-encrypted hexadecimal lines and a CRC-16 of the plain image. The key is derived from
// the machine identity, so an image copied to another machine does not decrypt.
// Files live in the image directory (the working directory unless set) and are replaced
// atomically: a new file is written beside the old one, flushed and renamed over it.

enum PfiVmm_ReadResult : std::uint8_t {
    eOK = 0,              // image loaded
    eFILE_NOT_FOUND = 1,  // no file: the caller keeps its defaults, not an error
    eFAILURE = 2,         // file present but invalid: the caller keeps its defaults and fails
};

inline constexpr std::uint16_t PFI_VMM_MASK_VERSION = 0x27B0;

// Begins the cipher's set-up beside the start (a thread of its own); the first image that
// needs the cipher waits for it (PfiVmm_Init).
void PfiVmm_BeginInit();
bool_t PfiVmm_Init();
// Loads one file into pBuffer, which holds exactly nStoreSize bytes: the file must declare and
// carry that many. pBuffer is written only when the result is eOK. An invalid file is copied
// to "<name>.rejected" before its store's next write-back can replace it.
PfiVmm_ReadResult PfiVmm_Read(const char* sName, std::uint8_t* pBuffer, std::uint32_t nStoreSize);
// For inspection tools: loads the file at sPath, whatever its name, as an image of type sType
// ("Mem_KnxRw", say), and never keeps a rejected copy. Unlike PfiVmm_Read, a file whose only
// fault is its checksum still fills pBuffer (eFAILURE with *pbOnlyChecksum set).
PfiVmm_ReadResult PfiVmm_Inspect(const char* sPath, const char* sType, std::uint8_t* pBuffer, std::uint32_t nStoreSize,
                                 bool_t* pbOnlyChecksum);
// The image type a file declares ("type" in its signature object); empty when it declares none.
std::string PfiVmm_DeclaredType(const char* sPath);
bool_t PfiVmm_WriteFile(const char* sName, const std::uint8_t* pSource, std::uint32_t nBaseRef, std::uint32_t nSize);
// True while the file is the one this process last loaded (eOK) or wrote under that name:
// nobody has written or replaced it since, so a store that has not changed since still holds
// what the file holds and need not read it again.
bool_t PfiVmm_IsUnchanged(const char* sName);

// The hexadecimal value of one digit, either case; 0xFF for anything else.
std::uint8_t PfiVmm_HexChar(char c);

// Directory of the image files; null or "" is the working directory.
void PfiVmm_SetDirectory(const char* sDir);
// Whether invalid files are copied aside (on by default; inspection tools turn it off).
void PfiVmm_SetKeepRejected(bool_t bKeep);
// Fuzzing: an image file read again with unchanged content is not decoded again.
void PfiVmm_SetReadMemoForTest(bool_t bMemo);
// File the machine key is derived from (default "/etc/machine-id", or the environment's
// VARDO_MACHINE_ID_FILE). Setting it makes the next operation derive the key anew.
void PfiVmm_SetMachineIdFile(const char* sPath);
