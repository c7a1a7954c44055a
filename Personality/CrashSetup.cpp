/*
 * Gathers the setup program's version, build and reporter folder and hands them to the core's
 * crash handler. The folder and build come from two replaceable functions, called while the
 * configuration is built, so SetCrashSetupSources has to run before InitializeCrashHandler to have
 * an effect.
 */
#include "Personality/CrashSetup.h"

#include "Corvenal/Process.h"
#include "Shared/Version/FileVersion.h"

#include <atomic>

namespace Bootstrapper {

namespace {

const char* NoAgentFolder()
{
    return "";
}

int BuildOfRunningBundle()
{
    char path[1024];
    int parts[4] = {};
    // An unreadable path or version gives build 0 instead of an error.
    if (!Corvenal::Process::GetProcessPath(path, sizeof(path)) || !FileVersion(path, parts))
        return 0;
    return parts[3];
}

// Atomic, so a source can be replaced while another thread loads it; the two are still swapped one
// after the other, not as a pair.
std::atomic<AgentFolderSource> g_agentFolder{NoAgentFolder};
std::atomic<RunningBuildSource> g_runningBuild{BuildOfRunningBundle};

} // namespace

int GetProductId()
{
    return Corvenal::Debug::BuildProductId(15, 0);
}

void SetCrashSetupSources(AgentFolderSource agentFolder, RunningBuildSource runningBuild)
{
    g_agentFolder = agentFolder ? agentFolder : NoAgentFolder;
    g_runningBuild = runningBuild ? runningBuild : BuildOfRunningBundle;
}

void SetErrorReporter(Corvenal::Debug::CrashHandlerConfig& config)
{
    const char* names[] = {"Error Reporter.app", "Error Reporter D.app"};
    Corvenal::Debug::SetErrorReporter(config, names, 2, g_agentFolder.load()());
}

bool InitializeCrashHandler()
{
    char path[1024];
    Version::Quad version;
    if (!Corvenal::Process::GetProcessPath(path, sizeof(path)) || !Version::FileVersion(path, &version) ||
        !version.IsOK())
        return false;
    Corvenal::Debug::CrashHandlerConfig config;
    Corvenal::Debug::GetDefaultCrashHandlerConfig(config, "Corvenal Setup", GetProductId(), g_runningBuild.load()());
    // Goes between the defaults and the installation, because it edits the configuration that is
    // then installed.
    SetErrorReporter(config);
    Corvenal::Debug::InitializeCrashHandler(config);
    return true;
}

} // namespace Bootstrapper
