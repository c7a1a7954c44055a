#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BootstrapperLib/LaunchManager.h"
#include "BootstrapperLib/Locator.h"
#include "Corvenal/Time.h"
#include "Corvenal/URL/URL.h"
#include "GtkUI/Frontend.h"
#include "Localization/Localization.h"
#include "Platform/Launch.h"

namespace Bootstrapper::Shell {

namespace {

// How long termination waits for the worker to report that it is done.
constexpr uint32_t k_workerBoundMs = 3000;

} // namespace

int RunApplication(int argc, char** argv, const WorkerStarter& start)
{
    // The toolkit may take its own options out of the vector it is given;
    // the launch options and the language are read from the whole one.
    std::vector<std::string> kept(argv, argv + argc);
    std::vector<const char*> args;
    for (const std::string& a : kept)
        args.push_back(a.c_str());

    ApplyDisplayOptions(int(args.size()), args.data());
    std::unique_ptr<Frontend> frontend = OpenGtkFrontend(&argc, &argv);
    if (!frontend)
        frontend = OpenTerminalFrontend(stdout, STDIN_FILENO);

    auto launchManager = std::make_unique<LaunchManager>();
    launchManager->processCommandLineArgs(int(args.size()), args.data());
    // Read once here: the worker owns the path resolver once it runs.
    const std::string region = gLocator.GetRegion().c_str();
    PickLanguage(int(args.size()), args.data(), region);
    frontend->setTitle(Localization::GetUIString("WindowTitle_Q7Setup"));
    frontend->localizeMenu();

    Frontend* fe = frontend.get();
    Platform::SetMainThreadDispatcher([fe](std::function<void()> fn) { fe->post(std::move(fn)); });

    auto app = std::make_unique<MacApp>([] { return uint32_t(Corvenal::Time::Milliseconds()); }, *frontend,
                                        [&] { return start(*launchManager); });
    MacApp* a = app.get();
    frontend->setHandlers({
        [a] { return a->shouldTerminate(); },
        [a] { a->windowShouldClose(); },
        [a, region] { Corvenal::URL::LaunchURL(a->helpUrl(region).c_str()); },
    });
    if (!a->started()) {
        std::fprintf(stderr, "The setup worker could not be started.\n");
        Platform::SetMainThreadDispatcher({});
        return 1;
    }
    frontend->run([a] { a->tick(); });
    int status = a->exitStatus();
    if (int signo = frontend->quitSignal())
        status = 128 + signo;

    // Exit callbacks arriving from now on run where they are reaped.
    Platform::SetMainThreadDispatcher({});
    bool done = app->finish(k_workerBoundMs);
    if (!done) {
        // The worker still runs: neither its objects nor the process-wide ones
        // it uses may be destroyed, so no destructor runs from here on.
        std::fflush(nullptr);
        _exit(status);
    }
    app.reset();
    launchManager.reset();
    frontend.reset();
    return status;
}

} // namespace Bootstrapper::Shell
