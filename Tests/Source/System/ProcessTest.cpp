// gcc 12 reports std::regex internals as maybe uninitialized under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include "Corvenal/Process.h"
#include "Platform/Bundle.h"
#include "Platform/Launch.h"
#include "Platform/OSVersion.h"
#include "Platform/TempFolder.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace P = Corvenal::Process;
namespace AP = System_ArgumentPassing;
using TestSupport::ScopedEnv;
using TestSupport::TempFolder;

namespace {

const std::string k_bundle = CVN_PROCESS_RECORDER;

// Every launch test runs with its own temporary and shared folders and a
// recorder file the child writes.
class Launching : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so the folder has to come before the two
    // settings that take their paths from it; it is also destroyed after them.
    TempFolder tmp;
    ScopedEnv temp{"CVN_TEMP_DIR", tmp / "temp"};
    ScopedEnv record{"CVN_RECORD_FILE", tmp / "rec"};
    // Its address goes to the launches as callback context. A test whose launch succeeds with this
    // counter has to wait for the exit before it returns, or the callback would reach a destroyed
    // fixture.
    TestSupport::CallCounter exits;

    // Waits for the child's record and returns its entries, the executable path first and then the
    // arguments. The file is removed so that the next launch cannot be answered by an old record;
    // call this once per launch, since a second call would wait for a file that nobody writes.
    std::vector<std::string> Recorded()
    {
        EXPECT_TRUE(TestSupport::WaitForFile(tmp / "rec"));
        auto r = TestSupport::SplitRecord(TestSupport::ReadFile(tmp / "rec"));
        std::filesystem::remove(tmp / "rec");
        return r;
    }
    // Tests may point this at a copy of the bundle. Exe() reads it at the time of the call, so the
    // expected path follows the change.
    std::string bundle = k_bundle;
    std::string Exe() { return Platform::Bundle(bundle).ExecutablePath(); }
    // Reads the hand-over file named after this process, which is the launcher here. The result of
    // the read is not checked: a missing file shows up as an empty dictionary, and the
    // argument-list tests count on that.
    Platform::PlistDict HandOver()
    {
        Platform::PlistDict d;
        Platform::ReadPlistFile(AP::PathForPSN(Platform::CurrentProcessSerialNumber()).c_str(), d);
        return d;
    }
};

// The older launch keeps arguments in the hand-over file; the child, told the
// same system version, reads them from there.
class OlderSystem : public Launching {
protected:
    // Being a member, this is set before SetUp runs, so ImportSymbols there already sees the older
    // version.
    ScopedEnv version{"CVN_OS_VERSION", "10.4.11"};
    void SetUp() override
    {
        // The older launch reuses any running instance, so these tests use a
        // copy of the bundle that no test beside them starts.
        bundle = tmp / "Process Recorder.app";
        std::filesystem::copy(k_bundle, bundle, std::filesystem::copy_options::recursive);
        AP::ImportSymbols();
    }
    void TearDown() override
    {
        // The argument dictionary outlives the fixture, so entries of one test would otherwise be
        // carried into the next.
        AP::GetOurArgumentDictionary().clear();
        // The version member is destroyed after TearDown, so the variable is still set at this
        // point. It has to go before the symbols are imported again, or the older launch would
        // stay chosen for later tests.
        unsetenv("CVN_OS_VERSION");
        AP::ImportSymbols();
    }
};

} // namespace

TEST(Process, IdentityFromTheBundle)
{
    Platform::SetMainBundlePath("/A/B/Setup.app");
    char buf[1024];
    ASSERT_TRUE(P::GetProcessPath(buf, sizeof buf));
    EXPECT_STREQ(buf, "/A/B/Setup.app");
    ASSERT_TRUE(P::GetProcessDirectory(buf, sizeof buf));
    EXPECT_STREQ(buf, "/A/B/");
    // Six bytes hold "/A/B/" and the terminator. The path is cut and the call still reports
    // success, so a caller cannot tell from the result that the buffer was too small.
    char small[6];
    ASSERT_TRUE(P::GetProcessPath(small, sizeof small));
    EXPECT_STREQ(small, "/A/B/");
    EXPECT_FALSE(P::GetProcessPath(nullptr, 10));
    EXPECT_FALSE(P::GetProcessPath(buf, 0));
    Platform::SetMainBundlePath("");
    ASSERT_TRUE(P::GetProcessPath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), Platform::CurrentExecutablePath());
    EXPECT_EQ(P::GetCurrentProcessID(), getpid());
}

namespace {
// Records this test's sleeps; other threads (the log's flush thread) still sleep.
std::thread::id s_testThread;
// Needs no lock, as RecordSleep lets just the test's own thread append to it.
std::vector<unsigned long long> s_slept;
void RecordSleep(unsigned long long us)
{
    if (std::this_thread::get_id() == s_testThread)
        s_slept.push_back(us);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}
} // namespace

TEST(Process, SleepSplitsLongWaits)
{
    // The thread must be noted before the sleeper is installed; otherwise RecordSleep would not
    // recognise this thread and would really wait for more than an hour.
    s_testThread = std::this_thread::get_id();
    System_Process::SetSleeper(RecordSleep);
    EXPECT_TRUE(P::Sleep(4500000));
    EXPECT_TRUE(P::Sleep(7));
    System_Process::SetSleeper(nullptr);
    // Sleep takes milliseconds and the sleeper microseconds. 4500000 ms is 4500000000 us, which is
    // handed over as one piece of 4000000000 and a rest of 500000000; 7 ms becomes a single 7000.
    EXPECT_EQ(s_slept, (std::vector<unsigned long long>{4000000000ull, 500000000ull, 7000ull}));
    // With the recorder taken out, a short real wait shows that the time does pass. The steady
    // clock is used because it does not jump when the system time is set.
    auto start = std::chrono::steady_clock::now();
    P::Sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Process, FoldersAndTemporaryFiles)
{
    TempFolder tmp;
    ScopedEnv temp("CVN_TEMP_DIR", tmp / "temp");
    ScopedEnv shared("CVN_SHARED_DATA_DIR", tmp / "shared");
    ScopedEnv data("XDG_DATA_HOME", tmp / "data");
    ScopedEnv lib("CVN_LIBRARY_DIR", "");
    char buf[1024];
    // A buffer of 1023 bytes is refused and one of 1024 accepted. The call also creates the
    // folder, which the test has not done.
    EXPECT_FALSE(P::GetSharedDataPath(buf, 1023));
    ASSERT_TRUE(P::GetSharedDataPath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), tmp / "shared");
    EXPECT_TRUE(std::filesystem::is_directory(buf));
    // No size is passed, so the caller has to bring a buffer large enough for any path; 1024 bytes
    // are used here.
    ASSERT_TRUE(P::GetUserSpecificLibraryPath(buf));
    EXPECT_EQ(std::string(buf), tmp / "data");
    ASSERT_TRUE(P::GetTempPath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), tmp / "temp");
    struct stat st {};
    ASSERT_EQ(stat(buf, &st), 0);
    // The mask drops the file type bits and leaves the permissions: the temporary folder is open
    // to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(P::GetSystemAppPath(buf, sizeof buf));
    EXPECT_STREQ(buf, "/Applications");

    char host[256] = {};
    // A name that is cut may come back without a terminator, so the last byte is held back and
    // stays zero from the initialisation.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(P::GetComputerName(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, host);

    char out[1024];
    ASSERT_TRUE(P::MakeTempFile(tmp.Path().c_str(), "pre", out));
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
    EXPECT_EQ(std::string(out).rfind(tmp / "pre", 0), 0u);
    // The name is the prefix followed by eight more characters. The file exists on return, which
    // reserves the name, but a missing folder is not created for it.
    EXPECT_EQ(std::strlen(out), (tmp / "pre").size() + 8);
    EXPECT_FALSE(P::MakeTempFile((tmp / "missing").c_str(), "pre", out));

    // Without a prefix the folder is called "Temp". Both forms end in an underscore and eight
    // upper-case hexadecimal digits, under a Corvenal folder that the call creates as needed.
    ASSERT_TRUE(P::CreateTempDirectory(nullptr, out, sizeof out));
    EXPECT_TRUE(std::regex_match(out, std::regex(tmp / "temp/Corvenal/Temp_[0-9A-F]{8}")));
    EXPECT_TRUE(std::filesystem::is_directory(out));
    char second[1024];
    ASSERT_TRUE(P::CreateTempDirectory("Job", second, sizeof second));
    EXPECT_TRUE(std::regex_match(second, std::regex(tmp / "temp/Corvenal/Job_[0-9A-F]{8}")));
}

TEST(Process, ArgumentsCopyRebuildsItsPointers)
{
    // Lives on the heap so that it can be freed while a copy of it is still in use.
    auto* copy = new P::Arguments();
    P::Arguments original;
    *copy = original;
    auto cmd = Platform::CurrentCommandLine();
    ASSERT_EQ(original.Count(), static_cast<int>(cmd.size()));
    for (int i = 0; i < original.Count(); ++i)
        EXPECT_EQ(original[i], cmd[static_cast<std::size_t>(i)]);
    // A copy of a copy: if its pointers were taken over instead of rebuilt, they would lead into
    // the storage freed on the next line, which the sanitizers or the comparisons below would
    // show.
    P::Arguments third(*copy);
    delete copy; // the copies must not point into freed storage
    ASSERT_EQ(third.Count(), original.Count());
    for (int i = 0; i < third.Count(); ++i)
        EXPECT_STREQ(third[i], original[i]);

    const char* argv[] = {"a", "b"};
    P::Arguments::AddArguments(2, argv);
    EXPECT_EQ(P::Arguments::s_argc, 2);
    EXPECT_EQ(P::Arguments().Count(), original.Count()) << "the constructor ignores recorded vectors";
}

TEST(Process, OSInfoFromTheConfiguredVersion)
{
    ScopedEnv v("CVN_OS_VERSION", "10.5.8");
    ScopedEnv b("CVN_OS_BUILD", "9L31a");
    // Longer than the name field, to show that the text is cut to 127 characters and still
    // terminated.
    ScopedEnv n("CVN_OS_NAME", std::string(200, 'n'));
    OS_API::OSInfo info;
    // Filled with ones first, so the zeros in the reserved fields and the ends of the strings must
    // have been written by the call.
    std::memset(&info, 0xff, sizeof info);
    OS_API::GetOSInfo(&info);
    EXPECT_EQ(info.major, 10u);
    EXPECT_EQ(info.minor, 5u);
    EXPECT_EQ(info.bugfix, 8u);
    EXPECT_EQ(info.reserved0, 0u);
    EXPECT_EQ(info.reserved1, 0u);
    EXPECT_STREQ(info.build, "9L31a");
    EXPECT_EQ(std::string(info.name), std::string(127, 'n'));
    // There is nothing to compare: the call passes by returning without a crash.
    OS_API::GetOSInfo(nullptr);
}

TEST_F(Launching, TextArgumentsDropEmptyLines)
{
    int pid = 0;
    // The text is split at newlines alone, so "--two words" stays one argument, while the empty
    // lines in the middle and at the end add none.
    ASSERT_TRUE(P::LaunchChildProcessWithArguments(k_bundle.c_str(), "--one\n\n--two words\n\n", TestSupport::CallCounter::Callback,
                                                   &exits, false, &pid));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe(), "--one", "--two words"}));
    ASSERT_TRUE(exits.WaitFor(1)) << "the exit callback runs when the child ends";
    // Checked after the callback, since before it the child may still be running.
    EXPECT_FALSE(P::IsProcessRunning(static_cast<unsigned long>(pid)));
    EXPECT_TRUE(HandOver().empty()) << "the argument-list launch needs no hand-over file";
}

TEST_F(Launching, VectorArgumentsArriveUnchanged)
{
    // Nothing is split, dropped or expanded in the vector form: the empty argument keeps its
    // place, and "$(id)" arrives as text because no shell takes part.
    char a0[] = "with blanks  ", a1[] = "", a2[] = "tab\tand \"quotes\"", a3[] = "$(id)";
    char* argv[] = {a0, a1, a2, a3};
    ASSERT_TRUE(P::LaunchChildProcessWithArguments(k_bundle.c_str(), 4, argv, TestSupport::CallCounter::Callback, &exits, false, nullptr));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe(), a0, a1, a2, a3}));
    ASSERT_TRUE(exits.WaitFor(1));
    ASSERT_TRUE(P::LaunchChildProcess(k_bundle.c_str(), nullptr, nullptr, false, nullptr));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe()}));
}

TEST_F(Launching, FailedLaunchNeverCallsBack)
{
    // A bundle with the right folders but nothing in them to run, which fails at a later point
    // than a bundle that does not exist.
    std::filesystem::create_directories(tmp / "Empty.app/Contents/MacOS");
    const std::string bundles[] = {tmp / "Missing.app", tmp / "Empty.app", ""};
    for (const auto& b : bundles) {
        EXPECT_FALSE(P::LaunchChildProcessWithArguments(b.c_str(), "--x", TestSupport::CallCounter::Callback, &exits, false, nullptr))
            << b;
        EXPECT_FALSE(P::LaunchChildProcessWithArgumentsElevated(b.c_str(), "--x", nullptr, nullptr, false, nullptr))
            << b;
    }
    EXPECT_FALSE(P::LaunchChildProcess(nullptr, TestSupport::CallCounter::Callback, &exits, false, nullptr));
    // A wrong callback could arrive late from another thread, so the count is read after a short
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(exits.Count(), 0);
}

TEST_F(Launching, ElevatedLaunchPassesOneArgumentThroughTheHelper)
{
    std::string helper = tmp / "fake helper";
    TestSupport::WriteFile(helper, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$HELPER_LOG\"\nexec \"$@\"\n");
    chmod(helper.c_str(), 0755);
    ScopedEnv log("HELPER_LOG", tmp / "helper.log");
    Platform::SetElevationHelper(helper);
    // Unlike the plain launch, the elevated one does not split this text: the child gets it as one
    // argument, with its newlines and the final empty line.
    const char* args = "--elevated=\n--tomepath=/a b/c\n\n";
    bool ok = P::LaunchChildProcessWithArgumentsElevated(k_bundle.c_str(), args, nullptr, nullptr, false, nullptr);
    // The helper setting outlasts the test, so it is changed back before the assertion, which
    // would leave the test at once on failure.
    Platform::SetElevationHelper("");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe(), args}));
    EXPECT_EQ(TestSupport::SplitRecord(TestSupport::ReadFile(tmp / "helper.log")),
              (std::vector<std::string>{Exe(), args}));

    Platform::SetElevationHelper(tmp / "no such helper");
    EXPECT_FALSE(P::LaunchChildProcessWithArgumentsElevated(k_bundle.c_str(), args, nullptr, nullptr, false, nullptr));
    Platform::SetElevationHelper("");
}

TEST_F(Launching, RunningBundlesAreFoundAndReused)
{
    // Keeps the child alive after it has written its record. The checks from here to the reuse
    // launch must be done within these two seconds.
    ScopedEnv sleep("CVN_RECORD_SLEEP_MS", "2000");
    // A copy of its own, so that tests running beside this one never find
    // or reuse this instance by its path.
    bundle = tmp / "Process Recorder.app";
    std::filesystem::copy(k_bundle, bundle, std::filesystem::copy_options::recursive);
    int pid = 0;
    ASSERT_TRUE(P::LaunchChildProcess(bundle.c_str(), TestSupport::CallCounter::Callback, &exits, false, &pid));
    // The entries are not needed: the wait makes sure that the child is up, and the removal clears
    // the way for the second launch's record.
    Recorded();
    // Running bundles are reported by their resolved path, so the comparisons need it even if the
    // temporary folder is reached through a link.
    std::string canonical = std::filesystem::canonical(bundle).string();

    EXPECT_TRUE(P::IsProcessRunning(static_cast<unsigned long>(pid)));
    EXPECT_TRUE(P::IsProcessRunning("process rec", true)) << "a name matches over its own length";
    EXPECT_FALSE(P::IsProcessRunning("Process Recorder.app/x", true));
    EXPECT_TRUE(P::IsProcessRunning(canonical.c_str(), false));
    // A path below the bundle finds it, but the match ends at a separator: the same path with an
    // "x" added is another name and finds nothing.
    EXPECT_TRUE(P::IsProcessRunning((canonical + "/Contents/MacOS").c_str(), false));
    EXPECT_FALSE(P::IsProcessRunning((canonical + "x").c_str(), false));
    EXPECT_FALSE(P::IsProcessRunning(nullptr, true));

    // Collects the reported processes. The callback is a plain function pointer, so the object
    // travels through the context argument and Add casts it back.
    struct Found {
        std::vector<std::pair<std::string, unsigned long>> hits;
        static void Add(const char* path, unsigned long p, void* self)
        {
            static_cast<Found*>(self)->hits.emplace_back(path, p);
        }
    };
    // Listing wants the whole name, where IsProcessRunning above was content with its beginning:
    // "Process Rec" matches there and not here. Case, the ".app" ending and anything after a slash
    // make no difference.
    struct Case {
        const char* name;
        bool matches;
    } cases[] = {
        {"Process Recorder", true},  {"PROCESS RECORDER.app", true},  {"Process Recorder.app/Contents", true},
        {"Process Rec", false},      {"Process Recorder2", false},    {"Recorder", false},
    };
    for (const auto& c : cases) {
        Found f;
        ASSERT_TRUE(P::ListMatchingProcesses(c.name, Found::Add, &f, true));
        bool hit = false;
        // Other tests may be running a bundle of the same name, so the check looks for this
        // child's id and path and does not count the hits.
        for (const auto& [path, p] : f.hits)
            hit |= p == static_cast<unsigned long>(pid) && path == canonical;
        EXPECT_EQ(hit, c.matches) << c.name;
    }
    EXPECT_FALSE(P::ListMatchingProcesses(nullptr, Found::Add, nullptr, true));
    EXPECT_FALSE(P::ListMatchingProcesses("x", nullptr, nullptr, true));

    // reuse lets the running copy stand; without it a second copy starts.
    int again = 0;
    // Reuse starts nothing and gives back the running copy's id. No record is written, so
    // Recorded() must not be called after it.
    ASSERT_TRUE(P::LaunchChildProcess(bundle.c_str(), nullptr, nullptr, true, &again));
    EXPECT_EQ(again, pid);
    ASSERT_TRUE(P::LaunchChildProcess(bundle.c_str(), TestSupport::CallCounter::Callback, &exits, false, &again));
    EXPECT_NE(again, pid);
    Recorded();
    // Two exits are due, from the first and the last launch; the reusing one passed no callback.
    ASSERT_TRUE(exits.WaitFor(2));
    EXPECT_FALSE(P::IsProcessRunning(static_cast<unsigned long>(pid)));
    EXPECT_FALSE(P::IsProcessRunning(canonical.c_str(), false));
}

TEST_F(OlderSystem, ArgumentsTravelInTheHandOverFile)
{
    // Confirms that the older launch is in use. With the newer function found, the arguments would
    // not pass through the file and the checks below would say nothing about it.
    ASSERT_EQ(AP::LSOpenApplication_, nullptr);
    std::string canonical = std::filesystem::canonical(bundle).string();
    std::string file = AP::PathForPSN(Platform::CurrentProcessSerialNumber()).c_str();
    // The name ends in the launcher's process id as eight upper-case hexadecimal digits after
    // eight zeros: id 4660 gives "0000000000001234".
    EXPECT_EQ(file, tmp / "temp/com.corvenal.core.arguments-00000000" +
                        [] { char b[16]; std::snprintf(b, sizeof b, "%08X", unsigned(getpid())); return std::string(b); }() +
                        ".plist");

    ASSERT_TRUE(P::LaunchChildProcessWithArguments(bundle.c_str(), "--one\n\n--two words", TestSupport::CallCounter::Callback,
                                                   &exits, false, nullptr));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe(), "--one", "--two words"}));
    ASSERT_TRUE(exits.WaitFor(1));
    auto dict = HandOver();
    ASSERT_EQ(dict.count(canonical), 1u);
    // Entries are keyed by the resolved bundle path and keep the text as passed, empty line
    // included. The empty line is dropped later, when the arguments are split for the child.
    EXPECT_EQ(dict[canonical].text, "--one\n\n--two words");
    struct stat st {};
    // lstat looks at the entry itself, so a link would show its own mode and not that of its
    // target. The file may be read and written by its owner alone.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The vector form joins with newlines, the separator the child splits at.
    char a0[] = "--path=/a b/c", a1[] = "--x";
    char* argv[] = {a0, a1};
    ASSERT_TRUE(P::LaunchChildProcessWithArguments(bundle.c_str(), 2, argv, TestSupport::CallCounter::Callback, &exits, false, nullptr));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe(), a0, a1}));
    // The counter runs on through the test, so the number waited for grows by one with each
    // launch.
    ASSERT_TRUE(exits.WaitFor(2));

    // A launch without arguments removes the entry.
    ASSERT_TRUE(P::LaunchChildProcess(bundle.c_str(), TestSupport::CallCounter::Callback, &exits, false, nullptr));
    EXPECT_EQ(Recorded(), (std::vector<std::string>{Exe()}));
    ASSERT_TRUE(exits.WaitFor(3));
    EXPECT_EQ(HandOver().count(canonical), 0u);
    // Just the entry for this bundle is dropped; the file itself stays in place.
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(OlderSystem, PlantedHandOverFilesAreIgnored)
{
    // A hand-over entry for this process, reached through a link in the
    // temporary folder, is not read.
    std::string file = AP::PathForPSN(Platform::LauncherProcessSerialNumber()).c_str();
    char self[1024];
    ASSERT_TRUE(P::GetProcessPath(self, sizeof self));
    std::string planted = tmp / "planted.plist";
    // Entries are looked up by the process's own path, so the planted one carries the right key
    // and would be found if the file were read.
    TestSupport::WriteFile(planted, Platform::FormatStringPlist({{self, "--evil"}}));
    std::filesystem::create_symlink(planted, file);
    EXPECT_TRUE(AP::GetExtraArguments().empty());
    std::filesystem::remove(file);
    // The same content as a regular file is accepted, which shows that the link was the reason for
    // the empty result above.
    std::filesystem::copy_file(planted, file);
    EXPECT_EQ(std::string(AP::GetExtraArguments().c_str()), "--evil") << "our own file is read";
    std::filesystem::remove(file);

    // A temporary folder that others could write to is narrowed before use.
    chmod((tmp / "temp").c_str(), 0777);
    // Asking for the path is what narrows the folder; no separate call is needed before the file
    // is used.
    EXPECT_FALSE(AP::PathForPSN(Platform::LauncherProcessSerialNumber()).empty());
    struct stat st {};
    ASSERT_EQ(stat((tmp / "temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
