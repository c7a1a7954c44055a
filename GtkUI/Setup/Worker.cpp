/*
 * Starts the setup worker and gives the shell one object that stands for it. StartSetupWorker
 * prepares the folder locator and the crash handler, then creates the window controller and the
 * worker and starts the worker's thread. On success SetupSession takes ownership of both raw
 * pointers; the shell reads and writes the controller through the session's ControllerFields
 * adapter. A failed start deletes whatever was created and returns null.
 */
#include "GtkUI/Setup/Worker.h"

#include <cstdint>
#include <cstdlib>

#include "BootstrapperLib/ArchiveManager.h"
#include "BootstrapperLib/Bootstrap.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/UiController.h"
#include "Personality/CrashSetup.h"

namespace Bootstrapper::Shell {

namespace {

// Holds only a reference, so it is valid only as long as the controller that SetupSession owns.
class ControllerFields final : public ControllerView {
public:
    explicit ControllerFields(GuiController& c) : m_c(c) {}
    int errorCode() const override { return m_c.GetErrorCode(); }
    std::string errorText() const override { return m_c.GetErrorText(); }
    bool ready() const override { return m_c.IsReady(); }
    bool elevating() const override { return m_c.getElevating(); }
    bool quitting() const override { return m_c.isQuitting(); }
    void setQuitting() override { m_c.SetQuitting(true); }
    int endStatus() const override { return m_c.GetEndStatus(); }
    int state() const override { return m_c.get_state(); }
    void setState(int state) override { m_c.SetState(state); }
    int zone() const override { return m_c.get_zone(); }
    float progress() const override { return m_c.GetProgress(); }
    void refresh() override
    {
        // The hook is fetched anew on each call and may be null, in which case nothing happens.
        if (GuiController::RefreshHook hook = m_c.GetRefreshHook())
            hook(&m_c);
    }

private:
    GuiController& m_c;
};

class SetupSession final : public WorkerSession {
public:
    // Takes ownership of both pointers. The controller must not be null, because m_fields binds a
    // reference to it here.
    SetupSession(Bootstrap* worker, GuiController* controller)
        : m_worker(worker), m_controller(controller), m_fields(*controller)
    {
    }
    ~SetupSession() override
    {
        // The worker goes first because it works with the controller. The shell destroys a session
        // only after waitForExit has returned true, or the thread could still be using both.
        delete m_worker;
        delete m_controller;
    }
    ControllerView& controller() override { return m_fields; }
    bool waitForExit(uint32_t ms) override { return m_worker->WaitForExit(ms); }

private:
    Bootstrap* m_worker;
    GuiController* m_controller;
    ControllerFields m_fields;
};

#ifdef CVN_CRASH_SWITCH
// Only in the test build of the program, for the crash handler's tests
// ($CVN_TEST_WORKER_CRASH): the worker faults on its first question to the
// window.
class FaultingController final : public GuiController {
public:
    bool isQuitting() override
    {
        *static_cast<volatile int*>(Fault()) = 1;
        return GuiController::isQuitting();
    }

private:
    static void* Fault()
    {
        // Volatile makes the compiler read the address at run time, so it cannot see a constant
        // bad pointer and drop the faulting store.
        static volatile uintptr_t address = 0x10;
        return reinterpret_cast<void*>(address);
    }
};
#endif

const char* AgentFolder() { return gLocator.GetAgentDir().c_str(); }

int RunningBuild() { return gLocator.GetRunningSetupBuildNumber(); }

} // namespace

std::unique_ptr<WorkerSession> StartSetupWorker(LaunchManager& launchManager)
{
    // The reporter lies in the agent folder: resolve the folders before the
    // handler is set up, while the worker does not run yet. A disc install
    // keeps its region file inside the installer archive.
    Locator::SetArchiveFileLoader(LoadFileFromArchive);
    gLocator.Initialize();
    SetCrashSetupSources(AgentFolder, RunningBuild);
    InitializeCrashHandler();

    // Both start as null so that the failure path below can delete them however far the start got.
    Bootstrap* worker = nullptr;
    GuiController* controller = nullptr;
    bool started;
#ifdef CVN_CRASH_SWITCH
    const char* crash = std::getenv("CVN_TEST_WORKER_CRASH");
    if (crash && *crash == '1') {
        // The pair is built by hand here because the worker has to be given the derived
        // controller.
        controller = new FaultingController();
        worker = new Bootstrap(controller, launchManager);
        started = worker->runInThread();
    } else {
        started = GuiController::StartBootstrapper(worker, controller, launchManager);
    }
#else
    started = GuiController::StartBootstrapper(worker, controller, launchManager);
#endif
    if (!started) {
        delete worker;
        delete controller;
        return nullptr;
    }
    return std::make_unique<SetupSession>(worker, controller);
}

} // namespace Bootstrapper::Shell
