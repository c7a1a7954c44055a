/*
 * Tests what happens between a memory fault and the finished crash report. CrashFixture prepares a
 * shared folder, settings and a configuration; a child process then installs the handler and
 * writes to a bad address, while the parent checks how the child ended and which files it left.
 * Other tests call the text formatting, the reporter lookup and the configuration defaults
 * directly, without crashing. Bundle path, environment, working directory and signal actions are
 * process-wide, so tests that change them put them back.
 */
#include "Corvenal/CrashHandler.h"
#include "Corvenal/Kernel.h"

#include "Corvenal/Error.h"
#include "DebugTestUtil.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "Support/Sanitizers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using namespace Corvenal::Debug;

namespace {

// Polls every 10 ms for about five seconds. The closing newline marks a complete file, so a
// half-written one is read again; on a timeout the result is empty.
std::string WaitForFile(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        std::string text = DebugTest::ReadWholeFile(path);
        if (!text.empty() && text.back() == '\n')
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// A missing folder sets the error code instead of throwing and gives an empty list, which the
// disabled-handler test relies on.
std::vector<std::string> CrashLogs(const std::string& folder)
{
    std::vector<std::string> logs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().ends_with(" Crash.txt"))
            logs.push_back(entry.path().string());
    return logs;
}

// A process folder with the stand-in reporter beside the setup program.
struct CrashFixture {
    // The child of a death test builds the fixture again and reaches the same folder through this
    // environment variable.
    DebugTest::SharedTempFolder dir{"CVN_CRASH_TEST_DIR"};
    CrashHandlerConfig config{};

    explicit CrashFixture(bool disabled = false)
    {
        // The application folder is the one holding this bundle, so the Errors folder is looked
        // for inside the temporary folder too.
        Platform::SetMainBundlePath(dir / "Setup.app");
        std::error_code ec;
        std::filesystem::create_directories(dir / "Setup.app/Contents/MacOS", ec);
        std::filesystem::create_directories(dir / "config", ec);
        // XDG_CONFIG_HOME is the usual root of per-user settings. It is set before the defaults
        // are opened to keep the test away from the user's own.
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("CVN_ERROR_REPORTER_RECORD", (dir / "reporter.txt").c_str(), 1);
        Platform::UserDefaults defaults = Platform::UserDefaults::Standard();
        // Both branches write the setting, since parent and child share the folder and a stored
        // value would otherwise carry over.
        if (disabled)
            defaults.Set("DisableExceptionHandler", "true");
        else
            defaults.Remove("DisableExceptionHandler");
        defaults.Save();
        // This call also fills in the reporter path, so SetErrorReporter has to come after it to
        // put the test's reporter in place.
        GetDefaultCrashHandlerConfig(config, "Corvenal Setup", BuildProductId(15, 0), 4321);
        const char* names[] = {"Error Reporter.app"};
        const char* folder = CVN_ERROR_REPORTER;
        std::string parent = std::filesystem::path(folder).parent_path().string();
        SetErrorReporter(config, names, 1, parent.c_str());
    }
    // The body runs before the members are destroyed, so the process-wide settings are undone
    // while the folder still exists.
    ~CrashFixture()
    {
        Platform::SetMainBundlePath("");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("CVN_ERROR_REPORTER_RECORD");
    }
};

// The address comes through a volatile so the compiler cannot see it.
volatile uintptr_t s_badAddress = 0x10;

// Kept out of line so that it has a name of its own to appear in the stack trace.
__attribute__((noinline)) void WriteToBadAddress()
{
    *reinterpret_cast<volatile int*>(s_badAddress) = 1;
}

} // namespace

TEST(CrashHandler, DetailTexts)
{
    struct Case {
        int type;
        std::vector<uint64_t> codes;
        const char* text;
    };
    // For type 1 both codes are printed with at least eight hexadecimal digits, so 0x10 becomes
    // 00000010 while 0x7fff12345678 keeps all twelve. An unlisted reason such as 5 drops only its
    // name, but a missing second code drops the numbers as well.
    const Case cases[] = {
        {1, {1, 0x10}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010"},
        {1, {2, 0x7fff12345678}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 7fff12345678"},
        {1, {5, 0x20}, "EXC_BAD_ACCESS 00000005 00000020"},
        {1, {1}, "EXC_BAD_ACCESS"},
        {2, {1}, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
        {2, {0}, "EXC_BAD_INSTRUCTION"},
        {3, {1, 1}, "EXC_ARITHMETIC EXC_I386_DIV"},
        {3, {1, 8}, "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
        {3, {1, 9}, "EXC_ARITHMETIC"},
        {3, {1}, "EXC_ARITHMETIC"}, // no second word to read
        {6, {}, "EXC_BREAKPOINT"},
        {12, {}, "UNKNOWN EXCEPTION"},
    };
    for (const Case& c : cases) {
        char out[256];
        FormatExceptionDetail(out, sizeof(out), c.type, c.codes.data(), static_cast<unsigned>(c.codes.size()));
        EXPECT_STREQ(out, c.text);
    }
    // Eight bytes hold seven characters and the terminator, so the text is cut after "EXC_BAD".
    char small[8];
    uint64_t codes[] = {1, 0x10};
    FormatExceptionDetail(small, sizeof(small), 1, codes, 2);
    EXPECT_STREQ(small, "EXC_BAD");
}

TEST(CrashHandler, ReporterIsSoughtOnlyInAnAbsoluteFolder)
{
    std::string folder = std::filesystem::path(CVN_ERROR_REPORTER).parent_path().string();
    // The first name does not exist, which shows that the search goes on to the next.
    const char* names[] = {"Missing Reporter.app", "Error Reporter.app"};
    CrashHandlerConfig config{};
    SetErrorReporter(config, names, 2, folder.c_str());
    // The stored path leads to the executable inside the bundle, named like the bundle without its
    // extension.
    EXPECT_EQ(std::string(config.m_reporterPath), std::string(CVN_ERROR_REPORTER) + "/Contents/MacOS/Error Reporter");

    // A relative or empty folder never finds one, even where the working
    // directory holds it.
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(folder);
    SetErrorReporter(config, names, 2, "");
    EXPECT_STREQ(config.m_reporterPath, "");
    // The path is already empty from the call before, so a mark is planted to prove that a failed
    // search clears it.
    std::strcpy(config.m_reporterPath, "x");
    SetErrorReporter(config, names, 2, ".");
    EXPECT_STREQ(config.m_reporterPath, "");
    std::filesystem::current_path(cwd);

    // A count of 1 leaves just the missing name to try, though the folder is valid.
    SetErrorReporter(config, names, 1, folder.c_str());
    EXPECT_STREQ(config.m_reporterPath, "");
}

TEST(CrashHandler, DefaultConfigurationTakesTheGamesReporter)
{
    DebugTest::SharedTempFolder dir("CVN_CRASH_CONFIG_DIR");
    Platform::SetMainBundlePath(dir / "Setup.app");
    CrashHandlerConfig config;
    // Filling the structure with a nonzero byte shows that the fields checked below are really
    // written, even those that end up empty.
    std::memset(&config, 'x', sizeof(config));
    GetDefaultCrashHandlerConfig(config, std::string(100, 'p').c_str(), 7, 99);
    // The 100-character name is cut to 63 characters and still terminated.
    EXPECT_EQ(std::string(config.m_projectName), std::string(63, 'p'));
    EXPECT_EQ(config.m_projectId, 7);
    EXPECT_EQ(config.m_buildNumber, 99);
    EXPECT_STREQ(config.m_buildType, "");
    EXPECT_EQ(std::string(config.m_appFolder), dir.Path() + "/");
    EXPECT_STREQ(config.m_reporterPath, "");

    std::string exe = dir / "Realm of Ashes.app/Contents/Resources/Error Reporter.app/Contents/MacOS/Error Reporter";
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    // A plain file without execute permission is enough for the lookup to accept it.
    std::ofstream(exe) << "#!/bin/sh\n";
    GetDefaultCrashHandlerConfig(config, "Corvenal Setup", 7, 99);
    EXPECT_EQ(std::string(config.m_reporterPath), exe);
    Platform::SetMainBundlePath("");
}

TEST(CrashHandler, FaultWritesTheLogAndStartsTheReporter)
{
    if (TestSupport::SanitizerOwnsFaultSignals())
        GTEST_SKIP() << "the sanitizer runtime owns the fault signals";
    // In this style the child starts the test program afresh and runs this test from the top, up
    // to the crash, so the setup below happens in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CrashFixture fixture;
    ASSERT_NE(fixture.config.m_reporterPath[0], 0);
    std::error_code ec;
    // Leftovers are removed before the crash so that the single log and the reporter's record can
    // only come from this run.
    std::filesystem::remove(fixture.dir / "reporter.txt", ec);
    std::filesystem::remove_all(fixture.dir / "Errors", ec);
    auto crash = [&] {
        DebugTest::ParkedThread bystander; // suspended while the log is written
        // The exit codes tell failures apart: 7 means the handler was not installed and 8 that the
        // write did not fault. The handler itself ends the process with 1.
        if (InitializeCrashHandler(fixture.config) != 0)
            _exit(7);
        WriteToBadAddress();
        _exit(8);
    };
    EXPECT_EXIT(crash(), ::testing::ExitedWithCode(1), "");

    std::vector<std::string> logs = CrashLogs(fixture.dir / "Errors");
    ASSERT_EQ(logs.size(), 1u);
    std::string log = DebugTest::ReadWholeFile(logs[0]);
    EXPECT_NE(log.find("EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010"), std::string::npos) << log;
    EXPECT_NE(log.find("Corvenal Setup"), std::string::npos);
    EXPECT_NE(log.find("WriteToBadAddress"), std::string::npos) << log;
    EXPECT_NE(log.find("ParkedOuter"), std::string::npos) << "the other thread's trace";
    // The reporter may still be writing when the child has ended, so its file is polled. It holds
    // the path of the log and a newline.
    EXPECT_EQ(WaitForFile(fixture.dir / "reporter.txt"), logs[0] + "\n");
}

TEST(CrashHandler, DisabledByTheUserDefault)
{
    if (TestSupport::SanitizerOwnsFaultSignals())
        GTEST_SKIP() << "the sanitizer runtime owns the fault signals";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CrashFixture fixture(true);
    std::error_code ec;
    std::filesystem::remove_all(fixture.dir / "Errors", ec);
    auto crash = [&] {
        InitializeCrashHandler(fixture.config);
        WriteToBadAddress();
        _exit(8);
    };
    // With the handler disabled the fault keeps its default effect, and the signal itself kills
    // the child.
    EXPECT_EXIT(crash(), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(CrashLogs(fixture.dir / "Errors").empty());
    // Something that should not happen cannot be waited for, so a reporter started by mistake gets
    // 100 ms to leave its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(fixture.dir / "reporter.txt"));
}

TEST(CrashHandler, SignalCallbackSeesTheFaultAndItIsRaisedAgain)
{
    if (TestSupport::SanitizerOwnsFaultSignals())
        GTEST_SKIP() << "the sanitizer runtime owns the fault signals";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto crash = [] {
        SetExceptionHandler([](unsigned kind, unsigned signal, void* address, machineState_t* state) {
            char line[128];
            // The last value is 1 when the address passed in equals the saved instruction pointer.
            // The callback is thus given the place of the faulting instruction, not the address
            // 0x10 it wrote to.
            int n = Kernel::snprintf(line, sizeof(line), "kind %u signal %u at %d\n", kind, signal,
                                     address == reinterpret_cast<void*>(state->m_rip));
            // Descriptor 2 is standard error, the stream that EXPECT_EXIT matches against its
            // pattern.
            Kernel::Write(2, line, static_cast<unsigned long>(n));
        });
        WriteToBadAddress();
        _exit(8);
    };
    EXPECT_EXIT(crash(), ::testing::KilledBySignal(SIGSEGV), "kind 3 signal 11 at 1");

    // Installed and removed again, the previous actions are back.
    struct sigaction before{}, after{};
    // A null new action makes sigaction report the current one without changing it. This part runs
    // in the parent, as nothing faults here.
    sigaction(SIGSEGV, nullptr, &before);
    ASSERT_EQ(SetExceptionHandler([](unsigned, unsigned, void*, machineState_t*) {}), 0);
    ASSERT_EQ(SetExceptionHandler(nullptr), 0);
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}
