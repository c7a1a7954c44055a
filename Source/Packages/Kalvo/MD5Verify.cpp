// MD5 chunk lists after stored files, and the md5verify handle that stands
// between a file's IO handler and the archive: it checks reads of stored bytes
// chunk by chunk against the list and keeps the list current on writes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/Write.h"
#include "Md5.h"

namespace Corvenal::Kalvo {

namespace {

constexpr int k_repairAttempts = 3;

// State of one verification handle, created by md5verify_open and deleted by md5verify_close.
// Offsets in it are relative to the start of the stored data.
struct MD5VerifyData {
    // Empty means not loaded: a reading handle fetches the list on its first checked read.
    std::vector<uint8_t> list; // 16-byte digests
    std::vector<uint8_t> work; // one chunk, for partial chunks
    int32_t chunkSize = 0;
    // Bytes the digests cover. For a reader it is also the offset of the list, which follows the
    // data directly.
    int64_t length = 0;
    int64_t count = 0;
    // Archive position of the data, subtracted from the position of each request. It is set after
    // the open, through SetMD5VerifyBase.
    int64_t base = 0;
    bool writing = false;
    // End of the data written through this handle so far, and the place where the list will go.
    int64_t dataEnd = 0;
    bool listWritten = false; // the list on disk covers every write

    // Rounds up to whole chunks: with a chunk size of 4096, length 8192 gives 2 and length 10000
    // gives 3. chunkSize must be set first, since it is the divisor.
    void SetLength(int64_t value)
    {
        length = value;
        count = length > 0 ? (length - 1) / chunkSize + 1 : 0;
    }
    uint8_t* Digest(int64_t index) { return list.data() + 16 * index; }
};

MD5VerifyData* DataOf(KlvHandleRecord* rec)
{
    return static_cast<MD5VerifyData*>(rec->md5VerifyData);
}

// A short read counts as failure, because a digest over missing bytes would mean nothing.
bool ReadRelative(KlvHandleRecord* rec, void* buffer, int64_t offset, int64_t amount)
{
    if (amount == 0)
        return true;
    int got = static_cast<int>(amount);
    return rec->ioHandler && rec->readFunction && rec->readFunction(rec->ioHandler, buffer, offset, &got) &&
           got == amount;
}

bool WriteRelative(KlvHandleRecord* rec, void const* data, int64_t offset, int64_t amount)
{
    return amount == 0 || (rec->ioHandler && rec->ioHandler->WriteData(static_cast<unsigned char const*>(data), offset,
                                                                       static_cast<int>(amount)));
}

// Reads into a local vector and swaps it in only on success, so a failed read leaves the list
// empty and the next request tries again.
bool InitializeMD5Buffer(KlvHandleRecord* rec, MD5VerifyData& d)
{
    if (!d.list.empty())
        return true;
    std::vector<uint8_t> list(16 * static_cast<size_t>(d.count));
    if (!ReadRelative(rec, list.data(), d.length, static_cast<int64_t>(list.size())))
        return false;
    d.list.swap(list);
    return true;
}

void Report(char const* format, auto... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    ReportError(k_errorFileInvalid, text);
}

// Checks one chunk against its list entry, with up to three repair attempts.
bool ValidateBlock(KlvHandleRecord* rec, MD5VerifyData& d, uint8_t* chunk, int64_t index, uint32_t chunkLength,
                   bool& repaired)
{
    static uint8_t const k_zero[16] = {};
    uint8_t* entry = d.Digest(index);
    // While writing, entries start out as zeros, so a zero entry marks a chunk with no digest yet
    // and there is nothing to compare.
    if (d.writing && std::memcmp(entry, k_zero, 16) == 0)
        return true;
    uint8_t digest[16];
    System_Kalvo::Md5(chunk, chunkLength, digest);
    if (std::memcmp(digest, entry, 16) == 0)
        return true;
    // Another attempt is made only when the handler supplied data that still does not match. If it
    // supplied nothing, the loop ends at once.
    for (int attempt = 1; attempt <= k_repairAttempts; ++attempt) {
        bool const fetched = rec->errorHandler && rec->errorHandler->HandleMD5BlockError(
                                                      rec, chunk, d.length, static_cast<uint32_t>(index),
                                                      d.chunkSize, chunkLength, entry);
        bool matches = false;
        if (fetched) {
            // The handler delivers its replacement in the chunk buffer itself, so that buffer is
            // hashed again before it is accepted.
            System_Kalvo::Md5(chunk, chunkLength, digest);
            matches = std::memcmp(digest, entry, 16) == 0;
        }
        Report("%s - ValidateBlock fail %d %d %d %d", "ValidateBlock", static_cast<int>(index),
               static_cast<int>(chunkLength), attempt, matches ? 1 : 0);
        if (matches) {
            repaired = true;
            return true;
        }
        if (!fetched)
            return false;
    }
    return false;
}

// Only the last chunk can be short: with length 10000 and chunk size 4096, index 2 gives 10000 -
// 8192 = 1808. The index must be below count.
uint32_t ChunkLength(MD5VerifyData const& d, int64_t index)
{
    return static_cast<uint32_t>(std::min<int64_t>(d.chunkSize, d.length - index * d.chunkSize));
}

// Reads `amount` bytes at the relative offset, checking every chunk they touch:
// whole chunks in the caller's buffer, partial ones whole in the work buffer.
bool ReadAndValidate(KlvHandleRecord* rec, MD5VerifyData& d, uint8_t* out, int64_t offset, int64_t& amount)
{
    // An offset equal to the length passes and ends as a successful read of zero bytes; only one
    // beyond it is an error.
    if (offset < 0 || offset > d.length) {
        Report("%s - InitializeMD5Buffer fail %d %lld", "ValidateRead", -1, static_cast<long long>(offset));
        return false;
    }
    // Bytes past the length have no digest: they are not handed out.
    amount = std::min(amount, d.length - offset);
    if (amount == 0)
        return true;
    int64_t const K = d.chunkSize;
    int64_t const end = offset + amount;
    // Used only in the failure report: 0 for the whole data, 1 for a range inside one chunk, 2 for
    // one that crosses chunks.
    int const type = offset == 0 && end == d.length ? 0 : offset / K == (end - 1) / K ? 1 : 2;
    auto fail = [&] {
        Report("%s - InitializeMD5Buffer fail %d %lld", "ValidateRead", type, static_cast<long long>(offset));
        // Dropping the list makes the next read fetch it from storage again, in case the digests
        // themselves were read wrongly.
        d.list.clear();
        return false;
    };
    if (!InitializeMD5Buffer(rec, d))
        return fail();
    if (d.work.size() < static_cast<size_t>(K))
        d.work.resize(static_cast<size_t>(K));
    int64_t i = offset / K;
    int64_t const last = (end - 1) / K;
    // Example with chunk size 4096 and length 10000, reading 9000 bytes at 1000. Chunk 0 starts
    // before the range, so it goes through the work buffer and gives 3096 bytes. Chunks 1 and 2
    // lie wholly inside and are read together as 5904 bytes at out + 3096.
    while (i <= last) {
        int64_t const cs = i * K;
        uint32_t const len = ChunkLength(d, i);
        if (cs >= offset && cs + len <= end) {
            // A run of whole chunks straight into the caller's buffer.
            int64_t j = i;
            while (j <= last && j * K + ChunkLength(d, j) <= end)
                ++j;
            // The minimum matters when the run includes a short last chunk, where j * K would lie
            // past the data and reach into the list.
            int64_t const runEnd = std::min<int64_t>(j * K, d.length);
            uint8_t* at = out + (cs - offset);
            if (!ReadRelative(rec, at, cs, runEnd - cs))
                return fail();
            // The chunks are checked where they lie in the caller's buffer, so a repair lands
            // there directly. After a failure that buffer may already hold unchecked bytes.
            for (int64_t k = i; k < j; ++k) {
                bool repaired = false;
                if (!ValidateBlock(rec, d, at + (k - i) * K, k, ChunkLength(d, k), repaired))
                    return fail();
            }
            i = j;
            continue;
        }
        // The digest covers the entire chunk, so all of it is read even when the caller wants a
        // few bytes.
        if (!ReadRelative(rec, d.work.data(), cs, len))
            return fail();
        bool repaired = false;
        if (!ValidateBlock(rec, d, d.work.data(), i, len, repaired))
            return fail();
        int64_t const from = std::max(cs, offset);
        int64_t const to = std::min<int64_t>(cs + len, end);
        std::memcpy(out + (from - offset), d.work.data() + (from - cs), static_cast<size_t>(to - from));
        ++i;
    }
    return true;
}

// Computes the new digests first, then fills any gap and writes the data. A chunk that must be
// merged with stored bytes is checked beforehand, so damaged old data stops the write instead of
// getting a fresh digest.
bool MD5AndWrite(KlvHandleRecord* rec, MD5VerifyData& d, uint8_t const* data, int64_t offset, int64_t amount)
{
    if (offset < 0 || amount < 0)
        return false;
    d.writing = true;
    int64_t const end = offset + amount;
    // Growing the list adds zero entries, which ValidateBlock takes as not yet recorded. The
    // length never shrinks here.
    if (d.list.empty() || end >= d.length) {
        d.SetLength(std::max(end, d.length));
        d.list.resize(16 * static_cast<size_t>(d.count), 0);
    }
    int64_t const K = d.chunkSize;
    if (amount > 0) {
        if (d.work.size() < static_cast<size_t>(K))
            d.work.resize(static_cast<size_t>(K));
        // End of the data once this write is done; a digest in the last chunk must stop there.
        // With chunk size 4096, dataEnd 5000 and 2000 bytes written at 5000, chunk 1 is hashed
        // over 7000 - 4096 = 2904 bytes, of which 904 are read back.
        int64_t const covered = std::max(d.dataEnd, end);
        // Digests are collected apart and copied into the list after the loop, so a failure
        // halfway leaves the recorded entries as they were. The old ones are also still needed to
        // check chunks being merged.
        std::vector<uint8_t> digests;
        for (int64_t i = offset / K; i <= (end - 1) / K; ++i) {
            int64_t const cs = i * K;
            int64_t const len = std::min(K, covered - cs);
            uint8_t digest[16];
            // The new data replaces everything the chunk will hold, so the old bytes need not be
            // read. A short last chunk qualifies too, since len is cut at the end of the data.
            if (offset <= cs && end >= cs + len) {
                System_Kalvo::Md5(data + (cs - offset), static_cast<uint64_t>(len), digest);
            } else {
                // Rebuild the chunk: what is there already, checked, then the new bytes.
                std::fill(d.work.begin(), d.work.end(), 0);
                // Zero or negative when the chunk starts at or after the written data. Then
                // nothing is read, and the bytes before the new data stay zero in the work buffer.
                int64_t const existing = std::min(cs + K, d.dataEnd) - cs;
                if (existing > 0) {
                    bool repaired = false;
                    if (!ReadRelative(rec, d.work.data(), cs, existing) ||
                        !ValidateBlock(rec, d, d.work.data(), i, static_cast<uint32_t>(existing), repaired))
                        return false;
                }
                int64_t const from = std::max(cs, offset);
                int64_t const to = std::min(cs + K, end);
                std::memcpy(d.work.data() + (from - cs), data + (from - offset), static_cast<size_t>(to - from));
                System_Kalvo::Md5(d.work.data(), static_cast<uint64_t>(len), digest);
            }
            digests.insert(digests.end(), digest, digest + 16);
        }
        std::memcpy(d.Digest(offset / K), digests.data(), digests.size());
    }
    // A gap before the write is filled with zeros, which the digests cover.
    if (offset > d.dataEnd) {
        std::vector<uint8_t> const zeros(static_cast<size_t>(std::min<int64_t>(K, offset - d.dataEnd)), 0);
        while (d.dataEnd < offset) {
            // Each piece stops at a chunk boundary: with chunk size 4096, dataEnd 5000 and offset
            // 9000 the pieces are 3192 and 808 bytes. No piece is larger than the zero buffer.
            int64_t const piece = std::min<int64_t>(K - d.dataEnd % K, offset - d.dataEnd);
            if (!WriteRelative(rec, zeros.data(), d.dataEnd, piece))
                return false;
            d.dataEnd += piece;
        }
    }
    // Cleared before the write, because even a failed one may have changed stored bytes and the
    // list on disk can no longer be relied on.
    d.listWritten = false;
    if (!WriteRelative(rec, data, offset, amount))
        return false;
    // Moves only after a successful write, and a rewrite inside existing data leaves it alone.
    d.dataEnd = std::max(d.dataEnd, end);
    return true;
}

bool WriteMD5Buffer(KlvHandleRecord* rec, MD5VerifyData& d)
{
    // A reading handle, one with nothing written and one whose list is current have nothing to
    // store, which counts as success.
    if (!d.writing || d.list.empty() || d.dataEnd == 0 || d.listWritten)
        return true;
    // Counts chunks of the data really written, since the length may still be the size expected at
    // open. A dataEnd of 7000 with chunk size 4096 gives 2 digests, 32 bytes at offset 7000.
    int64_t const count = (d.dataEnd - 1) / d.chunkSize + 1;
    // A failure leaves the flag false, so a later flush or the close tries again.
    d.listWritten = WriteRelative(rec, d.list.data(), d.dataEnd, 16 * count);
    return d.listWritten;
}

} // namespace

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using namespace Corvenal::Kalvo;

// The amount parameter carries the chunk size here. Rejecting zero and negative values protects
// the divisions by chunkSize in the other operations.
bool md5verify_open(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    if (p->amount <= 0 || !p->blockEntry)
        return false;
    rec->entry = *p->blockEntry;
    auto* d = new MD5VerifyData;
    d->chunkSize = p->amount;
    d->writing = (p->flags & k_openWrite) != 0;
    // The digests cover the bytes as stored, so the stored size is preferred; the file size stands
    // in when that is zero.
    d->SetLength(static_cast<int64_t>(rec->entry.storedSize ? rec->entry.storedSize : rec->entry.fileSize));
    // A writer starts with blank entries and does not load a list from storage; a reader's list
    // stays empty until needed.
    if (d->writing)
        d->list.assign(16 * static_cast<size_t>(d->count), 0);
    rec->md5VerifyData = d;
    return true;
}

bool md5verify_close(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    auto* d = DataOf(rec);
    // The list goes out through ioHandler, so this must come before the handlers are deleted. A
    // failure is returned only after everything has been released.
    bool const ok = !d || WriteMD5Buffer(rec, *d);
    delete d;
    rec->md5VerifyData = nullptr;
    delete rec->ioHandler;
    rec->ioHandler = nullptr;
    delete rec->errorHandler;
    rec->errorHandler = nullptr;
    return ok;
}

bool md5verify_read(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    auto* d = DataOf(rec);
    if (!rec->ioHandler)
        return false;
    int64_t const base = d ? d->base : rec->ioHandler->baseOffset;
    int64_t amount = p->amount;
    bool ok;
    // Bit 0x1 in the flags skips the check, as does a handle without verification data. Such a
    // read must deliver the full amount, while a checked one may be cut at the end of the data.
    if (d && !(p->flags & 0x1)) {
        ok = ReadAndValidate(rec, *d, static_cast<uint8_t*>(p->buffer), p->position - base, amount);
    } else {
        ok = ReadRelative(rec, p->buffer, p->position - base, amount);
    }
    // Reports the bytes handed out, which can be fewer than requested near the end, and zero after
    // any failure.
    p->amount = ok ? static_cast<int32_t>(amount) : 0;
    return ok;
}

bool md5verify_write(Klvsystem*, KlvParams* p)
{
    KlvHandleRecord* rec = p->handle;
    auto* d = DataOf(rec);
    if (!rec->ioHandler)
        return false;
    int64_t const base = d ? d->base : rec->ioHandler->baseOffset;
    if (!d)
        return WriteRelative(rec, p->buffer, p->position - base, p->amount);
    return MD5AndWrite(rec, *d, static_cast<uint8_t const*>(p->buffer), p->position - base, p->amount);
}

// Writes the list now, so that its writer learns whether it failed; the close
// writes it only when later writes changed it.
bool md5verify_flush(Klvsystem*, KlvParams* p)
{
    auto* d = DataOf(p->handle);
    return !d || WriteMD5Buffer(p->handle, *d);
}

bool md5verify_getfilesize(Klvsystem*, KlvParams* p)
{
    auto* d = DataOf(p->handle);
    // The size is returned in the position field. It excludes the digest list and grows as writes
    // extend the data.
    p->position = d ? d->length : 0;
    return d != nullptr;
}

} // namespace System_Kalvo

namespace Corvenal::Kalvo {

namespace {

// Opens a second handle under the file's name and archive. The entry is passed by address and
// copied by md5verify_open, and the chunk size travels in the amount field.
bool OpenMD5VerificationHandle(KlvHandleRecord* file, BLOCKENTRY const& entry, int chunkSize, unsigned openFlags,
                               HSFILERecord** out)
{
    KlvHandleRecord* rec = KlvHandleRecord::Allocate(file->name, 0);
    if (!rec)
        return false;
    rec->ownerArchive = file->ownerArchive;
    rec->logicalArchive = file->logicalArchive;
    rec->blockIndex = file->blockIndex;
    System_Kalvo::KlvParams params{};
    params.name = file->name;
    params.flags = openFlags;
    params.blockEntry = &entry;
    params.blockIndex = static_cast<int32_t>(file->blockIndex);
    params.amount = chunkSize;
    return System_Kalvo::OpenOnStack(k_layerMD5Verify, rec, params, out);
}

// Decides by the handler's dynamic type, as nothing else consulted here says whether the file is
// being written.
bool IsWriter(IOHandler* handler)
{
    return dynamic_cast<SectorReadWriteHandler*>(handler) || dynamic_cast<KalvoReadWriteHandler*>(handler);
}

} // namespace

void SetMD5VerifyBase(KlvHandleRecord* verification, int64_t base)
{
    if (auto* d = DataOf(verification))
        d->base = base;
}

// Puts a verification handle between the file's handler and its container. Returns true without
// changing anything when the file has no handler or archive, or when the archive has no chunk
// size; false means the open failed.
bool PrepareHandleForMD5Verification(HSFILERecord& file)
{
    KlvHandleRecord* rec = file.Get();
    if (!rec || !rec->ioHandler || !rec->ownerArchive)
        return true;
    int const chunk = rec->ownerArchive->options.md5ChunkSize;
    if (chunk <= 0)
        return true;
    bool const writing = IsWriter(rec->ioHandler);
    HSFILERecord* verification = nullptr;
    if (!OpenMD5VerificationHandle(rec, rec->entry, chunk, writing ? k_openWrite : 0, &verification))
        return false;
    KlvHandleRecord* v = verification->Get();
    int64_t const base = rec->ioHandler->baseOffset;
    // Takes the file's present container, so it must run before that container is replaced below;
    // otherwise the verification handle would read through itself.
    v->ioHandler = new IOHandler(v, rec->ioHandler->container, base);
    auto const& makers = GetErrorHandlerMakers();
    if (!System_KLVGlobals::GetKalvoGlobals().repairOff && makers.repairOnDemand)
        v->errorHandler = makers.repairOnDemand();
    // Without on-demand repair, or when its maker returns null, the plain handler is installed.
    if (!v->errorHandler)
        v->errorHandler = new KlvErrorHandler();
    // Both handlers work from the same base, so the layer can turn the positions it receives back
    // into offsets from the start of the data.
    SetMD5VerifyBase(v, base);
    // From here on the file's reads and writes pass through the verification handle to reach the
    // archive.
    rec->ioHandler->container = *verification;
    delete verification;
    return true;
}

// Fills the layer's operation table and gives the opener its hook. It has to run before files are
// opened for them to be verified.
void InstallMD5Verification()
{
    auto& t = System_Kalvo::LayerTemplate(System_Kalvo::Template::MD5Verify);
    t.ops[op_open] = System_Kalvo::md5verify_open;
    t.ops[op_close] = System_Kalvo::md5verify_close;
    t.ops[op_read] = System_Kalvo::md5verify_read;
    t.ops[op_write] = System_Kalvo::md5verify_write;
    t.ops[op_flush] = System_Kalvo::md5verify_flush;
    t.ops[op_getfilesize] = System_Kalvo::md5verify_getfilesize;
    GetOpenerHooks().prepareForMD5Verification = PrepareHandleForMD5Verification;
}

// Builds the layout that InitializeMD5Buffer reads back: 16 bytes per chunk, in order. For 10000
// bytes and chunk size 4096 that is 48 bytes, the last digest covering 1808. No data or no chunk
// size gives an empty list.
std::vector<uint8_t> ComputeMD5List(void const* data, uint64_t length, int chunkSize)
{
    std::vector<uint8_t> list;
    if (chunkSize <= 0 || length == 0)
        return list;
    uint64_t const k = static_cast<uint64_t>(chunkSize);
    uint64_t const count = (length - 1) / k + 1;
    list.resize(16 * count);
    auto const* p = static_cast<uint8_t const*>(data);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t const size = std::min<uint64_t>(k, length - i * k);
        System_Kalvo::Md5(p + i * k, size, list.data() + 16 * i);
    }
    return list;
}

// The position is where the list goes, not where the data lies. An empty list counts as success
// and writes nothing.
bool WriteMD5List(HSFILERecord& target, void const* data, int64_t position, int64_t length, int chunkSize)
{
    if (length <= 0)
        return true;
    std::vector<uint8_t> const list = ComputeMD5List(data, static_cast<uint64_t>(length), chunkSize);
    return list.empty() || target.Write(list.data(), position, static_cast<uint32_t>(list.size()));
}

} // namespace Corvenal::Kalvo
