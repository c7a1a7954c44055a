// Deleting a file from an archive or from disk, delete markers, copying a
// file into an archive, and the small queries and settings of an open file.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Util/Digest.h"

namespace Corvenal::Kalvo {

// Results of SFileDeleteFile.
constexpr int k_deletedFromArchive = 1;
constexpr int k_deletedFromDisk = 2;

// Copy flag: never copy the stored bytes as they are.
constexpr uint32_t k_copySlowOnly = 0x00100000;
// Pieces of a copy.
constexpr uint32_t k_copyPiece = 131072;

} // namespace Corvenal::Kalvo

int SFileDeleteFile(HSARCHIVE archive, char const* name, unsigned int flags);
bool SFileCreateDeleteMarker(HSARCHIVE archive, char const* name);

bool SFileCopyFile(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags, long long start);
bool SFileCopyFileInternal(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags,
                           long long start);
bool InternalCopyFileSlow(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags, bool keepTime,
                          long long start);
bool SFileCanCopyFast(HSFILERecord* source, HSARCHIVE target, unsigned int flags, long long start);
unsigned int SeparateHandleFlags(unsigned int& flags);
void SetBlockEntryForRawCopy(HSFILERecord* target, HSFILERecord* source);

namespace System_Kalvo {
// The stored bytes of a file copied unchanged into another archive.
bool CopyFileFast(HSFILERecord* source, HSARCHIVE target, char const* name, unsigned int flags);
} // namespace System_Kalvo

// Queries and settings of an open file; each answers the neutral value for a
// null handle.
bool SFileGetFileArchive(HSFILERecord* file, HSARCHIVE* archive);
bool SFileGetLogicalArchive(HSFILERecord* file, HSARCHIVE* archive);
bool SFileGetFileName(HSFILERecord* file, char* buffer, unsigned int size);
bool SFileGetActualFileName(HSFILERecord* file, char* buffer, unsigned int size);
unsigned long long SFileGetFileStartingLocation(HSFILERecord* file);
unsigned int SFileGetFileFlags(HSFILERecord* file);
unsigned int SFileGetFileCrc(HSFILERecord* file);
bool SFileGetFileTime(HSFILERecord* file, unsigned long long* fileTime);
bool SFileSetFileTime(HSFILERecord* file, unsigned long long fileTime);
unsigned int SFileGetMultiFileApproximateSize(HSFILERecord* file);
unsigned int SFileGetSectorSize(HSFILERecord* file);
bool SFileGetBadSectorList(HSFILERecord* file, std::vector<unsigned int>& out);
bool SFileFlushFile(HSFILERecord* file);
bool SFileSetFileSize(HSFILERecord* file, long long size);
void SFileAbandonOpenFile(HSFILERecord* file);

