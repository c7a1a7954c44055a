#include "Corvenal/Streaming/PartialFile.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Filesystem.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "StorageLayer.h"
#include "StreamingPriv.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>
#include <vector>

namespace Corvenal::Storage {

namespace F = Corvenal::File;
namespace S = System_File::Stacked;
using Corvenal::Util::BitField;

int s_Chunk_Size = 16384;

const unsigned PartialFile::kRetryDelay[11] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};

// --- file operations on one layer ----------------------------------------------------

namespace Layer {

F::Filesystem* Or(F::Filesystem* fs) { return fs ? fs : S::GetStack(); }

bool Run(F::Filesystem* fs, S::FileParms& p) { return S::Execute(Or(fs), &p); }

bool ReadAt(F::Filesystem* fs, F::StreamRecord* rec, void* buf, long long offset, long long count)
{
    auto* out = static_cast<char*>(buf);
    while (count > 0) {
        int n = count > (1 << 30) ? (1 << 30) : static_cast<int>(count);
        S::FileParms p{};
        p.operation = S::op_readp;
        p.stream = rec;
        p.buffer = out;
        p.offset = offset;
        p.count = n;
        if (!Run(fs, p) || p.count != n)
            return false;
        out += n;
        offset += n;
        count -= n;
    }
    return true;
}

bool WriteAt(F::Filesystem* fs, F::StreamRecord* rec, const void* buf, long long offset, int count)
{
    S::FileParms p{};
    p.operation = S::op_writep;
    p.stream = rec;
    p.buffer = const_cast<void*>(buf);
    p.offset = offset;
    p.count = count;
    return Run(fs, p) && p.count == count;
}

long long Size(F::Filesystem* fs, F::StreamRecord* rec)
{
    S::FileParms p{};
    p.operation = S::op_getfileinfo;
    p.stream = rec;
    if (!Run(fs, p) || !p.info)
        return -1;
    return p.info->size;
}

bool SetEnd(F::Filesystem* fs, F::StreamRecord* rec, long long size)
{
    S::FileParms p{};
    p.operation = S::op_seteof;
    p.stream = rec;
    p.offset = size;
    p.whence = 0;
    return Run(fs, p);
}

bool Flush(F::Filesystem* fs, F::StreamRecord* rec)
{
    S::FileParms p{};
    p.operation = S::op_flush;
    p.stream = rec;
    return Run(fs, p);
}

bool Close(F::Filesystem* fs, F::StreamRecord* rec)
{
    S::FileParms p{};
    p.operation = S::op_close;
    p.stream = rec;
    return Run(fs, p);
}

F::StreamRecord* Open(F::Filesystem* fs, const char* path, unsigned mode)
{
    S::FileParms p{};
    p.operation = S::op_open;
    p.path = path;
    p.mode = mode;
    return Run(fs, p) ? p.stream : nullptr;
}

} // namespace Layer

namespace {

void Push(int code, const char* text, int category) { F::AddToLastErrorStack(code, text, category); }

int StackDepth()
{
    Corvenal::Debug::ErrorStackRecord* top = F::GetLastErrorStack();
    return top ? top->depth : -1;
}

// Whether a record newer than the given depth has the category.
bool NewRecordOfCategory(int depthBefore, int category)
{
    for (Corvenal::Debug::ErrorStackRecord* r = F::GetLastErrorStack(); r && r->depth > depthBefore; r = r->next)
        if (r->category == category)
            return true;
    return false;
}

bool TestBit(const BitField* bits, long long i)
{
    const unsigned char* b = bits->Bits() + (i >> 3);
    return (__atomic_load_n(b, __ATOMIC_ACQUIRE) >> (i & 7)) & 1u;
}

unsigned char LoadByte(const BitField* bits, long long byte)
{
    return __atomic_load_n(bits->Bits() + byte, __ATOMIC_ACQUIRE);
}

long long CountBits(const BitField* bits, long long n)
{
    long long count = 0, whole = n >> 3;
    for (long long i = 0; i < whole; ++i)
        count += __builtin_popcount(LoadByte(bits, i));
    if (n & 7)
        count += __builtin_popcount(LoadByte(bits, whole) & ((1u << (n & 7)) - 1));
    return count;
}

// The first bit from i on, below n, whose value is `set`; n when there is none.
// Whole bytes of the other value are passed over in one step.
long long NextBit(const BitField* bits, long long i, long long n, bool set)
{
    const unsigned char skip = set ? 0x00 : 0xFF;
    while (i < n) {
        unsigned char byte = LoadByte(bits, i >> 3);
        if ((i & 7) == 0 && byte == skip) {
            i += 8;
            continue;
        }
        if ((((byte >> (i & 7)) & 1u) != 0) == set)
            return i;
        ++i;
    }
    return n;
}

using System_Streaming::IsDiskFull;

LocalBitfieldFactory s_localFactory;

// Tallies of files closed with chunks half written, by lock path.
struct BlockMapContainer {
    std::mutex mutex;
    std::map<Corvenal::string, std::map<unsigned, unsigned>> map;
    ~BlockMapContainer() { ++mapDestroyed; }
    static inline int mapDestroyed = 0;
};
BlockMapContainer s_listmap;

} // namespace

// --- bitfield factories --------------------------------------------------------------

IBitfieldFactory* g_bitfieldFactory = &s_localFactory;

BitField* LocalBitfieldFactory::GetSharedLocality(const char*, long long, BitField* initial) { return initial; }

BitField* LocalBitfieldFactory::GetTempLocality(long long bits)
{
    if (bits < 0 || bits > INT32_MAX - 8)
        return nullptr;
    return new (std::nothrow) BitField(static_cast<int>(bits));
}

void LocalBitfieldFactory::ReleaseSharedLocality(BitField* bits) { delete bits; }

namespace {
void EndMapping(void* owner)
{
    Corvenal::Memory::DeleteMemoryMapping(static_cast<Corvenal::Memory::MemoryMappingHandle*>(owner));
}
} // namespace

BitField* SharedLocalityFactory::GetSharedLocality(const char* name, long long bits, BitField* initial)
{
    char abs[1024];
    if (!name || bits < 0 || bits > INT32_MAX - 8 || !F::MakeAbsolutePath(name, abs, sizeof abs, false))
        return nullptr;
    unsigned long bytes = static_cast<unsigned long>((bits + 7) / 8);
    Corvenal::Memory::MemoryMappingHandle* handle = nullptr;
    int use = Corvenal::Memory::CreateMemoryMapping(abs, bytes ? bytes : 1, handle);
    if (use == 0)
        return nullptr;
    auto* data = static_cast<unsigned char*>(Corvenal::Memory::GetMemoryMappedAddress(handle));
    if (!data) {
        Corvenal::Memory::DeleteMemoryMapping(handle);
        return nullptr;
    }
    if (use == 1 && initial)
        std::memcpy(data, initial->Bits(), bytes);
    return new (std::nothrow) BitField(data, static_cast<int>(bits), handle, EndMapping);
}

void SetLocalityFactory(IBitfieldFactory* factory)
{
    if (g_bitfieldFactory && g_bitfieldFactory != &s_localFactory)
        delete g_bitfieldFactory;
    g_bitfieldFactory = factory;
}

void InitializeLocalityMap(LocalityType type)
{
    if (type == k_localityLocal)
        return;
    Corvenal::Memory::InitMemoryResources();
    SetLocalityFactory(new SharedLocalityFactory());
}

void ShutdownLocalityMap() { SetLocalityFactory(nullptr); }

namespace {
IBitfieldFactory& Factory() { return g_bitfieldFactory ? *g_bitfieldFactory : s_localFactory; }

// The shared form of a fresh field; the fresh one is given up when it is replaced.
BitField* Share(const char* name, long long bits, BitField* fresh)
{
    BitField* shared = Factory().GetSharedLocality(name, bits, fresh);
    if (shared != fresh)
        delete fresh;
    return shared;
}
} // namespace

// --- chunk tallies ----------------------------------------------------------------------

PartialBlock::PartialBlock(unsigned lastChunkSize, unsigned chunkSize, unsigned chunkCount,
                           const Corvenal::string& key)
    : m_lastChunkSize(lastChunkSize), m_chunkSize(chunkSize), m_chunkCount(chunkCount), m_key(key)
{
    if (BlockMapContainer::mapDestroyed)
        return;
    std::lock_guard<std::mutex> lock(s_listmap.mutex);
    auto it = s_listmap.map.find(key);
    if (it != s_listmap.map.end()) {
        m_tallies = std::move(it->second);
        s_listmap.map.erase(it);
    }
}

PartialBlock::~PartialBlock()
{
    if (m_tallies.empty() || BlockMapContainer::mapDestroyed)
        return;
    std::lock_guard<std::mutex> lock(s_listmap.mutex);
    s_listmap.map[m_key] = std::move(m_tallies);
}

bool PartialBlock::SetPartial(unsigned chunk, unsigned bytes)
{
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

bool PartialFile::Locking::Acquire()
{
    if (lockFile)
        return true;
    lockFile = CreateLockFile(lockPath.c_str());
    return lockFile != nullptr;
}

void PartialFile::Locking::Touch()
{
    if (lockFile)
        F::SetFileModTime(lockFile, Corvenal::Time::GetTimestamp());
}

bool PartialFile::Locking::IsOutOfDate(unsigned seconds) const
{
    if (lockFile)
        return false;
    F::FileInfo info{};
    if (!F::GetFileInfo(lockPath.c_str(), &info))
        return true; // no lock file: its holder is gone
    return Corvenal::Time::GetTimestamp() - info.modificationTime > static_cast<long long>(seconds) * 1000000000LL;
}

// --- opening ----------------------------------------------------------------------------

PartialFile::PartialFile(F::Filesystem* fs, long long dataSize, int fileVersion, F::StreamRecord* dataFile,
                         const char* lockPath, F::StreamRecord* lockFile)
    : m_chunkSize(s_Chunk_Size > 0 ? s_Chunk_Size : 16384), m_dataSize(dataSize), m_fileVersion(fileVersion),
      m_fs(fs), m_dataFile(dataFile), m_lastFlush(Corvenal::Time::Milliseconds())
{
    m_lock.lockPath = lockPath;
    m_lock.lockFile = lockFile;
}

PartialFile* PartialFile::CreateShared(const char* path, long long dataSize, int fileVersion)
{
    return CreateShared(nullptr, path, dataSize, fileVersion);
}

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

void PartialFile::CloseDataFile()
{
    if (m_dataFile)
        Layer::Close(m_fs, m_dataFile);
    m_dataFile = nullptr;
}

PartialFile::~PartialFile()
{
    Close();
    CloseDataFile();
    if (m_bits)
        Factory().ReleaseSharedLocality(m_bits);
    if (m_lock.lockFile) {
        Layer::Close(nullptr, m_lock.lockFile);
        F::Delete(m_lock.lockPath.c_str());
    }
    delete m_partial;
}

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
        m_chunkSize = chunk;
        m_complete = IsAvailableAll();
        return true;
    }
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
    if (allPresent)
        std::memset(fresh->Bits(), 0xFF, static_cast<std::size_t>((n + 7) / 8));
    m_complete = allPresent;
    if (m_bits)
        Factory().ReleaseSharedLocality(m_bits);
    m_bits = Share(m_dataFile->name, n, fresh);
}

bool PartialFile::RebuildHeader()
{
    if (IsReadOnly())
        return false;
    long long b = BitfieldBytes();
    long long end = m_dataSize + b + 24;
    bool ok = m_bits != nullptr;
    if (ok && Layer::Size(m_fs, m_dataFile) != end)
        ok = Layer::SetEnd(m_fs, m_dataFile, end);
    if (ok && ChunkCount() > 0)
        ok = WriteOnDiskBitField(0, ChunkCount() - 1);
    if (ok) {
        PART_FILE_MASTER_HEADER h{};
        std::memcpy(h.magic, "ptv3", 4);
        h.formatVersion = 3;
        h.fileVersion = static_cast<uint32_t>(m_fileVersion);
        h.dataSize = m_dataSize;
        h.chunkSize = static_cast<uint32_t>(m_chunkSize);
        ok = Layer::WriteAt(m_fs, m_dataFile, &h, m_dataSize + b, 24) && Layer::Flush(m_fs, m_dataFile);
    }
    if (!ok) {
        if (IsDiskFull(F::GetLastError()))
            Push(11, "Failed to create data archive - Insufficient disk space", Corvenal::Debug::k_categoryStorage);
        Push(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", Corvenal::Debug::k_categoryStorage);
    }
    return ok;
}

// --- trailer readers --------------------------------------------------------------------

bool PartialFile::ParseFileFromHeader(F::StreamRecord* file, BitField** bits, int* chunkSize, long long* dataSize,
                                      int* fileVersion, F::Filesystem* fs)
{
    if (bits)
        *bits = nullptr;
    long long size = Layer::Size(fs, file);
    PART_FILE_MASTER_HEADER h{};
    if (size < 24 || !Layer::ReadAt(fs, file, &h, size - 24, 24))
        return false;
    if (h.chunkSize == 0 || std::memcmp(h.magic, "ptv3", 4) != 0 || h.formatVersion != 3)
        return false;
    if (h.dataSize < 0 || h.chunkSize > INT32_MAX)
        return false;
    long long n = ChunkCountFor(h.dataSize, static_cast<int>(h.chunkSize));
    long long b = (n + 7) / 8;
    if (bits) {
        // The trailer's sizes must describe this very file before they size anything.
        if (h.dataSize > size || size != h.dataSize + b + 24 || n > INT32_MAX - 8)
            return false;
        BitField* fresh = Factory().GetTempLocality(n);
        if (!fresh)
            return false;
        if (b > 0 && !Layer::ReadAt(fs, file, fresh->Bits(), h.dataSize, b)) {
            delete fresh;
            return false;
        }
        BitField* shared = Share(file->name, n, fresh);
        if (!shared)
            return false;
        *bits = shared;
    }
    if (chunkSize)
        *chunkSize = static_cast<int>(h.chunkSize);
    if (dataSize)
        *dataSize = h.dataSize;
    if (fileVersion)
        *fileVersion = static_cast<int>(h.fileVersion);
    return true;
}

bool PartialFile::FileHasPartHeader(F::StreamRecord* file, F::Filesystem* fs)
{
    long long size = Layer::Size(fs, file);
    char magic[4];
    return size > 24 && Layer::ReadAt(fs, file, magic, size - 24, 4) && std::memcmp(magic, "ptv3", 4) == 0;
}

bool PartialFile::FileIsCompletePartialFile(F::StreamRecord* file, long long tailStart, long long fileEnd,
                                            F::Filesystem* fs)
{
    long long length = fileEnd - tailStart;
    // The tail is a bitfield and a trailer: keep what is read within sane bounds.
    if (tailStart < 0 || length < 24 || length > (1LL << 28))
        return false;
    std::vector<unsigned char> tail(static_cast<std::size_t>(length));
    if (!Layer::ReadAt(fs, file, tail.data(), tailStart, length))
        return false;
    PART_FILE_MASTER_HEADER h{};
    std::memcpy(&h, tail.data() + length - 24, 24);
    if (h.chunkSize == 0 || std::memcmp(h.magic, "ptv3", 4) != 0 || h.formatVersion != 3)
        return false;
    if (h.chunkSize > INT32_MAX)
        return false;
    if (fileEnd == h.dataSize)
        return true;
    if (fileEnd < h.dataSize || h.dataSize < tailStart)
        return false;
    long long n = ChunkCountFor(h.dataSize, static_cast<int>(h.chunkSize));
    long long at = h.dataSize - tailStart;
    long long whole = n / 8;
    int rest = static_cast<int>(n % 8);
    if (at + whole + (rest ? 1 : 0) > length - 24)
        return false;
    for (long long i = 0; i < whole; ++i)
        if (tail[static_cast<std::size_t>(at + i)] != 0xFF)
            return false;
    if (rest) {
        unsigned mask = (1u << rest) - 1;
        if ((tail[static_cast<std::size_t>(at + whole)] & mask) != mask)
            return false;
    }
    return true;
}

bool PartialFile::IsValidHeader(const PART_FILE_MASTER_HEADER& h, long long dataSize)
{
    return h.chunkSize != 0 && std::memcmp(h.magic, "ptv3", 4) == 0 && h.dataSize == dataSize &&
           h.formatVersion == 3;
}

bool PartialFile::IsValidHeader(const PART_FILE_MASTER_HEADER& h, long long dataSize, int fileVersion)
{
    return IsValidHeader(h, dataSize) && h.fileVersion == static_cast<uint32_t>(fileVersion);
}

// --- bits -------------------------------------------------------------------------------

void PartialFile::SetChunkBit(long long chunk)
{
    if (m_bits && chunk >= 0 && chunk < ChunkCount())
        __atomic_fetch_or(m_bits->Bits() + (chunk >> 3), static_cast<unsigned char>(1u << (chunk & 7)),
                          __ATOMIC_ACQ_REL);
}

void PartialFile::ClearChunkBit(long long chunk)
{
    if (m_bits && chunk >= 0 && chunk < ChunkCount())
        __atomic_fetch_and(m_bits->Bits() + (chunk >> 3), static_cast<unsigned char>(~(1u << (chunk & 7))),
                           __ATOMIC_ACQ_REL);
}

bool PartialFile::IsAvailable(int chunk) const
{
    return m_bits && chunk >= 0 && chunk < ChunkCount() && TestBit(m_bits, chunk);
}

bool PartialFile::IsAvailableAll() const { return m_bits && CountBits(m_bits, ChunkCount()) == ChunkCount(); }

void PartialFile::CalcIndexRange(long long offset, long long size, int& first, int& last) const
{
    // Size 0 at offset 0 gives the range 0..0, as C's division truncates.
    first = static_cast<int>(offset / m_chunkSize);
    last = static_cast<int>((offset + size - 1) / m_chunkSize);
}

bool PartialFile::IsAvailable(long long offset, long long size) const
{
    if (m_complete)
        return true;
    int first, last;
    CalcIndexRange(offset, size, first, last);
    for (int i = first; i <= last; ++i)
        if (!IsAvailable(i))
            return false;
    return true;
}

long long PartialFile::AmountAvailable(long long offset, long long size) const
{
    if (size <= 0)
        return 0;
    int first, last;
    CalcIndexRange(offset, size, first, last);
    long long total = 0;
    for (int i = first; i <= last; ++i) {
        if (!IsAvailable(i))
            continue;
        long long start = static_cast<long long>(i) * m_chunkSize;
        long long end = start + m_chunkSize;
        long long from = offset > start ? offset : start;
        long long to = offset + size < end ? offset + size : end;
        total += to - from;
    }
    return total;
}

long long PartialFile::GetTotalLocalSize() const
{
    if (m_complete)
        return m_dataSize;
    if (!m_bits)
        return 0;
    // Only the field's real bits: a rebuilt field pads its last byte with ones.
    return CountBits(m_bits, ChunkCount()) * m_chunkSize;
}

bool PartialFile::FindFirstUnavailable(RangeInfo& range) const
{
    long long pos = range.offset, end = range.offset + range.size;
    // Negative offsets take the plain walk; real reads start at 0 or later.
    while (pos < 0 && pos < end) {
        if (!IsAvailable(static_cast<int>(pos / m_chunkSize))) {
            range.offset = pos;
            range.size = end - pos;
            return true;
        }
        pos = (pos / m_chunkSize + 1) * m_chunkSize;
    }
    if (pos < end) {
        long long n = ChunkCount();
        long long first = pos / m_chunkSize, last = (end - 1) / m_chunkSize;
        // Chunks past the field count as absent, as IsAvailable says.
        long long c = m_bits && first < n ? NextBit(m_bits, first, last + 1 < n ? last + 1 : n, false) : first;
        if (c <= last) {
            if (c > first)
                pos = c * m_chunkSize;
            range.offset = pos;
            range.size = end - pos;
            return true;
        }
    }
    range.offset = end;
    range.size = 0;
    return false;
}

bool PartialFile::FindLastUnavailable(RangeInfo& range) const
{
    long long pos = range.offset, end = range.offset + range.size;
    bool walking = true;
    while (pos < 0 && pos < end && (walking = !IsAvailable(static_cast<int>(pos / m_chunkSize)))) {
        long long next = (pos / m_chunkSize + 1) * m_chunkSize;
        pos = next < end ? next : end;
    }
    if (walking && pos < end) {
        long long n = ChunkCount();
        long long first = pos / m_chunkSize, last = (end - 1) / m_chunkSize;
        long long c = m_bits && first < n ? NextBit(m_bits, first, last + 1 < n ? last + 1 : n, true) : last + 1;
        if (c >= n && m_bits)
            c = last + 1; // beyond the field every chunk is absent
        pos = c > last ? end : (c == first ? pos : c * m_chunkSize);
    }
    range.size = pos - range.offset;
    return range.size != 0;
}

void PartialFile::AdjustRange(RangeInfo& range) const
{
    if (range.size == 0) {
        range.chunkCount = 0;
        return;
    }
    long long start = range.offset / m_chunkSize * m_chunkSize;
    long long end = (range.offset + range.size + m_chunkSize - 1) / m_chunkSize * m_chunkSize;
    if (end > m_dataSize)
        end = m_dataSize;
    range.offset = start;
    range.size = end - start;
    range.chunkCount = static_cast<int>((range.size + m_chunkSize - 1) / m_chunkSize);
}

bool PartialFile::GetNextUnavailableRange(long long offset, long long size, RangeInfo& range) const
{
    int first, last;
    CalcIndexRange(offset, size, first, last);
    int i = first;
    while (i <= last && IsAvailable(i))
        ++i;
    if (i > last) {
        range.offset = offset + size;
        range.size = 0;
        range.chunkCount = 0;
        return true;
    }
    int j = i;
    while (j <= last && !IsAvailable(j))
        ++j;
    range.offset = static_cast<long long>(i) * m_chunkSize;
    long long end = static_cast<long long>(j) * m_chunkSize;
    if (end > m_dataSize)
        end = m_dataSize;
    range.size = end - range.offset;
    range.chunkCount = j - i;
    return j > last;
}

bool PartialFile::IsMatch(const char* path, long long size, int fileVersion) const
{
    if (fileVersion != m_fileVersion || size != m_dataSize || !path || !m_dataFile)
        return false;
    char native[1024];
    Corvenal::String::MakeNativePath(path, native, sizeof native);
    return strcasecmp(m_dataFile->name, native) == 0;
}

// --- writing ----------------------------------------------------------------------------

void PartialFile::MarkDirty(int first, int last)
{
    if (m_dirtyFirst < 0 || first < m_dirtyFirst)
        m_dirtyFirst = first;
    if (last > m_dirtyLast)
        m_dirtyLast = last;
}

bool PartialFile::Write(const void* data, long long offset, int size)
{
    if (!m_dataFile || size < 0 || offset < 0 || offset % m_chunkSize != 0)
        return false;
    if (size % m_chunkSize != 0 && offset + size != m_dataSize)
        return false;
    if (offset + size > m_dataSize)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    if (now - m_lastFlush >= 28000u + static_cast<unsigned>(offset % 4096))
        Flush();
    return true;
}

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

void PartialFile::UpdateBitFieldUnaligned(long long offset, int size)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    long long c = offset / m_chunkSize;
    long long chunkEnd = (c + 1) * m_chunkSize;
    long long end = offset + size;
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
    m_complete = false;
    return true;
}

bool PartialFile::Read(void* buffer, long long offset, long long size)
{
    if (offset < 0 || size < 0 || offset + size > m_dataSize || !m_dataFile)
        return false;
    if (!m_complete && !IsAvailable(offset, size))
        return false;
    return size == 0 || Layer::ReadAt(m_fs, m_dataFile, buffer, offset, size);
}

// --- the bitfield on disk ---------------------------------------------------------------

bool PartialFile::WriteOnDiskBitField(int first, int last)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (IsReadOnly() && m_lock.IsOutOfDate(50) && m_lock.Acquire() && ChunkCount() > 0) {
        // Taken over: the file's bits are the old holder's, so all of ours go out.
        first = 0;
        last = ChunkCount() - 1;
    }
    if (IsReadOnly())
        return true;
    if (!m_bits || first < 0 || last < first)
        return true;
    int from = first / 8, to = last / 8;
    int count = to - from + 1;
    // A copy taken byte by byte, since other threads set bits meanwhile.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes[static_cast<std::size_t>(i)] = __atomic_load_n(m_bits->Bits() + from + i, __ATOMIC_ACQUIRE);
    bool ok = Layer::WriteAt(m_fs, m_dataFile, bytes.data(), m_dataSize + from, count);
    m_lock.Touch();
    return ok;
}

bool PartialFile::Flush()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_dirtyFirst < 0)
        return true;
    if (!WriteOnDiskBitField(m_dirtyFirst, m_dirtyLast))
        return false;
    // Without the lock nothing was written: the range stays dirty for a later holder.
    if (IsReadOnly())
        return true;
    m_dirtyFirst = m_dirtyLast = -1;
    m_lastFlush = Corvenal::Time::Milliseconds();
    return true;
}

bool PartialFile::Close()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_opened)
        return true;
    if (ChunkCount() > 0)
        MarkDirty(0, ChunkCount() - 1);
    bool ok = Flush();
    CloseDataFile();
    m_opened = false;
    return ok;
}

} // namespace Corvenal::Storage
