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

#include <cctype>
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

bool IsAgentFolder(const std::string& folder, std::string& app)
{
    std::string candidate = folder;
    if (candidate.empty() || candidate.back() != '/')
        candidate += '/';
    candidate += "Agent.app";
    if (candidate.size() >= 2048 || !Corvenal::File::IsDirectory(candidate.c_str()))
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

} // namespace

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
        void* data = nullptr;
        unsigned size = 0;
        // A control file that another user could have written names no folder.
        struct stat st {};
        bool trusted = lstat(control.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & 022) && st.st_nlink == 1;
        if (trusted && System_File::LoadFile(control.c_str(), &data, &size, 0)) {
            const char* text = static_cast<const char*>(data);
            std::string folder;
            bool found = ControlValue(text, "agentdir=", folder);
            if (!found && ControlValue(text, "gtaldir=", folder)) {
                folder += "/Agent";
                found = folder.size() < 2048;
            }
            System_File::UnloadFile(data);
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
    void* data = nullptr;
    unsigned size = 0;
    if (!System_File::LoadFile(dat.c_str(), &data, &size, 0))
        return k_defaultPort; // missing, unreadable or empty
    int port = ParsePort(static_cast<const char*>(data));
    System_File::UnloadFile(data);
    return port;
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
