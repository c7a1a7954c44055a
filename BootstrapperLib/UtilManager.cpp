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
#include "Corvenal/Path.h"
#include "Corvenal/String.h"
#include "Corvenal/URL/URL.h"
#include "Corvenal/Using.h"

namespace Bootstrapper {

namespace S = Corvenal::String;
namespace F = Corvenal::File;

namespace {

// Both kinds of read and write; a new log is made afresh (never over another
// file), an old one is written at its end.
constexpr unsigned k_openReadWrite = F::k_modeRead | F::k_modeWrite | F::k_modeReadNoLock | F::k_modeWriteNoLock;
constexpr unsigned k_openNew = k_openReadWrite | F::k_modeCreateTruncate | F::k_modeExclusive;
constexpr unsigned k_openAppend = k_openReadWrite | F::k_modeAppend;
// A control file holds a few option lines; a bigger one is not read.
constexpr long long k_controlFileLimit = 1 << 20;

// The open log holds the file layer, which static destructors may otherwise
// shut down before the log's "Closing logs." line is written at exit.
constexpr const char* k_fileModule = "Corvenal::File";

bool IsLink(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool CollectLogName(const F::ProcessDirParms& e)
{
    if (!e.isDirectory && S::Equal(S::FindExtension(e.name), "log"))
        static_cast<std::vector<std::string>*>(e.param)->emplace_back(e.name);
    return true;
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
    if (m_log) {
        F::Close(m_log);
        m_log = nullptr;
        Corvenal::Using::StopUsing(k_fileModule);
    }
    Corvenal::string folder = gLocator.GetLogFilePath();
    Corvenal::Time::TimeRec t = getTimeRec();
    char name[64];
    S::Format(name, sizeof(name), "Setup-%04d%02d%02d-%02d%02d%02d%03d.log", t.year, t.month, t.day, t.hour, t.minute,
              t.second, t.nanosecond / 1000000);
    if (!F::IsDirectory(folder.c_str()))
        F::CreateDirectory(folder.c_str(), true);
    char path[2048];
    m_path = S::JoinPath(path, sizeof(path), folder.c_str(), name);
    F::StreamRecord* rec = nullptr;
    if (F::Open(m_path.c_str(), k_openNew, rec)) {
        m_log = rec;
        Corvenal::Using::StartUsing(k_fileModule);
        logFormatReport("Corvenal Setup v%d at '%s' for %s %s reporting for duty!", gLocator.GetRunningSetupBuildNumber(),
                        gLocator.GetProcessPath().c_str(), gLocator.GetGameUID().c_str(), gLocator.GetRegion().c_str());
        if (!m_earlyNote.empty())
            logReport(m_earlyNote.c_str());
        m_earlyNote.clear();
    } else {
        std::printf("Could not open log file at '%s'. Disabling logging.\n", m_path.c_str());
        std::fflush(stdout);
    }
    deleteExtraLogFiles(folder.c_str(), 10);
}

void UtilManager::logReport(const char* text)
{
    if (!m_log)
        return;
    Corvenal::Time::TimeRec t = getTimeRec();
    char line[1024];
    S::Format(line, sizeof(line), "%04d/%02d/%02d %02d:%02d:%02d.%03d - %s%s", t.year, t.month, t.day, t.hour,
              t.minute, t.second, t.nanosecond / 1000000, text ? text : "", "\n");
    int length = static_cast<int>(S::Length(line));
    int written = length;
    if (F::Write(m_log, line, &written) && written == length)
        return;
    // A log that cannot grow (a full disk) stops writing for the rest of the
    // run rather than failing on every line.
    F::Close(m_log);
    m_log = nullptr;
    m_stopped = true;
    Corvenal::Using::StopUsing(k_fileModule);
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

void UtilManager::pauseLogging(const char* text)
{
    if (!m_log)
        return;
    logReport(text);
    F::Close(m_log);
    m_log = nullptr;
    Corvenal::Using::StopUsing(k_fileModule);
}

void UtilManager::resumeLogging(const char* text)
{
    if (m_log) {
        logFormatReport("Resume logging requested for '%s', but already resumed.", text ? text : "");
        return;
    }
    // The log folder may be writable by every user: never reopen through a link.
    if (m_stopped || m_path.empty() || IsLink(m_path.c_str()))
        return;
    F::StreamRecord* rec = nullptr;
    if (F::Open(m_path.c_str(), k_openAppend, rec)) {
        m_log = rec;
        Corvenal::Using::StartUsing(k_fileModule);
        logReport(text);
    }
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

void deleteExtraLogFiles(const char* folder, int keep)
{
    std::vector<std::string> names;
    F::ProcessDirFast(folder, &names, CollectLogName, true);
    if (keep < 0 || names.size() <= static_cast<std::size_t>(keep))
        return;
    std::sort(names.begin(), names.end());
    std::size_t excess = names.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < excess; ++i) {
        gUtilMgr.logFormatReport("Deleting old log file '%s'", names[i].c_str());
        char path[2048];
        F::Delete(S::JoinPath(path, sizeof(path), folder, names[i].c_str()));
    }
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
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= k_controlFileLimit;
    // The file may lie in a folder every user can write: only a file that no
    // one else could have written counts, also without administrator rights,
    // since its options travel on to an elevated restart.
    if (ok && ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) || st.st_nlink != 1)) {
        close(fd);
        char note[1200];
        S::Format(note, sizeof(note), "Ignoring the control file \"%s\": another user can change it.", path.c_str());
        if (m_log)
            logReport(note);
        else
            m_earlyNote = note;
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
