/*
 * Locates the program's folders, makes temporary files, and finds, lists and launches application
 * bundles. The unelevated launch calls end in Launch, which either passes arguments straight to
 * the child or leaves them in a file named after the launching process. In the second case the
 * child's Arguments constructor fetches them through GetExtraArguments. LSOpenApplication_ picks
 * the route on both sides, so parent and child must agree on it; it is set while static objects
 * are built.
 */
#include "Corvenal/Process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "Corvenal/File.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/Time.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Platform/Launch.h"
#include "Platform/OSVersion.h"

namespace S = Corvenal::String;
using Platform::FourCC;

namespace {

// Null stands for SystemSleep. It is atomic because SetSleeper may replace it while other threads
// call Sleep.
std::atomic<void (*)(unsigned long long)> s_sleeper{nullptr};

void SystemSleep(unsigned long long us)
{
    // The nanosecond part must stay below one second: 2500000 microseconds become 2 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    // An interrupted nanosleep writes the time left into ts, so the loop sleeps the rest and does
    // not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool CopyOut(char* buf, int size, const std::string& text)
{
    // Empty text counts as failure and leaves buf as it was.
    if (!buf || size < 1 || text.empty())
        return false;
    S::Copy(buf, text.c_str(), static_cast<unsigned long>(size));
    return true;
}

bool FolderInto(uint32_t type, bool create, char* buf, int size)
{
    std::string path;
    // The callers here give buffers of at least 1024 bytes, so a path that passes this test fits
    // with its terminator and is not cut.
    if (!Platform::FindFolder(type, create, path) || path.size() >= 1024)
        return false;
    return CopyOut(buf, size, path);
}

// The newline-separated pieces of an argument text, empty ones dropped.
std::vector<std::string> SplitLines(const char* text)
{
    std::vector<std::string> out;
    if (!text)
        return out;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        // The last piece needs no newline after it. For "a\n\nb" the middle piece has length 0 and
        // is dropped, leaving "a" and "b".
        std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n > 0)
            out.emplace_back(p, n);
        p += n;
        if (*p == '\n')
            ++p;
    }
    return out;
}

std::string NativeBundlePath(const char* bundlePath)
{
    if (!bundlePath || !*bundlePath)
        return {};
    char native[1024];
    S::MakeNativePath(bundlePath, native, sizeof native);
    std::string path = native;
    // Trailing slashes would spoil the comparisons with listed bundle paths. The length test keeps
    // "/" itself from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A running instance of the bundle, for launches that may reuse one.
bool FindRunningInstance(const std::string& bundlePath, int* pid)
{
    Corvenal::string canonical = System_ArgumentPassing::MakeCanonicalPath(bundlePath.c_str());
    // realpath fails for a path that does not exist; the text as given is then compared instead.
    std::string wanted = canonical.empty() ? bundlePath : std::string(canonical.c_str());
    for (const auto& p : Platform::ListBundleProcesses()) {
        if (p.bundlePath == wanted) {
            if (pid)
                *pid = p.pid;
            return true;
        }
    }
    return false;
}

// Starts the bundle's executable; with LSOpenApplication_ the arguments go
// with it, otherwise they wait in the hand-over file.
bool Launch(const char* bundlePath, const std::vector<std::string>& args, const std::string& handoverText,
            Corvenal::Process::ExitFn exitFn, void* param, bool reuse, int* pid)
{
    std::string path = NativeBundlePath(bundlePath);
    Platform::Bundle bundle(path);
    if (path.empty() || !bundle.Exists())
        return false;
    // The callback lives in the reaper's closure: a launch that fails drops it
    // at once, so nothing stays installed.
    Platform::ExitCallback onExit;
    // Without exitFn the callback stays empty. param is captured as a bare pointer, so what it
    // points to must still be there when the child ends.
    if (exitFn)
        onExit = [exitFn, param] { exitFn(param); };
    pid_t child = -1;
    auto modern = System_ArgumentPassing::LSOpenApplication_;
    if (modern) {
        // When a running instance is reused nothing starts: args are not delivered, exitFn is not
        // called, and pid receives the process found.
        if (reuse && FindRunningInstance(path, pid))
            return true;
        if (!modern(bundle.ExecutablePath(), args, &child, std::move(onExit)))
            return false;
    } else {
        // The child looks itself up by its real path.
        Corvenal::string canonical = System_ArgumentPassing::MakeCanonicalPath(path.c_str());
        std::string key = canonical.empty() ? path : std::string(canonical.c_str());
        auto& dict = System_ArgumentPassing::GetOurArgumentDictionary();
        // The file has to be written before the child starts, because the child reads it while
        // building its Arguments. A launch without arguments removes the entry of an earlier one,
        // which the child would otherwise pick up as its own.
        if (!handoverText.empty()) {
            dict[key] = handoverText;
            System_ArgumentPassing::WriteOurArgumentDictionary(dict);
        } else if (dict.erase(key) != 0) {
            System_ArgumentPassing::WriteOurArgumentDictionary(dict);
        }
        // The older launch always lets a running instance stand.
        if (FindRunningInstance(path, pid))
            return true;
        // The argument list is empty because the text is already waiting in the file.
        if (!Platform::Spawn(bundle.ExecutablePath(), {}, &child, std::move(onExit)))
            return false;
    }
    if (pid)
        *pid = child;
    return true;
}

} // namespace

namespace Corvenal::Process {

int Arguments::s_argc = 0;
const char* const* Arguments::s_argv = nullptr;

Arguments::Arguments()
{
    for (const auto& arg : Platform::CurrentCommandLine()) {
        // Older macOS versions add this process serial number argument when an application is
        // opened from the Finder; it is not meant for the program.
        if (arg.compare(0, 5, "-psn_") == 0)
            continue;
        // Arguments lie one after another, each closed by a zero: "a" and "bc" are stored as a, 0,
        // b, c, 0.
        m_storage.insert(m_storage.end(), arg.begin(), arg.end());
        m_storage.push_back('\0');
    }
    // The same test as in Launch: only without the direct route can arguments be waiting in the
    // file.
    if (!System_ArgumentPassing::LSOpenApplication_) {
        Corvenal::string extra = System_ArgumentPassing::GetExtraArguments();
        for (const auto& arg : SplitLines(extra.c_str())) {
            m_storage.insert(m_storage.end(), arg.begin(), arg.end());
            m_storage.push_back('\0');
        }
    }
    // Pointers are taken only once the storage is complete, since a growing vector moves its
    // characters.
    Rebuild();
}

Arguments::Arguments(const Arguments& other) : m_storage(other.m_storage) { Rebuild(); }

Arguments& Arguments::operator=(const Arguments& other)
{
    if (this != &other) {
        m_storage = other.m_storage;
        Rebuild();
    }
    return *this;
}

void Arguments::Rebuild()
{
    // The pointers always point into our own storage, also after a copy.
    m_argv.clear();
    std::size_t start = 0;
    // Each zero closes one argument. For a, 0, b, c, 0 the pointers go to offsets 0 and 2, and no
    // null pointer is added at the end.
    for (std::size_t i = 0; i < m_storage.size(); ++i) {
        if (m_storage[i] == '\0') {
            m_argv.push_back(m_storage.data() + start);
            start = i + 1;
        }
    }
}

void Arguments::AddArguments(int argc, const char* const* argv)
{
    // Only the pointer is kept, so argv must stay valid for as long as s_argv is used.
    s_argc = argc;
    s_argv = argv;
}

bool GetProcessPath(char* buf, int size)
{
    if (!buf || size < 1)
        return false;
    return CopyOut(buf, size, Platform::MainBundlePath());
}

bool GetProcessDirectory(char* buf, int size)
{
    if (!buf || size < 1)
        return false;
    // The full path goes to a separate buffer of the same size, as SplitPath must not write over
    // the text it is reading.
    std::vector<char> scratch(static_cast<std::size_t>(size));
    if (!GetProcessPath(scratch.data(), size))
        return false;
    S::SplitPath(scratch.data(), buf, size, nullptr, 0);
    // The folder keeps its trailing slash: "/Apps/X.app" gives "/Apps/". A path without any slash
    // leaves buf empty and counts as failure.
    return buf[0] != '\0';
}

bool GetSharedDataPath(char* buf, int size)
{
    // A smaller buffer is refused outright, even if the path would have fitted.
    if (!buf || size < 1024)
        return false;
    return FolderInto(FourCC("sdat"), true, buf, size);
}

// No size is passed, so buf must hold 1024 bytes.
bool GetUserSpecificLibraryPath(char* buf) { return FolderInto(FourCC("dlib"), true, buf, 1024); }

bool GetTempPath(char* buf, int size)
{
    if (!buf || size < 1024)
        return false;
    return FolderInto(FourCC("flnt"), true, buf, size);
}

bool GetSystemAppPath(char* buf, int size)
{
    if (!buf || size < 1024)
        return false;
    return CopyOut(buf, size, "/Applications");
}

char* GetComputerName(char* buf, int size)
{
    if (!buf || size < 1)
        return buf;
    char name[256] = {};
    // gethostname need not terminate a name it cuts. The array starts zeroed and its last byte is
    // withheld, so name always ends in a zero.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        S::Copy(buf, "<unknown>", static_cast<unsigned long>(size));
    else
        S::Copy(buf, name, static_cast<unsigned long>(size));
    return buf;
}

int GetCurrentProcessID() { return static_cast<int>(getpid()); }

bool Sleep(unsigned ms)
{
    auto sleeper = s_sleeper.load();
    if (!sleeper)
        sleeper = SystemSleep;
    unsigned long long left = ms;
    // Long sleeps go out in pieces of 4000000 ms: 5000000 ms become one call with 4000000000
    // microseconds and one with 1000000000. The final call is made even for 0 ms.
    while (left > 3999999) {
        sleeper(4000000000ull);
        left -= 4000000;
    }
    sleeper(left * 1000);
    return true;
}

bool MakeTempFile(const char* dir, const char* prefix, char* out)
{
    if (!dir || !out)
        return false;
    char path[1023];
    S::Copy(path, dir, sizeof path);
    std::size_t len = std::strlen(path);
    if (len == 0 || path[len - 1] != '/')
        S::Append(path, "/", sizeof path);
    S::Append(path, prefix, sizeof path);
    // mkostemp replaces the X characters at the end of the name, so nothing may be appended after
    // them.
    S::Append(path, "XXXXXXXX", sizeof path);
    // mkostemp writes the chosen name into its argument, so the template has to sit in out, which
    // must hold 1024 bytes.
    S::Copy(out, path, 1024);
    // The file is created and opened in one step, so two callers cannot get the same name. It
    // stays behind empty for the caller to use and delete, and O_CLOEXEC keeps the short-lived
    // descriptor out of programs started meanwhile.
    int fd = mkostemp(out, O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool CreateTempDirectory(const char* prefix, char* out, int size)
{
    char temp[1024];
    if (!out || size < 1 || !GetTempPath(temp, sizeof temp))
        return false;
    char base[1024];
    S::JoinPath(base, sizeof base, temp, "Corvenal");
    // A name that is taken or a folder that cannot be made costs one of three tries, each with a
    // new random number. After the third, out is left unchanged.
    for (int attempt = 0; attempt < 3; ++attempt) {
        char name[256];
        S::Format(name, sizeof name, "%s_%08X", prefix ? prefix : "Temp", Corvenal::Time::Random32());
        char path[1024];
        S::JoinPath(path, sizeof path, base, name);
        // A folder that already exists belongs to someone else's run.
        if (Corvenal::File::Exists(path) != 0)
            continue;
        if (Corvenal::File::CreateDirectory(path, true)) {
            S::Copy(out, path, static_cast<unsigned long>(size));
            return true;
        }
    }
    return false;
}

bool GetExecutablePathFromAppBundle(char* buf, int size, const char* bundlePath)
{
    if (!buf || size < 1)
        return false;
    // A null bundlePath means the running program's own bundle.
    Platform::Bundle bundle(bundlePath ? NativeBundlePath(bundlePath) : Platform::MainBundlePath());
    if (!bundle.Exists())
        return false;
    return CopyOut(buf, size, bundle.ExecutablePath());
}

bool LaunchChildProcessWithArguments(const char* bundlePath, const char* args, ExitFn exitFn, void* param,
                                     bool reuse, int* pid)
{
    // The text serves both routes: split into pieces for a direct start, and unsplit for the file,
    // where the child splits it by the same rule.
    return Launch(bundlePath, SplitLines(args), args ? args : "", exitFn, param, reuse, pid);
}

bool LaunchChildProcessWithArguments(const char* bundlePath, int argc, char** argv, ExitFn exitFn, void* param,
                                     bool reuse, int* pid)
{
    std::vector<std::string> args;
    std::string joined;
    // A null argv counts as no arguments and a null entry as an empty one. For "a b" and "c" the
    // joined text is "a b\nc".
    for (int i = 0; i < argc && argv; ++i) {
        const char* a = argv[i] ? argv[i] : "";
        args.emplace_back(a);
        // The receiver splits the hand-over text at newlines, so that is the
        // separator; blanks inside an argument survive.
        if (i > 0)
            joined += '\n';
        joined += a;
    }
    return Launch(bundlePath, args, joined, exitFn, param, reuse, pid);
}

bool LaunchChildProcess(const char* bundlePath, ExitFn exitFn, void* param, bool reuse, int* pid)
{
    return LaunchChildProcessWithArguments(bundlePath, static_cast<const char*>(nullptr), exitFn, param, reuse, pid);
}

// The unnamed parameters have no effect: no exit callback is made, a running instance is not
// looked for, and no process id is written.
bool LaunchChildProcessWithArgumentsElevated(const char* bundlePath, const char* args, ExitFn, void*, bool, int*)
{
    std::string path = NativeBundlePath(bundlePath);
    Platform::Bundle bundle(path);
    if (path.empty() || !bundle.Exists())
        return false;
    std::string exe = bundle.ExecutablePath();
    syslog(LOG_NOTICE, "Spawning Elevated Process: %s", exe.c_str());
    // The helper asks for the administrator's credentials itself; the whole
    // argument text stays one argument.
    if (!Platform::SpawnElevated(exe, args ? args : "")) {
        syslog(LOG_ERR, "Failed to spawn Elevated process: %s", path.c_str());
        return false;
    }
    return true;
}

bool IsProcessRunning(unsigned long pid)
{
    // Neither 0 nor a value above INT_MAX can name a single process; 4294967295 would become -1 in
    // the cast.
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
        return false;
    return Platform::ProcessExists(static_cast<pid_t>(pid));
}

bool IsProcessRunning(const char* path, bool byName)
{
    std::string text = path ? NativeBundlePath(path) : std::string();
    if (text.empty())
        return false;
    if (!byName) {
        Corvenal::string canonical = System_ArgumentPassing::MakeCanonicalPath(text.c_str());
        if (!canonical.empty())
            text = canonical.c_str();
    }
    for (const auto& p : Platform::ListBundleProcesses()) {
        if (byName) {
            std::string file = Platform::FileNameOf(p.bundlePath);
            // Only the length of text is compared, ignoring case, so "set" also finds "Setup.app".
            if (strncasecmp(file.c_str(), text.c_str(), text.size()) == 0)
                return true;
            continue;
        }
        std::size_t n = p.bundlePath.size();
        // A path inside the bundle matches too: "/A/X.app/Contents" belongs to "/A/X.app". The
        // character after the match must be a slash, which keeps "/A/X.app2" out.
        if (text.size() >= n && strncasecmp(text.c_str(), p.bundlePath.c_str(), n) == 0 &&
            (text.size() == n || text[n] == '/'))
            return true;
    }
    return false;
}

bool ListMatchingProcesses(const char* name, void (*callback)(const char*, unsigned long, void*), void* param, bool)
{
    if (!name || !callback)
        return false;
    std::size_t nameLen = std::strlen(name);
    // A list that cannot be read is a failure, not a list without copies.
    bool listed = false;
    std::vector<Platform::RunningProcess> processes = Platform::ListBundleProcesses(&listed);
    if (!listed)
        return false;
    for (const auto& p : processes) {
        // Names are compared without their extension, so the module name
        // "Setup" finds "Setup.app"; the name must not go on with further
        // letters, or "Set.app" would count as a copy of "Setup".
        std::string stem = Platform::BundleStem(p.bundlePath);
        std::size_t n = stem.size();
        // The length test also makes name[n] below valid: at most it reads the terminator.
        if (n == 0 || nameLen < n || strncasecmp(stem.c_str(), name, n) != 0)
            continue;
        char next = name[n];
        if (next != '\0' && next != '.' && next != '/')
            continue;
        // Callbacks already made for earlier entries stand, so false can follow a partly reported
        // list.
        if (p.pid <= 0)
            return false;
        callback(p.bundlePath.c_str(), static_cast<unsigned long>(p.pid), param);
    }
    return true;
}

} // namespace Corvenal::Process

namespace OS_API {

void GetOSInfo(OSInfo* info)
{
    if (!info)
        return;
    Platform::OSVersion v = Platform::GetOSVersion();
    // Clearing the whole structure first leaves no stale bytes in fields that are not filled
    // below.
    std::memset(info, 0, sizeof *info);
    info->major = v.major;
    info->minor = v.minor;
    info->bugfix = v.bugfix;
    S::Copy(info->build, v.build.c_str(), sizeof info->build);
    S::Copy(info->name, v.name.c_str(), sizeof info->name);
}

} // namespace OS_API

namespace System_ArgumentPassing {

// Null selects the hand-over file, both in Launch and in the Arguments constructor.
LaunchFn LSOpenApplication_ = nullptr;

void ImportSymbols()
{
    LSOpenApplication_ = Platform::OSVersionAtLeast(10, 5) ? &Platform::Spawn : nullptr;
}

namespace {
// Runs ImportSymbols before main. Static objects of other source files may be built earlier and
// would still find the pointer null.
struct ImportAtStartup {
    ImportAtStartup() { ImportSymbols(); }
} s_import;
} // namespace

Corvenal::string PathForPSN(const ProcessSerialNumber& psn)
{
    char temp[1024];
    if (!Corvenal::Process::GetTempPath(temp, sizeof temp))
        return {};
    char name[128];
    // Both halves are padded to eight hex digits, so 0 and 42 give "000000000000002A" and
    // different serial numbers cannot share a name. The parent uses its own number and the child
    // its launcher's, which leads both to one file.
    S::Format(name, sizeof name, "com.corvenal.core.arguments-%08X%08X.plist", psn.highLongOfPSN, psn.lowLongOfPSN);
    char path[1024];
    S::JoinPath(path, sizeof path, temp, name);
    return path;
}

Corvenal::string MakeCanonicalPath(const char* path)
{
    if (!path)
        return {};
    char resolved[PATH_MAX];
    if (!realpath(path, resolved))
        return {};
    return resolved;
}

Dictionary& GetOurArgumentDictionary()
{
    // Made on first use and kept for the life of the process.
    static Dictionary* s_dict = new Dictionary();
    return *s_dict;
}

bool WriteOurArgumentDictionary(Dictionary& dict)
{
    Corvenal::string path = PathForPSN(Platform::CurrentProcessSerialNumber());
    if (path.empty())
        return false;
    // The whole dictionary is written each time, so entries made for other bundles by this process
    // stay in the file. Mode 0600 limits access to the user's own account.
    return Platform::WriteFileAtomic(path.c_str(), Platform::FormatStringPlist(dict), 0600);
}

Corvenal::string GetExtraArguments()
{
    // The hand-over file sits in our private temporary folder and is read
    // without following links, so no one else can plant arguments.
    Corvenal::string path = PathForPSN(Platform::LauncherProcessSerialNumber());
    // This and each later failure give an empty text, which the Arguments constructor takes as no
    // extra arguments.
    std::string content;
    if (path.empty() || !Platform::ReadWholeFile(path.c_str(), content, Platform::k_maxPlistBytes, true))
        return {};
    Platform::PlistDict dict;
    if (!Platform::ParsePlist(content.data(), content.size(), dict))
        return {};
    char self[1024];
    if (!Corvenal::Process::GetProcessPath(self, sizeof self))
        return {};
    // Launch stores the entry under the resolved path when there is one, so if the path as
    // reported is not found, its resolved form is tried.
    auto it = dict.find(self);
    if (it == dict.end()) {
        Corvenal::string canonical = MakeCanonicalPath(self);
        if (!canonical.empty())
            it = dict.find(canonical.c_str());
    }
    if (it == dict.end() || it->second.kind != Platform::PlistValue::String)
        return {};
    return it->second.text.c_str();
}

} // namespace System_ArgumentPassing

namespace System_Process {

// Passing null brings SystemSleep back. A Sleep already under way keeps the function it loaded at
// its start.
void SetSleeper(void (*sleeper)(unsigned long long)) { s_sleeper.store(sleeper); }

} // namespace System_Process
