#pragma once

#include "FwkDefs.h"
#include "PfiVmm.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <utility>

// Putting image files on disk, for PfiVmm only: at once, or, once the writer runs, on a thread
// of its own beside the main loop, in the order they were handed over. The stores' stamps are
// read and written under the writer's lock, since the thread fills them in. The writer's
// public side (start, stop, wait, failures) is declared in PfiVmm.h.

// A buffer whose pages are mapped for it alone, not taken from the heap: an image's copy and
// its file's 235 kB text, made now and then, would otherwise keep the heap that large between
// writes.
class PfiVmmWrite_Pages {
public:
    explicit PfiVmmWrite_Pages(std::size_t nCapacity);
    ~PfiVmmWrite_Pages();
    PfiVmmWrite_Pages(PfiVmmWrite_Pages&& other) noexcept;
    PfiVmmWrite_Pages(const PfiVmmWrite_Pages&) = delete;
    PfiVmmWrite_Pages& operator=(const PfiVmmWrite_Pages&) = delete;
    PfiVmmWrite_Pages& operator=(PfiVmmWrite_Pages&&) = delete;

    // False when the pages could not be had or an append did not fit.
    bool_t IsValid() const { return m_pData != nullptr && !m_bOverflow; }
    void Append(const void* pBytes, std::size_t nLength);
    // Room for nLength more bytes, written by the caller, or null when they do not fit.
    char* Reserve(std::size_t nLength);
    const char* Data() const { return m_pData; }
    std::size_t Size() const { return m_nSize; }

private:
    char* m_pData = nullptr;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0;
    bool_t m_bOverflow = false;
};

// The static key an image is stored under.
using PfiVmmWrite_Key = std::array<std::uint8_t, 16>;

// An image handed over for its file: a copy of its bytes, what the file's text says about them,
// and the key it is stored under (wiped with the copy). The text is made where the file is
// written, on the writer's thread once it runs: the main loop only copies the image.
struct PfiVmmWrite_Image {
    std::string sType;
    std::uint32_t nBaseRef;
    PfiVmmWrite_Pages bytes;
    PfiVmmWrite_Key pKey;

    // The parts, copied one after the other, make up nSize bytes.
    PfiVmmWrite_Image(std::string sImageType, std::uint32_t nImageBaseRef, std::initializer_list<PfiVmm_Part> parts,
                      std::size_t nSize, const PfiVmmWrite_Key& pImageKey)
        : sType(std::move(sImageType)), nBaseRef(nImageBaseRef), bytes(nSize), pKey(pImageKey)
    {
        for (const PfiVmm_Part& sPart : parts) {
            bytes.Append(sPart.pBytes, sPart.nSize);
        }
    }
    PfiVmmWrite_Image(PfiVmmWrite_Image&&) = default;
    ~PfiVmmWrite_Image() { pKey.fill(0); }
};

// The file's whole text for an image (PfiVmm): the signature object with the encrypted image as
// hex lines. Any thread.
PfiVmmWrite_Pages PfiVmm_MakeText(const PfiVmmWrite_Image& image);

// Puts the image's text on disk as sPath: a new file beside it, synced, renamed over it, and
// the directory sDirectory ("" the working one) synced. Without the writer this happens now and
// the result is the file's; with it, the image is queued and the result is true. *pStamp (if
// given) follows the file: pending until written, then its identity, or failed.
bool_t PfiVmmWrite_Put(std::string sPath, std::string sDirectory, PfiVmmWrite_Image image, PfiVmm_FileStamp* pStamp);
// A write refused before it was handed over: the stamp matches no file and counts as failed.
void PfiVmmWrite_Refuse(PfiVmm_FileStamp* pStamp);
// Returns once no write of sPath is queued or under way, so a read sees the newest file.
void PfiVmmWrite_WaitForPath(const std::string& sPath);
// Fills the stamp from a file just read (null: one that matches no file).
void PfiVmmWrite_SetStamp(PfiVmm_FileStamp* pStamp, const struct stat* pStat);
// The stamp as it stands, taken under the lock.
PfiVmm_FileStamp PfiVmmWrite_CopyStamp(const PfiVmm_FileStamp& sStamp);
