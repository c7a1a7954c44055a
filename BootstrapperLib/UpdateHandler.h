// The setup program's self-update and its agent and client extraction:
// compares the running, installed and newest setup builds, fetches the new
// setup archive through streaming, checks its signature and unpacks it;
// decides whether the agent or the client in the setup archive is newer than
// the installed one, unpacks and verifies them.
#pragma once

#include <string>

#include "Corvenal/Kalvo/ArchiveRec.h"

class UiController;

namespace Bootstrapper {

class LaunchManager;

class UpdateHandler {
public:
    UpdateHandler(UiController* ui, LaunchManager& launchManager);
    // Closes what the download opened and stops streaming.
    virtual ~UpdateHandler();
    UpdateHandler(const UpdateHandler&) = delete;
    UpdateHandler& operator=(const UpdateHandler&) = delete;

    // Self-update.
    virtual bool NeedsBootstrapperUpdate();
    virtual bool NeedsRestart();
    // Asks the patch service, only while the newest build is unknown (0).
    virtual void CheckLDAP();
    virtual void InitializeStreaming();
    virtual void DownloadNewBootstrapper();
    // Unpacks the downloaded setup archive into the setup folder, only after
    // its signature checks against the configured key (else code 6).
    virtual void ExtractNewBootstrapper();
    virtual void ShutdownStreaming();
    // The installed setup program matches, file by file, the signed setup
    // archive in the setup folder. Checked before a restart into it.
    virtual bool VerifyInstalledBootstrapper();

    // Restarts into another copy are bounded: two copies that each find the
    // other newer (a build offered but not delivered) must not restart each
    // other for ever. False once this run's chain has restarted that often.
    static constexpr int k_maxRestarts = 4;
    bool MayRestart() const { return m_restarts < k_maxRestarts; }
    int GetRestarts() const { return m_restarts; }

    virtual const std::string& GetDownloadURL() const { return m_downloadURL; }
    virtual int GetLatestBuild() const { return m_latestBuild; }
    int GetRunningBuild() const { return m_runningBuild; }
    int GetInstalledBuild() const { return m_installedBuild; }

    // Agent and client extraction.
    virtual bool AgentNeedsUpdate();
    virtual bool ClientNeedsUpdate();
    // An installed client version exists (above 0).
    virtual bool HasLocalClientVersion();
    virtual void ExtractAgent();
    virtual void ExtractClient();
    virtual bool VerifyExtractedAgent();
    virtual bool VerifyExtractedClient();

    // The setup archive: "SetupOSX.klv" beside the original copy, else the
    // one inside the installer archive, else the installer archive itself;
    // null when none opens. Opened through one descriptor with its tables
    // loaded. The caller owns the handle. As root, below the shared folder,
    // only one that no other user could have written or whose signature checks.
    static HSARCHIVE GetSetupArchive();
    // The same, and for an ordinary user's run wherever the archive lies: the
    // archive an elevated start is checked against.
    static HSARCHIVE GetTrustedSetupArchive();
    // The number after prefix of the first folder below folder starting with
    // prefix (0 when none); the archive is closed afterwards.
    static int GetVersionFromSetupKlv(const char* folder, const char* prefix, UiController* ui = nullptr);
    static int FindSearchDirInArchive(HSARCHIVE archive, const char* folder, const char* prefix,
                                      UiController* ui = nullptr);
    // Fills the region into the client's ".agent.db".
    static void FormatClientDatabaseFile();
    // The newest numbered sibling of an application bundle (0 when none).
    static int GetVersionFromSwitcher(const char* path);
    static int GetLocalClientVersion();

private:
    static HSARCHIVE OpenSetupArchive(bool trusted);

    std::string m_downloadURL;
    int m_latestBuild = 0;
    UiController* m_ui = nullptr;
    HSFILERecord* m_setupArchiveFile = nullptr;
    HSARCHIVE m_newSetupArchive = nullptr;
    bool m_installMode = false;
    int m_runningBuild = 0;
    int m_installedBuild = 0;
    int m_restarts = 0;
};

} // namespace Bootstrapper
