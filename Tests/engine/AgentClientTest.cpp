// Every operation of the agent client against the stand-in agent.
#include "engine/AgentClient.h"
#include "engine/AgentLog.h"

#include "StandInAgent.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

using namespace Kestrel;
using nlohmann::json;
using TestSupport::StandInAgent;

namespace {

class AgentClientTest : public ::testing::Test {
protected:
    // Script is called here and not in a constructor, because a virtual call from the base
    // constructor would not reach the derived fixture's version.
    void SetUp() override
    {
        // The script must be in place first: creating the client already starts the agent, and
        // some settings are read just once, at its start.
        m_agent.Script(Script());
        m_client = std::make_unique<AgentClient>(m_agent.ProcessPath().c_str(), "enUS");
        ASSERT_EQ(m_client->GetPort(), m_agent.WaitPort());
    }
    virtual std::string Script() const { return ""; }

    // Sends the command and returns the requests the agent saw meanwhile.
    std::vector<json> Send(const Command& command, Message& message, bool expect = true)
    {
        // The agent's record grows through the whole test. With 2 requests before the command and
        // 3 after it, only the third is returned.
        size_t before = m_agent.Requests().size();
        // The expected value is what Perform returns, not whether the agent agreed. An agent's
        // refusal can still give true.
        EXPECT_EQ(m_client->Perform(command, message), expect);
        auto all = m_agent.Requests();
        return std::vector<json>(all.begin() + long(before), all.end());
    }

    // Members are destroyed in reverse order, so the client goes before the agent it talks to.
    StandInAgent m_agent;
    std::unique_ptr<AgentClient> m_client;
};

// No command is sent here, so everything in the log and the requests comes from the client's
// constructor.
TEST_F(AgentClientTest, DiscoveryStartsTheAgentWithItsLocale)
{
    auto log = m_agent.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["event"], "start");
    EXPECT_EQ(log[0]["args"], json::array({"--locale=enUS"}));
    auto requests = m_agent.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/agent");
    EXPECT_FALSE(requests[0]["auth_present"]);
}

// The constructor's probe does not leave the client with a token it sends; AgentRunning does.
// Tests that expect authorized requests therefore call it first.
TEST_F(AgentClientTest, RequestsNeedTheTokenFromTheProbe)
{
    Message m;
    // Perform is expected to return true even for this request without a token.
    auto before = Send(Command(Command::GetOptions), m);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_FALSE(before[0]["auth_present"]); // no token yet: the agent refuses

    ASSERT_TRUE(m_client->AgentRunning());
    std::string token = m_client->GetToken();
    EXPECT_EQ(token.size(), 32u);
    auto after = Send(Command(Command::GetOptions), m);
    EXPECT_TRUE(after[0]["auth_ok"]);

    // An empty token in the answer keeps the one we have.
    m_agent.Script("blank_token=1\n");
    EXPECT_TRUE(m_client->AgentRunning());
    EXPECT_EQ(m_client->GetToken(), token);
}

// One row of the table below: the command to send, the request the agent should see, and a check
// of the result. The folder is passed in because some rows need the install location.
struct Op {
    const char* name;
    std::function<Command(const std::string& dir)> make;
    const char* method;
    const char* path;
    std::function<json(const std::string& dir)> body; // null: no body
    std::function<void(Message&, const std::string& dir)> check;
};

// The rows share one agent and run in order, so later ones build on earlier ones: the game is
// absent, then installed, then found, updated, launched and removed. Moving a row can change the
// answers of those after it.
TEST_F(AgentClientTest, EveryOperation)
{
    ASSERT_TRUE(m_client->AgentRunning());
    std::string dir = m_agent.Temp("client");
    std::filesystem::create_directories(dir);
    // Two numbered launchers: the newer one is started.
    for (const char* n : {"Corvenal Launcher.3", "Corvenal Launcher.12"}) {
        // As text "12" sorts before "3", so picking the newer launcher takes a comparison by
        // number.
        std::filesystem::create_directories(dir + "/" + n + "/Corvenal Launcher.app");
        // The recorder stands in for the launcher and leaves the arguments it was started with in
        // "launched.args", which the Launch row reads.
        std::filesystem::copy(CVN_LAUNCHER_RECORDER, dir + "/" + n + "/Corvenal Launcher.app",
                              std::filesystem::copy_options::recursive);
    }
    // The folder is pasted in without escaping, which works as long as the path has no quote or
    // backslash.
    std::string installData = R"({"uid":"client","install_dir":")" + dir + R"("})";
    // Some rows capture installData by reference, so it has to outlive the loop that runs them.
    const Op ops[] = {
        {"NotYetPresent", [](auto&) { return Command(Command::GamePresent, "client"); }, "GET", "/game/client", nullptr,
         [](Message& m, auto&) { EXPECT_FALSE(message_cast<GamePresentResult>(m)->IsPresent()); }},
        {"Install",
         [&](auto&) { return Command(Command::InstallGame, "client", {{"install_data", installData}}); }, "POST",
         "/install", [&](auto&) { return json::parse(installData); },
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<InstallResult>(m)->IsValid()); }},
        {"Present", [](auto&) { return Command(Command::GamePresent, "client"); }, "GET", "/game/client", nullptr,
         [](Message& m, const std::string& d) {
             // The pointer belongs to the message and is valid only as long as the message keeps
             // this result.
             auto* r = message_cast<GamePresentResult>(m);
             EXPECT_TRUE(r->IsPresent());
             EXPECT_EQ(r->GetLocation(), d);
             EXPECT_EQ(r->GetCurrentVersion(), 1);
         }},
        {"InstallStatus", [](auto&) { return Command(Command::InstallStatus, "client"); }, "GET", "/install/client",
         nullptr,
         [](Message& m, auto&) {
             auto* r = message_cast<UpdateProgressResult>(m);
             EXPECT_EQ(r->GetState(), 1001);
             EXPECT_DOUBLE_EQ(r->GetProgress(), 0.2);
         }},
        {"UpdateGame", [](auto&) { return Command(Command::UpdateGame, "client"); }, "POST", "/update",
         [](auto&) { return json{{"monitor_pid", getpid()}, {"uid", "client"}}; },
         [](Message& m, auto&) { EXPECT_FALSE(message_cast<UpdateResult>(m)->IsRunning()); }},
        {"UpdateStatus", [](auto&) { return Command(Command::UpdateStatus, "client"); }, "GET", "/update/client",
         nullptr, [](Message& m, auto&) { EXPECT_EQ(message_cast<UpdateProgressResult>(m)->GetState(), 1003); }},
        {"KestrelUpdateStatus", [](auto&) { return Command(Command::KestrelUpdateStatus, "client"); }, "GET",
         "/update/client", nullptr,
         [](Message& m, auto&) {
             // The request is the same as for UpdateStatus; the command type alone decides that
             // the answer is read into this other class with its own states.
             auto* r = message_cast<KestrelUpdateProgressResult>(m);
             EXPECT_EQ(r->GetState(), KestrelUpdateProgressResult::StateDone);
             EXPECT_TRUE(r->IsDone());
         }},
        {"Launch",
         [](auto&) {
             // A shell would split "a b;c" at the space and the semicolon. It must reach the
             // program as one argument.
             return Command(Command::LaunchGame, "client",
                            {{"postdata", R"({"uid":"client","launch_arguments":["--game","a b;c"]})"}});
         },
         "POST", "/gamesession",
         [](auto&) { return json{{"uid", "client"}, {"launch_arguments", {"--game", "a b;c"}}}; },
         [](Message& m, const std::string& d) {
             EXPECT_TRUE(message_cast<LaunchResult>(m)->IsLaunched());
             std::string args;
             // The answer can come before the started program has written its file, so this waits
             // up to 500 times 10 ms, about 5 seconds.
             for (int i = 0; i < 500 && args.empty(); ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 args = TestSupport::ReadFile(d + "/Corvenal Launcher.12/launched.args");
             }
             // Each argument ends in a zero byte, so the length has to be given or the string
             // would stop at the first one: 1 for the zero after the program path, 6 + 1 for
             // "--game" and 5 + 1 for "a b;c" make 14.
             EXPECT_EQ(args, d + "/Corvenal Launcher.12/Corvenal Launcher.app/Contents/MacOS/Corvenal Launcher" +
                                 std::string("\0--game\0a b;c\0", 14));
         }},
        {"LaunchWithoutPostData", [](auto&) { return Command(Command::LaunchGame, "client"); }, "POST",
         "/gamesession", [](auto&) { return json{{"uid", "client"}}; },
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<LaunchResult>(m)->IsLaunched()); }},
        {"ResolveLaunchConflict",
         [](auto&) { return Command(Command::ResolveLaunchConflict, "client", {{"conflictUri", "/gamesession"}}); },
         "DELETE", "//gamesession", nullptr,
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<CancelResult>(m)->IsDone()); }},
        {"ResolveUpdateConflict",
         [](auto&) { return Command(Command::ResolveUpdateConflict, "client", {{"conflictUri", "update/client"}}); },
         "DELETE", "/update/client", nullptr,
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<CancelResult>(m)->IsDone()); }},
        {"Quit", [](auto&) { return Command(Command::QuitGame, "client"); }, "DELETE", "/gamesession/client", nullptr,
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<QuitResult>(m)->IsDone()); }},
        {"CancelInstall", [](auto&) { return Command(Command::CancelInstall, "client"); }, "DELETE",
         "/install/client", nullptr,
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<CancelResult>(m)->IsDone()); }},
        {"CancelUpdate", [](auto&) { return Command(Command::CancelUpdate, "client"); }, "DELETE", "/update/client",
         nullptr, [](Message& m, auto&) { EXPECT_TRUE(message_cast<CancelResult>(m)->IsDone()); }},
        {"Remove", [](auto&) { return Command(Command::RemoveGame, "client"); }, "DELETE", "/game/client", nullptr,
         [](Message& m, auto&) { EXPECT_TRUE(message_cast<RemoveResult>(m)->IsDone()); }},
        {"GetOptions", [](auto&) { return Command(Command::GetOptions); }, "GET", "/options", nullptr,
         [](Message& m, auto&) {
             // The first three answers are the opposite of the values a new GetOptionsResult
             // starts with, so they show that the agent's answer was really read.
             auto* r = message_cast<GetOptionsResult>(m);
             EXPECT_FALSE(r->IsP2PEnabled());
             EXPECT_TRUE(r->IgnoreSpeedTest());
             EXPECT_FALSE(r->BackFillWhilePlaying());
             EXPECT_TRUE(r->BackFillAfterQuitting());
         }},
        {"SetOptions",
         [](auto&) {
             // The row gives no body to compare, since the exact text is tested after the loop.
             return Command(Command::SetDownloadOptions, "", {{"p2penabled", "true"}, {"ignorespeedtest", "yes"}});
         },
         "POST", "/options", nullptr, [](Message& m, auto&) { EXPECT_NE(message_cast<SetOptionsResult>(m), nullptr); }},
        {"CheckKestrelUpdate", [](auto&) { return Command(Command::CheckKestrelUpdate, "client"); }, "POST", "/update",
         [](auto&) { return json{{"uid", "client"}}; },
         [](Message& m, auto&) { EXPECT_NE(message_cast<UpdateResult>(m), nullptr); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        // A fresh message for each row keeps an earlier result from passing for this one.
        Message m;
        auto seen = Send(op.make(dir), m);
        // A hidden probe or a retry would show up as a second request.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], op.method);
        // The path is compared exactly. A conflictUri is put behind a slash, so "/gamesession"
        // becomes "//gamesession" while "update/client" becomes "/update/client".
        EXPECT_EQ(seen[0]["path"], op.path);
        EXPECT_TRUE(seen[0]["auth_ok"]);
        if (op.body) {
            // Parsed JSON compares equal whatever the order of the keys, and a body that does not
            // parse fails the comparison without throwing.
            EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>(), nullptr, false), op.body(dir)) << seen[0];
        }
        op.check(m, dir);
    }

    // The options body keeps the parameters' order and their exact truth.
    Message m;
    // The body is compared as text this time, so order counts: "ignorespeedtest" comes first
    // although it is passed second. The value "true" becomes true, while "yes" becomes false.
    auto seen = Send(Command(Command::SetDownloadOptions, "", {{"p2penabled", "true"}, {"ignorespeedtest", "yes"}}), m);
    EXPECT_EQ(seen[0]["body"], R"({"ignorespeedtest":false,"p2penabled":true})");
}

// For these types Perform returns false, sends nothing and leaves the message empty, so callers
// must look at the return value before reading the message.
TEST_F(AgentClientTest, CommandsWithoutARequest)
{
    ASSERT_TRUE(m_client->AgentRunning());
    for (auto type : {Command::None, Command::AgentStatus, Command::RemoveStatus, Command::Operation(16),
                      Command::Operation(23)}) {
        Message m;
        EXPECT_TRUE(Send(Command(type, "client"), m, false).empty());
        EXPECT_TRUE(m.IsEmpty());
    }
    Message m;
    size_t before = m_agent.Requests().size();
    // A try block is used because both the type and the text are checked. FAIL returns from the
    // test and throws nothing, so the handler cannot swallow it.
    try {
        m_client->Perform(Command(Command::InstallGameAgain, "client"), m);
        FAIL();
    } catch (const EngineException& e) {
        EXPECT_EQ(e.GetExceptionType(), EngineException::MissingData);
        EXPECT_STREQ(e.what(), "Missing Install Data");
    }
    // The missing data is noticed before anything is sent.
    EXPECT_EQ(m_agent.Requests().size(), before);
}

// Statuses 200, 400 and 404 all count as done, 202 means not done yet, and 500 becomes an
// exception. Both cancel status commands follow the same table.
TEST_F(AgentClientTest, CancelStatusTable)
{
    ASSERT_TRUE(m_client->AgentRunning());
    const struct {
        int status;
        bool done;
        bool throws;
    } cases[] = {{200, true, false}, {400, true, false}, {404, true, false}, {202, false, false}, {500, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The running agent picks up this setting, so one client serves all the cases.
        m_agent.Script("cancel_status=" + std::to_string(c.status) + "\n");
        for (auto type : {Command::CancelInstallStatus, Command::CancelUpdateStatus}) {
            Message m;
            if (c.throws) {
                try {
                    m_client->Perform(Command(type, "client"), m);
                    FAIL();
                } catch (const EngineException& e) {
                    EXPECT_EQ(e.GetExceptionType(), EngineException::UnknownFailure);
                    // Only the end of the text is fixed here; what stands before it is left open.
                    EXPECT_TRUE(std::string(e.what()).ends_with(" - Unknown Failure"));
                }
                continue;
            }
            EXPECT_TRUE(m_client->Perform(Command(type, "client"), m));
            EXPECT_EQ(message_cast<ProgressResult>(m)->IsDone(), c.done);
        }
    }
}

// Each status request takes the next entry of update_states, and each probe the next of
// agent_states. A third number in an update entry is its error code, as the 5 in "1201:60:5". The
// override may be private, since SetUp calls it through the base class.
class UpdateSequence : public AgentClientTest {
    std::string Script() const override
    {
        return "update_states=1001:20,1003:60,1100:60,1201:60:5,1004:100\n"
               "agent_states=1004:1.0,1001:0.25,1003:0.5,1004:1.0\n";
    }
};

TEST_F(UpdateSequence, StatesImpededAndFailedUpdates)
{
    ASSERT_TRUE(m_client->AgentRunning());
    const struct {
        // A state can be neither done nor failed, as 1100 is. The failed state 1201 is not done
        // either, so a caller that waits for IsDone alone would miss it.
        int state;
        bool done, error;
    } expected[] = {{1001, false, false}, {1003, false, false}, {1100, false, false}, {1201, false, true},
                    {1004, true, false}};
    for (const auto& e : expected) {
        Message m;
        // Perform returns true for the failed update too; the failure is told only by the result.
        ASSERT_TRUE(m_client->Perform(Command(Command::UpdateStatus, "client"), m));
        auto* r = message_cast<UpdateProgressResult>(m);
        EXPECT_EQ(r->GetState(), e.state);
        EXPECT_EQ(r->IsDone(), e.done);
        EXPECT_EQ(r->HasError(), e.error);
        if (e.error) {
            EXPECT_EQ(r->GetErrorCode(), 5);
        }
    }

    // The agent's own update through the probe: the numbers as it sends them.
    // Discovery and AgentRunning used the first two answers.
    const struct {
        int state;
        double progress;
    } agent[] = {{1003, 0.5}, {1004, 1.0}};
    for (const auto& a : agent) {
        // These start values occur in none of the scripted answers, so an output left unset shows.
        // The third one must come back untouched, which is why 7 is tested again below.
        double progress = -1;
        int state = -1, unused = 7;
        m_client->AgentUpdateStatus(progress, state, unused);
        EXPECT_EQ(state, a.state);
        EXPECT_DOUBLE_EQ(progress, a.progress);
        EXPECT_EQ(unused, 7);
    }
}

// The agent refuses one launch and names no path for the conflict, so its default is used.
class LaunchAnswers : public AgentClientTest {
    std::string Script() const override { return "launch_conflicts=1\n"; }
};

TEST_F(LaunchAnswers, ConflictsAndErrors)
{
    ASSERT_TRUE(m_client->AgentRunning());
    Message m;
    // A refused launch is no exception: Perform returns true, and the result holds the refusal.
    ASSERT_TRUE(m_client->Perform(Command(Command::LaunchGame, "client"), m));
    auto* r = message_cast<LaunchResult>(m);
    EXPECT_FALSE(r->IsLaunched());
    EXPECT_EQ(r->GetErrorCode(), 409); // a running session

    m_agent.Script("launch_conflicts=1\nconflict_uri=/update/client\n");
    // The conflict count was read at start and is spent; an error answer now.
    m_agent.Script("launch_error=911\n");
    ASSERT_TRUE(m_client->Perform(Command(Command::LaunchGame, "client"), m));
    // The second command put a new result in the same message, which destroyed the first. The old
    // pointer must not be used, so it is fetched again.
    r = message_cast<LaunchResult>(m);
    EXPECT_FALSE(r->IsLaunched());
    EXPECT_EQ(r->GetErrorCode(), 911);
}

// The same single conflict as in LaunchAnswers, but with a path that names an update.
class OtherConflict : public AgentClientTest {
    std::string Script() const override { return "launch_conflicts=1\nconflict_uri=/update/client\n"; }
};

// With this path the code is 0, not 409, so a caller can't tell the conflict from the error code
// alone and has to look at the text.
TEST_F(OtherConflict, ConflictPathBecomesTheText)
{
    ASSERT_TRUE(m_client->AgentRunning());
    Message m;
    ASSERT_TRUE(m_client->Perform(Command(Command::LaunchGame, "client"), m));
    auto* r = message_cast<LaunchResult>(m);
    EXPECT_FALSE(r->IsLaunched());
    EXPECT_EQ(r->GetText(), "/update/client");
    EXPECT_EQ(r->GetErrorCode(), 0);
}

// The agent answers one status request and dies at the next.
class CrashMidUpdate : public AgentClientTest {
    std::string Script() const override { return "crash_after_polls=1\n"; }
};

TEST_F(CrashMidUpdate, LostAgentIsACouldNotConnectFailure)
{
    ASSERT_TRUE(m_client->AgentRunning());
    Message m;
    // This uses up the one answer the script allows.
    ASSERT_TRUE(m_client->Perform(Command(Command::UpdateStatus, "client"), m));
    try {
        m_client->Perform(Command(Command::UpdateStatus, "client"), m); // the agent dies here
        FAIL();
    } catch (const EngineException& e) {
        // The first attempt loses the connection; the retries find nothing listening.
        EXPECT_TRUE(e.GetExceptionType() == EngineException::CouldNotConnect ||
                    e.GetExceptionType() == EngineException::UnknownFailure)
            << e.what();
    }
    // Once the process is gone nothing listens on its port. The test holds the
    // port bound (not listening), so that no other test's server takes it.
    ASSERT_EQ(m_agent.Pids().size(), 1u);
    // Waits up to about 5 seconds. The "exe" link is tested because a process that has ended but
    // is not yet reaped keeps its folder in /proc, while the link no longer resolves.
    for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(m_agent.Pids()[0]) + "/exe"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int hold = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Connections that were closed a moment ago can keep the port busy; this option lets bind take
    // it all the same.
    setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(m_client->GetPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept and not asserted, because another program may have taken the port in
    // between. As listen is never called, connections to a held port are refused.
    bool held = bind(hold, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    double progress = 0;
    int state = 0, unused = 0;
    // A lost agent gives no exception here, unlike with Perform; it is reported as state 404.
    m_client->AgentUpdateStatus(progress, state, unused);
    if (held) {
        EXPECT_EQ(state, 404);
    } else {
        EXPECT_TRUE(state == 404 || state == 400) << state; // the port went to another listener
    }
    EXPECT_FALSE(m_client->AgentRunning());
    // The port is released only after the last probe, or another server could answer that one.
    close(hold);
}

// AgentRunning is not called first, yet the DELETE carries a valid token, so StopAgent must fetch
// it on its own.
TEST_F(AgentClientTest, StopAgentEndsIt)
{
    m_client->StopAgent();
    auto requests = m_agent.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back()["method"], "DELETE");
    EXPECT_EQ(requests.back()["path"], "/agent");
    EXPECT_TRUE(requests.back()["auth_ok"]);
    bool gone = false;
    // The agent may answer the DELETE before it has ended, so it is probed up to 300 times with 10
    // ms between, stopping at the first probe that fails.
    for (int i = 0; i < 300 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = !m_client->AgentRunning();
    }
    EXPECT_TRUE(gone);
}

} // namespace
