#include "BootstrapperLib/Agent/StatusCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Corvenal/File.h"
#include "Corvenal/Memory.h"
#include "Corvenal/Path.h"
#include "Corvenal/Process.h"
#include "Corvenal/Thread.h"
#include "Corvenal/Time.h"
#include "Corvenal/URL/URL.h"
#include "Platform/Bundle.h"
#include "Platform/Launch.h"
#include "Platform/SoundFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Agent {

namespace {

constexpr int k_defaultPort = 1119;
// A status answer is a short line; anything far larger is not the agent.
constexpr size_t k_maxAnswer = 1u << 20;

std::mutex s_verifierMutex;
AsyncStatusCheck::LaunchVerifier s_verifier;

// One blocking status request.
class HttpCallback : public Corvenal::URL::DownloadCallback {
public:
    explicit HttpCallback(unsigned timeout) : m_timeout(timeout) {}

    const char* GetVerb() override { return "GET"; }
    unsigned GetTimeout() override { return m_timeout; }
    bool ShouldBlock() override { return true; }
    bool BypassProxy() override { return true; }
    void GetHTTPStatusCode(int code) override { m_http = code; }
    bool ReceivedData(const void* data, int length) override
    {
        if (m_body.size() + size_t(length) > k_maxAnswer)
            return false;
        m_body.append(static_cast<const char*>(data), size_t(length));
        return true;
    }
    void Completed(Status status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
        m_done = true;
        m_cv.notify_all();
    }
    void WaitForever() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
    }

    const std::string& Body() const { return m_body; }
    int Http() const { return m_http; }
    Status GetStatus() const { return m_status; }

private:
    std::string m_body;
    int m_http = 0;
    Status m_status = STATUS_FAILED;
    unsigned m_timeout;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

// The folder as the system names it: a backslash is a character of a name
// here, never a separator, as for the port file read beside it.
bool IsAgentFolder(const std::string& folder, std::string& app)
{
    std::string candidate = folder;
    if (candidate.empty() || candidate.back() != '/')
        candidate += '/';
    candidate += "Agent.app";
    struct stat st {};
    if (candidate.size() >= 2048 || ::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    app = candidate;
    return true;
}

// The value of the first "key=" in the text, to the line end; false when absent.
bool ControlValue(const char* text, const char* key, std::string& value)
{
    const char* p = std::strstr(text, key);
    if (!p)
        return false;
    p += std::strlen(key);
    size_t n = std::strcspn(p, "\r\n");
    if (n >= 2048)
        return false;
    value.assign(p, n);
    return true;
}

std::mutex s_noticeMutex;
AsyncStatusCheck::Notice s_notice;
AsyncStatusCheck::ListenerCheck s_listenerCheck;

std::string s_lastNotice;

// Each refusal once while it repeats: the checks follow each other closely.
void Report(const std::string& text)
{
    AsyncStatusCheck::Notice notice;
    {
        std::lock_guard<std::mutex> lock(s_noticeMutex);
        if (text == s_lastNotice)
            return;
        s_lastNotice = text;
        notice = s_notice;
    }
    if (notice)
        notice(text);
}


} // namespace

// What a run with administrator rights reads below the shared folder is
// reached from the trusted root through open folders without links, opened
// without blocking, checked on the open descriptor (a plain file owned by
// root or this user, writable by no one else, with no second name) and read
// through that same descriptor.
int AsyncStatusCheck::OpenTrustedFile(const std::string& path, bool& missing)
{
    int fd = Platform::OpenSoundFile(path);
    missing = fd < 0 && errno == ENOENT;
    return fd;
}

bool AsyncStatusCheck::ReadTrustedFile(const std::string& path, std::string& text, size_t limit, bool& missing)
{
    text.clear();
    int fd = OpenTrustedFile(path, missing);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t n;
    while (text.size() < limit && (n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

namespace {

// One entry of /proc/net/tcp or tcp6 as the kernel writes it: the address is
// printed 32 bits at a time in host order, the port in hex.
struct ListenEntry {
    unsigned char address[16] = {};
    size_t length = 0;
    int port = -1;
    uid_t uid = 0;
};

bool ParseEntry(const std::string& line, ListenEntry& e)
{
    char local[64] = {};
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned port = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %*s %63[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %lu", local, &port, &state, &uid) != 4)
        return false;
    if (state != 0x0A) // LISTEN
        return false;
    size_t digits = std::strlen(local);
    if (digits != 8 && digits != 32)
        return false;
    e.length = digits / 2;
    for (size_t word = 0; word < digits / 8; ++word) {
        uint32_t v = uint32_t(std::strtoul(std::string(local + word * 8, 8).c_str(), nullptr, 16));
        std::memcpy(e.address + word * 4, &v, 4);
    }
    e.port = int(port);
    e.uid = uid_t(uid);
    return true;
}

// Whether a connection to 127.0.0.1 (or ::1) on the port may reach it.
bool ReachesLoopback(const ListenEntry& e)
{
    static const unsigned char v4Loopback[4] = {127, 0, 0, 1};
    static const unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char zero[16] = {};
    if (e.length == 4)
        return std::memcmp(e.address, v4Loopback, 4) == 0 || std::memcmp(e.address, zero, 4) == 0;
    if (std::memcmp(e.address, zero, 16) == 0 || std::memcmp(e.address, v6Loopback, 16) == 0)
        return true;
    return std::memcmp(e.address, mappedPrefix, 12) == 0 &&
           (std::memcmp(e.address + 12, v4Loopback, 4) == 0 || std::memcmp(e.address + 12, zero, 4) == 0);
}

} // namespace

bool AsyncStatusCheck::ListenerOwners(int port, std::vector<uid_t>& owners)
{
    owners.clear();
    bool readable = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = std::fopen(table, "re");
        if (!f)
            continue;
        readable = true;
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            ListenEntry e;
            if (ParseEntry(line, e) && e.port == port && ReachesLoopback(e))
                owners.push_back(e.uid);
        }
        std::fclose(f);
    }
    return readable;
}

bool AsyncStatusCheck::ListenerTrusted(int port)
{
    ListenerCheck check;
    {
        std::lock_guard<std::mutex> lock(s_noticeMutex);
        check = s_listenerCheck;
    }
    if (check)
        return check(port);
    std::vector<uid_t> owners;
    // Without the tables nothing is known; only a run with administrator
    // rights must then refuse.
    if (!ListenerOwners(port, owners))
        return !Platform::HasAdministratorRights();
    for (uid_t uid : owners)
        if (uid != 0 && uid != geteuid())
            return false;
    return true;
}

void AsyncStatusCheck::SetNotice(Notice notice)
{
    std::lock_guard<std::mutex> lock(s_noticeMutex);
    s_notice = std::move(notice);
}

void AsyncStatusCheck::SetListenerCheck(ListenerCheck check)
{
    std::lock_guard<std::mutex> lock(s_noticeMutex);
    s_listenerCheck = std::move(check);
}

struct AsyncStatusCheck::Impl {
    Details details;
    std::vector<uint32_t> timeouts;
    std::string processPath;
    std::string locale;
    int errorCode = 0;
    int knownPort = 0;
    std::string statusUrl;
    Corvenal::Thread::ThreadRecord* thread = nullptr;

    bool SingleCheck(unsigned timeout, const AsyncStatusCheck& owner);
    bool Launch(unsigned wait, const AsyncStatusCheck& owner);
    int ReadPort(const AsyncStatusCheck& owner) const;
};

AsyncStatusCheck::AsyncStatusCheck(const char*, const char* processPath, const char* locale)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->processPath = processPath ? processPath : "";
    m_impl->locale = locale ? locale : "";
}

AsyncStatusCheck::~AsyncStatusCheck() { WaitForever(); }

void AsyncStatusCheck::SetElevatedLaunchVerifier(LaunchVerifier verifier)
{
    std::lock_guard<std::mutex> lock(s_verifierMutex);
    s_verifier = std::move(verifier);
}

const Details& AsyncStatusCheck::GetDetails() const { return m_impl->details; }
int AsyncStatusCheck::GetErrorCode() const { return m_impl->errorCode; }
void AsyncStatusCheck::SetTimeouts(const std::vector<uint32_t>& timeouts) { m_impl->timeouts = timeouts; }

std::string AsyncStatusCheck::FindAgentApp() const
{
    std::string app;
    // The control file beside the setup program's bundle: its path with the
    // extension replaced by "DEBUG".
    const std::string& path = m_impl->processPath;
    const char* dot = Corvenal::String::FindExtensionWithLeadingDot(path.c_str());
    if (*dot == '.') {
        std::string control = path.substr(0, size_t(dot - path.c_str()) + 1) + "DEBUG";
        // A control file that another user could have written names no folder.
        std::string text;
        bool missing = false;
        if (ReadTrustedFile(control, text, k_maxAnswer, missing)) {
            text.resize(std::strlen(text.c_str())); // a NUL ends it
            std::string folder;
            bool found = ControlValue(text.c_str(), "agentdir=", folder);
            if (!found && ControlValue(text.c_str(), "gtaldir=", folder)) {
                folder += "/Agent";
                found = folder.size() < 2048;
            }
            if (found && IsAgentFolder(folder, app))
                return app;
        }
    }
    char shared[1024];
    if (Corvenal::Process::GetSharedDataPath(shared, sizeof shared)) {
        std::string folder = shared;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        if (IsAgentFolder(folder + "Gatherhall/Agent", app))
            return app;
    }
    return {};
}

int AsyncStatusCheck::ParsePort(const char* text)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        if (v > (long long)INT_MAX + 1)
            v = (long long)INT_MAX + 1;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        v = INT_MAX;
    return int(v);
}

int AsyncStatusCheck::Impl::ReadPort(const AsyncStatusCheck& owner) const
{
    std::string app = owner.FindAgentApp();
    if (app.empty())
        return k_defaultPort;
    std::string dat = app.substr(0, app.size() - 3) + "dat"; // "Agent.app" -> "Agent.dat"
    std::string text;
    bool missing = false;
    if (!ReadTrustedFile(dat, text, 4096, missing)) {
        // Another user's file, a link, a FIFO: as if there were none, so
        // that its digits never become the port asked.
        if (!missing)
            Report("Ignoring the agent's port file: it is no plain file of this user or root that only they may "
                   "write.");
        return k_defaultPort;
    }
    text.resize(std::strlen(text.c_str()));
    if (text.empty())
        return k_defaultPort;
    return ParsePort(text.c_str());
}

bool AsyncStatusCheck::ScanQuotedValue(const char* text, const char* key, char* out, size_t size)
{
    std::string quotedKey = std::string("\"") + key + "\"";
    const char* p = std::strstr(text, quotedKey.c_str());
    if (!p)
        return false;
    p += quotedKey.size();
    // The colon and one blank.
    for (int i = 0; i < 2; ++i) {
        if (!*p)
            return false;
        ++p;
    }
    const char* open = std::strchr(p, '"');
    if (!open)
        return false;
    // The closing quote may follow at once: an empty value.
    const char* close = open + 1;
    while (*close && !(*close == '"' && close[-1] != '\\'))
        ++close;
    if (!*close)
        return false;
    size_t n = size_t(close - open - 1);
    if (n + 1 > size)
        return false;
    std::memcpy(out, open + 1, n);
    out[n] = 0;
    return true;
}

bool AsyncStatusCheck::ScanStatus(const char* text, Details& details)
{
    if (!ScanQuotedValue(text, "version", details.version, sizeof details.version))
        return false;
    const char* p = std::strstr(text, "\"pid\"");
    if (!p)
        return false;
    p += 5;
    while (*p && !std::isdigit(static_cast<unsigned char>(*p)) && *p != '.' && *p != '-')
        ++p;
    bool taken = false;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        taken = true;
        ++p;
    }
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        taken = true;
        if (v <= (long long)INT_MAX + 1)
            v = v * 10 + (*p - '0');
    }
    if (!taken)
        return false;
    if (negative)
        v = -v;
    details.pid = int32_t(v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v);
    return ScanQuotedValue(text, "authorization", details.authorization, sizeof details.authorization);
}

bool AsyncStatusCheck::Impl::SingleCheck(unsigned timeout, const AsyncStatusCheck& owner)
{
    errorCode = k_noValidAnswer;
    HttpCallback callback(timeout);
    int port = knownPort;
    knownPort = 0;
    if (port == 0) {
        port = ReadPort(owner);
        char url[1024];
        std::snprintf(url, sizeof url, "http://127.0.0.1:%d/agent", port);
        statusUrl = url;
    }
    // An agent counts only when the process that listens on its port is
    // root's or this user's.
    if (!ListenerTrusted(port)) {
        Report("Not asking the process listening on port " + std::to_string(port) +
               " for the agent: it belongs to another user.");
        return false;
    }
    Corvenal::URL::DownloadURL(statusUrl.c_str(), &callback);
    if (callback.GetStatus() != Corvenal::URL::DownloadCallback::STATUS_SUCCESS || callback.Http() != 200)
        return false;
    // The answer is scanned as text, not parsed; a failed scan changes nothing.
    Details scanned = details;
    if (!ScanStatus(callback.Body().c_str(), scanned))
        return false;
    details = scanned;
    knownPort = port;
    errorCode = 0;
    details.running = true;
    details.port = port;
    return true;
}

namespace {

// The helper runs the checked file through the descriptor it inherits, so a
// file put in its place after the check is never what starts.
bool LaunchOpenExecutable(int fd, const char* argument)
{
    int inherited = fcntl(fd, F_DUPFD, 3);
    if (inherited < 0)
        return false;
    bool launched = Platform::SpawnElevated("/proc/self/fd/" + std::to_string(inherited), argument);
    close(inherited);
    return launched;
}

// Below the shared data folder, which every user may write into, a program
// is started only when no link leads to it.
bool ReachedWithoutLinks(const std::string& path)
{
    char shared[1024];
    if (!Corvenal::Process::GetSharedDataPath(shared, sizeof shared))
        return true;
    std::string root = shared;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (path.compare(0, root.size() + 1, root + "/") != 0)
        return true;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string rest = path.substr(root.size() + 1);
    while (fd >= 0 && !rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (part.empty())
            continue;
        int next = part == ".." ? -1 : ::openat(fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

bool AsyncStatusCheck::Impl::Launch(unsigned wait, const AsyncStatusCheck& owner)
{
    std::string app = owner.FindAgentApp();
    if (app.empty()) {
        errorCode = k_agentNotFound;
        return false;
    }
    if (!ReachedWithoutLinks(Platform::Bundle(app).ExecutablePath())) {
        errorCode = k_launchFailed;
        return false;
    }
    char argument[1024];
    std::snprintf(argument, sizeof argument, "--locale=%s", locale.c_str());
    bool launched;
    if (Platform::HasAdministratorRights()) {
        LaunchVerifier verifier;
        {
            std::lock_guard<std::mutex> lock(s_verifierMutex);
            verifier = s_verifier;
        }
        if (!verifier) {
            launched = Corvenal::Process::LaunchChildProcessWithArgumentsElevated(app.c_str(), argument, nullptr,
                                                                                   nullptr, true, nullptr);
        } else {
            int verified = verifier(app);
            launched = verified >= 0 && LaunchOpenExecutable(verified, argument);
            if (verified >= 0)
                close(verified);
        }
    } else {
        // The argument stays one element whatever the locale holds.
        char* argv[] = {argument, nullptr};
        launched = Corvenal::Process::LaunchChildProcessWithArguments(app.c_str(), 1, argv, nullptr, nullptr, true,
                                                                       nullptr);
    }
    if (!launched) {
        errorCode = k_launchFailed;
        return false;
    }
    Corvenal::Process::Sleep(wait);
    return true;
}

bool AsyncStatusCheck::PerformBlocking()
{
    Impl& impl = *m_impl;
    if (impl.timeouts.empty())
        impl.timeouts.push_back(30000);
    for (uint32_t t : impl.timeouts) {
        if (impl.SingleCheck(t, *this))
            return true;
    }
    unsigned start = Corvenal::Time::Milliseconds();
    if (!impl.Launch(100, *this))
        return false;
    unsigned t = 1000;
    do {
        if (impl.SingleCheck(t, *this))
            return true;
        t = t > UINT_MAX / 2 ? UINT_MAX : t * 2;
        Corvenal::Process::Sleep(100);
    } while (Corvenal::Time::GetTimeElapsed(start, Corvenal::Time::Milliseconds()) <= 30000);
    return impl.SingleCheck(t, *this);
}

namespace {
unsigned RunCheck(void* arg)
{
    static_cast<AsyncStatusCheck*>(arg)->PerformBlocking();
    return 0;
}
} // namespace

bool AsyncStatusCheck::Start()
{
    if (m_impl->thread)
        return false;
    return Corvenal::Thread::Create(RunCheck, this, &m_impl->thread, "Agent Init", 0, 0);
}

bool AsyncStatusCheck::IsChecking() const { return Corvenal::Thread::Exists(m_impl->thread); }

void AsyncStatusCheck::WaitForever()
{
    if (!m_impl->thread)
        return;
    Corvenal::Thread::WaitForever(m_impl->thread);
    Corvenal::Thread::Close(m_impl->thread);
    m_impl->thread = nullptr;
}

} // namespace Agent
