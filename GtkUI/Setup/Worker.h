// The setup program's worker as the shell starts it: the crash handler is
// installed first (when the program's own build number can be read), then the
// window controller and the stage machine on the "Setup Worker Thread".
#pragma once

#include <memory>

#include "GtkUI/Shell.h"

namespace Bootstrapper::Shell {

std::unique_ptr<WorkerSession> StartSetupWorker(LaunchManager& launchManager);

} // namespace Bootstrapper::Shell
