// Everything the setup program does through the update agent: keep it
// running, watch its own update, register the launcher client with it, have
// it update and launch the client, and resolve conflicting operations.
// Failures are the setup program's exceptions (BootstrapperException.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/Message.h"

class UiController;

namespace Kestrel {
class AgentClient;
}

namespace Bootstrapper {

// The text with its trailing spaces, tabs and backslashes removed.
std::string escapeArgumentsForKestrel(const std::string& text);

// The register command's "install_data": {"uid":"client","install_dir":...}
// with every backslash of the folder turned into a slash, written by the JSON
// writer (a quote in the folder stays a quote of the value).
std::string MakeInstallData(const std::string& clientDir);

// The agent bundle matches, file by file (size and MD5), its copy in the
// setup archive; required before the agent starts with administrator rights.
bool VerifyAgentForElevatedLaunch(const std::string& agentAppPath);
// The same check, answering the open, verified executable of the bundle
// (which the caller closes), or -1.
int OpenVerifiedAgentForElevatedLaunch(const std::string& agentAppPath);
// Makes the agent discovery start what OpenVerifiedAgentForElevatedLaunch opened.
void InstallAgentLaunchVerifier();

class AgentManager {
public:
    AgentManager() = default;
    virtual ~AgentManager() = default;

    // The process-wide agent client, made on first use from the original
    // process path and the region (which runs the agent discovery).
    static Kestrel::AgentClient& GetAgentClient();

    virtual bool IsAgentRunning();
    // True when the agent runs afterwards.
    virtual bool StartAgentNoThrow();
    virtual void StopAgent();
    // Throws AgentLaunchFailedException when the agent neither runs nor starts.
    virtual void StartAgent();

    // Waits for the agent's own update (zone 4).
    virtual void UpdateAgent(UiController* ui);
    // Registers the client folder with the agent.
    virtual void InstallClient();
    virtual void RegisterClient();
    // Whether the agent knows the client.
    virtual bool ClientExists();
    virtual bool VerifyClient();
    // Has the agent update the client and waits for it (zone 6).
    virtual void UpdateClient(UiController* ui);
    // The installer's arguments in install mode, else the launcher's.
    virtual void LaunchClient(bool installMode);

    void LaunchClientAsInstaller();
    void LaunchClientAsLauncher();
    void HandleLaunchClientViaAgent(const std::vector<std::string>& args);
    bool LaunchClientViaAgent(const std::vector<std::string>& args, std::string& conflictUri, int& errorCode);
    bool ResolveConflict(const std::string& conflictUri, Kestrel::Command::Operation operation);

    // Seams for tests: the agent the requests go to (null: the process-wide
    // client), the nanosecond clock of the polls and their pause.
    static void SetAgentClient(Kestrel::AgentClient* client);
    static void SetClock(std::function<uint64_t()> clock);
    static void SetSleep(std::function<void(unsigned milliseconds)> sleep);

protected:
    virtual Kestrel::AgentClient& Client();
};

} // namespace Bootstrapper
