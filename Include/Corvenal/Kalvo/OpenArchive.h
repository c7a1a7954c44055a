// Opening and closing archives: a path (archive file or folder), an archive in
// an open file, views of a folder of an archive; the header search, the table
// load, user data and the table check.
#pragma once

#include <cstdint>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/FileHandle.h"

namespace Corvenal::Kalvo {

// Open flags of archives.
constexpr uint32_t k_archiveNoSearch = 0x0008;
constexpr uint32_t k_archiveWritable = 0x0010;
constexpr uint32_t k_archiveUseLast = 0x0020;
constexpr uint32_t k_archiveBitTables = 0x0400;
constexpr uint32_t k_archiveLoadTables = 0x0800;
constexpr uint32_t k_archiveKeepSize = 0x4000;
constexpr uint32_t k_archiveWriteNoLock = 0x8000;

constexpr uint32_t k_searchWindow = 4096;
constexpr uint32_t k_searchStep = 512;

// Where the header search ended.
struct HeaderSearchResult {
    ARCHIVEHEADER header{};
    uint64_t archiveStart = 0;
    uint64_t userDataPosition = 0; // the USERDATAHEADER's position + 12
    uint32_t userDataSize = 0;
};

enum class HeaderSearch { Found, NotArchive, HttpError };

// Searches `file` (positions from its start) for the archive header as `flags`
// ask. `name` goes into the error texts.
HeaderSearch FindArchiveHeader(HSFILERecord& file, char const* name, uint32_t flags, HeaderSearchResult& out);

// Services of other modules that opening calls; unset ones are skipped.
struct ArchiveOpenHooks {
    // Applies a pending restore point of the archive file before the search.
    void (*applyRestorePoint)(HSFILERecord& file, char const* path) = nullptr;
    // Asks repair on demand to fetch damaged bytes of an archive again (file
    // positions); true when they may be read again.
    bool (*repairRange)(HSFILERecord& file, char const* name, uint64_t position, uint64_t size) = nullptr;
    bool (*loadAttributes)(ARCHIVEREC* rec) = nullptr;
    // "(user data)" of a folder archive or a view, through the file lookup.
    bool (*openNamedFile)(HSARCHIVE archive, char const* name, uint32_t flags, HSFILERecord** out) = nullptr;
    bool (*createNamedFile)(HSARCHIVE archive, char const* name, uint32_t size, uint32_t flags,
                            HSFILERecord** out) = nullptr;
};
ArchiveOpenHooks& GetArchiveOpenHooks();

// Gives a record its own counted copy of the file that holds it.
void AttachArchiveFile(ARCHIVEREC* rec, HSFILERecord const& file);

} // namespace Corvenal::Kalvo

bool SFileOpenArchive(char const* path, int priority, unsigned int flags, HSARCHIVE* out);
bool SFileOpenArchive(HSFILERecord* file, char const* name, int priority, unsigned int flags, HSARCHIVE* out);
// An archive in a regular file the caller opened: the descriptor is taken
// over (also on failure) and is the only way the archive's bytes are read, so
// what a signature check reads is what later reads get. No restore point is
// applied; name is what the archive reports as its name.
bool SFileOpenArchiveFromDescriptor(int fd, char const* name, int priority, unsigned int flags, HSARCHIVE* out);
bool SFileOpenArchiveView(HSARCHIVE parent, char const* subPath, int priority, HSARCHIVE* out);
bool SFileCloseArchive(HSARCHIVE archive);
bool SFileFlushArchive(HSARCHIVE archive);
void SFileAbandonOpenArchive(HSARCHIVE archive);
bool SFileOpenArchiveUserData(HSARCHIVE archive, HSFILERecord** out);
bool SFileCreateArchiveUserData(HSARCHIVE archive, unsigned int size, HSFILERecord** out);
bool SFileCheckArchiveTables(HSARCHIVE archive);

// A folder opened as an archive: files are found on disk below it.
bool OpenDirectPathAsArchive(char const* path, int priority, unsigned int flags, HSARCHIVE* out);
// Loads the record's tables once; a view loads its parent's.
bool InitializeTables(ARCHIVEREC* rec);
