// The worker side of the setup program: a fixed list of stages run one per
// pass on the thread "Setup Worker Thread", each with its recovery, until the
// last stage has passed or the window reports that the user is quitting.
// What escapes reaches the window as an error code and a text.
#pragma once

#include <memory>
#include <string>

class UiController;

namespace Bootstrapper {

class AgentManager;
class UpdateHandler;
class LaunchManager;

enum BootstrapStage {
    k_stageCheckPermissions = 0,
    k_stageCheckRunningInstance = 1,
    k_stageCheckElevation = 2,
    k_stageUpdateBootstrapper = 3,
    k_stageTriggerRestart = 4,
    k_stageExtractAgent = 5,
    k_stageStartAgent = 6,
    k_stageUpdateAgent = 7,
    k_stageCheckClient = 8,
    k_stageExtractClient = 9,
    k_stageInstallClient = 10,
    k_stageUpdateClient = 11,
    k_stageLaunchClient = 12,
    k_stageFinished = 13,
};

// What TRIGGER_RESTART does.
enum RestartReason {
    k_restartInstalled = 0,          // run the installed copy
    k_restartPatchOriginal = 1,      // have the original copy patch itself
    k_restartFixPermissions = 2,     // elevated, with a permission repair
    k_restartElevated = 3,
};

// The stage's name as the log shows it ("UNKNOWN" outside 0 to 12).
const char* StageName(int stage);

// The platform facts and actions the stage machine depends on. Tests replace
// them; the defaults ask the platform.
class BootstrapPlatform {
public:
    virtual ~BootstrapPlatform() = default;
    virtual bool IsProcessRunningAsAdmin();
    virtual bool CanElevate();
    // The number of other running copies of the module; false when the
    // process list cannot be read.
    virtual bool CountOtherInstances(const char* moduleName, int& count);
    virtual bool CheckFolderPermissions(const char* path, bool recursive);
    virtual bool FixFolderPermissions(const char* path, bool recursive);
    // Starts another copy with the launch manager's options.
    virtual bool SpawnBootstrapper(LaunchManager& launchManager, const char* bundlePath, bool elevate);
};

class Bootstrap {
public:
    // Replacements for tests; an empty member keeps the production object.
    struct Seams {
        std::unique_ptr<AgentManager> agentManager;
        std::unique_ptr<UpdateHandler> updateHandler;
        std::unique_ptr<BootstrapPlatform> platform;
    };

    Bootstrap(UiController* ui, LaunchManager& launchManager);
    Bootstrap(UiController* ui, LaunchManager& launchManager, Seams seams);
    // Waits (bounded) for a started worker to end. A worker that has not
    // ended keeps its own state alive; it still uses the window interface and
    // the launch manager, so the caller must then leave those alive too (the
    // process is ending). Logs "Work complete.". The usual end:
    //     bool done = worker->WaitForExit(ms);
    //     delete worker;
    //     if (done) delete controller;
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // Starts run() on the detached worker thread "Setup Worker Thread".
    bool runInThread();
    // The whole worker; never throws.
    void run();
    // Opens the setup log, quiets the core's logs unless --debug, honours --error.
    void setup();

    // Start-up permission checks. Each may schedule TRIGGER_RESTART with
    // reason 2; the result says whether it did.
    bool ShouldRestart();
    bool CheckLogPermissions();
    bool CheckGatherHallPermissions();

    // The worker thread has called readyToExit() and touches nothing more.
    bool Finished() const;
    bool WaitForExit(unsigned milliseconds);

    // For tests: the stage to run next and the restart reason.
    int GetStage() const;
    int GetRestartReason() const;

    class Impl;
    // What the worker thread shares with this object: the state and the
    // signal of its end.
    struct Worker;

private:
    LaunchManager* m_launchManager;
    Impl* m_impl;
    UiController* m_ui;
    std::shared_ptr<Worker> m_worker;
};

// The worker's entry (arg: the shared worker state): run(), "Bootstrap::run
// exited.", readyToExit().
unsigned BootstrapProc(void* arg);

// Counts processes other than this one (param points at an int).
void ListCallback(const char* bundlePath, unsigned long pid, void* param);

} // namespace Bootstrapper
