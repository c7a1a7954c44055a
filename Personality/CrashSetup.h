// The set-up of the core's crash handler for the setup program.
#pragma once

#include "Corvenal/CrashHandler.h"

namespace Bootstrapper {

// BuildProductId(15, 0).
int GetProductId();

// Where the set-up finds the agent folder (the reporter's folder) and the
// running setup build; the setup program points them at its path resolver.
// By default the agent folder is empty (no reporter) and the build is the
// fourth part of the running bundle's version. Null restores a default.
using AgentFolderSource = const char* (*)();
using RunningBuildSource = int (*)();
void SetCrashSetupSources(AgentFolderSource agentFolder, RunningBuildSource runningBuild);

// The reporter is the first of "Error Reporter.app" and "Error Reporter D.app"
// in the agent folder.
void SetErrorReporter(Corvenal::Debug::CrashHandlerConfig& config);

// Installs the crash handler when the running bundle's four-part version can
// be read; false when it was not installed.
bool InitializeCrashHandler();

} // namespace Bootstrapper
