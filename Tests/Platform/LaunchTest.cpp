/*
 * Starts real child processes and checks their arguments, signal state, exit callbacks, launch
 * through an elevation helper and listing among running bundles. Variables are set before the
 * start because the child inherits them, and the recorder program writes its argument vector to
 * the file that CVN_RECORD_FILE names. Tests then wait for the exit callback or for that file
 * before they read any result. The main thread dispatcher and the elevation helper outlive a
 * single call, so they are reset after use.
 */
#include <gtest/gtest.h>

#include "Platform/Bundle.h"
#include "Platform/Launch.h"
#include "Platform/ProcessList.h"
#include "Platform/TempFolder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace Platform;
using TestSupport::ScopedEnv;
using TestSupport::TempFolder;

namespace {

const std::string k_bundle = CVN_RECORDER_BUNDLE;

} // namespace

TEST(Launch, ArgumentVectorArrivesUnchanged)
{
    TempFolder tmp;
    ScopedEnv record("CVN_RECORD_FILE", tmp / "rec");
    Bundle bundle(k_bundle);
    ASSERT_TRUE(bundle.HasInfo());
    // Each argument would change if a shell or a join and split came between: a space, an empty
    // string, a tab, a command substitution, quotes and operators. The substitution would create
    // the file that is looked for below.
    std::vector<std::string> args = {"two words", "", "tab\there", "$(touch " + tmp / "pwned" + ")", "'\";|&"};
    pid_t pid = 0;
    TestSupport::CallCounter done;
    ASSERT_TRUE(Spawn(bundle.ExecutablePath(), args, &pid, [&] { done.Signal(); }));
    EXPECT_GT(pid, 0);
    // The callback comes after the child has exited, so the record is complete and needs no
    // polling. Waiting also keeps the counter alive until the callback has used it.
    ASSERT_TRUE(done.WaitFor(1));
    auto rec = TestSupport::SplitRecord(TestSupport::ReadFile(tmp / "rec"));
    // The recorder writes its own program name first, so five arguments give six entries and
    // args[i] is found at rec[i + 1].
    ASSERT_EQ(rec.size(), args.size() + 1);
    EXPECT_EQ(rec[0], bundle.ExecutablePath());
    for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(rec[i + 1], args[i]);
    EXPECT_FALSE(std::filesystem::exists(tmp / "pwned")) << "no shell saw the arguments";
    EXPECT_FALSE(ProcessExists(pid)) << "the child was reaped";
}

TEST(Launch, ChildStartsWithDefaultSignals)
{
    TempFolder tmp;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so without a reset during the launch the child
    // would inherit this setting. The old action is kept to be restored below.
    sigaction(SIGPIPE, &ignore, &old);
    // The kernel reports the ignored signals that the child inherited.
    std::string out = tmp / "status";
    TestSupport::CallCounter done;
    // With sh -c, the first argument after the script becomes $0. The output path thus reaches the
    // redirection without being pasted into the script text.
    ASSERT_TRUE(Spawn("/bin/sh", {"-c", "grep SigIgn /proc/self/status > \"$0\"", out}, nullptr,
                      [&] { done.Signal(); }));
    ASSERT_TRUE(done.WaitFor(1));
    sigaction(SIGPIPE, &old, nullptr);
    std::string line = TestSupport::ReadFile(out);
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    // The hexadecimal mask follows the seven characters of "SigIgn:". Signal n is bit n - 1, so
    // SIGPIPE, 13 on Linux, is bit 12 or 0x1000.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(Launch, FailedStartDropsTheCallback)
{
    std::atomic<int> calls{0};
    pid_t pid = 0;
    EXPECT_FALSE(Spawn("/nonexistent/program", {}, &pid, [&] { ++calls; }));
    EXPECT_FALSE(Spawn("", {}, &pid));
    // A callback fired by mistake could arrive late, so it gets a moment to show up before the
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 0);
}

TEST(Launch, DispatcherReceivesExitCallbacks)
{
    std::mutex m;
    std::vector<std::function<void()>> posted;
    // This dispatcher only stores the function. The lock is there because the call may come from
    // another thread while the loop below looks at the list.
    SetMainThreadDispatcher([&](std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(m);
        posted.push_back(std::move(fn));
    });
    std::atomic<int> calls{0};
    ASSERT_TRUE(Spawn("/bin/true", {}, nullptr, [&] { ++calls; }));
    // Polls for at most 1000 times 10 ms, about ten seconds, and leaves as soon as something has
    // been posted.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!posted.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The dispatcher refers to the local mutex and list, so it must be removed before they go out
    // of scope.
    SetMainThreadDispatcher({});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(calls, 0) << "the callback waits for the main loop";
    // Calling the stored function by hand plays the part of the main loop.
    posted[0]();
    EXPECT_EQ(calls, 1);
}

TEST(Launch, ElevatedLaunchKeepsTheArgumentWhole)
{
    TempFolder tmp;
    // The fake helper records what it was asked to run and runs it.
    std::string helper = tmp / "helper";
    // The printf format repeats for each argument and ends each with a NUL, so the log splits in
    // the same way as the recorder's file. The exec then turns the helper into the requested
    // program.
    TestSupport::WriteFile(helper, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$HELPER_LOG\"\nexec \"$@\"\n");
    chmod(helper.c_str(), 0755);
    ScopedEnv log("HELPER_LOG", tmp / "helper.log");
    ScopedEnv record("CVN_RECORD_FILE", tmp / "rec");
    {
        ScopedEnv env("CVN_ELEVATION_HELPER", helper);
        EXPECT_EQ(ElevationHelper(), helper);
        Bundle bundle(k_bundle);
        ASSERT_TRUE(SpawnElevated(bundle.ExecutablePath(), "--a b\n--c\n\n"));
        // There is no exit callback here, so the record file is the signal. It appears by rename
        // and is therefore complete, and the helper wrote its own log before starting the
        // recorder.
        ASSERT_TRUE(TestSupport::WaitForFile(tmp / "rec"));
        auto asked = TestSupport::SplitRecord(TestSupport::ReadFile(tmp / "helper.log"));
        // Two entries, the program and one argument: the line breaks neither split the text nor
        // get trimmed from its end.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0], bundle.ExecutablePath());
        EXPECT_EQ(asked[1], "--a b\n--c\n\n");
        auto rec = TestSupport::SplitRecord(TestSupport::ReadFile(tmp / "rec"));
        ASSERT_EQ(rec.size(), 2u);
        EXPECT_EQ(rec[1], "--a b\n--c\n\n");
    }
    EXPECT_EQ(ElevationHelper(), "pkexec");
    SetElevationHelper("/x/helper");
    EXPECT_EQ(ElevationHelper(), "/x/helper");
    SetElevationHelper("");
    EXPECT_EQ(HasAdministratorRights(), geteuid() == 0);
}

TEST(ProcessList, FindsARunningBundle)
{
    TempFolder tmp;
    ScopedEnv record("CVN_RECORD_FILE", tmp / "rec");
    // Keeps the recorder alive for three seconds after it has written its file, which leaves time
    // to find it in the process list.
    ScopedEnv sleep("CVN_RECORD_SLEEP_MS", "3000");
    Bundle bundle(k_bundle);
    pid_t pid = 0;
    TestSupport::CallCounter done;
    ASSERT_TRUE(Spawn(bundle.ExecutablePath(), {}, &pid, [&] { done.Signal(); }));
    // Once the file exists the child is running the recorder itself, so its executable path can be
    // compared.
    ASSERT_TRUE(TestSupport::WaitForFile(tmp / "rec"));
    EXPECT_TRUE(ProcessExists(pid));
    bool found = false;
    for (const auto& p : ListBundleProcesses()) {
        EXPECT_FALSE(p.bundlePath.empty());
        if (p.pid == pid) {
            found = true;
            // The listed paths are compared in canonical form, because the bundle path given at
            // build time may contain links.
            EXPECT_EQ(p.bundlePath, std::filesystem::canonical(k_bundle).string());
            EXPECT_EQ(p.executable, std::filesystem::canonical(bundle.ExecutablePath()).string());
        }
        EXPECT_NE(p.pid, getpid()) << "the test binary is not in a bundle";
    }
    EXPECT_TRUE(found);
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_FALSE(ProcessExists(pid));
    // For kill, pid 0 means the caller's own process group and would succeed, so the answer for
    // zero is pinned here.
    EXPECT_FALSE(ProcessExists(0));
    EXPECT_TRUE(ProcessExists(1)) << "another user's process counts as running";
}

TEST(ProcessList, IdentityOfThisProcess)
{
    // The low half of the serial number carries the process id and the high half stays zero. The
    // launcher's number is built from the parent's id.
    EXPECT_EQ(CurrentProcessSerialNumber().lowLongOfPSN, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(CurrentProcessSerialNumber().highLongOfPSN, 0u);
    EXPECT_EQ(LauncherProcessSerialNumber().lowLongOfPSN, static_cast<uint32_t>(getppid()));
    auto cmd = CurrentCommandLine();
    ASSERT_FALSE(cmd.empty());
    // This ties the test to the name of its binary, which has to contain PlatformTests.
    EXPECT_NE(cmd[0].find("PlatformTests"), std::string::npos);
}
