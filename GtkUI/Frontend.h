// The setup program's window on a toolkit: GTK 3 when a display can be
// opened, else the same two pages rendered as text on the terminal.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "GtkUI/Shell.h"

namespace Bootstrapper::Shell {

class Frontend : public WindowOps {
public:
    // The delegate's answers to the window's requests.
    struct Handlers {
        std::function<bool()> quitItem;  // true: end now; false: deferred
        std::function<void()> closeBox;  // records the quit request
        std::function<void()> helpClicked;
    };

    virtual void setTitle(const std::string& title) = 0;
    // Gives the five menu items their localized titles.
    virtual void localizeMenu() = 0;
    virtual void setHandlers(Handlers handlers) = 0;
    // Runs fn on the main thread, from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // The main loop: tick every millisecond until terminate() ends it.
    virtual void run(const std::function<void()>& tick) = 0;
    // The signal that asked the program to quit, 0 for none.
    virtual int quitSignal() const { return 0; }
};

// Null when no display can be opened.
std::unique_ptr<Frontend> OpenGtkFrontend(int* argc, char*** argv);
// Writes to out; on the error page a line or the end of input on inFd counts
// as the close box. SIGINT and SIGTERM count as the quit item.
std::unique_ptr<Frontend> OpenTerminalFrontend(FILE* out, int inFd);

// Starts the worker and its window controller (after the crash handler).
using WorkerStarter = std::function<std::unique_ptr<WorkerSession>(LaunchManager&)>;

// The whole program after main: the launch manager reads the control file and
// the command line, the language is picked and the window titled, the
// main-thread dispatcher installed, then the 1-ms timer and MacApp, and the
// main loop runs until closing. Returns the exit status (MacApp::exitStatus,
// or 128 plus the signal's number after a quit signal); when the worker
// does not end within the bound, the process ends here without deleting
// what the worker may still touch.
int RunApplication(int argc, char** argv, const WorkerStarter& start);

} // namespace Bootstrapper::Shell
