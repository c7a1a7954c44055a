/*
 * Maps a zone and the fraction done in it to one position on the overall bar, and carries reports
 * and requests between worker and window. Setters store with release and the single-field getters
 * load with acquire, so whoever sees a new value also sees what its writer stored before it. Only
 * the error code and its text can be read as a pair, under the mutex.
 */
#include "BootstrapperLib/UiController.h"

#include "BootstrapperLib/Bootstrap.h"

// Constant-initialized before any code runs, so no controller and no thread
// ever sees it half filled.
const float UiController::progressNumber[k_zoneCount] = {0.05f, 0.25f, 0.30f, 0.35f, 0.60f, 0.65f, 0.95f, 1.0f};

int UiController::ClampZone(int zone)
{
    if (zone < 0)
        return 0;
    if (zone >= k_zoneCount)
        return k_zoneCount - 1;
    return zone;
}

float UiController::OverallProgress(int zone, float fraction)
{
    // Zone 4 at fraction 0.5 runs from 0.35 to 0.60 and gives 0.35 + 0.25 * 0.5 = 0.475.
    zone = ClampZone(zone);
    float end = progressNumber[zone];
    float start = zone == 0 ? 0.0f : progressNumber[zone - 1];
    return start + (end - start) * fraction;
}

const char* UiController::ZoneLabelKey(int zone)
{
    // The zone is not clamped here: 8 gets the default label, while the bar treats it as zone 7.
    switch (zone) {
    case k_zoneDownloadSetup:
        return "Downloading_Setup";
    case k_zoneUnpackSetup:
    case k_zoneExtractAgent:
    case k_zoneUpdateAgent:
    case k_zoneExtractClient:
    case k_zoneUpdateClient:
        return "Updating_Setup";
    case k_zoneLaunchClient:
        return "Launching_Client";
    default:
        return "Checking_Version";
    }
}

GuiController::GuiController() = default;

UiController::ProgressZone GuiController::get_zone()
{
    return static_cast<ProgressZone>(m_zone.load(std::memory_order_acquire));
}

int GuiController::get_state() { return m_state.load(std::memory_order_acquire); }

bool GuiController::isQuitting() { return m_quitting.load(std::memory_order_acquire); }

void GuiController::readyToExit() { m_ready.store(true, std::memory_order_release); }

void GuiController::addError(int code, const char* text)
{
    // The text goes first: whoever sees the code finds its text.
    std::lock_guard<std::mutex> hold(m_errorTextLock);
    // A std::string must not be assigned a null pointer, so null becomes empty text.
    m_errorText = text ? text : "";
    m_errorCode.store(code, std::memory_order_release);
}

std::string GuiController::GetErrorText() const
{
    std::lock_guard<std::mutex> hold(m_errorTextLock);
    return m_errorText;
}

int GuiController::GetError(std::string& text) const
{
    std::lock_guard<std::mutex> hold(m_errorTextLock);
    text = m_errorText;
    // Relaxed is enough: addError stores the code under this same lock.
    return m_errorCode.load(std::memory_order_relaxed);
}

void GuiController::set_progress(ProgressZone zone, float fraction)
{
    int z = ClampZone(zone);
    m_zone.store(z, std::memory_order_release);
    m_progress.store(OverallProgress(z, fraction), std::memory_order_release);
}

void GuiController::setElevating(bool elevating) { m_elevating.store(elevating, std::memory_order_release); }

void GuiController::setForceUpdateUI(bool force) { m_forceUpdateUI.store(force, std::memory_order_release); }

bool GuiController::getElevating() const { return m_elevating.load(std::memory_order_acquire); }

bool GuiController::StartBootstrapper(Bootstrapper::Bootstrap*& worker, GuiController*& controller,
                                      Bootstrapper::LaunchManager& launchManager)
{
    // Both references are filled before the thread starts, so they are set even when this returns
    // false.
    controller = new GuiController();
    worker = new Bootstrapper::Bootstrap(controller, launchManager);
    return worker->runInThread();
}
