#include "Shared/Glint/PrepatchParser.h"

#include "Shared/Glint/PrepatchEngine.h"

#include "Platform/TempFile.h"
#include "Shared/Glint/WriteAll.h"

#include "Corvenal/File.h"
#include "Corvenal/Kalvo/Signature.h"
#include "Corvenal/Path.h"
#include "Corvenal/Process.h"
#include "Platform/PathText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Glint {

namespace {

std::mutex s_settingsMutex;
PrepatchArchiveAccess* s_access = nullptr;
PrepatchSignatureChecker* s_checker = nullptr;
PrepatchKey s_key;

// Opens the folder of a target (base, then rel's folders, '/' between them)
// without following a link below base; with create, missing folders are made
// and a link where a folder belongs is removed and the folder made afresh.
// Sets name to rel's last component.
int OpenTargetFolder(const std::string& base, const std::string& rel, bool create, std::string& name)
{
    int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 0;
    while (fd >= 0) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) {
            name = rel.substr(start);
            return fd;
        }
        std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        int next = -1;
        for (int round = 0; round < 4 && next < 0; ++round) {
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0 || !create)
                break;
            struct stat st {};
            if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                ::mkdirat(fd, part.c_str(), 0755);
            else if (S_ISLNK(st.st_mode))
                ::unlinkat(fd, part.c_str(), 0);
            else
                break;
        }
        ::close(fd);
        fd = next;
    }
    return -1;
}

// Writes through a temporary name in the target's folder, so a reader never
// sees half a file and a link at the target is replaced, not followed.
bool ReplaceFile(const std::string& base, const std::string& rel, const std::string& content)
{
    std::string name;
    int dir = OpenTargetFolder(base, rel, true, name);
    if (dir < 0)
        return false;
    // A replaced file keeps its mode, as a rewrite in place would, but never
    // stays writable by others.
    struct stat old {};
    mode_t mode = (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
                      ? (old.st_mode & 07755)
                      : 0644;
    bool ok = Platform::ReplaceAt(dir, name, content.data(), content.size(), mode);
    ::close(dir);
    return ok;
}

} // namespace

void SetPrepatchArchiveAccess(PrepatchArchiveAccess* access)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_access = access;
}

void SetPrepatchSignatureChecker(PrepatchSignatureChecker* checker)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_checker = checker;
}

void SetPrepatchKey(const PrepatchKey& key)
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    s_key = key;
}

PrepatchKey GetPrepatchKey()
{
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    return s_key;
}

PrepatchParser::PrepatchParser(const std::string& archivePath, uint32_t flags)
    : m_archivePath(archivePath), m_flags(flags)
{
    Run();
}

void PrepatchParser::Run()
{
    PrepatchArchiveAccess* access;
    PrepatchSignatureChecker* checker;
    PrepatchKey key;
    {
        std::lock_guard<std::mutex> lock(s_settingsMutex);
        access = s_access ? s_access : &EngineArchiveAccess();
        checker = s_checker ? s_checker : &EngineSignatureChecker();
        key = s_key;
    }
    std::unique_ptr<PrepatchArchive> archive = access ? access->Open(m_archivePath.c_str()) : nullptr;
    if (!archive) {
        m_result = RESULT_OPEN_FAILED;
        m_failedItem = m_archivePath;
        return;
    }
    // No key or no checker is no valid signature: the list may run programs.
    if (key.Empty() || !checker || checker->Authenticate(*archive, key, k_signatureTag) < Corvenal::Kalvo::k_authGood) {
        m_result = RESULT_BAD_SIGNATURE;
        m_failedItem = m_archivePath;
        return;
    }

    m_baseFolder = Platform::FolderOf(m_archivePath);

    std::string list;
    if (!archive->LoadFile("prepatch.lst", list)) {
        m_result = RESULT_NO_LIST;
        m_failedItem = m_archivePath;
        return;
    }
    RunList(*archive, list);
    if (m_result == RESULT_NONE) {
        m_result = RESULT_DONE;
        m_failedItem.clear();
    }
}

void PrepatchParser::RunList(PrepatchArchive& archive, const std::string& list)
{
    // A NUL ends the list as it ends the text.
    std::size_t end = std::min(list.size(), std::strlen(list.c_str()));
    std::size_t pos = 0;
    while (m_result == RESULT_NONE) {
        std::size_t eol = list.find("\r\n", pos);
        if (eol == std::string::npos || eol + 2 > end)
            break;
        std::string line = list.substr(pos, eol - pos);
        pos = eol + 2;
        static const std::string extract = "extract ", execute = "execute ", remove = "delete ";
        if (line.compare(0, extract.size(), extract) == 0) {
            if (!(m_flags & SKIP_EXTRACT))
                Extract(archive, line.substr(extract.size()));
        } else if (line.compare(0, execute.size(), execute) == 0) {
            if (!(m_flags & SKIP_EXECUTE))
                Execute(line.substr(execute.size()));
        } else if (line.compare(0, remove.size(), remove) == 0) {
            if (!(m_flags & SKIP_DELETE))
                Delete(line.substr(remove.size()));
        }
    }
}

bool PrepatchParser::TargetPath(const std::string& name, std::string& out) const
{
    // Either separator counts; every component must be a plain name.
    bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    if (name.empty() || name[0] == '/' || name[0] == '\\' || drive)
        return false;
    std::string relative;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t sep = name.find_first_of("/\\", start);
        std::string part = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (!relative.empty())
            relative += '/';
        relative += part;
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    out = m_baseFolder + relative;
    return out.size() < 1024;
}

bool PrepatchParser::Resolve(const std::string& name, Result failure, std::string& path)
{
    if (name.empty()) {
        m_result = failure;
        m_failedItem.clear();
        return false;
    }
    if (!TargetPath(name, path)) {
        m_result = failure;
        m_failedItem = name;
        return false;
    }
    return true;
}

void PrepatchParser::Extract(PrepatchArchive& archive, const std::string& name)
{
    std::string target;
    if (!Resolve(name, RESULT_EXTRACT_FAILED, target))
        return;
    std::string content;
    if (!archive.LoadFile(name.c_str(), content)) {
        m_result = RESULT_EXTRACT_FAILED;
        m_failedItem = m_archivePath;
        return;
    }
    // A write failure does not stop the list, but the name is remembered so
    // that no later line starts what is left of an older file.
    bool ok = ReplaceFile(m_baseFolder, target.substr(m_baseFolder.size()), content);
    auto it = std::find(m_failedExtractions.begin(), m_failedExtractions.end(), target);
    if (!ok && it == m_failedExtractions.end())
        m_failedExtractions.push_back(target);
    else if (ok && it != m_failedExtractions.end())
        m_failedExtractions.erase(it);
}

void PrepatchParser::Execute(const std::string& name)
{
    std::string path;
    if (!Resolve(name, RESULT_EXECUTE_FAILED, path))
        return;
    // A program inside a folder whose extraction failed counts as well.
    bool stale = std::any_of(m_failedExtractions.begin(), m_failedExtractions.end(), [&](const std::string& f) {
        return f == path || (f.size() > path.size() && f.compare(0, path.size(), path) == 0 && f[path.size()] == '/');
    });
    // Nothing below the base folder may have become a link since.
    std::string leaf;
    int dir = OpenTargetFolder(m_baseFolder, path.substr(m_baseFolder.size()), false, leaf);
    struct stat st {};
    bool plain = dir >= 0 && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
    if (dir >= 0)
        ::close(dir);
    if (stale || !plain || !Corvenal::Process::LaunchChildProcess(path.c_str(), nullptr, nullptr, true, nullptr)) {
        m_result = RESULT_EXECUTE_FAILED;
        m_failedItem = path;
    }
}

void PrepatchParser::Delete(const std::string& name)
{
    std::string path;
    if (!Resolve(name, RESULT_DELETE_FAILED, path))
        return;
    // Only what lies below the base folder, reached without links, goes;
    // unlinkat removes a link itself, never what it points to.
    std::string leaf;
    int dir = OpenTargetFolder(m_baseFolder, path.substr(m_baseFolder.size()), false, leaf);
    if (dir < 0)
        return;
    struct stat st {};
    bool failed = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  ::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT;
    ::close(dir);
    if (failed) {
        m_result = RESULT_DELETE_FAILED;
        m_failedItem = path;
    }
}

} // namespace Glint
