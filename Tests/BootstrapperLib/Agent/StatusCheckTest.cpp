#include "BootstrapperLib/Agent/StatusCheck.h"

#include "engine/LoopbackServer.h"
#include "engine/StandInAgent.h"
#include "Source/Packages/URL/NginxServer.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

using Agent::AsyncStatusCheck;
using Agent::Details;

namespace {

namespace fs = std::filesystem;

unsigned long long NowMs()
{
    using namespace std::chrono;
    // The steady clock ignores changes to the wall clock, so differences between two calls are
    // true elapsed milliseconds.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST(StatusScan, Table)
{
    // A quoted pid is read up to its first non-digit, so "12abc" gives 12, and a number too large
    // for int stops at INT_MAX. The version's limit is lower than the authorization's: 32
    // characters already fail there. In the case without a blank, the scan passes the opening
    // quote of 1.0, takes its closing quote as the start and reads ", " up to the next one.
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
        // After a failed scan the details are not compared, so the last three columns of those
        // rows are fillers.
        if (c.ok) {
            EXPECT_EQ(d.pid, c.pid);
            EXPECT_STREQ(d.version, c.version);
            EXPECT_STREQ(d.authorization, c.authorization);
        }
    }
}

TEST(StatusScan, PortFileText)
{
    // Leading blanks and a sign are accepted, trailing text is ignored, and values beyond int stop
    // at its limits. Text without digits gives 0, and no range check for ports happens here.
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
        // Deliberately has no Agent.app inside, for the case of a control file that names a folder
        // without an agent.
        fs::create_directories(m_dir / "noapp");
        // The override is shared by the whole process, so two Layout objects must not be alive at
        // once.
        Platform::SetFolderOverride(Platform::FourCC("sdat"), m_dir / "shared");
    }
    // Runs before m_dir is destroyed, so the override stops naming the folder while it still
    // exists.
    ~Layout() { Platform::SetFolderOverride(Platform::FourCC("sdat"), ""); }
    std::string operator/(const std::string& rel) const { return m_dir / rel; }
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // when the next check reads it. An earlier control file is overwritten.
    void Control(const std::string& text) const { std::ofstream(m_dir / "Setup.DEBUG") << text; }

private:
    TestSupport::TempFolder m_dir;
};

TEST(AgentApp, ControlFileTable)
{
    Layout l;
    const std::string shared = l / "shared/Gatherhall/Agent/Agent.app";
    // An agentdir line gets "/Agent.app" appended and a gtaldir line "/Agent/Agent.app". agentdir
    // wins even when it comes second, and a trailing carriage return is dropped. When the agentdir
    // folder holds no app, the result is the shared agent, and the gtaldir line is not tried
    // instead.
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
        // Clears the previous case's file; removing one that does not exist is no error.
        fs::remove(l / "Setup.DEBUG");
        if (!c.control.empty())
            l.Control(c.control);
        // The control file is found by swapping the extension, Setup.app to Setup.DEBUG; the
        // bundle itself need not exist.
        AsyncStatusCheck check("Setup", (l / "Setup.app").c_str(), "enUS");
        EXPECT_EQ(check.FindAgentApp(), c.expected);
    }

    // A path without an extension reads no control file.
    l.Control("agentdir=" + (l / "mine") + "\n");
    // Both names that a path of plain "Setup" could lead to now exist and point at the other
    // agent, so getting the shared one shows neither was read.
    fs::copy_file(l / "Setup.DEBUG", l / "SetupDEBUG");
    AsyncStatusCheck plain("Setup", (l / "Setup").c_str(), "enUS");
    EXPECT_EQ(plain.FindAgentApp(), shared);

    fs::remove_all(l / "shared/Gatherhall/Agent");
    // Other.app has no control file beside it and the shared agent is gone, which leaves the empty
    // result.
    AsyncStatusCheck none("Setup", (l / "Other.app").c_str(), "enUS");
    EXPECT_EQ(none.FindAgentApp(), "");
}

// A listener that answers the status request as the agent formats it.
class StatusPeer : public TestSupport::LoopbackServer {
public:
    StatusPeer()
    {
        // The route is registered before Run, so it is in place when the first request comes in.
        Routes().Get("/agent", [this](const httplib::Request&, httplib::Response& res) {
            ++m_count;
            res.set_content(R"({"version": "2.5", "pid": -12, "authorization": "tok", "state": 1004})",
                            "application/json");
        });
        Run();
    }
    int Count() const { return m_count; }

private:
    // Atomic because the handler counts on the server's thread while the test's own thread reads.
    std::atomic<int> m_count{0};
};

TEST(StatusCheck, PortFileNamesThePort)
{
    Layout l;
    StatusPeer peer;
    // Closed at the end of the statement, so the port is written out before the check opens the
    // file.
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
    // The details end up with 1119, not the 0 that the letters in the port file parse to.
    EXPECT_EQ(check.GetDetails().port, 1119);

    // No agent anywhere: 900, no timed series.
    fs::remove_all(l / "shared/Gatherhall/Agent");
    AsyncStatusCheck missing("Setup", (l / "Setup.app").c_str(), "enUS");
    missing.SetTimeouts({200});
    auto start = NowMs();
    EXPECT_FALSE(missing.PerformBlocking());
    EXPECT_EQ(missing.GetErrorCode(), AsyncStatusCheck::k_agentNotFound);
    // Under five seconds shows that a missing agent is reported at once, unlike an agent that
    // starts but stays silent, which takes at least 30 seconds.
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
    // The agent does not listen for its first 1500 ms, so an earlier success would mean something
    // else had answered.
    EXPECT_GE(elapsed, 1500u);
    EXPECT_LT(elapsed, 10000u);
    EXPECT_EQ(check.GetDetails().port, agent.WaitPort());
    // One process only: the repeated checks during the delay must not launch a second agent. The
    // assertion also guards the index below.
    ASSERT_EQ(agent.Pids().size(), 1u);
    EXPECT_EQ(check.GetDetails().pid, agent.Pids()[0]);
    // 32 characters is the longest authorization that ScanStatus accepts.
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
    // The count is unchanged, so the answer came from the agent already running.
    EXPECT_EQ(agent.Pids().size(), 1u);
}

TEST(StatusCheck, RunsOnItsOwnThread)
{
    TestSupport::StandInAgent agent;
    AsyncStatusCheck check("Setup", agent.ProcessPath().c_str(), "enUS");
    ASSERT_TRUE(check.Start());
    // A second Start is refused while the first check is under way.
    EXPECT_FALSE(check.Start());
    // The details are filled in by the check's thread, so they may be read only after this wait.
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
    // Returning -1 turns the bundle down; the path is kept to show which bundle was put to the
    // verifier.
    AsyncStatusCheck::SetElevatedLaunchVerifier([&](const std::string& app) {
        checked = app;
        return -1;
    });
    AsyncStatusCheck check("Setup", agent.ProcessPath().c_str(), "enUS");
    check.SetTimeouts({200});
    EXPECT_FALSE(check.PerformBlocking());
    // The verifier holds a reference to the local string, so it must be removed before the test
    // ends, and later tests need their launches allowed again.
    AsyncStatusCheck::SetElevatedLaunchVerifier({});
    EXPECT_EQ(check.GetErrorCode(), AsyncStatusCheck::k_launchFailed);
    EXPECT_EQ(checked, agent.AppPath());
    // Neither the elevated way nor any other may have started the agent after the refusal.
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
    // Thirty seconds of unanswered checks must not lead to a second launch.
    EXPECT_EQ(agent.Pids().size(), 1u);
}

} // namespace

namespace {

// A listener in a child process that has dropped to nobody (or stays ours):
// its port, and the child ended with the object.
class ChildListener {
public:
    ChildListener(int family, const char* address, bool dropToNobody)
    {
        // The first pipe carries the port from child to parent. The second never carries data: the
        // child waits on it until the parent's end closes.
        int ports[2], hold[2];
        if (pipe(ports) != 0 || pipe(hold) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(ports[0]);
            // Without this the child would itself keep the write end open, and its read below
            // would never see end of file.
            close(hold[1]);
            // Groups and group id go first, because after setuid the process no longer has the
            // right to change them.
            if (dropToNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(1);
            int s = socket(family, SOCK_STREAM, 0);
            sockaddr_storage ss {};
            socklen_t len;
            if (family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&ss);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, address, &in->sin_addr);
                len = sizeof *in;
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, address, &in6->sin6_addr);
                len = sizeof *in6;
            }
            // The address has port 0, so the system picks a free one and getsockname reads it
            // back. If any step fails the port stays 0, which the tests assert against.
            int port = 0;
            if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(s, 1) == 0 &&
                getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
                port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
            if (write(ports[1], &port, sizeof port) != sizeof port)
                _exit(1);
            char c;
            (void)!read(hold[0], &c, 1); // until the parent closes its end
            _exit(0);
        }
        // With the parent's copy closed, a child that exits early gives end of file here instead
        // of a read that blocks forever.
        close(ports[1]);
        close(hold[0]);
        m_hold = hold[1];
        if (read(ports[0], &m_port, sizeof m_port) != sizeof m_port)
            m_port = 0;
        close(ports[0]);
    }
    ~ChildListener()
    {
        // Must come before waitpid: the child leaves only when this end closes, so the other order
        // would wait forever.
        if (m_hold >= 0)
            close(m_hold);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    int Port() const { return m_port; }

private:
    // These defaults make the destructor do nothing when the constructor returned early because a
    // pipe could not be made.
    pid_t m_pid = -1;
    int m_hold = -1;
    int m_port = 0;
};

TEST(ListenerOwner, AnotherUsersListenerIsNotTheAgent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root to make";
    const struct {
        int family;
        const char* address;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET, "0.0.0.0"}, {AF_INET6, "::1"}, {AF_INET6, "::"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ChildListener theirs(c.family, c.address, true);
        // This child inherits the parent's end of the first child's hold pipe, so the first can
        // see end of file only after this one has gone. Destruction in reverse order ensures that;
        // ending them the other way round would hang.
        ChildListener ours(c.family, c.address, false);
        ASSERT_GT(theirs.Port(), 0);
        ASSERT_GT(ours.Port(), 0);
        std::vector<uid_t> owners;
        ASSERT_TRUE(AsyncStatusCheck::ListenerOwners(theirs.Port(), owners));
        EXPECT_EQ(owners, std::vector<uid_t>{65534});
        // The same vector is passed again and must hold only root afterwards, so the call replaces
        // old contents and does not append.
        ASSERT_TRUE(AsyncStatusCheck::ListenerOwners(ours.Port(), owners));
        EXPECT_EQ(owners, std::vector<uid_t>{0});
        EXPECT_FALSE(AsyncStatusCheck::ListenerTrusted(theirs.Port()));
        EXPECT_TRUE(AsyncStatusCheck::ListenerTrusted(ours.Port()));
    }
    // A listener on another loopback address is never reached by 127.0.0.1.
    ChildListener aside(AF_INET, "127.0.0.2", true);
    std::vector<uid_t> owners;
    // A port with no matching listener is a success with an empty list, not a failure.
    ASSERT_TRUE(AsyncStatusCheck::ListenerOwners(aside.Port(), owners));
    EXPECT_TRUE(owners.empty());
}

TEST(ListenerOwner, StatusCheckNeverAsksAnotherUsersAgent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a listener of another user needs root to make";
    Layout l;
    std::vector<std::string> notices;
    AsyncStatusCheck::SetNotice([&](const std::string& text) { notices.push_back(text); });
    // The stand-in answer as nobody would serve it: the peer runs in a child.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        httplib::Server server;
        server.Get("/agent", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version": "9", "pid": 1, "authorization": "theirs"})", "application/json");
        });
        // The port is bound before it is reported, so the parent cannot ask for it too early.
        int port = server.bind_to_any_port("127.0.0.1");
        if (write(ready[1], &port, sizeof port) != sizeof port)
            _exit(1);
        server.listen_after_bind();
        _exit(0);
    }
    close(ready[1]);
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), ssize_t(sizeof port));
    close(ready[0]);
    std::ofstream(l / "shared/Gatherhall/Agent/Agent.dat") << port << "\n";
    AsyncStatusCheck check("Setup", (l / "Setup.app").c_str(), "enUS");
    check.SetTimeouts({2000});
    EXPECT_FALSE(check.PerformBlocking());
    // The server loop does not return by itself, so the child is killed and then reaped.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The callback refers to the local vector and must not outlive it.
    AsyncStatusCheck::SetNotice({});
    EXPECT_FALSE(check.GetDetails().running);
    EXPECT_STRNE(check.GetDetails().authorization, "theirs");
    // The check could also fail because the bundle has no program to launch, so the notice is what
    // shows that the listener was passed over for its owner.
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0], "Not asking the process listening on port " + std::to_string(port) +
                              " for the agent: it belongs to another user.");
}

// The port file counts only as a plain file of root or ours, reached and
// opened without links, that no one else may write: otherwise its digits
// are never asked.
TEST(PortFile, OnlyATrustedFileNamesThePort)
{
    Layout l;
    StatusPeer peer;
    const std::string agent = l / "shared/Gatherhall/Agent";
    const std::string dat = agent + "/Agent.dat";
    const std::string digits = std::to_string(peer.Port()) + "\n";
    // A root-only file elsewhere that holds the digits.
    const std::string secret = l / "secret";
    std::ofstream(secret) << digits;
    chmod(secret.c_str(), 0600);
    const bool root = geteuid() == 0;
    // Each make function creates Agent.dat afresh, and asked tells whether the peer must see a
    // request. The hard link has our owner and no write permission for others, so its second name
    // is what rules it out. The FIFO has no writer, so a plain blocking open would hang the check.
    const struct {
        const char* name;
        bool needsRoot;
        std::function<void()> make;
        bool asked;
    } cases[] = {
        {"our own file", false, [&] { std::ofstream(dat) << digits; chmod(dat.c_str(), 0644); }, true},
        {"another user's 0600 file", true,
         [&] { std::ofstream(dat) << digits; chmod(dat.c_str(), 0600); (void)!chown(dat.c_str(), 65534, 65534); },
         false},
        {"writable by others", false, [&] { std::ofstream(dat) << digits; chmod(dat.c_str(), 0666); }, false},
        {"a link to a root-only file", false, [&] { fs::create_symlink(secret, dat); }, false},
        {"a second name of a root-only file", false, [&] { fs::create_hard_link(secret, dat); }, false},
        {"a FIFO", false, [&] { mkfifo(dat.c_str(), 0644); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        // Removes the name only, never what a link points to, so the secret file survives both
        // link cases.
        fs::remove(dat);
        c.make();
        // The peer counts across all cases, so only the increase since this point matters.
        int before = peer.Count();
        AsyncStatusCheck check("Setup", (l / "Setup.app").c_str(), "enUS");
        check.SetTimeouts({500});
        EXPECT_EQ(check.PerformBlocking(), c.asked);
        EXPECT_EQ(peer.Count() > before, c.asked);
        EXPECT_EQ(check.GetDetails().port, c.asked ? peer.Port() : 1119);
    }

    // The agent's folder reached through a link: the file there is not read.
    fs::remove(dat);
    // The whole folder moves, app included, so the path through the link still leads to an agent
    // and a valid port file.
    fs::rename(agent, l / "elsewhere");
    std::ofstream(l / "elsewhere/Agent.dat") << digits;
    fs::create_directory_symlink(l / "elsewhere", agent);
    int before = peer.Count();
    AsyncStatusCheck linked("Setup", (l / "Setup.app").c_str(), "enUS");
    linked.SetTimeouts({500});
    EXPECT_FALSE(linked.PerformBlocking());
    EXPECT_EQ(peer.Count(), before);
}

// The control file is read through the descriptor it was checked on: another
// user who swaps names in a folder they may write never gets theirs read.
TEST(ControlFile, SwappedAfterTheCheckIsNeverRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the other user needs root to make";
    Layout l;
    const std::string web = l / "web";
    fs::create_directories(web);
    // Lets the other user pass through the temporary folder, while the mode below lets them rename
    // inside web.
    chmod((l / "").c_str(), 0755);
    chmod(web.c_str(), 0777);
    fs::create_directories(l / "theirs/Agent.app");
    std::ofstream(web + "/Setup.DEBUG") << "agentdir=" << (l / "mine") << "\n";
    std::ofstream(web + "/planted") << "agentdir=" << (l / "theirs") << "\n";
    (void)!chown((web + "/planted").c_str(), 65534, 65534);
    pid_t pid = fork();
    if (pid == 0) {
        // If the drop fails the child leaves without swapping anything, and the test then fails on
        // the refused count.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        const std::string a = web + "/Setup.DEBUG", b = web + "/planted";
        // The exchange is atomic, so Setup.DEBUG exists at every moment and a fallback to the
        // shared agent cannot come from a missing file.
        for (;;)
            syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    AsyncStatusCheck check("Setup", (web + "/Setup.app").c_str(), "enUS");
    int mine = 0, theirs = 0, refused = 0;
    // Many tries are needed to hit the moment between check and read; a single result from the
    // other user's file settles the test and ends the loop.
    for (int i = 0; i < 20000 && theirs == 0; ++i) {
        std::string app = check.FindAgentApp();
        mine += app == l / "mine/Agent.app";
        theirs += app == l / "theirs/Agent.app";
        // The shared agent here means that the planted file was met and turned down.
        refused += app == l / "shared/Gatherhall/Agent/Agent.app";
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(theirs, 0);
    // Both files were met in turn.
    EXPECT_GT(mine, 0);
    // Zero here would mean that the swap was never seen, and then the absence of the planted path
    // would prove nothing.
    EXPECT_GT(refused, 0);
}

} // namespace
