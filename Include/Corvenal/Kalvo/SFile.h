// The flat archive interface: archive records, the archive list and the
// engine's settings.
#pragma once

#include <cstdint>
#include <vector>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/Globals.h"
#include "Corvenal/Util/Buffer.h"

// Archive list
void SFileLockArchiveList();
void SFileUnlockArchiveList();
// The handle one call returns is passed as `after` to the next, which is how a caller walks the
// list.
HSARCHIVE SFileEnumerateArchiveList(HSARCHIVE after);
HSARCHIVE SFileGetArchiveHandle(char const* name);
HSARCHIVE SFileGetArchiveHandle(char const* name, char const* subPath);

// Per-archive settings
bool SFileEnableArchive(HSARCHIVE archive, bool enable);
bool SFileSetArchiveLocale(HSARCHIVE archive, unsigned short locale);
// The platform is a single byte, so a wider value loses its upper bits at the call: 256 arrives as
// 0.
bool SFileSetArchivePlatform(HSARCHIVE archive, unsigned char platform);
bool SFileSetArchiveRefCon(HSARCHIVE archive, void* refCon);
bool SFileSetChecksumFlags(HSARCHIVE archive, unsigned int flags);
bool SFileGetChecksumFlags(HSARCHIVE archive, unsigned int* flags);
// The pointer comes back untyped; cast it to the type that was given to SFileSetArchiveRefCon.
void* SFileGetArchiveRefCon(HSARCHIVE archive);
unsigned short SFileGetArchiveLocale(HSARCHIVE archive);

// Queries
bool SFileGetArchivePriority(HSARCHIVE archive, int* priority);
bool SFileGetArchiveName(HSARCHIVE archive, char* buffer, unsigned int size);
bool SFileGetArchiveFullName(HSARCHIVE archive, char* buffer, unsigned int size);
// The answer goes to *isArchive, so the return value alone does not tell the kind.
bool SFileIsArchiveKLV(HSARCHIVE archive, bool* isArchive);
bool SFileIsArchiveView(HSARCHIVE archive, bool* isView);
bool SFileGetArchiveFileHandle(HSARCHIVE archive, HSFILERecord** file);
// An archive may begin past byte 0 of its holding file. With a start of 512, position 100 in the
// archive is file position 612.
bool SFileGetArchiveStartingLocation(HSARCHIVE archive, long long* start);
unsigned int SFileGetArchiveSectorSize(HSARCHIVE archive);
unsigned int SFileGetArchiveHeaderSize(HSARCHIVE archive);
int SFileGetArchiveMD5FrequencyFromHeader(HSARCHIVE archive);
int SFileGetArchiveMD5Frequency(HSARCHIVE archive);
unsigned int SFileGetArchiveVersion(HSARCHIVE archive);
bool SFileArchiveCanEnumerate(HSARCHIVE archive);
unsigned int SFileGetArchiveBlockCount(HSARCHIVE archive);
// Keep the result in 64 bits: an unsigned int would turn exactly 4 GiB into 0.
unsigned long long SFileGetArchiveSize(HSARCHIVE archive);
bool SFileRefreshArchive(HSARCHIVE archive);
// The "(patch_metadata)" text with a terminating zero byte.
bool SFileGetPatchMetadata(HSARCHIVE archive, Corvenal::Util::Buffer<0>& out);

// Engine settings
void SFileShutdown();
bool SFileEnableLoadAdditionalAttributes(bool enable);
bool SFileEnableRawRead(bool enable);
bool SFileEnableDirectAccess(unsigned int flags);
// Lookups with k_findDiskPath or k_findDiskBaseName search this folder, so changing it changes
// which disk files they find.
bool SFileSetBasePath(char const* path);
bool SFileGetBasePath(char* buffer, unsigned int size);
int SFileGetLastError();
void SFileSetLastError(Corvenal::Kalvo::ErrorCode code);
