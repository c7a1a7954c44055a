// The whole-file checksum layer of IO stacks.
#include "Corvenal/Kalvo/ChecksumLayer.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Corvenal/Kalvo/Delta.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/Locality.h"
#include "Corvenal/Kalvo/Signature.h"

using Corvenal::Util::Digest;

namespace Corvenal::Kalvo {

namespace {

// Sums a file's bytes as they pass through an IO stack, then at the last byte either stores the
// CRC32 or MD5 in the block entry or checks the MD5 against the signature table. checksum_open
// picks a pair of member functions, checksum and finish. Reads and writes go down the stack first
// and then feed UpdateRollingChecksum, which calls checksum for each new piece and finish when the
// count reaches expectedSize. The ChecksumData hangs on the handle record from open to close.
// EnsureChecksumLayer puts the operations into the layer template, so it has to run before they
// can be reached.
bool HasBlock(KlvHandleRecord* rec)
{
    return rec->ownerArchive && rec->blockIndex < k_blockIndexUserData;
}

// A record without an owner archive, or with an index from k_blockIndexUserData up, has no block
// to update and is skipped. For the rest, recordMutex is held while the entry is written.
void StoreEntry(KlvHandleRecord* rec)
{
    if (!HasBlock(rec))
        return;
    Corvenal::Lock::ScopedMutex lock(rec->ownerArchive->recordMutex);
    rec->ownerArchive->UpdateBlockEntry(rec->blockIndex, rec->entry);
}

} // namespace

void ChecksumData::InitializeForCrc()
{
    ResetRollingChecksum();
    checksum = &ChecksumData::ChecksumCrc;
    finish = &ChecksumData::FinishCrc;
}

void ChecksumData::InitializeForMd5()
{
    ResetRollingChecksum();
    checksum = &ChecksumData::ChecksumMd5;
    finish = &ChecksumData::FinishMd5;
}

void ChecksumData::InitializeForCrcAndMd5()
{
    ResetRollingChecksum();
    checksum = &ChecksumData::ChecksumCrcAndMd5;
    finish = &ChecksumData::FinishCrcAndMd5;
}

void ChecksumData::InitializeAsSigningCheck(KlvHandleRecord* rec)
{
    ResetRollingChecksum();
    checksum = &ChecksumData::ChecksumMd5;
    finish = &ChecksumData::FinishSigning;
    Digest<16> expected{};
    // A name the table does not know cannot match.
    signatureMissing = !GetSignatureHashTable().GetEntry(rec->name ? rec->name : "", &expected);
    // The entry's own MD5 gives way to the digest from the table. FinishSigning compares against
    // this field, so it must stay unchanged until the last byte is summed.
    rec->entry.md5 = expected;
}

// processed counts the leading bytes already summed, so it returns to zero together with the sums.
// The function pair and expectedSize stay as they are.
void ChecksumData::ResetRollingChecksum()
{
    crc = 0;
    md5.Prepare();
    processed = 0;
}

// Bytes are summed once and in file order. With processed at 100, a request for 50 bytes at 80
// ends at 130, so out points 20 bytes into data and outAmount is 30.
bool ChecksumData::FindDataThatNeedsChecksumming(void const* data, int64_t position, unsigned amount,
                                                 uint8_t const*& out, unsigned& outAmount) const
{
    int64_t const end = position + amount;
    out = nullptr;
    outAmount = 0;
    // A request starting past processed would leave a hole in the sums, and one ending at or
    // before it brings nothing new.
    if (position > processed || end <= processed)
        return false;
    out = static_cast<uint8_t const*>(data) + (processed - position);
    outAmount = static_cast<unsigned>(end - processed);
    return true;
}

// False means that a finish function refused the data; a request that adds nothing to the sums
// counts as success.
bool ChecksumData::UpdateRollingChecksum(KlvHandleRecord* rec, void const* data, int64_t position, int amount)
{
    uint8_t const* part = nullptr;
    unsigned n = 0;
    if (!checksum || amount <= 0 || !FindDataThatNeedsChecksumming(data, position, static_cast<unsigned>(amount), part, n))
        return true;
    (this->*checksum)(part, n);
    // processed is advanced after finish has run, because FinishSigning takes a zero there to mean
    // that one request carried the whole file. On a refusal the early return also keeps the zero
    // left by its reset.
    if (processed + n == expectedSize && finish && !(this->*finish)(rec))
        return false;
    processed += n;
    return true;
}

void ChecksumData::ChecksumCrc(uint8_t const* data, unsigned amount)
{
    crc = static_cast<uint32_t>(::crc32(crc, data, amount));
}

void ChecksumData::ChecksumMd5(uint8_t const* data, unsigned amount)
{
    md5.Process(data, amount);
}

void ChecksumData::ChecksumCrcAndMd5(uint8_t const* data, unsigned amount)
{
    ChecksumCrc(data, amount);
    ChecksumMd5(data, amount);
}

bool ChecksumData::FinishCrc(KlvHandleRecord* rec)
{
    rec->entry.crc32 = crc;
    StoreEntry(rec);
    return true;
}

bool ChecksumData::FinishMd5(KlvHandleRecord* rec)
{
    // Finishing a copy leaves the rolling md5 open, so it can take more bytes if expectedSize is
    // raised later.
    Corvenal::Util::MD5 copy = md5;
    copy.Finish(rec->entry.md5);
    StoreEntry(rec);
    return true;
}

bool ChecksumData::FinishCrcAndMd5(KlvHandleRecord* rec)
{
    rec->entry.crc32 = crc;
    Corvenal::Util::MD5 copy = md5;
    copy.Finish(rec->entry.md5);
    StoreEntry(rec);
    return true;
}

// A match clears md5Check in the handle's entry and in the archive. A mismatch first fails quietly
// so that the caller can try again, and after that sets reported, which makes checksum_read refuse
// further reads.
bool ChecksumData::FinishSigning(KlvHandleRecord* rec)
{
    Digest<16> computed;
    Corvenal::Util::MD5 copy = md5;
    copy.Finish(computed);
    // Taken before the reset below, which zeroes processed. A 1000-byte file read as 600 and then
    // 400 bytes gets here with processed at 600, so this is false.
    bool const wholeInOneRequest = processed == 0;
    if (!signatureMissing && computed == rec->entry.md5) {
        rec->entry.md5Check = 0;
        if (HasBlock(rec)) {
            Corvenal::Lock::ScopedMutex lock(rec->ownerArchive->recordMutex);
            rec->ownerArchive->SetMD5Check(rec->blockIndex, false);
        }
        return true;
    }
    // The check flag stays set, so every later open checks again; the sums
    // start afresh for the next read of the whole file.
    ResetRollingChecksum();
    // Repeating the last piece of a piecemeal read could not rebuild the sum, since the sums now
    // start at offset zero again; hence the retry is limited to requests that held the whole file.
    if (!rec->repaired && wholeInOneRequest && !retried) {
        // Once: the caller repairs the handle and reads again.
        retried = true;
        return false;
    }
    if (reported)
        return false;
    reported = true;
    // Room for 32 hex digits and the terminator.
    char hex[33];
    computed.ToAscii(hex, sizeof hex);
    char report[4096];
    std::snprintf(report, sizeof report, "%s %lld %d\n", hex, static_cast<long long>(expectedSize),
                  StreamingRunning() ? 1 : 0);
    HSFILERecord handle(rec);
    AppendArchiveName(handle, report, sizeof report);
    AppendPatchChainArchiveNames(handle, report, sizeof report);
    void (*callback)(char const*, char const*) = nullptr;
    {
        // The pointer is copied under the lock and called after its release, so the callback runs
        // without the globals lock.
        Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
        callback = System_KLVGlobals::GetKalvoGlobals().signatureErrorCallback;
    }
    if (callback)
        callback(rec->name ? rec->name : "", report);
    return false;
}

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

using Corvenal::Kalvo::ChecksumData;
using Corvenal::Kalvo::Klvsystem;
using Corvenal::Kalvo::KlvParams;

bool checksum_open(Klvsystem* self, KlvParams* p)
{
    auto* rec = p->handle;
    // A delta's stack is rebuilt under its open handle: the sums made at the
    // first open run on, now over what the delta layer serves.
    auto* kept = (p->flags & Corvenal::Kalvo::k_openNoInit) ? static_cast<ChecksumData*>(rec->checksumData) : nullptr;
    if (!PassDown(self, p)) {
        // A failed rebuild leaves a stack that never closes this layer.
        if (kept) {
            delete kept;
            rec->checksumData = nullptr;
        }
        return false;
    }
    if (kept) {
        // The rebuilt stack may serve another length than the first one, so the layers below are
        // asked for it; the answer comes back in position.
        KlvParams size{};
        size.handle = rec;
        if (!CallBelow(Template::Checksum, Corvenal::Kalvo::op_getfilesize, &size))
            return false;
        kept->expectedSize = size.position;
        return true;
    }
    auto* data = new ChecksumData();
    data->expectedSize = static_cast<int64_t>(p->blockEntry ? p->blockEntry->fileSize : rec->entry.fileSize);
    // Mask 1 asks for CRC32 and mask 4 for MD5. The test for both must come first, or a value of 5
    // would stop at the CRC branch and lose the MD5.
    uint32_t const flags = rec->ownerArchive ? rec->ownerArchive->checksumFlags : 0;
    // The signing check goes before the archive's flags and is not used on a handle opened for
    // writing.
    if (rec->entry.md5Check && GetSignatureCheckMode() && !(p->flags & Corvenal::Kalvo::k_openWrite))
        data->InitializeAsSigningCheck(rec);
    else if ((flags & 5) == 5)
        data->InitializeForCrcAndMd5();
    else if (flags & 1)
        data->InitializeForCrc();
    else if (flags & 4)
        data->InitializeForMd5();
    else
        data->ResetRollingChecksum();
    rec->checksumData = data;
    return true;
}

bool checksum_close(Klvsystem* self, KlvParams* p)
{
    delete static_cast<ChecksumData*>(p->handle->checksumData);
    // Cleared so that a later open with k_openNoInit on this record cannot pick up the deleted
    // object.
    p->handle->checksumData = nullptr;
    return PassDown(self, p);
}

bool checksum_read(Klvsystem* self, KlvParams* p)
{
    // Position and buffer are saved before the layers below get p, while the amount is read
    // afterwards, so the count they leave there is the one summed.
    int64_t const position = p->position;
    void* const buffer = p->buffer;
    auto* data = static_cast<ChecksumData*>(p->handle->checksumData);
    // A file whose signature failed gives nothing more through this handle, or
    // the caller's repeat of the failed request would pass with the sums reset.
    if (data && data->reported) {
        p->amount = 0;
        return false;
    }
    if (!PassDown(self, p))
        return false;
    return !data || data->UpdateRollingChecksum(p->handle, buffer, position, p->amount);
}

bool checksum_write(Klvsystem* self, KlvParams* p)
{
    int64_t const position = p->position;
    // Unlike in checksum_read, the amount is saved as requested, before the layers below can
    // change it.
    int const amount = p->amount;
    void* const buffer = p->buffer;
    if (!PassDown(self, p))
        return false;
    auto* data = static_cast<ChecksumData*>(p->handle->checksumData);
    if (!data)
        return true;
    // A rewrite in place of a stored file sets the file's new size with its
    // write; the sums follow it, or they would never be stored.
    if (p->handle->ioHandler)
        data->expectedSize = static_cast<int64_t>(p->handle->entry.fileSize);
    return data->UpdateRollingChecksum(p->handle, buffer, position, amount);
}

// The new size arrives in position. Nothing is finished here: finish runs from
// UpdateRollingChecksum, so the size has to be set before the write that reaches it.
bool checksum_setfilesize(Klvsystem* self, KlvParams* p)
{
    int64_t const size = p->position;
    if (!PassDown(self, p))
        return false;
    if (auto* data = static_cast<ChecksumData*>(p->handle->checksumData))
        data->expectedSize = size;
    return true;
}

void EnsureChecksumLayer()
{
    // Repeated or concurrent calls fill the template once, and a caller that loses the race waits
    // until the operations are set.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        auto& t = LayerTemplate(Template::Checksum);
        t.ops[Corvenal::Kalvo::op_open] = checksum_open;
        t.ops[Corvenal::Kalvo::op_close] = checksum_close;
        t.ops[Corvenal::Kalvo::op_read] = checksum_read;
        t.ops[Corvenal::Kalvo::op_write] = checksum_write;
        t.ops[Corvenal::Kalvo::op_setfilesize] = checksum_setfilesize;
    });
}

} // namespace System_Kalvo
