#include "BootstrapperLib/AgentManager.h"

#include "engine/AgentClient.h"

namespace Bootstrapper {

std::string escapeArgumentsForKestrel(const std::string& text) { return text; }
std::string MakeInstallData(const std::string&) { return {}; }
Kestrel::AgentClient& AgentManager::GetAgentClient() { static Kestrel::AgentClient client("", "enUS"); return client; }
bool AgentManager::IsAgentRunning() { return false; }
bool AgentManager::StartAgentNoThrow() { return false; }
void AgentManager::StopAgent() {}
void AgentManager::StartAgent() {}
void AgentManager::UpdateAgent(UiController*) {}
void AgentManager::InstallClient() {}
void AgentManager::RegisterClient() {}
bool AgentManager::ClientExists() { return false; }
bool AgentManager::VerifyClient() { return false; }
void AgentManager::UpdateClient(UiController*) {}
void AgentManager::LaunchClient(bool) {}
void AgentManager::LaunchClientAsInstaller() {}
void AgentManager::LaunchClientAsLauncher() {}
void AgentManager::HandleLaunchClientViaAgent(const std::vector<std::string>&) {}
bool AgentManager::LaunchClientViaAgent(const std::vector<std::string>&, std::string&, int&) { return false; }
bool AgentManager::ResolveConflict(const std::string&, Kestrel::Command::Operation) { return false; }
void AgentManager::SetAgentClient(Kestrel::AgentClient*) {}
void AgentManager::SetClock(std::function<uint64_t()>) {}
void AgentManager::SetSleep(std::function<void(unsigned)>) {}
Kestrel::AgentClient& AgentManager::Client() { return GetAgentClient(); }

} // namespace Bootstrapper
