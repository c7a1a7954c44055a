#include "BootstrapperLib/UpdateHandler.h"

#include "BootstrapperLib/LaunchManager.h"

namespace Bootstrapper {

UpdateHandler::UpdateHandler(UiController* ui, LaunchManager& launchManager)
    : m_downloadURL(launchManager.GetDownloadURL()), m_latestBuild(launchManager.GetLatestVersion()), m_ui(ui)
{
}
UpdateHandler::~UpdateHandler() = default;
bool UpdateHandler::NeedsBootstrapperUpdate() { return false; }
bool UpdateHandler::NeedsRestart() { return false; }
void UpdateHandler::CheckLDAP() {}
void UpdateHandler::InitializeStreaming() {}
void UpdateHandler::DownloadNewBootstrapper() {}
void UpdateHandler::ExtractNewBootstrapper() {}
void UpdateHandler::ShutdownStreaming() {}
bool UpdateHandler::VerifyInstalledBootstrapper() { return false; }
bool UpdateHandler::AgentNeedsUpdate() { return false; }
bool UpdateHandler::ClientNeedsUpdate() { return false; }
bool UpdateHandler::HasLocalClientVersion() { return false; }
void UpdateHandler::ExtractAgent() {}
void UpdateHandler::ExtractClient() {}
bool UpdateHandler::VerifyExtractedAgent() { return false; }
bool UpdateHandler::VerifyExtractedClient() { return false; }
HSARCHIVE UpdateHandler::GetSetupArchive() { return nullptr; }
int UpdateHandler::GetVersionFromSetupKlv(const char*, const char*, UiController*) { return 0; }
int UpdateHandler::FindSearchDirInArchive(HSARCHIVE, const char*, const char*, UiController*) { return 0; }
void UpdateHandler::FormatClientDatabaseFile() {}
int UpdateHandler::GetVersionFromSwitcher(const char*) { return 0; }
int UpdateHandler::GetLocalClientVersion() { return 0; }

} // namespace Bootstrapper
