#include "BootstrapperLib/StartupFolders.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/FolderPermissions.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Process.h"
#include "Corvenal/String.h"
#include "Platform/PathText.h"

namespace Bootstrapper {

bool IsRealFolder(const char* path)
{
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void IsLaunchedFromValidPath()
{
    char path[3073];
    Corvenal::String::Copy(path, gLocator.GetProcessPath().c_str(), sizeof(path));
    if (std::strlen(path) >= 1024)
        throw new BootstrapperException();
}

bool MakeDirectoryIfMissing(const char* path, bool throwOnFailure)
{
    // Folders of the shared tree: made shareable, and a link in the way of
    // one is removed and the folder made afresh rather than followed.
    int fd = path && *path ? SafeFiles::OpenPath(path, true, SafeFiles::k_sharedFolderMode) : -1;
    if (fd >= 0) {
        close(fd);
        return true;
    }
    int err = errno;
    if (!throwOnFailure)
        return false;
    if (err == ENOSPC || err == EDQUOT)
        throw new InsufficientDiskException();
    throw new DirectoryCreationFailedException(path);
}

bool IsLeftoverName(const std::string& name)
{
    auto endsWith = [&](const char* suffix) {
        size_t n = std::strlen(suffix);
        return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (endsWith(".temp") || endsWith(".trash"))
        return true;
    // A file replaced through a temporary name: "NAME.replace-" and six characters.
    const std::string mark = ".replace-";
    return name.size() > mark.size() + 6 && name.compare(name.size() - 6 - mark.size(), mark.size(), mark) == 0;
}

void RemoveLeftovers(const char* folder)
{
    if (!IsRealFolder(folder))
        return;
    // Listed and removed through the one folder opened without links; a
    // link is removed itself, never what it points to.
    int fd = SafeFiles::OpenPath(folder, false);
    if (fd < 0)
        return;
    std::string base = Platform::StripTrailingSlashes(folder);
    for (const std::string& name : SafeFiles::List(fd)) {
        if (!IsLeftoverName(name))
            continue;
        std::string path = base + "/" + name;
        if (SafeFiles::RemoveAt(fd, name.c_str()))
            gUtilMgr.logFormatReport("Removed the leftover \"%s\".", path.c_str());
        else
            gUtilMgr.logFormatReport("Could not remove the leftover \"%s\".", path.c_str());
    }
    close(fd);
}

void TrustSharedDataFolder()
{
    char data[1024];
    if (Corvenal::Process::GetSharedDataPath(data, sizeof data))
        SafeFiles::AddTrustedRoot(data);
    // A shared folder elsewhere is the administrator's choice; what lies
    // below it is still never followed.
    if (gLocator.IsGTalDirGiven())
        SafeFiles::AddTrustedRoot(gLocator.GetGTalDir().c_str());
    for (const std::string& folder : SharedFolders())
        SafeFiles::AddSharedFolder(folder);
}

// A link where the agent or the client folder belongs is removed and the
// folder made afresh, before anything looks inside.
void ReplaceLinkedFolders()
{
    for (const Corvenal::string* folder : {&gLocator.GetAgentDir(), &gLocator.GetClientDir()}) {
        if (SafeFiles::KindOf(folder->c_str()) != SafeFiles::k_other)
            continue;
        gUtilMgr.logFormatReport("Replacing the link at \"%s\" with a folder.", folder->c_str());
        int fd = SafeFiles::OpenPath(folder->c_str(), true);
        if (fd >= 0)
            close(fd);
    }
}

} // namespace Bootstrapper
