// The setup window's behaviour, apart from any toolkit: the small state
// machine that the 1-ms timer drives (starting, progress page, error page,
// closing), the texts of the two pages, the language choice and the menu
// titles. The toolkit side (GTK or the terminal) supplies WindowOps; the
// worker's window controller is seen through ControllerView.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Bootstrapper {
class LaunchManager;
}

namespace Bootstrapper::Shell {

enum WindowState { k_stateNone = 0, k_stateStarting = 1, k_stateProgress = 2, k_stateError = 3, k_stateClosing = 4 };

// The fields of the window controller that the timer reads and writes. The
// worker writes the others (zone, progress, error, ready, elevating).
class ControllerView {
public:
    virtual ~ControllerView() = default;
    virtual int errorCode() const = 0;
    virtual std::string errorText() const = 0;
    virtual bool ready() const = 0;
    virtual bool elevating() const = 0;
    virtual bool quitting() const = 0;
    virtual void setQuitting() = 0;
    // The exit status of a run that ended without an error page (0: done).
    virtual int endStatus() const { return 0; }
    virtual int state() const = 0;
    virtual void setState(int state) = 0;
    virtual int zone() const = 0;
    virtual float progress() const = 0; // 0 to 1 overall
    // The controller's extra refresh hook, called after every state step.
    virtual void refresh() {}
};

// What the state machine asks of the window.
class WindowOps {
public:
    virtual ~WindowOps() = default;
    // Activates the program, selects page 0, centres the window, brings it to the front.
    virtual void showProgressPage() = 0;
    // Selects page 1; centres and raises only when firstShow.
    virtual void showErrorPage(bool firstShow) = 0;
    virtual void setProgressLabel(const std::string& text) = 0;
    virtual void setProgressBar(float percent) = 0;
    virtual void setErrorTexts(const std::string& message, const std::string& codeLink) = 0;
    virtual void closeWindow() = 0;
    // Ends the main loop; answerPending: a deferred quit request is answered.
    virtual void terminate(bool answerPending) = 0;
};

using Clock = std::function<uint32_t()>; // monotonic milliseconds, wrapping

// The worker and its window controller as the shell holds them.
class WorkerSession {
public:
    virtual ~WorkerSession() = default; // deletes the worker object, then the controller
    virtual ControllerView& controller() = 0;
    // Waits up to ms for the worker thread to be done with its objects.
    virtual bool waitForExit(uint32_t ms) = 0;
};

class MacApp {
public:
    // Notes the start time, then start() installs the crash handler and starts
    // the worker; the controller's state becomes starting.
    MacApp(Clock clock, WindowOps& window, const std::function<std::unique_ptr<WorkerSession>()>& start);
    ~MacApp();
    MacApp(const MacApp&) = delete;
    MacApp& operator=(const MacApp&) = delete;

    // One timer tick: the state step, then the page refresh.
    void tick()
    {
        process();
        update();
    }
    void process();
    void update();

    // The quit item: true when the program may end at once (the window is
    // closed); else the request is recorded and answered on closing.
    bool shouldTerminate();
    // The close box: records the request; the window stays until closing.
    void windowShouldClose();
    // The help link of the error shown: the region's help address for the row's identifier.
    std::string helpUrl(const std::string& region) const;

    // How the run ended, as the process's exit status: the error code shown
    // (1 when it does not fit a status), 1 when the user quit before the end,
    // else the worker's end status: 0 when it finished (the client launched,
    // or nothing to do), 1 when a check it needed could not be made.
    int exitStatus();

    bool closed() const { return m_closed; }
    bool started() const { return m_session != nullptr; }
    ControllerView& controller() { return m_session->controller(); }

    // Waits up to boundMs for the worker to end. True: the worker no longer
    // touches its objects and they are deleted with this object. False: they
    // are left alone (the caller ends the process without deleting anything
    // the worker may still use).
    bool finish(uint32_t boundMs);

private:
    void updateProgress();
    void updateError();
    void showProgressUi();
    void showErrorUi();

    Clock m_clock;
    WindowOps& m_window;
    std::unique_ptr<WorkerSession> m_session;
    uint32_t m_startTime = 0;
    uint32_t m_quitTime = 0;
    int m_lastError = -1;
    float m_lastBar = -1;
    bool m_replyPending = false;
    bool m_closed = false;
};

// The progress label: the zone's text, n full stops and 4 - n no-break
// spaces (n = now / 500 mod 4 + 1), then a zero-width no-break space.
std::string ProgressLabel(const std::string& text, uint32_t now);
// Every "%s" of the template replaced by value; nothing else is interpreted.
std::string FillPlaceholder(const std::string& templ, const std::string& value);
// The error table row's identifier for a code (the generic row for unknown codes).
const char* ErrorIdentifier(int code);

// The language argument: the text after the first '=' of the last argument
// (argv[0] included) that contains "--lang" in any case, the whole argument
// when it has none. False when no argument names one.
bool FindLanguageArgument(int argc, const char* const* argv, std::string& language);
// Picks the active table: the argument's language, else the region.
void PickLanguage(int argc, const char* const* argv, const std::string& region);

// The five menu items: localization key and the default title they are found by.
struct MenuTitle {
    const char* key;
    const char* defaultTitle;
};
extern const MenuTitle k_menuTitles[5];

} // namespace Bootstrapper::Shell
