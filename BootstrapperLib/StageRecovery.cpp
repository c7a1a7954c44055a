// What the stage machine does when a stage fails: reconnect, pass over,
// verify and unpack again, repair permissions, look for a newer setup build,
// each within its bounds, before the failure reaches the window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "BootstrapperLib/BootstrapImpl.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/SafeFiles.h"
#include "BootstrapperLib/UtilManager.h"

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

// Whether an agent we start could not publish its port: in the sticky agent
// folder another user's (or root's) port file stands, which only its owner
// or the elevated repair may replace.
bool PortFileOfAnotherUser()
{
    if (geteuid() == 0 || gLocator.GetAgentDir().empty())
        return false;
    int folder = SafeFiles::OpenPath(gLocator.GetAgentDir().c_str(), false);
    if (folder < 0)
        return false;
    struct stat dir, st;
    bool blocked = fstat(folder, &dir) == 0 && (dir.st_mode & S_ISVTX) &&
                   fstatat(folder, "Agent.dat", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != geteuid();
    close(folder);
    return blocked;
}

} // namespace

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
    if (PortFileOfAnotherUser()) {
        gUtilMgr.logReport("The agent's port file belongs to another user: only the elevated repair can replace it.");
        if (ShouldRestart())
            return;
    }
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

} // namespace Bootstrapper
