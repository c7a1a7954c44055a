/*
 * Checks how the setup program prepares for a crash: which reporter it picks, that it installs no
 * handler without a four-part version, and that a real fault leaves a log and starts the reporter.
 * SetupFixture builds a bundle in a temporary folder and points process-wide settings at it, then
 * resets them when it is destroyed. The fault happens in a child process, which builds its own
 * fixture over the same folder, so the parent can read what the child left there.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Personality/CrashSetup.h"
#include "Platform/Bundle.h"
#include "Support/Sanitizers.h"

namespace fs = std::filesystem;

namespace {

// A file that does not exist gives an empty string, which the wait for the reporter's record
// relies on.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A setup bundle with (or without) a four-part version, the stand-in
// reporter's folder as the agent folder. The folder is shared with the death
// test's child through the environment.
struct SetupFixture {
    fs::path dir;
    // Set in the process that made the folder, so a child that found it through the environment
    // does not delete it under the parent.
    bool owner = false;
    // Static because the callback that returns it captures nothing, and because the pointer it
    // hands out must stay valid after the call.
    static inline std::string s_agentFolder;

    explicit SetupFixture(const char* version)
    {
        if (const char* shared = std::getenv("CVN_CRASH_SETUP_DIR")) {
            dir = shared;
        } else {
            std::string tmpl = (fs::temp_directory_path() / "cvn-crashsetup-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl
            // holds the real path afterwards.
            if (!mkdtemp(tmpl.data()))
                std::abort();
            dir = tmpl;
            owner = true;
            setenv("CVN_CRASH_SETUP_DIR", tmpl.c_str(), 1);
        }
        fs::create_directories(dir / "Setup.app/Contents/MacOS");
        fs::create_directories(dir / "config");
        std::ofstream plist(dir / "Setup.app/Contents/Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              << "<key>CFBundleIdentifier</key><string>com.corvenal.test.crash-setup</string>";
        if (version)
            plist << "<key>CorvenalFileVersion</key><string>" << version << "</string>";
        plist << "</dict></plist>\n";
        // Flushes the text to disk before anything reads the bundle.
        plist.close();
        Platform::SetMainBundlePath((dir / "Setup.app").string());
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("CVN_ERROR_REPORTER_RECORD", (dir / "reporter.txt").c_str(), 1);
        s_agentFolder = fs::path(CVN_ERROR_REPORTER).parent_path().string();
        Bootstrapper::SetCrashSetupSources([] { return s_agentFolder.c_str(); }, nullptr);
    }
    ~SetupFixture()
    {
        Bootstrapper::SetCrashSetupSources(nullptr, nullptr);
        Platform::SetMainBundlePath("");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("CVN_ERROR_REPORTER_RECORD");
        if (owner) {
            unsetenv("CVN_CRASH_SETUP_DIR");
            // The overload with an error code does not throw, which matters in a destructor.
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
};

// Volatile keeps the compiler from seeing the address and reasoning about the write. The value
// comes back in the log as 00000010.
volatile uintptr_t s_badAddress = 0x10;

} // namespace

TEST(CrashSetup, ProductIdAndReporterChoice)
{
    EXPECT_EQ(Bootstrapper::GetProductId(), 19150011);

    SetupFixture fixture("1.2.3.4567");
    fs::path agents = fixture.dir / "agents";
    // The files are created without execute permission, so the choice below rests on their being
    // at the expected path.
    auto makeReporter = [&](const char* name) {
        fs::path exe = agents / (std::string(name) + ".app") / "Contents/MacOS" / name;
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "#!/bin/sh\n";
        return exe.string();
    };
    SetupFixture::s_agentFolder = agents.string();
    Corvenal::Debug::CrashHandlerConfig config{};
    // No reporter exists yet, so the path must be empty. With just the D variant present that one
    // is taken, and once both exist the plain one wins.
    Bootstrapper::SetErrorReporter(config);
    EXPECT_STREQ(config.m_reporterPath, "");

    std::string debugReporter = makeReporter("Error Reporter D");
    Bootstrapper::SetErrorReporter(config);
    EXPECT_EQ(std::string(config.m_reporterPath), debugReporter);
    std::string reporter = makeReporter("Error Reporter");
    Bootstrapper::SetErrorReporter(config);
    EXPECT_EQ(std::string(config.m_reporterPath), reporter);

    // An agent folder not yet resolved is never the working directory.
    SetupFixture::s_agentFolder.clear();
    fs::path cwd = fs::current_path();
    // Makes the agents folder the working directory, so an empty folder name used as a relative
    // path would find the reporters. The config still holds the previous path, so the check also
    // shows that it gets cleared.
    fs::current_path(agents);
    Bootstrapper::SetErrorReporter(config);
    EXPECT_STREQ(config.m_reporterPath, "");
    fs::current_path(cwd);
}

TEST(CrashSetup, NoHandlerWithoutAReadableVersion)
{
    SetupFixture fixture("1.2.3");
    struct sigaction before{}, after{};
    // With a null new action sigaction just reports the current one, so the handler can be
    // compared before and after.
    sigaction(SIGSEGV, nullptr, &before);
    EXPECT_FALSE(Bootstrapper::InitializeCrashHandler());
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(CrashSetup, InjectedCrashWritesTheLogAndStartsTheReporter)
{
    if (TestSupport::SanitizerOwnsFaultSignals())
        GTEST_SKIP() << "the sanitizer runtime owns the fault signals";
    // In this style the child starts the test program afresh and runs this test from its beginning
    // up to the crash. It needs no copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetupFixture fixture("1.2.3.4567");
    std::error_code ec;
    // The child runs these removals too, but before its crash, so the log it writes survives for
    // the parent.
    fs::remove_all(fixture.dir / "Errors", ec);
    fs::remove(fixture.dir / "reporter.txt", ec);
    auto crash = [] {
        // 7 means the handler was not installed and 8 that the fault did not end the process; both
        // differ from the 1 expected below.
        if (!Bootstrapper::InitializeCrashHandler())
            _exit(7);
        // The fault happens on a worker, as it would in the setup program.
        std::thread worker([] { *reinterpret_cast<volatile int*>(s_badAddress) = 1; });
        worker.join();
        _exit(8);
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(1), "");

    fs::path log;
    // If the folder is missing, the error code makes the loop run zero times and the assertion on
    // the empty path reports it.
    for (const auto& entry : fs::directory_iterator(fixture.dir / "Errors", ec))
        if (entry.path().filename().string().ends_with(" Crash.txt"))
            log = entry.path();
    ASSERT_FALSE(log.empty());
    std::string text = ReadAll(log);
    // The build number is the fourth part of the fixture's version 1.2.3.4567.
    EXPECT_NE(text.find("Corvenal Setup:  (build 4567)"), std::string::npos) << text;
    EXPECT_NE(text.find("Project: 19150011"), std::string::npos);
    EXPECT_NE(text.find("EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010"), std::string::npos);
    std::string recorded;
    // The reporter is a process of its own and may still be writing after the child has ended.
    // Waits up to 500 times 10 ms, about five seconds, for the closing line feed, so a
    // half-written record is not compared.
    for (int i = 0; i < 500 && (recorded.empty() || recorded.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        recorded = ReadAll(fixture.dir / "reporter.txt");
    }
    EXPECT_EQ(recorded, log.string() + "\n");
}
