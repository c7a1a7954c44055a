// The setup program's shell around a scripted worker, for the window tests:
// the worker's progress moves through the zones; with $CVN_HARNESS_ERROR set
// it reports that error code after $CVN_HARNESS_ERROR_MS; it is ready after
// $CVN_HARNESS_READY_MS (never when unset) or once the user quits.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "GtkUI/Frontend.h"

namespace S = Bootstrapper::Shell;

namespace {

// An empty variable counts as unset. Text that is not a number gives 0 through atol, not the
// fallback.
long EnvMs(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

// The scripted thread writes these values while the shell reads them, hence the atomics. Each
// value is independent; no two are guaranteed to be read from the same step.
class Controller : public S::ControllerView {
public:
    int errorCode() const override { return m_code.load(); }
    std::string errorText() const override { return "The scripted worker failed."; }
    bool ready() const override { return m_ready.load(); }
    bool elevating() const override { return false; }
    bool quitting() const override { return m_quitting.load(); }
    void setQuitting() override { m_quitting = true; }
    int state() const override { return m_state.load(); }
    void setState(int s) override { m_state = s; }
    int zone() const override { return m_zone.load(); }
    float progress() const override { return m_progress.load(); }

    std::atomic<int> m_code{0}, m_state{0}, m_zone{0};
    std::atomic<float> m_progress{0};
    std::atomic<bool> m_ready{false}, m_quitting{false};
};

// The thread starts in the constructor's body, when the controller is already built, and is joined
// before any member is destroyed, so it can use m_c throughout.
class Session : public S::WorkerSession {
public:
    Session()
    {
        m_thread = std::thread([this] {
            // A negative time switches the deadline off, which leaves quitting as the way out of
            // the loop.
            long readyMs = EnvMs("CVN_HARNESS_READY_MS", -1);
            long errorMs = EnvMs("CVN_HARNESS_ERROR_MS", 0);
            int code = int(EnvMs("CVN_HARNESS_ERROR", 0));
            auto start = std::chrono::steady_clock::now();
            for (;;) {
                long ms = long(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
                if (m_c.m_quitting || (readyMs >= 0 && ms >= readyMs))
                    break;
                // Sets the code once and keeps looping: an error does not make the worker ready,
                // so the error page stays until the user quits or the ready time comes.
                if (code && ms >= errorMs && !m_c.m_code)
                    m_c.m_code = code;
                // The zone moves on every second and both values start over after eight. At 9500
                // ms the zone is 9 % 8 = 1 and the progress 1500 / 8000 = 0.1875.
                m_c.m_zone = int(ms / 1000 % 8);
                m_c.m_progress = float(ms % 8000) / 8000.0f;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The thread's last write, so once it is seen the join has next to nothing to wait
            // for.
            m_c.m_ready = true;
        });
    }
    ~Session() override { m_thread.join(); }
    S::ControllerView& controller() override { return m_c; }
    bool waitForExit(uint32_t ms) override
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Polls up to the bound and then reads the flag once more, so a worker that finishes
        // during the last sleep still counts. A bound of 0 just reports the present state.
        while (!m_c.m_ready && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_c.m_ready;
    }

private:
    Controller m_c;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    return S::RunApplication(argc, argv, [](Bootstrapper::LaunchManager&) { return std::make_unique<Session>(); });
}
