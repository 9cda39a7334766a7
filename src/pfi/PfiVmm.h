#pragma once

#include "FwkDefs.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <ctime>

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
// An image file's identity as its store last loaded or wrote it: a file written or replaced
// since differs in inode, size or times (a rename alone changes the change time). The default
// matches no file. Read and changed only through the functions below.
struct PfiVmm_FileStamp {
    dev_t nDev = 0;
    ino_t nIno = 0;
    off_t nSize = -1;
    timespec sModified{};
    timespec sChanged{};
    // The store's writes handed to the writer and not yet on disk.
    std::uint32_t nPending = 0;
    // The store's last write failed, or was dropped after an earlier one failed: its next
    // write-back must write the file even if nothing changed since.
    bool_t bFailed = false;
};

// Loads one file into pBuffer, which holds exactly nStoreSize bytes: the file must declare and
// carry that many. pBuffer is written only when the result is eOK, and *pStamp (if given) is
// then the file's stamp, else one that matches no file. An invalid file is copied to
// "<name>.rejected" before its store's next write-back can replace it.
PfiVmm_ReadResult PfiVmm_Read(const char* sName, std::uint8_t* pBuffer, std::uint32_t nStoreSize,
                              PfiVmm_FileStamp* pStamp = nullptr);
// For inspection tools: loads the file at sPath, whatever its name, as an image of type sType
// ("Mem_KnxRw", say), and never keeps a rejected copy. Unlike PfiVmm_Read, a file whose only
// fault is its checksum still fills pBuffer (eFAILURE with *pbOnlyChecksum set).
PfiVmm_ReadResult PfiVmm_Inspect(const char* sPath, const char* sType, std::uint8_t* pBuffer, std::uint32_t nStoreSize,
                                 bool_t* pbOnlyChecksum);
// The image type a file declares ("type" in its signature object); empty when it declares none.
std::string PfiVmm_DeclaredType(const char* sPath);
// Writes one image file; *pStamp (if given) is then the new file's stamp, or on failure one
// that matches no file. With the writer running, the image is copied and queued, and the
// writer makes the file's text: the result only says it was queued, and a failure shows later
// (PfiVmm_TakeWriteFailure).
bool_t PfiVmm_WriteFile(const char* sName, const std::uint8_t* pSource, std::uint32_t nBaseRef, std::uint32_t nSize,
                        PfiVmm_FileStamp* pStamp = nullptr);
// One piece of an image that lies in pieces, such as the read-write image's two segments.
struct PfiVmm_Part {
    const std::uint8_t* pBytes;
    std::uint32_t nSize;
};
// The same for an image in pieces, written one after the other: no copy of the whole is made
// before the image's own copy.
bool_t PfiVmm_WriteFile(const char* sName, std::initializer_list<PfiVmm_Part> parts, std::uint32_t nBaseRef,
                        PfiVmm_FileStamp* pStamp = nullptr);
// True while the store of the stamp holds at least what the file under that name holds: its
// own writes are still queued, or the file is still the one it loaded or wrote last (a store
// that has not changed since then).
bool_t PfiVmm_IsFile(const char* sName, const PfiVmm_FileStamp& sStamp);
// Whether the store's last write failed or was dropped (see PfiVmm_FileStamp::bFailed).
bool_t PfiVmm_WriteFailed(const PfiVmm_FileStamp& sStamp);

// The image writer: a thread that puts image files on disk beside the main loop, in the order
// they were written, so a write-back costs the loop a copy of the image, not the encryption,
// the text or the disk's syncs. When one file fails, the writes queued behind it are dropped
// rather than written (a status byte "saved" must never reach the disk after an image that did
// not), their stores count as failed, and the failure waits for the main loop, whose wait it
// ends. Until the loop has taken it, further writes are refused the same way.
void PfiVmm_StartWriter();
// Waits for every queued write, then ends the thread; false when a failure was not taken.
bool_t PfiVmm_StopWriter();
// Waits until every queued write is on disk or dropped; false when a failure was not taken.
bool_t PfiVmm_WaitWrites();
bool_t PfiVmm_HasWriteFailure();
// True once for each time queued writes failed since it was last asked.
bool_t PfiVmm_TakeWriteFailure();
// Tests: while held, the writer takes no write from its queue.
void PfiVmm_HoldWritesForTest(bool_t bHold);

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
