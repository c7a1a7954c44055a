#include "BootstrapperLib/Bootstrap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BootstrapperLib/AgentManager.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UpdateHandler.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/File.h"
#include "Corvenal/Log.h"
#include "Corvenal/Process.h"
#include "Corvenal/String.h"
#include "Corvenal/Thread.h"
#include "Personality/PlatformUtils.h"
#include "Shared/Permissions/Permissions.h"

namespace Bootstrapper {

namespace {

// An agent that fails every request must not keep the machine reconnecting
// for ever: each stage may reconnect this often, then its recovery goes on.
constexpr int k_maxReconnectsPerStage = 3;
// A permission repair counts whether it worked or not: a repair that "works"
// without curing the failure must not send the stage round again for ever.
constexpr int k_maxRepairsPerStage = 1;
constexpr int k_maxRepairsPerRun = 3;
// Every recovery step counts toward the run's bound, so no mix of steps can
// keep the machine going; past it the failure reaches the window.
constexpr int k_maxRecoveriesPerRun = 40;
// How long the destructor waits for a worker that is still running.
constexpr unsigned k_exitWaitMilliseconds = 3000;

const char* const k_stageNames[] = {
    "CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER", "TRIGGER_RESTART",
    "EXTRACT_AGENT",     "START_AGENT",            "UPDATE_AGENT",    "CHECK_CLIENT",        "EXTRACT_CLIENT",
    "INSTALL_CLIENT",    "UPDATE_CLIENT",          "LAUNCH_CLIENT",
};

std::string StripTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string FolderOf(const std::string& path)
{
    std::string p = StripTrailingSeparators(path);
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool SameFolder(const std::string& a, const std::string& b)
{
    std::string x = StripTrailingSeparators(a);
    std::string y = StripTrailingSeparators(b);
    return !x.empty() && strcasecmp(x.c_str(), y.c_str()) == 0;
}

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

bool IsRealFolder(const char* path)
{
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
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

// The folders of the shared tree that other users' runs write into.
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
    std::string display = StripTrailingSeparators(path);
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

const char* StageName(int stage)
{
    if (stage < 0 || stage >= k_stageFinished)
        return "UNKNOWN";
    return k_stageNames[stage];
}

// Platform defaults.

bool BootstrapPlatform::IsProcessRunningAsAdmin() { return PlatformUtils::IsProcessRunningAsAdmin(); }

bool BootstrapPlatform::CanElevate() { return PlatformUtils::CanElevate(); }

bool BootstrapPlatform::CountOtherInstances(const char* moduleName, int& count)
{
    count = 0;
    return Corvenal::Process::ListMatchingProcesses(moduleName, ListCallback, &count, true);
}

bool BootstrapPlatform::CheckFolderPermissions(const char* path, bool recursive)
{
    return Bootstrapper::CheckFolderPermissions(path, recursive);
}

bool BootstrapPlatform::FixFolderPermissions(const char* path, bool recursive)
{
    return Bootstrapper::FixFolderPermissions(path, recursive);
}

bool BootstrapPlatform::SpawnBootstrapper(LaunchManager& launchManager, const char* bundlePath, bool elevate)
{
    return launchManager.spawnBootstrapper(bundlePath, elevate);
}

// Free functions.

void ListCallback(const char*, unsigned long pid, void* param)
{
    if (pid != static_cast<unsigned long>(Corvenal::Process::GetCurrentProcessID()))
        ++*static_cast<int*>(param);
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
    std::vector<std::string> names;
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (DIR* dir = fdopendir(fd)) {
        while (dirent* e = readdir(dir))
            if (IsLeftoverName(e->d_name))
                names.emplace_back(e->d_name);
        closedir(dir);
    } else {
        close(fd);
    }
    std::string base = StripTrailingSeparators(folder);
    for (const std::string& name : names) {
        // A link is removed itself, never what it points to.
        std::string path = base + "/" + name;
        if (SafeFiles::RemoveTree(path))
            gUtilMgr.logFormatReport("Removed the leftover \"%s\".", path.c_str());
        else
            gUtilMgr.logFormatReport("Could not remove the leftover \"%s\".", path.c_str());
    }
}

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

bool FixFolderPermissions(const char* path, bool recursive)
{
    if (!IsRealFolder(path))
        return false;
    if (Permissions::IsProtectedFolder(path)) {
        gUtilMgr.logFormatReport("Refusing to change the permissions of the system folder \"%s\"", path);
        return false;
    }
    FixVisit visit{recursive};
    return WalkFromFolder(OpenRepairableFolder(path), StripTrailingSeparators(path), visit);
}

static void TrustSharedDataFolder()
{
    char data[1024];
    if (Corvenal::Process::GetSharedDataPath(data, sizeof data))
        SafeFiles::AddTrustedRoot(data);
    // A shared folder elsewhere is the administrator's choice; what lies
    // below it is still never followed.
    if (gLocator.IsGTalDirGiven())
        SafeFiles::AddTrustedRoot(gLocator.GetGTalDir().c_str());
}

// A link where the agent or the client folder belongs is removed and the
// folder made afresh, before anything looks inside.
static void ReplaceLinkedFolders()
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

// The stage machine's state.

class Bootstrap::Impl {
public:
    Impl(UiController* ui, LaunchManager& launchManager, Seams seams);
    ~Impl() { delete m_updateHandler; }

    void Run();
    void Setup();
    bool CheckLogPermissions();
    bool CheckGatherHallPermissions();
    void ExecuteLoop();
    void LogStagePump();
    void PumpLoop();

    // Stages.
    void CheckPermissions();
    void CheckRunningBootstrapper();
    void CheckElevation();
    void UpdateBootstrapper();
    void RestartBootstrapper();
    void ExtractAgent();
    void StartAgent();
    void UpdateAgent();
    void CheckPreExistingClient();
    void ExtractClient();
    void InstallClient();
    void UpdateClient();
    void LaunchClient();

    // Recovery.
    void OnFailure(BootstrapperException* e);
    void OnStartAgentFailure(BootstrapperException* e);
    void OnUpdateAgentFailure(BootstrapperException* e);
    void OnCheckClientFailure(BootstrapperException* e);
    void OnInstallClientFailure(BootstrapperException* e);
    void OnUpdateClientFailure(BootstrapperException* e);
    void OnLaunchClientFailure(BootstrapperException* e);
    void OnClientFailure(BootstrapperException* e);
    void CheckBootstrapFailure(BootstrapperException* e);
    bool HandlePermissions(const char* path, bool recursive, BootstrapperException* e);
    bool FixAgentDisconnectIfBroken();
    bool CheckUpdateImpeded(BootstrapperException* e);
    bool CheckUpdateFailure(BootstrapperException* e);
    bool ShouldRestart();
    // False (and the machine goes on with this copy) once the chain of
    // restarts into other copies has reached its bound.
    bool RestartAllowed();

    // Passes the exception being handled on; whoever catches it owns it.
    [[noreturn]] void ThrowOn(BootstrapperException* e);

    UiController* m_ui;
    LaunchManager* m_launchManager;
    int m_stage = k_stageCheckPermissions;
    int m_restartReason = k_restartInstalled;
    // The agent's and the client's extraction state (see Piece).
    struct Piece {
        const char* name;
        bool (UpdateHandler::*needsUpdate)();
        void (UpdateHandler::*extract)();
        bool (UpdateHandler::*verifyExtracted)();
        bool& verified;
        bool& verify;
        bool& update;
        // A verification pass that failed is not repeated on the next
        // failure: that failure goes on to the next recovery step instead of
        // looping through the same pass for ever.
        bool verifyGaveUp = false;
    };
    void ExtractPiece(Piece& piece);
    // Schedules a verification of the agent; false when that is no help.
    bool ReverifyAgent();

    bool m_agentVerified = false;
    bool m_clientVerified = false;
    bool m_verifyAgent = false;
    bool m_verifyClient = false;
    bool m_agentUpdateRetried = false;
    bool m_clientUpdateRetried = false;
    bool m_permissionsFixTried = false;
    bool m_setupUpdateChecked = false;
    bool m_checkSetupUpdate = false;
    bool m_updateAgent = false;
    bool m_updateClient = false;
    UpdateHandler* m_updateHandler = nullptr;
    AgentManager m_agentManager;

    // Seams and bookkeeping of ours.
    AgentManager* m_agent = &m_agentManager;
    std::unique_ptr<AgentManager> m_fakeAgent;
    std::unique_ptr<BootstrapPlatform> m_platform;
    bool m_installMode = false;
    Piece m_agentPiece{"Agent",          &UpdateHandler::AgentNeedsUpdate, &UpdateHandler::ExtractAgent,
                       &UpdateHandler::VerifyExtractedAgent, m_agentVerified, m_verifyAgent, m_updateAgent};
    Piece m_clientPiece{"Client",         &UpdateHandler::ClientNeedsUpdate, &UpdateHandler::ExtractClient,
                        &UpdateHandler::VerifyExtractedClient, m_clientVerified, m_verifyClient, m_updateClient};
    int m_reconnects[k_stageFinished] = {};
    int m_repairs[k_stageFinished] = {};
    int m_repairsInRun = 0;
    int m_recoveries = 0;
    // The exception under recovery, owned here until it is passed on.
    std::unique_ptr<BootstrapperException> m_current;
};

Bootstrap::Impl::Impl(UiController* ui, LaunchManager& launchManager, Seams seams)
    : m_ui(ui), m_launchManager(&launchManager)
{
    m_installMode = LaunchManager::IsInstallMode();
    if (!launchManager.GetDownloadURL().empty())
        m_checkSetupUpdate = true;
    else if (launchManager.IsSpawned())
        m_checkSetupUpdate = false;
    else
        m_checkSetupUpdate = m_installMode;
    m_updateAgent = m_installMode;
    m_updateClient = m_installMode;

    m_platform = seams.platform ? std::move(seams.platform) : std::make_unique<BootstrapPlatform>();
    if (seams.agentManager) {
        m_fakeAgent = std::move(seams.agentManager);
        m_agent = m_fakeAgent.get();
    }
    m_updateHandler = seams.updateHandler ? seams.updateHandler.release() : new UpdateHandler(ui, launchManager);
}

void Bootstrap::Impl::ExecuteLoop()
{
    while (!m_ui->isQuitting() && m_stage != k_stageFinished) {
        LogStagePump();
        PumpLoop();
    }
}

void Bootstrap::Impl::LogStagePump()
{
    gUtilMgr.logFormatReport("Bootstrapper Stage: %s", StageName(m_stage));
}

void Bootstrap::Impl::PumpLoop()
{
    BootstrapperException* failure = nullptr;
    try {
        switch (m_stage) {
        case k_stageCheckPermissions: CheckPermissions(); break;
        case k_stageCheckRunningInstance: CheckRunningBootstrapper(); break;
        case k_stageCheckElevation: CheckElevation(); break;
        case k_stageUpdateBootstrapper: UpdateBootstrapper(); break;
        case k_stageTriggerRestart: RestartBootstrapper(); break;
        case k_stageExtractAgent: ExtractAgent(); break;
        case k_stageStartAgent: StartAgent(); break;
        case k_stageUpdateAgent: UpdateAgent(); break;
        case k_stageCheckClient: CheckPreExistingClient(); break;
        case k_stageExtractClient: ExtractClient(); break;
        case k_stageInstallClient: InstallClient(); break;
        case k_stageUpdateClient: UpdateClient(); break;
        case k_stageLaunchClient: LaunchClient(); break;
        default: {
            char text[64];
            std::snprintf(text, sizeof(text), "Invalid transition state: %d", m_stage);
            throw new BootstrapperExceptionStr(text);
        }
        }
    } catch (BootstrapperException* e) {
        failure = e;
    } catch (BootstrapperException& e) {
        failure = new BootstrapperException(e);
    }
    if (!failure)
        return;
    m_current.reset(failure);
    try {
        OnFailure(failure);
    } catch (...) {
        // A mapped exception replaces the incoming one, which goes here; one
        // passed on was released by ThrowOn.
        m_current.reset();
        throw;
    }
    m_current.reset();
}

void Bootstrap::Impl::ThrowOn(BootstrapperException* e)
{
    if (m_current.get() == e)
        m_current.release();
    throw e;
}

// Stages.

void Bootstrap::Impl::CheckPermissions()
{
    if (m_launchManager->ShouldFixPermissions()) {
        gUtilMgr.logReport("Fix permissions is set. Attempting to fix permissions.");
        m_permissionsFixTried = true;
        m_platform->FixFolderPermissions(gLocator.GetGTalDir().c_str(), true);
    } else {
        gUtilMgr.logReport("Fix permissions is not set. Continuing.");
    }
    m_stage = k_stageCheckRunningInstance;
}

void Bootstrap::Impl::CheckRunningBootstrapper()
{
    if (!m_launchManager->IsSpawned() && !m_launchManager->IsElevated()) {
        int count = 0;
        if (!m_platform->CountOtherInstances(gLocator.GetModuleName().c_str(), count)) {
            gUtilMgr.logReport("Failed to check if another instance of Corvenal Setup is running. Shutting down...");
            m_stage = k_stageFinished;
            return;
        }
        if (count > 0) {
            gUtilMgr.logReport("Another instance of Corvenal Setup is running. Shutting down...");
            m_stage = k_stageFinished;
            return;
        }
    }
    // Only now, with no other copy at work in them.
    RemoveLeftovers(gLocator.GetAgentDir().c_str());
    RemoveLeftovers(gLocator.GetClientDir().c_str());
    RemoveLeftovers(gLocator.GetSetupDir().c_str());
    m_stage = k_stageCheckElevation;
}

void Bootstrap::Impl::CheckElevation()
{
    if (!m_launchManager->IsSpawned() && m_installMode) {
        if (!m_platform->IsProcessRunningAsAdmin()) {
            if (!m_launchManager->IsElevated() && m_platform->CanElevate()) {
                m_restartReason = k_restartElevated;
                m_stage = k_stageTriggerRestart;
                return;
            }
            throw new FailedToElevateException();
        }
        gUtilMgr.logReport("We don't need to elevate. The current user is an Administrator.");
    }
    m_stage = k_stageUpdateBootstrapper;
}

void Bootstrap::Impl::UpdateBootstrapper()
{
    if (m_checkSetupUpdate) {
        m_setupUpdateChecked = true;
        gUtilMgr.logReport("Checking patch service for updates.");
        m_updateHandler->CheckLDAP();
        if (m_updateHandler->NeedsBootstrapperUpdate()) {
            std::string running = FolderOf(gLocator.GetProcessPath().c_str());
            if (SameFolder(running, gLocator.GetSetupDir().c_str())) {
                // Only another copy can replace this one from outside. Without
                // one, restarting "the original" would start this same copy,
                // which would ask for the same restart again, for ever; this
                // platform lets a running program be replaced, so it updates
                // itself in place instead.
                std::string original = gLocator.GetOriginalProcessPath().c_str();
                if (!SameFolder(original, gLocator.GetProcessPath().c_str())) {
                    if (!RestartAllowed())
                        return;
                    gUtilMgr.logReport(
                        "Restart original application so we can patch the version that is currently running.");
                    m_restartReason = k_restartPatchOriginal;
                    m_stage = k_stageTriggerRestart;
                    return;
                }
                gUtilMgr.logReport("No other copy to patch this one from. Updating the running copy in place.");
            }
            m_updateHandler->DownloadNewBootstrapper();
            m_updateHandler->ExtractNewBootstrapper();
        } else {
            gUtilMgr.logReport("We are currently up to date.");
        }
    }
    if (m_updateHandler->NeedsRestart() && RestartAllowed()) {
        // Only a copy that checks out is started in place of this one.
        if (m_updateHandler->VerifyInstalledBootstrapper()) {
            m_restartReason = k_restartInstalled;
            m_stage = k_stageTriggerRestart;
            return;
        }
        gUtilMgr.logReport("Could not verify the installed Setup. Continuing with the running copy.");
    }
    m_stage = k_stageExtractAgent;
}

bool Bootstrap::Impl::RestartAllowed()
{
    if (m_updateHandler->MayRestart())
        return true;
    gUtilMgr.logFormatReport("Setup has restarted %d times in a row. Continuing with the running copy.",
                             m_updateHandler->GetRestarts());
    m_stage = k_stageExtractAgent;
    return false;
}

void Bootstrap::Impl::RestartBootstrapper()
{
    LaunchManager& lm = *m_launchManager;
    lm.SetCommandlineParameter(kOptionTomePath, gLocator.GetTomePath().c_str(), true);
    // Each copy in a chain of restarts knows how long the chain is.
    lm.SetCommandlineParameter(kOptionRestarts, std::to_string(m_updateHandler->GetRestarts() + 1), false);
    std::string target;
    bool elevate = false;
    switch (m_restartReason) {
    case k_restartInstalled:
        target = gLocator.GetInstalledSetupPath().c_str();
        lm.SetCommandlineParameter(kOptionProcessPath, gLocator.GetOriginalProcessPath().c_str(), true);
        break;
    case k_restartPatchOriginal: {
        target = gLocator.GetOriginalProcessPath().c_str();
        lm.SetCommandlineParameter(kOptionMfilURL, m_updateHandler->GetDownloadURL(), true);
        char build[16];
        std::snprintf(build, sizeof(build), "%d", m_updateHandler->GetLatestBuild());
        lm.SetCommandlineParameter(kOptionLatestVersion, build, true);
        break;
    }
    case k_restartFixPermissions:
        lm.SetCommandlineParameter(kOptionFixPermissions, "", true);
        [[fallthrough]];
    case k_restartElevated:
        m_ui->setElevating(true);
        target = gLocator.GetProcessPath().c_str();
        elevate = true;
        break;
    default:
        break;
    }
    if (target.empty() || !m_platform->SpawnBootstrapper(lm, target.c_str(), elevate))
        throw new SetupLaunchFailedException();
    m_stage = k_stageFinished;
}

void Bootstrap::Impl::ExtractAgent()
{
    ExtractPiece(m_agentPiece);
    m_stage = k_stageStartAgent;
}

void Bootstrap::Impl::StartAgent()
{
    m_agent->StartAgent();
    m_stage = k_stageUpdateAgent;
}

void Bootstrap::Impl::UpdateAgent()
{
    if (m_updateAgent)
        m_agent->UpdateAgent(m_ui);
    m_stage = k_stageCheckClient;
}

void Bootstrap::Impl::CheckPreExistingClient()
{
    if (m_updateHandler->HasLocalClientVersion() && m_updateHandler->ClientNeedsUpdate())
        m_stage = k_stageExtractClient;
    else if (m_agent->ClientExists())
        m_stage = k_stageUpdateClient;
    else
        m_stage = k_stageExtractClient;
}

void Bootstrap::Impl::ExtractClient()
{
    ExtractPiece(m_clientPiece);
    m_stage = k_stageInstallClient;
}

void Bootstrap::Impl::ExtractPiece(Piece& piece)
{
    UpdateHandler& handler = *m_updateHandler;
    if ((handler.*piece.needsUpdate)()) {
        gUtilMgr.logFormatReport("%s needs to update. Extracting %s.", piece.name, piece.name);
        (handler.*piece.extract)();
        piece.update = true;
    }
    if (!piece.verify)
        return;
    gUtilMgr.logFormatReport("Verifying %s.", piece.name);
    piece.update = true;
    // Four rounds; the extraction after the fourth is not verified.
    for (int round = 0; round < 4; ++round) {
        piece.verified = (handler.*piece.verifyExtracted)();
        if (piece.verified)
            break;
        gUtilMgr.logFormatReport("Extracting %s.", piece.name);
        (handler.*piece.extract)();
    }
    if (!piece.verified) {
        gUtilMgr.logFormatReport("Could not verify an extracted version of %s.", piece.name);
        piece.verifyGaveUp = true;
    }
}

bool Bootstrap::Impl::ReverifyAgent()
{
    if (m_agentVerified || m_agentPiece.verifyGaveUp)
        return false;
    m_verifyAgent = true;
    m_stage = k_stageExtractAgent;
    return true;
}

void Bootstrap::Impl::InstallClient()
{
    m_agent->InstallClient();
    m_stage = k_stageUpdateClient;
}

void Bootstrap::Impl::UpdateClient()
{
    if (m_updateClient)
        m_agent->UpdateClient(m_ui);
    m_stage = k_stageLaunchClient;
}

void Bootstrap::Impl::LaunchClient()
{
    m_ui->set_progress(UiController::k_zoneLaunchClient, 0.0f);
    m_agent->LaunchClient(m_installMode);
    m_ui->set_progress(UiController::k_zoneLaunchClient, 1.0f);
    m_stage = k_stageFinished;
}

// Recovery.

void Bootstrap::Impl::OnFailure(BootstrapperException* e)
{
    if (++m_recoveries > k_maxRecoveriesPerRun) {
        gUtilMgr.logFormatReport("Too many failures in this run. Giving up at %s.", StageName(m_stage));
        ThrowOn(e);
    }
    switch (m_stage) {
    case k_stageUpdateBootstrapper:
    case k_stageExtractAgent:
    case k_stageExtractClient: CheckBootstrapFailure(e); break;
    case k_stageStartAgent: OnStartAgentFailure(e); break;
    case k_stageUpdateAgent: OnUpdateAgentFailure(e); break;
    case k_stageCheckClient: OnCheckClientFailure(e); break;
    case k_stageInstallClient: OnInstallClientFailure(e); break;
    case k_stageUpdateClient: OnUpdateClientFailure(e); break;
    case k_stageLaunchClient: OnLaunchClientFailure(e); break;
    default: ThrowOn(e);
    }
}

bool Bootstrap::Impl::FixAgentDisconnectIfBroken()
{
    if (m_agent->IsAgentRunning())
        return false;
    if (m_stage >= 0 && m_stage < k_stageFinished) {
        if (m_reconnects[m_stage] >= k_maxReconnectsPerStage) {
            gUtilMgr.logFormatReport("Agent disconnected again during %s. No more reconnects.", StageName(m_stage));
            return false;
        }
        ++m_reconnects[m_stage];
    }
    if (!m_agent->StartAgentNoThrow())
        m_stage = k_stageStartAgent;
    return true;
}

bool Bootstrap::Impl::ShouldRestart()
{
    if (!m_platform->IsProcessRunningAsAdmin() && m_platform->CanElevate() && !m_launchManager->IsElevated()) {
        m_restartReason = k_restartFixPermissions;
        m_stage = k_stageTriggerRestart;
        return true;
    }
    return false;
}

bool Bootstrap::Impl::HandlePermissions(const char* path, bool recursive, BootstrapperException*)
{
    if (m_platform->CheckFolderPermissions(path, recursive) || m_permissionsFixTried)
        return false;
    bool inStage = m_stage >= 0 && m_stage < k_stageFinished;
    if ((inStage && m_repairs[m_stage] >= k_maxRepairsPerStage) || m_repairsInRun >= k_maxRepairsPerRun) {
        gUtilMgr.logFormatReport("Permissions were repaired already during %s. No more repairs.", StageName(m_stage));
        return false;
    }
    if (inStage)
        ++m_repairs[m_stage];
    ++m_repairsInRun;
    if (m_platform->FixFolderPermissions(path, recursive))
        return true;
    if (!m_platform->IsProcessRunningAsAdmin() && !m_launchManager->IsElevated() && m_platform->CanElevate()) {
        m_restartReason = k_restartFixPermissions;
        m_stage = k_stageTriggerRestart;
        return true;
    }
    m_permissionsFixTried = true;
    return true;
}

void Bootstrap::Impl::CheckBootstrapFailure(BootstrapperException* e)
{
    if (HandlePermissions(gLocator.GetGTalDir().c_str(), true, e))
        return;
    if (m_setupUpdateChecked)
        ThrowOn(e);
    m_checkSetupUpdate = true;
    m_stage = k_stageUpdateBootstrapper;
}

void Bootstrap::Impl::OnStartAgentFailure(BootstrapperException* e)
{
    if (HandlePermissions(gLocator.GetAgentDir().c_str(), true, e))
        return;
    if (ReverifyAgent())
        return;
    CheckBootstrapFailure(e);
}

void Bootstrap::Impl::OnCheckClientFailure(BootstrapperException* e)
{
    if (FixAgentDisconnectIfBroken())
        return;
    if (ReverifyAgent())
        return;
    CheckBootstrapFailure(e);
}

void Bootstrap::Impl::OnUpdateAgentFailure(BootstrapperException* e)
{
    if (FixAgentDisconnectIfBroken())
        return;
    if (!m_agentUpdateRetried) {
        m_agentUpdateRetried = true;
        m_stage = k_stageCheckClient;
        return;
    }
    if (!CheckUpdateImpeded(e))
        CheckUpdateFailure(e);
    if (ReverifyAgent())
        return;
    CheckBootstrapFailure(e);
}

void Bootstrap::Impl::OnInstallClientFailure(BootstrapperException* e)
{
    if (FixAgentDisconnectIfBroken())
        return;
    OnClientFailure(e);
}

void Bootstrap::Impl::OnUpdateClientFailure(BootstrapperException* e)
{
    if (FixAgentDisconnectIfBroken())
        return;
    if (!m_clientUpdateRetried) {
        m_clientUpdateRetried = true;
        m_stage = k_stageLaunchClient;
        return;
    }
    if (!CheckUpdateImpeded(e))
        CheckUpdateFailure(e);
    OnClientFailure(e);
}

void Bootstrap::Impl::OnLaunchClientFailure(BootstrapperException* e)
{
    if (FixAgentDisconnectIfBroken())
        return;
    if (!m_updateClient) {
        m_updateClient = true;
        m_stage = k_stageUpdateClient;
        return;
    }
    if (m_clientUpdateRetried)
        OnUpdateClientFailure(e);
    else
        OnClientFailure(e);
}

void Bootstrap::Impl::OnClientFailure(BootstrapperException* e)
{
    if (!m_clientVerified && !m_clientPiece.verifyGaveUp) {
        m_verifyClient = true;
        m_stage = k_stageExtractClient;
        return;
    }
    if (!m_updateAgent) {
        m_updateAgent = true;
        m_stage = k_stageUpdateAgent;
        return;
    }
    if (m_agentUpdateRetried)
        OnUpdateAgentFailure(e);
    else
        CheckBootstrapFailure(e);
}

bool Bootstrap::Impl::CheckUpdateImpeded(BootstrapperException* e)
{
    auto* impeded = dynamic_cast<UpdateImpededException*>(e);
    if (!impeded)
        return false;
    switch (impeded->details()) {
    case 803: throw new DownloadFailedException();
    case 801: throw new InsufficientDiskException();
    default: return true;
    }
}

bool Bootstrap::Impl::CheckUpdateFailure(BootstrapperException* e)
{
    auto* failure = dynamic_cast<UpdateFailureException*>(e);
    if (!failure)
        return false;
    int details = failure->details();
    if (details == 900)
        throw new OpenFileException();
    if (details == 901)
        throw new WriteFileException();
    if (details == 902)
        throw new DownloadFailedException();
    if (details >= 903 && details <= 999)
        throw new IOFailedException("");
    throw new BootstrapperException();
}

// Bootstrap.

struct Bootstrap::Worker {
    // Owned by the worker block once the thread runs, so a worker that
    // outlives its Bootstrap still has it.
    std::unique_ptr<Impl> impl;
    UiController* ui = nullptr;
    std::mutex lock;
    std::condition_variable signal;
    bool started = false;
    bool done = false;
};

Bootstrap::Bootstrap(UiController* ui, LaunchManager& launchManager) : Bootstrap(ui, launchManager, Seams{}) {}

Bootstrap::Bootstrap(UiController* ui, LaunchManager& launchManager, Seams seams)
    : m_launchManager(&launchManager), m_impl(new Impl(ui, launchManager, std::move(seams))), m_ui(ui),
      m_worker(std::make_shared<Worker>())
{
    m_worker->impl.reset(m_impl);
    m_worker->ui = ui;
}

Bootstrap::~Bootstrap()
{
    bool started;
    {
        std::lock_guard<std::mutex> hold(m_worker->lock);
        started = m_worker->started;
    }
    if (started && !WaitForExit(k_exitWaitMilliseconds))
        gUtilMgr.logReport("The worker is still busy. Leaving it to end with the process.");
    // The last holder of the block deletes the state: this object, or a
    // worker that is still running.
    m_worker.reset();
    gUtilMgr.logReport("Work complete.");
}

unsigned BootstrapProc(void* arg)
{
    auto* handle = static_cast<std::shared_ptr<Bootstrap::Worker>*>(arg);
    std::shared_ptr<Bootstrap::Worker> worker = std::move(*handle);
    delete handle;
    worker->impl->Run();
    gUtilMgr.logReport("Bootstrap::run exited.");
    worker->ui->readyToExit();
    std::lock_guard<std::mutex> hold(worker->lock);
    worker->done = true;
    worker->signal.notify_all();
    return 0;
}

bool Bootstrap::runInThread()
{
    {
        std::lock_guard<std::mutex> hold(m_worker->lock);
        m_worker->started = true;
    }
    auto* handle = new std::shared_ptr<Worker>(m_worker);
    if (Corvenal::Thread::Create(BootstrapProc, handle, "Setup Worker Thread"))
        return true;
    delete handle;
    std::lock_guard<std::mutex> hold(m_worker->lock);
    m_worker->started = false;
    return false;
}

bool Bootstrap::Finished() const
{
    std::lock_guard<std::mutex> hold(m_worker->lock);
    return m_worker->done;
}

bool Bootstrap::WaitForExit(unsigned milliseconds)
{
    std::unique_lock<std::mutex> hold(m_worker->lock);
    return m_worker->signal.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                     [this] { return m_worker->done; });
}

int Bootstrap::GetStage() const { return m_impl->m_stage; }

int Bootstrap::GetRestartReason() const { return m_impl->m_restartReason; }

void Bootstrap::run() { m_impl->Run(); }

void Bootstrap::setup() { m_impl->Setup(); }

bool Bootstrap::ShouldRestart() { return m_impl->ShouldRestart(); }

bool Bootstrap::CheckLogPermissions() { return m_impl->CheckLogPermissions(); }

bool Bootstrap::CheckGatherHallPermissions() { return m_impl->CheckGatherHallPermissions(); }

namespace {

void Report(UiController* ui, BootstrapperException& e)
{
    const char* text = e.what();
    ui->addError(e.code(), text);
    gUtilMgr.handleError(text, 17, 0);
}

} // namespace

void Bootstrap::Impl::Run()
{
    try {
        try {
            gLocator.Initialize();
            IsLaunchedFromValidPath();
            TrustSharedDataFolder();
            MakeDirectoryIfMissing(gLocator.GetGTalDir().c_str(), true);
            Corvenal::string logFolder = gLocator.GetLogFilePath();
            if (MakeDirectoryIfMissing(logFolder.c_str(), false))
                CheckLogPermissions();
            else
                CheckGatherHallPermissions();
            Setup();
            ReplaceLinkedFolders();
            if (m_launchManager->ShouldKillAgent()) {
                gUtilMgr.logReport("Command line wants agent dead. Making it so.");
                m_agent->StopAgent();
            }
            ExecuteLoop();
        } catch (BootstrapperException* e) {
            std::unique_ptr<BootstrapperException> owned(e);
            Report(m_ui, *e);
        } catch (BootstrapperException& e) {
            Report(m_ui, e);
        } catch (...) {
            BootstrapperException generic;
            Report(m_ui, generic);
        }
    } catch (...) {
        // Reporting itself failed (out of memory); the run still ends.
    }
}

void Bootstrap::Impl::Setup()
{
    try {
        gUtilMgr.setupLogFile();
        if (!m_launchManager->IsDebug()) {
            for (int logClass = 2; logClass <= 4; ++logClass)
                Corvenal::Log::SetPref(logClass, Corvenal::Log::k_prefDisabled, 1);
        }
    } catch (...) {
    }
    if (m_launchManager->GetError() >= 1) {
        gUtilMgr.logReport("Error code is set. Displaying error message.");
        BootstrapperException::throwException(m_launchManager->GetError());
    }
    gUtilMgr.logReport("Setup Complete!");
}

bool Bootstrap::Impl::CheckLogPermissions()
{
    Corvenal::string folder = gLocator.GetLogFilePath();
    if (m_platform->CheckFolderPermissions(folder.c_str(), false))
        return false;
    if (m_platform->FixFolderPermissions(folder.c_str(), false))
        return false;
    return ShouldRestart();
}

bool Bootstrap::Impl::CheckGatherHallPermissions()
{
    const char* shared = gLocator.GetGTalDir().c_str();
    if (!IsRealFolder(shared))
        return false;
    if (m_platform->CheckFolderPermissions(shared, true))
        return false;
    if (m_platform->FixFolderPermissions(shared, true))
        return false;
    return ShouldRestart();
}

} // namespace Bootstrapper
