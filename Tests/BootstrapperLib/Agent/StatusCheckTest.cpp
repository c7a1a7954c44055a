#include "BootstrapperLib/Agent/StatusCheck.h"

#include "engine/LoopbackServer.h"
#include "engine/StandInAgent.h"
#include "Source/Packages/URL/NginxServer.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

using Agent::AsyncStatusCheck;
using Agent::Details;

namespace {

namespace fs = std::filesystem;

unsigned long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST(StatusScan, Table)
{
    const struct {
        const char* text;
        bool ok;
        int pid;
        const char* version;
        const char* authorization;
    } cases[] = {
        {R"({"version": "1.0.0", "pid": 4321, "authorization": "TOKEN", "state": 1004})", true, 4321, "1.0.0",
         "TOKEN"},
        {R"({"version": "1", "pid": -12, "authorization": "t"})", true, -12, "1", "t"},
        {R"({"version": "1", "pid": "12abc", "authorization": "t"})", true, 12, "1", "t"},
        {R"({"version": "1", "pid": 99999999999, "authorization": "t"})", true, INT_MAX, "1", "t"},
        {R"({"version": "1", "pid": .5, "authorization": "t"})", false, 0, "", ""},
        {R"({"version": "1", "authorization": "t"})", false, 0, "", ""},
        // An empty value ends at its own closing quote.
        {R"({"version": "", "pid": 1, "authorization": ""})", true, 1, "", ""},
        {R"({"version": "1", "pid": 1, "authorization": "a\"b"})", true, 1, "1", R"(a\"b)"},
        // 32 characters fit, 33 do not.
        {R"({"version": "1", "pid": 1, "authorization": "0123456789abcdef0123456789abcdef"})", true, 1, "1",
         "0123456789abcdef0123456789abcdef"},
        {R"({"version": "1", "pid": 1, "authorization": "0123456789abcdef0123456789abcdef0"})", false, 0, "", ""},
        {R"({"version": "0123456789abcdef0123456789abcdef", "pid": 1, "authorization": "t"})", false, 0, "", ""},
        // Without the blank the scan takes the value's own quote as the colon's neighbour.
        {R"({"version":"1.0", "pid": 1, "authorization": "t"})", true, 1, ", ", "t"},
        {R"({"version": "1)", false, 0, "", ""},
        {R"("version")", false, 0, "", ""},
        {"", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Details d;
        EXPECT_EQ(AsyncStatusCheck::ScanStatus(c.text, d), c.ok);
        if (c.ok) {
            EXPECT_EQ(d.pid, c.pid);
            EXPECT_STREQ(d.version, c.version);
            EXPECT_STREQ(d.authorization, c.authorization);
        }
    }
}

TEST(StatusScan, PortFileText)
{
    const struct {
        const char* text;
        int port;
    } cases[] = {{"1120\n", 1120}, {"  42", 42}, {"abc", 0}, {"-5", -5}, {"+7x", 7}, {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(AsyncStatusCheck::ParsePort(c.text), c.port) << c.text;
}

// A temporary layout: the shared folder's agent, two other agent folders and
// a setup program's bundle beside which a control file may lie.
class Layout {
public:
    Layout()
    {
        fs::create_directories(m_dir / "shared/Gatherhall/Agent/Agent.app");
        fs::create_directories(m_dir / "mine/Agent.app");
        fs::create_directories(m_dir / "gtal/Agent/Agent.app");
        fs::create_directories(m_dir / "noapp");
        Platform::SetFolderOverride(Platform::FourCC("sdat"), m_dir / "shared");
    }
    ~Layout() { Platform::SetFolderOverride(Platform::FourCC("sdat"), ""); }
    std::string operator/(const std::string& rel) const { return m_dir / rel; }
    void Control(const std::string& text) const { std::ofstream(m_dir / "Setup.DEBUG") << text; }

private:
    TestSupport::TempFolder m_dir;
};

TEST(AgentApp, ControlFileTable)
{
    Layout l;
    const std::string shared = l / "shared/Gatherhall/Agent/Agent.app";
    const struct {
        std::string control; // empty: no control file
        std::string expected;
    } cases[] = {
        {"", shared},
        {"agentdir=" + (l / "mine") + "\n", l / "mine/Agent.app"},
        {"x=1\ngtaldir=" + (l / "gtal") + "\r\nagentdir=" + (l / "mine") + "\n", l / "mine/Agent.app"},
        {"gtaldir=" + (l / "gtal") + "\r\n", l / "gtal/Agent/Agent.app"},
        {"agentdir=" + (l / "noapp") + "\ngtaldir=" + (l / "gtal") + "\n", shared},
        {"agentdir=" + std::string(3000, 'a') + "\n", shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        fs::remove(l / "Setup.DEBUG");
        if (!c.control.empty())
            l.Control(c.control);
        AsyncStatusCheck check("Setup", (l / "Setup.app").c_str(), "enUS");
        EXPECT_EQ(check.FindAgentApp(), c.expected);
    }

    // A path without an extension reads no control file.
    l.Control("agentdir=" + (l / "mine") + "\n");
    fs::copy_file(l / "Setup.DEBUG", l / "SetupDEBUG");
    AsyncStatusCheck plain("Setup", (l / "Setup").c_str(), "enUS");
    EXPECT_EQ(plain.FindAgentApp(), shared);

    fs::remove_all(l / "shared/Gatherhall/Agent");
    AsyncStatusCheck none("Setup", (l / "Other.app").c_str(), "enUS");
    EXPECT_EQ(none.FindAgentApp(), "");
}

// A listener that answers the status request as the agent formats it.
class StatusPeer : public TestSupport::LoopbackServer {
public:
    StatusPeer()
    {
        Routes().Get("/agent", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version": "2.5", "pid": -12, "authorization": "tok", "state": 1004})",
                            "application/json");
        });
        Run();
    }
};

TEST(StatusCheck, PortFileNamesThePort)
{
    Layout l;
    StatusPeer peer;
    std::ofstream(l / "shared/Gatherhall/Agent/Agent.dat") << peer.Port() << "\n";
    AsyncStatusCheck check("Setup", (l / "Setup.app").c_str(), "enUS");
    check.SetTimeouts({2000});
    ASSERT_TRUE(check.PerformBlocking());
    const Details& d = check.GetDetails();
    EXPECT_TRUE(d.running);
    EXPECT_EQ(d.port, peer.Port());
    EXPECT_EQ(d.pid, -12);
    EXPECT_STREQ(d.version, "2.5");
    EXPECT_STREQ(d.authorization, "tok");
    EXPECT_EQ(check.GetErrorCode(), 0);
}

TEST(StatusCheck, FailuresBeforeAndAtTheLaunch)
{
    Layout l;
    // Letters in the port file ask port 0; the bundle has no program: 911.
    std::ofstream(l / "shared/Gatherhall/Agent/Agent.dat") << "abc";
    AsyncStatusCheck check("Setup", (l / "Setup.app").c_str(), "enUS");
    check.SetTimeouts({200});
    EXPECT_FALSE(check.PerformBlocking());
    EXPECT_EQ(check.GetErrorCode(), AsyncStatusCheck::k_launchFailed);
    EXPECT_FALSE(check.GetDetails().running);
    EXPECT_EQ(check.GetDetails().port, 1119);

    // No agent anywhere: 900, no timed series.
    fs::remove_all(l / "shared/Gatherhall/Agent");
    AsyncStatusCheck missing("Setup", (l / "Setup.app").c_str(), "enUS");
    missing.SetTimeouts({200});
    auto start = NowMs();
    EXPECT_FALSE(missing.PerformBlocking());
    EXPECT_EQ(missing.GetErrorCode(), AsyncStatusCheck::k_agentNotFound);
    EXPECT_LT(NowMs() - start, 5000u);
}

TEST(StatusCheck, FindsAnAgentThatListensLate)
{
    TestSupport::StandInAgent agent;
    agent.Script("start_delay_ms=1500\n");
    AsyncStatusCheck check("Setup", agent.ProcessPath().c_str(), "frFR");
    auto start = NowMs();
    ASSERT_TRUE(check.PerformBlocking());
    auto elapsed = NowMs() - start;
    EXPECT_GE(elapsed, 1500u);
    EXPECT_LT(elapsed, 10000u);
    EXPECT_EQ(check.GetDetails().port, agent.WaitPort());
    ASSERT_EQ(agent.Pids().size(), 1u);
    EXPECT_EQ(check.GetDetails().pid, agent.Pids()[0]);
    EXPECT_EQ(std::strlen(check.GetDetails().authorization), 32u);
    EXPECT_EQ(agent.Log()[0]["args"], nlohmann::json::array({"--locale=frFR"}));
    if (geteuid() == 0) {
        // With administrator rights the agent goes through the elevation helper,
        // its argument kept whole.
        EXPECT_EQ(TestSupport::ReadFile(agent.Temp("elevated.args")),
                  agent.AppPath() + "/Contents/MacOS/Agent --locale=frFR\n");
    }

    // A second check asks the known port without a launch.
    EXPECT_TRUE(check.PerformBlocking());
    EXPECT_EQ(agent.Pids().size(), 1u);
}

TEST(StatusCheck, RunsOnItsOwnThread)
{
    TestSupport::StandInAgent agent;
    AsyncStatusCheck check("Setup", agent.ProcessPath().c_str(), "enUS");
    ASSERT_TRUE(check.Start());
    EXPECT_FALSE(check.Start());
    check.WaitForever();
    EXPECT_FALSE(check.IsChecking());
    EXPECT_TRUE(check.GetDetails().running);
}

TEST(StatusCheck, RefusedBundleIsNotStartedElevated)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the elevated path is taken only with administrator rights";
    TestSupport::StandInAgent agent;
    std::string checked;
    AsyncStatusCheck::SetElevatedLaunchVerifier([&](const std::string& app) {
        checked = app;
        return -1;
    });
    AsyncStatusCheck check("Setup", agent.ProcessPath().c_str(), "enUS");
    check.SetTimeouts({200});
    EXPECT_FALSE(check.PerformBlocking());
    AsyncStatusCheck::SetElevatedLaunchVerifier({});
    EXPECT_EQ(check.GetErrorCode(), AsyncStatusCheck::k_launchFailed);
    EXPECT_EQ(checked, agent.AppPath());
    EXPECT_TRUE(agent.Pids().empty());
}

TEST(StatusCheck, AgentThatNeverAnswersFailsOnSchedule)
{
    TestSupport::StandInAgent agent;
    agent.Script("never_listen=1\n");
    AsyncStatusCheck check("Setup", agent.ProcessPath().c_str(), "enUS");
    check.SetTimeouts({500});
    auto start = NowMs();
    EXPECT_FALSE(check.PerformBlocking());
    auto elapsed = NowMs() - start;
    EXPECT_EQ(check.GetErrorCode(), AsyncStatusCheck::k_noValidAnswer);
    // 30 s of checks after the launch, then one more.
    EXPECT_GE(elapsed, 30000u);
    EXPECT_LT(elapsed, 40000u);
    EXPECT_EQ(agent.Pids().size(), 1u);
}

} // namespace
