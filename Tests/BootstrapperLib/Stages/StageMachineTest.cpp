/*
 * Runs the setup program's stage machine against scripted fakes and checks which stages it enters,
 * which error it ends with and which copy it starts. A test calls Make to build a folder tree and
 * a machine, scripts answers or exceptions, and calls Run, which reads the stage names back from
 * the log file. The fakes and the test share one Script, so recorded calls can be counted
 * afterwards. A test that loops over cases must replace the Script before Make, because the fakes
 * put their defaults into it when they are made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BootstrapperLib/BootstrapperFixture.h"
#include "StageFakes.h"

namespace {

using namespace StageTest;
using Bootstrapper::Bootstrap;
using Stages = std::vector<std::string>;

// Counts the worker's questions and says "quit" after too many, so a machine
// that loops fails the test instead of hanging it.
class TestUi : public GuiController {
public:
    // The count comes first, so it grows even when the answer is already yes. Question 401 is the
    // first to be answered with a forced quit, and Run then fails the test because asked is above
    // the limit.
    bool isQuitting() override { return ++asked > k_limit || GuiController::isQuitting(); }
    int asked = 0;
    static constexpr int k_limit = 400;
};

class StageMachine : public ::testing::Test {
protected:
    // Builds the tree around a bundle of that name, parses the arguments and
    // makes the machine with the fakes.
    void Make(std::vector<std::string> args, const std::string& bundle = "Hollowmere Setup.app")
    {
        // The old machine goes first, since it still works with the launch arguments, the window
        // and the tree that are replaced below.
        machine.reset();
        tree.reset();
        log.clear();
        stages.clear();
        launch = Bootstrapper::LaunchManager();
        // The window object outlives a single Make, so what an earlier case left in it, including
        // its error code, is put back by hand.
        ui.asked = 0;
        ui.SetQuitting(false);
        ui.setElevating(false);
        ui.addError(0, "");
        tree.emplace(bundle);
        std::vector<const char*> argv{"setup"};
        // "@disc" stands for the folder that holds the bundle's folder.
        for (auto& a : args) {
            // This can only happen once the new tree exists. One occurrence per argument is
            // replaced.
            std::size_t at = a.find("@disc");
            if (at != std::string::npos)
                a.replace(at, 5, tree->Disc());
        }
        // argv borrows the characters of args, so the pointers are taken after the replacements,
        // which may move a string's buffer.
        for (const auto& a : args)
            argv.push_back(a.c_str());
        launch.processCommandLineArgs(static_cast<int>(argv.size()), argv.data());
        Bootstrapper::gLocator.Initialize();
        auto p = std::make_unique<FakePlatform>(script);
        // The plain pointer is taken before ownership moves into the seams. It is good only while
        // the machine's state lives, and a further Make replaces it.
        platform = p.get();
        // The roles are filled in after the locator has been initialized for this tree, because
        // the paths serve as keys. Scripts can then say "Fix shared recursive" whatever the folder
        // is called.
        platform->names[Bootstrapper::gLocator.GetGTalDir().c_str()] = "shared";
        platform->names[Bootstrapper::gLocator.GetLogFilePath().c_str()] = "log";
        platform->names[Bootstrapper::gLocator.GetAgentDir().c_str()] = "agent";
        Bootstrap::Seams seams;
        auto a = std::make_unique<FakeAgent>(script);
        agent = a.get();
        seams.agentManager = std::move(a);
        seams.updateHandler = std::make_unique<FakeUpdate>(script, &ui, launch);
        seams.platform = std::move(p);
        machine = std::make_unique<Bootstrap>(&ui, launch, std::move(seams));
    }

    void Run()
    {
        machine->run();
        // A failed ASSERT leaves only this helper, not the calling test; the log is then not read
        // and stages stays empty.
        ASSERT_LE(ui.asked, TestUi::k_limit) << "the stage machine did not come to an end";
        ReadLog();
    }

    // Appends to log and stages; Make is what empties them. A line is cut after its first " - ",
    // so a line ending in " - Bootstrapper Stage: START_AGENT" adds "START_AGENT" to stages. A
    // line without the separator is kept whole.
    void ReadLog()
    {
        std::istringstream in(TestSupport::ReadFile(Bootstrapper::gUtilMgr.GetLogFile().c_str()));
        for (std::string line; std::getline(in, line);) {
            std::size_t dash = line.find(" - ");
            std::string text = dash == std::string::npos ? line : line.substr(dash + 3);
            log.push_back(text);
            const std::string prefix = "Bootstrapper Stage: ";
            if (text.compare(0, prefix.size(), prefix) == 0)
                stages.push_back(text.substr(prefix.size()));
        }
    }

    // Compares the whole text after the separator, so a part of a message does not count as found.
    bool Logged(const std::string& text) const
    {
        for (const auto& l : log)
            if (l == text)
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the machine goes before the script, the window,
    // the arguments and the tree that it and its fakes refer to. Keep the machine declared after
    // them.
    std::optional<TestSupport::BootstrapperTree> tree;
    Bootstrapper::LaunchManager launch;
    TestUi ui;
    Script script;
    // Borrowed from the machine, which owns the fakes; not to be used after it is gone unless the
    // state is known to live on.
    FakePlatform* platform = nullptr;
    FakeAgent* agent = nullptr;
    std::unique_ptr<Bootstrap> machine;
    std::vector<std::string> log;
    Stages stages;
};

// Tests cut this list by position, so a new stage shifts their numbers: START_AGENT is 5,
// UPDATE_AGENT 6, INSTALL_CLIENT 9, UPDATE_CLIENT 10 and LAUNCH_CLIENT 11.
const Stages k_fullRun = {"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
                          "EXTRACT_AGENT",     "START_AGENT",            "UPDATE_AGENT",    "CHECK_CLIENT",
                          "EXTRACT_CLIENT",    "INSTALL_CLIENT",         "UPDATE_CLIENT",   "LAUNCH_CLIENT"};

Stages Join(std::initializer_list<Stages> parts)
{
    Stages out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The end is exclusive: Slice(k_fullRun, 0, 6) ends with START_AGENT. Both bounds must lie within
// the list, as nothing is checked here.
Stages Slice(const Stages& s, std::size_t from, std::size_t to) { return Stages(s.begin() + from, s.begin() + to); }

// Nothing is scripted, so the fakes' defaults decide: the user is an administrator, no update is
// needed and no client exists, which is what leads through the extraction and installation of the
// client.
TEST_F(StageMachine, InstallRunWalksEveryStageAndLaunchesAsInstaller)
{
    Make({});
    Run();
    EXPECT_EQ(stages, k_fullRun);
    EXPECT_EQ(ui.GetErrorCode(), 0);
    EXPECT_EQ(script.Count("LaunchClient(install)"), 1);
    EXPECT_EQ(script.Count("UpdateAgent"), 1);
    EXPECT_EQ(script.Count("UpdateClient"), 1);
    EXPECT_EQ(script.Count("CheckLDAP"), 1);
    EXPECT_NEAR(ui.GetProgress(), 1.0f, 1e-6);
    EXPECT_EQ(ui.get_zone(), UiController::k_zoneLaunchClient);
    for (const char* line : {"Setup Complete!", "Fix permissions is not set. Continuing.",
                             "We don't need to elevate. The current user is an Administrator.",
                             "Checking patch service for updates.", "We are currently up to date."})
        EXPECT_TRUE(Logged(line)) << line;
}

// The bundle's name selects the launcher mode. The update stages are still entered, but they call
// neither the patch service nor the updates, and the existing client makes EXTRACT_CLIENT and
// INSTALL_CLIENT drop out.
TEST_F(StageMachine, LauncherRunSkipsUpdatesAndUsesKnownClient)
{
    Make({}, "Hollowmere Launcher.app");
    script.defaults["ClientExists"] = true;
    Run();
    EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
                              "EXTRACT_AGENT", "START_AGENT", "UPDATE_AGENT", "CHECK_CLIENT", "UPDATE_CLIENT",
                              "LAUNCH_CLIENT"}));
    EXPECT_EQ(script.Count("CheckLDAP"), 0);
    EXPECT_EQ(script.Count("UpdateAgent"), 0);
    EXPECT_EQ(script.Count("UpdateClient"), 0);
    EXPECT_EQ(script.Count("LaunchClient(launch)"), 1);
}

TEST_F(StageMachine, ErrorOptionShowsItsErrorAndRunsNoStage)
{
    struct Case {
        const char* arg;
        int code;
    };
    // Code 5 is shown as given, while 42 ends up as the general error 1.
    for (Case c : {Case{"--error=5", 5}, Case{"--error=42", 1}}) {
        SCOPED_TRACE(c.arg);
        script = Script();
        Make({c.arg});
        Run();
        EXPECT_TRUE(stages.empty());
        EXPECT_EQ(ui.GetErrorCode(), c.code);
        EXPECT_TRUE(Logged("Error code is set. Displaying error message."));
    }
}

TEST_F(StageMachine, LongBundlePathFailsBeforeAnyFolderIsMade)
{
    std::string deep;
    // Six folders of 200 characters and a slash make 1206 characters before the bundle's own name.
    for (int i = 0; i < 6; ++i)
        deep += std::string(200, 'x') + "/";
    Make({}, deep + "Hollowmere Setup.app");
    std::string shared = Bootstrapper::gLocator.GetGTalDir().c_str();
    // Called directly because only the error code and the folder matter here; the log is not read.
    machine->run();
    EXPECT_EQ(ui.GetErrorCode(), 1);
    EXPECT_FALSE(std::filesystem::exists(shared));
}

TEST_F(StageMachine, AnotherRunningCopyEndsTheRunQuietly)
{
    struct Case {
        int others;
        bool listed;
        const char* line;
    };
    // A failed count ends the run just as a second copy does, even though the count itself is 0.
    // The two differ in the log line and in the end status: 0 for a copy that was found, 1 for the
    // failed check.
    for (Case c : {Case{1, true, "Another instance of Corvenal Setup is running. Shutting down..."},
                   Case{0, false, "Failed to check if another instance of Corvenal Setup is running. Shutting down..."}}) {
        SCOPED_TRACE(c.line);
        script = Script();
        Make({});
        // Set after Make, which has just created a new platform.
        platform->otherInstances = c.others;
        script.defaults["CountOtherInstances"] = c.listed;
        Run();
        EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE"}));
        EXPECT_TRUE(Logged(c.line));
        EXPECT_EQ(ui.GetErrorCode(), 0);
        // Only a copy that really runs makes this run's work needless.
        EXPECT_EQ(ui.GetEndStatus(), c.listed ? 0 : 1);
    }
}

TEST_F(StageMachine, SpawnedCopySkipsInstanceAndElevationChecks)
{
    Make({"--spawned"});
    // Two other copies and missing rights would each stop an ordinary run. Here the stages are
    // entered, but the questions are not asked, as the zero counts below show.
    platform->otherInstances = 2;
    script.defaults["IsProcessRunningAsAdmin"] = false;
    Run();
    EXPECT_EQ(stages, k_fullRun);
    EXPECT_EQ(script.Count("CountOtherInstances"), 0);
    EXPECT_EQ(script.Count("IsProcessRunningAsAdmin"), 0);
    EXPECT_EQ(script.Count("CheckLDAP"), 0); // a spawned copy does not ask the patch service
}

TEST_F(StageMachine, InstallWithoutRightsRestartsElevatedOnceAndElevatedCopyFails)
{
    // The path holds blanks, so the restarted copy must receive it in quotes.
    Make({"--tomepath=/discs/Installer Tome 1.KLV"});
    script.defaults["IsProcessRunningAsAdmin"] = false;
    Run();
    EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "TRIGGER_RESTART"}));
    ASSERT_EQ(platform->spawned.size(), 1u);
    EXPECT_TRUE(platform->spawned[0].elevate);
    EXPECT_EQ(platform->spawned[0].target, tree->Bundle());
    // An existing --tomepath is kept.
    EXPECT_NE(platform->spawned[0].arguments.find("--tomepath=\"/discs/Installer Tome 1.KLV\""), std::string::npos);
    EXPECT_TRUE(ui.getElevating());
    EXPECT_EQ(ui.GetErrorCode(), 0);

    // The second half plays the copy that was started elevated. Still without rights, it must end
    // with error 17 and start nothing, or the two copies would restart each other without end.
    script = Script();
    Make({"--elevated"});
    script.defaults["IsProcessRunningAsAdmin"] = false;
    Run();
    EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION"}));
    EXPECT_EQ(ui.GetErrorCode(), 17);
    EXPECT_TRUE(platform->spawned.empty());
}

TEST_F(StageMachine, FailedRestartIsTheSetupLaunchError)
{
    Make({});
    // Missing rights are what lead to the restart; the failing Spawn then turns it into error 18.
    script.defaults["IsProcessRunningAsAdmin"] = false;
    script.defaults["Spawn"] = false;
    Run();
    EXPECT_EQ(stages.back(), "TRIGGER_RESTART");
    EXPECT_EQ(ui.GetErrorCode(), 18);
}

TEST_F(StageMachine, StartAgentFailureVerifiesAndReextractsTheAgent)
{
    Make({});
    // The start fails once and the first verification says no, which leads to one extraction. The
    // second verification gets the default yes, so the machine goes back through EXTRACT_AGENT and
    // the second start succeeds.
    script.Then("StartAgent", Fail(7)).Then("VerifyExtractedAgent", Return(false));
    Run();
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 6), {"EXTRACT_AGENT"}, Slice(k_fullRun, 5, 12)}));
    EXPECT_EQ(script.Count("VerifyExtractedAgent"), 2);
    // One call for two visits to EXTRACT_AGENT: the agent needs no update, so the stage itself
    // does not extract and the call comes from the recovery.
    EXPECT_EQ(script.Count("ExtractAgent"), 1);
    EXPECT_TRUE(Logged("Verifying Agent."));
    EXPECT_TRUE(Logged("Extracting Agent."));
    EXPECT_EQ(ui.GetErrorCode(), 0);
}

TEST_F(StageMachine, FourVerificationRoundsThenTheErrorReachesTheWindow)
{
    Make({});
    // Both answers are permanent, so the recovery can only end by its own bound.
    script.Always("StartAgent", Fail(7)).defaults["VerifyExtractedAgent"] = false;
    Run();
    // Four rounds, each failed one followed by an extraction (the fourth's is
    // not verified); the next failure is not sent round again but ends the
    // run, since the patch service has already been asked.
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 6), {"EXTRACT_AGENT", "START_AGENT"}}));
    EXPECT_EQ(script.Count("VerifyExtractedAgent"), 4);
    EXPECT_EQ(script.Count("ExtractAgent"), 4);
    EXPECT_TRUE(Logged("Could not verify an extracted version of Agent."));
    EXPECT_EQ(ui.GetErrorCode(), 7);
}

TEST_F(StageMachine, ExtractionFailureLooksForANewerSetupOnce)
{
    // A spawned copy has not asked the patch service yet: the first failure
    // starts over from UPDATE_BOOTSTRAPPER with the check, the second ends.
    Make({"--spawned"});
    script.Then("ExtractAgent", Fail(8)).Then("ExtractAgent", Fail(8));
    // Without this the stage would pass without calling ExtractAgent, and the scripted failures
    // would stay unused.
    script.defaults["AgentNeedsUpdate"] = true;
    Run();
    EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
                              "EXTRACT_AGENT", "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT"}));
    EXPECT_EQ(script.Count("CheckLDAP"), 1);
    // The folder is looked at after each of the two failures; the default yes means that no repair
    // follows.
    EXPECT_EQ(script.Count("Check shared recursive"), 2);
    EXPECT_EQ(ui.GetErrorCode(), 8);
}

TEST_F(StageMachine, FirstAgentUpdateFailureIsPassedOverLaterOnesAreMapped)
{
    // The second UPDATE_AGENT failure maps its detail; the path there: the
    // first is passed over, CHECK_CLIENT fails, the agent is verified and
    // started again, and UPDATE_AGENT fails once more.
    struct Case {
        Step second;
        int code;
    };
    // The same failure can have two outcomes: Impeded(1150) is passed over as the first failure in
    // every case, but as the second one it gives error 1. An ordinary error such as Fail(7) keeps
    // its own code.
    const Case cases[] = {
        {Impeded(803), 6},        {Impeded(801), 16},       {UpdateFailed(900), 15}, {UpdateFailed(901), 14},
        {UpdateFailed(902), 6},   {UpdateFailed(903), 9},   {UpdateFailed(999), 9},  {UpdateFailed(1234), 1},
        {UpdateFailed(400), 1},   {Impeded(1150), 1},       {Fail(7), 7},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        script = Script();
        Make({});
        // The failing ClientExists is needed to lead the machine back to the agent; without it
        // UPDATE_AGENT would run once and the second step would never be used.
        script.Then("UpdateAgent", Impeded(1150)).Then("UpdateAgent", c.second).Then("ClientExists", Fail(1));
        Run();
        EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION",
                                  "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT", "START_AGENT", "UPDATE_AGENT",
                                  "CHECK_CLIENT", "EXTRACT_AGENT", "START_AGENT", "UPDATE_AGENT"}));
        EXPECT_EQ(ui.GetErrorCode(), c.code);
    }
}

TEST_F(StageMachine, FirstClientUpdateFailureIsPassedOver)
{
    Make({});
    // The stage is not repeated after the failure: the run goes straight on to the launch, and the
    // stage list is that of a run without errors.
    script.Then("UpdateClient", UpdateFailed(1));
    Run();
    EXPECT_EQ(stages, k_fullRun);
    EXPECT_EQ(script.Count("LaunchClient(install)"), 1);
    EXPECT_EQ(ui.GetErrorCode(), 0);
}

TEST_F(StageMachine, LaunchFailureIsRetriedAfterAClientUpdate)
{
    Make({}, "Hollowmere Launcher.app");
    script.defaults["ClientExists"] = true;
    // Only the first launch fails; the second gets the default answer.
    script.Then("LaunchClient(launch)", Fail(12));
    Run();
    EXPECT_EQ(stages, (Stages{"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
                              "EXTRACT_AGENT", "START_AGENT", "UPDATE_AGENT", "CHECK_CLIENT", "UPDATE_CLIENT",
                              "LAUNCH_CLIENT", "UPDATE_CLIENT", "LAUNCH_CLIENT"}));
    // Two visits but one update: the launcher passes UPDATE_CLIENT without updating at first, and
    // the failed launch is what makes the second visit do the work.
    EXPECT_EQ(script.Count("UpdateClient"), 1);
    EXPECT_EQ(script.Count("LaunchClient(launch)"), 2);
    EXPECT_EQ(ui.GetErrorCode(), 0);
}

TEST_F(StageMachine, LaunchFailureGoesThroughClientThenAgentRecovery)
{
    // Install mode (the update already ran): verify and re-extract the client,
    // then the error of the last launch reaches the window.
    Make({});
    // The launch fails both times, so the twelve stages of the full run are followed by one
    // recovery round of four, and then the run ends.
    script.Always("LaunchClient(install)", Fail(12));
    Run();
    Stages expected = Join({k_fullRun, {"EXTRACT_CLIENT", "INSTALL_CLIENT", "UPDATE_CLIENT", "LAUNCH_CLIENT"}});
    EXPECT_EQ(stages, expected);
    EXPECT_TRUE(Logged("Verifying Client."));
    EXPECT_EQ(ui.GetErrorCode(), 12);
}

TEST_F(StageMachine, VanishedAgentIsRestartedAndTheStageRepeated)
{
    Make({});
    // A failed request together with an agent that is no longer running counts as a lost
    // connection. StartAgentNoThrow answers yes by default, so the reconnect succeeds and
    // UPDATE_CLIENT is entered again instead of the usual recovery.
    script.Then("UpdateClient", Fail(7)).Then("IsAgentRunning", Return(false));
    Run();
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 11), {"UPDATE_CLIENT"}, Slice(k_fullRun, 11, 12)}));
    EXPECT_EQ(script.Count("StartAgentNoThrow"), 1);
    EXPECT_EQ(script.Count("UpdateClient"), 2);
    EXPECT_EQ(ui.GetErrorCode(), 0);
}

TEST_F(StageMachine, AgentThatFailsEveryRequestCannotLoopForEver)
{
    Make({});
    for (const char* call : {"UpdateAgent", "ClientExists", "InstallClient", "UpdateClient", "LaunchClient(install)"})
        script.Always(call, Fail(1));
    // StartAgentNoThrow is left unscripted and so answers yes, which would justify repeating the
    // failing stage for ever. Only the machine's own limit on reconnects can stop it.
    script.defaults["IsAgentRunning"] = false; // and reconnecting always "works"
    Run();
    EXPECT_NE(ui.GetErrorCode(), 0);
    EXPECT_LT(stages.size(), 100u);
    // At most three reconnects per stage.
    EXPECT_LE(script.Count("StartAgentNoThrow"), 3 * 13);
    EXPECT_TRUE(Logged("Agent disconnected again during UPDATE_AGENT. No more reconnects."));
}

TEST_F(StageMachine, AgentThatCannotBeRestartedSendsTheMachineToStartAgent)
{
    Make({});
    // Here the reconnect fails as well, so repeating INSTALL_CLIENT would be pointless. The
    // machine goes back to START_AGENT and walks the later stages again, INSTALL_CLIENT among
    // them.
    script.Then("InstallClient", Fail(1)).Then("IsAgentRunning", Return(false)).Then("StartAgentNoThrow",
                                                                                     Return(false));
    Run();
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 10), {"START_AGENT", "UPDATE_AGENT", "CHECK_CLIENT",
                                                      "EXTRACT_CLIENT", "INSTALL_CLIENT", "UPDATE_CLIENT",
                                                      "LAUNCH_CLIENT"}}));
    EXPECT_EQ(ui.GetErrorCode(), 0);
}

TEST_F(StageMachine, StartUpPermissionRepairFailureRestartsElevatedWithFixPermissions)
{
    Make({});
    script.defaults["IsProcessRunningAsAdmin"] = false;
    // "log" is the role that Make gave the log file's path, and the missing "recursive" means that
    // the path alone is checked. Check and repair both fail without rights, so the machine
    // restarts before entering a regular stage.
    script.defaults["Check log"] = false;
    script.defaults["Fix log"] = false;
    Run();
    EXPECT_EQ(stages, (Stages{"TRIGGER_RESTART"}));
    ASSERT_EQ(platform->spawned.size(), 1u);
    EXPECT_TRUE(platform->spawned[0].elevate);
    EXPECT_NE(platform->spawned[0].arguments.find("--fixpermissions"), std::string::npos);
    EXPECT_NE(platform->spawned[0].arguments.find("--tomepath="), std::string::npos);
    EXPECT_TRUE(ui.getElevating());
    EXPECT_EQ(machine->GetRestartReason(), Bootstrapper::k_restartFixPermissions);
}

TEST_F(StageMachine, ElevatedCopyRepairsTheSharedFolderFirst)
{
    Make({"--elevated", "--fixpermissions"});
    Run();
    EXPECT_EQ(stages, k_fullRun);
    // The option alone orders the repair: the permission check is not scripted to fail, and its
    // default answer is yes.
    EXPECT_EQ(script.Count("Fix shared recursive"), 1);
    EXPECT_TRUE(Logged("Fix permissions is set. Attempting to fix permissions."));
    EXPECT_EQ(script.Count("CountOtherInstances"), 0);
}

TEST_F(StageMachine, StageFailureRepairsPermissionsThenRestartsElevated)
{
    struct Case {
        bool fixWorks;
        bool admin;
        // The stages expected right after the failing EXTRACT_AGENT; what follows them is not
        // compared.
        Stages tail;
        int spawns;
    };
    const Case cases[] = {
        // The repair works: the stage runs again.
        {true, false, {"EXTRACT_AGENT", "START_AGENT"}, 0},
        // It fails without rights: an elevated restart with the repair.
        {false, false, {"TRIGGER_RESTART"}, 1},
        // It fails with rights: the stage runs once more.
        {false, true, {"EXTRACT_AGENT", "START_AGENT"}, 0},
    };
    for (const Case& c : cases) {
        // Gives each case its own number in a failure message: 2, 10 and 1 in the order of the
        // table.
        SCOPED_TRACE(c.spawns * 10 + c.fixWorks * 2 + c.admin);
        script = Script();
        Make({"--spawned"});
        script.defaults["IsProcessRunningAsAdmin"] = c.admin;
        script.Then("ExtractAgent", Fail(9));
        // Both answers are given once, so a later check of the folder finds it in order and the
        // failure is not drawn out.
        script.Then("Check shared recursive", Return(false)).Then("Fix shared recursive", Return(c.fixWorks));
        script.defaults["AgentNeedsUpdate"] = true;
        Run();
        Stages expected = Join({Slice(k_fullRun, 0, 5), c.tail});
        // Slice does not check its bounds, so a list that is too short has to end the test here.
        ASSERT_GE(stages.size(), expected.size());
        EXPECT_EQ(Slice(stages, 0, expected.size()), expected);
        EXPECT_EQ(platform->spawned.size(), static_cast<std::size_t>(c.spawns));
        if (c.spawns) {
            EXPECT_NE(platform->spawned[0].arguments.find("--fixpermissions"), std::string::npos);
            EXPECT_TRUE(platform->spawned[0].elevate);
        }
    }
}

TEST_F(StageMachine, SetupUpdateDownloadsThenRestartsIntoTheVerifiedInstalledCopy)
{
    Make({});
    // The first answer leads to the download and extraction, the second to the start of the
    // installed copy. That copy gets the path of the running bundle as --processpath, so it knows
    // which copy it came from.
    script.defaults["NeedsBootstrapperUpdate"] = true;
    script.defaults["NeedsRestart"] = true;
    Run();
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 4), {"TRIGGER_RESTART"}}));
    EXPECT_EQ(script.Count("DownloadNewBootstrapper"), 1);
    EXPECT_EQ(script.Count("ExtractNewBootstrapper"), 1);
    ASSERT_EQ(platform->spawned.size(), 1u);
    EXPECT_EQ(platform->spawned[0].target, Bootstrapper::gLocator.GetInstalledSetupPath().c_str());
    // The user has rights by default, and a restart for an update does not ask for elevation.
    EXPECT_FALSE(platform->spawned[0].elevate);
    EXPECT_NE(platform->spawned[0].arguments.find("--processpath=\"" + tree->Bundle() + "\""), std::string::npos);
}

TEST_F(StageMachine, UnverifiedInstalledCopyIsNotStarted)
{
    Make({});
    // A restart is wanted, but the installed copy fails its verification. The run therefore
    // continues through the remaining stages with no copy started and no error.
    script.defaults["NeedsRestart"] = true;
    script.defaults["VerifyInstalledBootstrapper"] = false;
    Run();
    EXPECT_EQ(stages, k_fullRun);
    EXPECT_TRUE(platform->spawned.empty());
    EXPECT_TRUE(Logged("Could not verify the installed Setup. Continuing with the running copy."));
}

TEST_F(StageMachine, CopyInTheSetupFolderHasTheOriginalCopyPatchIt)
{
    // The tree puts the bundle in a folder below the disc folder, and --setupdir names that disc
    // folder, which makes this the copy in the setup folder. --processpath names the original,
    // which becomes the target of the restart; this copy downloads nothing itself.
    Make({"--setupdir=@disc", "--processpath=/media/disc/Hollowmere Setup.app", "--mfilurl=http://cdn.test/s.mfil"},
         "hollowm_enus/Hollowmere Setup.app");
    script.defaults["NeedsBootstrapperUpdate"] = true;
    Run();
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 4), {"TRIGGER_RESTART"}}));
    EXPECT_EQ(script.Count("DownloadNewBootstrapper"), 0);
    ASSERT_EQ(platform->spawned.size(), 1u);
    EXPECT_EQ(platform->spawned[0].target, "/media/disc/Hollowmere Setup.app");
    // The given address is kept; the build is added.
    EXPECT_NE(platform->spawned[0].arguments.find("--mfilurl=\"http://cdn.test/s.mfil\""), std::string::npos);
    // The number comes from GetLatestBuild of the fake update handler.
    EXPECT_NE(platform->spawned[0].arguments.find("--latestversion=\"120\""), std::string::npos);
    EXPECT_TRUE(Logged("Restart original application so we can patch the version that is currently running."));
}

TEST_F(StageMachine, CopyInTheSetupFolderWithoutAnOriginalUpdatesInPlace)
{
    // Like the case above but without --processpath, so there is no other copy to hand the work
    // to. This copy downloads and extracts the update and then continues, as NeedsRestart stays
    // false.
    Make({"--setupdir=@disc"}, "hollowm_enus/Hollowmere Setup.app");
    script.defaults["NeedsBootstrapperUpdate"] = true;
    Run();
    EXPECT_EQ(stages, k_fullRun);
    EXPECT_EQ(script.Count("DownloadNewBootstrapper"), 1);
    EXPECT_EQ(script.Count("ExtractNewBootstrapper"), 1);
    EXPECT_TRUE(platform->spawned.empty());
}

TEST_F(StageMachine, RestartsIntoOtherCopiesAreCountedAndBounded)
{
    // Two copies that each find the other newer (a build offered but never
    // delivered) hand the count on; past the bound the running copy goes on.
    struct Case {
        std::vector<std::string> args;
        std::string bundle;
        bool patchOriginal; // else the installed copy is started
        // The argument expected in the started copy; null means that no copy may be started.
        const char* passedOn;
    } cases[] = {
        {{}, "Hollowmere Setup.app", false, "--restarts=\"1\""},
        {{"--restarts=3"}, "Hollowmere Setup.app", false, "--restarts=\"4\""},
        {{"--restarts=4"}, "Hollowmere Setup.app", false, nullptr},
        {{"--setupdir=@disc", "--processpath=/media/disc/Hollowmere Setup.app", "--restarts=2"},
         "hollowm_enus/Hollowmere Setup.app", true, "--restarts=\"3\""},
        {{"--setupdir=@disc", "--processpath=/media/disc/Hollowmere Setup.app", "--restarts=9"},
         "hollowm_enus/Hollowmere Setup.app", true, nullptr},
    };
    for (const Case& c : cases) {
        // Calling back() on an empty list is undefined, and the first case has no arguments.
        SCOPED_TRACE(c.args.empty() ? std::string() : c.args.back());
        script = Script();
        Make(c.args, c.bundle);
        script.defaults["NeedsBootstrapperUpdate"] = c.patchOriginal;
        // Set for both kinds of restart; patchOriginal decides through NeedsBootstrapperUpdate
        // which one is tried.
        script.defaults["NeedsRestart"] = true;
        Run();
        if (c.passedOn) {
            ASSERT_EQ(platform->spawned.size(), 1u);
            EXPECT_NE(platform->spawned[0].arguments.find(c.passedOn), std::string::npos)
                << platform->spawned[0].arguments;
            continue;
        }
        EXPECT_TRUE(platform->spawned.empty());
        EXPECT_EQ(stages, k_fullRun);
        // Also holds for the last case, where an update is offered: past the bound the machine
        // does not download it either.
        EXPECT_EQ(script.Count("DownloadNewBootstrapper"), 0);
        EXPECT_EQ(ui.GetErrorCode(), 0);
        bool said = false;
        // Searched as a part of the line, because the beginning of the message is left open here.
        for (const auto& l : log)
            said |= l.find("times in a row. Continuing with the running copy.") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

TEST_F(StageMachine, RepairsThatDoNotCureAFailureEndTheRun)
{
    // The repair "works" every time, yet the check flags a file again (one
    // the failing stage itself just wrote): each repair counts, and the run
    // ends on the failing stage's own error.
    struct Case {
        const char* stage;
        const char* folder;
        int code;
    } cases[] = {
        {"ExtractAgent", "shared recursive", 16}, // a full disk during the extraction
        {"StartAgent", "agent recursive", 7},     // an agent that never becomes usable
        {"ExtractClient", "shared recursive", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        script = Script();
        Make({});
        // Makes EXTRACT_AGENT really call ExtractAgent; otherwise the first case would pass its
        // stage without failing.
        script.defaults["AgentNeedsUpdate"] = true;
        script.defaults["ClientNeedsUpdate"] = true;
        script.defaults["HasLocalClientVersion"] = true;
        script.Always(c.stage, Fail(c.code));
        // The check keeps saying no while the repair keeps saying yes, so the machine gets a
        // reason to try again after each failure.
        script.defaults[std::string("Check ") + c.folder] = false;
        script.defaults["Check shared recursive"] = false;
        script.defaults[std::string("Fix ") + c.folder] = true;
        Run();
        EXPECT_EQ(ui.GetErrorCode(), c.code);
        // Upper bounds, not exact counts: the point is that repairs and attempts stay few, while
        // the error code and the log line below are exact.
        EXPECT_LE(script.Count(std::string("Fix ") + c.folder), 3);
        EXPECT_LE(script.Count(c.stage), 8);
        // The stage name in the message follows from the case's error code: 7 belongs to
        // START_AGENT, 16 to EXTRACT_AGENT and the remaining 14 to EXTRACT_CLIENT.
        EXPECT_TRUE(Logged(std::string("Permissions were repaired already during ") +
                           (c.code == 7 ? "START_AGENT" : c.code == 16 ? "EXTRACT_AGENT" : "EXTRACT_CLIENT") +
                           ". No more repairs."));
    }
}

TEST_F(StageMachine, OurLeftoversAreRemovedOnceNoOtherCopyRunsNeverThroughLinks)
{
    namespace fs = std::filesystem;
    // With one other copy the run ends at the instance check and the leftovers must stay; with
    // none they must go.
    for (int others : {1, 0}) {
        SCOPED_TRACE(others);
        script = Script();
        Make({});
        platform->otherInstances = others;
        std::string agent = Bootstrapper::gLocator.GetAgentDir().c_str();
        std::string client = Bootstrapper::gLocator.GetClientDir().c_str();
        std::string outside = *tree / "outside";
        for (const std::string& d : {agent + "/Agent.app.temp/Contents", agent + "/Agent.app.trash", client, outside})
            fs::create_directories(d);
        TestSupport::WriteFile(client + "/.agent.db", "kept");
        // Only the part after ".replace-" marks this as a leftover of the database file beside it.
        // The notes file has a similar ending but another base name, so it must survive in both
        // rounds.
        TestSupport::WriteFile(client + "/.agent.db.replace-Ab3xYz", "interrupted");
        TestSupport::WriteFile(client + "/notes.replace-me", "kept: not our name");
        TestSupport::WriteFile(outside + "/precious", "kept");
        // The link carries the name of a leftover but points outside the client folder. Removing
        // it must take away the link alone; following it would delete the file "precious".
        fs::create_directory_symlink(outside, client + "/Corvenal Launcher.app.temp");
        Run();
        // symlink_status looks at the link itself, so the answer does not depend on whether its
        // target exists.
        auto there = [](const std::string& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; };
        // With another copy running, its work in progress stays.
        EXPECT_EQ(there(agent + "/Agent.app.temp"), others > 0);
        EXPECT_EQ(there(agent + "/Agent.app.trash"), others > 0);
        EXPECT_EQ(there(client + "/.agent.db.replace-Ab3xYz"), others > 0);
        EXPECT_EQ(there(client + "/Corvenal Launcher.app.temp"), others > 0);
        EXPECT_TRUE(there(client + "/.agent.db"));
        EXPECT_TRUE(there(client + "/notes.replace-me"));
        EXPECT_EQ(TestSupport::ReadFile(outside + "/precious"), "kept");
    }
}

TEST_F(StageMachine, KillAgentOptionStopsTheAgentFirst)
{
    Make({"--killagent"});
    Run();
    ASSERT_FALSE(script.calls.empty());
    EXPECT_EQ(script.Count("StopAgent"), 1);
    EXPECT_TRUE(Logged("Command line wants agent dead. Making it so."));
}

TEST_F(StageMachine, QuitRequestStopsBeforeTheNextStage)
{
    Make({});
    // The quit request arrives while START_AGENT is at work. The stage is allowed to finish and is
    // the last in the list; quitting is not an error, so the code stays 0.
    script.Then("StartAgent", [this] {
        ui.SetQuitting(true);
        return true;
    });
    Run();
    EXPECT_EQ(stages, Slice(k_fullRun, 0, 6));
    EXPECT_EQ(ui.GetErrorCode(), 0);
}

TEST_F(StageMachine, WorkerThreadRunsTheMachineAndReportsReady)
{
    Make({"--spawned"});
    // The machine runs on its own thread here, so Run is not used, and the results are read only
    // after WaitForExit has reported the end.
    ASSERT_TRUE(machine->runInThread());
    ASSERT_TRUE(machine->WaitForExit(20000));
    EXPECT_TRUE(machine->Finished());
    EXPECT_TRUE(ui.IsReady());
    EXPECT_EQ(machine->GetStage(), Bootstrapper::k_stageFinished);
    // Deleted before the log is read, so that lines written up to the end of the machine are in
    // the file.
    machine.reset();
    ReadLog();
    EXPECT_TRUE(Logged("Bootstrap::run exited."));
    EXPECT_TRUE(Logged("Work complete."));
}

TEST_F(StageMachine, WorkerStillBusyAtDeletionKeepsItsOwnState)
{
    Make({"--spawned"});
    // These live on the test's stack while the worker uses them through references, so the test
    // has to see the worker finish before it returns.
    std::atomic<bool> entered{false}, release{false}, gone{false};
    agent->destroyed = &gone;
    script.Then("StartAgent", [&] {
        entered = true;
        // Holds the worker inside StartAgent until the test lets it go, which makes it certain to
        // be busy when the machine is deleted.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    });
    ASSERT_TRUE(machine->runInThread());
    // Deleting the machine before the worker is inside the step would test a different case.
    while (!entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    machine.reset(); // gives up waiting; the worker must not touch the deleted object
    // Set before release, so the worker finds the request as soon as it leaves the step and does
    // not walk the later stages.
    ui.SetQuitting(true);
    release = true;
    // The worker ends and, holding the last reference, deletes the state.
    for (int i = 0; i < 2000 && !gone.load(std::memory_order_acquire); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(gone.load(std::memory_order_acquire));
    EXPECT_TRUE(ui.IsReady());
    ReadLog();
    EXPECT_TRUE(Logged("The worker is still busy. Leaving it to end with the process."));
}

TEST_F(StageMachine, AgentFailuresEndWithOneLookForANewerSetup)
{
    // A spawned copy, so the patch service has not been asked: after the
    // re-extraction the machine starts over from UPDATE_BOOTSTRAPPER once.
    Make({"--spawned"});
    // Verification gets the default yes, so the agent looks intact and yet never starts. That uses
    // up the local recovery, then the single look for a newer setup, and the next failure ends the
    // run with the agent's own error.
    script.Always("StartAgent", Fail(7));
    Run();
    EXPECT_EQ(stages, Join({Slice(k_fullRun, 0, 6), {"EXTRACT_AGENT", "START_AGENT", "UPDATE_BOOTSTRAPPER",
                                                     "EXTRACT_AGENT", "START_AGENT"}}));
    EXPECT_EQ(script.Count("CheckLDAP"), 1);
    EXPECT_EQ(ui.GetErrorCode(), 7);
}

TEST_F(StageMachine, ClientFailuresEscalateFromClientToAgentToSetup)
{
    // The launcher (no updates by default) whose client registration keeps
    // failing: verify the client, then update the agent, then look for a
    // newer setup, then give up.
    Make({}, "Hollowmere Launcher.app");
    // The installation fails four times in all. The first three failures each lead to a wider
    // recovery, and the fourth finds none left and ends the run.
    script.Always("InstallClient", Fail(1));
    Run();
    const Stages head = {"CHECK_PERMISSIONS", "CHECK_RUNNING_INSTANCE", "CHECK_ELEVATION", "UPDATE_BOOTSTRAPPER",
                         "EXTRACT_AGENT", "START_AGENT", "UPDATE_AGENT", "CHECK_CLIENT", "EXTRACT_CLIENT",
                         "INSTALL_CLIENT"};
    EXPECT_EQ(stages, Join({head,
                            {"EXTRACT_CLIENT", "INSTALL_CLIENT", "UPDATE_AGENT", "CHECK_CLIENT", "EXTRACT_CLIENT",
                             "INSTALL_CLIENT", "UPDATE_BOOTSTRAPPER", "EXTRACT_AGENT", "START_AGENT", "UPDATE_AGENT",
                             "CHECK_CLIENT", "EXTRACT_CLIENT", "INSTALL_CLIENT"}}));
    // UPDATE_AGENT is visited three times but updates only twice, because the launcher passes the
    // first visit without updating.
    EXPECT_EQ(script.Count("UpdateAgent"), 2);
    EXPECT_EQ(script.Count("VerifyExtractedClient"), 3);
    EXPECT_EQ(script.Count("CheckLDAP"), 1);
    EXPECT_EQ(ui.GetErrorCode(), 1);
}

// The fixture is not used, since it would put fakes in place of the objects under test. The
// machine is made and deleted without being run, so it must still stand at its first stage.
TEST(StageMachineOwnership, ProductionObjectsAreMadeAndReleased)
{
    // Without seams the machine makes its own update handler and agent
    // manager; the sanitizer build sees them released exactly once.
    TestSupport::BootstrapperTree tree;
    Bootstrapper::LaunchManager launch;
    GuiController ui;
    auto machine = std::make_unique<Bootstrap>(&ui, launch);
    EXPECT_EQ(machine->GetStage(), Bootstrapper::k_stageCheckPermissions);
    EXPECT_FALSE(machine->Finished());
    machine.reset();
}

} // namespace
