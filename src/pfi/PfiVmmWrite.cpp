#include "PfiVmmWrite.h"

#include "FwkPwrMgm.h"
#include "FwkTrace.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

struct Job {
    std::string sPath;
    std::string sDirectory;
    PfiVmmWrite_Image image;
    PfiVmm_FileStamp* pStamp;
};

// The writer's state; made at the first start and never freed, so a thread still running at
// an exit never meets a destroyed lock.
struct Writer {
    std::thread thread;
    std::condition_variable cvWork;
    std::condition_variable cvDone;
    std::deque<Job> queue;
    // The path of the write under way, empty when none is.
    std::string sBusyPath;
    bool_t bRunning = false;
    bool_t bStop = false;
    bool_t bHeld = false;
};

std::mutex m_mutex;
Writer* m_pWriter = nullptr;
// Set by the writer under the lock, read by the main loop on every pass without it.
std::atomic<bool> m_bFailure{false};

bool_t WriteAll(int fd, const char* pText, std::size_t nLength)
{
    while (nLength > 0) {
        const ssize_t n = write(fd, pText, nLength);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pText += n;
        nLength -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes a rename durable: the directory entry is on disk too.
void SyncDirectory(const std::string& sDirectory)
{
    const int fd = open(sDirectory.empty() ? "." : sDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

// The old file stays until the new one is completely on disk.
bool_t WriteNow(const Job& sJob, struct stat* pStat)
{
    const PfiVmmWrite_Pages text = sJob.image.bytes.IsValid() ? PfiVmm_MakeText(sJob.image) : PfiVmmWrite_Pages(0);
    if (!text.IsValid()) {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_WriteFile(): Writing Json file failed\n");
        return false;
    }
    const std::string sTemp = sJob.sPath + ".new";
    const int fd = open(sTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_WriteFile(): Creating Json file failed\n");
        return false;
    }
    bool_t bOk = WriteAll(fd, text.Data(), text.Size()) && fsync(fd) == 0;
    bOk = close(fd) == 0 && bOk;
    bOk = bOk && std::rename(sTemp.c_str(), sJob.sPath.c_str()) == 0;
    if (!bOk) {
        FwkTrace_Printf(stderr, "%s", "PfiVmm_WriteFile(): Writing Json file failed\n");
        std::remove(sTemp.c_str());
        return false;
    }
    SyncDirectory(sJob.sDirectory);
    // A file that cannot be looked at leaves a stamp that matches none: read again next time.
    if (stat(sJob.sPath.c_str(), pStat) != 0) {
        std::memset(pStat, 0, sizeof *pStat);
        pStat->st_size = -1;
    }
    return true;
}

void SetIdentity(PfiVmm_FileStamp* pStamp, const struct stat* pStat)
{
    const PfiVmm_FileStamp sNone;
    pStamp->nDev = pStat == nullptr ? sNone.nDev : pStat->st_dev;
    pStamp->nIno = pStat == nullptr ? sNone.nIno : pStat->st_ino;
    pStamp->nSize = pStat == nullptr ? sNone.nSize : pStat->st_size;
    pStamp->sModified = pStat == nullptr ? sNone.sModified : pStat->st_mtim;
    pStamp->sChanged = pStat == nullptr ? sNone.sChanged : pStat->st_ctim;
}

// Under the lock: the stamp after its write ended, or was dropped (failed, no file).
void EndJob(PfiVmm_FileStamp* pStamp, bool_t bOk, const struct stat* pStat)
{
    if (pStamp == nullptr) {
        return;
    }
    --pStamp->nPending;
    SetIdentity(pStamp, bOk ? pStat : nullptr);
    pStamp->bFailed = !bOk;
}

// Under the lock, after a failed write: what was queued behind it is dropped, not written.
void DropQueue(Writer& sWriter)
{
    for (Job& sJob : sWriter.queue) {
        EndJob(sJob.pStamp, false, nullptr);
    }
    sWriter.queue.clear();
    m_bFailure = true;
}

// Takes the next write off the queue and puts it on disk outside the lock; true when it did.
bool_t WriteNext(Writer& sWriter, std::unique_lock<std::mutex>& lock, struct stat* pStat, PfiVmm_FileStamp** ppStamp)
{
    Job sJob = std::move(sWriter.queue.front());
    sWriter.queue.pop_front();
    sWriter.sBusyPath = sJob.sPath;
    *ppStamp = sJob.pStamp;
    lock.unlock();
    // The image and its text are unmapped on return, still outside the lock.
    return WriteNow(sJob, pStat);
}

void WriterThread(Writer* pWriter)
{
    // A batch thread does not preempt the main loop when a hand-over wakes it: on one CPU the
    // loop first finishes its pass (the answer it is building goes out), then the writer runs.
    const sched_param sParam{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &sParam);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        pWriter->cvWork.wait(lock, [pWriter] {
            return pWriter->bStop || (!pWriter->bHeld && !pWriter->queue.empty());
        });
        if (pWriter->queue.empty() || pWriter->bHeld) {
            break;
        }
        struct stat sStat {};
        PfiVmm_FileStamp* pStamp = nullptr;
        const bool_t bOk = WriteNext(*pWriter, lock, &sStat, &pStamp);
        lock.lock();
        EndJob(pStamp, bOk, &sStat);
        if (!bOk) {
            DropQueue(*pWriter);
        }
        pWriter->sBusyPath.clear();
        pWriter->cvDone.notify_all();
        if (!bOk) {
            // The main loop takes the failure on its next pass, so it must not sleep through it.
            lock.unlock();
            FwkPwrMgm_EndYield();
            lock.lock();
        }
    }
    pWriter->cvDone.notify_all();
}

bool_t IsIdle(const Writer& sWriter) { return sWriter.queue.empty() && sWriter.sBusyPath.empty(); }

bool_t IsWriting(const Writer& sWriter, const std::string& sPath)
{
    if (sWriter.sBusyPath == sPath) {
        return true;
    }
    for (const Job& sJob : sWriter.queue) {
        if (sJob.sPath == sPath) {
            return true;
        }
    }
    return false;
}

}  // namespace

PfiVmmWrite_Pages::PfiVmmWrite_Pages(std::size_t nCapacity)
{
    if (nCapacity == 0) {
        return;
    }
    void* p = mmap(nullptr, nCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        m_pData = static_cast<char*>(p);
        m_nCapacity = nCapacity;
    }
}

PfiVmmWrite_Pages::~PfiVmmWrite_Pages()
{
    if (m_pData != nullptr) {
        munmap(m_pData, m_nCapacity);
    }
}

PfiVmmWrite_Pages::PfiVmmWrite_Pages(PfiVmmWrite_Pages&& other) noexcept
    : m_pData(std::exchange(other.m_pData, nullptr)),
      m_nSize(std::exchange(other.m_nSize, 0)),
      m_nCapacity(std::exchange(other.m_nCapacity, 0)),
      m_bOverflow(std::exchange(other.m_bOverflow, false))
{
}

char* PfiVmmWrite_Pages::Reserve(std::size_t nLength)
{
    if (m_pData == nullptr || nLength > m_nCapacity - m_nSize) {
        m_bOverflow = true;
        return nullptr;
    }
    char* p = m_pData + m_nSize;
    m_nSize += nLength;
    return p;
}

void PfiVmmWrite_Pages::Append(const void* pBytes, std::size_t nLength)
{
    if (char* p = Reserve(nLength)) {
        std::memcpy(p, pBytes, nLength);
    }
}

bool_t PfiVmmWrite_Put(std::string sPath, std::string sDirectory, PfiVmmWrite_Image image, PfiVmm_FileStamp* pStamp)
{
    Job sJob{std::move(sPath), std::move(sDirectory), std::move(image), pStamp};
    std::unique_lock<std::mutex> lock(m_mutex);
    if (pStamp != nullptr) {
        ++pStamp->nPending;
    }
    if (m_pWriter != nullptr && m_pWriter->bRunning) {
        // Until the main loop has taken a failure, nothing more goes to disk: a status byte
        // written meanwhile could claim an image that is not there.
        if (m_bFailure) {
            EndJob(pStamp, false, nullptr);
            return false;
        }
        m_pWriter->queue.push_back(std::move(sJob));
        m_pWriter->cvWork.notify_one();
        return true;
    }
    lock.unlock();
    struct stat sStat {};
    const bool_t bOk = WriteNow(sJob, &sStat);
    lock.lock();
    EndJob(pStamp, bOk, &sStat);
    return bOk;
}

void PfiVmmWrite_Refuse(PfiVmm_FileStamp* pStamp)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (pStamp != nullptr) {
        SetIdentity(pStamp, nullptr);
        pStamp->bFailed = true;
    }
}

void PfiVmmWrite_WaitForPath(const std::string& sPath)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pWriter != nullptr) {
        m_pWriter->cvDone.wait(lock, [&sPath] { return !IsWriting(*m_pWriter, sPath); });
    }
}

void PfiVmmWrite_SetStamp(PfiVmm_FileStamp* pStamp, const struct stat* pStat)
{
    if (pStamp != nullptr) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        SetIdentity(pStamp, pStat);
        pStamp->bFailed = false;
    }
}

PfiVmm_FileStamp PfiVmmWrite_CopyStamp(const PfiVmm_FileStamp& sStamp)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return sStamp;
}

bool_t PfiVmm_WriteFailed(const PfiVmm_FileStamp& sStamp)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return sStamp.bFailed;
}

void PfiVmm_StartWriter()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pWriter == nullptr) {
        m_pWriter = new Writer;
    }
    if (!m_pWriter->bRunning) {
        m_pWriter->bRunning = true;
        m_pWriter->bStop = false;
        m_pWriter->thread = std::thread(WriterThread, m_pWriter);
    }
}

bool_t PfiVmm_StopWriter()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pWriter == nullptr || !m_pWriter->bRunning) {
        return !m_bFailure;
    }
    m_pWriter->bHeld = false;
    m_pWriter->cvWork.notify_one();
    m_pWriter->cvDone.wait(lock, [] { return IsIdle(*m_pWriter); });
    m_pWriter->bStop = true;
    m_pWriter->cvWork.notify_one();
    lock.unlock();
    m_pWriter->thread.join();
    lock.lock();
    m_pWriter->bRunning = false;
    return !m_bFailure;
}

bool_t PfiVmm_WaitWrites()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pWriter == nullptr) {
        return true;
    }
    m_pWriter->cvDone.wait(lock, [] { return IsIdle(*m_pWriter); });
    return !m_bFailure;
}

bool_t PfiVmm_HasWriteFailure() { return m_bFailure.load(); }

bool_t PfiVmm_TakeWriteFailure()
{
    // Cheap while there is none; taken under the lock, as the writer refuses writes meanwhile.
    if (!m_bFailure.load()) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFailure.exchange(false);
}

void PfiVmm_HoldWritesForTest(bool_t bHold)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pWriter != nullptr) {
        m_pWriter->bHeld = bHold;
        m_pWriter->cvWork.notify_one();
    }
}
