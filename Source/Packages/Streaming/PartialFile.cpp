/*
 * Keeps a data file that is filled chunk by chunk, together with a map of the chunks already
 * present, so that an interrupted transfer can continue later. Creation takes a lock file beside
 * the data, opens the data with retries, and then either adopts the stored map or builds a new
 * one. Writes reach the disk first, then set bits and widen a dirty range, which Flush saves and
 * Close saves in full. Chunks written in pieces are counted in a PartialBlock until full; its
 * unfinished counts pass through a process-wide table to the next object with the same lock path.
 */
#include "Corvenal/Streaming/PartialFile.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "Platform/SoundFile.h"
#include "PartialFilePriv.h"
#include "StorageLayer.h"
#include "StreamingPriv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

namespace Corvenal::Storage {

namespace F = Corvenal::File;
using Corvenal::Util::BitField;

// Applies to new objects only: ParseFile replaces it with the size found in a matching header, and
// the constructor falls back to 16384 when it is below 1.
int s_Chunk_Size = 16384;

// Milliseconds slept after each failed attempt; the loops that index it must not run past its 11
// entries. If all attempts fail, the caller is blocked for about 55.6 seconds in sleeps alone.
const unsigned PartialFile::kRetryDelay[11] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};

namespace {

// An empty stack gives -1, so that even a record of depth 0 counts as newer in
// NewRecordOfCategory.
int StackDepth()
{
    Corvenal::Debug::ErrorStackRecord* top = F::GetLastErrorStack();
    return top ? top->depth : -1;
}

// Whether a record newer than the given depth has the category.
bool NewRecordOfCategory(int depthBefore, int category)
{
    // Walks from the newest record and stops at the first one that was already there, which relies
    // on depth falling along next.
    for (Corvenal::Debug::ErrorStackRecord* r = F::GetLastErrorStack(); r && r->depth > depthBefore; r = r->next)
        if (r->category == category)
            return true;
    return false;
}

// Tallies of files closed with chunks half written, by lock path.
struct BlockMapContainer {
    std::mutex mutex;
    std::map<Corvenal::string, std::map<unsigned, unsigned>> map;
    // A PartialBlock may be destroyed after this object when the process ends. The flag is a plain
    // static int without a destructor, so it can still be read then and keeps such late users away
    // from the destroyed map.
    ~BlockMapContainer() { ++mapDestroyed; }
    static inline int mapDestroyed = 0;
};
BlockMapContainer s_listmap;

// A run with administrator rights trusts nothing below the shared folder that
// another user could have made, swapped or changed: a file is used only when
// its open descriptor shows a regular file with one name, owned by this user
// or root and writable by no one else.
bool IsOwnFile(int fd) { return Platform::NoOtherUserCouldWrite(fd); }

// Opens name in the open folder for reading and writing, made when missing,
// without blocking and without following a link. Whatever stands there and
// is not a file of ours (a link, a FIFO, another user's file) is removed
// itself, never followed, and the file made afresh; a folder there is
// refused. -1 on failure.
int OpenOwnFileAt(int folder, const char* name, bool truncate)
{
    // Repeats because another process may put something new under the name between the removal and
    // the next open; four rounds bound that contest.
    for (int round = 0; round < 4; ++round) {
        int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (IsOwnFile(fd)) {
                // Non-blocking mode was needed only so that the open itself could not hang; later
                // reads and writes use the descriptor in normal mode.
                int flags = fcntl(fd, F_GETFL);
                if (flags >= 0)
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                // Emptied only once it is known to be ours.
                if (!truncate || ftruncate(fd, 0) == 0)
                    return fd;
                close(fd);
                return -1;
            }
            close(fd);
        } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != ETXTBSY) {
            // The four errors tested above mean that something unsuitable occupies the name, which
            // removal may cure. Others, such as missing permission or a full disk, are final.
            return -1;
        }
        struct stat st;
        if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return -1;
        // ENOENT is no failure: the entry has gone in the meantime, and the next round creates the
        // file.
        if (unlinkat(folder, name, 0) != 0 && errno != ENOENT)
            return -1;
    }
    return -1;
}

// A path that ends in a separator gives an empty string, which CreateSharedAt refuses.
const char* LastComponent(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

} // namespace

// --- chunk tallies ----------------------------------------------------------------------

PartialBlock::PartialBlock(unsigned lastChunkSize, unsigned chunkSize, unsigned chunkCount,
                           const Corvenal::string& key)
    : m_lastChunkSize(lastChunkSize), m_chunkSize(chunkSize), m_chunkCount(chunkCount), m_key(key)
{
    if (BlockMapContainer::mapDestroyed)
        return;
    // The counts left by an earlier object with this key are moved out and their entry removed, so
    // they belong to one object at a time.
    std::lock_guard<std::mutex> lock(s_listmap.mutex);
    auto it = s_listmap.map.find(key);
    if (it != s_listmap.map.end()) {
        m_tallies = std::move(it->second);
        s_listmap.map.erase(it);
    }
}

// Only unfinished counts are handed back. They overwrite whatever another object has stored under
// the same key.
PartialBlock::~PartialBlock()
{
    if (m_tallies.empty() || BlockMapContainer::mapDestroyed)
        return;
    std::lock_guard<std::mutex> lock(s_listmap.mutex);
    s_listmap.map[m_key] = std::move(m_tallies);
}

// Adds to the chunk's count and returns true once it is full, dropping the entry. With chunks of
// 16384, reports of 10000 and then 6384 bytes return false and then true. Bytes are counted and
// not positions, so a range reported twice counts twice.
bool PartialBlock::SetPartial(unsigned chunk, unsigned bytes)
{
    // A last chunk size of 0 means the data ends on a chunk boundary and the last chunk is a full
    // one. For 40000 bytes in chunks of 16384, chunk 2 is full at 7232.
    unsigned full = (chunk + 1 == m_chunkCount && m_lastChunkSize != 0) ? m_lastChunkSize : m_chunkSize;
    auto it = m_tallies.find(chunk);
    if (it == m_tallies.end()) {
        if (bytes == full)
            return true;
        m_tallies[chunk] = bytes;
        return false;
    }
    it->second += bytes;
    if (it->second >= full) {
        m_tallies.erase(it);
        return true;
    }
    return false;
}

// Forgets only the counts of objects already destroyed; a living PartialBlock keeps its own and
// still stores them when it goes.
void PartialBlock::Shutdown()
{
    if (BlockMapContainer::mapDestroyed)
        return;
    std::lock_guard<std::mutex> lock(s_listmap.mutex);
    s_listmap.map.clear();
}

bool ExtendPartFileSize(F::StreamRecord* rec, long long size) { return Layer::SetEnd(nullptr, rec, size); }

// --- the lock file ----------------------------------------------------------------------

F::StreamRecord* PartialFile::CreateLockFile(const char* path)
{
    // Locking is switched on for this one open and then put back as it was, so that other opens
    // keep their setting.
    bool was = System_File::EnableFileLocking(true);
    F::StreamRecord* rec = Layer::Open(nullptr, path, F::k_modeRead | F::k_modeWrite | F::k_modeCreateTruncate);
    System_File::EnableFileLocking(was);
    if (!rec) {
        char text[1200];
        Corvenal::String::Format(text, sizeof text, "%s - Fail to create lock: %s", "CreateLockFile", path ? path : "");
        Push(3, text, Corvenal::Debug::k_categoryLockFile);
        F::SetLastError(3);
    }
    return rec;
}

F::StreamRecord* PartialFile::CreateLockFileAt(int folder, const char* name, const char* path)
{
    int fd = OpenOwnFileAt(folder, name, true);
    // LOCK_NB turns a lock held elsewhere into an immediate failure instead of a wait.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        fd = -1;
    }
    F::StreamRecord* rec = fd >= 0 ? F::AdoptDescriptor(fd, path, F::k_modeRead | F::k_modeWrite) : nullptr;
    // If the descriptor could not be adopted, no record owns it and it must be closed here.
    if (!rec) {
        if (fd >= 0)
            close(fd);
        char text[1200];
        Corvenal::String::Format(text, sizeof text, "%s - Fail to create lock: %s", "CreateLockFile", path ? path : "");
        Push(3, text, Corvenal::Debug::k_categoryLockFile);
        F::SetLastError(3);
    }
    return rec;
}

// A repeated call keeps the lock already held. A folder descriptor of 0 or more means working by
// name inside that folder, a negative one by full path; Release and IsOutOfDate choose the same
// way.
bool PartialFile::Locking::Acquire()
{
    if (lockFile)
        return true;
    lockFile = folder >= 0 ? CreateLockFileAt(folder, lockName.c_str(), lockPath.c_str())
                           : CreateLockFile(lockPath.c_str());
    return lockFile != nullptr;
}

// An object that never got the lock returns at once, so it cannot delete the lock file of the
// actual holder.
void PartialFile::Locking::Release()
{
    if (!lockFile)
        return;
    Layer::Close(nullptr, lockFile);
    lockFile = nullptr;
    if (folder >= 0)
        unlinkat(folder, lockName.c_str(), 0);
    else
        F::Delete(lockPath.c_str());
}

// Renews the time that IsOutOfDate measures for others; a holder that stops calling this will in
// time look abandoned to them.
void PartialFile::Locking::Touch()
{
    if (lockFile)
        F::SetFileModTime(lockFile, Corvenal::Time::GetTimestamp());
}

// False while this object holds the lock itself. Otherwise a missing lock file, or one unchanged
// for more than the given seconds, counts as out of date.
bool PartialFile::Locking::IsOutOfDate(unsigned seconds) const
{
    if (lockFile)
        return false;
    long long modified = 0;
    if (folder >= 0) {
        struct stat st;
        if (fstatat(folder, lockName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        constexpr long long k_unixTo2000 = 946684800LL;
        // File times count seconds from 1970, while the comparison below is in nanoseconds from
        // 2000: 946684810 becomes 10 seconds, or 10000000000.
        modified = (static_cast<long long>(st.st_mtim.tv_sec) - k_unixTo2000) * 1000000000LL;
    } else {
        F::FileInfo info{};
        if (!F::GetFileInfo(lockPath.c_str(), &info))
            return true; // no lock file: its holder is gone
        modified = info.modificationTime;
    }
    return Corvenal::Time::GetTimestamp() - modified > static_cast<long long>(seconds) * 1000000000LL;
}

// --- opening ----------------------------------------------------------------------------

PartialFile::PartialFile(F::Filesystem* fs, long long dataSize, int fileVersion, F::StreamRecord* dataFile,
                         const char* lockPath, F::StreamRecord* lockFile)
    : m_chunkSize(s_Chunk_Size > 0 ? s_Chunk_Size : 16384), m_dataSize(dataSize), m_fileVersion(fileVersion),
      m_fs(fs), m_dataFile(dataFile), m_lastFlush(Corvenal::Time::Milliseconds())
{
    // The object takes over both the data file and the lock. A caller that wants to keep the lock
    // must clear m_lock.lockFile before deleting the object, as the retry loops do.
    m_lock.lockPath = lockPath;
    m_lock.lockFile = lockFile;
}

PartialFile* PartialFile::CreateShared(const char* path, long long dataSize, int fileVersion)
{
    return CreateShared(nullptr, path, dataSize, fileVersion);
}

// Creates the folder when it is missing and refuses a path whose folder is a file. Failing to get
// the lock does not stop the open: the object is then made with a null lockFile. Null is returned
// for bad arguments or when no attempt succeeds, and the lock file is removed again in the latter
// case.
PartialFile* PartialFile::CreateShared(F::Filesystem* fs, const char* path, long long dataSize, int fileVersion)
{
    if (!path || !*path || dataSize < 0)
        return nullptr;
    char dir[1024], file[1024];
    Corvenal::String::SplitPath(path, dir, sizeof dir, file, sizeof file);
    if (dir[0]) {
        int kind = F::Exists(Layer::Or(fs), dir);
        if (kind == F::k_kindFile)
            return nullptr;
        if (kind == F::k_kindMissing && !F::CreateDirectory(dir, true))
            return nullptr;
    }
    Corvenal::string lockPath = Corvenal::string(path) + ".lock";
    F::StreamRecord* lock = CreateLockFile(lockPath.c_str());
    for (int attempt = 0; attempt < 11; ++attempt) {
        // Noted before the open, so that records pushed by this attempt can be told from older
        // ones.
        int depthBefore = StackDepth();
        F::StreamRecord* data = Layer::Open(fs, path, F::k_modeRead | F::k_modeWrite | F::k_modeReadNoLock |
                                                          F::k_modeWriteNoLock | F::k_modeAppend);
        if (data) {
            auto* pf = new PartialFile(fs, dataSize, fileVersion, data, lockPath.c_str(), lock);
            if (pf->ParseFile()) {
                pf->m_opened = true;
                return pf;
            }
            pf->CloseDataFile();
            pf->m_lock.lockFile = nullptr; // the loop keeps the lock
            delete pf;
            // Ends the retries early when the file opened but parsing recorded a storage error. A
            // failed open does not come here and is retried until the attempts run out.
            if (NewRecordOfCategory(depthBefore, Corvenal::Debug::k_categoryStorage))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelay[attempt]));
    }
    if (lock) {
        Layer::Close(nullptr, lock);
        F::Delete(lockPath.c_str());
    }
    return nullptr;
}

// Follows the steps of CreateShared, but opens the data and lock files by name inside an already
// open folder, so a change to the path leading there has no effect. From path only the last
// component is opened; the whole of it names the record and the lock path.
PartialFile* PartialFile::CreateSharedAt(F::Filesystem* fs, int folder, const char* path, long long dataSize,
                                         int fileVersion)
{
    if (folder < 0 || !path || !*path || dataSize < 0)
        return nullptr;
    const char* name = LastComponent(path);
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return nullptr;
    // A duplicate of its own, so the caller may close folder at any time. On success it belongs to
    // the new object, whose destructor closes it; otherwise it is closed at the end here.
    int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    Locking lock;
    lock.lockPath = Corvenal::string(path) + ".lock";
    lock.lockName = Corvenal::string(name) + ".lock";
    lock.folder = own;
    lock.Acquire();
    for (int attempt = 0; attempt < 11; ++attempt) {
        int depthBefore = StackDepth();
        int fd = OpenOwnFileAt(own, name, false);
        F::StreamRecord* data =
            fd >= 0 ? F::AdoptDescriptor(fd, path, F::k_modeRead | F::k_modeWrite | F::k_modeReadNoLock |
                                                       F::k_modeWriteNoLock | F::k_modeAppend)
                    : nullptr;
        // A descriptor that was not adopted has no owner, and each retry would leak one.
        if (fd >= 0 && !data)
            close(fd);
        if (data) {
            auto* pf = new PartialFile(fs, dataSize, fileVersion, data, lock.lockPath.c_str(), lock.lockFile);
            pf->m_lock.folder = own;
            pf->m_lock.lockName = lock.lockName;
            if (pf->ParseFile()) {
                pf->m_opened = true;
                return pf;
            }
            pf->CloseDataFile();
            pf->m_lock.lockFile = nullptr; // the loop keeps the lock
            // Without this the destructor would close own, which the next attempt still needs.
            pf->m_lock.folder = -1;
            delete pf;
            if (NewRecordOfCategory(depthBefore, Corvenal::Debug::k_categoryStorage))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelay[attempt]));
    }
    lock.Release();
    close(own);
    return nullptr;
}

void PartialFile::CloseDataFile()
{
    if (m_dataFile)
        Layer::Close(m_fs, m_dataFile);
    m_dataFile = nullptr;
}

// The order matters. Close saves the map while the data file and the lock still exist, and the
// folder is closed only after Release, which deletes the lock file through it. CloseDataFile is
// called again because Close does nothing for an object that was never fully opened.
PartialFile::~PartialFile()
{
    Close();
    CloseDataFile();
    if (m_bits)
        Factory().ReleaseSharedLocality(m_bits);
    m_lock.Release();
    if (m_lock.folder >= 0)
        close(m_lock.folder);
    delete m_partial;
}

// Decides what is already present. A file of exactly the data size counts as complete and gets a
// map with every bit set. Otherwise the stored header is adopted if its data size and version
// match. If they don't, the map starts empty and the header is rebuilt, so a new version discards
// earlier progress.
bool PartialFile::ParseFile()
{
    if (m_opened || !m_dataFile)
        return false;
    long long size = Layer::Size(m_fs, m_dataFile);
    if (size < 0)
        return false;
    if (size == m_dataSize) {
        RebuildLocalityMap(true);
        return RebuildHeader();
    }
    BitField* bits = nullptr;
    int chunk = 0, version = 0;
    long long dataSize = 0;
    if (ParseFileFromHeader(m_dataFile, &bits, &chunk, &dataSize, &version, m_fs) && dataSize == m_dataSize &&
        version == m_fileVersion) {
        m_bits = bits;
        // The stored chunk size replaces the configured one, because the stored bits were counted
        // in chunks of that size.
        m_chunkSize = chunk;
        m_complete = IsAvailableAll();
        return true;
    }
    // A header can be read and still not match; its map came from the factory and has to go back
    // there.
    if (bits)
        Factory().ReleaseSharedLocality(bits);
    RebuildLocalityMap(false);
    return RebuildHeader();
}

void PartialFile::RebuildLocalityMap(bool allPresent)
{
    if (!m_dataFile || Layer::Size(m_fs, m_dataFile) < 0)
        return;
    long long n = ChunkCount();
    BitField* fresh = Factory().GetTempLocality(n);
    if (!fresh)
        return;
    // One bit per chunk, rounded up to whole bytes: 10 chunks take (10 + 7) / 8 = 2 bytes. The
    // spare bits of the last byte are set as well.
    if (allPresent)
        std::memset(fresh->Bits(), 0xFF, static_cast<std::size_t>((n + 7) / 8));
    m_complete = allPresent;
    // The old map is given up only now, so a failure to get a new one leaves the object with the
    // map it had.
    if (m_bits)
        Factory().ReleaseSharedLocality(m_bits);
    m_bits = Share(m_dataFile->name, n, fresh);
}
// --- writing ----------------------------------------------------------------------------

void PartialFile::MarkDirty(int first, int last)
{
    // A single range covers all changes: marking chunk 2 and then chunk 9 makes 2 to 9 dirty, and
    // Flush saves the chunks between them too. A negative m_dirtyFirst means that nothing is
    // dirty.
    if (m_dirtyFirst < 0 || first < m_dirtyFirst)
        m_dirtyFirst = first;
    if (last > m_dirtyLast)
        m_dirtyLast = last;
}

// Takes whole chunks only; a shorter size is allowed just where the write ends at the end of the
// data. With chunks of 16384 and 40000 bytes of data, 7232 bytes at offset 32768 are accepted, but
// 7232 bytes at offset 0 are refused.
bool PartialFile::Write(const void* data, long long offset, int size)
{
    if (!m_dataFile || size < 0 || offset < 0 || offset % m_chunkSize != 0)
        return false;
    if (size % m_chunkSize != 0 && offset + size != m_dataSize)
        return false;
    if (offset + size > m_dataSize)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The data is written before its bits are set, so a failed write never leaves a missing chunk
    // marked as present.
    if (!Layer::WriteAt(m_fs, m_dataFile, data, offset, size))
        return false;
    if (size > 0) {
        int first, last;
        CalcIndexRange(offset, size, first, last);
        for (int i = first; i <= last; ++i)
            SetChunkBit(i);
        MarkDirty(first, last);
        if (IsAvailableAll())
            m_complete = true;
    }
    unsigned now = Corvenal::Time::Milliseconds();
    // Saves the map from time to time, so that a crash loses limited progress. A failed flush does
    // not fail the write: the range stays dirty, and the next write tries again.
    if (now - m_lastFlush >= 28000u + static_cast<unsigned>(offset % 4096))
        Flush();
    return true;
}

// Takes any range inside the data and leaves it to UpdateBitFieldUnaligned to find out which
// chunks it completes. It never flushes itself; the map is saved by a later Write, Flush or Close.
bool PartialFile::WriteUnaligned(const void* data, long long offset, int size)
{
    if (!m_dataFile || size < 0 || offset < 0 || offset + size > m_dataSize)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!Layer::WriteAt(m_fs, m_dataFile, data, offset, size))
        return false;
    if (size > 0)
        UpdateBitFieldUnaligned(offset, size);
    return true;
}

// Splits the range into a head, whole chunks and a tail. With chunks of 16384 in longer data,
// 30000 bytes at offset 10000 add 6384 bytes to chunk 0, set chunk 1 directly and add 7232 bytes
// to chunk 2. The mutex is recursive because WriteUnaligned already holds it here.
void PartialFile::UpdateBitFieldUnaligned(long long offset, int size)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    long long c = offset / m_chunkSize;
    long long chunkEnd = (c + 1) * m_chunkSize;
    long long end = offset + size;
    // A range within one chunk goes to the tally even if it fills the chunk, since SetPartial
    // recognises a full count at once.
    if (end <= chunkEnd) {
        UpdatePartialBlock(static_cast<unsigned>(c), static_cast<unsigned>(size));
        return;
    }
    long long pos = offset;
    if (offset % m_chunkSize != 0) {
        UpdatePartialBlock(static_cast<unsigned>(c), static_cast<unsigned>(chunkEnd - offset));
        pos = chunkEnd;
    }
    // Whole chunks; a last chunk ending at the data's end counts as whole.
    while (pos + m_chunkSize <= end || (end == m_dataSize && pos < end)) {
        long long i = pos / m_chunkSize;
        SetChunkBit(i);
        MarkDirty(static_cast<int>(i), static_cast<int>(i));
        pos += m_chunkSize;
    }
    if (pos < end)
        UpdatePartialBlock(static_cast<unsigned>(pos / m_chunkSize), static_cast<unsigned>(end - pos));
    if (IsAvailableAll())
        m_complete = true;
}

bool PartialFile::UpdatePartialBlock(unsigned chunk, unsigned bytes)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Made on first need. The lock path is its key, so it resumes the counts that an earlier
    // object for the same file left behind.
    if (!m_partial) {
        unsigned last = static_cast<unsigned>(m_dataSize % m_chunkSize);
        m_partial = new PartialBlock(last, static_cast<unsigned>(m_chunkSize), static_cast<unsigned>(ChunkCount()),
                                     m_lock.lockPath);
    }
    if (!m_partial->SetPartial(chunk, bytes))
        return false;
    SetChunkBit(chunk);
    MarkDirty(static_cast<int>(chunk), static_cast<int>(chunk));
    if (IsAvailableAll())
        m_complete = true;
    return true;
}

// Marks chunks as missing again so that they can be written anew; the data on disk is not touched.
// A range reaching outside the data is cut to the existing chunks. Without a map there is nothing
// to clear and the result is false.
bool PartialFile::Invalidate(long long offset, long long size)
{
    if (!m_bits)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    int first, last;
    CalcIndexRange(offset, size, first, last);
    if (first < 0)
        first = 0;
    if (last >= ChunkCount())
        last = ChunkCount() - 1;
    for (int i = first; i <= last; ++i)
        ClearChunkBit(i);
    if (first <= last)
        MarkDirty(first, last);
    // Must be cleared, because Read skips the check of the bits while it is set.
    m_complete = false;
    return true;
}

// Fails when a part of the range is not yet present, instead of returning whatever the file holds
// there. Once the file is complete, the bits are no longer consulted.
bool PartialFile::Read(void* buffer, long long offset, long long size)
{
    if (offset < 0 || size < 0 || offset + size > m_dataSize || !m_dataFile)
        return false;
    if (!m_complete && !IsAvailable(offset, size))
        return false;
    return size == 0 || Layer::ReadAt(m_fs, m_dataFile, buffer, offset, size);
}
bool PartialFile::Flush()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_dirtyFirst < 0)
        return true;
    // On failure the dirty range is kept, so a later flush covers it again.
    if (!WriteOnDiskBitField(m_dirtyFirst, m_dirtyLast))
        return false;
    // Without the lock nothing was written: the range stays dirty for a later holder.
    if (IsReadOnly())
        return true;
    m_dirtyFirst = m_dirtyLast = -1;
    m_lastFlush = Corvenal::Time::Milliseconds();
    return true;
}

// Marks the whole map dirty so that the last flush saves every bit and not just recent changes.
// The data file is closed even if that flush fails, and the result reports the failure. A second
// call does nothing and returns true.
bool PartialFile::Close()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_opened)
        return true;
    // Data of length zero has no chunks, and the range 0 to -1 must not be marked.
    if (ChunkCount() > 0)
        MarkDirty(0, ChunkCount() - 1);
    bool ok = Flush();
    CloseDataFile();
    m_opened = false;
    return ok;
}

} // namespace Corvenal::Storage
