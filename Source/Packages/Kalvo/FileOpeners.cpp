// The handler choice and the openers: each kind of file gets its IO stack and a
// counted handle.
#include "Corvenal/Kalvo/FileHandle.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Corvenal/Kalvo/ChecksumLayer.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/Layers.h"
#include "Corvenal/Kalvo/SFile.h"

using namespace Corvenal::Kalvo;

namespace {

// Indexed by HandlerKind; a slot stays null until SetHandlerMaker fills it.
HandlerMaker s_makers[6] = {};

IOHandler* MakeKalvoRead(KlvHandleRecord* rec, std::vector<CompressionAlgorithm> const&)
{
    return new KalvoReadHandler(rec);
}

} // namespace

namespace Corvenal::Kalvo {

void SetHandlerMaker(HandlerKind kind, HandlerMaker maker)
{
    s_makers[static_cast<int>(kind)] = maker;
}

// Plain reading works without registration through the built-in maker. For the other kinds null
// means that none was set, so callers must check.
HandlerMaker GetHandlerMaker(HandlerKind kind)
{
    HandlerMaker maker = s_makers[static_cast<int>(kind)];
    if (!maker && kind == HandlerKind::KalvoRead)
        return MakeKalvoRead;
    return maker;
}

// Rewriting in place is tested first, then writing, and reading is what remains. Block flags of
// 0x200 with k_openWrite and an owner opened with 0x10 give SectorReadWrite; adding k_openRaw
// turns that into KalvoReadWrite, because raw access bypasses the sectors.
HandlerKind ChooseHandler(uint32_t openFlags, uint32_t blockFlags, ARCHIVEREC const* owner)
{
    // Enciphered plain files are deciphered by sectors as well.
    bool const sectored = (blockFlags & 0xF0000 || blockFlags & 0xFF00) && !(openFlags & k_openRaw);
    if (openFlags & k_openRewriteInPlace)
        return sectored ? HandlerKind::SectorInPlaceReadWrite : HandlerKind::KalvoInPlaceReadWrite;
    // A write request without an owner, or with one that lacks the 0x10 open flag, falls through
    // to a read handler.
    if ((openFlags & k_openWrite) && owner && (owner->openFlags & 0x10))
        return sectored ? HandlerKind::SectorReadWrite : HandlerKind::KalvoReadWrite;
    return sectored ? HandlerKind::SectorRead : HandlerKind::KalvoRead;
}

ErrorHandlerMakers& GetErrorHandlerMakers()
{
    // Built on first use and shared by reference, so callers can install makers in it. It hides
    // the handler table of the same name above.
    static ErrorHandlerMakers s_makers;
    return s_makers;
}

// The one shared set of hooks. A hook may be null, so test it before each call.
OpenerHooks& GetOpenerHooks()
{
    static OpenerHooks s_hooks;
    return s_hooks;
}

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

namespace {

bool Compressed(uint32_t blockFlags)
{
    return (blockFlags & 0xFF00) != 0;
}

// Room for the sector offset table: n + 2 words for compressed files.
uint32_t SectorRoom(BLOCKENTRY const& entry, ARCHIVEREC const* archive, uint32_t openFlags)
{
    if (!Compressed(entry.flags))
        return 0;
    uint64_t sectors = 1;
    if (!(entry.flags & k_blockSingleUnit)) {
        // Without an archive, or with a sector size of zero, 4096 is used, which also avoids a
        // division by zero.
        uint32_t const sectorSize = archive ? archive->options.sectorSize : 4096;
        // Rounds up: 10000 bytes in sectors of 4096 make 3 sectors and so 5 words, while 8192
        // bytes make exactly 2. Size zero is handled apart because subtracting 1 would wrap.
        sectors = entry.fileSize == 0 ? 1 : (entry.fileSize - 1) / (sectorSize ? sectorSize : 4096) + 1;
    }
    uint64_t const words = sectors + 2;
    if (words > 0x10000000u)
        return 0; // the handler allocates a table this large itself
    // Three words are one sector's worth. With this flag a larger table gets no room reserved in
    // the record.
    if ((openFlags & k_openSmallSectorTable) && words > 3)
        return 0;
    return static_cast<uint32_t>(words);
}

bool ChecksumAttributes(ARCHIVEREC const* archive)
{
    return archive && (archive->checksumFlags & 5);
}

} // namespace

// Takes over rec: it is freed when the open fails and belongs to the new handle when it succeeds,
// so callers must not free it. The stack has to be set first, as the open function is taken from
// it; a stack without one counts as a failed open.
bool OpenOnStack(int stackFlags, KlvHandleRecord* rec, KlvParams& params, HSFILERecord** out)
{
    *out = nullptr;
    rec->stack = FindIOStackManager(stackFlags);
    params.operation = Corvenal::Kalvo::op_open;
    params.handle = rec;
    KlvFunction open = rec->stack->ops[Corvenal::Kalvo::op_open];
    if (!open || !open(rec->stack, &params)) {
        KlvHandleRecord::Free(rec);
        return false;
    }
    *out = new HSFILERecord(rec);
    return true;
}

// Takes one internal reference on the owner and notes it in holdsArchiveRef, so that
// RemoveArchiveRef gives back only what was taken here.
void AddArchiveRef(KlvHandleRecord* rec, uint32_t openFlags)
{
    if ((openFlags & k_openNoInit) || !rec->ownerArchive)
        return;
    AddInternalArchiveRef(rec->ownerArchive);
    rec->holdsArchiveRef = true;
}

void RemoveArchiveRef(KlvHandleRecord* rec)
{
    if (!rec->holdsArchiveRef || !rec->ownerArchive)
        return;
    // Cleared before the release, so a second call does nothing.
    rec->holdsArchiveRef = false;
    RemoveInternalArchiveRef(rec->ownerArchive);
}

bool RefreshFile(KlvHandleRecord* rec)
{
    HSFILERecord handle(rec);
    return handle.Reload();
}

namespace {

// A stored file's record opened on its stack; `md5` asks for the MD5 check of
// archives that keep MD5 chunks.
bool OpenStored(int stack, char const* name, ARCHIVEREC* archive, HSARCHIVE logicalArchive, BLOCKENTRY const& entry,
                int32_t blockIndex, uint32_t openFlags, bool md5, HSFILERecord** out)
{
    // The layer must exist before OpenOnStack looks up the stack that contains it.
    if (stack & k_layerChecksum)
        EnsureChecksumLayer();
    KlvHandleRecord* rec = KlvHandleRecord::Allocate(name, SectorRoom(entry, archive, openFlags));
    if (!rec)
        return false;
    // Both archives are set before the open runs, because the layers receive this record.
    rec->ownerArchive = archive;
    rec->logicalArchive = logicalArchive;
    KlvParams params{};
    params.name = name;
    params.flags = openFlags;
    // Points at the caller's entry, which is only sure to live as long as this call.
    params.blockEntry = &entry;
    params.blockIndex = blockIndex;
    if (!OpenOnStack(stack, rec, params, out))
        return false;
    auto prepare = GetOpenerHooks().prepareForMD5Verification;
    // The check needs an archive with an MD5 chunk size and an installed hook; otherwise the open
    // stands without it. If preparing fails, the finished handle is deleted and *out is null
    // again, as after any failed open.
    if (md5 && archive && archive->options.md5ChunkSize > 0 && prepare && !prepare(**out)) {
        delete *out;
        *out = nullptr;
        return false;
    }
    return true;
}

} // namespace

bool OpenArchiveFile(char const* name, HSARCHIVE logicalArchive, ARCHIVEREC* archive, BLOCKENTRY const& entry,
                     uint32_t blockIndex, uint32_t openFlags, HSFILERecord** out)
{
    *out = nullptr;
    int stack = k_layerKalvo;
    if (openFlags & k_openLocked)
        stack |= k_layerLock;
    // The archive is made ready for writing before the stack is opened on it.
    if (openFlags & k_openRewriteInPlace) {
        if (auto prepare = GetOpenerHooks().prepareArchiveForWriting)
            prepare(archive);
    }
    // Two separate reasons bring in the checksum layer: an entry marked for MD5 checking while
    // signature checks are on, unless opened raw, or a rewrite in an archive that keeps checksum
    // attributes.
    if ((entry.md5Check && GetSignatureCheckMode() && !(openFlags & k_openRaw)) ||
        ((openFlags & k_openRewriteInPlace) && ChecksumAttributes(archive)))
        stack |= k_layerChecksum;
    // Any of these four bits marks a patch, which gets the metadata layer and leaves out the MD5
    // preparation.
    bool const patch = (entry.flags & 0x00F00000) != 0;
    if (patch)
        stack |= k_layerMetadata;
    return OpenStored(stack, name, archive, logicalArchive, entry, static_cast<int32_t>(blockIndex), openFlags, !patch,
                      out);
}

// Opens the handle for writing whatever the caller's flags say. MD5 preparation is asked for only
// when the entry has a size, so an empty file skips it.
bool CreateArchiveFile(char const* name, ARCHIVEREC* archive, uint32_t openFlags, BLOCKENTRY const& entry,
                       uint32_t blockIndex, HSFILERecord** out)
{
    *out = nullptr;
    int stack = k_layerKalvo;
    if (ChecksumAttributes(archive) && !(openFlags & k_openRaw))
        stack |= k_layerChecksum;
    if (openFlags & k_openLocked)
        stack |= k_layerLock;
    // Only this one bit brings in the delta layer, unlike the four-bit test in OpenArchiveFile.
    if (entry.flags & 0x00100000)
        stack |= k_layerDelta;
    return OpenStored(stack, name, archive, nullptr, entry, static_cast<int32_t>(blockIndex), openFlags | k_openWrite,
                      entry.storedSize || entry.fileSize, out);
}

bool OpenKalvoCompression(ARCHIVEREC* archive, BLOCKENTRY const& entry, uint32_t openFlags, HSFILERecord** out)
{
    *out = nullptr;
    int stack = k_layerKalvo;
    if (ChecksumAttributes(archive))
        stack |= k_layerChecksum;
    if (openFlags & k_openLocked)
        stack |= k_layerLock;
    if (entry.flags & 0x00100000)
        stack |= k_layerDelta;
    // Index -1 stands for no table entry. The archive is still needed during the open; afterwards
    // its reference must be given back before the pointer is cleared, as RemoveArchiveRef does
    // nothing without an owner.
    if (!OpenStored(stack, "", archive, nullptr, entry, -1, openFlags, false, out))
        return false;
    // The handle writes only into the container it is given later and never
    // touches a table entry.
    RemoveArchiveRef((*out)->Get());
    (*out)->Get()->ownerArchive = nullptr;
    return true;
}

bool OpenUserDataFile(ARCHIVEREC* archive, HSFILERecord** out)
{
    *out = nullptr;
    // A zero position or size means there is no user data to open.
    if (!archive || archive->userDataPosition == 0 || archive->userDataSize == 0) {
        ReportError(k_errorFileIO, "OpenUserDataFile", nullptr);
        return false;
    }
    BLOCKENTRY entry{};
    // The absolute position is rebased to the archive's start. Both sizes are equal because the
    // data is stored plain.
    entry.position = archive->userDataPosition - archive->archiveStart;
    entry.storedSize = entry.fileSize = archive->userDataSize;
    entry.flags = k_blockExists;
    // The handle is writable only if the archive was opened with the same 0x10 flag that
    // ChooseHandler tests.
    uint32_t const flags = (archive->openFlags & 0x10) ? k_openWrite : 0;
    return OpenStored(k_stackNoUserData | k_layerKalvo, k_userDataName, archive, nullptr, entry,
                      static_cast<int32_t>(k_blockIndexUserData), flags, false, out);
}

// Turns the open flags into two things: the layers of the stack and the mode for the file itself.
// Uncached access touches both, adding alignment and a cache layer as well as the no-cache mode.
bool OpenDiskFile(char const* name, uint32_t openFlags, char const* diskPath, ARCHIVEREC*, HSFILERecord** out)
{
    *out = nullptr;
    int stack = k_layerBase;
    if (openFlags & k_openLocked)
        stack |= k_layerLock;
    if (openFlags & k_openUncached)
        stack |= k_stackAlign | k_layerCache;
    if (openFlags & k_openVerified)
        stack |= k_layerVerify;
    uint32_t mode = (openFlags & k_openWrite) ? 0x207 : 0x1005;
    if (openFlags & k_openUncached)
        mode |= Corvenal::File::k_modeNoCache;
    if (openFlags & k_openWriteNoLock)
        mode |= Corvenal::File::k_modeWriteNoLock;
    // No sector table room is needed, since a disk file has no block entry.
    KlvHandleRecord* rec = KlvHandleRecord::Allocate(name, 0);
    if (!rec)
        return false;
    KlvParams params{};
    params.name = name;
    params.alternateName = diskPath;
    params.flags = mode;
    return OpenOnStack(stack, rec, params, out);
}

bool OpenStreamFile(char const* name, Corvenal::File::StreamRecord* os, HSFILERecord** out)
{
    *out = nullptr;
    // Without a stream no record is made. If the record cannot be had, the stream is closed here,
    // because the caller has already given it away.
    KlvHandleRecord* rec = os ? KlvHandleRecord::Allocate(name, 0) : nullptr;
    if (!rec) {
        if (os)
            Corvenal::File::Close(os);
        return false;
    }
    KlvParams params{};
    params.name = name;
    params.buffer = os; // the base layer adopts it
    return OpenOnStack(k_layerBase, rec, params, out);
}

bool CreateDiskFile(char const* name, uint32_t flags, char const*, ARCHIVEREC*, HSFILERecord** out)
{
    *out = nullptr;
    int stack = k_layerBase;
    if (flags & k_openLocked)
        stack |= k_layerLock;
    KlvHandleRecord* rec = KlvHandleRecord::Allocate(name, 0);
    if (!rec)
        return false;
    KlvParams params{};
    params.name = name;
    // Bit 0x1 drops 0x800 from the mode and leaves the rest the same.
    params.flags = (flags & 0x1) ? 0x407 : 0xC07;
    return OpenOnStack(stack, rec, params, out);
}

bool CreateMemoryFile(HSFILERecord** out, Corvenal::Util::Buffer<0>* buffer)
{
    *out = nullptr;
    KlvHandleRecord* rec = KlvHandleRecord::Allocate("", 0);
    if (!rec)
        return false;
    KlvParams params{};
    // The same field carries a stream in OpenStreamFile; the chosen stack decides how it is read,
    // so a buffer must go with k_layerMemory.
    params.buffer = buffer;
    return OpenOnStack(k_layerMemory, rec, params, out);
}
} // namespace System_Kalvo
