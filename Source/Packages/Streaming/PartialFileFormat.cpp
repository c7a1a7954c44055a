// The partial file's format: the bitfield factories, the trailer and the
// bitfield as they stand on disk.
#include "Corvenal/Streaming/PartialFile.h"

#include "Corvenal/Filesystem.h"
#include "PartialFilePriv.h"
#include "StorageLayer.h"
#include "StreamingPriv.h"

#include <cstring>
#include <vector>

namespace Corvenal::Storage {

namespace F = Corvenal::File;
using Corvenal::Util::BitField;

namespace {
using System_Streaming::IsDiskFull;

// Lays out and checks a partial file as it stands on disk: the data, then one bit per chunk, then
// a 24-byte trailer. RebuildHeader writes the bits and the trailer from memory, and
// WriteOnDiskBitField rewrites just the bytes that hold a given run of chunks. Going the other
// way, ParseFileFromHeader reads the trailer from the file's end, sizes the bitfield from it and
// passes the field to Share, which may trade it for a mapped one found by name. Which form comes
// back depends on the single global factory, so a change of factory affects later calls to Share.
LocalBitfieldFactory s_localFactory;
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
    // The caller's bits seed the mapping only when the call returned 1. With any other nonzero
    // value the mapping keeps what it holds, so bits already set there are not overwritten.
    if (use == 1 && initial)
        std::memcpy(data, initial->Bits(), bytes);
    return new (std::nothrow) BitField(data, static_cast<int>(bits), handle, EndMapping);
}

void SetLocalityFactory(IBitfieldFactory* factory)
{
    // The installed factory is owned here and must come from new, except the static local one,
    // which must not reach delete. Null is a valid argument and sends Factory back to the local
    // one.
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

IBitfieldFactory& Factory() { return g_bitfieldFactory ? *g_bitfieldFactory : s_localFactory; }

// Takes ownership of fresh. The local factory hands the same pointer back, so it survives; a
// mapped field, or null on failure, takes its place and fresh is deleted. Callers must therefore
// use only the result.
BitField* Share(const char* name, long long bits, BitField* fresh)
{
    BitField* shared = Factory().GetSharedLocality(name, bits, fresh);
    if (shared != fresh)
        delete fresh;
    return shared;
}

// --- a fresh trailer -------------------------------------------------------------------

bool PartialFile::RebuildHeader()
{
    if (IsReadOnly())
        return false;
    long long b = BitfieldBytes();
    // Data, bits, trailer: with 1000 data bytes and 2 bitfield bytes the file ends at 1026. A file
    // of another length is resized before the writes below.
    long long end = m_dataSize + b + 24;
    bool ok = m_bits != nullptr;
    if (ok && Layer::Size(m_fs, m_dataFile) != end)
        ok = Layer::SetEnd(m_fs, m_dataFile, end);
    if (ok && ChunkCount() > 0)
        ok = WriteOnDiskBitField(0, ChunkCount() - 1);
    // The trailer goes last, once the size is set and the bits are written, so a failure in either
    // step puts out no new trailer.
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
    // Cleared before the checks, so a failed parse leaves null and not a stale pointer. The other
    // outputs are written only on success.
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
    // Without a bits argument only the trailer's own fields are checked. With one, the file must
    // also have the exact length: 1000 data bytes in 10 chunks need 2 bitfield bytes, so 1026 in
    // all.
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

// Decides from one read of the file's tail, without building a BitField. The caller must pick
// tailStart at or before the end of the data, or the bits fall outside the tail and the answer is
// false.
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
        // Only the bits of real chunks count in the last byte: 10 chunks give rest = 2 and mask =
        // 3, so the six upper bits may hold anything.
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

// --- the bitfield on disk ---------------------------------------------------------------

bool PartialFile::WriteOnDiskBitField(int first, int last)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (IsReadOnly() && m_lock.IsOutOfDate(50) && m_lock.Acquire() && ChunkCount() > 0) {
        // Taken over: the file's bits are the old holder's, so all of ours go out.
        first = 0;
        last = ChunkCount() - 1;
    }
    // Being read-only, or having no bits to write, is reported as success, because RebuildHeader
    // takes false for a failed disk write.
    if (IsReadOnly())
        return true;
    if (!m_bits || first < 0 || last < first)
        return true;
    // The range is widened to whole bytes, so neighbouring bits go out too: chunks 5 to 17 give
    // bytes 0 to 2, written as three bytes from m_dataSize on.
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

} // namespace Corvenal::Storage
