/*
 * Runs the setup window as a state machine over the controller's state field. Each tick, process
 * makes at most one state change from the worker's error, ready and quit fields, and update then
 * refreshes the page of the resulting state. Quit requests are only recorded with their time;
 * process acts on them later and ends the main loop from the closing state. Without a session the
 * ticks do nothing and the exit status is 1. The free functions build the label, error and
 * language texts.
 */
#include "GtkUI/Shell.h"

#include <strings.h>

#include <cctype>

#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/UiController.h"
#include "Localization/Localization.h"

namespace Bootstrapper::Shell {

namespace L = Bootstrapper::Localization;

const MenuTitle k_menuTitles[5] = {
    {"Menu_About", "About Bootstrapper"}, {"Menu_Hide", "Hide Bootstrapper"}, {"Menu_HideOthers", "Hide Others"},
    {"Menu_ShowAll", "Show All"},         {"Menu_Quit", "Quit Bootstrapper"},
};

MacApp::MacApp(Clock clock, WindowOps& window, const std::function<std::unique_ptr<WorkerSession>()>& start)
    : m_clock(std::move(clock)), m_window(window)
{
    // Taken before start(), so the time spent starting the worker counts towards the delay before
    // the progress page.
    m_startTime = m_clock();
    m_session = start();
    if (m_session)
        m_session->controller().setState(k_stateStarting);
}

MacApp::~MacApp() = default;

void MacApp::process()
{
    if (!m_session)
        return;
    ControllerView& c = m_session->controller();
    uint32_t now = m_clock();
    switch (c.state()) {
    case k_stateStarting:
        // Error and ready are tested before the delay, so a run that ends within a second never
        // shows the progress page. A quit request is not looked at in this state; it takes effect
        // in a later one.
        if (c.errorCode() != 0) {
            // Must come before setState: showErrorUi reads the old state to tell whether this is
            // the window's first page.
            showErrorUi();
            c.setState(k_stateError);
        } else if (c.ready()) {
            c.setState(k_stateClosing);
        } else if (uint32_t(now - m_startTime) > 999 && !c.elevating()) {
            // The unsigned difference survives the clock's wrap: start 4294967000 and now 704 give
            // 1000, which passes. While elevating is set the page is held back.
            showProgressUi();
            c.setState(k_stateProgress);
        }
        break;
    case k_stateProgress:
        // After a quit request the worker has a second to finish. An error within that second
        // still switches to the error page, which closes on the next tick because quitting is
        // already set.
        if (c.quitting() && uint32_t(now - m_quitTime) > 999) {
            c.setState(k_stateClosing);
        } else if (c.errorCode() != 0) {
            showErrorUi();
            c.setState(k_stateError);
        } else if (c.ready()) {
            c.setState(k_stateClosing);
        }
        break;
    case k_stateError:
        if (c.quitting())
            c.setState(k_stateClosing);
        break;
    // Reached on the tick after the state was set, since each call runs one case.
    case k_stateClosing:
        // Closing happens once; the main loop ends on the first pass.
        if (!m_closed) {
            m_window.closeWindow();
            m_closed = true;
            m_window.terminate(m_replyPending);
        }
        break;
    default:
        break;
    }
    c.refresh();
}

void MacApp::update()
{
    if (!m_session)
        return;
    switch (m_session->controller().state()) {
    case k_stateProgress:
        updateProgress();
        break;
    case k_stateError:
        updateError();
        break;
    default:
        break;
    }
}

void MacApp::updateProgress()
{
    ControllerView& c = m_session->controller();
    m_window.setProgressLabel(ProgressLabel(L::GetUIString(UiController::ZoneLabelKey(c.zone())), m_clock()));
    float bar = c.progress() * 100.0f;
    // The exact comparison works because an unchanged progress gives the same product. The initial
    // -1 lets a first value of 0 through.
    if (bar != m_lastBar) {
        m_lastBar = bar;
        m_window.setProgressBar(bar);
    }
}

void MacApp::updateError()
{
    ControllerView& c = m_session->controller();
    int code = c.errorCode();
    // This runs on every tick of the error page; the early return keeps the texts from being set
    // again for the same code.
    if (code == m_lastError)
        return;
    m_lastError = code;
    std::string message = FillPlaceholder(L::GetUIString("Error"), c.errorText());
    std::string link = FillPlaceholder(L::GetUIString("ErrorCode"), ErrorIdentifier(code));
    m_window.setErrorTexts(message, link);
}

void MacApp::showProgressUi() { m_window.showProgressPage(); }

void MacApp::showErrorUi() { m_window.showErrorPage(m_session->controller().state() == k_stateStarting); }

bool MacApp::shouldTerminate()
{
    if (m_closed || !m_session)
        return true;
    // Each new request restarts the one-second wait in process.
    m_quitTime = m_clock();
    m_session->controller().setQuitting();
    m_replyPending = true;
    return false;
}

void MacApp::windowShouldClose()
{
    if (!m_session)
        return;
    m_quitTime = m_clock();
    m_session->controller().setQuitting();
}

std::string MacApp::helpUrl(const std::string& region) const
{
    int code = m_session ? m_session->controller().errorCode() : 0;
    return GetErrorUrl(region.c_str(), ErrorIdentifier(code));
}

int MacApp::exitStatus()
{
    if (!m_session)
        return 1;
    ControllerView& c = m_session->controller();
    int code = c.errorCode();
    // Shells give 126 and above meanings of their own, so only 1 to 125 pass unchanged: code 42
    // exits with 42, code 300 with 1. An error outranks a quit request.
    if (code != 0)
        return code > 0 && code < 126 ? code : 1;
    if (c.quitting())
        return 1;
    int end = c.endStatus();
    return end >= 0 && end < 126 ? end : 1;
}

// Both outcomes leave m_session empty, so exitStatus has to be asked first; afterwards it would
// return 1 for any run. controller() must not be called after this either.
bool MacApp::finish(uint32_t boundMs)
{
    if (!m_session)
        return true;
    if (!m_session->waitForExit(boundMs)) {
        // The worker still runs: its objects must outlive this one.
        (void)m_session.release();
        return false;
    }
    m_session.reset();
    return true;
}

std::string ProgressLabel(const std::string& text, uint32_t now)
{
    // At 600 ms, 600 / 500 % 4 is 1, so n is 2: two full stops and two spaces. At 1700 ms n is 4
    // and no space follows. The total stays at four characters.
    int n = int(now / 500 % 4) + 1;
    std::string out = text;
    out.append(size_t(n), '.');
    for (int i = 0; i < 4 - n; ++i)
        out += "\xC2\xA0";
    // StripDots in the terminal front end removes this same ending, so a change here needs one
    // there.
    out += "\xEF\xBB\xBF";
    return out;
}

std::string FillPlaceholder(const std::string& templ, const std::string& value)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        // The search runs over the template and not the output, so a "%s" inside value is copied
        // as it is and never expanded again.
        size_t hit = templ.find("%s", pos);
        if (hit == std::string::npos)
            break;
        out.append(templ, pos, hit - pos);
        out += value;
        pos = hit + 2;
    }
    out.append(templ, pos, std::string::npos);
    return out;
}

const char* ErrorIdentifier(int code)
{
    // Code 0, negative codes and codes past the table all use row 1, which keeps the index within
    // bounds.
    if (code < 1 || code >= Error::k_errorCount)
        code = 1;
    return Error::errors[code].identifier;
}

bool FindLanguageArgument(int argc, const char* const* argv, std::string& language)
{
    bool found = false;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        std::string lower = arg;
        // The cast matters for bytes above 127: a negative char other than EOF is undefined for
        // tolower.
        for (char& ch : lower)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("--lang") == std::string::npos)
            continue;
        // Taken from arg and not lower, so the value keeps its case: "--LANG=de_DE" gives "de_DE".
        // "--lang=" gives an empty string but still counts as found.
        size_t eq = arg.find('=');
        language = eq == std::string::npos ? arg : arg.substr(eq + 1);
        found = true;
    }
    return found;
}

void PickLanguage(int argc, const char* const* argv, const std::string& region)
{
    std::string language;
    // An empty language, as from "--lang=", falls back to the region.
    if (FindLanguageArgument(argc, argv, language) && !language.empty())
        L::SetActiveTable(language.c_str());
    else
        L::SetActiveTable(region.c_str());
}

} // namespace Bootstrapper::Shell
