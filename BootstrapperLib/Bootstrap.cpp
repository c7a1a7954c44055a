/*
 * Runs the setup program as a chain of stages. Run prepares folders and log, then ExecuteLoop
 * calls PumpLoop until the user interface quits or m_stage reaches k_stageFinished. Each stage
 * method does its work through the platform, update handler or agent manager and then sets m_stage
 * to what comes next. A stage that needs another copy of the program sets m_restartReason and goes
 * to RestartBootstrapper, which starts that copy and ends this run. Failures travel as exception
 * pointers: PumpLoop offers them to OnFailure, and what is thrown on from there is reported by
 * Run.
 */
#include "BootstrapperLib/Bootstrap.h"

#include <cstdio>
#include <memory>
#include <string>
#include <strings.h>

#include "BootstrapperLib/BootstrapImpl.h"
#include "BootstrapperLib/FolderPermissions.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/StartupFolders.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Log.h"
#include "Corvenal/Process.h"
#include "Personality/PlatformUtils.h"
#include "Platform/PathText.h"

namespace Bootstrapper {

namespace {

// Indexed by stage number, so the order must follow the stage constants and a new stage needs its
// name at the same place. k_stageFinished has no entry; StageName answers "UNKNOWN" for it.
const char* const k_stageNames[] = {
    "CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER", "TRIGGER_RESTART",
    "EXTRACT_AGENT",     "START_AGENT",            "UPDATE_AGENT",    "CHECK_CLIENT",        "EXTRACT_CLIENT",
    "INSTALL_CLIENT",    "UPDATE_CLIENT",          "LAUNCH_CLIENT",
};

// Compares text without regard to case and resolves no links: "/Apps/Setup/" equals "/apps/setup".
// Two empty paths are not the same folder, so an unknown path matches nothing.
bool SameFolder(const std::string& a, const std::string& b)
{
    std::string x = Platform::StripTrailingSlashes(a);
    std::string y = Platform::StripTrailingSlashes(b);
    return !x.empty() && strcasecmp(x.c_str(), y.c_str()) == 0;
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

// False means that the listing failed, which says nothing about other copies;
// CheckRunningBootstrapper treats the two cases apart.
bool BootstrapPlatform::CountOtherInstances(const char* moduleName, int& count)
{
    count = 0;
    return Corvenal::Process::ListMatchingProcesses(moduleName, ListCallback, &count, true);
}

bool BootstrapPlatform::CheckFolderPermissions(const char* path, bool recursive)
{
    // The namespace is needed: the bare name would find this method again and recurse without end.
    // The same holds for FixFolderPermissions below.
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
    // The running process can match the module name itself and must not count as another copy.
    // param is the int that CountOtherInstances passes.
    if (pid != static_cast<unsigned long>(Corvenal::Process::GetCurrentProcessID()))
        ++*static_cast<int*>(param);
}

Bootstrap::Impl::Impl(UiController* ui, LaunchManager& launchManager, Seams seams)
    : m_ui(ui), m_launchManager(&launchManager)
{
    m_installMode = LaunchManager::IsInstallMode();
    // A download URL decides first, so a copy started to fetch an update checks even though it was
    // spawned. Without one, a spawned copy skips the check, and a copy started directly checks in
    // install mode.
    if (!launchManager.GetDownloadURL().empty())
        m_checkSetupUpdate = true;
    else if (launchManager.IsSpawned())
        m_checkSetupUpdate = false;
    else
        m_checkSetupUpdate = m_installMode;
    m_updateAgent = m_installMode;
    m_updateClient = m_installMode;

    // Each seam left empty gets the real object. A given agent manager is owned by m_fakeAgent,
    // while m_agent just points at it.
    m_platform = seams.platform ? std::move(seams.platform) : std::make_unique<BootstrapPlatform>();
    if (seams.agentManager) {
        m_fakeAgent = std::move(seams.agentManager);
        m_agent = m_fakeAgent.get();
    }
    m_updateHandler = seams.updateHandler ? seams.updateHandler.release() : new UpdateHandler(ui, launchManager);
}

// Quitting is looked at between stages; a stage already running goes on until it returns or
// throws.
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

// Runs one stage. A stage sets m_stage as its last step, so one that throws has left m_stage at
// itself, and that is what OnFailure finds. Exceptions of other types are not caught here and end
// the loop in Run.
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
        // One thrown by value is copied to the heap as a plain BootstrapperException, so that both
        // kinds are owned and freed in the same way below.
        failure = new BootstrapperException(e);
    }
    if (!failure)
        return;
    // m_current owns the failure while OnFailure decides. If that returns, the failure counts as
    // handled, is freed, and the loop goes on with whatever m_stage now holds.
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

// Throws e on from OnFailure. If e is the current failure, m_current must let go of it first, or
// the reset in PumpLoop would delete the exception still in flight.
void Bootstrap::Impl::ThrowOn(BootstrapperException* e)
{
    if (m_current.get() == e)
        m_current.release();
    throw e;
}

// Stages.

void Bootstrap::Impl::CheckPermissions()
{
    // RestartBootstrapper passes this option when it restarts for k_restartFixPermissions. The
    // outcome of the repair is not looked at; the flag records that it was tried, and the run goes
    // on.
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
    // A spawned or elevated copy skips the count, because the copy that started it may still be
    // listed and would make it shut down.
    if (!m_launchManager->IsSpawned() && !m_launchManager->IsElevated()) {
        int count = 0;
        if (!m_platform->CountOtherInstances(gLocator.GetModuleName().c_str(), count)) {
            gUtilMgr.logReport("Failed to check if another instance of Corvenal Setup is running. Shutting down...");
            // Nothing was done, but not because another copy does it.
            m_ui->setEndStatus(1);
            m_stage = k_stageFinished;
            return;
        }
        if (count > 0) {
            gUtilMgr.logReport("Another instance of Corvenal Setup is running. Shutting down...");
            // Ends quietly with no error status set, unlike the failed listing above: the other
            // copy is doing the work.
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
    // Rights matter for an install started directly. A spawned copy, or a run outside install
    // mode, passes straight on.
    if (!m_launchManager->IsSpawned() && m_installMode) {
        if (!m_platform->IsProcessRunningAsAdmin()) {
            // A copy that was already elevated and still lacks the rights is not elevated again,
            // since that could repeat for ever; it falls to the exception instead.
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

// Has three ways out: a restart of the original copy so that it patches this one, a restart into
// the freshly installed copy, or going on to the agent with the running copy.
void Bootstrap::Impl::UpdateBootstrapper()
{
    if (m_checkSetupUpdate) {
        m_setupUpdateChecked = true;
        gUtilMgr.logReport("Checking patch service for updates.");
        m_updateHandler->CheckLDAP();
        if (m_updateHandler->NeedsBootstrapperUpdate()) {
            std::string running = Platform::FolderOf(gLocator.GetProcessPath().c_str());
            if (SameFolder(running, gLocator.GetSetupDir().c_str())) {
                // Only another copy can replace this one from outside. Without
                // one, restarting "the original" would start this same copy,
                // which would ask for the same restart again, for ever; this
                // platform lets a running program be replaced, so it updates
                // itself in place instead.
                std::string original = gLocator.GetOriginalProcessPath().c_str();
                // SameFolder serves here for whole program paths. Equal paths mean that this copy
                // was not started from another one.
                if (!SameFolder(original, gLocator.GetProcessPath().c_str())) {
                    // RestartAllowed has already set the next stage when it refuses, so a bare
                    // return continues with the agent and skips the update.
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
    // Asked even when the update check was skipped. RestartAllowed comes before the verification,
    // so a chain that is too long does not verify for nothing.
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

// Has a side effect: on false it moves m_stage to k_stageExtractAgent, so the caller may simply
// return. This is what stops copies from restarting each other without end.
bool Bootstrap::Impl::RestartAllowed()
{
    if (m_updateHandler->MayRestart())
        return true;
    gUtilMgr.logFormatReport("Setup has restarted %d times in a row. Continuing with the running copy.",
                             m_updateHandler->GetRestarts());
    m_stage = k_stageExtractAgent;
    return false;
}

// Fills in the command line for the next copy, picks the program by m_restartReason and starts it.
// The stage that asked for the restart must have set the reason.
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
        // Tells the installed copy where the run began, so that it can later find another copy to
        // patch it from.
        lm.SetCommandlineParameter(kOptionProcessPath, gLocator.GetOriginalProcessPath().c_str(), true);
        break;
    case k_restartPatchOriginal: {
        target = gLocator.GetOriginalProcessPath().c_str();
        // The original gets the URL and build number already found here; the URL makes it check
        // for the update although it is a spawned copy.
        lm.SetCommandlineParameter(kOptionMfilURL, m_updateHandler->GetDownloadURL(), true);
        // Large enough for any 32-bit int: "-2147483648" takes 11 characters and the ending zero.
        char build[16];
        std::snprintf(build, sizeof(build), "%d", m_updateHandler->GetLatestBuild());
        lm.SetCommandlineParameter(kOptionLatestVersion, build, true);
        break;
    }
    // Repairing permissions needs administrator rights too, so this adds its option and then
    // shares the elevated restart.
    case k_restartFixPermissions:
        lm.SetCommandlineParameter(kOptionFixPermissions, "", true);
        [[fallthrough]];
    case k_restartElevated:
        m_ui->setElevating(true);
        // Elevation starts the same program again, not the installed or the original one.
        target = gLocator.GetProcessPath().c_str();
        elevate = true;
        break;
    default:
        break;
    }
    // An unknown reason leaves target empty and fails here. This copy finishes only after the
    // other one has started; otherwise the exception leaves the stage unchanged.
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
    // Throws when the agent neither runs nor starts, so the later stages can count on a running
    // agent.
    m_agent->StartAgent();
    m_stage = k_stageUpdateAgent;
}

void Bootstrap::Impl::UpdateAgent()
{
    // The constructor takes this from install mode; without it the stage just passes on.
    if (m_updateAgent)
        m_agent->UpdateAgent(m_ui);
    m_stage = k_stageCheckClient;
}

void Bootstrap::Impl::CheckPreExistingClient()
{
    // A newer client version at hand wins even when the agent already knows the client. Otherwise
    // a known client goes straight to its update, and an unknown one is extracted and installed
    // first.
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

// Shared by agent and client: the piece carries its name, its flags and pointers to the
// UpdateHandler methods for its own check, extraction and verification.
void Bootstrap::Impl::ExtractPiece(Piece& piece)
{
    UpdateHandler& handler = *m_updateHandler;
    if ((handler.*piece.needsUpdate)()) {
        gUtilMgr.logFormatReport("%s needs to update. Extracting %s.", piece.name, piece.name);
        (handler.*piece.extract)();
        piece.update = true;
    }
    // Without the verify flag the result of the extraction is taken as it is.
    if (!piece.verify)
        return;
    gUtilMgr.logFormatReport("Verifying %s.", piece.name);
    piece.update = true;
    // Four rounds; the extraction after the fourth is not verified.
    for (int round = 0; round < 4; ++round) {
        // Verification comes before extraction, so an intact copy costs no unpacking. If it passes
        // in the second round, there was one extraction here; if it fails in all four, there were
        // four.
        piece.verified = (handler.*piece.verifyExtracted)();
        if (piece.verified)
            break;
        gUtilMgr.logFormatReport("Extracting %s.", piece.name);
        (handler.*piece.extract)();
    }
    // Giving up does not throw: the stage goes on with the last extraction, and the flag keeps
    // ReverifyAgent from asking again.
    if (!piece.verified) {
        gUtilMgr.logFormatReport("Could not verify an extracted version of %s.", piece.name);
        piece.verifyGaveUp = true;
    }
}

// Sends the run back to the agent extraction, this time with verification. True means that the
// stage was changed. It refuses once the agent is verified or verification gave up, so the way
// back cannot repeat for ever.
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
    // Like the agent update, this follows install mode as set in the constructor; otherwise the
    // client is launched as it stands.
    if (m_updateClient)
        m_agent->UpdateClient(m_ui);
    m_stage = k_stageLaunchClient;
}

// The zone goes to full only after the launch returned, so a failed launch leaves the progress at
// its start.
void Bootstrap::Impl::LaunchClient()
{
    m_ui->set_progress(UiController::k_zoneLaunchClient, 0.0f);
    m_agent->LaunchClient(m_installMode);
    m_ui->set_progress(UiController::k_zoneLaunchClient, 1.0f);
    m_stage = k_stageFinished;
}

namespace {

// The text belongs to the exception, so e must stay alive until both the user interface and the
// log have been given it.
void Report(UiController* ui, BootstrapperException& e)
{
    const char* text = e.what();
    ui->addError(e.code(), text);
    gUtilMgr.handleError(text, 17, 0);
}

} // namespace

// The whole run, letting no exception out. The inner try turns any failure into one reported
// error; the outer one is there for a failure of the reporting.
void Bootstrap::Impl::Run()
{
    try {
        try {
            // Must come first, since the folders used below are asked from gLocator.
            gLocator.Initialize();
            IsLaunchedFromValidPath();
            TrustSharedDataFolder();
            MakeDirectoryIfMissing(gLocator.GetGTalDir().c_str(), true);
            Corvenal::string logFolder = gLocator.GetLogFilePath();
            // With the log folder there, its own permissions are enough to check. If it is
            // missing, making it failed, so the shared tree above it is examined instead.
            if (MakeDirectoryIfMissing(logFolder.c_str(), false))
                CheckLogPermissions();
            else if (SafeFiles::KindOf(logFolder.c_str()) == SafeFiles::k_missing)
                CheckGatherHallPermissions();
            // else a file stands where the log folder belongs (with
            // administrator rights it would have been another user's and
            // removed): no repair of the tree can change that.
            Setup();
            ReplaceLinkedFolders();
            // Before the loop, so that the agent stages start a fresh agent and not the one to be
            // stopped.
            if (m_launchManager->ShouldKillAgent()) {
                gUtilMgr.logReport("Command line wants agent dead. Making it so.");
                m_agent->StopAgent();
            }
            ExecuteLoop();
        } catch (BootstrapperException* e) {
            // Frees the exception after the report, also when reporting throws.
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
    // Trouble with the log must not stop the setup, so anything thrown here is dropped and the run
    // continues without it.
    try {
        gUtilMgr.setupLogFile();
        if (!m_launchManager->IsDebug()) {
            // Turns off log classes 2, 3 and 4 unless this is a debug run.
            for (int logClass = 2; logClass <= 4; ++logClass)
                Corvenal::Log::SetPref(logClass, Corvenal::Log::k_prefDisabled, 1);
        }
    } catch (...) {
    }
    // An error code already given to this copy is thrown as its exception, which Run reports; no
    // stage is run then.
    if (m_launchManager->GetError() >= 1) {
        gUtilMgr.logReport("Error code is set. Displaying error message.");
        BootstrapperException::throwException(m_launchManager->GetError());
    }
    gUtilMgr.logReport("Setup Complete!");
}

// Looks at the log folder alone, not at what lies below it. False means that the permissions are
// right or were repaired; only a failed repair asks ShouldRestart.
bool Bootstrap::Impl::CheckLogPermissions()
{
    Corvenal::string folder = gLocator.GetLogFilePath();
    if (m_platform->CheckFolderPermissions(folder.c_str(), false))
        return false;
    if (m_platform->FixFolderPermissions(folder.c_str(), false))
        return false;
    return ShouldRestart();
}

// The same check and repair for the shared folder, but with everything below it. If it is not a
// real folder there is nothing to repair and the answer is false.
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
