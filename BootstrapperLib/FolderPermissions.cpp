#include "BootstrapperLib/FolderPermissions.h"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/StartupFolders.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Process.h"
#include "Platform/PathText.h"
#include "Shared/Permissions/Permissions.h"

namespace Bootstrapper {

namespace {

// Entries of an open folder are named through /proc/self/fd, so a folder on
// the way that is swapped for a link after it was opened is never followed.
std::string FdPath(int folder, const char* name)
{
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// Calls visit(folderFd, name, displayPath, isFolder) for each entry of the open
// folder, links skipped. A false answer marks the walk failed and, when the
// visitor says so, ends it.
template <class Visit>
bool WalkEntries(int folder, const std::string& display, Visit& visit)
{
    bool ok = true;
    bool listed = Permissions::ForEachEntry(folder, [&](const char* name, const struct stat& st) {
        if (visit(folder, name, display + "/" + name, S_ISDIR(st.st_mode)))
            return true;
        ok = false;
        return !visit.stopAtFailure;
    });
    return listed && ok;
}

int OpenFolderNoFollow(int parent, const char* name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What everyone must have of an entry. The program writes its data files
// without execute bits, and its own output must pass its own check.
int AskedAccess(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & 0111))
        return Permissions::kAccessRead | Permissions::kAccessWrite;
    return Permissions::kAccessAll;
}

struct CheckVisit {
    bool recursive;
    bool stopAtFailure = true;

    bool Entry(const std::string& path, const std::string& display)
    {
        if (Permissions::EveryoneHasAccessToPath(path.c_str(), AskedAccess(path)))
            return true;
        gUtilMgr.logFormatReport("Found permissions issue with the file or folder \"%s\"", display.c_str());
        return false;
    }

    bool operator()(int folder, const char* name, const std::string& display, bool isFolder)
    {
        if (!Entry(FdPath(folder, name), display))
            return false;
        if (!isFolder || !recursive)
            return true;
        int sub = OpenFolderNoFollow(folder, name);
        if (sub < 0)
            return true; // swapped for a link or gone: nothing of ours to check
        bool ok = WalkEntries(sub, display, *this);
        close(sub);
        return ok;
    }
};

struct FixVisit {
    bool recursive;
    bool stopAtFailure = false;
    std::vector<std::string> shared = SharedFolders();

    bool Entry(const std::string& path, const std::string& display)
    {
        bool isShared = std::find(shared.begin(), shared.end(), SafeFiles::Normalize(display)) != shared.end();
        if (Permissions::GrantAllUsersAccessToEntry(path.c_str(), isShared) &&
            Permissions::EveryoneHasAccessToPath(path.c_str(), AskedAccess(path))) {
            gUtilMgr.logFormatReport("Successfully repaired the permission of the path \"%s\"", display.c_str());
            return true;
        }
        gUtilMgr.logFormatReport("Failed to repair the permission of the path \"%s\"", display.c_str());
        return false;
    }

    bool operator()(int folder, const char* name, const std::string& display, bool isFolder)
    {
        bool ok = Entry(FdPath(folder, name), display);
        if (!isFolder || !recursive)
            return ok;
        int sub = OpenFolderNoFollow(folder, name);
        if (sub < 0)
            return ok;
        if (!WalkEntries(sub, display, *this))
            ok = false;
        close(sub);
        return ok;
    }
};

// Visits the open folder itself, then its entries; closes the folder.
template <class Visit>
bool WalkFromFolder(int folder, const std::string& display, Visit& visit)
{
    if (folder < 0)
        return false;
    bool ok = visit.Entry(FdPath(folder, "."), display);
    if (ok || !visit.stopAtFailure) {
        if (!WalkEntries(folder, display, visit))
            ok = false;
    }
    close(folder);
    return ok;
}

template <class Visit>
bool WalkFromFolder(const char* path, Visit& visit)
{
    std::string display = Platform::StripTrailingSlashes(path);
    return WalkFromFolder(open(display.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), display, visit);
}

bool Below(const std::string& path, const std::string& root)
{
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// A repair works only inside the product's shared folder in the shared data
// folder, whatever an option or a control file names; a run without
// administrator rights may also repair the shared folder it was pointed at,
// which its own rights bound. The folder is opened without following links.
int OpenRepairableFolder(const char* path)
{
    std::vector<std::string> roots;
    char data[1024];
    if (Corvenal::Process::GetSharedDataPath(data, sizeof data)) {
        SafeFiles::AddTrustedRoot(data);
        roots.push_back(SafeFiles::Normalize(std::string(data) + "/Gatherhall"));
    }
    if (geteuid() != 0 && !gLocator.GetGTalDir().empty())
        roots.push_back(SafeFiles::Normalize(gLocator.GetGTalDir().c_str()));
    std::string p = SafeFiles::Normalize(path);
    bool allowed = false;
    for (const std::string& r : roots)
        allowed = allowed || Below(p, r);
    if (!allowed) {
        gUtilMgr.logFormatReport("Refusing to change the permissions of \"%s\": it is not one of the product's "
                                 "shared folders.",
                                 path);
        return -1;
    }
    return SafeFiles::OpenPath(p, false);
}

} // namespace

bool CheckFolderPermissions(const char* path, bool recursive)
{
    if (!IsRealFolder(path))
        return true;
    // Nothing there would be repaired, and a walk of the system is long.
    if (Permissions::IsProtectedFolder(path)) {
        gUtilMgr.logFormatReport("Not checking the permissions of the system folder \"%s\"", path);
        return true;
    }
    CheckVisit visit{recursive};
    return WalkFromFolder(path, visit);
}

std::vector<std::string> SharedFolders()
{
    std::vector<std::string> folders;
    for (const Corvenal::string* p : {&gLocator.GetGTalDir(), &gLocator.GetAgentDir(), &gLocator.GetClientDir(),
                                      &gLocator.GetSetupDir()})
        if (!p->empty())
            folders.push_back(SafeFiles::Normalize(p->c_str()));
    if (!gLocator.GetGTalDir().empty())
        folders.push_back(SafeFiles::Normalize(std::string(gLocator.GetGTalDir().c_str()) + "/Setup"));
    Corvenal::string log = gLocator.GetLogFilePath();
    if (!log.empty())
        folders.push_back(SafeFiles::Normalize(log.c_str()));
    return folders;
}

bool FixFolderPermissions(const char* path, bool recursive)
{
    if (!IsRealFolder(path))
        return false;
    if (Permissions::IsProtectedFolder(path)) {
        gUtilMgr.logFormatReport("Refusing to change the permissions of the system folder \"%s\"", path);
        return false;
    }
    FixVisit visit{recursive};
    return WalkFromFolder(OpenRepairableFolder(path), Platform::StripTrailingSlashes(path), visit);
}

} // namespace Bootstrapper
