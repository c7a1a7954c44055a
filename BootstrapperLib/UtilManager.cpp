#include "BootstrapperLib/UtilManager.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/SafeFiles.h"
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/URL/URL.h"
#include "Corvenal/File.h"
#include "Platform/SoundFile.h"
#include "Platform/WriteAll.h"

namespace Bootstrapper {

namespace S = Corvenal::String;
namespace F = Corvenal::File;

namespace {

// A control file holds a few option lines; a bigger one is not read.
constexpr long long k_controlFileLimit = 1 << 20;
constexpr mode_t k_logMode = 0644;

bool HasLogExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot, std::string::npos, ".log") == 0;
}

// Opens name in the open folder for writing, never through a link and without
// blocking; fresh: made anew (never over another entry), else appended to a
// plain file of this user's with no second name.
int OpenLogAt(int folder, const std::string& name, bool fresh)
{
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (fresh ? O_CREAT | O_EXCL : O_APPEND);
    int fd = openat(folder, name.c_str(), flags, k_logMode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        (fresh && fchmod(fd, k_logMode) != 0)) {
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

} // namespace

UtilManager gUtilMgr;

UtilManager::~UtilManager() { pauseLogging("Closing logs."); }

Corvenal::Time::TimeRec getTimeRec()
{
    Corvenal::Time::TimeRec rec{};
    Corvenal::Time::BreakTime(Corvenal::Time::LocalBias(Corvenal::Time::GetTimestamp()), rec);
    return rec;
}

void UtilManager::setupLogFile()
{
    m_stopped = false;
    if (m_log >= 0) {
        close(m_log);
        m_log = -1;
    }
    m_setUp = true;
    Corvenal::string folder = gLocator.GetLogFilePath();
    Corvenal::Time::TimeRec t = getTimeRec();
    char name[64];
    S::Format(name, sizeof(name), "Setup-%04d%02d%02d-%02d%02d%02d%03d.log", t.year, t.month, t.day, t.hour, t.minute,
              t.second, t.nanosecond / 1000000);
    char path[2048];
    m_path = S::JoinPath(path, sizeof(path), folder.c_str(), name);
    m_folder = folder.c_str();
    m_name = name;
    // The folder is made (a shared one) and opened once, from the trusted
    // root without links; the log is made in it and old logs go from it, so
    // a folder swapped meanwhile is never written or trimmed.
    int dir = folder.empty() ? -1 : SafeFiles::OpenPath(folder.c_str(), true);
    m_log = dir >= 0 ? OpenLogAt(dir, m_name, true) : -1;
    if (m_log >= 0) {
        logFormatReport("Corvenal Setup v%d at '%s' for %s %s reporting for duty!", gLocator.GetRunningSetupBuildNumber(),
                        gLocator.GetProcessPath().c_str(), gLocator.GetGameUID().c_str(), gLocator.GetRegion().c_str());
        for (const std::string& note : m_earlyNotes)
            logReport(note.c_str());
        m_earlyNotes.clear();
    } else {
        std::printf("Could not open log file at '%s'. Disabling logging.\n", m_path.c_str());
        std::fflush(stdout);
    }
    if (dir >= 0) {
        deleteExtraLogFiles(dir, 10);
        close(dir);
    }
}

void UtilManager::logReport(const char* text)
{
    if (m_log < 0)
        return;
    // Names from the disk and from elsewhere may hold control characters:
    // each message stays one line of the log, whatever it quotes.
    std::string shown = SafeFiles::Shown(text ? text : "");
    Corvenal::Time::TimeRec t = getTimeRec();
    char line[1024];
    S::Format(line, sizeof(line), "%04d/%02d/%02d %02d:%02d:%02d.%03d - %s%s", t.year, t.month, t.day, t.hour,
              t.minute, t.second, t.nanosecond / 1000000, shown.c_str(), "\n");
    std::size_t length = S::Length(line);
    if (Platform::WriteAll(m_log, line, length))
        return;
    // A log that cannot grow (a full disk) stops writing for the rest of the
    // run rather than failing on every line.
    close(m_log);
    m_log = -1;
    m_stopped = true;
    std::printf("The log file at '%s' cannot grow. Logging stopped.\n", m_path.c_str());
    std::fflush(stdout);
}

void UtilManager::logFormatReport(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    S::VFormat(text, sizeof(text), format ? format : "", args);
    va_end(args);
    logReport(text);
}

void UtilManager::noteFormatReport(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    S::VFormat(text, sizeof(text), format ? format : "", args);
    va_end(args);
    if (m_log < 0 && !m_setUp) {
        if (m_earlyNotes.size() < 32)
            m_earlyNotes.emplace_back(text);
        return;
    }
    logReport(text);
}

void UtilManager::pauseLogging(const char* text)
{
    if (m_log < 0)
        return;
    logReport(text);
    close(m_log);
    m_log = -1;
}

void UtilManager::resumeLogging(const char* text)
{
    if (m_log >= 0) {
        logFormatReport("Resume logging requested for '%s', but already resumed.", text ? text : "");
        return;
    }
    // The log folder may be writable by every user: reopened through the
    // folder, never through a link, and only the file this run made.
    if (m_stopped || m_path.empty())
        return;
    int dir = SafeFiles::OpenPath(m_folder, false);
    if (dir < 0)
        return;
    m_log = OpenLogAt(dir, m_name, false);
    close(dir);
    if (m_log >= 0)
        logReport(text);
}

bool UtilManager::writeErrorToLog(int, const char* text)
{
    logReport(text);
    return true;
}

bool UtilManager::writeErrorToScreen(int, const char*) { return true; }

bool UtilManager::writeErrorToBrowser(int, const char* url)
{
    if (!url || !*url)
        return false;
    return Corvenal::URL::LaunchURL(url);
}

bool UtilManager::handleError(const char* text, int flags, int)
{
    if (!(flags & 1))
        return false;
    logReport(text);
    return true;
}

void deleteExtraLogFiles(int folder, int keep)
{
    std::vector<std::string> names;
    for (const std::string& name : SafeFiles::List(folder)) {
        struct stat st;
        // Plain files of ours only: another user's entry, or a link, is
        // neither counted nor removed.
        if (HasLogExtension(name) && fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()))
            names.push_back(name);
    }
    if (keep < 0 || names.size() <= static_cast<std::size_t>(keep))
        return;
    std::sort(names.begin(), names.end());
    std::size_t excess = names.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < excess; ++i) {
        gUtilMgr.logFormatReport("Deleting old log file '%s'", names[i].c_str());
        unlinkat(folder, names[i].c_str(), 0);
    }
}

void deleteExtraLogFiles(const char* folder, int keep)
{
    int fd = folder && *folder ? SafeFiles::OpenPath(folder, false) : -1;
    if (fd < 0)
        return;
    deleteExtraLogFiles(fd, keep);
    close(fd);
}

Corvenal::string ControlFilePath(const char* bundlePath)
{
    Corvenal::string path(bundlePath ? bundlePath : "");
    const char* ext = S::FindExtensionWithLeadingDot(path.c_str());
    if (!*ext)
        return {};
    path.resize(path.rfind(ext));
    path += ".DEBUG";
    return path;
}

std::string UtilManager::GetControlFileContents()
{
    Corvenal::string path = ControlFilePath(gLocator.GetProcessPath().c_str());
    if (path.empty() || !F::IsFile(path.c_str()))
        return {};
    // Without blocking: a FIFO beside the program would hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= k_controlFileLimit;
    // The file may lie in a folder every user can write: only a file that no
    // one else could have written counts, also without administrator rights,
    // since its options travel on to an elevated restart.
    if (ok && !Platform::NoOtherUserCouldWrite(st)) {
        close(fd);
        char note[1200];
        S::Format(note, sizeof(note), "Ignoring the control file \"%s\": another user can change it.", path.c_str());
        noteFormatReport("%s", note);
        return {};
    }
    std::string text;
    if (ok && st.st_size > 0) {
        text.assign(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (ok && got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                got += static_cast<std::size_t>(n);
        }
    }
    if (fd >= 0)
        close(fd);
    if (!ok) {
        logReport("Problem reading control file!");
        return {};
    }
    text.resize(std::min(text.size(), text.find('\0')));
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    return text;
}

} // namespace Bootstrapper
