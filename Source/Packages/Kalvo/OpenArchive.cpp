// Opening archives: the header search, entering the record in the list, the
// table load; views, folder archives, closing, user data and the table check.
#include "Corvenal/Kalvo/OpenArchive.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Kalvo/FileInterface.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Kalvo/TableIO.h"
#include "Corvenal/Kalvo/Write.h"

using namespace Corvenal::Kalvo;
namespace F = Corvenal::File;

namespace {

// The record's file handle and table load are ours; set whenever they are
// missing, so a caller that reset the hooks gets them back at the next open.
void InstallRecordHooks()
{
    // The hooks are shared by the openers, so the tests and writes below run under one lock and
    // two opens on different threads do not install at the same time. A hook that is already set
    // is kept, which lets a caller put in its own first.
    static Corvenal::Lock::RMutex s_mutex;
    auto& h = GetRecordHooks();
    Corvenal::Lock::ScopedMutex lock(s_mutex);
    if (!h.releaseFile)
        h.releaseFile = [](HSFILERecord* f) { delete f; };
    if (!h.duplicateFile)
        h.duplicateFile = [](HSFILERecord* f) { return f && *f ? new HSFILERecord(*f) : nullptr; };
    if (!h.refreshFile)
        h.refreshFile = [](HSFILERecord* f) { return f && f->Reload(); };
    if (!h.loadTables)
        h.loadTables = InitializeTables;
    InstallWriteSupport();
}

// The destination must hold at least 1024 bytes. A longer name is cut to 1023 characters and still
// ends with a null; a null source gives an empty name.
void CopyName(char* dst, char const* src)
{
    std::snprintf(dst, 1024, "%s", src ? src : "");
}

// The format must contain exactly one %s, which receives the name. Text beyond 1199 characters is
// cut.
void ReportWithName(int code, char const* format, char const* name)
{
    char text[1200];
    std::snprintf(text, sizeof text, format, name);
    ReportError(code, text);
}

// A record that never reached the list: one reference taken and dropped runs
// its end like any other.
void Discard(ARCHIVEREC* rec)
{
    AddInternalArchiveRef(rec);
    RemoveInternalArchiveRef(rec);
}

// A true answer means that repairRange is set and may be called. FindArchiveHeader and
// InitializeTables ask here before they use the hook, which is null until the repair code has
// installed it.
bool RepairAllowed()
{
    return !System_KLVGlobals::GetKalvoGlobals().repairOff && GetArchiveOpenHooks().repairRange;
}

// Lets the table readers read through the record's file handle. It keeps a reference, so the
// handle must outlive it; InitializeTables uses it just within one call.
class HandleSource : public ArchiveSource {
public:
    explicit HandleSource(HSFILERecord& file) : m_file(file) {}
    bool ReadAt(uint64_t position, void* buffer, uint32_t size) override
    {
        uint32_t got = 0;
        // A short read counts as a failure, because the caller would otherwise parse bytes of the
        // buffer that were never filled.
        return m_file.Read(buffer, static_cast<int64_t>(position), size, &got) && got == size;
    }

private:
    HSFILERecord& m_file;
};

// '/' becomes '\\' and a trailing '\\' is added to a text that is not empty.
std::string ArchiveFolder(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    // "a/b" becomes "a\b\", while an empty text stays empty, so the root of an archive does not
    // turn into a lone "\".
    if (!path.empty() && path.back() != '\\')
        path += '\\';
    return path;
}

// Turns the separators that ArchiveFolder wrote back into '/', which the disk calls need. The
// trailing separator is kept, so a folder name can be appended directly.
std::string DiskPath(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// A folder named by a caller below a folder on disk: no absolute names, no
// ".", ".." or empty components (a trailing separator is fine), so the result
// stays inside the parent folder.
bool SafeRelativeFolder(std::string const& text)
{
    if (!text.empty() && (text[0] == '/' || text[0] == '\\'))
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = text.size();
        std::string const part = text.substr(start, end - start);
        // "C:/maps" has the first part "C:", two characters that end in a colon, and is refused as
        // absolute. Later parts are not tested for this.
        bool const drive = start == 0 && part.size() == 2 && part[1] == ':';
        if (part.empty() || part == "." || part == ".." || drive)
            return false;
        // Steps over the separator. For "a/" start becomes 2, the size of the text, and the loop
        // ends, so the trailing separator passes; "a//b" gives an empty second part and is refused
        // above.
        start = end + 1;
    }
    return true;
}

} // namespace

namespace Corvenal::Kalvo {

ArchiveOpenHooks& GetArchiveOpenHooks()
{
    // Created at first use, so code that fills in hooks during static initialization can do so
    // whatever order the source files are initialized in.
    static ArchiveOpenHooks s_hooks;
    return s_hooks;
}

void AttachArchiveFile(ARCHIVEREC* rec, HSFILERecord const& file)
{
    // The hooks must be in place before the record owns a file, since the record's handle is freed
    // and duplicated through them. The record gets a copy of its own and the caller keeps the
    // handle it passed.
    InstallRecordHooks();
    rec->file = new HSFILERecord(file);
}

HeaderSearch FindArchiveHeader(HSFILERecord& file, char const* name, uint32_t flags, HeaderSearchResult& out)
{
    // Candidate positions start at 0 and advance by k_searchStep, except where a user data header
    // or an accepted archive says where to go on. With k_archiveUseLast the walk goes on to the
    // end of the file and the latest accepted header wins. The result is written just before Found
    // is returned. Positions are absolute, so the search must run before the opener sets
    // userDataOffset on the file.
    int64_t const size = file.GetFileSize();
    // A negative size, the sign of a failed query, becomes 0 and ends the search at the first
    // candidate.
    uint64_t const fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    std::vector<uint8_t> window(k_searchWindow);
    uint64_t windowStart = 0;
    uint64_t windowLength = 0;
    bool haveWindow = false;
    uint64_t candidate = 0;
    uint64_t userDataPosition = 0;
    uint32_t userDataSize = 0;
    bool found = false;
    bool repairTried = false;
    HeaderSearchResult last;

    auto notArchive = [&] {
        ReportError(k_errorNotArchive, "OpenArchive", name);
        return HeaderSearch::NotArchive;
    };

    for (;;) {
        bool const inWindow = haveWindow && candidate >= windowStart && candidate < windowStart + windowLength;
        // A header could be cut off by the end of the window. If fewer than k_headerSizeV3 bytes
        // are left in it while the file goes on, the window is read again from the candidate. At
        // the real end of the file a short window is kept, as another read could bring no more
        // bytes.
        bool const shortWindow = inWindow && windowStart + windowLength - candidate < k_headerSizeV3 &&
                                 windowStart + windowLength < fileSize;
        if (!inWindow || shortWindow) {
            haveWindow = true;
            windowStart = candidate;
            windowLength = 0;
            if (candidate < fileSize) {
                uint32_t const want = static_cast<uint32_t>(std::min<uint64_t>(k_searchWindow, fileSize - candidate));
                uint32_t got = 0;
                if (!file.Read(window.data(), static_cast<int64_t>(candidate), want, &got)) {
                    // An HTTP failure is reported apart from the rest, because bytes that could
                    // not be fetched say nothing about whether this is an archive. Another read
                    // error counts as zero bytes and so ends the search below.
                    auto* stack = F::GetLastErrorStack();
                    if (stack && stack->FindCategory(Corvenal::Debug::k_categoryHttp)) {
                        ReportWithName(k_errorNotArchive, "OpenArchive - HTTP error - %s", name);
                        return HeaderSearch::HttpError;
                    }
                    got = 0;
                }
                windowLength = got;
            }
        }
        uint64_t const available =
            candidate >= windowStart && candidate < windowStart + windowLength ? windowStart + windowLength - candidate
                                                                               : 0;
        if (available < k_headerSizeV1 || candidate + k_headerSizeV1 > fileSize) {
            // Running out of bytes is the normal end of a search for the last archive, so a header
            // accepted earlier is the result here. Without one, the file is not an archive.
            if ((flags & k_archiveUseLast) && found) {
                out = last;
                return HeaderSearch::Found;
            }
            return notArchive();
        }
        // From here at least k_headerSizeV1 bytes can be read at this address. Longer headers need
        // the check against available, which AcceptArchiveHeader receives for that purpose.
        uint8_t const* bytes = window.data() + (candidate - windowStart);
        uint32_t magic;
        std::memcpy(&magic, bytes, 4);

        if (magic == k_userDataMagic) {
            USERDATAHEADER user;
            std::memcpy(&user, bytes, sizeof user);
            // The data lies right behind its header, and the position counts from the start of the
            // file. Both values are kept while the search goes on and are stored with the next
            // accepted archive. The offset in the header counts from the header itself, so it is
            // added to the candidate.
            userDataPosition = candidate + sizeof user;
            userDataSize = user.userDataSize;
            // An offset of 0 would examine the same place for ever.
            candidate += user.headerOffset ? user.headerOffset : k_searchStep;
            repairTried = false;
            continue;
        }

        if (magic == k_archiveMagic) {
            ARCHIVEHEADER header;
            HeaderVerdict const verdict = AcceptArchiveHeader(bytes, available, candidate, fileSize, header);
            if (verdict == HeaderVerdict::HeaderHashMismatch) {
                char text[1200];
                std::snprintf(text, sizeof text, "%s - Failed to validate archive header hash - %s", "OpenArchive",
                              name);
                ReportError(k_errorNotArchive, text);
                // A damaged header gets one repair for each candidate. After a successful repair
                // the window is dropped, so the next round reads the bytes from the file again
                // instead of judging the old copy. If the hash is still wrong then, repairTried
                // stops a second repair and the search moves on by one step.
                if (!repairTried && RepairAllowed() &&
                    GetArchiveOpenHooks().repairRange(file, name, candidate, k_headerSizeV3)) {
                    repairTried = true;
                    haveWindow = false;
                    continue;
                }
            }
            repairTried = false;
            if (verdict == HeaderVerdict::Accepted) {
                found = true;
                last.header = header;
                last.archiveStart = candidate;
                last.userDataPosition = userDataPosition;
                last.userDataSize = userDataSize;
                if (!(flags & k_archiveUseLast)) {
                    out = last;
                    return HeaderSearch::Found;
                }
                if (flags & k_archiveNoSearch)
                    return notArchive();
                // The search goes on behind this archive, at the next multiple of the step: an
                // archive at 0 that ends 2.3 steps into the file leads to step 3. A size so large
                // that the sum wraps gives 0, which the test below turns into a single step
                // forward.
                uint64_t const end = candidate + header.archiveSize64;
                uint64_t next = end < candidate ? 0 : (end + k_searchStep - 1) / k_searchStep * k_searchStep;
                // An archive of size 0 would round back to itself.
                if (next <= candidate)
                    next = candidate + k_searchStep;
                candidate = next;
                continue;
            }
        }
        repairTried = false;
        if (flags & k_archiveNoSearch)
            return notArchive();
        candidate += k_searchStep;
    }
}

} // namespace Corvenal::Kalvo

// ---- tables -----------------------------------------------------------------------

bool InitializeTables(ARCHIVEREC* rec)
{
    // Loads the tables once for each record. Later calls return early because tablesLoaded is set,
    // so callers can ask without checking first. A failed load leaves that flag unset, and the
    // next call tries again.
    if (!rec)
        return false;
    // A view has no tables of its own and relies on those of its parent. The ArchivePtr lasts
    // until the parent's load has returned.
    if (rec->IsView()) {
        ArchivePtr parent(rec->parent);
        return parent && InitializeTables(parent.Get());
    }
    // The flag is tested under the record's lock, so of two threads that arrive together one loads
    // and the other finds the work done.
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    if (rec->tablesLoaded)
        return true;
    if (!rec->file)
        return false;
    auto fail = [rec](char const* format) {
        std::fprintf(stderr, format, rec->name);
        ClearTables(rec, 1);
        return false;
    };
    ARCHIVEHEADER const header = rec->header;
    // A table without entries is refused before anything is read, since no file could be found
    // through it.
    if (header.hashTableEntries == 0 || header.blockTableEntries == 0)
        return fail("Unable to read archive hash/block table: \"%s\"\n");

    HSFILERecord& file = *rec->file;
    HandleSource source(file);
    int64_t const holding = file.GetFileSize();
    uint64_t const room = holding > 0 ? static_cast<uint64_t>(holding) : 0;
    RepairFn repair;
    if (RepairAllowed()) {
        // The table readers count from the start of the archive, but repairRange wants a position
        // in the whole file. For an archive that starts at 4096, a table at 1000 is asked for
        // again at 5096.
        repair = [rec](uint64_t position, uint64_t size) {
            return GetArchiveOpenHooks().repairRange(*rec->file, rec->name, position + rec->archiveStart, size);
        };
    }
    // The bit-packed tables are used for reading alone. An archive opened for writing gets the
    // classic tables even when the caller asked for the others.
    bool const bitPacked = (rec->openFlags & k_archiveBitTables) && !(rec->openFlags & k_archiveWritable);

    bool loaded = false;
    if (header.version > 1 && bitPacked) {
        BlockEntryTable* bet = nullptr;
        HashEntryTable* het = nullptr;
        bool hetCompressed = false;
        // Both tables are needed, so neither is put into the record until both have been read. If
        // the second read fails, the first table already exists and is deleted below; the load
        // then falls back to the classic tables.
        if (ReadBetTable(source, header, room, rec->openFlags, bet, repair) == TableError::None &&
            ReadHetTable(source, header, room, het, hetCompressed, repair) == TableError::None) {
            delete rec->bitBlockTable;
            delete rec->bitHashTable;
            rec->bitBlockTable = bet;
            rec->bitHashTable = het;
            rec->blockEntries.clear();
            rec->hashEntries.clear();
            if (hetCompressed)
                rec->options.compressTables = true;
            loaded = true;
        } else {
            delete bet;
            delete het;
        }
    }
    if (!loaded) {
        ClassicTables tables;
        TableError const e = ReadClassicTables(source, header, room, tables, repair);
        if (e != TableError::None) {
            // The tables that were filled show how far the reader got, and this picks the message:
            // no hash entries means that the first table failed, no block entries the second, and
            // with both present the extended block table is to blame.
            if (tables.hash.empty() || e == TableError::BadEntry)
                return fail("Unable to read archive hash table: \"%s\"\n");
            if (tables.blocks.empty())
                return fail("Unable to read archive block table: \"%s\"\n");
            return fail("Unable to read extended block table: \"%s\"\n");
        }
        rec->hashEntries = std::move(tables.hash);
        rec->blockEntries = std::move(tables.blocks);
        if (tables.hashCompressed)
            rec->options.compressTables = true;
        // The caller wanted bit-packed tables but the classic ones were read, so they are
        // converted here. The names come from the listfile, which is held during the conversion.
        // The hash table follows only when the block table was converted, and a conversion that
        // fails does not fail the load.
        if (bitPacked) {
            rec->tablesLoaded = true; // the listfile is read through the lookup
            rec->AcquireListfile();
            if (rec->ConvertToNewBlockTableFormat(true))
                rec->ConvertToNewHashTableFormat(nullptr, 0, true);
            rec->ReleaseListfile();
        }
    }
    // The attributes are read through the file lookup, which needs the tables.
    rec->tablesLoaded = true;
    // The attributes are optional: a failure is printed, but the archive still opens.
    auto loadAttributes = GetArchiveOpenHooks().loadAttributes;
    if (!System_KLVGlobals::GetKalvoGlobals().attributesOff && loadAttributes && !loadAttributes(rec))
        std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", rec->name);
    // A map built from earlier tables would no longer match the ones just loaded.
    rec->md5MapBuilt = false;
    rec->tablesLoaded = true;
    return true;
}

// ---- opening ------------------------------------------------------------------------

bool SFileOpenArchive(HSFILERecord* file, char const* name, int priority, unsigned int flags, HSARCHIVE* out)
{
    InstallRecordHooks();
    if (out)
        *out = nullptr;
    if (!out || !file || !*file) {
        ReportError(k_errorInvalidParameter, "SFileOpenArchive", nullptr);
        return false;
    }
    ARCHIVEREC* rec = NewArchiveRecord(priority);
    rec->openFlags = flags;
    CopyName(rec->name, name);
    // The record works on its own copy of the handle, so a caller may delete the handle it passed
    // as soon as this function returns, as the path and descriptor openers do.
    AttachArchiveFile(rec, *file);

    // The list stays locked from the header search to the end of the table load, so a thread that
    // takes the same lock does not meet a record that is half set up.
    Corvenal::Lock::ScopedMutex list(System_KLVGlobals::GetArchiveLock());
    HeaderSearchResult found;
    // The record is not in the list yet, so it is ended by Discard and not by dropping an external
    // reference.
    if (FindArchiveHeader(*rec->file, rec->name, flags, found) != HeaderSearch::Found) {
        Discard(rec);
        return false;
    }
    rec->header = found.header;
    rec->archiveStart = found.archiveStart;
    rec->archiveEnd = found.archiveStart + found.header.archiveSize64;
    rec->userDataPosition = found.userDataPosition;
    rec->userDataSize = found.userDataSize;
    rec->options.sectorSize = found.header.SectorSize();
    // The field counts from version 3 on; for older headers 0 stands for an archive without MD5
    // chunks.
    rec->options.md5ChunkSize = found.header.version >= 3 ? found.header.md5ChunkSize : 0;
    if (flags & k_archiveKeepSize)
        rec->options.setSizeOnWriteBack = false;
    rec->checksumFlags = 5;
    rec->compression = {{2, 0}};
    rec->patchMetadataLoaded = false;

    // The header fields are filled in before the record enters the list. The offset below has to
    // wait until the search is over, because the search reads by absolute position.
    InsertArchiveRecord(rec);
    // From here on every position through the file counts from the archive start.
    rec->file->Get()->userDataOffset = static_cast<int64_t>(rec->archiveStart);

    // By now the record is in the list, so a failure drops its external reference. The report
    // comes first because the name it prints belongs to the record.
    if ((flags & k_archiveLoadTables) && !InitializeTables(rec)) {
        ReportWithName(k_errorNotArchive, "OpenArchive - INIT TABLE ERROR - %s", rec->name);
        RemoveExternalArchiveRef(rec);
        return false;
    }
    *out = ArchiveHandle(rec);
    return true;
}

bool OpenDirectPathAsArchive(char const* path, int priority, unsigned int flags, HSARCHIVE* out)
{
    InstallRecordHooks();
    if (out)
        *out = nullptr;
    char absolute[1024];
    if (!out || !path || !F::MakeAbsolutePath(path, absolute, sizeof absolute, false)) {
        ReportError(k_errorFileNotFound, "SFileOpenArchive", path);
        return false;
    }
    ARCHIVEREC* rec = NewArchiveRecord(priority);
    rec->openFlags = flags;
    // A folder archive is a record with a path but neither a file nor a parent, and the other
    // functions recognize it by that. "/srv/data" is stored as "\srv\data\", so a relative name
    // can be appended without another separator.
    rec->subPath = ArchiveFolder(absolute).c_str();
    InsertArchiveRecord(rec);
    *out = ArchiveHandle(rec);
    return true;
}

bool SFileOpenArchive(char const* path, int priority, unsigned int flags, HSARCHIVE* out)
{
    InstallRecordHooks();
    if (out)
        *out = nullptr;
    if (!path || !out) {
        ReportError(k_errorInvalidParameter, "SFileOpenArchive", nullptr);
        return false;
    }
    char full[1024];
    std::snprintf(full, sizeof full, "%s", path);
    int kind = F::Exists(full);
    if (kind == F::k_kindMissing) {
        // A path with a root is not looked up a second time. A relative one that does not exist as
        // given is tried again below the base path.
        if (F::GetRootChars(path) > 0) {
            ReportError(k_errorFileNotFound, "SFileOpenArchive", path);
            return false;
        }
        char base[260];
        SFileGetBasePath(base, sizeof base);
        std::string const joined = std::string(base) + path;
        // If no absolute form can be made, the joined text is used as it is and the existence test
        // decides.
        if (!F::MakeAbsolutePath(joined.c_str(), full, sizeof full, false))
            std::snprintf(full, sizeof full, "%s", joined.c_str());
        kind = F::Exists(full);
        if (kind == F::k_kindMissing) {
            ReportError(k_errorFileNotFound, "SFileOpenArchive", full);
            return false;
        }
    }
    if (kind == F::k_kindFolder)
        return OpenDirectPathAsArchive(full, priority, flags, out);
    if (kind != F::k_kindFile) {
        ReportError(k_errorFileNotFound, "SFileOpenArchive", full);
        return false;
    }
    // Write access is requested only for k_archiveWritable, and the k_archiveWriteNoLock bit is
    // passed on unchanged.
    uint32_t openFlags = 0x9 | (flags & k_archiveWritable ? k_openWrite : 0) | (flags & k_archiveWriteNoLock);
    HSFILERecord* handle = nullptr;
    if (!System_Kalvo::OpenDiskFile(full, openFlags, full, nullptr, &handle)) {
        auto* stack = F::GetLastErrorStack();
        // The file exists but could not be opened. This sets its own error code without a report,
        // so the caller can tell it from a missing file.
        if (stack && stack->FindCategoryCode(Corvenal::Debug::k_categoryFile, F::k_errOpen)) {
            SFileSetLastError(k_errorArchiveRefused);
            return false;
        }
        ReportError(k_errorFileNotFound, "SFileOpenArchive", full);
        return false;
    }
    // The restore point is applied before the header search, so the search reads the file as the
    // restore point leaves it.
    if (auto apply = GetArchiveOpenHooks().applyRestorePoint)
        apply(*handle, full);
    // The record has its own copy of the handle, so this one is deleted on success and failure
    // alike. The record's name is the path as the caller gave it, not the resolved one.
    bool const ok = SFileOpenArchive(handle, path, priority, flags, out);
    delete handle;
    return ok;
}

bool SFileOpenArchiveFromDescriptor(int fd, char const* name, int priority, unsigned int flags, HSARCHIVE* out)
{
    if (out)
        *out = nullptr;
    unsigned mode = F::k_modeRead | F::k_modeReadNoLock | F::k_modeNoCreate;
    F::StreamRecord* stream = F::AdoptDescriptor(fd, name, mode);
    if (!stream) {
        // The descriptor passes to this function with the call, so one that cannot be adopted is
        // closed here. A negative value is no descriptor and is left alone.
        if (fd >= 0)
            ::close(fd);
        ReportError(k_errorFileNotFound, "SFileOpenArchive", name);
        return false;
    }
    HSFILERecord* handle = nullptr;
    if (!SFileOpenFileFromStream(stream, name, &handle)) {
        ReportError(k_errorFileNotFound, "SFileOpenArchive", name);
        return false;
    }
    bool const ok = SFileOpenArchive(handle, name, priority, flags, out);
    delete handle;
    return ok;
}

bool SFileOpenArchiveView(HSARCHIVE parent, char const* subPath, int priority, HSARCHIVE* out)
{
    if (out)
        *out = nullptr;
    ArchivePtr ptr(parent);
    if (!ptr || !out)
        return false;
    ARCHIVEREC* p = ptr.Get();
    std::string const sub = subPath ? subPath : "";
    if (!p->IsView() && !p->file) {
        // A folder on disk: the caller's text must stay below it.
        if (!SafeRelativeFolder(sub)) {
            ReportError(k_errorInvalidParameter, "SFileOpenArchiveView", sub.c_str());
            return false;
        }
        // The result is an archive of its own, opened from disk with the flags of the folder
        // archive, and not a view. A stored path "\srv\data\" and the text "maps" give
        // "/srv/data/maps".
        std::string const joined = DiskPath(p->subPath.c_str()) + DiskPath(sub);
        // Paths are held in buffers of 1024 bytes. A longer one is refused, because a cut path
        // would name a different place.
        if (joined.size() >= 1024) {
            ReportError(k_errorInvalidParameter, "SFileOpenArchiveView", sub.c_str());
            return false;
        }
        return SFileOpenArchive(joined.c_str(), priority, p->openFlags, out);
    }
    if (p->IsView()) {
        // A view of a view is attached to the first view's parent with the joined path, so views
        // never nest: "a\" and "b" become "a\b" below the real archive.
        std::string const joined = std::string(p->subPath.c_str()) + sub;
        if (joined.size() >= 1024) {
            ReportError(k_errorInvalidParameter, "SFileOpenArchiveView", sub.c_str());
            return false;
        }
        return SFileOpenArchiveView(p->parent, joined.c_str(), priority, out);
    }
    if (sub.size() >= 1024) {
        ReportError(k_errorInvalidParameter, "SFileOpenArchiveView", sub.c_str());
        return false;
    }
    ARCHIVEREC* rec = NewArchiveRecord(priority);
    rec->openFlags = p->openFlags;
    CopyName(rec->name, p->name);
    if (p->file)
        AttachArchiveFile(rec, *p->file);
    rec->parent = parent;
    rec->subPath = ArchiveFolder(sub).c_str();
    {
        // The reference on the parent and the new list entry are made under one lock.
        // SFileCloseArchive drops that reference when the view is closed.
        Corvenal::Lock::ScopedMutex list(System_KLVGlobals::GetArchiveLock());
        AddInternalArchiveRef(p);
        InsertArchiveRecord(rec);
    }
    *out = ArchiveHandle(rec);
    return true;
}

// ---- closing ------------------------------------------------------------------------

bool SFileCloseArchive(HSARCHIVE archive)
{
    // The records are used here as plain pointers, so the list lock is held until both references
    // have been dropped.
    Corvenal::Lock::ScopedMutex list(System_KLVGlobals::GetArchiveLock());
    ARCHIVEREC* rec = GetArchivePtr(archive, false);
    if (!rec)
        return false;
    // A record that open files still keep alive stays in the list after its
    // close; closing it again must not take references it no longer has.
    if (rec->externalRefs.load() <= 0) {
        ReportError(k_errorInvalidHandle, "GetArchivePtr", nullptr);
        return false;
    }
    bool ok = true;
    // The parent is released first, because dropping the view's own reference may end the record
    // that names it. If the parent cannot be found, the view is still closed and the result is
    // false.
    if (rec->IsView()) {
        ARCHIVEREC* parent = GetArchivePtr(rec->parent, false);
        ok = parent && RemoveInternalArchiveRef(parent);
    }
    return RemoveExternalArchiveRef(rec) && ok;
}

bool SFileFlushArchive(HSARCHIVE archive)
{
    ArchivePtr ptr(archive);
    if (!ptr)
        return false;
    // A folder archive has no file to flush and reports success.
    return !ptr->file || ptr->file->Flush();
}

void SFileAbandonOpenArchive(HSARCHIVE archive)
{
    {
        // The locked pointer has its own scope, so the record is released before it is closed
        // below. The changes are dropped first, so that the close has nothing left to write.
        ArchivePtrLocked ptr(archive);
        if (!ptr)
            return;
        ptr->pendingChanges = nullptr;
        if (ptr->file)
            ptr->file->Abandon();
    }
    SFileCloseArchive(archive);
}

// ---- user data ------------------------------------------------------------------------

namespace {

// Folder archives and views keep their user data as the file "(user data)",
// found or made through the file lookup; an archive file has its own area.
template <class Named, class Area>
bool UserData(HSARCHIVE archive, HSFILERecord** out, char const* function, int namedError, Named named, Area area)
{
    if (out)
        *out = nullptr;
    ArchivePtr ptr(archive);
    if (!ptr || !out)
        return false;
    // The user data can be written only if the archive itself was opened for writing.
    uint32_t const flags = (ptr->openFlags & k_archiveWritable) ? k_openWrite : 0;
    if (ptr->IsView() || !ptr->file) {
        if (named(flags))
            return true;
        ReportError(namedError, function, nullptr);
        return false;
    }
    return area(ptr.Get());
}

} // namespace

bool SFileOpenArchiveUserData(HSARCHIVE archive, HSFILERecord** out)
{
    return UserData(
        archive, out, "SFileOpenArchiveUserData", k_errorFileNotFound,
        [&](uint32_t flags) {
            // An empty hook counts as a failure, which UserData then reports with the error code
            // given above.
            auto open = GetArchiveOpenHooks().openNamedFile;
            return open && open(archive, k_userDataName, flags, out);
        },
        [&](ARCHIVEREC* rec) {
            // A found area never has position 0, since its header comes before it. Either value
            // being 0 therefore means that the archive has no user data.
            if (rec->userDataSize == 0 || rec->userDataPosition == 0) {
                ReportError(k_errorFileNotFound, "SFileOpenArchiveUserData", nullptr);
                return false;
            }
            return System_Kalvo::OpenUserDataFile(rec, out);
        });
}

bool SFileCreateArchiveUserData(HSARCHIVE archive, unsigned int size, HSFILERecord** out)
{
    return UserData(
        archive, out, "SFileCreateArchiveUserData", k_errorFileIO,
        [&](uint32_t flags) {
            auto create = GetArchiveOpenHooks().createNamedFile;
            return create && create(archive, k_userDataName, size, flags, out);
        },
        [&](ARCHIVEREC* rec) {
            // Nothing is enlarged here: the area must already exist and be large enough. Asking
            // for 100 bytes in an area of 64 fails with an invalid parameter.
            if (rec->userDataSize < size || rec->userDataPosition == 0) {
                ReportError(k_errorInvalidParameter, "SFileCreateArchiveUserData", nullptr);
                return false;
            }
            return System_Kalvo::OpenUserDataFile(rec, out);
        });
}

// ---- table check -----------------------------------------------------------------------

bool SFileCheckArchiveTables(HSARCHIVE archive)
{
    ArchivePtr ptr(archive);
    if (!ptr)
        return false;
    // Declared outside the block below, so that the parent stays held until the whole check is
    // done.
    ArchivePtr parent;
    ARCHIVEREC* rec = ptr.Get();
    if (rec->IsView()) {
        rec = parent.Set(rec->parent);
        if (!rec)
            return false;
    }
    if (!InitializeTables(rec))
        return false;
    Corvenal::Lock::ScopedMutex lock(rec->recordMutex);
    if (rec->header.hashTableEntries == 0 || rec->header.blockTableEntries == 0)
        return false;
    uint32_t const blocks = rec->BlockCount();
    // Values from k_hashSlotDeleted upward mark slots without a file. A smaller value is an index
    // and must name an existing block.
    for (HASHENTRY const& e : rec->hashEntries)
        if (e.blockIndex < k_hashSlotDeleted && e.blockIndex >= blocks)
            return false;
    uint64_t const size = rec->header.archiveSize64;
    uint64_t previousEnd = 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        BLOCKENTRY const b = rec->GetBlockEntry(i);
        if (b.flags & k_blockDeleteMarker)
            continue;
        // Empty files lie at 0 wherever they stand among the blocks.
        if (b.position == 0 && b.storedSize == 0)
            continue;
        // Blocks must follow each other in the order of the table without overlap. After a block
        // at 100 with 50 bytes the next may start at 150 but not at 140. The second test catches a
        // sum that wraps.
        uint64_t const end = b.position + b.storedSize;
        if (b.position < previousEnd || end < b.position || end > size)
            return false;
        previousEnd = end;
    }
    // The tables pass only if the listfile can be acquired too. It is released in both cases.
    bool const complete = rec->AcquireListfile();
    rec->ReleaseListfile();
    return complete;
}
