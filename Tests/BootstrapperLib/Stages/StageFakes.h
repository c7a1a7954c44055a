// Scripted stand-ins for the stage machine's collaborators: the agent
// manager, the update handler and the platform. Each call is recorded; a
// scripted step may return an answer or throw one of the setup program's
// exceptions, and an unscripted call gives the default answer.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BootstrapperLib/AgentManager.h"
#include "BootstrapperLib/Bootstrap.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UpdateHandler.h"

namespace StageTest {

using Step = std::function<bool()>;

// The answer is captured by value, so the step can be copied and run many times, as Always and
// Times need.
inline Step Return(bool answer)
{
    return [answer] { return answer; };
}
// The class of an error code, thrown as a pointer.
inline Step Fail(int code)
{
    // The written return type is needed: a lambda without a return statement would give void,
    // which Step does not accept. The call leaves by the exception, not by an answer.
    return [code]() -> bool { Bootstrapper::BootstrapperException::throwException(code); };
}
inline Step Impeded(int details)
{
    // Thrown as a pointer to a heap object, so a handler for the class itself or a reference to it
    // does not match, and whoever catches it takes over the object.
    return [details]() -> bool { throw new Bootstrapper::UpdateImpededException(details); };
}
inline Step UpdateFailed(int details)
{
    return [details]() -> bool { throw new Bootstrapper::UpdateFailureException(details); };
}

// The script is shared by the three fakes of one machine. An answer is looked for in steps, then
// always, then defaults, and is true if none of them knows the name. Names are compared as whole
// strings, so a misspelt one is not an error: its step just stays unused.
struct Script {
    std::map<std::string, std::deque<Step>> steps;
    std::map<std::string, Step> always; // used once the steps have run out
    std::map<std::string, bool> defaults;
    // Names in the order of the calls, including calls whose step threw.
    std::vector<std::string> calls;

    Script& Then(const std::string& name, Step step)
    {
        steps[name].push_back(std::move(step));
        return *this;
    }
    // Each round queues its own copy of the step; with n at zero or below nothing is added.
    Script& Times(const std::string& name, int n, const Step& step)
    {
        for (int i = 0; i < n; ++i)
            Then(name, step);
        return *this;
    }
    // A second Always for the same name replaces the first, whereas Then queues up.
    Script& Always(const std::string& name, Step step)
    {
        always[name] = std::move(step);
        return *this;
    }
    bool Call(const std::string& name)
    {
        // Recorded before the step runs, so that Count also sees a call that ends in an exception.
        calls.push_back(name);
        auto& queue = steps[name];
        if (!queue.empty()) {
            // Copied and taken off the queue before it runs. A throwing step is thus used up, and
            // the retry gets the next answer: after one Then with Fail(7), the first call throws
            // and the second falls through to always or the defaults.
            Step step = queue.front();
            queue.pop_front();
            return step();
        }
        auto a = always.find(name);
        if (a != always.end())
            return a->second();
        auto d = defaults.find(name);
        // Unknown names answer true, which is why the fakes must register the questions whose
        // usual answer is no.
        return d == defaults.end() ? true : d->second;
    }
    int Count(const std::string& name) const
    {
        int n = 0;
        for (const auto& c : calls)
            n += c == name;
        return n;
    }
};

// Methods without a result drop the scripted answer, so for them only a throwing step makes a
// difference.
class FakeAgent : public Bootstrapper::AgentManager {
public:
    explicit FakeAgent(Script& script) : m_script(script)
    {
        // emplace leaves an existing entry alone, so a default that a test set before making the
        // fake survives.
        script.defaults.emplace("ClientExists", false);
    }
    ~FakeAgent() override
    {
        // Release order pairs with the acquire load in the test that waits for this flag from
        // another thread.
        if (destroyed)
            destroyed->store(true, std::memory_order_release);
    }
    std::atomic<bool>* destroyed = nullptr; // set once the fake is gone
    bool IsAgentRunning() override { return m_script.Call("IsAgentRunning"); }
    bool StartAgentNoThrow() override { return m_script.Call("StartAgentNoThrow"); }
    void StopAgent() override { m_script.Call("StopAgent"); }
    void StartAgent() override { m_script.Call("StartAgent"); }
    void UpdateAgent(UiController*) override { m_script.Call("UpdateAgent"); }
    void InstallClient() override { m_script.Call("InstallClient"); }
    void RegisterClient() override { m_script.Call("RegisterClient"); }
    bool ClientExists() override { return m_script.Call("ClientExists"); }
    bool VerifyClient() override { return m_script.Call("VerifyClient"); }
    void UpdateClient(UiController*) override { m_script.Call("UpdateClient"); }
    void LaunchClient(bool installMode) override
    {
        // The mode becomes part of the name, so a script or a count addresses one mode and does
        // not see the other.
        m_script.Call(installMode ? "LaunchClient(install)" : "LaunchClient(launch)");
    }

private:
    Script& m_script;
};

class FakeUpdate : public Bootstrapper::UpdateHandler {
public:
    FakeUpdate(Script& script, UiController* ui, Bootstrapper::LaunchManager& lm)
        : UpdateHandler(ui, lm), m_script(script)
    {
        // A true here would send an ordinary run into updates or a restart, so these start as
        // false.
        for (const char* no : {"NeedsBootstrapperUpdate", "NeedsRestart", "AgentNeedsUpdate", "ClientNeedsUpdate",
                               "HasLocalClientVersion"})
            script.defaults.emplace(no, false);
    }
    bool NeedsBootstrapperUpdate() override { return m_script.Call("NeedsBootstrapperUpdate"); }
    bool NeedsRestart() override { return m_script.Call("NeedsRestart"); }
    void CheckLDAP() override { m_script.Call("CheckLDAP"); }
    void InitializeStreaming() override { m_script.Call("InitializeStreaming"); }
    void DownloadNewBootstrapper() override { m_script.Call("DownloadNewBootstrapper"); }
    void ExtractNewBootstrapper() override { m_script.Call("ExtractNewBootstrapper"); }
    void ShutdownStreaming() override {}
    bool VerifyInstalledBootstrapper() override { return m_script.Call("VerifyInstalledBootstrapper"); }
    const std::string& GetDownloadURL() const override { return m_url; }
    // The tests look for this number in the --latestversion argument of a restart.
    int GetLatestBuild() const override { return 120; }
    bool AgentNeedsUpdate() override { return m_script.Call("AgentNeedsUpdate"); }
    bool ClientNeedsUpdate() override { return m_script.Call("ClientNeedsUpdate"); }
    bool HasLocalClientVersion() override { return m_script.Call("HasLocalClientVersion"); }
    void ExtractAgent() override { m_script.Call("ExtractAgent"); }
    void ExtractClient() override { m_script.Call("ExtractClient"); }
    bool VerifyExtractedAgent() override { return m_script.Call("VerifyExtractedAgent"); }
    bool VerifyExtractedClient() override { return m_script.Call("VerifyExtractedClient"); }

private:
    Script& m_script;
    std::string m_url = "http://patch.test/setup.mfil";
};

struct Spawned {
    std::string target;
    bool elevate;
    std::string arguments; // the one-line form
};

class FakePlatform : public Bootstrapper::BootstrapPlatform {
public:
    explicit FakePlatform(Script& script) : m_script(script)
    {
        script.defaults.emplace("IsProcessRunningAsAdmin", true);
    }
    bool IsProcessRunningAsAdmin() override { return m_script.Call("IsProcessRunningAsAdmin"); }
    bool CanElevate() override { return m_script.Call("CanElevate"); }
    bool CountOtherInstances(const char*, int& count) override
    {
        // The count is handed out even when the scripted answer is false, so a test can set the
        // two apart.
        count = otherInstances;
        return m_script.Call("CountOtherInstances");
    }
    bool CheckFolderPermissions(const char* path, bool recursive) override
    {
        // The name is built from the role and the depth, such as "Check log" or "Check shared
        // recursive"; the two depths are scripted separately.
        return m_script.Call(std::string("Check ") + Name(path) + (recursive ? " recursive" : ""));
    }
    bool FixFolderPermissions(const char* path, bool recursive) override
    {
        return m_script.Call(std::string("Fix ") + Name(path) + (recursive ? " recursive" : ""));
    }
    bool SpawnBootstrapper(Bootstrapper::LaunchManager& lm, const char* bundlePath, bool elevate) override
    {
        // Arguments are turned into text at once, as they stand at the moment of the start, and
        // before the scripted answer, so a failed start is listed too.
        spawned.push_back({bundlePath, elevate, Bootstrapper::GetCommandLineArguments(lm.GetArguments(), false)});
        return m_script.Call("Spawn");
    }

    // Folders by the role they play, so scripts need not know the paths.
    std::map<std::string, std::string> names;
    int otherInstances = 0;
    std::vector<Spawned> spawned;

private:
    std::string Name(const char* path) const
    {
        // A path without a role is used as it is, so an unexpected folder still shows up in the
        // recorded calls.
        auto n = names.find(path);
        return n == names.end() ? std::string(path) : n->second;
    }
    Script& m_script;
};

} // namespace StageTest
