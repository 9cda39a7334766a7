#pragma once

#include "FwkDefs.h"
#include "PfiVmm.h"

#include <cstddef>
#include <string>
#include <sys/stat.h>

// Putting image files on disk, for PfiVmm only: at once, or, once the writer runs, on a thread
// of its own beside the main loop, in the order they were handed over. The stores' stamps are
// read and written under the writer's lock, since the thread fills them in. The writer's
// public side (start, stop, wait, failures) is declared in PfiVmm.h.

// An image file's whole text. Its pages are mapped for it alone, not taken from the heap: a
// 235 kB text written now and then would otherwise keep the heap that large between writes.
class PfiVmmWrite_Text {
public:
    explicit PfiVmmWrite_Text(std::size_t nCapacity);
    ~PfiVmmWrite_Text();
    PfiVmmWrite_Text(PfiVmmWrite_Text&& other) noexcept;
    PfiVmmWrite_Text(const PfiVmmWrite_Text&) = delete;
    PfiVmmWrite_Text& operator=(const PfiVmmWrite_Text&) = delete;
    PfiVmmWrite_Text& operator=(PfiVmmWrite_Text&&) = delete;

    // False when the pages could not be had or an append did not fit.
    bool_t IsValid() const { return m_pData != nullptr && !m_bOverflow; }
    void Append(const char* pText, std::size_t nLength);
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

// Puts the text on disk as sPath: a new file beside it, synced, renamed over it, and the
// directory sDirectory ("" the working one) synced. Without the writer this happens now and
// the result is the file's; with it, the text is queued and the result is true. *pStamp (if
// given) follows the file: pending until written, then its identity, or failed.
bool_t PfiVmmWrite_Put(std::string sPath, std::string sDirectory, PfiVmmWrite_Text text, PfiVmm_FileStamp* pStamp);
// A write refused before it was handed over: the stamp matches no file and counts as failed.
void PfiVmmWrite_Refuse(PfiVmm_FileStamp* pStamp);
// Returns once no write of sPath is queued or under way, so a read sees the newest file.
void PfiVmmWrite_WaitForPath(const std::string& sPath);
// Fills the stamp from a file just read (null: one that matches no file).
void PfiVmmWrite_SetStamp(PfiVmm_FileStamp* pStamp, const struct stat* pStat);
// The stamp as it stands, taken under the lock.
PfiVmm_FileStamp PfiVmmWrite_CopyStamp(const PfiVmm_FileStamp& sStamp);
