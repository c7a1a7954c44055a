// The one channel between the worker thread that runs the stage machine and
// the window the main thread shows. The worker reports the progress zone and
// the fraction done in it, posts an error, says that it is elevating and at
// last that it is ready to exit; it asks whether the user is quitting. The
// window's timer reads the same fields and writes the quit request and the
// window state.
//
// Each field has one writer. The numeric fields are atomics; the error text is
// handed over under a mutex and stored before the error code, so a reader
// that sees a code also sees its text.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace Bootstrapper {
class Bootstrap;
class LaunchManager;
} // namespace Bootstrapper

class UiController {
public:
    enum ProgressZone : int {
        k_zoneCheckVersion = 0,
        k_zoneDownloadSetup = 1,
        k_zoneUnpackSetup = 2,
        k_zoneExtractAgent = 3,
        k_zoneUpdateAgent = 4,
        k_zoneExtractClient = 5,
        k_zoneUpdateClient = 6,
        k_zoneLaunchClient = 7,
        k_zoneCount = 8,
    };

    enum State {
        k_stateNone = 0,
        k_stateStarting = 1,
        k_stateProgress = 2,
        k_stateError = 3,
        k_stateClosing = 4,
    };

    UiController() = default;
    virtual ~UiController() = default;
    UiController(const UiController&) = delete;
    UiController& operator=(const UiController&) = delete;

    virtual ProgressZone get_zone() { return k_zoneCheckVersion; }
    virtual int get_state() { return k_stateNone; }
    virtual bool isQuitting() { return false; }
    virtual void readyToExit() {}
    virtual void addError(int, const char*) {}
    // A run that ends without an error page because a check could not be
    // made: the process's exit status (0 unless this was set).
    virtual void setEndStatus(int) {}
    virtual void set_progress(ProgressZone zone, float fraction) = 0;
    virtual void setElevating(bool elevating) = 0;
    virtual void setForceUpdateUI(bool force) = 0;
    virtual bool getElevating() const = 0;

    // The end of each zone on the overall bar (0 to 1); a zone starts where
    // the one before it ends.
    static const float progressNumber[k_zoneCount];

    // The zone clamped to 0..7, so an out-of-range value can never index past
    // the table.
    static int ClampZone(int zone);
    // start + (end - start) * fraction; the fraction is not clamped.
    static float OverallProgress(int zone, float fraction);
    // The localization key of the progress label of a zone.
    static const char* ZoneLabelKey(int zone);
};

class GuiController : public UiController {
public:
    using RefreshHook = void (*)(GuiController*);

    GuiController();
    ~GuiController() override = default;

    ProgressZone get_zone() override;
    int get_state() override;
    bool isQuitting() override;
    void readyToExit() override;
    void addError(int code, const char* text) override;
    void setEndStatus(int status) override { m_endStatus.store(status, std::memory_order_release); }
    void set_progress(ProgressZone zone, float fraction) override;
    void setElevating(bool elevating) override;
    void setForceUpdateUI(bool force) override;
    bool getElevating() const override;

    // Creates the controller, then the worker over it, stores both and starts
    // the worker thread; returns whether the thread started.
    static bool StartBootstrapper(Bootstrapper::Bootstrap*& worker, GuiController*& controller,
                                  Bootstrapper::LaunchManager& launchManager);

    // The window side (main thread).
    float GetProgress() const { return m_progress.load(std::memory_order_acquire); }
    int GetErrorCode() const { return m_errorCode.load(std::memory_order_acquire); }
    // A copy of the error text posted with the current error code.
    std::string GetErrorText() const;
    // The error code and its text, read as one pair.
    int GetError(std::string& text) const;
    bool IsReady() const { return m_ready.load(std::memory_order_acquire); }
    int GetEndStatus() const { return m_endStatus.load(std::memory_order_acquire); }
    void SetState(int state) { m_state.store(state, std::memory_order_release); }
    void SetQuitting(bool quitting) { m_quitting.store(quitting, std::memory_order_release); }
    bool GetForceUpdateUI() const { return m_forceUpdateUI.load(std::memory_order_acquire); }
    RefreshHook GetRefreshHook() const { return m_refreshHook.load(std::memory_order_acquire); }
    void SetRefreshHook(RefreshHook hook) { m_refreshHook.store(hook, std::memory_order_release); }

private:
    std::atomic<int> m_zone{0};
    std::atomic<float> m_progress{0.0f};
    std::atomic<int> m_errorCode{0};
    std::atomic<int> m_endStatus{0};
    mutable std::mutex m_errorTextLock;
    std::string m_errorText;
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_state{k_stateNone};
    std::atomic<bool> m_quitting{false};
    std::atomic<RefreshHook> m_refreshHook{nullptr};
    std::atomic<bool> m_elevating{false};
    std::atomic<bool> m_forceUpdateUI{false};
};

namespace Bootstrapper {

// The worker's calls on a window that may be absent (nullptr).
inline void Progress(UiController* ui, UiController::ProgressZone zone, float fraction)
{
    if (ui)
        ui->set_progress(zone, fraction);
}

inline bool Quitting(UiController* ui) { return ui && ui->isQuitting(); }

} // namespace Bootstrapper
