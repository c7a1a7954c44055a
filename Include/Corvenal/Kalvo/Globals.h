// The archive engine's process-wide state, its settings and its error codes.
#pragma once

#include <cstdint>

#include "Corvenal/Kalvo/ArchiveRec.h"
#include "Corvenal/Kalvo/DistributedTask.h"
#include "Corvenal/Lock.h"

namespace Corvenal::Kalvo {

enum ErrorCode : int {
    k_errorNone = 0,
    k_errorFileNotFound = 2,
    k_errorArchiveRefused = 5,
    k_errorInvalidHandle = 6,
    k_errorShortRead = 38,
    k_errorInvalidParameter = 87,
    k_errorFileIO = 104,
    k_errorNotArchive = 108,
    k_errorInvalidParameters = 110,
    k_errorReadFailed = 131,
    k_errorBadPathname = 161,
    k_errorFileInvalid = 1006,
    k_errorNotAuthenticated = 1244,
    k_errorCannotCreateCopyFile = 2001,
    k_errorCopyReadFailed = 2002,
    k_errorCopyWriteFailed = 2003,
    k_errorCopyCloseFailed = 2004,
};

using MD5Mode = uint32_t;

// "SFILE_ERROR_..." for the codes that have a name in the texts, else "".
char const* ErrorName(int code);

// Sets the last error (unless code is 0) and pushes `text` with the code in the
// archive category on the calling thread's error stack.
void ReportError(int code, char const* text);
// "function - NAME" or "function - NAME - detail".
void ReportError(int code, char const* function, char const* detail);

} // namespace Corvenal::Kalvo

namespace System_KLVGlobals {

struct KalvoGlobals {
    KalvoGlobals();
    uint32_t directAccessFlags;
    char basePath[260];
    uint32_t signatureCheckMode;
    void (*signatureErrorCallback)(char const*, char const*);
    bool attributesOff;
    bool rawReadOff;
    bool repairOff;
};

struct Globals {
    Globals();
    ~Globals();
    ArchiveList archiveList;
    Corvenal::Lock::Mutex listMutex;
    KalvoGlobals settings;
    Corvenal::Lock::Mutex settingsMutex;
    Corvenal::DistributedTaskPool taskPool;
};

ArchiveList& GetArchiveList();
Corvenal::Lock::Mutex& GetArchiveLock();
KalvoGlobals& GetKalvoGlobals();
Corvenal::Lock::Mutex& GetKalvoGlobalsLock();
// Destroys the globals; the next call makes them again.
void DestroyGlobals();

// Whether readers of the list must take the list mutex.
bool ArchiveListMutable();

// The folder against which relative names resolve by default: the process
// folder with a trailing separator, or "" when it cannot be found.
void DefaultBasePath(char* out, unsigned size);

} // namespace System_KLVGlobals

namespace System_SFile {
void SetRawRead(bool enable);
bool GetRawReadInfo();
} // namespace System_SFile

Corvenal::Kalvo::MD5Mode GetSignatureCheckMode();
void SetSignatureCheckMode(Corvenal::Kalvo::MD5Mode mode);
void SetSignatureErrorCallback(void (*callback)(char const*, char const*));
unsigned BuildDefaultOpenFlags();
