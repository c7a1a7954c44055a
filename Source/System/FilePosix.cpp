// The bottom working layer of the file-system stack: the operating system's
// files, folders and descriptors.
#include "FileInternal.h"

#include "Corvenal/Path.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using Corvenal::File::FileInfo;
using Corvenal::File::StreamRecord;
using System_File::Internal::Fail;
using System_File::Internal::NativePath;
using System_File::Stacked::FileParms;
using System_File::Stacked::Filesystem;
namespace F = Corvenal::File;

namespace {

// One switch for the whole process. Only posix_open reads it, so a change affects later opens and
// leaves descriptors that are already open as they are.
std::atomic<bool> s_fileLocking{false};

// Upper bound in bytes for the buffer in posix_copy, 10485760; a smaller file gets a buffer of
// just its own size.
constexpr int k_copyStep = 0xA00000;

// Nanoseconds since the start of 2000, built from whole seconds only; the fraction in tv_nsec is
// dropped. A tv_sec of 946684801 gives 1000000000, and times before 2000 come out negative.
// posix_setfileinfo does the reverse, so both must use the same constant.
long long StatTime(const struct stat& st)
{
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL - System_File::Internal::k_unixTo2000Ns;
}

bool StreamSizeIsExternal(const StreamRecord* rec)
{
    // The streaming layer's record starts with its storage unit; while one is
    // set, the size comes from the manifest, not from the partial file.
    return rec->streaming && *reinterpret_cast<void* const*>(rec->streaming) != nullptr;
}

// Refreshes the record's cached info from a stat result the caller already has, and marks it
// valid. Writes and size changes clear that mark, so the next posix_getfileinfo on the stream
// comes back here.
void FillFromStat(StreamRecord* rec, const struct stat& st)
{
    if (!StreamSizeIsExternal(rec))
        rec->info.size = st.st_size;
    // struct stat carries no creation time, so both fields get the modification time.
    rec->info.creationTime = rec->info.modificationTime = StatTime(st);
    rec->info.kind = S_ISDIR(st.st_mode) ? F::k_kindFolder : F::k_kindFile;
    rec->infoValid = true;
}

// Takes the errno value of the call that just failed, so it must run before any other call can
// change errno. Full disk, exceeded quota and too large a file share one code.
int CodeFor(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? F::k_errDiskFull : F::k_errBadParameter;
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

// --- operations ---------------------------------------------------------------

bool posix_cd(Filesystem*, FileParms* p)
{
    // The working directory belongs to the process, so this changes how relative paths resolve in
    // every thread.
    if (!p->path || chdir(NativePath(p->path).c_str()) != 0) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    return true;
}

// Ends the life of the record: the descriptor is closed, the record freed and p->stream cleared.
// Any other copy of the pointer dangles afterwards, as does the info pointer that
// posix_getfileinfo handed out.
bool posix_close(Filesystem*, FileParms* p)
{
    StreamRecord* rec = p->stream;
    if (!rec)
        return false;
    if (rec->descriptor >= 0)
        ::close(rec->descriptor);
    System_File::Internal::FreeRecord(rec);
    p->stream = nullptr;
    return true;
}

bool posix_create(Filesystem*, FileParms*)
{
    F::SetLastError(F::k_errOutOfMemory);
    return false;
}

bool posix_cwd(Filesystem*, FileParms* p)
{
    // The size must be positive before the cast below, since a negative one would turn into a huge
    // unsigned length.
    if (!p->outBuffer || p->outSize < 1) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    p->outBuffer[0] = 0;
    if (!getcwd(p->outBuffer, static_cast<std::size_t>(p->outSize))) {
        // getcwd leaves the buffer undefined when it fails, so it is emptied again.
        p->outBuffer[0] = 0;
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    return true;
}

// Calls back once for each file or folder directly inside the path, without descending. Dot
// entries, devices, sockets, FIFOs and links that don't resolve are skipped silently. A callback
// returning false stops the walk and makes the result false, with no error set here for that case.
bool posix_dirwalk(Filesystem*, FileParms* p)
{
    if (!p->path || !p->callback) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    std::string folder = NativePath(p->path);
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    // With a nonzero mode a link is reported as a file and its target is not looked at; otherwise
    // the target decides between file and folder.
    bool noResolve = p->mode != 0;
    while (dirent* ent = readdir(dir)) {
        const char* name = ent->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = ent->d_type;
        std::string full = folder + "/" + name;
        // Some file systems don't fill in d_type. lstat rather than stat is needed here, so that a
        // link stays a link and reaches the branch that handles links.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(full.c_str(), &st) != 0)
                continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        bool isFolder;
        if (type == DT_REG)
            isFolder = false;
        else if (type == DT_DIR)
            isFolder = true;
        else if (type == DT_LNK) {
            if (noResolve)
                isFolder = false;
            else {
                if (full.size() >= static_cast<std::size_t>(System_Path::k_nativePathSize))
                    continue;
                char resolved[PATH_MAX];
                if (!realpath(full.c_str(), resolved))
                    continue;
                int kind = F::Exists(resolved);
                if (kind == F::k_kindFile)
                    isFolder = false;
                else if (kind == F::k_kindFolder)
                    isFolder = true;
                else
                    continue;
            }
        } else
            continue;
        // The name points into the directory entry, which the next readdir or closedir may
        // overwrite, so a callback has to copy a name it wants to keep.
        F::ProcessDirParms parms{folder.c_str(), name, p->param, isFolder};
        if (!p->callback(parms)) {
            closedir(dir);
            return false;
        }
    }
    closedir(dir);
    return true;
}

// The answer is in info->kind, not in the return value, which is true even for a missing path. Any
// stat failure counts as missing, including a dangling link or a folder that can't be searched.
// Everything that is not a folder counts as a file.
bool posix_exists(Filesystem*, FileParms* p)
{
    FileInfo* info = p->info ? p->info : &p->fileInfo;
    struct stat st;
    if (!p->path || stat(NativePath(p->path).c_str(), &st) != 0)
        info->kind = F::k_kindMissing;
    else
        info->kind = S_ISDIR(st.st_mode) ? F::k_kindFolder : F::k_kindFile;
    return true;
}

bool posix_flush(Filesystem*, FileParms* p)
{
    if (!p->stream)
        return false;
    return fsync(p->stream->descriptor) == 0 || fdatasync(p->stream->descriptor) == 0;
}

// Works in two ways. With a path it always asks the system and fills the caller's info, or the one
// inside the parameters. Without one it serves the info cached in the stream's record and points
// p->info at it. The path wins when both are given.
bool posix_getfileinfo(Filesystem*, FileParms* p)
{
    if (p->path) {
        FileInfo* info = p->info ? p->info : &p->fileInfo;
        struct stat st;
        if (stat(NativePath(p->path).c_str(), &st) != 0) {
            info->kind = F::k_kindMissing;
            F::SetLastError(F::k_errBadParameter);
            return false;
        }
        bool folder = S_ISDIR(st.st_mode);
        info->name = nullptr;
        info->size = st.st_size;
        info->attributes = folder ? F::k_attrFolder : F::k_attrFile;
        info->creationTime = info->modificationTime = StatTime(st);
        // Devices and other special files also get the file kind, so this field is what tells a
        // regular file apart.
        info->regular = S_ISREG(st.st_mode) ? 1 : 0;
        info->kind = folder ? F::k_kindFolder : F::k_kindFile;
        return true;
    }
    StreamRecord* rec = p->stream;
    if (!rec) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    // The cache is trusted until a write or resize clears infoValid, except for streams in the
    // no-lock write mode, which are asked afresh on each call. The flag is cleared first so that a
    // failed fstat makes the method return false.
    if (!rec->infoValid || (rec->mode & F::k_modeWriteNoLock)) {
        rec->infoValid = false;
        struct stat st;
        if (fstat(rec->descriptor, &st) == 0)
            FillFromStat(rec, st);
        else
            rec->info.kind = F::k_kindMissing;
    }
    if (!rec->info.name)
        rec->info.name = rec->name;
    // This points into the record itself, so it stays usable only until the stream is closed.
    p->info = &rec->info;
    return rec->infoValid;
}

// Reports the space of the volume that would hold the path, even if the path doesn't exist yet, by
// climbing to the nearest parent that does. With only /a present, /a/b/c is tried, then /a/b, then
// /a. The result goes into p->offset.
bool posix_getfreespace(Filesystem*, FileParms* p)
{
    if (!p->path || !*p->path) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    std::string path = NativePath(p->path);
    struct statvfs vfs;
    while (statvfs(path.c_str(), &vfs) != 0) {
        std::size_t cut = path.rfind('/');
        // Stops when nothing is left to cut: a relative name without a separator, or the root
        // itself. Otherwise each pass shortens the path, so the loop ends.
        if (cut == std::string::npos || (cut == 0 && path.size() == 1)) {
            F::SetLastError(F::k_errBadParameter);
            return false;
        }
        path.resize(cut == 0 ? 1 : cut);
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast comes
    // first so that the product is computed in 64 bits.
    unsigned long long bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    p->offset = static_cast<long long>(bytes);
    return true;
}

bool posix_getpos(Filesystem*, FileParms* p)
{
    // A missing stream is turned into -1 so that it shares the error branch with a failed lseek,
    // for example on a pipe.
    off_t pos = p->stream ? lseek(p->stream->descriptor, 0, SEEK_CUR) : -1;
    if (pos < 0) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    p->offset = pos;
    return true;
}

// Counts the leading characters that form the root: usr/x gives 0, /usr gives 1, /Volumes/Disk/x
// gives 14 and /Volumes/Disk gives 13. The word Volumes matches in any letter case.
bool posix_getrootchars(Filesystem*, FileParms* p)
{
    const char* path = p->path;
    if (!path || !IsSep(path[0])) {
        p->offset = 0;
        return true;
    }
    long long count = 1;
    // Reading path[8] stays inside the text: the match has proved seven characters after the
    // first, so index 8 is at worst the terminator.
    if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSep(path[8])) {
        const char* end = path + 9;
        while (*end && !IsSep(*end))
            ++end;
        // Through the volume name and its separator, but never past the text.
        count = (end - path) + (*end ? 1 : 0);
    }
    p->offset = count;
    return true;
}

bool posix_isabspath(Filesystem*, FileParms* p) { return p->path && IsSep(p->path[0]); }

// Finds out by trying to open the file for writing. Any failed open counts as read-only, not just
// refused permission. A path that is not an existing file returns false.
bool posix_isreadonly(Filesystem*, FileParms* p)
{
    if (!p->path || F::Exists(p->path) != F::k_kindFile) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    StreamRecord* rec = nullptr;
    // Without the no-create flag, posix_open would add O_CREAT, and a file that vanished after the
    // check above would be created by the probe.
    if (!F::Open(p->path, F::k_modeNoCreate | F::k_modeWriteNoLock | F::k_modeWrite, rec))
        return true;
    F::Close(rec);
    F::SetLastError(F::k_errBadParameter);
    return false;
}

// Joins a relative path to the working directory, folds it, resolves links if canonical is set,
// and only then checks it against the caller's buffer. The output is emptied first, so a failure
// before that last step leaves an empty string.
bool posix_makeabspath(Filesystem*, FileParms* p)
{
    if (!p->outBuffer || p->outSize < 1 || !p->path) {
        if (p->outBuffer && p->outSize > 0)
            p->outBuffer[0] = 0;
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    p->outBuffer[0] = 0;
    std::string a;
    if (!F::IsAbsolutePath(p->path)) {
        // The whole working directory, whatever the caller's size: the result
        // either fits whole or fails.
        char cwd[PATH_MAX];
        if (!F::GetWorkingDirectory(cwd, sizeof cwd))
            return false;
        a = cwd;
        // The root directory already ends in a separator; adding another would start the path with
        // two.
        if (a.empty() || a.back() != '/')
            a += '/';
    }
    a += p->path;
    std::string b = NativePath(a.c_str());
    System_Path::Fold(b);
    // A trailing /. loses its dot but keeps the separator, so /a/. becomes /a/. The length check
    // leaves a bare /. alone.
    if (b.size() >= 3 && b.compare(b.size() - 2, 2, "/.") == 0)
        b.pop_back();
    if (p->canonical)
        b = System_Path::ResolveLinks(b);
    return !b.empty() && System_Path::FitPath(b, p->outBuffer, p->outSize);
}

bool posix_mkdir(Filesystem*, FileParms* p)
{
    if (!p->path) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    std::string path = NativePath(p->path);
    // A folder that already exists counts as success, which lets the recursive loop pass over the
    // existing parents. The process umask narrows the 0777.
    auto makeOne = [](const std::string& dir) {
        if (F::Exists(dir.c_str()) == F::k_kindFolder)
            return true;
        if (::mkdir(dir.c_str(), 0777) == 0)
            return true;
        F::SetLastError(CodeFor(errno));
        return false;
    };
    if (!p->recursive)
        return makeOne(path);
    // Tries every prefix that ends in a separator, then the whole path. For /a/b these are /, /a/
    // and /a/b. Folders made before a failure are left in place.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i - 1] != '/')
            continue;
        if (i >= static_cast<std::size_t>(System_Path::k_nativePathSize)) {
            F::SetLastError(F::k_errBadParameter);
            return false;
        }
        if (!makeOne(path.substr(0, i)))
            return false;
    }
    return true;
}

bool posix_move(Filesystem*, FileParms* p)
{
    // rename would silently replace an existing target file, so the target has to be missing
    // beforehand.
    if (!p->path || !p->path2 || F::Exists(p->path2) != F::k_kindMissing) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    std::string from = NativePath(p->path), to = NativePath(p->path2);
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    // rename can't cross file systems and reports EXDEV; errno has to be read here, before another
    // call changes it.
    if (errno == EXDEV) {
        // A move across volumes is as good as its copy.
        if (!F::Copy(p->path, p->path2, false))
            return false;
        // The result of the delete is ignored: the move still reports success when the source
        // could not be removed.
        F::Delete(p->path);
        return true;
    }
    F::SetLastError(F::k_errBadParameter);
    return false;
}

// Copies in steps through one buffer, at explicit offsets, and removes the target if any step
// fails. With overwrite set, the old target content is already gone once the target has been
// opened, so a later failure leaves neither version.
bool posix_copy(Filesystem*, FileParms* p)
{
    StreamRecord* src = nullptr;
    StreamRecord* dst = nullptr;
    // The no-create flag matters even for reading, because posix_open creates a missing file
    // unless told not to.
    if (!p->path || !p->path2 || !F::Open(p->path, F::k_modeNoCreate | F::k_modeReadNoLock | F::k_modeRead, src)) {
        F::SetLastError(F::k_errNotFound);
        return false;
    }
    // Opening the target truncates it: a copy onto the source itself would
    // empty the source and then remove it with the failed target.
    struct stat from, to;
    // Device and inode together identify a file, so this also catches hard links, symbolic links
    // and other spellings of the same path. A failing stat on the target normally just means it
    // doesn't exist yet.
    if (fstat(src->descriptor, &from) == 0 && stat(NativePath(p->path2).c_str(), &to) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
        F::Close(src);
        F::SetLastError(F::k_errOpen);
        return false;
    }
    unsigned targetMode = F::k_modeCreateTruncate | F::k_modeWrite | (p->overwrite ? 0 : F::k_modeExclusive);
    if (!F::Open(p->path2, static_cast<int>(targetMode), dst)) {
        F::Close(src);
        F::SetLastError(F::k_errOpen);
        return false;
    }
    // The size is taken once, so data appended to the source during the copy is not included.
    long long size = F::GetFileInfo(src)->size;
    // A 25 MiB source is copied in passes of 10, 10 and 5 MiB. An empty source gives a step of 0:
    // no buffer is allocated, the loop doesn't run and the target is left as an empty file.
    int step = static_cast<int>(size < k_copyStep ? size : k_copyStep);
    void* buf = step > 0 ? Corvenal::Memory::Allocate(static_cast<unsigned>(step)) : nullptr;
    bool ok = step <= 0 || buf;
    if (!ok)
        F::SetLastError(F::k_errOutOfMemory);
    for (long long offset = 0; ok && offset < size;) {
        long long remaining = size - offset;
        int want = static_cast<int>(remaining < step ? remaining : step);
        int got = want;
        if (!F::Read(src, buf, offset, &got, 0) || got == 0) {
            // A source that shrinks under us ends the copy as a failure.
            ok = false;
            break;
        }
        // A read may come back short and still succeed, so only the bytes received are written,
        // and the offset moves on by that amount.
        int put = got;
        if (!F::Write(dst, buf, offset, &put, 0)) {
            ok = false;
            break;
        }
        offset += put;
    }
    Corvenal::Memory::Free(buf);
    F::Close(src);
    F::Close(dst);
    if (!ok)
        F::Delete(p->path2);
    return ok;
}

// Translates the mode bits to open flags, checks what was really opened, and only then attaches
// the descriptor to a record. Every failure after the open closes the descriptor, and p->stream is
// set only on success. A record passed in by the caller is reused and keeps its own name and mode.
bool posix_open(Filesystem*, FileParms* p)
{
    std::string native = NativePath(p->path);
    unsigned mode = p->mode;
    bool readable = mode & (F::k_modeRead | F::k_modeReadNoLock);
    bool writable = mode & (F::k_modeWrite | F::k_modeWriteNoLock);
    if (!p->path || (!readable && !writable)) {
        Fail(F::k_errBadParameter, "Posix Open - Bad file mode - %s", native.c_str());
        return false;
    }
    int flags = (readable && writable) ? O_RDWR : readable ? O_RDONLY : O_WRONLY;
    // Never blocking in the open: a FIFO at the name would hang it for good
    // (the type is checked on the descriptor below).
    flags |= O_CLOEXEC | O_NONBLOCK;
    // A file written to is never reached through a link at its own name: in
    // a folder other users can write, that link could name any file.
    if (writable)
        flags |= O_NOFOLLOW;
    if (mode & F::k_modeTruncate)
        flags |= O_TRUNC;
    if (mode & F::k_modeCreateTruncate)
        flags |= O_CREAT | O_TRUNC;
    // Creating is the default, even for a read-only open; callers must ask for it not to happen.
    // The create-and-truncate mode above adds O_CREAT regardless of the no-create flag.
    if (!(mode & F::k_modeNoCreate))
        flags |= O_CREAT;
    // O_EXCL has defined behaviour only together with O_CREAT.
    if ((mode & F::k_modeExclusive) && (flags & O_CREAT))
        flags |= O_EXCL;
    int fd = ::open(native.c_str(), flags, 0666); // data: never executable, the mask narrows the rest
    if (fd < 0) {
        Fail(F::k_errOpen, "Posix Open - %s", native.c_str());
        return false;
    }
    // The lock is advisory, so it only stops others who also use flock. LOCK_NB makes a file
    // locked elsewhere fail at once instead of waiting. Closing the descriptor releases it.
    if (s_fileLocking.load(std::memory_order_relaxed) && (mode & F::k_modeWrite) && !(mode & F::k_modeReadNoLock) &&
        flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Fail(F::k_errOpen, "Posix Open", nullptr);
        ::close(fd);
        return false;
    }
    // Moves to the end once, at open. O_APPEND is not used, so later seeks and positioned writes
    // go exactly where they say.
    if (mode & F::k_modeAppend)
        lseek(fd, 0, SEEK_END);
    struct stat st;
    // The descriptor is checked rather than the name, so the answer holds for the file actually
    // opened. The system lets a folder be opened for reading, which is why it has to be refused
    // here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        Fail(F::k_errNotFound, "Posix Read - File not found - %s", native.c_str());
        ::close(fd);
        return false;
    }
    // The non-blocking flag was wanted only for the open. Left on, a transfer could fail with
    // EAGAIN, which ReadCommon and WriteCommon treat as an error.
    if (int fl = fcntl(fd, F_GETFL); fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (mode & F::k_modeNoCache)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // The name disappears at once, but the data stays usable through the descriptor until it is
    // closed.
    if (mode & F::k_modeDeleteOnOpen)
        ::unlink(native.c_str());
    StreamRecord* rec = p->stream;
    if (rec)
        rec->descriptor = fd;
    else if (!(rec = System_File::Internal::NewRecord(mode, native))) {
        ::close(fd);
        F::SetLastError(F::k_errOutOfMemory);
        return false;
    } else
        rec->descriptor = fd;
    rec->infoValid = false;
    rec->info.name = rec->name;
    FillFromStat(rec, st);
    p->stream = rec;
    return true;
}

// Null when the transfer ends before it starts; done then holds the result.
StreamRecord* TransferRecord(FileParms* p, bool& done)
{
    // A count of zero or less is a finished transfer and a success, even without a stream or
    // buffer. Otherwise a null return means failure, and the callers pass done on as their own
    // result.
    done = p->count <= 0;
    if (done)
        return nullptr;
    if (!p->stream || !p->buffer)
        F::SetLastError(F::k_errBadParameter);
    return p->buffer ? p->stream : nullptr;
}

// A negative pos reads at the descriptor's own position and advances it; otherwise pread is used
// and that position stays put. p->count holds the wanted size on entry and the size read on
// return, including after an error partway through.
bool ReadCommon(FileParms* p, long long pos)
{
    bool finished = false;
    StreamRecord* rec = TransferRecord(p, finished);
    if (!rec)
        return finished;
    char* buf = static_cast<char*>(p->buffer);
    int want = p->count, done = 0;
    while (done < want) {
        std::size_t n = static_cast<std::size_t>(want - done);
        ssize_t got = pos >= 0 ? pread(rec->descriptor, buf + done, n, pos) : ::read(rec->descriptor, buf + done, n);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            Fail(F::k_errSystemBase + err, "Posix Read - %s", rec->name);
            p->count = done;
            return false;
        }
        // End of file still returns true, with the error recorded and the count short. Asking a
        // 10-byte file for 16 bytes gives a count of 10, so callers must look at the count, as
        // posix_copy does.
        if (got == 0) {
            Fail(F::k_errEndOfFile, "Posix Read - End of File - %s", rec->name);
            break;
        }
        done += static_cast<int>(got);
        if (pos >= 0)
            pos += got;
    }
    p->count = done;
    return true;
}

bool posix_read(Filesystem*, FileParms* p) { return ReadCommon(p, -1); }
bool posix_readp(Filesystem*, FileParms* p) { return ReadCommon(p, p->offset); }

bool posix_rmdir(Filesystem*, FileParms* p)
{
    if (!p->path || ::rmdir(NativePath(p->path).c_str()) != 0) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    return true;
}

bool posix_setcachemode(Filesystem*, FileParms* p)
{
    if (!p->stream)
        return false;
    // The advice to drop cached pages doesn't affect pages still waiting to be written, so they
    // are flushed first.
    F::Flush(p->stream);
    int advice = (p->mode & F::k_modeNoCache) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    // posix_fadvise returns the error number itself rather than -1, hence the comparison with 0.
    return posix_fadvise(p->stream->descriptor, 0, 0, advice) == 0;
}

// Seeks first and then asks for the position, because ftruncate needs an absolute size while the
// caller may count from the current position or the end. For a 100-byte file, -20 from the end
// gives 80. The stream is left at the new end, and p->offset returns it.
bool posix_seteof(Filesystem*, FileParms* p)
{
    StreamRecord* rec = p->stream;
    if (!rec || !F::SetPos(rec, p->offset, p->whence))
        return false;
    long long pos = 0;
    if (!F::GetPos(rec, pos))
        return false;
    p->offset = pos;
    if (ftruncate(rec->descriptor, pos) != 0) {
        F::SetLastError(CodeFor(errno));
        return false;
    }
    rec->infoValid = false;
    return true;
}

// Each bit in infoMask is a request and is cleared once done. Whatever remains goes back to the
// caller, and the result is true only if nothing does. The time needs an open stream, the
// attributes need a path.
bool posix_setfileinfo(Filesystem*, FileParms* p)
{
    unsigned mask = p->infoMask;
    if (mask & System_File::Stacked::k_maskModificationTime) {
        // Back to Unix seconds, dropping the fraction: 1500000000 becomes 946684801. The limits
        // below keep the result within the range of a 32-bit int.
        long long secs = (p->fileInfo.modificationTime + System_File::Internal::k_unixTo2000Ns) / 1000000000LL;
        if (secs > INT_MAX)
            secs = INT_MAX;
        if (secs < INT_MIN)
            secs = INT_MIN;
        // futimens takes access time and modification time in that order; both are set to the same
        // second.
        struct timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
        if (p->stream && futimens(p->stream->descriptor, times) == 0) {
            mask &= ~System_File::Stacked::k_maskModificationTime;
            p->stream->info.modificationTime = p->fileInfo.modificationTime;
        } else
            F::SetLastError(F::k_errBadParameter);
    }
    struct stat st;
    if ((mask & System_File::Stacked::k_maskAttributes) && p->path && lstat(p->path, &st) == 0) {
        mode_t perms = st.st_mode & 07777;
        // The mask 0xff6d clears the three write bits, so 0644 becomes 0444. Removing read-only
        // sets all three, so 0444 becomes 0666. The other permission bits are kept.
        perms = (p->fileInfo.attributes & F::k_attrReadOnly) ? (perms & 0xff6d) : (perms | 0222);
        // A mode is never changed through a link: its target may lie anywhere.
        // The no-follow change also refuses a link put in place after the lstat.
        if (!S_ISLNK(st.st_mode) && fchmodat(AT_FDCWD, p->path, perms, AT_SYMLINK_NOFOLLOW) == 0)
            mask &= ~System_File::Stacked::k_maskAttributes;
        else
            F::SetLastError(F::k_errBadParameter);
    }
    p->infoMask = mask;
    return mask == 0;
}

bool posix_setpos(Filesystem*, FileParms* p)
{
    if (!p->stream) {
        F::SetLastError(F::k_errBadParameter);
        return false;
    }
    // 0 is the start and 1 the current position; any other value means the end.
    int whence = p->whence == 0 ? SEEK_SET : p->whence == 1 ? SEEK_CUR : SEEK_END;
    if (lseek(p->stream->descriptor, p->offset, whence) < 0) {
        F::SetLastError(CodeFor(errno));
        return false;
    }
    return true;
}

bool posix_unlink(Filesystem*, FileParms* p) { return p->path && ::unlink(NativePath(p->path).c_str()) == 0; }

// Mirrors ReadCommon in its use of pos and count, but is stricter: it returns true only when every
// byte was written. After a failure p->count tells how much got through.
bool WriteCommon(FileParms* p, long long pos)
{
    bool finished = false;
    StreamRecord* rec = TransferRecord(p, finished);
    if (!rec)
        return finished;
    // Cleared before the first byte goes out, so that even a write failing halfway makes the next
    // query fetch the size again.
    rec->infoValid = false;
    const char* buf = static_cast<const char*>(p->buffer);
    int want = p->count, done = 0;
    while (done < want) {
        std::size_t n = static_cast<std::size_t>(want - done);
        ssize_t put = pos >= 0 ? pwrite(rec->descriptor, buf + done, n, pos) : ::write(rec->descriptor, buf + done, n);
        if (put < 0 && errno == EINTR)
            continue;
        // Treated as a failure, since retrying a write that makes no progress could loop forever.
        if (put == 0) {
            Fail(F::k_errWriteNothing, "Posix Write - %s", rec->name);
            break;
        }
        if (put < 0) {
            int err = errno;
            Fail(F::k_errSystemBase + err, "Posix Write - %s", rec->name);
            break;
        }
        done += static_cast<int>(put);
        if (pos >= 0)
            pos += put;
    }
    p->count = done;
    return done == want;
}

bool posix_write(Filesystem*, FileParms* p) { return WriteCommon(p, -1); }
bool posix_writep(Filesystem*, FileParms* p) { return WriteCommon(p, p->offset); }

bool posix_shutdown(Filesystem*, FileParms*) { return true; }

// --- preallocation ----------------------------------------------------------------

bool PreallocFail(int code, const char* text, const std::string& path, StreamRecord* rec)
{
    // Records the error and takes over the record, closing it if there is one, so callers must not
    // close it again. It returns false in every case, so it can be used directly as their result.
    // The file stays on disk.
    Fail(code, text, path.c_str());
    if (rec)
        F::Close(rec);
    return false;
}

} // namespace

namespace System_File::Stacked {

// The end of the chain: next is null, so the operations here do the work themselves and ignore
// their first argument. Designated initializers must follow the order in which the members are
// declared, so a new entry has to go in its matching place.
Filesystem s_basestack = {
    .identity = &s_basestack,
    .next = nullptr,
    .cd = posix_cd,
    .close = posix_close,
    .create = posix_create,
    .cwd = posix_cwd,
    .dirwalk = posix_dirwalk,
    .exists = posix_exists,
    .flush = posix_flush,
    .getfileinfo = posix_getfileinfo,
    .getfreespace = posix_getfreespace,
    .getpos = posix_getpos,
    .getrootchars = posix_getrootchars,
    .isabspath = posix_isabspath,
    .isreadonly = posix_isreadonly,
    .makeabspath = posix_makeabspath,
    .mkdir = posix_mkdir,
    .move = posix_move,
    .copy = posix_copy,
    .open = posix_open,
    .read = posix_read,
    .readp = posix_readp,
    .rmdir = posix_rmdir,
    .setcachemode = posix_setcachemode,
    .seteof = posix_seteof,
    .setfileinfo = posix_setfileinfo,
    .setpos = posix_setpos,
    .unlink = posix_unlink,
    .write = posix_write,
    .writep = posix_writep,
    .shutdown = posix_shutdown,
};

} // namespace System_File::Stacked

namespace System_File {

// Returns the previous setting, so a caller can restore it later.
bool EnableFileLocking(bool enable) { return s_fileLocking.exchange(enable); }

// Has the file system reserve the blocks without writing the data from here. A file already at the
// path is truncated by the open. On success parms->result tells this way apart from the one in
// PreallocateSlow.
bool PreallocateFast(const char* path, int, Corvenal::File::CreateParms* parms)
{
    if (!path || !*path || !parms)
        return false;
    std::string native = NativePath(path);
    const char* text = "PreallocateFast/Posix - preallocate - %s";
    StreamRecord* rec = nullptr;
    if (!F::Open(path, F::k_modeCreateTruncate | F::k_modeWrite, rec))
        return PreallocFail(F::k_errOpen, text, native, nullptr);
    int fd = rec->descriptor;
    // Both calls reject a length of zero, so an empty file skips them. If the direct request
    // fails, for instance because the file system lacks support, posix_fallocate gets a try; it
    // returns its error code and doesn't set errno.
    if (parms->size > 0 && fallocate(fd, 0, 0, parms->size) != 0) {
        int err = posix_fallocate(fd, 0, parms->size);
        if (err != 0)
            return PreallocFail(F::k_errSystemBase + err, text, native, rec);
    }
    if (ftruncate(fd, parms->size) != 0)
        return PreallocFail(F::k_errSystemBase + errno, "PreallocateFast/Posix - setsize - %s", native, rec);
    if (ftruncate(fd, parms->size) != 0)
        return PreallocFail(F::k_errSystemBase + errno, "PreallocateFast/Posix - truncate - %s", native, rec);
    F::Close(rec);
    parms->result = Corvenal::File::CreateParms::k_preallocated;
    return true;
}

// Writes real zeros over the whole size, reporting progress after each chunk. A failure or a
// cancel closes the file but leaves the part already written on disk.
bool PreallocateSlow(const char* path, int, Corvenal::File::CreateParms* parms)
{
    if (!path || !*path || !parms)
        return false;
    std::string native = NativePath(path);
    // Keeps the chunk between 1000000 and 100000000 bytes, so a request for 4096 becomes 1000000.
    // The upper limit also makes sure each piece fits the int used for the write.
    uint32_t chunk = parms->chunkSize < 1000000 ? 1000000 : parms->chunkSize > 100000000 ? 100000000 : parms->chunkSize;
    void* buf = Corvenal::Memory::Allocate(chunk, Corvenal::Memory::k_zerofill);
    if (!buf)
        return PreallocFail(F::k_errOutOfMemory, "PreallocateSlow - memory - %s", native, nullptr);
    StreamRecord* rec = nullptr;
    bool ok = F::Open(path, F::k_modeCreateTruncate | F::k_modeWrite, rec);
    // The returned false is not needed, as ok already holds it; the loop is then skipped and
    // control reaches the point where the buffer is freed.
    if (!ok)
        PreallocFail(F::k_errOpen, "PreallocateSlow - open - %s", native, nullptr);
    for (long long offset = 0; ok && offset < parms->size;) {
        long long remaining = parms->size - offset;
        int n = static_cast<int>(remaining < chunk ? remaining : chunk);
        if (!F::Write(rec, buf, offset, n, 0)) {
            ok = PreallocFail(F::k_errOutOfMemory, "PreallocateSlow - filewrite - %s", native, rec);
            break;
        }
        offset += n;
        // The callback gets the total so far and stops the work by returning false. With 2500000
        // bytes and the smallest chunk it sees 1000000, 2000000 and 2500000.
        if (parms->progress && !parms->progress(offset, parms->progressArg)) {
            ok = PreallocFail(F::k_errOutOfMemory, "PreallocateSlow - canceled - %s", native, rec);
            break;
        }
    }
    Corvenal::Memory::Free(buf);
    // On every failing path PreallocFail has already closed the record if there was one, so it
    // must not be closed again.
    if (!ok)
        return false;
    F::Close(rec);
    parms->result = Corvenal::File::CreateParms::k_filled;
    return true;
}

} // namespace System_File

namespace Corvenal::File {

// Wraps a descriptor opened elsewhere in a record. Only regular files are accepted. On failure the
// descriptor is left open and still belongs to the caller; on success it belongs to the record,
// and posix_close closes it too.
StreamRecord* AdoptDescriptor(int fd, const char* name, unsigned mode)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(k_errBadParameter);
        return nullptr;
    }
    StreamRecord* rec = System_File::Internal::NewRecord(mode | k_modeDescriptor, name ? name : "");
    if (!rec) {
        SetLastError(k_errOutOfMemory);
        return nullptr;
    }
    rec->descriptor = fd;
    rec->info.name = rec->name;
    FillFromStat(rec, st);
    return rec;
}

} // namespace Corvenal::File
