// The stage machine's state, shared by the stages, their recovery and the
// worker that owns it.
#pragma once

#include <memory>

#include "BootstrapperLib/AgentManager.h"
#include "BootstrapperLib/Bootstrap.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UpdateHandler.h"

namespace Bootstrapper {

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

} // namespace Bootstrapper
