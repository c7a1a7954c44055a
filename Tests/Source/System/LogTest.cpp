// gcc 12 reports std::regex internals as maybe uninitialized under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include "Corvenal/Log.h"
#include "Corvenal/Process.h"
#include "Platform/Bundle.h"
#include "Platform/TempFolder.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>
#include <unistd.h>

namespace Log = Corvenal::Log;
using TestSupport::ReadFile;
using TestSupport::TempFolder;

namespace {

// Whether this process holds the file open, seen through /proc.
bool IsOpen(const std::string& path)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        // A descriptor may vanish between the listing and this read; with an error code that entry
        // just fails to match instead of throwing.
        if (std::filesystem::read_symlink(e.path(), ec2) == path)
            return true;
    }
    return false;
}

const std::string k_dashes = "#" + std::string(59, '-');

std::string Host()
{
    char buf[256];
    return Corvenal::Process::GetComputerName(buf, sizeof buf);
}

// Each test logs into its own folder and starts from the defaults it relies
// on. Classes 1 to 3 start as copies of class 0, folder included, so each
// gets the folder; later classes follow class 0.
class LogFiles : public ::testing::Test {
protected:
    // Must be declared before dir, which is initialised from its path.
    TempFolder tmp;
    std::string dir = tmp.Path() + "/";
    void SetUp() override
    {
        // Log settings and open files belong to the process, so files left by earlier tests are
        // closed before the folders change.
        Log::Flush(0);
        for (int c : {0, 1, 2})
            Log::SetPref(c, Log::k_prefLogFolder, dir.c_str());
        for (int c : {0, 1, 2, 4, 5})
            Log::SetPref(c, Log::k_prefDisabled, 0);
        Log::SetPref(0, Log::k_prefNoTimestamp, 0);
    }
    // Runs before the member tmp is destroyed, so the log files are closed while their folder
    // still exists.
    void TearDown() override { Log::Flush(0); }
};

} // namespace

TEST_F(LogFiles, LinesCarryTheTimePrefixAfterThePreamble)
{
    Log::Printf(0, "general.log", "first %s\n", "line");
    // The percent signs arrive as an argument, not as the format, and must reach the file
    // unchanged.
    Log::Printf(0, "general.log", "%s\n", "%d %n stays text");
    Log::Flush(0);
    std::string text = ReadFile(dir + "general.log");
    std::smatch m;
    // Groups 1 to 6 are the date and time in the preamble; groups 7 to 9 are the hour, minute and
    // second of the first line.
    std::regex layout("\n" + k_dashes + "\n# System started at (\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})\\.\\d{4}\n"
                      "# system: " + Host() + "\n" + k_dashes + "\n"
                      "(\\d{2}):(\\d{2}):(\\d{2})\\.\\d{4} first line\n"
                      "\\d{2}:\\d{2}:\\d{2}\\.\\d{4} %d %n stays text\n");
    // Stops the test on a mismatch, as the conversions below would throw on empty groups.
    ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
    // The prefix is UTC time of day.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    int logged = std::stoi(m[7]) * 3600 + std::stoi(m[8]) * 60 + std::stoi(m[9]);
    int wall = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    // The remainder absorbs a passage through midnight: logged at 23:59:59 (86399) and read at
    // 00:00:01 (1), the difference is 86398 and the remainder 0. Ordinary small differences are
    // unchanged.
    EXPECT_LE(std::abs(wall - logged) % 86398, 2);
    EXPECT_LE(std::stoi(m[1]), utc.tm_year + 1900);
}

TEST_F(LogFiles, DayHeaderOnlyForARecreatedFile)
{
    Log::Printf(1, "day.log", "one\n");
    // Closes the file, so the next Printf has to open one that already exists.
    Log::Flush(1);
    Log::Printf(1, "day.log", "two\n");
    Log::Flush(1);
    std::string text = ReadFile(dir + "day.log");
    // Equal first and last positions mean the text does not occur twice.
    EXPECT_EQ(text.find("# System started"), text.rfind("# System started")) << "one preamble";
    EXPECT_NE(text.find("one\n"), std::string::npos);
    EXPECT_NE(text.find("two\n"), std::string::npos);
    EXPECT_EQ(text.find("# system:"), text.rfind("# system:")) << "no header for a file that existed";

    // The name has already had its start-up preamble in this process, so the new file is expected
    // to begin with a date header instead of "System started".
    std::filesystem::remove(dir + "day.log");
    Log::Printf(1, "day.log", "three\n");
    Log::Flush(1);
    text = ReadFile(dir + "day.log");
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[32];
    std::strftime(date, sizeof date, "# %Y-%m-%d", &utc);
    EXPECT_TRUE(std::regex_match(text, std::regex("\n" + k_dashes + "\n" + date + "\n# system: " + Host() + "\n" +
                                                  k_dashes + "\n\\d{2}:\\d{2}:\\d{2}\\.\\d{4} three\n")))
        << text;
}

TEST_F(LogFiles, SwitchesAndClasses)
{
    // Disabling class 0 must silence classes 2 and 4 as well, though their own switches are on.
    // The reverse does not hold: below, class 2 is off and class 0 still writes.
    Log::SetPref(0, Log::k_prefDisabled, 1);
    Log::Printf(0, "muted0.log", "x\n");
    Log::Printf(2, "muted2.log", "x\n");
    Log::Write(4, "muted4.bin", "x", 1);
    Log::Flush(0);
    EXPECT_FALSE(std::filesystem::exists(dir + "muted0.log"));
    EXPECT_FALSE(std::filesystem::exists(dir + "muted2.log"));
    EXPECT_FALSE(std::filesystem::exists(dir + "muted4.bin"));
    Log::SetPref(0, Log::k_prefDisabled, 0);

    Log::SetPref(2, Log::k_prefDisabled, 1);
    Log::Printf(2, "off2.log", "x\n");
    Log::Printf(0, "on0.log", "x\n");
    Log::Flush(0);
    EXPECT_FALSE(std::filesystem::exists(dir + "off2.log"));
    EXPECT_TRUE(std::filesystem::exists(dir + "on0.log"));
    Log::SetPref(2, Log::k_prefDisabled, 0);

    // No time stamp on class 0 means none in any class; class 9 grows the
    // table and behaves like class 0.
    Log::SetPref(0, Log::k_prefNoTimestamp, 1);
    // The cast selects the overload that takes a function; a bare nullptr would also fit the
    // string one. Without a preamble the file's content can be compared exactly.
    Log::SetPref(0, Log::k_prefPreamble, static_cast<char* (*)()>(nullptr));
    Log::Printf(9, "plain.log", "bare\n");
    Log::Write(9, "plain.log", "\x01\x02", 2);
    Log::Flush(0);
    // SetUp does not reset the preamble, so it is put back here for the tests that follow.
    Log::SetPref(0, Log::k_prefPreamble, System_Log::DefaultPreamble);
    // Five bytes from Printf and two from Write: Write adds neither a time prefix nor a line end.
    EXPECT_EQ(ReadFile(dir + "plain.log"), std::string("bare\n\x01\x02", 7));
    // Using class 9 made the table hold classes 0 to 9, so a new number cannot be below 10.
    EXPECT_GE(Log::NewClass(), 10);
    int next = Log::NewClass();
    EXPECT_EQ(Log::NewClass(), next + 1);
    EXPECT_EQ(System_Log::KeepOpenTime(next), 30000u) << "a new class takes class 0's values";
    EXPECT_EQ(System_Log::KeepOpenTime(1), 1u);
    EXPECT_STREQ(System_Log::GetLogDir(next), dir.c_str());
}

TEST(LogClasses, ClassNumbersAreBounded)
{
    // In a child: filling the table to its limit is not undone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process whose exit code carries the result. Using class k_maxClass
    // fills the table, which is why NewClass then has no number left and returns -1.
    EXPECT_EXIT(
        {
            TempFolder tmp;
            std::string dir = tmp.Path() + "/";
            Log::SetPref(0, Log::k_prefLogFolder, dir.c_str());
            Log::SetPref(0, Log::k_prefNoTimestamp, 1);
            Log::SetPref(0, Log::k_prefPreamble, static_cast<char* (*)()>(nullptr));
            // Numbers whose table size wraps in 32 bits, or whose count overflows.
            for (int c : {89478485, INT_MAX, Log::k_maxClass + 1, -1}) {
                // The refused numbers share one file name, so a single existence check covers them
                // all.
                Log::Printf(c, "refused.log", "x\n");
                Log::SetPref(c, Log::k_prefDisabled, 0);
            }
            Log::Printf(Log::k_maxClass, "last.log", "kept\n");
            Log::Flush(0);
            bool ok = !std::filesystem::exists(dir + "refused.log") && ReadFile(dir + "last.log") == "kept\n" &&
                      Log::NewClass() == -1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFiles, ExpandNames)
{
    // Four kinds of folder: class 0 has a base without a final slash, class 2 has none and falls
    // back to the base, class 5 has a relative one placed under the base, and class 6 has an
    // absolute one that stands alone.
    Log::SetPref(0, Log::k_prefLogFolder, "/base");
    Log::SetPref(2, Log::k_prefLogFolder, static_cast<const char*>(nullptr));
    Log::SetPref(5, Log::k_prefLogFolder, "sub\\dir/");
    Log::SetPref(6, Log::k_prefLogFolder, "/abs/");
    // A backslash becomes a slash, and an absolute name ignores the folder. "%%" yields one
    // percent sign, and a percent sign with an unknown character drops both: in "100%%-%q%.log",
    // "%q" and "%." disappear, leaving "100%-log". A percent sign at the end is dropped too.
    struct Case {
        int logClass;
        const char* name;
        const char* expected; // a regular expression
    } cases[] = {
        {0, "Logs\\repair-on-demand.log", "/base/Logs/repair-on-demand\\.log"},
        {2, "agentclient.log", "/base/agentclient\\.log"},
        {5, "x.log", "/base/sub/dir/x\\.log"},
        {6, "x.log", "/abs/x\\.log"},
        {5, "/var/log/x.log", "/var/log/x\\.log"},
        {0, "/x.log", "/x\\.log"},
        {0, "%T.log", "/base/(\\d{6})-\\d{6}\\.log"},
        {0, "run-%Y.log", "/base/run-(\\d{6})\\.log"},
        {0, "100%%-%q%.log", "/base/100%-log"},
        {0, "trail%", "/base/trail"},
    };
    std::string day;
    for (const auto& c : cases) {
        char out[1024];
        ASSERT_TRUE(Log::Expand(c.logClass, c.name, out, sizeof out, false)) << c.name;
        std::cmatch m;
        EXPECT_TRUE(std::regex_match(out, m, std::regex(c.expected))) << c.name << " -> " << out;
        // Only the patterns with %T or %Y have a group. The first one sets the day and later ones
        // must repeat it.
        if (m.size() > 1) {
            if (day.empty())
                day = m[1];
            EXPECT_EQ(m[1], day) << "%T and %Y come from the same start time";
        }
    }
    // Copying the file name stops when fewer than 20 bytes remain.
    char small[40];
    // "/abs/" takes 5 of the 40 bytes. After 15 letters 20 bytes remain, so a sixteenth, "p", is
    // still copied; then 19 remain and copying stops.
    ASSERT_TRUE(Log::Expand(6, "abcdefghijklmnopqrstuvwxyz", small, sizeof small, false));
    EXPECT_STREQ(small, "/abs/abcdefghijklmnop");
    // SetUp leaves the folders of classes 5 and 6 alone, so they are cleared here to follow class
    // 0 again.
    Log::SetPref(5, Log::k_prefLogFolder, static_cast<const char*>(nullptr));
    Log::SetPref(6, Log::k_prefLogFolder, static_cast<const char*>(nullptr));

    // With folder creation the missing folders appear.
    Log::SetPref(0, Log::k_prefLogFolder, dir.c_str());
    char out[1024];
    // The last argument asks for the missing folders to be created; the calls above pass false and
    // only build the path.
    ASSERT_TRUE(Log::Expand(0, "Logs/deep/x.log", out, sizeof out, true));
    EXPECT_EQ(std::string(out), dir + "Logs/deep/x.log");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "Logs/deep"));
}

TEST_F(LogFiles, SeventeenthNameEvictsTheRightSlot)
{
    auto name = [](int i) { return "f" + std::to_string(i) + ".log"; };
    // Slots 3 and 7 hold class-1 files, which close on the next check.
    for (int i = 0; i < 16; ++i) {
        // Sixteen names fill the table. The pause after each write gives the files distinct write
        // times, so that "oldest" is well defined, and exceeds the 1 ms for which class 1 keeps a
        // file.
        Log::Printf(i == 3 || i == 7 ? 1 : 0, name(i).c_str(), "%d\n", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Log::Service();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(IsOpen(dir + name(i)), i != 3 && i != 7) << i;
    // Closed slots go first (the older one first), then the oldest open one.
    Log::Printf(0, "f16.log", "16\n");
    // f16 and f17 use up the slots of the closed f3 and f7, so no open file has been displaced
    // yet.
    Log::Printf(0, "f17.log", "17\n");
    EXPECT_TRUE(IsOpen(dir + "f0.log"));
    // With no closed slot left, the file written longest ago, f0, has to give way.
    Log::Printf(0, "f18.log", "18\n");
    EXPECT_FALSE(IsOpen(dir + "f0.log"));
    EXPECT_TRUE(IsOpen(dir + "f1.log"));
    for (int i = 16; i < 19; ++i)
        EXPECT_TRUE(IsOpen(dir + name(i))) << i;
    // f0 comes back into the slot of the least recently written file.
    Log::Printf(0, "f0.log", "again\n");
    EXPECT_FALSE(IsOpen(dir + "f1.log"));
    Log::Flush(0);
    for (int i = 0; i < 19; ++i)
        EXPECT_FALSE(IsOpen(dir + name(i))) << "a forced close closes every file";
    // f0 was reopened after its eviction, so finding both texts shows that the second open
    // appended rather than truncated.
    EXPECT_NE(ReadFile(dir + "f0.log").find("0\n"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "f0.log").find("again\n"), std::string::npos);
}

TEST_F(LogFiles, FlushThreadClosesIdleFiles)
{
    Log::Printf(2, "idle.log", "x\n");
    Log::Printf(0, "busy.log", "x\n");
    EXPECT_TRUE(IsOpen(dir + "idle.log"));
    // The thread checks every five seconds; a class-2 file may stay open 1 ms.
    bool closed = false;
    // Waits at most 120 * 100 ms = 12 s. That is long enough for two of the five-second checks,
    // yet shorter than the 15 s for which class 0 keeps a quiet file, so busy.log must still be
    // open afterwards.
    for (int i = 0; i < 120 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = !IsOpen(dir + "idle.log");
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(IsOpen(dir + "busy.log")) << "class 0 keeps files for 15 s of quiet";
}

TEST_F(LogFiles, LinkedLogFilesAreNotFollowed)
{
    std::string target = tmp / "target";
    TestSupport::WriteFile(target, "keep");
    std::filesystem::create_symlink(target, dir + "linked.log");
    Log::Printf(0, "linked.log", "x\n");
    Log::Flush(0);
    // The line must not have been written through the link.
    EXPECT_EQ(ReadFile(target), "keep");
}

TEST(LogDefaults, FreshProcessDefaultsAndShutdown)
{
    // A fresh process: the defaults are those of the first use, and shutdown
    // must leave every later call harmless.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child process is needed because other tests have already changed the settings and a
    // shutdown cannot be undone. The bundle path is set before the first log call, so the default
    // folder becomes the one that contains Setup.app. After ShutdownProc the open files must be
    // closed, writes must create nothing, Expand and NewClass must report failure, and a second
    // shutdown must be accepted.
    EXPECT_EXIT(
        {
            TempFolder tmp;
            Platform::SetMainBundlePath(tmp / "Setup.app");
            bool ok = System_Log::GetLogDir(0) == tmp.Path() + "/" && System_Log::GetLogDir(2) == tmp.Path() + "/" &&
                      System_Log::KeepOpenTime(0) == 30000 && System_Log::KeepActiveTime(0) == 15000 &&
                      System_Log::KeepOpenTime(1) == 1 && System_Log::KeepOpenTime(2) == 1 &&
                      !System_Log::IsEnabled(3) && System_Log::IsEnabled(4) && System_Log::KeepOpenTime(4) == 30000 &&
                      std::string(System_Log::GetMode(4)) == "a";
            Log::Printf(0, "Logs/repair-on-demand.log", "x\n");
            Log::Printf(2, "agentclient.log", "x\n");
            ok = ok && IsOpen(tmp / "Logs/repair-on-demand.log") && IsOpen(tmp / "agentclient.log");
            System_Log::ShutdownProc();
            ok = ok && !IsOpen(tmp / "Logs/repair-on-demand.log") && !IsOpen(tmp / "agentclient.log");
            Log::Printf(0, "after.log", "x\n");
            Log::Write(0, "after.log", "x", 1);
            Log::SetPref(0, Log::k_prefDisabled, 1);
            Log::Flush(0);
            Log::Service();
            char out[64];
            ok = ok && !Log::Expand(0, "x", out, sizeof out, false) && Log::NewClass() == -1;
            System_Log::ShutdownProc();
            ok = ok && !std::filesystem::exists(tmp / "after.log");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogThreads, WritersNeverInterleaveWithinARecord)
{
    TempFolder tmp;
    // This test does not use the fixture, so it sets the folder and the switch itself.
    Log::SetPref(0, Log::k_prefLogFolder, (tmp.Path() + "/").c_str());
    Log::SetPref(0, Log::k_prefDisabled, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            std::string line(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i)
                Log::Printf(0, i % 2 ? "mt-a.log" : "mt-b.log", "%s\n", line.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    // Closes both files, so that everything written is on disk before they are read.
    Log::Flush(0);
    int lines = 0;
    for (const char* f : {"mt-a.log", "mt-b.log"}) {
        std::istringstream in(ReadFile(tmp / f));
        for (std::string line; std::getline(in, line);) {
            // Leaves out the blank line and the "#" lines of the preamble, which would spoil the
            // count.
            if (line.empty() || line[0] == '#')
                continue;
            ++lines;
            // The time prefix "HH:MM:SS.dddd " is 8 + 1 + 4 + 1 = 14 characters long.
            std::string body = line.substr(14);
            // A thread's record is one letter repeated 200 times, so a fragment of another
            // thread's record changes the letter or the length.
            EXPECT_EQ(body, std::string(200, body[0]));
        }
    }
    // 4 threads write 200 lines each, alternating between the two files.
    EXPECT_EQ(lines, 800);
}
