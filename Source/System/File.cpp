// The public file API: each call fills a parameter block and runs one
// operation of the file-system stack.
#include "FileInternal.h"

#include "Corvenal/ErrorStack.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Thread.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

using Corvenal::File::FileInfo;
using Corvenal::File::Filesystem;
using Corvenal::File::StreamRecord;
using System_File::Stacked::FileParms;
namespace S = System_File::Stacked;

namespace System_File {

// Holds the last error codes and the error stack. The last-error functions below reach it through
// GetFileError and check the result for null.
Corvenal::Thread::LocalObject<FileError> s_error;

// The object owns its error stack, so a stack given to SetLastErrorStack must not be freed
// elsewhere.
FileError::~FileError() { Corvenal::Debug::FreeErrorStack(errorStack); }

FileError* GetFileError() { return s_error.Get(); }

} // namespace System_File

namespace System_File::Internal {

// Records a failure both ways: as the last error code and as an entry on the error stack. The
// format may use at most one %s; a null arg prints as empty text.
void Fail(int code, const char* format, const char* arg)
{
    char text[1024];
    Corvenal::String::Format(text, sizeof(text), format, arg ? arg : "");
    Corvenal::File::SetLastError(code);
    Corvenal::File::AddToLastErrorStack(code, text, Corvenal::File::k_errorCategory);
}

// Results come back in the same block, so callers read parms after a true return.
bool RunTop(FileParms& parms) { return S::Execute(S::GetStack(), &parms); }

// Puts the record and its name in one block: the name starts right after the record, and a single
// free releases both. Returns null if the block is too large or cannot be allocated.
StreamRecord* NewRecord(unsigned mode, const std::string& name)
{
    std::size_t bytes = sizeof(StreamRecord) + name.size() + 1;
    // Allocate takes an unsigned size, so a larger value would wrap and give a block that is too
    // small.
    if (bytes > UINT_MAX)
        return nullptr;
    void* block = Corvenal::Memory::Allocate(static_cast<unsigned>(bytes), Corvenal::Memory::k_zerofill);
    if (!block)
        return nullptr;
    auto* rec = static_cast<StreamRecord*>(block);
    // The zero fill would leave 0 here, which is a valid descriptor.
    rec->descriptor = -1;
    rec->mode = mode;
    rec->name = static_cast<char*>(block) + sizeof(StreamRecord);
    std::memcpy(rec->name, name.c_str(), name.size() + 1);
    return rec;
}

void FreeRecord(StreamRecord* rec) { Corvenal::Memory::Free(rec); }

} // namespace System_File::Internal

namespace {

using System_File::Internal::RunTop;

FileParms Block(int operation)
{
    // Zeroes the whole block, so fields a caller does not set are null, 0 or false.
    FileParms p{};
    p.operation = operation;
    return p;
}

// A null layer counts as a failed operation.
bool Run(Filesystem* layer, FileParms& p) { return layer && S::Execute(layer, &p); }

bool RunAt(int op, StreamRecord* rec, long long offset, int whence)
{
    FileParms p = Block(op);
    p.stream = rec;
    p.offset = offset;
    p.whence = whence;
    return RunTop(p);
}

bool RunOnPath(int op, const char* path)
{
    FileParms p = Block(op);
    p.path = path;
    return RunTop(p);
}

// Shared by the writes and the reads that name a layer. The count goes in as the wanted size and
// comes out as the size done; it is left alone on failure, and a null count requests 0 bytes.
bool ReadWrite(Filesystem* layer, int op, StreamRecord* rec, const void* buf, long long offset, int* count,
               int flags)
{
    FileParms p = Block(op);
    p.stream = rec;
    // The block has a single buffer pointer for both directions, so the const of write data has to
    // be cast away.
    p.buffer = const_cast<void*>(buf);
    p.offset = offset;
    p.count = count ? *count : 0;
    p.flags = flags;
    if (!Run(layer, p))
        return false;
    if (count)
        *count = p.count;
    return true;
}

} // namespace

namespace Corvenal::File {

// --- files ------------------------------------------------------------------------

bool Open(Filesystem* layer, const char* path, int mode, StreamRecord*& out)
{
    FileParms p = Block(S::op_open);
    p.path = path;
    p.mode = static_cast<unsigned>(mode);
    p.stream = nullptr;
    if (!Run(layer, p))
        return false;
    // Set on success alone; after a failure the caller's pointer keeps its old value.
    out = p.stream;
    return true;
}

bool Open(const char* path, int mode, StreamRecord*& out) { return Open(S::GetStack(), path, mode, out); }

bool Close(StreamRecord* rec)
{
    FileParms p = Block(S::op_close);
    p.stream = rec;
    return RunTop(p);
}

bool Create(const char* path, int mode, CreateParms* parms)
{
    if (!S::GetStack())
        return false;
    // A failed fast preallocation is not final: control falls through to the slow one if its bit
    // is set, else to a plain open.
    if ((mode & k_modePreallocateFast) && System_File::PreallocateFast(path, mode, parms))
        return true;
    if (mode & k_modePreallocateSlow)
        return System_File::PreallocateSlow(path, mode, parms);
    StreamRecord* rec = nullptr;
    // Opening with the given mode is what creates the file; the stream is closed at once.
    bool ok = Open(path, mode, rec);
    if (ok)
        Close(rec);
    if (parms)
        parms->result = ok ? CreateParms::k_created : CreateParms::k_failed;
    return ok;
}

bool Read(StreamRecord* rec, void* buf, int* count)
{
    // The wanted size is saved before the count is cleared, so a failed read reports 0 bytes.
    int want = count ? *count : 0;
    if (count)
        *count = 0;
    FileParms p = Block(S::op_read);
    p.stream = rec;
    p.buffer = buf;
    // This operation carries -1 in place of an offset, as the plain Write does; reads at a given
    // offset use op_readp.
    p.offset = -1;
    p.count = want;
    if (!RunTop(p))
        return false;
    if (count)
        *count = p.count;
    return true;
}

bool Read(StreamRecord* rec, void* buf, int count)
{
    int got = count;
    // Succeeds only if the full count arrived. After a short read buf may already hold part of the
    // data.
    return Read(rec, buf, &got) && got == count;
}

// Read at a given offset. As in the plain Read, the count is 0 after a failure.
bool Read(StreamRecord* rec, void* buf, long long offset, int* count, int flags)
{
    int want = count ? *count : 0;
    if (count)
        *count = 0;
    FileParms p = Block(S::op_readp);
    p.stream = rec;
    p.buffer = buf;
    p.offset = offset;
    p.count = want;
    p.flags = flags;
    if (!RunTop(p))
        return false;
    if (count)
        *count = p.count;
    return true;
}

bool Read(StreamRecord* rec, void* buf, long long offset, int count, int flags)
{
    int got = count;
    return Read(rec, buf, offset, &got, flags) && got == count;
}

// Starts at the given layer instead of the top of the stack. Here the count keeps its input value
// on failure, because ReadWrite does not clear it.
bool Read(Filesystem* layer, StreamRecord* rec, void* buf, long long offset, int* count)
{
    return ReadWrite(layer, S::op_readp, rec, buf, offset, count, 0);
}

bool Read(Filesystem* layer, StreamRecord* rec, void* buf, long long offset, int count)
{
    return ReadWrite(layer, S::op_readp, rec, buf, offset, &count, 0);
}

bool Write(StreamRecord* rec, const void* buf, int* count)
{
    return ReadWrite(S::GetStack(), S::op_write, rec, buf, -1, count, 0);
}

bool Write(StreamRecord* rec, const void* buf, int count) { return Write(rec, buf, &count); }

bool Write(StreamRecord* rec, const void* buf, long long offset, int* count, int flags)
{
    return ReadWrite(S::GetStack(), S::op_writep, rec, buf, offset, count, flags);
}

bool Write(StreamRecord* rec, const void* buf, long long offset, int count, int flags)
{
    return Write(rec, buf, offset, &count, flags);
}

bool Write(Filesystem* layer, StreamRecord* rec, const void* buf, long long offset, int* count)
{
    return ReadWrite(layer, S::op_writep, rec, buf, offset, count, 0);
}

bool Write(Filesystem* layer, StreamRecord* rec, const void* buf, long long offset, int count)
{
    return ReadWrite(layer, S::op_writep, rec, buf, offset, &count, 0);
}

bool Flush(Filesystem* layer, StreamRecord* rec)
{
    FileParms p = Block(S::op_flush);
    p.stream = rec;
    return Run(layer, p);
}

bool Flush(StreamRecord* rec) { return Flush(S::GetStack(), rec); }

bool SetPos(StreamRecord* rec, long long offset, int whence) { return RunAt(S::op_setpos, rec, offset, whence); }

// Asks with offset 0 and whence 1, then takes the answer from the same offset field; pos is
// unchanged on failure.
bool GetPos(StreamRecord* rec, long long& pos)
{
    FileParms p = Block(S::op_getpos);
    p.stream = rec;
    p.offset = 0;
    p.whence = 1;
    if (!RunTop(p))
        return false;
    pos = p.offset;
    return true;
}

bool SetEOF(StreamRecord* rec, long long offset, int whence) { return RunAt(S::op_seteof, rec, offset, whence); }

bool SetCacheMode(StreamRecord* rec, int mode)
{
    FileParms p = Block(S::op_setcachemode);
    p.stream = rec;
    p.mode = static_cast<unsigned>(mode);
    return RunTop(p);
}

bool GetFileInfo(StreamRecord* rec, FileInfo* out)
{
    FileParms p = Block(S::op_getfileinfo);
    p.stream = rec;
    // Block leaves info null and the operation has to point it at a result, so success without one
    // counts as failure too.
    if (!RunTop(p) || !p.info)
        return false;
    if (out)
        *out = *p.info;
    return true;
}

const FileInfo* GetFileInfo(StreamRecord* rec)
{
    // Stands in for a failed query, so callers can use the result without a null check. LoadFile
    // depends on this: the size it finds here is not above 0, so it gives up.
    static const FileInfo s_failed = {nullptr, -1, 0, 0, 0, 0, 0, 0};
    FileParms p = Block(S::op_getfileinfo);
    p.stream = rec;
    if (!RunTop(p) || !p.info)
        return &s_failed;
    return p.info;
}

bool GetFileInfo(Filesystem* layer, const char* path, FileInfo* out)
{
    FileParms p = Block(S::op_getfileinfo);
    p.path = path;
    // For a path the result goes into the block itself, which ends with this call, so it has to be
    // copied to out.
    p.info = &p.fileInfo;
    if (!Run(layer, p))
        return false;
    if (out)
        *out = *p.info;
    return true;
}

bool GetFileInfo(const char* path, FileInfo* out) { return GetFileInfo(S::GetStack(), path, out); }

bool SetFileModTime(StreamRecord* rec, long long time)
{
    FileParms p = Block(S::op_setfileinfo);
    p.stream = rec;
    // The mask names the one field of fileInfo that is filled in here; the others are just zeros.
    p.infoMask = S::k_maskModificationTime;
    p.fileInfo.modificationTime = time;
    return RunTop(p);
}

bool SetAttributes(const char* path, int attributes)
{
    FileParms p = Block(S::op_setfileinfo);
    p.path = path;
    p.infoMask = S::k_maskAttributes;
    p.fileInfo.attributes = static_cast<uint32_t>(attributes);
    return RunTop(p);
}

// Closes the stream and opens the same name again with the remaining mode bits. The file position
// is not carried over.
bool Reopen(StreamRecord*& rec)
{
    if (!rec)
        return false;
    // A record made for a descriptor has no name to trust.
    if (rec->mode & k_modeDescriptor)
        return false;
    // Copied before Close, because the name lives inside the record's own block.
    std::string name = rec->name ? rec->name : "";
    // Reopening must never truncate or remove the file it reopens.
    int mode = static_cast<int>(rec->mode & ~(k_modeTruncate | k_modeCreateTruncate | k_modeExclusive |
                                              k_modeDeleteOnOpen));
    Close(rec);
    // Cleared before the open, so a failure leaves the caller with null and not with a closed
    // record.
    rec = nullptr;
    StreamRecord* fresh = nullptr;
    if (!Open(name.c_str(), mode, fresh))
        return false;
    rec = fresh;
    return true;
}

// --- names and folders ---------------------------------------------------------------

int Exists(Filesystem* layer, const char* path)
{
    if (!path)
        return k_kindMissing;
    FileParms p = Block(S::op_exists);
    p.path = path;
    p.info = &p.fileInfo;
    if (!Run(layer, p) || !p.info)
        return k_kindMissing;
    return p.info->kind;
}

int Exists(const char* path) { return Exists(S::GetStack(), path); }
bool IsFile(const char* path) { return Exists(path) == k_kindFile; }
bool IsDirectory(const char* path) { return Exists(path) == k_kindFolder; }

bool Delete(const char* path) { return RunOnPath(S::op_unlink, path); }

bool Move(const char* from, const char* to)
{
    FileParms p = Block(S::op_move);
    p.path = from;
    p.path2 = to;
    return RunTop(p);
}

bool Copy(const char* from, const char* to, bool overwrite)
{
    FileParms p = Block(S::op_copy);
    p.path = from;
    p.path2 = to;
    p.overwrite = overwrite;
    return RunTop(p);
}

bool CreateDirectory(const char* path, bool recursive, bool extra)
{
    FileParms p = Block(S::op_mkdir);
    p.path = path;
    p.recursive = recursive;
    p.extra = extra;
    return RunTop(p);
}

bool CreateDirectory(const char* path, bool recursive) { return CreateDirectory(path, recursive, false); }

// Asks for the folder alone; RemoveDirectoryAndContents empties it first and then calls this.
bool RemoveDirectory(const char* path)
{
    FileParms p = Block(S::op_rmdir);
    p.path = path;
    p.recursive = false;
    return RunTop(p);
}

bool GetWorkingDirectory(char* buf, int size)
{
    // Emptied first, so the buffer holds a valid string even if the operation fails.
    if (buf && size > 0)
        buf[0] = 0;
    FileParms p = Block(S::op_cwd);
    p.outBuffer = buf;
    p.outSize = size;
    return RunTop(p);
}

bool SetWorkingDirectory(const char* path) { return RunOnPath(S::op_cd, path); }

unsigned long long GetFreeSpace(const char* path)
{
    FileParms p = Block(S::op_getfreespace);
    p.path = path;
    // A failed query gives 0, the same as a full volume.
    return RunTop(p) ? static_cast<unsigned long long>(p.offset) : 0;
}

// False can also mean that the operation failed.
bool IsReadOnly(const char* path) { return RunOnPath(S::op_isreadonly, path); }

bool IsAbsolutePath(const char* path) { return RunOnPath(S::op_isabspath, path); }

int GetRootChars(const char* path)
{
    FileParms p = Block(S::op_getrootchars);
    p.path = path;
    return RunTop(p) ? static_cast<int>(p.offset) : 0;
}

bool MakeAbsolutePath(const char* path, char* out, int size, bool canonical)
{
    FileParms p = Block(S::op_makeabspath);
    p.path = path;
    p.outBuffer = out;
    p.outSize = size;
    p.canonical = canonical;
    return RunTop(p);
}

// Two pointers and the last star: on a mismatch the last star takes one more
// character and matching resumes after it, so no text position is tried twice
// for the same star (no backtracking over earlier stars).
bool SimpleGlob(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return false;
    // Compares without regard to case. The cast matters because tolower is undefined for negative
    // char values other than EOF.
    auto same = [](char a, char b) {
        return a == b || std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    const char* starPattern = nullptr; // the pattern just after the last star
    const char* starText = nullptr;    // where the text after that star starts
    while (*text) {
        if (*pattern == '*') {
            // A run of stars counts as one.
            while (*pattern == '*')
                ++pattern;
            // A star at the end takes all remaining text.
            if (!*pattern)
                return true;
            starPattern = pattern;
            starText = text;
            continue;
        }
        bool match = false;
        const char* next = pattern;
        if (*pattern == '?') {
            match = true;
            next = pattern + 1;
        } else if (*pattern == '\\' && pattern[1]) {
            match = same(*text, pattern[1]);
            // A backslash makes the next character literal, so "\*" matches a star. A backslash at
            // the very end of the pattern matches itself in the branch below.
            next = pattern + 2;
        } else if (*pattern) {
            match = same(*text, *pattern);
            next = pattern + 1;
        }
        if (match) {
            ++text;
            pattern = next;
            continue;
        }
        // With no star seen so far, nothing can absorb the mismatch.
        if (!starPattern)
            return false;
        // With text "aab" and pattern "*ab", the second 'a' fails against 'b'; the star then takes
        // the first 'a' and "ab" matches from there.
        pattern = starPattern;
        text = ++starText;
    }
    // The text is used up, so just stars may remain: "ab" matches "ab*" but not "ab?".
    while (*pattern == '*')
        ++pattern;
    return !*pattern;
}

// Hands entries to the callback during the walk itself. A callback that returns false makes the
// whole call return false, which IsDirectoryEmpty builds on.
bool ProcessDirFast(const char* dir, void* param, ProcessDirCallback callback, bool noResolve)
{
    FileParms p = Block(S::op_dirwalk);
    p.path = dir;
    p.param = param;
    p.callback = callback;
    p.mode = noResolve ? 1 : 0;
    return RunTop(p);
}

namespace {

struct ProcessDirState {
    void* param;
    ProcessDirCallback callback;
    // Copies of the names, since they are used after the walk has ended.
    std::vector<std::string> folders;
};

// Passes files on at once and holds folders back for ProcessDir.
bool ProcessDirEntry(const ProcessDirParms& e)
{
    auto* state = static_cast<ProcessDirState*>(e.param);
    if (e.isDirectory) {
        state->folders.emplace_back(e.name);
        return true;
    }
    // The walk's param is our state, so the caller's own param has to be put back here.
    return state->callback(ProcessDirParms{e.folder, e.name, state->param, false});
}

struct RemoveState {
    bool clearReadOnly;
    // Collects failures, because RemoveEntry lets the walk go on after one.
    bool ok;
};

// Deletes one entry, going into folders first. It returns true in all cases, so one failure does
// not keep the other entries from being removed; the failure is noted in the state.
bool RemoveEntry(const ProcessDirParms& e)
{
    auto* state = static_cast<RemoveState*>(e.param);
    // Folder and name are joined without a separator, so the folder must end in '/'. That is why a
    // subfolder's path gets one: "tmp/" and "a" give "tmp/a/". Each level of recursion uses its
    // own buffer.
    char path[1024];
    // A name cut short by the buffer would name something else: leave it.
    if (Corvenal::String::Format(path, sizeof(path), e.isDirectory ? "%s%s/" : "%s%s", e.folder, e.name) >=
        static_cast<int>(sizeof(path))) {
        state->ok = false;
        return true;
    }
    if (e.isDirectory) {
        // The contents go first, since RemoveDirectory does not recurse. If the inner walk fails,
        // the folder is left in place.
        if (!ProcessDirFast(path, state, RemoveEntry, true) || !RemoveDirectory(path))
            state->ok = false;
        return true;
    }
    struct stat st;
    // Never change modes through a link: its target lies outside the tree.
    if (state->clearReadOnly && lstat(path, &st) == 0 && !S_ISLNK(st.st_mode) && !SetAttributes(path, k_attrFile))
        state->ok = false;
    // Tried even when changing the attributes failed.
    if (!Delete(path))
        state->ok = false;
    return true;
}

bool StopAtFirst(const ProcessDirParms&) { return false; }

} // namespace

// Reports the files of dir first, then its folders. It does not descend; a callback that wants to
// can call ProcessDir again, as the walk is over before the first folder is reported.
bool ProcessDir(const char* dir, void* param, ProcessDirCallback callback, bool noResolve)
{
    if (!callback)
        return false;
    ProcessDirState state{param, callback, {}};
    if (!ProcessDirFast(dir, &state, ProcessDirEntry, noResolve))
        return false;
    for (const std::string& name : state.folders)
        if (!callback(ProcessDirParms{dir, name.c_str(), param, true}))
            return false;
    return true;
}

// True if the walk succeeds without meeting an entry, because StopAtFirst fails it on the first
// one. A folder that cannot be walked also gives false.
bool IsDirectoryEmpty(const char* dir) { return ProcessDirFast(dir, nullptr, StopAtFirst, true); }

bool RemoveDirectoryAndContents(const char* dir, bool clearReadOnly)
{
    if (!dir || Exists(dir) != k_kindFolder)
        return false;
    // A link to a folder is not emptied: that would remove what it points to.
    struct stat st;
    std::string native = System_File::Internal::NativePath(dir);
    // With a trailing slash lstat would follow the link and miss it. The size check keeps "/"
    // itself intact.
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    if (lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return false;
    char path[1024];
    // Leaves room for the separator and the terminator: at most 1022 characters of dir fit the
    // 1024 bytes.
    if (std::strlen(dir) >= sizeof(path) - 1)
        return false;
    Corvenal::String::Copy(path, dir, sizeof(path));
    Corvenal::String::ForceTrailingSeparator(path, sizeof(path), 0);
    RemoveState state{clearReadOnly, true};
    // The folder itself is removed only after all of its contents went without a failure.
    if (!ProcessDirFast(path, &state, RemoveEntry, true) || !state.ok)
        return false;
    return RemoveDirectory(dir);
}

// --- last error -----------------------------------------------------------------------

namespace {

// The member pointer lets one helper serve both error codes. The result is 0 when there is no
// FileError.
int ErrorField(int System_File::FileError::*field)
{
    System_File::FileError* e = System_File::GetFileError();
    return e ? e->*field : 0;
}

void SetErrorField(int System_File::FileError::*field, int code)
{
    if (System_File::FileError* e = System_File::GetFileError())
        e->*field = code;
}

} // namespace

int GetLastError() { return ErrorField(&System_File::FileError::lastError); }
void SetLastError(int code) { SetErrorField(&System_File::FileError::lastError, code); }
int GetLastExternalError() { return ErrorField(&System_File::FileError::lastExternalError); }
void SetLastExternalError(int code) { SetErrorField(&System_File::FileError::lastExternalError, code); }

// The stack stays owned by the FileError, so the caller must not free it.
Corvenal::Debug::ErrorStackRecord* GetLastErrorStack()
{
    System_File::FileError* e = System_File::GetFileError();
    return e ? e->errorStack : nullptr;
}

// Takes ownership of stack and frees the one it replaces; null just clears it.
void SetLastErrorStack(Corvenal::Debug::ErrorStackRecord* stack)
{
    System_File::FileError* e = System_File::GetFileError();
    if (!e)
        return;
    // Storing the current stack again must not free it first.
    if (e->errorStack != stack)
        Corvenal::Debug::FreeErrorStack(e->errorStack);
    e->errorStack = stack;
}

void AddToLastErrorStack(int code, const char* text, int category)
{
    System_File::FileError* e = System_File::GetFileError();
    if (!e)
        return;
    Corvenal::Debug::ErrorStackRecord* top = Corvenal::Debug::AddErrorToStack(e->errorStack, code, text ? text : "",
                                                                             category);
    // AddErrorToStack returns null while the error stack is disabled; the stack collected so far
    // is then kept.
    if (top)
        e->errorStack = top;
}

} // namespace Corvenal::File

// --- whole files ----------------------------------------------------------------------

namespace System_File {

// Loads the whole file into a new block that the caller releases with UnloadFile. An empty file
// counts as a failure, and *data is null whenever loading fails after the argument check.
bool LoadFile(Corvenal::File::StreamRecord* rec, void** data, unsigned* size)
{
    if (!rec || !data)
        return false;
    *data = nullptr;
    long long length = Corvenal::File::GetFileInfo(rec)->size;
    // The count type of the read is int; larger files cannot be loaded whole.
    if (length <= 0 || length >= INT_MAX) {
        if (length >= INT_MAX)
            Corvenal::File::SetLastError(Corvenal::File::k_errOutOfMemory);
        return false;
    }
    int count = static_cast<int>(length);
    // One extra byte for the terminator. The length is below INT_MAX, so the sum cannot overflow.
    auto* block = static_cast<char*>(Corvenal::Memory::Allocate(static_cast<unsigned>(count) + 1));
    if (!block) {
        Corvenal::File::SetLastError(Corvenal::File::k_errOutOfMemory);
        return false;
    }
    int got = count;
    // Reads from offset 0, wherever the stream stands. A short read is a failure, so no partly
    // filled block is returned.
    if (!Corvenal::File::Read(rec, block, 0LL, &got, 0) || got != count) {
        Corvenal::Memory::Free(block);
        return false;
    }
    // Lets text be used as a C string; the reported size does not count this byte.
    block[count] = 0;
    *data = block;
    if (size)
        *size = static_cast<unsigned>(count);
    return true;
}

bool LoadFile(const char* path, void** data, unsigned* size, int mode)
{
    Corvenal::File::StreamRecord* rec = nullptr;
    // The added bits ask for reading without creating, so a wrong path should not leave a new file
    // behind.
    if (!Corvenal::File::Open(path, mode | Corvenal::File::k_modeNoCreate | Corvenal::File::k_modeRead, rec))
        return false;
    bool ok = LoadFile(rec, data, size);
    // Closed whether or not the load worked; the data has its own block and does not need the
    // stream.
    Corvenal::File::Close(rec);
    return ok;
}

// Counterpart of LoadFile, whose block comes from the same allocator. The result is true in all
// cases.
bool UnloadFile(void* data)
{
    Corvenal::Memory::Free(data);
    return true;
}

} // namespace System_File
