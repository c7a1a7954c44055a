// The engine's process-wide state: archive list, settings, base folder, last
// error, and how errors reach the error stack.
#include "Corvenal/Kalvo/Globals.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Compression.h"
#include "Corvenal/Kalvo/SFile.h"
#include "Corvenal/Process.h"
#include "Corvenal/Using.h"

namespace {

std::atomic<int> s_lastfileerror{0};
// Set with release once the object is fully built, so a thread that loads it with acquire sees
// finished globals.
std::atomic<System_KLVGlobals::Globals*> s_globals{nullptr};
// Belongs to the calling thread alone, unlike the settings in Globals, which the whole process
// shares.
thread_local bool t_rawRead = false;

// A function-local static, so the mutex exists even when another file's static initializer is the
// first to need the globals.
Corvenal::Lock::Mutex& CreationMutex()
{
    static Corvenal::Lock::RMutex s_mutex;
    return s_mutex;
}

// Builds the globals on first use. The common path is one atomic load; the mutex is taken only
// while the pointer is null. A call after DestroyGlobals builds a new set with default settings.
System_KLVGlobals::Globals& TheGlobals()
{
    System_KLVGlobals::Globals* g = s_globals.load(std::memory_order_acquire);
    if (g)
        return *g;
    Corvenal::Lock::ScopedMutex lock(CreationMutex());
    // Looked up again under the mutex, as another thread may have built the globals while this one
    // waited; relaxed is enough because the mutex gives the ordering.
    g = s_globals.load(std::memory_order_relaxed);
    if (!g) {
        g = new System_KLVGlobals::Globals();
        // Compression failures become the engine's errors.
        System_SComp::SetErrorSink(static_cast<void (*)(int, char const*)>(&Corvenal::Kalvo::ReportError));
        s_globals.store(g, std::memory_order_release);
    }
    return *g;
}

// The engine is one module of the registry: a static holder takes its use, so
// its globals go when the holder stops at exit, after the modules above it.
struct RegisterGlobalStorage {
    RegisterGlobalStorage() : use("Corvenal::Kalvo", System_KLVGlobals::DestroyGlobals)
    {
        Corvenal::Using::DependsOn("Corvenal::Kalvo", "Corvenal::Memory");
        Corvenal::Using::DependsOn("Corvenal::Kalvo", "Corvenal::File");
        Corvenal::Using::DependsOn("Corvenal::Kalvo", "Corvenal::ThreadLocalStorage");
        Corvenal::Using::DependsOn("Corvenal::Kalvo", "System_Kalvo::IOStackManager");
        Corvenal::Using::DependsOn("Corvenal::ThreadLocalStorage", "Corvenal::Memory");
    }
    Corvenal::Using::ScopedUse use;
};
// Constructed during static initialization, which is what registers the module and its
// dependencies without an explicit start call.
RegisterGlobalStorage s_registerGlobalStorage;

} // namespace

namespace Corvenal::Kalvo {

// An unknown code gives an empty string, not null, so the result can go straight into a format
// string.
char const* ErrorName(int code)
{
    switch (code) {
    case k_errorFileNotFound: return "SFILE_ERROR_FILE_NOT_FOUND";
    case k_errorInvalidHandle: return "SFILE_ERROR_INVALID_HANDLE";
    case k_errorInvalidParameter: return "SFILE_ERROR_INVALID_PARAMETER";
    case k_errorFileIO: return "SFILE_ERROR_FILE_IO_ERROR";
    case k_errorNotArchive: return "SFILE_ERROR_NOT_ARCHIVE";
    case k_errorInvalidParameters: return "SFILE_ERROR_INVALID_PARAMETERS";
    case k_errorBadPathname: return "SFILE_ERROR_BAD_PATHNAME";
    case k_errorFileInvalid: return "SFILE_ERROR_FILE_INVALID";
    case k_errorNotAuthenticated: return "SFILE_ERROR_NOT_AUTHENTICATED";
    case k_errorCannotCreateCopyFile: return "SFILE_ERROR_CANNOT_CREATE_COPY_FILE";
    case k_errorCopyReadFailed: return "SFILE_ERROR_COPY_READ_FAILED";
    case k_errorCopyWriteFailed: return "SFILE_ERROR_COPY_WRITE_FAILED";
    case k_errorCopyCloseFailed: return "SFILE_ERROR_COPY_CLOSE_FAILED";
    default: return "";
    }
}

// Code 0 still adds an entry to the error stack but leaves the last error alone, so an earlier
// failure stays readable through SFileGetLastError.
void ReportError(int code, char const* text)
{
    if (code != 0)
        s_lastfileerror.store(code, std::memory_order_relaxed);
    Corvenal::File::AddToLastErrorStack(code, text ? text : "", Corvenal::Debug::k_categoryArchive);
}

// Builds a line such as "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME" and hands it to the
// two-argument form. Text beyond 1199 characters is cut off.
void ReportError(int code, char const* function, char const* detail)
{
    char text[1200];
    if (detail)
        std::snprintf(text, sizeof text, "%s - %s - %s", function, ErrorName(code), detail);
    else
        std::snprintf(text, sizeof text, "%s - %s", function, ErrorName(code));
    ReportError(code, text);
}

} // namespace Corvenal::Kalvo

namespace System_KLVGlobals {

// The switches are stored as "off" flags, so false in each means that attributes, raw reads and
// repair start out enabled.
KalvoGlobals::KalvoGlobals()
    : directAccessFlags(0), basePath(), signatureCheckMode(0), signatureErrorCallback(nullptr), attributesOff(false),
      rawReadOff(false), repairOff(false)
{
    DefaultBasePath(basePath, sizeof basePath);
}

Globals::Globals()
{
    Corvenal::Lock::MutexCreate(listMutex);
    Corvenal::Lock::MutexCreate(settingsMutex);
}

Globals::~Globals()
{
    Corvenal::Lock::MutexDestroy(settingsMutex);
    Corvenal::Lock::MutexDestroy(listMutex);
}

// Hands out the list without locking it; GetArchiveLock gives the mutex that goes with it.
ArchiveList& GetArchiveList()
{
    return TheGlobals().archiveList;
}

Corvenal::Lock::Mutex& GetArchiveLock()
{
    return TheGlobals().listMutex;
}

KalvoGlobals& GetKalvoGlobals()
{
    return TheGlobals().settings;
}

Corvenal::Lock::Mutex& GetKalvoGlobalsLock()
{
    return TheGlobals().settingsMutex;
}

Corvenal::DistributedTaskPool& GetDistributedTaskPool()
{
    return TheGlobals().taskPool;
}

// The pointer is swapped for null before the delete, so a second call, say at exit after
// SFileShutdown, deletes nothing. References handed out earlier by the getters end here, so their
// users must be finished.
void DestroyGlobals()
{
    Corvenal::Lock::ScopedMutex lock(CreationMutex());
    delete s_globals.exchange(nullptr);
}

// A failed lookup leaves an empty string, while size 0 leaves the buffer untouched because there
// is no room even for the terminator.
void DefaultBasePath(char* out, unsigned size)
{
    if (size == 0)
        return;
    if (!Corvenal::Process::GetProcessDirectory(out, static_cast<int>(size)))
        out[0] = '\0';
}

} // namespace System_KLVGlobals

namespace System_SFile {

// Changes the calling thread's flag only; the process-wide switch is the separate rawReadOff, set
// by SFileEnableRawRead.
void SetRawRead(bool enable)
{
    t_rawRead = enable;
}

bool GetRawReadInfo()
{
    return t_rawRead;
}

} // namespace System_SFile

Corvenal::Kalvo::MD5Mode GetSignatureCheckMode()
{
    return System_KLVGlobals::GetKalvoGlobals().signatureCheckMode;
}

void SetSignatureCheckMode(Corvenal::Kalvo::MD5Mode mode)
{
    System_KLVGlobals::GetKalvoGlobals().signatureCheckMode = mode;
}

void SetSignatureErrorCallback(void (*callback)(char const*, char const*))
{
    System_KLVGlobals::GetKalvoGlobals().signatureErrorCallback = callback;
}

// Keeps the two lowest bits of the direct access flags and drops the rest: 0x7 gives 0x3 and 0x5
// gives 0x1.
unsigned BuildDefaultOpenFlags()
{
    unsigned const flags = System_KLVGlobals::GetKalvoGlobals().directAccessFlags;
    return (flags & 0x2) ? ((flags & 0x1) | 0x2) : (flags & 0x1);
}

void SFileShutdown()
{
    System_KLVGlobals::DestroyGlobals();
    // The calling thread's compression arena goes with the compression layer.
}

bool SFileEnableLoadAdditionalAttributes(bool enable)
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
    System_KLVGlobals::GetKalvoGlobals().attributesOff = !enable;
    return true;
}

bool SFileEnableRawRead(bool enable)
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
    System_KLVGlobals::GetKalvoGlobals().rawReadOff = !enable;
    return true;
}

bool SFileEnableDirectAccess(unsigned int flags)
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
    System_KLVGlobals::GetKalvoGlobals().directAccessFlags = flags;
    return true;
}

// A null or empty path brings back the default folder. A path that is too long is refused before
// the copy, so the old folder stays in force.
bool SFileSetBasePath(char const* path)
{
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
    auto& g = System_KLVGlobals::GetKalvoGlobals();
    if (!path || !*path) {
        System_KLVGlobals::DefaultBasePath(g.basePath, sizeof g.basePath);
        return true;
    }
    size_t const len = std::strlen(path);
    // With 258 characters, the added slash and the terminator bring the longest result to 260
    // bytes.
    if (len > 258) {
        Corvenal::Kalvo::ReportError(Corvenal::Kalvo::k_errorBadPathname, "SFileSetBasePath", nullptr);
        return false;
    }
    std::memcpy(g.basePath, path, len + 1);
    // For "data" the slash replaces the terminator at index 4 and a new terminator goes to index
    // 5; a path that already ends in a slash stays as copied.
    if (g.basePath[len - 1] != '/') {
        g.basePath[len] = '/';
        g.basePath[len + 1] = '\0';
    }
    return true;
}

// Reports success even when the path is cut to fit: with size 4, "data/" comes back as "dat". A
// null buffer or size 0 writes nothing.
bool SFileGetBasePath(char* buffer, unsigned int size)
{
    if (!buffer || size == 0)
        return true;
    Corvenal::Lock::ScopedMutex lock(System_KLVGlobals::GetKalvoGlobalsLock());
    auto const& g = System_KLVGlobals::GetKalvoGlobals();
    size_t n = std::strlen(g.basePath);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, g.basePath, n);
    buffer[n] = '\0';
    return true;
}

int SFileGetLastError()
{
    return s_lastfileerror.load(std::memory_order_relaxed);
}

// Stores 0 as well, so this can clear the last error, which ReportError cannot.
void SFileSetLastError(Corvenal::Kalvo::ErrorCode code)
{
    s_lastfileerror.store(code, std::memory_order_relaxed);
}
