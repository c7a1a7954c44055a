// The worker thread's ownership of the stage machine: a worker that outlives
// its Bootstrap object keeps the state it runs on.
#include "BootstrapperLib/Bootstrap.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "BootstrapperLib/BootstrapImpl.h"
#include "BootstrapperLib/UiController.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/Thread.h"

namespace Bootstrapper {

namespace {

// How long the destructor waits for a worker that is still running.
constexpr unsigned k_exitWaitMilliseconds = 3000;

} // namespace

struct Bootstrap::Worker {
    // Owned by the worker block once the thread runs, so a worker that
    // outlives its Bootstrap still has it.
    std::unique_ptr<Impl> impl;
    UiController* ui = nullptr;
    std::mutex lock;
    std::condition_variable signal;
    bool started = false;
    bool done = false;
};

Bootstrap::Bootstrap(UiController* ui, LaunchManager& launchManager) : Bootstrap(ui, launchManager, Seams{}) {}

Bootstrap::Bootstrap(UiController* ui, LaunchManager& launchManager, Seams seams)
    : m_launchManager(&launchManager), m_impl(new Impl(ui, launchManager, std::move(seams))), m_ui(ui),
      m_worker(std::make_shared<Worker>())
{
    m_worker->impl.reset(m_impl);
    m_worker->ui = ui;
}

Bootstrap::~Bootstrap()
{
    bool started;
    {
        std::lock_guard<std::mutex> hold(m_worker->lock);
        started = m_worker->started;
    }
    if (started && !WaitForExit(k_exitWaitMilliseconds))
        gUtilMgr.logReport("The worker is still busy. Leaving it to end with the process.");
    // The last holder of the block deletes the state: this object, or a
    // worker that is still running.
    m_worker.reset();
    gUtilMgr.logReport("Work complete.");
}

unsigned BootstrapProc(void* arg)
{
    auto* handle = static_cast<std::shared_ptr<Bootstrap::Worker>*>(arg);
    std::shared_ptr<Bootstrap::Worker> worker = std::move(*handle);
    delete handle;
    worker->impl->Run();
    gUtilMgr.logReport("Bootstrap::run exited.");
    worker->ui->readyToExit();
    std::lock_guard<std::mutex> hold(worker->lock);
    worker->done = true;
    worker->signal.notify_all();
    return 0;
}

bool Bootstrap::runInThread()
{
    {
        std::lock_guard<std::mutex> hold(m_worker->lock);
        m_worker->started = true;
    }
    auto* handle = new std::shared_ptr<Worker>(m_worker);
    if (Corvenal::Thread::Create(BootstrapProc, handle, "Setup Worker Thread"))
        return true;
    delete handle;
    std::lock_guard<std::mutex> hold(m_worker->lock);
    m_worker->started = false;
    return false;
}

bool Bootstrap::Finished() const
{
    std::lock_guard<std::mutex> hold(m_worker->lock);
    return m_worker->done;
}

bool Bootstrap::WaitForExit(unsigned milliseconds)
{
    std::unique_lock<std::mutex> hold(m_worker->lock);
    return m_worker->signal.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                     [this] { return m_worker->done; });
}

int Bootstrap::GetStage() const { return m_impl->m_stage; }

int Bootstrap::GetRestartReason() const { return m_impl->m_restartReason; }

void Bootstrap::run() { m_impl->Run(); }

void Bootstrap::setup() { m_impl->Setup(); }

bool Bootstrap::ShouldRestart() { return m_impl->ShouldRestart(); }

bool Bootstrap::CheckLogPermissions() { return m_impl->CheckLogPermissions(); }

bool Bootstrap::CheckGatherHallPermissions() { return m_impl->CheckGatherHallPermissions(); }

} // namespace Bootstrapper
