/*
 * Writes log text and binary data to files chosen by a class number and a file name, holding up to
 * sixteen files open between writes. A write takes the lock with Acquire, which starts the log on
 * first use, finds or opens a slot through Reopen, writes, and ends with Release. The class
 * preferences decide folder, mode, headers and how long a file stays open, and a background thread
 * closes files whose time has run out. The lock must be recursive, since the preference getters
 * and Expand take it again inside a write. After ShutdownProc, Acquire refuses every caller.
 */
#include "Corvenal/Log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Corvenal/File.h"
#include "Corvenal/Lock.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Path.h"
#include "Corvenal/Process.h"
#include "Corvenal/String.h"
#include "Corvenal/Thread.h"
#include "Corvenal/Time.h"
#include "Corvenal/Using.h"

namespace S = Corvenal::String;
namespace M = Corvenal::Memory;
namespace T = Corvenal::Time;
namespace L = Corvenal::Lock;

namespace System_Log {
namespace {

using Corvenal::Log::k_maxClass;
constexpr int k_slots = 16;
constexpr unsigned k_poolStart = 4096;
constexpr unsigned k_flushPeriodMs = 5000;

// One remembered log file. name is the caller's text before expansion and path the expanded one;
// both point into the shared pool, and Intern may move them. A slot keeps its name and path after
// its file is closed, so the next write can find it again.
struct FileSlot {
    char* name;
    char* path;
    FILE* file;
    int logClass;
    uint32_t openedAt;
    uint32_t lastWrite;
    uint8_t preambleWritten;
    uint8_t binary;
};

struct LogGlobals {
    long long startTime;
    FileSlot slots[k_slots];
    char* pool;
    unsigned poolUsed;
    unsigned poolSize;
    int numClasses;
    Corvenal::Thread::ThreadRecord* flushThread;
    bool threadStarted;
    std::atomic<bool> threadExited;
};

// The state and the lock live outside the block that shutdown frees, so a
// call after shutdown finds out safely that it must do nothing.
std::atomic<int> s_state{0}; // 0 not started, 1 running, -1 shut down
L::DoOnceData s_startOnce;
L::Mutex s_mutex;
LogGlobals* s_LogGlobals = nullptr;
ClassPref* s_Prefs = nullptr;

char* CopyFolder(const char* folder)
{
    if (!folder)
        return nullptr;
    char* copy = S::Duplicate(folder);
    for (char* p = copy; p && *p; ++p)
        if (*p == '\\')
            *p = '/';
    return copy;
}

ClassPref CopyPref(const ClassPref& from)
{
    ClassPref to = from;
    to.folder = CopyFolder(from.folder);
    return to;
}

void SetDefaults()
{
    ClassPref& c0 = s_Prefs[0];
    c0 = ClassPref{};
    c0.mode = "a";
    c0.preamble = DefaultPreamble;
    c0.dayHeader = DefaultDayHeader;
    c0.keepOpen = 30000;
    c0.keepActive = 15000;
    char dir[1024];
    if (Corvenal::Process::GetProcessDirectory(dir, sizeof dir))
        c0.folder = CopyFolder(dir);
    // Each class gets its own copy of the folder text, because shutdown and SetPref free it per
    // class.
    s_Prefs[1] = CopyPref(c0);
    // A limit of one millisecond lets the next periodic check close the file. A 0 here would mean
    // the limit of class 0.
    s_Prefs[1].keepOpen = 1;
    s_Prefs[2] = CopyPref(c0);
    s_Prefs[2].keepOpen = 1;
    s_Prefs[3] = CopyPref(c0);
    s_Prefs[3].disabled = 1;
}

// Grows the class table to hold logClass: max(class, 4) + 1 entries. A class
// number above k_maxClass is refused: it would size the table.
bool EnsureClass(int logClass)
{
    LogGlobals& g = *s_LogGlobals;
    if (logClass < 0 || logClass > k_maxClass)
        return false;
    if (logClass < g.numClasses)
        return true;
    // The first call makes 5 entries even for class 0; class 7 later makes 8. Entries without
    // defaults of their own stay zero and so fall back to class 0 in the getters.
    const std::size_t count = static_cast<std::size_t>(logClass > 4 ? logClass : 4) + 1;
    const std::size_t bytes = count * sizeof(ClassPref);
    if (bytes / sizeof(ClassPref) != count || bytes > UINT_MAX)
        return false;
    auto* table = static_cast<ClassPref*>(
        M::Allocate(static_cast<unsigned>(bytes), M::k_zerofill, __FILE__, __LINE__, "Log"));
    if (!table)
        return false;
    if (s_Prefs)
        std::memcpy(table, s_Prefs, static_cast<std::size_t>(g.numClasses) * sizeof(ClassPref));
    bool wasEmpty = g.numClasses == 0;
    // The folder texts now belong to the new table, so only the old array is freed.
    M::Free(s_Prefs);
    s_Prefs = table;
    g.numClasses = static_cast<int>(count);
    if (wasEmpty)
        SetDefaults();
    return true;
}

unsigned FlushThreadMain(void*);

// Runs once through DoOnce. If the memory cannot be had, the state stays 0 and, with no second
// try, Acquire keeps failing.
void Start(void*)
{
    auto* g = static_cast<LogGlobals*>(M::Allocate(sizeof(LogGlobals), M::k_zerofill, __FILE__, __LINE__, "Log"));
    if (!g)
        return;
    new (&g->threadExited) std::atomic<bool>(false);
    g->startTime = T::GetTimestamp();
    L::MutexCreate(s_mutex);
    s_LogGlobals = g;
    // Set only after the lock and the globals exist, and before the thread starts, whose loop ends
    // at once on a state below 1.
    s_state.store(1);
    g->threadStarted = Corvenal::Thread::Create(FlushThreadMain, nullptr, &g->flushThread, "", 0, 65536);
}

void CloseSlot(FileSlot& slot)
{
    if (slot.file) {
        std::fclose(slot.file);
        slot.file = nullptr;
    }
}

// Closes the files whose keep-open or keep-active time has run out; forced,
// every file.
void FlushLogs(bool force)
{
    uint32_t now = T::Milliseconds();
    for (FileSlot& slot : s_LogGlobals->slots) {
        if (!slot.file)
            continue;
        // Unsigned differences stay right when the millisecond clock wraps. With the limits of
        // class 0 at their defaults, a file goes after 30 seconds open or 15 seconds idle, at the
        // next check; a later write opens it again.
        uint32_t open = now - slot.openedAt;
        uint32_t idle = now - slot.lastWrite;
        if (force || open > KeepOpenTime(slot.logClass) || idle > KeepActiveTime(slot.logClass))
            CloseSlot(slot);
    }
}

unsigned FlushThreadMain(void*)
{
    uint32_t last = T::Milliseconds();
    while (s_state.load() >= 1) {
        // Short sleeps let the thread notice a shutdown after about 100 milliseconds instead of a
        // whole flush period.
        Corvenal::Process::Sleep(100);
        if (T::Milliseconds() - last > k_flushPeriodMs) {
            if (Acquire(0)) {
                FlushLogs(false);
                Release(0);
            }
            last = T::Milliseconds();
        }
    }
    if (s_LogGlobals)
        s_LogGlobals->threadExited.store(true);
    return 0;
}

// Copies text into the name pool, compacting it (keeping only what the slots
// still use) when the text does not fit.
char* Intern(const char* text)
{
    LogGlobals& g = *s_LogGlobals;
    unsigned len = static_cast<unsigned>(std::strlen(text)) + 1;
    if (!g.pool || g.poolUsed + len > g.poolSize) {
        // Sums what must survive: the new text and the texts of all slots. The size doubles until
        // that fits, so 5000 bytes need a pool of 8192.
        unsigned needed = len;
        for (const FileSlot& s : g.slots) {
            if (s.name)
                needed += static_cast<unsigned>(std::strlen(s.name)) + 1;
            if (s.path)
                needed += static_cast<unsigned>(std::strlen(s.path)) + 1;
        }
        unsigned size = g.poolSize ? g.poolSize : k_poolStart;
        while (size < needed)
            size *= 2;
        char* pool = static_cast<char*>(M::Allocate(size, 0, __FILE__, __LINE__, "Log names"));
        if (!pool)
            return nullptr;
        unsigned used = 0;
        for (FileSlot& s : g.slots) {
            for (char** p : {&s.name, &s.path}) {
                if (!*p)
                    continue;
                unsigned n = static_cast<unsigned>(std::strlen(*p)) + 1;
                std::memcpy(pool + used, *p, n);
                *p = pool + used;
                used += n;
            }
        }
        // The text is copied only after this, so it must not point into the pool itself.
        M::Free(g.pool);
        g.pool = pool;
        g.poolUsed = used;
        g.poolSize = size;
    }
    char* copy = g.pool + g.poolUsed;
    std::memcpy(copy, text, len);
    g.poolUsed += len;
    return copy;
}

// Log files are never opened through a link: they may lie in folders that
// others can write to.
FILE* OpenStream(const char* path, const char* mode)
{
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW | (plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY));
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    else if (mode[0] != 'r')
        return nullptr;
    int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f)
        ::close(fd);
    return f;
}

bool Readable(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Takes over the text and frees it; null means that the class has no such header or that there was
// no memory for it.
void WriteHeader(FILE* f, char* text)
{
    if (!text)
        return;
    std::fputs(text, f);
    M::Free(text);
}

// Picks the slot with this name, else an unused one, else the closed one idle longest, else the
// open one idle longest. A closed slot idle for 2 seconds is thus taken before an open one idle
// for 60. The index is always valid, since each slot is either open or closed.
int ChooseSlot(const char* name)
{
    LogGlobals& g = *s_LogGlobals;
    for (int i = 0; i < k_slots; ++i)
        if (g.slots[i].name && std::strcmp(g.slots[i].name, name) == 0)
            return i;
    for (int i = 0; i < k_slots; ++i)
        if (!g.slots[i].name)
            return i;
    uint32_t now = T::Milliseconds();
    int best = -1;
    uint32_t bestAge = 0;
    for (bool open : {false, true}) {
        for (int i = 0; i < k_slots; ++i) {
            if ((g.slots[i].file != nullptr) != open)
                continue;
            uint32_t age = now - g.slots[i].lastWrite;
            if (best < 0 || age > bestAge) {
                best = i;
                bestAge = age;
            }
        }
        if (best >= 0)
            break;
    }
    CloseSlot(g.slots[best]);
    return best;
}

// Returns a slot whose file is open, or null. The slot may be given to another name once the lock
// is released, so it is good only while the caller holds the lock.
FileSlot* Reopen(int logClass, const char* name, bool binary)
{
    FileSlot& slot = s_LogGlobals->slots[ChooseSlot(name)];
    if (slot.file && slot.binary == binary)
        return &slot;
    CloseSlot(slot);
    slot.binary = binary;
    char path[1024];
    if (!Corvenal::Log::Expand(logClass, name, path, sizeof path, true))
        return nullptr;
    // Interning may move the slots' texts; take the new ones only afterwards.
    char* pooledName = Intern(name);
    // Stored before the path is interned, so that a rebuild of the pool there also moves the name.
    slot.name = pooledName;
    char* pooledPath = pooledName ? Intern(path) : nullptr;
    slot.path = pooledPath;
    if (!pooledName || !pooledPath)
        return nullptr;
    slot.openedAt = slot.lastWrite = T::Milliseconds();
    slot.logClass = logClass;
    const char* mode = binary ? "ab" : GetMode(logClass);
    // Asked before opening, because opening in append mode creates the file.
    bool isNew = mode[0] != 'a' || !Readable(slot.path);
    slot.file = OpenStream(slot.path, mode);
    if (!slot.file)
        return nullptr;
    if (!slot.preambleWritten) {
        WriteHeader(slot.file, GetPreamble(logClass));
        slot.preambleWritten = 1; // stays with the slot, also for later files
    } else if (isNew) {
        WriteHeader(slot.file, GetDayHeader(logClass));
    }
    return &slot;
}

void WritePrefix(FILE* f)
{
    T::TimeRec t;
    T::BreakTime(T::GetTimestamp(), t);
    // Four digits of a second: 123456789 nanoseconds print as .1234.
    std::fprintf(f, "%02d:%02d:%02d.%04d ", t.hour, t.minute, t.second, t.nanosecond / 100000);
}

char* Header(const char* line)
{
    char* text = static_cast<char*>(M::Allocate(4096, 0, __FILE__, __LINE__, "Log header"));
    if (!text)
        return nullptr;
    char host[256];
    Corvenal::Process::GetComputerName(host, sizeof host);
    static const char dashes[] = "#-----------------------------------------------------------";
    S::Format(text, 4096, "\n%s\n%s\n# system: %s\n%s\n", dashes, line, host, dashes);
    return text;
}

} // namespace

char* DefaultPreamble()
{
    T::TimeRec t;
    // The start of the log, not the present time, so files opened later still show when the run
    // began.
    T::BreakTime(s_LogGlobals ? s_LogGlobals->startTime : T::GetTimestamp(), t);
    char line[128];
    S::Format(line, sizeof line, "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d", t.year, t.month, t.day,
              t.hour, t.minute, t.second, t.nanosecond / 100000);
    return Header(line);
}

char* DefaultDayHeader()
{
    T::TimeRec t;
    T::BreakTime(T::GetTimestamp(), t);
    char line[64];
    S::Format(line, sizeof line, "# %04d-%02d-%02d", t.year, t.month, t.day);
    return Header(line);
}

// On true the caller holds the lock, and s_Prefs has an entry for the class; it must call Release
// once. On false the lock is not held. Calls may nest in one thread.
bool Acquire(int logClass)
{
    if (logClass < 0 || s_state.load() < 0)
        return false;
    L::DoOnce(s_startOnce, Start, nullptr);
    if (s_state.load() != 1)
        return false;
    L::MutexEnter(s_mutex);
    // Shutdown may have finished while we waited for the lock.
    if (s_state.load() != 1 || !EnsureClass(logClass)) {
        L::MutexLeave(s_mutex);
        return false;
    }
    return true;
}

void Release(int) { L::MutexLeave(s_mutex); }

namespace {
// Reads one preference of a class under the lock; fallback when the log is
// not running.
template <class T, class Pick>
T ReadPref(int c, T fallback, Pick pick)
{
    if (!Acquire(c))
        return fallback;
    // pick gets the class and class 0, whose value stands in where the class has none.
    T value = pick(s_Prefs[c], s_Prefs[0]);
    Release(c);
    return value;
}
} // namespace

bool IsEnabled(int c)
{
    // Class 0 works as the main switch: disabled there, no class writes.
    return ReadPref(c, false, [](const ClassPref& p, const ClassPref& p0) { return !p.disabled && !p0.disabled; });
}

bool AddTimestamp(int c)
{
    return ReadPref(c, false,
                    [](const ClassPref& p, const ClassPref& p0) { return !p.noTimestamp && !p0.noTimestamp; });
}

const char* GetMode(int c)
{
    const char* mode = ReadPref(c, static_cast<const char*>(nullptr),
                                [](const ClassPref& p, const ClassPref& p0) { return p.mode ? p.mode : p0.mode; });
    return mode ? mode : "a";
}

// The preamble and day-header functions run under the lock too.
char* GetPreamble(int c)
{
    return ReadPref(c, static_cast<char*>(nullptr), [](const ClassPref& p, const ClassPref& p0) {
        char* (*fn)() = p.preamble ? p.preamble : p0.preamble;
        return fn ? fn() : nullptr;
    });
}

char* GetDayHeader(int c)
{
    return ReadPref(c, static_cast<char*>(nullptr), [](const ClassPref& p, const ClassPref& p0) {
        char* (*fn)() = p.dayHeader ? p.dayHeader : p0.dayHeader;
        return fn ? fn() : nullptr;
    });
}

uint32_t KeepOpenTime(int c)
{
    return ReadPref(c, 0u, [](const ClassPref& p, const ClassPref& p0) { return p.keepOpen ? p.keepOpen : p0.keepOpen; });
}

uint32_t KeepActiveTime(int c)
{
    return ReadPref(c, 0u,
                    [](const ClassPref& p, const ClassPref& p0) { return p.keepActive ? p.keepActive : p0.keepActive; });
}

const char* GetLogDir(int c)
{
    return ReadPref(c, static_cast<const char*>(nullptr),
                    [](const ClassPref& p, const ClassPref& p0) -> const char* { return p.folder ? p.folder : p0.folder; });
}

void ShutdownProc()
{
    int running = 1;
    // Only one caller gets past this, and only if the log was started. The state changes first, so
    // the thread's loop ends and new callers are refused.
    if (!s_state.compare_exchange_strong(running, -1))
        return;
    LogGlobals* g = s_LogGlobals;
    if (g->threadStarted) {
        // Waited for before taking the lock: the thread may itself need the lock for a last check,
        // and would never end if it were held here.
        if (!g->threadExited.load())
            Corvenal::Thread::WaitForever(g->flushThread);
        Corvenal::Thread::Close(g->flushThread);
    }
    // Let a writer in progress finish; later callers see the state and stop.
    L::MutexEnter(s_mutex);
    for (FileSlot& slot : g->slots)
        CloseSlot(slot);
    for (int c = 0; c < g->numClasses; ++c)
        M::Free(s_Prefs[c].folder);
    M::Free(s_Prefs);
    s_Prefs = nullptr;
    M::Free(g->pool);
    M::Free(g);
    s_LogGlobals = nullptr;
    L::MutexLeave(s_mutex);
    // The lock itself stays: a caller may still be on its way to it.
}

namespace {
// The registry's block of core modules is linked wherever this file is.
[[maybe_unused]] const bool s_modules = System_Using::LinkCoreModules();
} // namespace

} // namespace System_Log

namespace Corvenal::Log {

using namespace System_Log;

void VPrintf(int logClass, const char* fileName, const char* fmt, va_list args)
{
    if (!fileName || !fmt || !Acquire(logClass))
        return;
    if (IsEnabled(logClass)) {
        if (FileSlot* slot = Reopen(logClass, fileName, false)) {
            if (AddTimestamp(logClass))
                WritePrefix(slot->file);
            std::vfprintf(slot->file, fmt, args);
            // Restarts the idle time that FlushLogs and ChooseSlot go by.
            slot->lastWrite = Time::Milliseconds();
        }
    }
    Release(logClass);
}

void Printf(int logClass, const char* fileName, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    VPrintf(logClass, fileName, fmt, args);
    va_end(args);
}

void Write(int logClass, const char* fileName, const void* data, int size)
{
    if (!fileName || (!data && size > 0) || size < 0 || !Acquire(logClass))
        return;
    if (IsEnabled(logClass)) {
        if (FileSlot* slot = Reopen(logClass, fileName, true)) {
            if (AddTimestamp(logClass))
                WritePrefix(slot->file);
            if (size > 0)
                std::fwrite(data, 1, static_cast<std::size_t>(size), slot->file);
            slot->lastWrite = Time::Milliseconds();
        }
    }
    Release(logClass);
}

// index tells which member of value is read. The mode text is kept as a pointer and must outlive
// its use, while the folder text is copied. A null or 0 for mode, folder or a time falls back to
// class 0.
void SetPref(int logClass, int index, PrefValue value)
{
    if (!Acquire(logClass))
        return;
    ClassPref& p = s_Prefs[logClass];
    switch (index) {
    case k_prefMode: p.mode = value.text; break;
    case k_prefPreamble: p.preamble = value.function; break;
    case k_prefDayHeader: p.dayHeader = value.function; break;
    case k_prefDisabled: p.disabled = value.integer != 0; break;
    case k_prefNoTimestamp: p.noTimestamp = value.integer != 0; break;
    case k_prefKeepOpen: p.keepOpen = static_cast<uint32_t>(value.integer); break;
    case k_prefKeepActive: p.keepActive = static_cast<uint32_t>(value.integer); break;
    case k_prefLogFolder: {
        char* copy = CopyFolder(value.text);
        Memory::Free(p.folder);
        p.folder = copy;
        break;
    }
    default: break;
    }
    Release(logClass);
}

int NewClass()
{
    if (s_state.load() < 0)
        return -1;
    L::DoOnce(s_startOnce, Start, nullptr);
    if (s_state.load() != 1)
        return -1;
    L::MutexEnter(s_mutex);
    int c = -1;
    if (s_state.load() == 1) {
        // Classes 0 to 3 have defaults of their own, so the first new class is 4. If the table
        // exists already with 5 entries, the result is 5.
        c = s_LogGlobals->numClasses == 0 ? 4 : s_LogGlobals->numClasses;
        if (!EnsureClass(c))
            c = -1;
    }
    L::MutexLeave(s_mutex);
    return c;
}

void Flush(int logClass)
{
    if (!Acquire(logClass))
        return;
    // Closes the files of all classes, not only this one; closing writes out what is buffered.
    FlushLogs(true);
    Release(logClass);
}

void Service()
{
    if (!Acquire(0))
        return;
    FlushLogs(false);
    Release(0);
}

// Builds the folder first, from the preferences and the name, then appends the file part with its
// % codes replaced. With class 0 at "/opt/app/", a class folder "logs" and the name "net/a%Y.log",
// the result is "/opt/app/logs/net/a", six digits and ".log".
bool Expand(int logClass, const char* fileName, char* out, int size, bool createFolders)
{
    if (!fileName || !out || size < 1 || !Acquire(logClass))
        return false;
    Time::TimeRec t;
    // The start time rather than the present, so the same name expands to the same file part for
    // the whole run.
    Time::BreakTime(s_LogGlobals->startTime, t);

    char name[1024];
    S::MakeNativePath(fileName, name, sizeof name);
    char* slash = std::strrchr(name, '/');
    const char* file = name;
    bool hasFolder = slash != nullptr;
    bool absolute = false;
    if (hasFolder) {
        *slash = '\0';
        file = slash + 1;
        // For "/a.log" the folder part is now empty, which means the root.
        absolute = name[0] == '\0' || File::IsAbsolutePath(name);
    }

    // The base folder for a relative name.
    char base[1024] = "";
    if (!absolute) {
        const char* f0 = s_Prefs[0].folder;
        // Class 0 goes by f0 alone. Another class uses its own folder: an absolute one as it is, a
        // relative one below f0 when f0 is absolute.
        const char* fc = logClass == 0 ? nullptr : (s_Prefs[logClass].folder ? s_Prefs[logClass].folder : f0);
        if (!fc && f0) {
            S::Copy(base, f0, sizeof base);
        } else if (fc && f0 && File::IsAbsolutePath(f0)) {
            if (File::IsAbsolutePath(fc)) {
                S::Copy(base, fc, sizeof base);
            } else {
                S::Copy(base, f0, 512);
                std::size_t n = std::strlen(base);
                if (n > 0 && base[n - 1] != '/')
                    S::Append(base, "/", 512);
                S::Append(base, fc, 512);
            }
        } else if (fc) {
            S::Copy(base, fc, sizeof base);
        }
        // A folder set without its trailing separator still names a folder.
        std::size_t n = std::strlen(base);
        if (n > 0 && base[n - 1] != '/')
            S::Append(base, "/", sizeof base);
    }

    S::Copy(out, base, static_cast<unsigned long>(size));
    if (hasFolder) {
        S::Append(out, name, static_cast<unsigned long>(size));
        S::Append(out, "/", static_cast<unsigned long>(size));
    }
    if (createFolders && out[0] != '\0')
        File::CreateDirectory(out, true);

    std::size_t len = std::strlen(out);
    auto room = [&] { return static_cast<std::size_t>(size) - len; };
    // Stops when fewer than 20 bytes are left: the longest code, %T, adds 13 characters and a
    // terminator. A longer name is cut, not refused.
    for (const char* p = file; *p && room() >= 20; ++p) {
        char piece[32];
        if (*p != '%') {
            out[len++] = *p;
            out[len] = '\0';
            continue;
        }
        ++p;
        if (*p == 'T')
            S::Format(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute,
                      t.second);
        else if (*p == 'Y')
            S::Format(piece, sizeof piece, "%02d%02d%02d", t.year % 100, t.month, t.day);
        else if (*p == '%')
            S::Copy(piece, "%", sizeof piece);
        else
            piece[0] = '\0';
        len = S::Append(out, piece, static_cast<unsigned long>(size));
        // A name ending in a single % has put p on the terminator; the loop's own step would go
        // past it.
        if (*p == '\0')
            break;
    }
    S::MakeNativePath(out, out, size);
    Release(logClass);
    return true;
}

} // namespace Corvenal::Log
