/*
 * Checks the setup log and the control file through real files in a tree built for each test. The
 * tests share the global gUtilMgr and gLocator, so a test that logs first points gLocator at its
 * own tree with LogFolder and then calls setupLogFile, which opens a new log there. pauseLogging
 * writes a last line before the text is read back. The control file tests place a file beside the
 * bundle on the tree's disc and compare what GetControlFileContents accepts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/time.h>
#include <unistd.h>

#include "BootstrapperFixture.h"
#include "SmallVolume.h"
#include "BootstrapperLib/UtilManager.h"
#include "Corvenal/URL/URL.h"

using namespace Bootstrapper;
using TestSupport::BootstrapperTree;
using TestSupport::ReadFile;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Lists bare names of files, folders and links alike, without following links. The folder must
// exist, or the iterator throws.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// Besides returning the path, this redirects gLocator, so it must run before setupLogFile even
// where the result is not used. It does not create the folder: setupLogFile does that if it is
// missing.
std::string LogFolder(const BootstrapperTree& tree)
{
    gLocator.OverrideSetupDir((tree / "setup").c_str());
    return tree / "setup/hollowm_enus/Log";
}

TEST(SetupLog, KeepsTheNewestTenLogs)
{
    BootstrapperTree tree;
    std::string folder = LogFolder(tree);
    // A folder whose name ends like a log's; the trimming must neither count nor remove it.
    fs::create_directories(folder + "/x.log");
    // Twelve logs dated 1 to 12 January 2010. With the new one there are 13, so keeping ten
    // removes the three oldest, 1 to 3 January, and leaves nine of these.
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "Setup-201001%02d-120000000.log", i + 1);
        WriteFile(folder + "/" + name, "old");
    }
    // The extension is matched by case, so this one is not taken for a log.
    WriteFile(folder + "/notes.LOG", "keep");
    WriteFile(folder + "/notes.txt", "keep");

    gUtilMgr.setupLogFile();
    ASSERT_TRUE(gUtilMgr.IsLogging());
    std::string logName = fs::path(gUtilMgr.GetLogFile().c_str()).filename().string();
    EXPECT_TRUE(std::regex_match(logName, std::regex(R"(Setup-\d{8}-\d{9}\.log)"))) << logName;

    std::set<std::string> names = Names(folder);
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(names.count("Setup-2010010" + std::to_string(i) + "-120000000.log")) << i;
    for (int i = 4; i <= 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "Setup-201001%02d-120000000.log", i);
        EXPECT_TRUE(names.count(name)) << name;
    }
    EXPECT_TRUE(names.count(logName));
    EXPECT_TRUE(names.count("notes.LOG"));
    EXPECT_TRUE(names.count("notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder + "/x.log"));
    EXPECT_EQ(names.size(), 13u); // ten logs, two notes, the folder

    gUtilMgr.pauseLogging("Closing logs.");
    std::string text = ReadFile(gUtilMgr.GetLogFile().c_str());
    // The stamp is 26 characters long: ten for the date, a space, twelve for the time and three
    // for the dash with its spaces. The next test cuts lines at that length.
    std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} - )";
    std::regex first(stamp + "Corvenal Setup v0 at '" + tree.Bundle() +
                     "' for hollowm_enus enUS reporting for duty!\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, first)) << text;
    // The search may match anywhere in the text; position 0 proves that this is the first line.
    EXPECT_EQ(m.position(0), 0);
    EXPECT_NE(text.find(" - Deleting old log file 'Setup-20100101-120000000.log'\n"), std::string::npos);
    EXPECT_NE(text.find(" - Deleting old log file 'Setup-20100103-120000000.log'\n"), std::string::npos);
    EXPECT_EQ(text.find("Setup-20100104-120000000.log'"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(stamp + "Closing logs.\n$")));

    // The file name and the first line carry the same local date and time.
    EXPECT_EQ(text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2), logName.substr(6, 8));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(std::stoi(text.substr(0, 4)), local.tm_year + 1900);
}

TEST(SetupLog, LinesAreCutAndPauseResumes)
{
    BootstrapperTree tree;
    LogFolder(tree);
    gUtilMgr.setupLogFile();
    ASSERT_TRUE(gUtilMgr.IsLogging());
    std::string path = gUtilMgr.GetLogFile().c_str();
    // A line is cut at 1023 characters, stamp included. That leaves 997 of the 2000 letters and no
    // line feed, so the next line follows directly on the same row of the file.
    gUtilMgr.logReport(std::string(2000, 'm').c_str());
    gUtilMgr.logFormatReport("%s=%d", "n", 5);
    gUtilMgr.pauseLogging("Paused.");
    // Dropped, not held back for later: it is absent from the expected lines even after logging
    // resumes.
    gUtilMgr.logReport("while paused");
    gUtilMgr.resumeLogging("Resumed.");
    gUtilMgr.resumeLogging("again");
    // Returns true and logs its text for 1 against 3, but returns false and logs nothing for 2
    // against 3.
    EXPECT_TRUE(gUtilMgr.handleError("handled", 1, 3));
    EXPECT_FALSE(gUtilMgr.handleError("not handled", 2, 3));
    EXPECT_TRUE(gUtilMgr.writeErrorToLog(5, "to the log"));
    // Succeeds as well but leaves no line in the log, unlike writeErrorToLog.
    EXPECT_TRUE(gUtilMgr.writeErrorToScreen(5, "to the screen"));
    gUtilMgr.pauseLogging("Done.");

    std::string text = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t pos = text.find('\n') + 1; // after the first line
    std::string longLine = text.substr(pos, 1023);
    EXPECT_EQ(longLine.substr(26), std::string(1023 - 26, 'm'));
    pos += 1023; // the cut line has no line feed
    // Collects each remaining line without its stamp. When no line feed is left, pos stands just
    // past the last one, so its equality with the size shows that the text ends in a complete
    // line.
    for (std::size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(text.substr(pos + 26, end - pos - 26));
    EXPECT_EQ(pos, text.size());
    std::vector<std::string> expected = {"n=5",
                                         "Paused.",
                                         "Resumed.",
                                         "Resume logging requested for 'again', but already resumed.",
                                         "handled",
                                         "to the log",
                                         "Done."};
    EXPECT_EQ(lines, expected);
    gUtilMgr.logReport("after close");
    EXPECT_EQ(ReadFile(path), text);

    EXPECT_FALSE(gUtilMgr.writeErrorToBrowser(1, nullptr));
    EXPECT_FALSE(gUtilMgr.writeErrorToBrowser(1, ""));
    // The opener is a command that does nothing and succeeds, so no browser starts during the
    // test.
    Corvenal::URL::SetURLOpener("true");
    EXPECT_TRUE(gUtilMgr.writeErrorToBrowser(1, "http://enUS.help.test/x"));
    Corvenal::URL::SetURLOpener("");
}

// Names the log may take within the next seconds, by the local clock.
std::vector<std::string> UpcomingLogNames(int seconds)
{
    std::vector<std::string> out;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Begins 200 ms before the present to leave a margin at the early end. For 5 seconds the list
    // holds 5000 names, one for each millisecond, the last about 4.8 s ahead.
    long long startMs = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 - 200;
    for (long long ms = startMs; ms < startMs + seconds * 1000LL; ++ms) {
        std::time_t s = static_cast<std::time_t>(ms / 1000);
        std::tm t{};
        localtime_r(&s, &t);
        char name[64];
        std::snprintf(name, sizeof(name), "Setup-%04d%02d%02d-%02d%02d%02d%03d.log", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
        out.push_back(name);
    }
    return out;
}

TEST(SetupLog, OpensOnlyANewFileAndNeverThroughALink)
{
    BootstrapperTree tree;
    std::string folder = LogFolder(tree);
    fs::create_directories(folder);
    std::string outside = tree / "outside.txt";
    WriteFile(outside, "precious");
    // Every name the log could take is already a link to a file elsewhere.
    for (const std::string& name : UpcomingLogNames(5))
        fs::create_symlink(outside, folder + "/" + name);
    // Must run while the names above still cover the clock. Once they have run out, setupLogFile
    // would find a free name and open a log.
    gUtilMgr.setupLogFile();
    EXPECT_FALSE(gUtilMgr.IsLogging());
    EXPECT_EQ(ReadFile(outside), "precious");
    // Links are neither counted nor removed by the trimming, nor followed.
    EXPECT_EQ(Names(folder).size(), UpcomingLogNames(5).size());
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_TRUE(fs::is_symlink(e.symlink_status()));

    // A paused log that became a link is not reopened.
    gUtilMgr.pauseLogging("x");
    // Clears away the links so that the next log can take its name; setupLogFile creates the
    // folder again.
    fs::remove_all(folder);
    gUtilMgr.setupLogFile();
    ASSERT_TRUE(gUtilMgr.IsLogging());
    std::string path = gUtilMgr.GetLogFile().c_str();
    gUtilMgr.pauseLogging("Paused.");
    fs::remove(path);
    // Puts the link at the exact path the paused log had, so a resume that reopened by name alone
    // would write into the outside file.
    fs::create_symlink(outside, path);
    gUtilMgr.resumeLogging("Resumed.");
    EXPECT_FALSE(gUtilMgr.IsLogging());
    EXPECT_EQ(ReadFile(outside), "precious");
}

TEST(SetupLog, ClosedAtExit)
{
    BootstrapperTree tree;
    std::string folder = LogFolder(tree);
    // The block runs in a child process, which takes over the folder set above and leaves this
    // process's gUtilMgr untouched. It never pauses the log itself, so the closing line must come
    // from the work done during std::exit. The exit code carries the result of IsLogging back.
    EXPECT_EXIT(
        {
            gUtilMgr.setupLogFile();
            gUtilMgr.logReport("last words");
            std::exit(gUtilMgr.IsLogging() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_EQ(Names(folder).size(), 1u);
    std::string text = ReadFile(folder + "/" + *Names(folder).begin());
    EXPECT_NE(text.find(" - last words\n"), std::string::npos);
    // "Closing logs." and its line feed make 14 characters, so this compares the very end of the
    // file.
    EXPECT_EQ(text.substr(text.size() - 14), "Closing logs.\n") << text;
}

TEST(SetupLog, UnwritableFolderDisablesLogging)
{
    BootstrapperTree tree;
    std::string folder = LogFolder(tree);
    fs::create_directories(tree / "setup/hollowm_enus");
    // A plain file in the folder's place makes opening fail for root too, whom permission bits
    // would not stop.
    WriteFile(folder, "a file where the folder should be");
    testing::internal::CaptureStdout();
    gUtilMgr.setupLogFile();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(gUtilMgr.IsLogging());
    // The match ends at "Setup-" because the rest of the name depends on the time of the call.
    EXPECT_NE(out.find("Could not open log file at '" + folder + "/Setup-"), std::string::npos) << out;
    EXPECT_NE(out.find(". Disabling logging.\n"), std::string::npos);
    gUtilMgr.logReport("nowhere"); // no crash, nothing written
}

TEST(SetupLog, ALogThatCannotGrowStopsWriting)
{
    BootstrapperTree tree;
    std::string folder = LogFolder(tree);
    // Covers the setup folder, so the log opened below lies on the small volume. It is declared
    // after the tree and therefore destroyed before it.
    TestSupport::SmallVolume volume(tree / "setup", "64k");
    if (!volume.Mounted())
        GTEST_SKIP() << "a small tmpfs volume needs root";
    gUtilMgr.setupLogFile();
    ASSERT_TRUE(gUtilMgr.IsLogging());
    std::string path = gUtilMgr.GetLogFile().c_str();
    volume.Fill();
    testing::internal::CaptureStdout();
    // A full volume may still leave room in the last page the log already holds, so the first
    // lines can succeed. Each line takes 51 bytes with stamp and line feed, and a thousand of them
    // far exceed a 4 KiB page.
    for (int i = 0; i < 1000; ++i)
        gUtilMgr.logReport("a line that does not fit");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(gUtilMgr.IsLogging());
    EXPECT_NE(out.find("The log file at '" + path + "' cannot grow. Logging stopped."), std::string::npos) << out;
    // Once stopped, nothing reopens it during the run, even with space again.
    fs::remove(volume.Path() + "/filler");
    // Taken after the stop, to show that neither the resume nor the report below adds a byte.
    auto size = fs::file_size(path);
    gUtilMgr.resumeLogging("resumed");
    gUtilMgr.logReport("later");
    EXPECT_FALSE(gUtilMgr.IsLogging());
    EXPECT_EQ(fs::file_size(path), size);
    // The next run logs again (into a log of another name: names go by the
    // millisecond).
    auto first = std::chrono::system_clock::now();
    // Without the wait the new log could get the old one's name, and setupLogFile refuses a name
    // that is already taken.
    while (std::chrono::system_clock::now() - first < std::chrono::milliseconds(2))
        std::this_thread::yield();
    gUtilMgr.setupLogFile();
    EXPECT_TRUE(gUtilMgr.IsLogging());
    gUtilMgr.pauseLogging("Done.");
}

TEST(ControlFile, PathAndContents)
{
    // The ".app" ending is replaced, which puts the control file beside the bundle and not inside
    // it.
    EXPECT_EQ(std::string(ControlFilePath("/Applications/Hollowmere Setup.app").c_str()),
              "/Applications/Hollowmere Setup.DEBUG");
    // Cut at the last occurrence of the extension.
    EXPECT_EQ(std::string(ControlFilePath("/Volumes/X.app/Y Setup.app").c_str()), "/Volumes/X.app/Y Setup.DEBUG");
    // A path without the extension has no control file, and the empty result says so.
    EXPECT_EQ(std::string(ControlFilePath("/opt/setup").c_str()), "");
    EXPECT_EQ(std::string(ControlFilePath("").c_str()), "");

    BootstrapperTree tree;
    std::string control = tree.Disc() + "/Hollowmere Setup.DEBUG";
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "");
    // The given length keeps the zero byte in the string: 3 bytes of byte order mark, 13 of text,
    // the zero and 5 after it. The mark is stripped and reading stops at the zero. The literal is
    // split because the "deb" of "debug" would otherwise be read as further hex digits.
    WriteFile(control, std::string("\xEF\xBB\xBF" "debug\nerror=5\0ignored", 22));
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "debug\nerror=5");
    WriteFile(control, "");
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "");
    // Two of the three mark bytes are not a mark, so they come back unchanged.
    WriteFile(control, "\xEF\xBB");
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "\xEF\xBB");
    fs::remove(control);
    fs::create_directories(control);
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "");
    fs::remove(control);

    // Too big for a control file: logged and ignored.
    LogFolder(tree);
    gUtilMgr.setupLogFile();
    // 2 << 20 is 2,097,152 bytes. The log is open by now because the refusal shows only there: the
    // returned text is empty, just as for a missing file.
    WriteFile(control, std::string(2 << 20, 'x'));
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "");
    gUtilMgr.pauseLogging("Done.");
    EXPECT_NE(ReadFile(gUtilMgr.GetLogFile().c_str()).find(" - Problem reading control file!\n"), std::string::npos);
}

TEST(ControlFile, OnlyAFileNoOneElseCouldWriteCounts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root to set up";
    BootstrapperTree tree;
    std::string control = tree.Disc() + "/Hollowmere Setup.DEBUG";
    // With the test running as root, a file counts only if root owns it and neither group nor
    // others may write to it. The last case has an acceptable mode, so the owner alone rules it
    // out.
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool honoured;
    } cases[] = {
        {"root's, 0644", 0, 0644, true},
        {"root's, writable by the group", 0, 0664, false},
        {"root's, writable by all", 0, 0666, false},
        {"another user's", 65534, 0644, false},
    };
    LogFolder(tree);
    gUtilMgr.setupLogFile();
    for (const Case& c : cases) {
        WriteFile(control, "gtaldir=/usr/local\nfixpermissions\n");
        // The same file serves all cases, so owner and mode are set anew each time and do not
        // depend on the umask or the case before.
        ASSERT_EQ(chown(control.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(control.c_str(), c.mode), 0);
        EXPECT_EQ(gUtilMgr.GetControlFileContents().empty(), !c.honoured) << c.what;
    }
    // A second name of a root file is no file of root's choosing here.
    fs::remove(control);
    std::string other = tree / "other";
    WriteFile(other, "gtaldir=/usr/local\n");
    fs::create_hard_link(other, control);
    EXPECT_EQ(gUtilMgr.GetControlFileContents(), "");
    gUtilMgr.pauseLogging("Done.");
    EXPECT_NE(ReadFile(gUtilMgr.GetLogFile().c_str()).find("Ignoring the control file \"" + control + "\""),
              std::string::npos);
}

} // namespace
