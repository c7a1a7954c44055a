// The file-level calls: opening a file of the archives or the disk, reading,
// loading whole, queries, creating and writing.
#pragma once

#include <cstdint>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Kalvo/KalvoDigest.h"

namespace Corvenal::Kalvo {

// Results of SFileOpenFileEx.
constexpr int k_openedFromArchive = 1;
constexpr int k_openedFromDisk = 2;

// Creation flags of SFileCreateFile beyond the block flags.
constexpr uint32_t k_createReplace = 0x1;
constexpr uint32_t k_createOnDisk = 0x2;

} // namespace Corvenal::Kalvo

int SFileOpenFileEx(HSARCHIVE archive, char const* name, unsigned flags, HSFILERecord** out);
int SFileOpenFileEx(HSARCHIVE archive, char const* name, Corvenal::Util::Digest<16> const& md5, unsigned flags,
                    HSFILERecord** out);
bool SFileCloseFile(HSFILERecord* file);
// A disk file over a record of the file layer the caller opened (a streamed
// file, or a descriptor through Corvenal::File::AdoptDescriptor); the handle
// takes the record over, also on failure. Reads go through that record only.
bool SFileOpenFileFromStream(Corvenal::File::StreamRecord* stream, char const* name, HSFILERecord** out);

bool SFileReadFile(HSFILERecord* file, void* buffer, unsigned amount, unsigned* read);
// The whole file in a new block of file size + extra bytes, the extra bytes zero.
bool SFileLoadFile(HSARCHIVE archive, char const* name, void** data, unsigned* size, unsigned extra, unsigned flags);
// The same into the caller's buffer of `capacity` bytes.
bool SFileLoadFile(HSARCHIVE archive, char const* name, void* buffer, unsigned capacity, unsigned* size,
                   unsigned extra, unsigned flags);
bool SFileUnloadFile(void* data);

unsigned long long SFileGetFileSize(HSFILERecord* file);
unsigned SFileGetFileSize(HSFILERecord* file, unsigned* high);
unsigned long long SFileGetFileCompressedSize(HSFILERecord* file);
unsigned SFileGetFileCompressedSize(HSFILERecord* file, unsigned* high);
bool SFileFileIsCompressed(HSFILERecord* file);
bool SFileGetFileMD5(HSFILERecord* file, Corvenal::Util::Digest<16>* md5);
unsigned SFileSetFilePointer(HSFILERecord* file, int distance, int* high, unsigned method);

bool SFileCreateFile(HSARCHIVE archive, char const* name, unsigned size, unsigned flags, HSFILERecord** out);
bool SFileCreateFileDirectToFileSystem(char const* path, unsigned flags, HSFILERecord** out);
bool SFileWriteFile(HSFILERecord* file, void const* buffer, unsigned amount);

bool SFileOpenKalvoCompressor(HSARCHIVE archive, unsigned size, unsigned flags, HSFILERecord** out);
bool SFileSetArchiveCompressionAlgorithms(HSARCHIVE archive, unsigned count, CompressionAlgorithm const* list);
