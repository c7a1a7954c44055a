// The public file interface of the core. Each call runs one operation of the
// file-system stack (Corvenal/Filesystem.h); failures leave a code in the
// calling thread's last error and, mostly, a record on its error stack.
#pragma once

#include "Corvenal/Memory.h"

#include <cstdint>

namespace Corvenal::Debug {
struct ErrorStackRecord;
}

namespace Corvenal::File {

struct Filesystem;
struct StreamingInfo; // owned by the streaming layer

// Attribute bits.
constexpr uint32_t k_attrReadOnly = 0x1;
constexpr uint32_t k_attrFile = 0x20;
constexpr uint32_t k_attrFolder = 0x40;

// Kinds reported by Exists.
constexpr int k_kindMissing = 0;
constexpr int k_kindFile = 1;
constexpr int k_kindFolder = 2;

// Open-mode bits.
constexpr unsigned k_modeRead = 0x1;
constexpr unsigned k_modeWrite = 0x2;
constexpr unsigned k_modeReadNoLock = 0x4;
constexpr unsigned k_modeWriteNoLock = 0x8;
constexpr unsigned k_modeNoCache = 0x40;
constexpr unsigned k_modeDeleteOnOpen = 0x80;
constexpr unsigned k_modeTruncate = 0x100;
constexpr unsigned k_modeAppend = 0x200;
constexpr unsigned k_modeCreateTruncate = 0x400;
constexpr unsigned k_modeExclusive = 0x800;
constexpr unsigned k_modeNoCreate = 0x1000;
constexpr unsigned k_modePreallocateFast = 0x2000;
constexpr unsigned k_modePreallocateSlow = 0x4000;
// The record holds a descriptor its caller opened (AdoptDescriptor): it is
// never opened again by its name.
constexpr unsigned k_modeDescriptor = 0x10000;

// Codes kept in the last error by the file layers.
constexpr int k_errNotFound = 2;
constexpr int k_errOpen = 4;
constexpr int k_errWriteNothing = 6;
constexpr int k_errEndOfFile = 7;
constexpr int k_errBadParameter = 8;
constexpr int k_errOutOfMemory = 9;
constexpr int k_errDiskFull = 11;
constexpr int k_errSystemBase = 100;

constexpr int k_errorCategory = 1;

struct FileInfo {
    const char* name;
    int64_t size;
    uint32_t attributes;
    int64_t creationTime; // nanoseconds since 2000-01-01 UTC
    int64_t modificationTime;
    int64_t accessTime;
    int32_t kind;
    uint8_t regular;
};

// One open file: a single heap block holding the record followed by its name.
struct StreamRecord {
    int descriptor;
    unsigned mode;
    bool infoValid;
    FileInfo info;
    StreamingInfo* streaming;
    char* name;
};

struct ProcessDirParms {
    const char* folder;
    const char* name;
    void* param;
    bool isDirectory;
};

using ProcessDirCallback = bool (*)(const ProcessDirParms&);

struct CreateParms {
    enum Result : uint32_t { k_failed = 1, k_created = 2, k_filled = 3, k_preallocated = 4 };

    int64_t size = 0;
    uint32_t modeBits = 0;
    uint32_t result = k_failed;
    bool (*progress)(long long bytesWritten, void* arg) = nullptr;
    void* progressArg = nullptr;
    uint32_t chunkSize = 1000000;
};

// Files.
bool Open(const char* path, int mode, StreamRecord*& out);
bool Open(Filesystem* layer, const char* path, int mode, StreamRecord*& out);
bool Close(StreamRecord* rec);
bool Create(const char* path, int mode, CreateParms* parms);
bool Read(StreamRecord* rec, void* buf, int* count);
bool Read(StreamRecord* rec, void* buf, int count);
bool Read(StreamRecord* rec, void* buf, long long offset, int* count, int flags);
bool Read(StreamRecord* rec, void* buf, long long offset, int count, int flags);
bool Read(Filesystem* layer, StreamRecord* rec, void* buf, long long offset, int* count);
bool Read(Filesystem* layer, StreamRecord* rec, void* buf, long long offset, int count);
bool Write(StreamRecord* rec, const void* buf, int* count);
bool Write(StreamRecord* rec, const void* buf, int count);
bool Write(StreamRecord* rec, const void* buf, long long offset, int* count, int flags);
bool Write(StreamRecord* rec, const void* buf, long long offset, int count, int flags);
bool Write(Filesystem* layer, StreamRecord* rec, const void* buf, long long offset, int* count);
bool Write(Filesystem* layer, StreamRecord* rec, const void* buf, long long offset, int count);
bool Flush(StreamRecord* rec);
bool Flush(Filesystem* layer, StreamRecord* rec);
bool SetPos(StreamRecord* rec, long long offset, int whence);
bool GetPos(StreamRecord* rec, long long& pos);
bool SetEOF(StreamRecord* rec, long long offset, int whence);
bool SetCacheMode(StreamRecord* rec, int mode);
bool GetFileInfo(StreamRecord* rec, FileInfo* out);
const FileInfo* GetFileInfo(StreamRecord* rec);
bool GetFileInfo(const char* path, FileInfo* out);
bool GetFileInfo(Filesystem* layer, const char* path, FileInfo* out);
bool SetFileModTime(StreamRecord* rec, long long time);
bool SetAttributes(const char* path, int attributes);
bool Reopen(StreamRecord*& rec);
// A record for a descriptor the caller opened (a regular file), which the
// record then owns: closing the record closes it. The name is what the record
// reports; nothing is opened by it. Null (the descriptor left open) when the
// descriptor is no regular file.
StreamRecord* AdoptDescriptor(int fd, const char* name, unsigned mode);

// Names and folders.
int Exists(const char* path);
int Exists(Filesystem* layer, const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
bool Delete(const char* path);
bool Move(const char* from, const char* to);
bool Copy(const char* from, const char* to, bool overwrite);
bool CreateDirectory(const char* path, bool recursive);
bool CreateDirectory(const char* path, bool recursive, bool extra);
bool RemoveDirectory(const char* path);
bool GetWorkingDirectory(char* buf, int size);
bool SetWorkingDirectory(const char* path);
unsigned long long GetFreeSpace(const char* path);
bool IsReadOnly(const char* path);
bool IsAbsolutePath(const char* path);
int GetRootChars(const char* path);
bool MakeAbsolutePath(const char* path, char* out, int size, bool canonical);
bool SimpleGlob(const char* text, const char* pattern);
bool ProcessDirFast(const char* dir, void* param, ProcessDirCallback callback, bool noResolve);
bool ProcessDir(const char* dir, void* param, ProcessDirCallback callback, bool noResolve);
bool IsDirectoryEmpty(const char* dir);
bool RemoveDirectoryAndContents(const char* dir, bool clearReadOnly);

// The calling thread's last error.
int GetLastError();
void SetLastError(int code);
int GetLastExternalError();
void SetLastExternalError(int code);
Corvenal::Debug::ErrorStackRecord* GetLastErrorStack();
void SetLastErrorStack(Corvenal::Debug::ErrorStackRecord* stack);
void AddToLastErrorStack(int code, const char* text, int category);

} // namespace Corvenal::File

namespace System_File {

struct FileError {
    int lastError;
    int lastExternalError;
    Corvenal::Debug::ErrorStackRecord* errorStack;

    FileError() : lastError(0), lastExternalError(0), errorStack(nullptr) {}
    ~FileError();
    FileError(const FileError&) = delete;
    FileError& operator=(const FileError&) = delete;
};

FileError* GetFileError();

bool LoadFile(const char* path, void** data, unsigned* size, int mode);
bool LoadFile(Corvenal::File::StreamRecord* rec, void** data, unsigned* size);
bool UnloadFile(void* data);

// The inode cache: the absolute native path, lower-cased, fixed at the first
// successful lookup. GetLocalPath is the same without folding or caching.
Corvenal::string GetInode(const Corvenal::string& path);
Corvenal::string GetLocalPath(const Corvenal::string& path);

// Preallocation behind Corvenal::File::Create.
bool PreallocateFast(const char* path, int mode, Corvenal::File::CreateParms* parms);
bool PreallocateSlow(const char* path, int mode, Corvenal::File::CreateParms* parms);

// The advisory lock taken by opens for writing; returns the previous setting.
bool EnableFileLocking(bool enable);

// The shutdown functions of the modules "Corvenal::File" and "Corvenal::Inode".
void Shutdown();
void InodeShutdown();

} // namespace System_File
