// The window's state machine and page texts, driven by a fake clock, a fake
// window and a fake controller.
#include <gtest/gtest.h>

#include "BootstrapperLib/BootstrapperException.h"
#include "GtkUI/Shell.h"
#include "Localization/Localization.h"

namespace S = Bootstrapper::Shell;
namespace L = Bootstrapper::Localization;

namespace {

// The tests write these fields between ticks to script the worker. They read back st, isQuitting
// and refreshes, which change through calls on the interface.
struct FakeController : S::ControllerView {
    int code = 0;
    std::string text;
    bool isReady = false, isElevating = false, isQuitting = false;
    int end = 0;
    int st = 0, zn = 0;
    float prog = 0;
    int refreshes = 0;

    int errorCode() const override { return code; }
    std::string errorText() const override { return text; }
    bool ready() const override { return isReady; }
    bool elevating() const override { return isElevating; }
    bool quitting() const override { return isQuitting; }
    void setQuitting() override { isQuitting = true; }
    int endStatus() const override { return end; }
    int state() const override { return st; }
    void setState(int s) override { st = s; }
    int zone() const override { return zn; }
    float progress() const override { return prog; }
    void refresh() override { ++refreshes; }
};

// The flag lives outside the session so that a test can still read it once the session is gone. It
// must therefore outlive the session, whose destructor writes through the pointer.
struct FakeSession : S::WorkerSession {
    FakeController c;
    bool* deleted;
    explicit FakeSession(bool* d) : deleted(d) {}
    ~FakeSession() override { *deleted = true; }
    S::ControllerView& controller() override { return c; }
    // Answers at once instead of waiting, so no test sleeps. The lambda holds this, so a session
    // must stay where it was built; a test may put another function in its place.
    std::function<bool(uint32_t)> wait = [this](uint32_t) { return c.isReady; };
    bool waitForExit(uint32_t ms) override { return wait(ms); }
};

// Page changes, error texts and closing go into calls in the order they happen. The label and the
// bar are kept apart, so their updates do not disturb the comparisons of that order.
struct FakeWindow : S::WindowOps {
    std::vector<std::string> calls;
    std::string label, message, link;
    std::vector<float> bars;
    void showProgressPage() override { calls.push_back("progress"); }
    void showErrorPage(bool first) override { calls.push_back(first ? "error+centre" : "error"); }
    void setProgressLabel(const std::string& t) override { label = t; }
    void setProgressBar(float p) override { bars.push_back(p); }
    void setErrorTexts(const std::string& m, const std::string& l) override
    {
        message = m;
        link = l;
        calls.push_back("texts");
    }
    void closeWindow() override { calls.push_back("close"); }
    void terminate(bool pending) override { calls.push_back(pending ? "terminate-reply" : "terminate"); }
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        L::SetActiveTable("enUS");
        // The factory runs while MacApp is being built, so c() is usable before the first tick.
        // The app owns the session; the raw pointer is kept so that tests can reach the fake
        // behind it.
        app = std::make_unique<S::MacApp>([this] { return now; }, window, [this] {
            auto s = std::make_unique<FakeSession>(&deleted);
            session = s.get();
            return s;
        });
    }
    // Moves the clock and runs exactly one tick. Closing takes more than one tick, so tests call
    // this repeatedly, even when the time itself no longer matters.
    void At(uint32_t t)
    {
        now = t;
        app->tick();
    }
    FakeController& c() { return session->c; }

    // MacApp takes its start time from this value when it is built. The first second is thus still
    // running at 5999 and over at 6000.
    uint32_t now = 5000;
    bool deleted = false;
    FakeWindow window;
    FakeSession* session = nullptr;
    // Declared last so that it is destroyed first, while the clock, the window and the deleted
    // flag that it and its session refer to still exist.
    std::unique_ptr<S::MacApp> app;
};

TEST_F(ShellTest, ProgressPageAfterOneSecondThenClosesWhenReady)
{
    EXPECT_EQ(c().st, S::k_stateStarting);
    At(5999);
    EXPECT_EQ(c().st, S::k_stateStarting);
    EXPECT_TRUE(window.calls.empty());
    c().zn = 4;
    // The controller gives a fraction and the bar takes a percentage: 0.475 must arrive as 47.5.
    c().prog = 0.475f;
    At(6000);
    EXPECT_EQ(c().st, S::k_stateProgress);
    EXPECT_EQ(window.calls, std::vector<std::string>{"progress"});
    // A prefix test: rfind from position 0 gives 0 only if the label starts with the text. What
    // follows it are dots that depend on the time.
    EXPECT_EQ(window.label.rfind(L::GetUIString("Updating_Setup"), 0), 0u);
    ASSERT_EQ(window.bars.size(), 1u);
    EXPECT_FLOAT_EQ(window.bars[0], 47.5f);
    At(6001); // same value: the bar is left alone
    EXPECT_EQ(window.bars.size(), 1u);
    c().isReady = true;
    At(6002);
    EXPECT_EQ(c().st, S::k_stateClosing);
    At(6003);
    At(6004);
    // This is the plain "terminate", as nobody had asked shouldTerminate before the window closed
    // and no answer is owed.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"progress", "close", "terminate"}));
    EXPECT_TRUE(app->closed());
    EXPECT_TRUE(app->shouldTerminate());
    // Six ticks have run by now; the bound asks for at least five refreshes among them.
    EXPECT_GE(c().refreshes, 5);
}

TEST_F(ShellTest, ErrorFirstShowsCentredErrorPageWithoutProgressPage)
{
    c().code = 5;
    c().text = "100% of %s and %d";
    // One millisecond after the start: an error does not wait for the first second to pass.
    At(5001);
    EXPECT_EQ(c().st, S::k_stateError);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"error+centre", "texts"}));
    // The error text goes in as it stands: no format is applied to it or around it.
    std::string expected = L::GetUIString("Error");
    // Fills the first %s of the table's text. The %s inside the inserted text stays, as the window
    // must show it.
    expected.replace(expected.find("%s"), 2, c().text);
    EXPECT_EQ(window.message, expected);
    EXPECT_NE(window.link.find(Bootstrapper::Error::errors[5].identifier), std::string::npos);
    At(5002); // the same code sets no texts again
    EXPECT_EQ(window.calls.size(), 2u);
    // Quit on the error page closes at once.
    app->windowShouldClose();
    // The first tick moves on to closing and the second has closed and terminated, so both are
    // needed before the check.
    At(5003);
    At(5004);
    EXPECT_EQ(window.calls.back(), "terminate");
}

TEST_F(ShellTest, ErrorOnProgressPageKeepsWindowWhereItIs)
{
    // Brings up the progress page first, so the error page comes second and is shown with first
    // set to false, without centring.
    At(6000);
    c().code = 42; // unknown codes use the generic row
    c().text = "x";
    At(6001);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"progress", "error", "texts"}));
    // Code 42 falls back to row 1, both in the link text and in the help address.
    EXPECT_NE(window.link.find(Bootstrapper::Error::errors[1].identifier), std::string::npos);
    EXPECT_NE(app->helpUrl("enUS").find(Bootstrapper::Error::errors[1].identifier), std::string::npos);
}

TEST_F(ShellTest, ElevationWithinFirstSecondNeverShowsWindow)
{
    c().isElevating = true;
    // 7000 and 9000 are two and four seconds after the start, well past the point where the
    // progress page would otherwise appear.
    At(7000);
    At(9000);
    EXPECT_EQ(c().st, S::k_stateStarting);
    c().isReady = true;
    At(9001);
    At(9002);
    // Closing from the starting state still goes through close and terminate, but no page call
    // comes before them.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"close", "terminate"}));
}

TEST_F(ShellTest, QuitOnProgressPageClosesOneSecondLaterEvenWhileWorking)
{
    At(6000);
    // The quit request is timed from here, not from a tick: 7999 is 999 ms later and changes
    // nothing, 8000 is the full second. The worker is not ready at any point.
    now = 7000;
    EXPECT_FALSE(app->shouldTerminate()); // the quit item defers the answer
    EXPECT_TRUE(c().isQuitting);
    At(7999);
    EXPECT_EQ(c().st, S::k_stateProgress);
    At(8000);
    EXPECT_EQ(c().st, S::k_stateClosing);
    At(8001);
    // An earlier shouldTerminate answered false, so the end must carry the pending reply; hence
    // "terminate-reply" and not "terminate".
    EXPECT_EQ(window.calls.back(), "terminate-reply");
}

TEST_F(ShellTest, ClockWrapCountsAsElapsedTime)
{
    // The start time is read when the app is built, so the one from SetUp is replaced after the
    // clock has been moved close to its upper limit.
    app.reset();
    now = 0xFFFFFF00u;
    app = std::make_unique<S::MacApp>([this] { return now; }, window, [this] {
        auto s = std::make_unique<FakeSession>(&deleted);
        session = s.get();
        return s;
    });
    // Elapsed time is an unsigned 32-bit difference, which stays right across the wrap. From
    // 0xFFFFFF00 to 0x100 is 0x200, or 512 ms; to 0x2F0 it is 0x3F0, or 1008 ms, just past the
    // second.
    At(0x100);
    EXPECT_EQ(c().st, S::k_stateStarting);
    At(0x2F0);
    EXPECT_EQ(c().st, S::k_stateProgress);
}

TEST_F(ShellTest, FinishDeletesWorkerThatEnded)
{
    uint32_t bound = 0;
    // Says the worker ended although isReady is still false: finish goes by the answer of the
    // wait. It also records the bound, to show that it is passed on unchanged.
    session->wait = [&](uint32_t ms) {
        bound = ms;
        return true;
    };
    EXPECT_TRUE(app->finish(1000));
    EXPECT_EQ(bound, 1000u);
    // From here on the session pointer dangles, so neither it nor c() may be used again in this
    // test.
    EXPECT_TRUE(deleted);
}

TEST_F(ShellTest, FinishLeavesRunningWorkerAlone)
{
    // The default wait gives false because isReady is false. finish then lets go of the session
    // without deleting it, as a running worker would still be using it, and the test has to free
    // it.
    FakeSession* kept = session;
    EXPECT_FALSE(app->finish(100));
    app.reset();
    EXPECT_FALSE(deleted);
    delete kept; // the process would end here without deleting it
}

TEST(ShellText, ProgressLabelDotsCycleWithConstantLength)
{
    // Dots and no-break spaces always add up to four characters, followed by the byte order mark.
    // The dots grow by one every 500 ms and start over at 2000; at 1500 there are 1500 / 500 + 1 =
    // 4. The byte length does vary, as a no-break space takes two bytes in UTF-8.
    const std::string nbsp = "\xC2\xA0", bom = "\xEF\xBB\xBF";
    struct Case {
        uint32_t now;
        std::string tail;
    } cases[] = {
        {0, "." + nbsp + nbsp + nbsp + bom},  {499, "." + nbsp + nbsp + nbsp + bom},
        {500, ".." + nbsp + nbsp + bom},      {1000, "..." + nbsp + bom},
        {1500, "...." + bom},                 {2000, "." + nbsp + nbsp + nbsp + bom},
    };
    for (const Case& k : cases)
        EXPECT_EQ(S::ProgressLabel("Go", k.now), "Go" + k.tail) << k.now;
}

TEST(ShellText, PlaceholderIsPlainText)
{
    // Every %s is filled, and the inserted text is not searched again, or its own %s would be
    // replaced in turn. Other percent signs stay: "100%%" is not shortened to "100%".
    EXPECT_EQ(S::FillPlaceholder("a %s b %s", "%n%s"), "a %n%s b %n%s");
    EXPECT_EQ(S::FillPlaceholder("100%% done", "x"), "100%% done");
    EXPECT_EQ(S::FillPlaceholder("", "x"), "");
}

TEST(ShellText, LanguageArgument)
{
    // The rows fix the rules: case is ignored, the last matching argument wins, and the option may
    // stand anywhere within an argument. The value is what follows the first '=', so "a=b" keeps
    // its second one; without a '=' the whole argument is the value.
    struct Case {
        std::vector<const char*> argv;
        bool found;
        std::string language;
    } cases[] = {
        {{"/x/Setup", "--lang=deDE", "--LANG=frFR"}, true, "frFR"},
        {{"/x/Setup", "--lang="}, true, ""},
        {{"/x/Setup", "--Language=a=b"}, true, "a=b"},
        {{"/x/--lang=itIT/Setup"}, true, "itIT/Setup"}, // the program's own path counts
        {{"/x/Setup", "--langfoo"}, true, "--langfoo"},
        {{"/x/Setup", "--debug"}, false, ""},
    };
    for (const Case& k : cases) {
        std::string lang;
        EXPECT_EQ(S::FindLanguageArgument(int(k.argv.size()), k.argv.data(), lang), k.found) << k.argv.back();
        if (k.found) {
            EXPECT_EQ(lang, k.language) << k.argv.back();
        }
    }
}

TEST(ShellText, PickLanguage)
{
    std::vector<const char*> french = {"/x/Setup", "--lang=deDE", "--LANG=frFR"};
    // The third parameter is the fallback for an absent or empty language. An unknown name such as
    // xxXX is not empty, so it does not reach deDE and ends at English.
    S::PickLanguage(3, french.data(), "deDE");
    EXPECT_EQ(L::GetActiveLanguageCode(), L::LanguageCode("frFR"));
    std::vector<const char*> empty = {"/x/Setup", "--lang="};
    S::PickLanguage(2, empty.data(), "deDE");
    EXPECT_EQ(L::GetActiveLanguageCode(), L::LanguageCode("deDE"));
    std::vector<const char*> unknown = {"/x/Setup", "--lang=xxXX"};
    S::PickLanguage(2, unknown.data(), "deDE");
    EXPECT_EQ(L::GetActiveLanguageCode(), L::k_enUS);
    // The active table is shared by the whole process and this test has no fixture to reset it.
    L::SetActiveTable("enUS");
}

} // namespace

TEST(ShellExitStatus, ErrorCodeQuitOrFinished)
{
    // Scripts tell a failed run from a good one by the status alone.
    struct Case {
        int code;
        bool quitting;
        int status;
        int end = 0; // the worker's end status
    } cases[] = {
        {0, false, 0},  // finished: the client launched or nothing to do
        {0, true, 1},   // the user quit before the end
        {12, true, 12}, // the error page, then closed
        {7, false, 7},
        {300, false, 1}, // no status of its own
        {-4, false, 1},
        {0, false, 1, 1}, // ended without a page: a check could not be made
        {9, false, 9, 1},
    };
    L::SetActiveTable("enUS");
    FakeWindow window;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        bool deleted = false;
        FakeSession* session = nullptr;
        S::MacApp app([] { return 5000u; }, window, [&] {
            auto s = std::make_unique<FakeSession>(&deleted);
            session = s.get();
            return s;
        });
        // The session exists once the app has been built, so the row is filled in afterwards. No
        // tick runs: exitStatus reads the controller directly.
        session->c.code = k.code;
        session->c.isQuitting = k.quitting;
        session->c.end = k.end;
        session->c.isReady = true;
        EXPECT_EQ(app.exitStatus(), k.status);
    }
}
