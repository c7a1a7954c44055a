// Finding a name in one archive, over the archive list in priority order, or
// on disk (below the engine's base folder or in a folder opened as an archive).
#pragma once

#include <cstdint>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/KalvoDigest.h"

namespace Corvenal::Kalvo {

// Lookup flags (the open flags of files).
constexpr uint32_t k_findDiskPath = 0x1;     // the name as a disk path (absolute, or below the base folder)
constexpr uint32_t k_findDiskBaseName = 0x2; // the name's last component in the base folder
constexpr uint32_t k_findDiskOnly = 0x8;
constexpr uint32_t k_findClosed = 0x10;      // also closed and disabled archives
constexpr uint32_t k_findAfterGiven = 0x1000;

enum LookupResult : int {
    k_lookupNotFound = 0,
    k_lookupInArchive = 1,
    k_lookupInFolderArchive = 2,
    k_lookupOnDisk = 3,
    k_lookupDeleted = 4,
};

constexpr unsigned k_diskPathSize = 1024;

struct FindInOneArchiveData {
    bool diskTried = false;
    ARCHIVEREC* record = nullptr;
    uint32_t blockIndex = 0xFFFFFFFFu;
    char diskPath[k_diskPathSize] = {};
};

} // namespace Corvenal::Kalvo

// The per-archive step: one of the lookup results. `data.record` receives the
// record that holds the file (a view's parent) without a reference.
int FindFileInOneArchive(ARCHIVEREC* rec, char const* name, uint64_t nameHash, Corvenal::Util::Digest<16> const& md5,
                         unsigned flags, Corvenal::Kalvo::FindInOneArchiveData& data);

int GetFileBlockEntry(HSARCHIVE archive, char const* name, Corvenal::Util::Digest<16> const& md5, unsigned flags,
                      HSARCHIVE* archiveOut, ARCHIVEREC** recordOut, unsigned* blockOut, char* diskPath);
bool CheckFileExistsOnDisk(char const* name, unsigned flags, char* diskPath);
int FindFileOnDisk(ARCHIVEREC* rec, char const* prefixedName, bool prefixed, unsigned flags,
                   Corvenal::Kalvo::FindInOneArchiveData* data);
bool GetFilenameWithPrefix(Corvenal::string const& subPath, char const* name, char* out, int size);
bool ConvertRelativePathName(char const* path, char* out);
bool ConvertRelativePathNameFlattened(char const* path, char* out);

// A name from an archive as a path below a folder: '\\' and '/' separate, and
// empty, "." and ".." components, absolute names and drive prefixes are refused.
bool IsSafeRelativeName(char const* name);

int SFileFileExists(HSARCHIVE archive, char const* name, Corvenal::Util::Digest<16> const& md5, unsigned flags,
                     HSARCHIVE* archiveOut);
int SFileFileExists(HSARCHIVE archive, char const* name, unsigned flags, HSARCHIVE* archiveOut);
bool SFileFileIsDeleted(HSARCHIVE archive, char const* name, unsigned flags);
bool SFileGetFileDetails(HSARCHIVE archive, char const* name, Corvenal::Util::Digest<16> const& md5, unsigned flags,
                         HSARCHIVE* archiveOut, ARCHIVEREC*& record, BLOCKENTRY& entry);
bool SFileHasHigherPriority(char const* nameA, char const* nameB);
