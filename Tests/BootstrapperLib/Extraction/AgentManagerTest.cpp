// Agent orchestration against the scripted stand-in agent: the agent's and
// the client's update polls, registration, the launch with its arguments and
// conflicts, and the check of the agent before an elevated start.
#include "ExtractionTestUtil.h"
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "BootstrapperLib/Agent/StatusCheck.h"
#include "BootstrapperLib/AgentManager.h"
#include "BootstrapperLib/BootstrapperException.h"
#include "BootstrapperLib/BootstrapperFixture.h"
#include "BootstrapperLib/Locator.h"
#include "BootstrapperLib/UtilManager.h"
#include "engine/AgentClient.h"
#include "engine/StandInAgent.h"

using namespace ExtractionTest;
using Bootstrapper::AgentManager;
using Bootstrapper::gLocator;
using Bootstrapper::gUtilMgr;

namespace {

// The exception a call throws: its code and, for those with a detail, the detail.
struct Thrown {
    int code = 0;
    int details = -1;
};

template <class F>
Thrown Catch(F&& f)
{
    Thrown t;
    try {
        f();
    } catch (Bootstrapper::BootstrapperException* e) {
        t.code = e->code();
        if (auto* d = dynamic_cast<Bootstrapper::BootstrapperExceptionInt*>(e))
            t.details = d->details();
        delete e;
    }
    return t;
}

// A process that still runs (a zombie does not). Read with plain calls: a
// file stream throws when the process ends while its file is read.
bool Alive(int pid)
{
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0)
        return false;
    std::string stat(buf, static_cast<size_t>(n));
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class Orchestration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stand-in agent's shared folder is the path resolver's.
        gLocator = Bootstrapper::Locator(m_tree.Bundle().c_str());
        gLocator.Initialize();
        ASSERT_EQ(gLocator.GetAgentDir().c_str(), m_agent.Folder());
        gUtilMgr.setupLogFile();
        // The setup archive carries the very agent that was installed.
        std::string src = m_tree / "src";
        fs::create_directories(src + "/Agent");
        fs::copy(m_agent.AppPath(), src + "/Agent/Agent.app", fs::copy_options::recursive);
        ASSERT_TRUE(PackFolder(src, m_tree.Disc() + "/SetupOSX.klv"));
        AgentManager::SetClock([this] { return m_now.load(); });
        AgentManager::SetSleep([this](unsigned ms) { m_now += uint64_t(ms) * 10000000ull; }); // 100 ms pass as 1 s
    }
    void TearDown() override
    {
        AgentManager::SetAgentClient(nullptr);
        AgentManager::SetClock(nullptr);
        AgentManager::SetSleep(nullptr);
        m_client.reset();
    }

    // Starts the agent with the script and connects a client to it (a
    // running one is stopped first).
    void Connect(const std::string& script)
    {
        if (m_client) {
            StopAndWait();
            AgentManager::SetAgentClient(nullptr);
            m_client.reset();
        }
        fs::remove(m_agent.Folder() + "/Agent.dat");
        m_agent.Script(script);
        ASSERT_TRUE(m_agent.Start());
        ASSERT_GT(m_agent.WaitPort(), 0);
        m_client = std::make_unique<Kestrel::AgentClient>(gLocator.GetOriginalProcessPath().c_str(), "enUS");
        AgentManager::SetAgentClient(m_client.get());
        m_manager.StartAgent(); // the first probe brings the token
    }

    void StopAndWait()
    {
        m_manager.StopAgent();
        // The stand-in may take its time to close; the test's own copies end now.
        for (int pid : m_agent.Pids()) {
            if (Alive(pid))
                kill(pid, SIGKILL);
            for (int i = 0; i < 500 && Alive(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Kills the agent and waits until its port refuses connections (the
    // process may look gone a moment earlier). Returns a socket that keeps
    // the port bound, not listening, so that no other test's server takes it.
    int Crash(int pid)
    {
        kill(pid, SIGKILL);
        for (int i = 0; i < 6000 && Alive(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_client->GetPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int tries = 0; tries < 6000; ++tries) {
            int probe = socket(AF_INET, SOCK_STREAM, 0);
            bool refused = connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
            close(probe);
            if (refused)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int hold = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(hold, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return hold;
    }

    std::string Log() const { return TestSupport::ReadFile(gUtilMgr.GetLogFile().c_str()); }
    bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }
    std::vector<nlohmann::json> Requests(const std::string& method, const std::string& prefix) const
    {
        std::vector<nlohmann::json> out;
        for (auto& r : m_agent.Requests())
            if (r.value("method", "") == method && r.value("path", "").rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }

    TestSupport::BootstrapperTree m_tree;
    TestSupport::StandInAgent m_agent;
    std::unique_ptr<Kestrel::AgentClient> m_client;
    std::atomic<uint64_t> m_now{1000000000000ull};
    FakeUi m_ui;
    AgentManager m_manager;
};

TEST_F(Orchestration, AgentUpdateFollowsTheAgentsStates)
{
    // The first two answers go to the discovery and the first probe.
    Connect("agent_states=1000:0,1000:0,1001:0.25,1003:0.5,1006:0.75,1004:1.0\n");
    m_manager.UpdateAgent(&m_ui);
    for (const char* line : {"Checking patch for Agent.", "Downloading patch for agent update.", "Updating agent.",
                             "Agent is restarting.", "Done updating agent."})
        EXPECT_TRUE(Logged(line)) << line;
    auto progress = m_ui.Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(4, 0.0f));
    EXPECT_EQ(progress.back(), std::make_pair(4, 1.0f));
    EXPECT_TRUE(std::count(progress.begin(), progress.end(), std::make_pair(4, 0.5f)) > 0);
}

TEST_F(Orchestration, AgentUpdateImpededFailedOrResolved)
{
    struct Case {
        const char* states;
        Thrown expected;
        const char* line;
    } cases[] = {
        // Impeded for more than 15 s.
        {"1000:0,1000:0,1150:0.1", {1, 0}, "Agent update impeded: 0"},
        // Impeded for 10 s, then on.
        {"1000:0,1000:0,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1150:0.1,1003:0.5,"
         "1004:1",
         {0, -1},
         "Agent update impediment resolved in 10.0"},
        {"1000:0,1000:0,1001:0.2,1205:0", {1, 0}, "Downloading patch for agent update."},
        {"1000:0,1000:0,400:0", {1, 400}, "Checking patch for Agent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.states);
        Connect(std::string("agent_states=") + c.states + "\n");
        Thrown t = Catch([&] { m_manager.UpdateAgent(&m_ui); });
        EXPECT_EQ(t.code, c.expected.code);
        EXPECT_EQ(t.details, c.expected.details);
        if (c.expected.code) {
            Thrown kind;
            try {
                m_manager.UpdateAgent(&m_ui);
            } catch (Bootstrapper::UpdateImpededException* e) {
                kind.code = 801, delete e;
            } catch (Bootstrapper::UpdateFailureException* e) {
                kind.code = 900, delete e;
            }
            EXPECT_EQ(kind.code, std::string(c.states).find("1150") != std::string::npos ? 801 : 900);
        }
        EXPECT_TRUE(Logged(c.line)) << c.line;
    }
}

TEST_F(Orchestration, RegisterCheckAndUpdateTheClient)
{
    Connect("");
    EXPECT_FALSE(m_manager.ClientExists());
    // A quote in the folder stays part of the value.
    gLocator.OverrideClientDir((m_tree / "Client \"x\"\\y").c_str());
    m_manager.InstallClient();
    auto posts = Requests("POST", "/install");
    ASSERT_EQ(posts.size(), 1u);
    nlohmann::json body = nlohmann::json::parse(posts[0].value("body", ""));
    EXPECT_EQ(body, nlohmann::json({{"uid", "client"}, {"install_dir", m_tree / "Client \"x\"/y"}}));
    EXPECT_EQ(Bootstrapper::MakeInstallData("C:\\x\\y"), "{\"uid\":\"client\",\"install_dir\":\"C:/x/y\"}");
    EXPECT_TRUE(m_manager.ClientExists());
    EXPECT_TRUE(Logged("Registering client at '" + m_tree / "Client \"x\"\\y' to agent."));

    // The default states: downloading, applying, done.
    m_manager.UpdateClient(&m_ui);
    for (const char* line : {"Checking patch for Client.", "Downloading patch for client update.", "Updating client.",
                             "Corvenal Launcher is up-to-date."})
        EXPECT_TRUE(Logged(line)) << line;
    EXPECT_EQ(m_ui.Progress().back(), std::make_pair(6, 1.0f));
    EXPECT_EQ(Requests("POST", "/update").size(), 1u);

    struct Case {
        const char* states;
        int code;
        int details;
        const char* line;
    } cases[] = {
        {"1001:20,1201:0:907", 1, 907, "Failed to update Corvenal Launcher. Error code = 907"},
        {"1001:20,1100:30:801", 1, 801, "Client update impeded: 801"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.states);
        Connect(std::string("registered=1\nupdate_states=") + c.states + "\n");
        Thrown t = Catch([&] { m_manager.UpdateClient(&m_ui); });
        EXPECT_EQ(t.code, c.code);
        EXPECT_EQ(t.details, c.details);
        EXPECT_TRUE(Logged(c.line)) << c.line;
    }

    // The agent refuses registration.
    Connect("install_status=500\n");
    EXPECT_EQ(Catch([&] { m_manager.InstallClient(); }).code, 1);
}

TEST_F(Orchestration, PollsOnBrokenOrStillAnswersEndAtTheirBounds)
{
    // Each pause is a second on the test's clock, so the real bounds come
    // soon; a poll that would go on for ever stops the test instead.
    int rounds = 0;
    AgentManager::SetSleep([&](unsigned ms) {
        m_now += uint64_t(ms) * 10000000ull;
        if (++rounds > 3000)
            throw std::runtime_error("the poll did not end");
    });
    const Thrown lost{7, -1};
    struct Case {
        const char* mode;
        Thrown client, agent; // how each poll ends
    };
    const Case cases[] = {
        {"invalid", lost, lost},
        {"garbage", lost, lost},
        {"deep", lost, lost},
        {"empty", lost, lost},
        {"wrapped", lost, lost},
        {"unknown_state", lost, lost},
        {"status500", lost, lost},
        {"status500_text", lost, lost},
        {"backwards", lost, lost},
        // An error the client's update knows fails it; the agent knows no such state.
        {"unknown_error", {1, 77}, lost},
        // Good answers that never move end as an impediment does.
        {"never_done", {1, 0}, {1, 0}},
    };
    for (const Case& c : cases) {
        for (const char* on : {"update", "agent"}) {
            SCOPED_TRACE(std::string(c.mode) + " on " + on);
            Connect(std::string("registered=1\nmisbehave=") + c.mode + "\nmisbehave_on=" + on + "\n");
            rounds = 0;
            bool agent = std::string(on) == "agent";
            Thrown t;
            EXPECT_NO_THROW(t = Catch([&] { agent ? m_manager.UpdateAgent(&m_ui) : m_manager.UpdateClient(&m_ui); }));
            const Thrown& expected = agent ? c.agent : c.client;
            EXPECT_EQ(t.code, expected.code);
            EXPECT_EQ(t.details, expected.details);
            std::string what = agent ? "Agent update" : "Client update";
            if (t.code == 7) {
                EXPECT_TRUE(Logged(what + ": ")) << Log();
            }
            if (std::string(c.mode) == "never_done") {
                EXPECT_TRUE(Logged(what + " made no progress for 30")) << Log();
            }
        }
    }
}

TEST_F(Orchestration, LaunchWithArgumentsConflictsAndFailures)
{
    // A launcher client that records its arguments.
    std::string clientDir = m_tree / "Client";
    std::string record = m_tree / "launched.args";
    std::string app = clientDir + "/Corvenal Launcher.3/Corvenal Launcher.app";
    Write(app + "/Contents/MacOS/Corvenal Launcher",
          "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record + ".part'\nmv '" + record + ".part' '" +
              record + "'\n");
    fs::permissions(app + "/Contents/MacOS/Corvenal Launcher", fs::perms::owner_all);
    gLocator.OverrideClientDir(clientDir.c_str());
    gLocator.SetTomePath((m_tree.Disc() + "/Installer Tome.klv\\").c_str());
    gLocator.DetermineInstallDataInformation();

    Connect("launch_conflicts=2\nconflict_uri=/update/client/7\n");
    Thrown t = Catch([&] { m_manager.InstallClient(); });
    ASSERT_EQ(t.code, 0) << Log();
    t = Catch([&] { m_manager.LaunchClient(true); });
    ASSERT_EQ(t.code, 0) << Log() << TestSupport::ReadFile(m_agent.Folder() + "/Agent.requests.log");
    EXPECT_TRUE(Logged("Launch successful."));
    // The agent's address is appended to the base as given.
    EXPECT_EQ(Requests("DELETE", "//update/client/7").size(), 2u);
    EXPECT_TRUE(Logged("LaunchResult indicated problem launching client. Trying to resolve conflict."));
    EXPECT_TRUE(Logged("Resolved Launch conflict."));
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string game = gLocator.GetGameUID().c_str();
    EXPECT_EQ(TestSupport::ReadFile(record), "--install\n--tomepath=" + m_tree.Disc() + "/Installer Tome.klv\n--game=" +
                                                 game + "\n" +
                                                 (gLocator.GetInstallType() == Bootstrapper::k_installWeb
                                                      ? "--webinstall\n"
                                                      : "--diskinstall\n"));
    auto launches = Requests("POST", "/gamesession");
    ASSERT_EQ(launches.size(), 3u);
    nlohmann::ordered_json post = nlohmann::ordered_json::parse(launches.back().value("body", ""));
    EXPECT_EQ(post["uid"], "client");
    EXPECT_EQ(post.begin().key(), "uid");
    EXPECT_TRUE(post["launch_arguments"].is_array());

    // The launcher's own arguments.
    fs::remove(record);
    m_manager.LaunchClient(false);
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    char dir[2048] = {};
    gLocator.GetProcessDir(dir, sizeof dir);
    EXPECT_EQ(TestSupport::ReadFile(record), "--gamepath=" + std::string(dir) + "\n--game=" + game + "\n");

    // Conflicts that never clear end after three rounds.
    Connect("launch_conflicts=9\nconflict_uri=/update/client/7\n");
    m_manager.InstallClient();
    size_t before = Requests("POST", "/gamesession").size();
    EXPECT_EQ(Catch([&] { m_manager.LaunchClient(true); }).code, 12);
    EXPECT_TRUE(Logged("Failed to launch Corvenal Launcher due to ongoing operations with Corvenal Launcher."));
    EXPECT_EQ(Requests("POST", "/gamesession").size() - before, 4u);

    // A refusal without a conflict address is tried three times more.
    Connect("launch_conflicts=9\n");
    m_manager.InstallClient();
    before = Requests("POST", "/gamesession").size();
    EXPECT_EQ(Catch([&] { m_manager.LaunchClient(true); }).code, 12);
    EXPECT_EQ(Requests("POST", "/gamesession").size() - before, 1u);

    // Error 911 (no client to start) ends at once.
    Connect("");
    before = Requests("POST", "/gamesession").size();
    EXPECT_EQ(Catch([&] { m_manager.LaunchClient(true); }).code, 12);
    EXPECT_TRUE(Logged("Failed to launch Corvenal Launcher executable."));
    EXPECT_EQ(Requests("POST", "/gamesession").size() - before, 1u);
}

TEST_F(Orchestration, AgentStartedAgainAfterACrashIsAskedWithItsOwnToken)
{
    Connect("");
    const std::string first = m_client->GetToken();
    ASSERT_EQ(first.size(), 32u);
    int hold = Crash(m_agent.Pids()[0]);
    EXPECT_FALSE(m_manager.IsAgentRunning());
    // The recovery's reconnect: the discovery launches a new agent.
    ASSERT_TRUE(m_manager.StartAgentNoThrow());
    ASSERT_EQ(m_agent.Pids().size(), 2u);
    EXPECT_NE(m_client->GetToken(), first);
    // The very next request carries the new agent's token, not the old one.
    EXPECT_EQ(Catch([&] { m_manager.InstallClient(); }).code, 0);
    close(hold);
    auto installs = Requests("POST", "/install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_TRUE(installs[0]["auth_ok"]);
}

TEST_F(Orchestration, AgentLostDuringItsUpdateIsStartedAgainAfterTwoSeconds)
{
    // The discovery's and the first probe's answers, one progress state; then
    // the agent crashes: gone (404) until the poll starts it again, and the
    // new agent goes through its states to the end.
    Connect("agent_states=1000:0,1000:0,1001:0.2,1004:1\n");
    bool crashed = false;
    int hold = -1;
    AgentManager::SetSleep([&](unsigned ms) {
        m_now += uint64_t(ms) * 10000000ull;
        if (crashed || Requests("GET", "/agent").size() < 3)
            return;
        crashed = true;
        hold = Crash(m_agent.Pids()[0]);
    });
    Thrown thrown = Catch([&] { m_manager.UpdateAgent(&m_ui); });
    EXPECT_EQ(thrown.code, 0) << thrown.details << "\n" << Log();
    if (hold >= 0)
        close(hold);
    EXPECT_TRUE(crashed);
    EXPECT_TRUE(Logged("Done updating agent."));
    EXPECT_EQ(m_agent.Pids().size(), 2u);
    // Started once by the test's connection and once by the poll, not on
    // each of the first 404s (the poll's clock moves 1 s a round).
    std::string log = Log();
    const std::string line = "Checking if Agent is running. If not, run Agent.";
    int starts = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++starts;
    EXPECT_EQ(starts, 2);
}

TEST_F(Orchestration, StartAndTheCheckBeforeAnElevatedStart)
{
    EXPECT_TRUE(Bootstrapper::VerifyAgentForElevatedLaunch(m_agent.AppPath()));
    EXPECT_FALSE(Bootstrapper::VerifyAgentForElevatedLaunch(m_tree / "elsewhere/Agent.app"));
    // Run as root, the agent starts through the elevation helper, checked first.
    if (geteuid() == 0) {
        Bootstrapper::InstallAgentLaunchVerifier();
        m_agent.Script("");
        m_client = std::make_unique<Kestrel::AgentClient>(gLocator.GetOriginalProcessPath().c_str(), "enUS");
        AgentManager::SetAgentClient(m_client.get());
        EXPECT_TRUE(m_manager.IsAgentRunning());
        EXPECT_TRUE(fs::exists(m_agent.Temp("elevated.args")));
        StopAndWait();
        fs::remove(m_agent.Temp("elevated.args"));
    }
    // One changed byte of the agent: never started with administrator rights.
    std::string exe = m_agent.AppPath() + "/Contents/MacOS/Agent";
    std::string body = TestSupport::ReadFile(exe);
    body[body.size() / 2] ^= 1;
    // A new file: a running program's own cannot be written.
    TestSupport::WriteFile(exe + ".new", body);
    fs::rename(exe + ".new", exe);
    fs::permissions(exe, fs::perms::owner_all);
    EXPECT_FALSE(Bootstrapper::VerifyAgentForElevatedLaunch(m_agent.AppPath()));
    if (geteuid() == 0) {
        EXPECT_FALSE(m_manager.StartAgentNoThrow());
        EXPECT_EQ(Catch([&] { m_manager.StartAgent(); }).code, 7);
        EXPECT_TRUE(Logged("Agent not found, or failed to start!"));
        EXPECT_FALSE(fs::exists(m_agent.Temp("elevated.args")));
    }
}

TEST_F(Orchestration, TheElevatedStartRunsTheFileThatWasChecked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the elevated start is taken only with administrator rights";
    // Between the check and the start another user's program takes the
    // agent's place; it must not be what runs.
    std::string exe = m_agent.AppPath() + "/Contents/MacOS/Agent";
    std::string marker = m_tree / "planted-ran";
    bool checked = false;
    Agent::AsyncStatusCheck::SetElevatedLaunchVerifier([&](const std::string& app) {
        int fd = Bootstrapper::OpenVerifiedAgentForElevatedLaunch(app);
        checked = fd >= 0;
        fs::rename(exe, exe + ".checked");
        TestSupport::WriteFile(exe, "#!/bin/sh\ntouch '" + marker + "'\n");
        chmod(exe.c_str(), 0755);
        return fd;
    });
    m_agent.Script("");
    m_client = std::make_unique<Kestrel::AgentClient>(gLocator.GetOriginalProcessPath().c_str(), "enUS");
    AgentManager::SetAgentClient(m_client.get());
    EXPECT_TRUE(m_manager.IsAgentRunning());
    Agent::AsyncStatusCheck::SetElevatedLaunchVerifier({});
    EXPECT_TRUE(checked);
    EXPECT_FALSE(fs::exists(marker));
    StopAndWait();
}

TEST_F(Orchestration, AnAgentBundleReachedThroughALinkIsNeverStartedElevated)
{
    std::string app = m_agent.AppPath();
    std::string moved = m_tree / "elsewhere/Agent.app";
    fs::create_directories(m_tree / "elsewhere");
    fs::rename(app, moved);
    fs::create_symlink(moved, app);
    EXPECT_EQ(Bootstrapper::OpenVerifiedAgentForElevatedLaunch(app), -1);
    fs::remove(app);
    // Nor one that another user could have written.
    fs::rename(moved, app);
    chmod((app + "/Contents/MacOS/Agent").c_str(), 0777);
    EXPECT_EQ(Bootstrapper::OpenVerifiedAgentForElevatedLaunch(app), -1);
}

} // namespace
