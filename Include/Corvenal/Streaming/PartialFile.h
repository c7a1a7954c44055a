// The partial file: a streamed file's data as far as it has arrived, followed
// by a bitfield of the chunks present and a 24-byte trailer, guarded between
// processes by a lock file beside it.
#pragma once

#include "Corvenal/File.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Util/BitField.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace Corvenal::Storage {

extern int s_Chunk_Size; // 16384

struct RangeInfo {
    long long offset = 0;
    long long size = 0;
    int chunkCount = 0;
    bool last = false;
};

class StorageSource {
public:
    explicit StorageSource(int kind) : m_kind(kind) {}
    virtual ~StorageSource() = default;
    virtual bool Read(void* buffer, long long offset, long long size) = 0;
    virtual bool FindFirstUnavailable(RangeInfo& range) const = 0;
    virtual bool FindLastUnavailable(RangeInfo& range) const = 0;
    virtual void AdjustRange(RangeInfo& range) const = 0;
    int Kind() const { return m_kind; }

protected:
    int m_kind;
};

class BackingStore : public StorageSource {
public:
    BackingStore() : StorageSource(3) {}
    virtual int GetChunkSize() const = 0;
    virtual long long GetTotalLocalSize() const = 0;
    virtual bool Write(const void* data, long long offset, int size) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    virtual bool WriteUnaligned(const void* data, long long offset, int size) = 0;
    virtual void UpdateBitFieldUnaligned(long long offset, int size) = 0;
    virtual bool IsAvailable(long long offset, long long size) const = 0;
    virtual long long AmountAvailable(long long offset, long long size) const = 0;
    virtual bool Invalidate(long long offset, long long size) = 0;
    virtual bool IsCompleted() const = 0;
    virtual bool IsReadOnly() const = 0;
    virtual bool GetNextUnavailableRange(long long offset, long long size, RangeInfo& range) const = 0;
    virtual bool IsMatch(const char* path, long long size, int fileVersion) const = 0;
};

#pragma pack(push, 1)
struct PART_FILE_MASTER_HEADER {
    char magic[4];         // "ptv3"
    uint32_t formatVersion; // 3
    uint32_t fileVersion;
    int64_t dataSize;
    uint32_t chunkSize;
};
#pragma pack(pop)
static_assert(sizeof(PART_FILE_MASTER_HEADER) == 24, "stored trailer");

// Where locality bitfields live: in the process, or in named shared memory.
class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    virtual Corvenal::Util::BitField* GetSharedLocality(const char* name, long long bits,
                                                        Corvenal::Util::BitField* initial) = 0;
    virtual Corvenal::Util::BitField* GetTempLocality(long long bits) = 0;
    virtual void ReleaseSharedLocality(Corvenal::Util::BitField* bits) = 0;
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Corvenal::Util::BitField* GetSharedLocality(const char* name, long long bits,
                                                Corvenal::Util::BitField* initial) override;
    Corvenal::Util::BitField* GetTempLocality(long long bits) override;
    void ReleaseSharedLocality(Corvenal::Util::BitField* bits) override;
};

class SharedLocalityFactory : public LocalBitfieldFactory {
public:
    Corvenal::Util::BitField* GetSharedLocality(const char* name, long long bits,
                                                Corvenal::Util::BitField* initial) override;
};

enum LocalityType { k_localityShared = 0, k_localityLocal = 1 };

extern IBitfieldFactory* g_bitfieldFactory;
void InitializeLocalityMap(LocalityType type);
void SetLocalityFactory(IBitfieldFactory* factory);
void ShutdownLocalityMap();

// Tallies of chunks that arrived in pieces.
class PartialBlock {
public:
    PartialBlock(unsigned lastChunkSize, unsigned chunkSize, unsigned chunkCount, const Corvenal::string& key);
    ~PartialBlock();
    // True when the chunk is now complete.
    bool SetPartial(unsigned chunk, unsigned bytes);
    static void Shutdown();

private:
    unsigned m_lastChunkSize;
    unsigned m_chunkSize;
    unsigned m_chunkCount;
    std::map<unsigned, unsigned> m_tallies;
    Corvenal::string m_key;
};

bool ExtendPartFileSize(Corvenal::File::StreamRecord* rec, long long size);

class PartialFile : public BackingStore {
public:
    struct Locking {
        Corvenal::File::StreamRecord* lockFile = nullptr;
        Corvenal::string lockPath;
        // Set for a partial file made in an open folder: the lock is lockName
        // there (the descriptor belongs to the partial file), never lockPath.
        int folder = -1;
        Corvenal::string lockName;
        bool Acquire();
        bool IsOutOfDate(unsigned seconds) const;
        void Touch();
        // Closes the held lock file and removes it.
        void Release();
    };

    // Opens or creates the partial file through fs (the top of the stack when null).
    static PartialFile* CreateShared(Corvenal::File::Filesystem* fs, const char* path, long long dataSize,
                                     int fileVersion);
    static PartialFile* CreateShared(const char* path, long long dataSize, int fileVersion);
    // The same in the open folder `folder` (duplicated, not taken over): the
    // data file is path's last component there, and it, its bitfield and its
    // lock are made, opened and removed relative to that folder, never by
    // path, which only names the file. An entry there that is not a regular
    // file of this user or root with one name and writable by no one else (a
    // link, a FIFO, another user's file) is never opened for use: it is
    // removed without being followed and the file made afresh.
    static PartialFile* CreateSharedAt(Corvenal::File::Filesystem* fs, int folder, const char* path,
                                       long long dataSize, int fileVersion);

    // The trailer readers work through fs (the top of the stack when null).
    static bool ParseFileFromHeader(Corvenal::File::StreamRecord* file, Corvenal::Util::BitField** bits,
                                    int* chunkSize, long long* dataSize, int* fileVersion,
                                    Corvenal::File::Filesystem* fs = nullptr);
    static bool FileHasPartHeader(Corvenal::File::StreamRecord* file, Corvenal::File::Filesystem* fs = nullptr);
    static bool FileIsCompletePartialFile(Corvenal::File::StreamRecord* file, long long tailStart, long long fileEnd,
                                          Corvenal::File::Filesystem* fs = nullptr);
    static bool IsValidHeader(const PART_FILE_MASTER_HEADER& header, long long dataSize);
    static bool IsValidHeader(const PART_FILE_MASTER_HEADER& header, long long dataSize, int fileVersion);
    static Corvenal::File::StreamRecord* CreateLockFile(const char* path);
    // The lock file name in the open folder; path is for the error text.
    static Corvenal::File::StreamRecord* CreateLockFileAt(int folder, const char* name, const char* path);

    ~PartialFile() override;

    bool Read(void* buffer, long long offset, long long size) override;
    bool FindFirstUnavailable(RangeInfo& range) const override;
    bool FindLastUnavailable(RangeInfo& range) const override;
    void AdjustRange(RangeInfo& range) const override;
    int GetChunkSize() const override { return m_chunkSize; }
    long long GetTotalLocalSize() const override;
    bool Write(const void* data, long long offset, int size) override;
    bool Flush() override;
    bool Close() override;
    bool WriteUnaligned(const void* data, long long offset, int size) override;
    void UpdateBitFieldUnaligned(long long offset, int size) override;
    bool IsAvailable(long long offset, long long size) const override;
    long long AmountAvailable(long long offset, long long size) const override;
    bool Invalidate(long long offset, long long size) override;
    bool IsCompleted() const override { return m_complete; }
    bool IsReadOnly() const override { return !m_lock.lockFile; }
    bool GetNextUnavailableRange(long long offset, long long size, RangeInfo& range) const override;
    bool IsMatch(const char* path, long long size, int fileVersion) const override;

    bool IsAvailable(int chunk) const;
    bool IsAvailableAll() const;
    void CalcIndexRange(long long offset, long long size, int& first, int& last) const;
    void MarkDirty(int first, int last);
    bool ParseFile();
    bool RebuildHeader();
    void RebuildLocalityMap(bool allPresent);
    bool WriteOnDiskBitField(int first, int last);
    bool UpdatePartialBlock(unsigned chunk, unsigned bytes);

    long long DataSize() const { return m_dataSize; }
    int ChunkCount() const { return static_cast<int>(ChunkCountFor(m_dataSize, m_chunkSize)); }
    static long long ChunkCountFor(long long dataSize, int chunkSize)
    {
        // Rounded up without adding first: a trailer's size may be near the top of the range.
        if (chunkSize <= 0 || dataSize <= 0)
            return 0;
        return dataSize / chunkSize + (dataSize % chunkSize != 0 ? 1 : 0);
    }

    // The pauses between the open's tries, in milliseconds.
    static const unsigned kRetryDelay[11];

private:
    PartialFile(Corvenal::File::Filesystem* fs, long long dataSize, int fileVersion,
                Corvenal::File::StreamRecord* dataFile, const char* lockPath, Corvenal::File::StreamRecord* lockFile);

    void SetChunkBit(long long chunk);
    void ClearChunkBit(long long chunk);
    long long BitfieldBytes() const { return (ChunkCount() + 7) / 8; }
    void CloseDataFile();

    int m_chunkSize;
    long long m_dataSize;
    int m_fileVersion;
    Corvenal::File::Filesystem* m_fs;
    Corvenal::File::StreamRecord* m_dataFile;
    Locking m_lock;
    int m_dirtyFirst = -1;
    int m_dirtyLast = -1;
    unsigned m_lastFlush;
    Corvenal::Util::BitField* m_bits = nullptr;
    PartialBlock* m_partial = nullptr;
    bool m_opened = false;
    std::atomic<bool> m_complete{false};
    std::recursive_mutex m_mutex; // writers and the flush of the bitfield
};

} // namespace Corvenal::Storage
