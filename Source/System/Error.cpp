/*
 * Keeps the single error record of the process and brings it to stderr and the loggers.
 * AcquireErrorBuffer claims the record, the caller fills it, and DisplayError formats the
 * messages, runs the accepting loggers and ends the process; only a refused or suppressed display
 * returns, and the record then has to be released. Assertions go their own way: VAssert calls the
 * installed handler, by default DefaultCallback, which writes to stderr and Assert.log and then
 * aborts unless s_AssertContinues is set. The Kernel functions supply file, name and process
 * helpers to these paths.
 */
#include "Corvenal/Error.h"

#include "Corvenal/File.h"
#include "Corvenal/Process.h"
#include "Corvenal/StackTrace.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "Platform/ThreadControl.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace System_Debug {

bool s_AssertContinues = false;

// Looks at the number after TracerPid: in the kernel's status text; p skips those ten characters.
// The kernel writes 0 for no tracer, so 0 gives false and 4711 gives true. If the text can't be
// read, the answer is false.
bool TracerAttached()
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    const char* p = std::strstr(buf, "TracerPid:");
    if (!p)
        return false;
    p += 10;
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p >= '1' && *p <= '9';
}

} // namespace System_Debug

namespace Corvenal::Debug {

DebugHooks Hooks;
bool s_showRepeatedErrors = false;

namespace {

// Static, so that the record itself needs no heap. s_currentError points here while an error owns
// it and is null while it is free.
ErrorInfo s_errorInfo;
ErrorMessages s_messages;
ErrorInfo* s_currentError;
// Keeps an error raised inside a hook or logger from starting a second display.
int s_displaying;

struct LoggerEntry {
    Logger m_logger;
    LoggerFilter m_filter;
};
LoggerEntry s_loggers[k_maxLoggers];
int s_loggerCount;

// Counts the assertions being handled in the whole process, not per thread.
int s_assertDepth;
AssertHandler s_assertHandler = DefaultCallback;

char s_canonicalBases[1024];

bool AcceptAll(const ErrorInfo&) { return true; }

// Joins folder and name with one separator.
void JoinPath(char* out, unsigned size, const char* folder, const char* name)
{
    String::Copy(out, folder, size);
    unsigned long n = String::Length(out);
    if (n && out[n - 1] != '/')
        String::Append(out, "/", size);
    String::Append(out, name, size);
}

void WriteStderr(const char* text) { Kernel::Write(2, text, String::Length(text)); }

} // namespace

const char* ErrorKindText(uint32_t code)
{
    switch (code) {
    case k_errorFatalException:
        return "Fatal Exception";
    case k_errorAssertion:
        return "Assertion Failure";
    default:
        return "Unknown Error";
    }
}

// Claims the record by exchanging s_currentError from null, and clears it only afterwards, so a
// record in use is never wiped. A fatal exception gets line -1, which keeps FormatErrorMessage
// from printing a line number.
ErrorInfo* AcquireErrorBuffer(int code)
{
    ErrorInfo* expected = nullptr;
    if (!__atomic_compare_exchange_n(&s_currentError, &expected, &s_errorInfo, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return nullptr;
    std::memset(&s_errorInfo, 0, sizeof(s_errorInfo));
    std::memset(&s_messages, 0, sizeof(s_messages));
    s_errorInfo.m_messages = &s_messages;
    s_errorInfo.m_code = static_cast<uint32_t>(code);
    if (static_cast<uint32_t>(code) == k_errorFatalException) {
        s_errorInfo.m_exitCode = 1;
        s_errorInfo.m_line = -1;
    }
    return &s_errorInfo;
}

// Frees the record only if info is the one held; a different pointer changes nothing.
void ReleaseErrorBuffer(ErrorInfo* info)
{
    ErrorInfo* expected = info;
    __atomic_compare_exchange_n(&s_currentError, &expected, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// fetch_add gives each caller its own slot. The count rises before the entry is written, so
// DisplayError checks m_logger for null. With a full table it passes k_maxLoggers for a moment,
// hence the second bound in the loop there.
bool AddLogger(Logger logger, LoggerFilter filter)
{
    int slot = __atomic_fetch_add(&s_loggerCount, 1, __ATOMIC_ACQ_REL);
    if (slot >= static_cast<int>(k_maxLoggers)) {
        __atomic_fetch_sub(&s_loggerCount, 1, __ATOMIC_ACQ_REL);
        return false;
    }
    s_loggers[slot] = LoggerEntry{logger, filter ? filter : AcceptAll};
    return true;
}

bool AddLogger(Logger logger) { return AddLogger(logger, AcceptAll); }

namespace Internal {

void FormatErrorMessage(ErrorInfo& info)
{
    ErrorMessages& m = *info.m_messages;
    char* out = m.m_shortMessage;
    const unsigned size = sizeof(m.m_shortMessage);
    String::Copy(out, info.m_text ? info.m_text : "", size);
    char part[48];
    if (info.m_line > 0) {
        String::Format(part, sizeof(part), "(%u)", static_cast<unsigned>(info.m_line));
        String::Append(out, part, size);
    }
    String::Format(part, sizeof(part), " : error %u: ", info.m_code & 0xffff);
    String::Append(out, part, size);
    String::Append(out, m.m_title, size);
}

// For an assertion m_text is the file and m_detail the expression; otherwise they are the
// exception and its description.
void FormatFullErrorMessage(ErrorInfo& info)
{
    ErrorMessages& m = *info.m_messages;
    char* out = m.m_fullMessage;
    const unsigned size = sizeof(m.m_fullMessage);
    const char* text = info.m_text ? info.m_text : "";
    const char* detail = info.m_detail ? info.m_detail : "";
    bool assertion = info.m_code == k_errorAssertion;
    unsigned long n = 0;
    // Appends at n. If Format returns the full length of a text it had to cut, n is brought back
    // to size - 1, so that later calls stay inside the buffer.
    auto add = [&](const char* format, auto... args) {
        if (n < size)
            n += static_cast<unsigned>(std::max(0, String::Format(out + n, static_cast<unsigned>(size - n), format, args...)));
        if (n >= size)
            n = size - 1;
    };
    out[0] = 0;
    add("This application has encountered a critical error:\n\n%s\n", m.m_title);
    add("Program:\t%s\n", m.m_programPath);
    if (assertion)
        add("File:\t%s\nLine:\t%d\n", text, info.m_line);
    else
        add("Exception:\t%s\n", text);
    if (assertion)
        add("Expression:\t%s\n", detail);
    else
        add("\n%s\n\n", detail);
}

// Compares the text by address, not by content. The last text and line are replaced on each call,
// so of the errors A, A, B, A only the second is ignored.
bool ShouldIgnore(const ErrorInfo& info)
{
    static const char* lastText;
    static int lastLine;
    bool same = info.m_text == lastText && info.m_line == lastLine;
    lastText = info.m_text;
    lastLine = info.m_line;
    return !s_showRepeatedErrors && same;
}

void ResolveExecutableName(ErrorInfo& info)
{
    ErrorMessages& m = *info.m_messages;
    Kernel::GetAppName(m.m_programPath, sizeof(m.m_programPath), m.m_appName, sizeof(m.m_appName), m.m_appFolder,
                       sizeof(m.m_appFolder));
}

void LogToCrashdump(const ErrorInfo&) {}

} // namespace Internal

// Returns false when a display is already running and true when the ignore hook suppressed this
// one; otherwise it doesn't return. s_displaying then stays 1, so no other error is displayed
// while the process ends.
bool DisplayError(ErrorInfo& info)
{
    int expected = 0;
    if (!__atomic_compare_exchange_n(&s_displaying, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return false;
    if (Hooks.m_ignore && Hooks.m_ignore(info)) {
        __atomic_store_n(&s_displaying, 0, __ATOMIC_RELEASE);
        return true;
    }
    if (Hooks.m_begin)
        Hooks.m_begin(info);

    ErrorMessages& m = *info.m_messages;
    Internal::ResolveExecutableName(info);
    Kernel::GetTimeString(m.m_timeText, sizeof(m.m_timeText));

    JoinPath(m.m_errorsFolder, sizeof(m.m_errorsFolder), m.m_appFolder, "Errors");
    if (!Kernel::MakeDirectory(m.m_errorsFolder))
        String::Copy(m.m_errorsFolder, m.m_appFolder, sizeof(m.m_errorsFolder));

    // A title set earlier is kept. Otherwise code 0x10007 gives ERROR #7 (0x00010007) and the
    // kind.
    if (!m.m_title[0])
        String::Format(m.m_title, sizeof(m.m_title), "ERROR #%u (0x%08x) %s", info.m_code & 0xffff, info.m_code,
                       ErrorKindText(info.m_code));

    if (Hooks.m_beforeFormat)
        Hooks.m_beforeFormat(info);
    Internal::FormatErrorMessage(info);
    DebugOut(m.m_shortMessage);
    if (Hooks.m_afterOutput)
        Hooks.m_afterOutput(info);

    Internal::FormatFullErrorMessage(info);

    int count = __atomic_load_n(&s_loggerCount, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count && i < static_cast<int>(k_maxLoggers); ++i) {
        const LoggerEntry& e = s_loggers[i];
        if (e.m_logger && (!e.m_filter || e.m_filter(info)))
            e.m_logger(info);
    }
    Kernel::TerminateApp(info.m_exitCode);
}

// Stores the text and detail pointers without copying, so both must stay valid during the display.
bool DisplayError(int code, const char* text, int line, const char* detail, bool, int, int exitCode)
{
    ErrorInfo* info = AcquireErrorBuffer(code);
    if (!info)
        return false; // another error is being handled
    info->m_text = text;
    info->m_line = line;
    info->m_detail = detail;
    info->m_exitCode = exitCode;
    bool shown = DisplayError(*info);
    // Only a suppressed or refused display comes back; free the record for the next error.
    ReleaseErrorBuffer(info);
    return shown;
}

// Assertions.

void Assert(const char* expression, const char* file, int line) { VAssert(expression, "", file, line); }

// An assertion that fails while another is being handled, in whichever thread, returns without a
// report; this keeps a handler that asserts from calling itself without end. A null handler turns
// reporting off.
void VAssert(const char* expression, const char* message, const char* file, int line)
{
    int depth = __atomic_fetch_add(&s_assertDepth, 1, __ATOMIC_ACQ_REL);
    AssertHandler handler = __atomic_load_n(&s_assertHandler, __ATOMIC_ACQUIRE);
    if (depth == 0 && handler)
        handler(expression, message, file, line);
    __atomic_fetch_sub(&s_assertDepth, 1, __ATOMIC_ACQ_REL);
}

void SetAssertHandler(AssertHandler handler) { __atomic_store_n(&s_assertHandler, handler, __ATOMIC_RELEASE); }

AssertHandler GetAssertHandler() { return __atomic_load_n(&s_assertHandler, __ATOMIC_ACQUIRE); }

// Writes to stderr first, so the message is out even if no log file can be opened. It doesn't use
// the error record or the loggers. With s_AssertContinues set it returns, and the program runs on
// past the failed assertion.
void DefaultCallback(const char* expression, const char* message, const char* file, int line)
{
    Time::TimeRec t{};
    Time::BreakTime(Time::GetTimestamp(), t);
    char canonical[512];
    CanonicalStr(file ? file : "", canonical, sizeof(canonical));
    char text[2048];
    String::Format(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", t.year,
                   t.month, t.day, t.hour, t.minute, t.second, canonical, line, expression ? expression : "",
                   message ? message : "");
    WriteStderr(text);

    char folder[1024];
    if (Process::GetProcessDirectory(folder, sizeof(folder))) {
        File::CreateDirectory(folder, true);
        char errors[1024];
        JoinPath(errors, sizeof(errors), folder, "Errors");
        if (Kernel::MakeDirectory(errors)) {
            char path[1024];
            JoinPath(path, sizeof(path), errors, "Assert.log");
            int fd = Kernel::OpenAppendFile(path);
            if (fd >= 0) {
                Kernel::Write(fd, text, String::Length(text));
                Kernel::Close(fd);
            }
        }
    }
    BreakToDebugger();
    if (!System_Debug::s_AssertContinues)
        std::abort();
}

// Canonical source paths.

void AddCanonicalBase(const char* suffix, const char* path)
{
    // Finds the root of a source tree from one known file: suffix Source/System/Error.cpp and path
    // /build/app/Source/System/Error.cpp leave the base /build/app/. CanonicalStr then shortens
    // /build/app/Source/System/Log.cpp to Source/System/Log.cpp. A path that doesn't end in suffix
    // adds nothing.
    if (!suffix || !path)
        return;
    char absolute[1024];
    if (path[0] == '/') {
        String::Copy(absolute, path, sizeof(absolute));
    } else {
        if (!getcwd(absolute, sizeof(absolute)))
            return;
        JoinPath(absolute, sizeof(absolute), absolute, path);
    }
    char wanted[512];
    String::Copy(wanted, suffix, sizeof(wanted));
    for (char* p = absolute; *p; ++p)
        if (*p == '\\')
            *p = '/';
    for (char* p = wanted; *p; ++p)
        if (*p == '\\')
            *p = '/';
    unsigned long n = String::Length(absolute), s = String::Length(wanted);
    if (s > n || !String::EqualI(absolute + n - s, wanted))
        return;
    unsigned long baseLength = n - s;
    // The list: terminated texts one after another, ended by an empty one.
    unsigned long used = 0;
    while (s_canonicalBases[used])
        used += String::Length(s_canonicalBases + used) + 1;
    // The 2 covers the terminator of the base and the empty text that ends the list. A base that
    // doesn't fit is left out.
    if (used + baseLength + 2 > sizeof(s_canonicalBases))
        return;
    std::memcpy(s_canonicalBases + used, absolute, baseLength);
    s_canonicalBases[used + baseLength] = 0;
    s_canonicalBases[used + baseLength + 1] = 0;
}

// The first matching base wins, not the longest, so the order of the AddCanonicalBase calls
// counts. Without a match the path comes out whole, with forward slashes.
char* CanonicalStr(const char* path, char* out, unsigned size)
{
    char text[512];
    String::Copy(text, path ? path : "", sizeof(text));
    for (char* p = text; *p; ++p)
        if (*p == '\\')
            *p = '/';
    const char* result = text;
    for (const char* base = s_canonicalBases; *base; base += String::Length(base) + 1) {
        unsigned long n = String::Length(base);
        if (String::EqualI(text, base, n) && String::Length(text) >= n) {
            result = text + n;
            break;
        }
    }
    String::Copy(out, result, size);
    return out;
}

// Output.

void DiagOut(const char* text) { WriteStderr(text ? text : ""); }

void DebugOut(const char* text)
{
    // One byte more than Copy may fill, for the newline: a text of 300 characters is cut to 255,
    // the newline goes to index 255 and the terminator to 256.
    char line[257];
    String::Copy(line, text ? text : "", 256);
    unsigned long n = String::Length(line);
    if (!n || line[n - 1] != '\n')
        line[n++] = '\n';
    line[n] = 0;
    WriteStderr(line);
}

void VOut(void (*fn)(const char*), const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof(text), format, args);
    va_end(args);
    if (fn)
        fn(text);
}

// Uses neither the error record nor a log. abort raises SIGABRT, which is in neither signal list
// of the crash handler.
void Fatal(const char* text)
{
    WriteStderr(text ? text : "");
    BreakToDebugger();
    std::abort();
}

void BreakToDebugger()
{
    // Without a tracer, SIGTRAP would end the process.
    if (System_Debug::TracerAttached())
        raise(SIGTRAP);
}

bool AmIBeingDebugged() { return false; }

} // namespace Corvenal::Debug

namespace Kernel {

namespace S = Corvenal::String;

// Each result is optional: a null pointer or a size of 0 skips it. For /Apps/Game.app/ the
// trailing slash is dropped (n goes from 15 to 14), the search back stops at 6, and the name is
// the eight characters Game.app. Without a process path, path and name come out empty.
void GetAppName(char* path, int pathSize, char* name, int nameSize, char* folder, int folderSize)
{
    char bundle[1024];
    if (!Corvenal::Process::GetProcessPath(bundle, sizeof(bundle)))
        bundle[0] = 0;
    if (path && pathSize > 0)
        S::Copy(path, bundle, static_cast<unsigned long>(pathSize));
    if (name && nameSize > 0) {
        unsigned long n = S::Length(bundle);
        while (n > 1 && bundle[n - 1] == '/')
            --n;
        unsigned long start = n;
        while (start > 0 && bundle[start - 1] != '/')
            --start;
        unsigned long length = n - start;
        if (length >= static_cast<unsigned long>(nameSize))
            length = static_cast<unsigned long>(nameSize) - 1;
        std::memcpy(name, bundle + start, length);
        name[length] = 0;
    }
    if (folder && folderSize > 0 && !Corvenal::Process::GetProcessDirectory(folder, folderSize))
        folder[0] = 0;
}

void GetTimeString(char* out, unsigned long size)
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    S::Format(out, static_cast<unsigned>(size), "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// True means that path is a directory, made now or there before. Only one level is made, and lstat
// refuses a link even when it leads to a directory.
bool MakeDirectory(const char* path)
{
    if (!path || !path[0])
        return false;
    bool made = mkdir(path, 0777) == 0;
    if (!made && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // In a folder that every user may write (the shared setup folder), the
    // errors folder is shared as well, whatever the file-creation mask.
    // No allocation: this may run while a crash is written.
    char parent[1024];
    S::Copy(parent, path, sizeof(parent));
    // /a/Errors gives the parent /a, /Errors gives /, and a bare Errors gives the current folder.
    char* slash = std::strrchr(parent, '/');
    if (!slash)
        S::Copy(parent, ".", sizeof(parent));
    else
        slash[slash == parent ? 1 : 0] = 0;
    struct stat up;
    // Only a folder made by this call is opened up; one that was there keeps its mode. If the mode
    // can't be changed, the folder still counts as usable.
    if (made && lstat(parent, &up) == 0 && S_ISDIR(up.st_mode) && (up.st_mode & 0777) == 0777 &&
        st.st_uid == geteuid()) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fchmod(fd, 0777);
            close(fd);
        }
    }
    return true;
}

namespace {

// Opens the name inside its folder, following a link in neither.
int OpenInFolder(const char* path, int flags)
{
    // O_NOFOLLOW looks only at the last part of a path, so folder and name are opened in two
    // steps. /a/b.log splits into /a and b.log, and a bare b.log is opened in the current folder.
    // A path that ends in a slash has no name and fails.
    if (!path || !path[0])
        return -1;
    const char* slash = std::strrchr(path, '/');
    char folder[1024];
    const char* name = path;
    if (slash) {
        unsigned long n = static_cast<unsigned long>(slash - path);
        if (n >= sizeof(folder))
            return -1;
        std::memcpy(folder, path, n);
        folder[n] = 0;
        if (n == 0)
            S::Copy(folder, "/", sizeof(folder));
        name = slash + 1;
    } else {
        S::Copy(folder, ".", sizeof(folder));
    }
    if (!name[0])
        return -1;
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -1;
    int fd = openat(dir, name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    close(dir);
    return fd;
}

} // namespace

// Empties a file that exists, whereas OpenAppendFile keeps its content and adds at the end.
int CreateLogFile(const char* path) { return OpenInFolder(path, O_RDWR | O_TRUNC); }

int OpenAppendFile(const char* path) { return OpenInFolder(path, O_WRONLY | O_APPEND); }

// write may take fewer bytes than asked, so the loop goes on with the rest. EINTR is tried again;
// a result of 0 counts as failure, since repeating it could loop for ever.
bool Write(int fd, const void* data, unsigned long length)
{
    const char* p = static_cast<const char*>(data);
    while (length) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<unsigned long>(n);
    }
    return true;
}

void Close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

int vsnprintf(char* out, unsigned long size, const char* format, va_list args)
{
    return S::VFormat(out, static_cast<unsigned>(size), format, args);
}

int snprintf(char* out, unsigned long size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = S::VFormat(out, static_cast<unsigned>(size), format, args);
    va_end(args);
    return n;
}

// _exit runs no exit handlers or static destructors and flushes no stdio buffers, so the crash
// path can call it while other threads are suspended.
void TerminateApp(int status) { _exit(status); }

unsigned CurrentThreadId() { return static_cast<unsigned>(Platform::CurrentThreadId()); }

// Looks up the real user, not the effective one. The strings of the entry lie in buf, so the name
// has to be copied out before the return.
bool GetUsername(char* out, unsigned long size)
{
    if (!out || !size)
        return false;
    out[0] = 0;
    passwd pw;
    passwd* found = nullptr;
    char buf[2048];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) != 0 || !found || !found->pw_name)
        return false;
    S::Copy(out, found->pw_name, size);
    return out[0] != 0;
}

bool GetComputername(char* out, unsigned long size)
{
    if (!out || !size)
        return false;
    char name[256];
    if (gethostname(name, sizeof(name)) != 0)
        return false;
    // gethostname may leave out the terminator when it cuts a long name.
    name[sizeof(name) - 1] = 0;
    S::Copy(out, name, size);
    return out[0] != 0;
}

// Copies the range to a scratch buffer in pieces: 2500 bytes go as 1024, 1024 and 452. The first
// piece that ReadMemory refuses makes the answer false; a length of 0 gives true without a read.
bool CanReadAddress(const void* address, unsigned long length)
{
    char copy[1024];
    const char* p = static_cast<const char*>(address);
    while (length) {
        unsigned long n = length < sizeof(copy) ? length : sizeof(copy);
        if (!Platform::ReadMemory(p, copy, n))
            return false;
        p += n;
        length -= n;
    }
    return true;
}

// True says only that the fork worked: the child isn't waited for, and a failed execv ends it with
// status 0. execv doesn't search PATH.
bool RunProcess(const char* path, const char* argument)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
        execv(path, argv);
        _exit(0);
    }
    return true;
}

} // namespace Kernel
