// The two pages as text, for machines without a display. The progress page is
// one line, redrawn in place on a terminal and written again only when it
// changes otherwise; the error page is written once.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "GtkUI/Frontend.h"

namespace Bootstrapper::Shell {

namespace {

// Signals reach the main loop through these two only. The loop clears the flag when it handles it,
// but the number stays, so quitSignal can still report it after the loop has ended.
std::atomic<bool> s_quitSignal{false};
std::atomic<int> s_signalNumber{0};

extern "C" void OnQuitSignal(int signo)
{
    // The number is stored before the flag, so a loop that sees the flag also sees the number.
    // Nothing else is done here because few calls are allowed in a signal handler.
    s_signalNumber.store(signo);
    s_quitSignal.store(true);
}

// The label without the dots and padding that cycle every 500 ms.
std::string StripDots(const std::string& label)
{
    std::string s = label;
    const std::string pad[] = {"\xEF\xBB\xBF", "\xC2\xA0", "."};
    // Repeats until no ending matches. "Loading.." with two spaces and the final mark loses the
    // mark and a space, then a space and a dot, then the last dot. Full stops that belong to the
    // text itself are removed too.
    for (bool again = true; again;) {
        again = false;
        for (const std::string& p : pad)
            if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0) {
                s.resize(s.size() - p.size());
                again = true;
            }
    }
    return s;
}

// Replaces the process's SIGINT and SIGTERM handlers for its lifetime and puts the old ones back
// on destruction, so objects of this class should not overlap unless they are destroyed in reverse
// order.
class TerminalFrontend final : public Frontend {
public:
    TerminalFrontend(FILE* out, int inFd) : m_out(out), m_in(inFd), m_tty(isatty(fileno(out)) != 0)
    {
        struct sigaction sa = {};
        sa.sa_handler = OnQuitSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &m_oldInt);
        sigaction(SIGTERM, &sa, &m_oldTerm);
    }

    ~TerminalFrontend() override
    {
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
    }

    void setTitle(const std::string& title) override { m_title = title; }
    void localizeMenu() override {}
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }

    // May be called from any thread; the function itself runs later, on the thread that is in
    // run().
    void post(std::function<void()> fn) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(std::move(fn));
    }

    void run(const std::function<void()>& tick) override
    {
        m_running = true;
        while (m_running) {
            // The exchange handles a signal once. When quitItem returns true the loop ends at
            // once; otherwise it goes on until terminate clears m_running.
            if (s_quitSignal.exchange(false) && m_handlers.quitItem && m_handlers.quitItem())
                break;
            // Input is read only on the error page. At end of input this holds on every pass, so
            // closeBox may be called more than once.
            if (m_page == 1 && InputEnded() && m_handlers.closeBox)
                m_handlers.closeBox();
            // Posted work runs before the tick, so the tick already sees its effects.
            RunPosted();
            tick();
            // The tick may have called terminate; the sleep is then skipped.
            if (m_running)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Runs what was posted during the last pass, or was still waiting when the quit branch
        // left the loop.
        RunPosted();
    }

    void showProgressPage() override
    {
        // Until this is set, DrawProgress ignores labels and percentages.
        m_page = 0;
        Header();
    }

    void showErrorPage(bool) override
    {
        // Ends the progress line that a terminal may still have open, so the error starts on a
        // line of its own.
        EndLine();
        m_page = 1;
        Header();
    }

    void setProgressLabel(const std::string& text) override
    {
        m_label = text;
        DrawProgress();
    }

    void setProgressBar(float percent) override
    {
        m_percent = percent;
        DrawProgress();
    }

    void setErrorTexts(const std::string& message, const std::string& codeLink) override
    {
        std::fprintf(m_out, "%s\n\n%s\n", message.c_str(), codeLink.c_str());
        // Without an input descriptor InputEnded always returns false, so the prompt would promise
        // something that cannot happen.
        if (m_in >= 0)
            std::fprintf(m_out, "(Press Enter to quit.)\n");
        std::fflush(m_out);
    }

    void closeWindow() override
    {
        EndLine();
        std::fflush(m_out);
    }

    void terminate(bool) override { m_running = false; }
    int quitSignal() const override { return s_signalNumber.load(); }

private:
    void Header()
    {
        if (m_headerShown)
            return;
        m_headerShown = true;
        std::fprintf(m_out, "== %s ==\n", m_title.c_str());
        std::fflush(m_out);
    }

    void DrawProgress()
    {
        if (m_page != 0)
            return;
        // Clamped to 0 to 100, which keeps the bar's length within its cells.
        int pct = int(std::lround(m_percent < 0 ? 0 : m_percent > 100 ? 100 : m_percent));
        constexpr int k_cells = 30;
        // Integer division rounds down: 46 percent gives 46 * 30 / 100 = 13 cells, and 99 gives
        // 29, so the bar is full only at 100.
        std::string bar(size_t(pct * k_cells / 100), '#');
        bar.resize(k_cells, '-');
        if (m_tty) {
            // The carriage return goes back to the start of the line, and the escape sequence
            // clears what a longer previous text left behind.
            std::fprintf(m_out, "\r%s [%s] %3d%%\x1b[K", m_label.c_str(), bar.c_str(), pct);
            m_lineOpen = true;
        } else {
            std::string text = StripDots(m_label);
            // Compared without the cycling dots; otherwise a log file would gain a line every 500
            // ms while nothing had changed.
            if (text == m_lastText && pct == m_lastPct)
                return;
            std::fprintf(m_out, "%s [%s] %3d%%\n", text.c_str(), bar.c_str(), pct);
        }
        m_lastText = StripDots(m_label);
        m_lastPct = pct;
        std::fflush(m_out);
    }

    void EndLine()
    {
        // Set only when drawing on a terminal, so redirected output gets no extra blank line.
        if (m_lineOpen) {
            std::fputc('\n', m_out);
            m_lineOpen = false;
        }
    }

    // A line or the end of input: the user is done with the error page.
    bool InputEnded()
    {
        if (m_in < 0)
            return false;
        struct pollfd p = {m_in, POLLIN, 0};
        // The zero timeout keeps the main loop from blocking. No input and a failed poll both
        // count as not ended.
        if (poll(&p, 1, 0) <= 0)
            return false;
        char buf[256];
        ssize_t n = read(m_in, buf, sizeof(buf));
        // Zero is the end of input; a read error is treated the same way.
        if (n <= 0)
            return true;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n')
                return true;
        // Text without a newline is read and dropped, and the page stays.
        return false;
    }

    void RunPosted()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_posted.empty())
                    return;
                // The function is moved out under the lock but called after its release, so it can
                // call post itself without a deadlock. Whatever it posts is run by this same loop.
                fn = std::move(m_posted.front());
                m_posted.pop_front();
            }
            fn();
        }
    }

    FILE* m_out;
    int m_in;
    bool m_tty;
    bool m_running = false;
    bool m_headerShown = false;
    bool m_lineOpen = false;
    // -1 before any page, 0 for the progress page, 1 for the error page.
    int m_page = -1;
    float m_percent = 0;
    // No clamped percentage equals -1, so the first progress line is always written.
    int m_lastPct = -1;
    std::string m_title;
    std::string m_label;
    std::string m_lastText;
    Handlers m_handlers;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_posted;
    struct sigaction m_oldInt = {};
    struct sigaction m_oldTerm = {};
};

} // namespace

// The stream and the descriptor stay the caller's: they are not closed here and must outlive the
// front end. A negative inFd means there is no input.
std::unique_ptr<Frontend> OpenTerminalFrontend(FILE* out, int inFd)
{
    return std::make_unique<TerminalFrontend>(out, inFd);
}

} // namespace Bootstrapper::Shell
