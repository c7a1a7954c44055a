// gcc 12 reports std::regex internals as maybe uninitialized under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "Corvenal/Error.h"
#include "Corvenal/Kernel.h"

#include "DebugTestUtil.h"
#include "Platform/Bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>

using namespace Corvenal::Debug;

namespace {

// There is one error record to claim: a second claim gets null until the first is released, and
// the next claim then gets the same address back.
TEST(Error, RecordIsClaimedOnce)
{
    ErrorInfo* first = AcquireErrorBuffer(k_errorFatalException);
    ASSERT_NE(first, nullptr);
    // Claiming sets defaults that depend on the code: exit code 1 and line -1 for a fatal
    // exception, 0 and 0 for an assertion.
    EXPECT_EQ(first->m_exitCode, 1);
    EXPECT_EQ(first->m_line, -1);
    EXPECT_EQ(first->m_code, k_errorFatalException);
    ASSERT_NE(first->m_messages, nullptr);
    EXPECT_EQ(AcquireErrorBuffer(k_errorAssertion), nullptr);
    // The code form must not use a record it could not claim.
    EXPECT_FALSE(DisplayError(k_errorAssertion, "x.cpp", 1, "x", false, 0, 3));
    ReleaseErrorBuffer(first);

    ErrorInfo* second = AcquireErrorBuffer(k_errorAssertion);
    ASSERT_EQ(second, first);
    EXPECT_EQ(second->m_exitCode, 0);
    EXPECT_EQ(second->m_line, 0);
    ReleaseErrorBuffer(second);
}

TEST(Error, MessagesOfACrashAndAnAssertion)
{
    ErrorInfo* info = AcquireErrorBuffer(k_errorFatalException);
    ASSERT_NE(info, nullptr);
    info->m_text = "short exception";
    info->m_detail = "EXC_BAD_ACCESS";
    std::strcpy(info->m_messages->m_title, "ERROR #1 (0x13370001) Fatal Exception");
    std::strcpy(info->m_messages->m_programPath, "/apps/Setup.app");
    Internal::FormatErrorMessage(*info);
    Internal::FormatFullErrorMessage(*info);
    EXPECT_STREQ(info->m_messages->m_shortMessage, "short exception : error 1: ERROR #1 (0x13370001) Fatal Exception");
    EXPECT_STREQ(info->m_messages->m_fullMessage,
                 "This application has encountered a critical error:\n\nERROR #1 (0x13370001) Fatal Exception\n"
                 "Program:\t/apps/Setup.app\nException:\tshort exception\n\nEXC_BAD_ACCESS\n\n");

    // Only the code changes here, not the title, so the result pairs error 2 with the old ERROR #1
    // title: the formatter takes the title as it finds it.
    info->m_code = k_errorAssertion;
    info->m_text = "Source/x.cpp";
    info->m_line = 42;
    info->m_detail = nullptr;
    Internal::FormatErrorMessage(*info);
    Internal::FormatFullErrorMessage(*info);
    EXPECT_STREQ(info->m_messages->m_shortMessage,
                 "Source/x.cpp(42) : error 2: ERROR #1 (0x13370001) Fatal Exception");
    EXPECT_NE(std::strstr(info->m_messages->m_fullMessage, "File:\tSource/x.cpp\nLine:\t42\nExpression:\t\n"), nullptr)
        << info->m_messages->m_fullMessage;

    // Both texts stay inside their fields.
    std::string longText(5000, 'x');
    info->m_text = longText.c_str();
    Internal::FormatErrorMessage(*info);
    Internal::FormatFullErrorMessage(*info);
    // Both lengths are far below the 5000 characters given, and strlen stopping there shows that
    // the cut texts still end with a terminator.
    EXPECT_EQ(std::strlen(info->m_messages->m_shortMessage), 127u);
    EXPECT_EQ(std::strlen(info->m_messages->m_fullMessage), 2047u);
    ReleaseErrorBuffer(info);
}

TEST(Error, RepeatedSiteIsIgnored)
{
    static const char site[] = "a.cpp";
    std::string sameText = site;
    ErrorInfo a{};
    a.m_text = site;
    a.m_line = 5;
    // This call is made for its effect: it leaves the site, meaning text address and line,
    // remembered for the next call.
    Internal::ShouldIgnore(a);
    EXPECT_TRUE(Internal::ShouldIgnore(a));
    ErrorInfo b = a;
    b.m_text = sameText.c_str(); // equal text at another address: another site
    EXPECT_FALSE(Internal::ShouldIgnore(b));
    s_showRepeatedErrors = true;
    EXPECT_FALSE(Internal::ShouldIgnore(b));
    s_showRepeatedErrors = false;
}

TEST(Error, SeventeenthLoggerIsRefused)
{
    // Loggers run only when an error is displayed, which ends the process.
    int added = 0;
    // The loop ends when the table is full. The count can be under 16 if loggers were already
    // added in this process, so only the upper bound is certain.
    while (AddLogger([](const ErrorInfo&) {}))
        ++added;
    EXPECT_LE(added, 16);
    EXPECT_FALSE(AddLogger([](const ErrorInfo&) {}, nullptr));
}

TEST(Error, DisplayEndsTheProcessWithTheRecordsCode)
{
    // The threadsafe style starts the test program anew for the child and runs just this test
    // there, up to the death statement. So the child's logger table does not hold the entries that
    // the test above filled it with.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DebugTest::SharedTempFolder dir("CVN_ERROR_DISPLAY_DIR");
    Platform::SetMainBundlePath(dir / "Setup.app");
    // "Errors" is a link elsewhere: the display falls back to the application folder.
    std::error_code ec; // the child finds them made
    std::filesystem::create_directory(dir / "elsewhere", ec);
    // In the child the link already exists, which is an error for this call; this form reports it
    // in ec where the other overload would throw.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "Errors", ec);
    auto display = [] {
        AddLogger([](const ErrorInfo& info) {
            int fd = Kernel::CreateLogFile((std::string(info.m_messages->m_errorsFolder) + "/seen.txt").c_str());
            Kernel::Write(fd, info.m_messages->m_fullMessage, std::strlen(info.m_messages->m_fullMessage));
            Kernel::Close(fd);
        });
        // The second function decides whether the logger runs. It returns false here; had the
        // logger run, abort would end the child by a signal and not with exit code 3.
        AddLogger([](const ErrorInfo&) { std::abort(); }, [](const ErrorInfo&) { return false; });
        DisplayError(k_errorAssertion, "Source/x.cpp", 42, "count > 0", false, 0, 3);
    };
    EXPECT_EXIT(display(), ::testing::ExitedWithCode(3),
                "Source/x\\.cpp\\(42\\) : error 2: ERROR #2 \\(0x13370002\\) Assertion Failure");
    // The file lies directly in the application folder, which shows that m_errorsFolder was the
    // fallback and not the linked Errors folder.
    std::string seen = DebugTest::ReadWholeFile(dir / "seen.txt");
    EXPECT_NE(seen.find("Program:\t" + (dir / "Setup.app") + "\nFile:\tSource/x.cpp\nLine:\t42\nExpression:\tcount > 0\n"),
              std::string::npos)
        << seen;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    Platform::SetMainBundlePath("");
}

TEST(Error, LogFilesNeverFollowLinksAndLoseOldTails)
{
    DebugTest::SharedTempFolder dir("CVN_ERROR_FILES_DIR");
    std::string path = dir / "log.txt";
    {
        std::ofstream old(path);
        old << std::string(100, 'o');
    }
    int fd = Kernel::CreateLogFile(path.c_str());
    ASSERT_GE(fd, 0);
    Kernel::Write(fd, "new", 3);
    Kernel::Close(fd);
    // The file held 100 bytes; without truncation 97 of them would still follow the three new
    // ones.
    EXPECT_EQ(DebugTest::ReadWholeFile(path), "new");

    // With an empty mask the file shows exactly the permission bits that CreateLogFile asks for.
    umask(0);
    std::string fresh = dir / "fresh.txt";
    Kernel::Close(Kernel::CreateLogFile(fresh.c_str()));
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    std::string target = dir / "target.txt";
    // The link's target does not exist, so an open that followed the link would create it; the
    // exists check below would show that.
    std::filesystem::create_symlink(target, dir / "link.txt");
    EXPECT_EQ(Kernel::CreateLogFile((dir / "link.txt").c_str()), -1);
    EXPECT_EQ(Kernel::OpenAppendFile((dir / "link.txt").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A linked folder is refused both as the Errors folder and as a file's folder.
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "Errors");
    EXPECT_FALSE(Kernel::MakeDirectory((dir / "Errors").c_str()));
    EXPECT_EQ(Kernel::CreateLogFile((dir / "Errors/x.txt").c_str()), -1);
    EXPECT_TRUE(Kernel::MakeDirectory((dir / "made").c_str()));
    EXPECT_TRUE(Kernel::MakeDirectory((dir / "made").c_str()));

    // Inside a folder every user may write, the errors folder is shared too;
    // elsewhere the mask decides.
    mode_t mask = umask(022);
    std::filesystem::create_directory(dir / "shared");
    chmod((dir / "shared").c_str(), 0777);
    EXPECT_TRUE(Kernel::MakeDirectory((dir / "shared/Errors").c_str()));
    EXPECT_TRUE(Kernel::MakeDirectory((dir / "made/Errors").c_str()));
    umask(mask);
    ASSERT_EQ(stat((dir / "shared/Errors").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    ASSERT_EQ(stat((dir / "made/Errors").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Error, AssertionsWriteAssertLog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DebugTest::SharedTempFolder dir("CVN_ASSERT_DIR");
    Platform::SetMainBundlePath(dir / "Setup.app");
    const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d  Source/a\\.cpp\\(7\\) : Assertion failed: "
                          "x > 0  \"too small\"\n");

    EXPECT_DEATH(VAssert("x > 0", "too small", "Source/a.cpp", 7), "Assertion failed: x > 0");
    std::string log = DebugTest::ReadWholeFile(dir / "Errors/Assert.log");
    // regex_match needs the whole log to fit, so this also proves that one assertion writes
    // exactly one line.
    EXPECT_TRUE(std::regex_match(log, line)) << log;

    System_Debug::s_AssertContinues = true;
    VAssert("x > 0", "too small", "Source/a.cpp", 7);
    System_Debug::s_AssertContinues = false;
    log = DebugTest::ReadWholeFile(dir / "Errors/Assert.log");
    // The second assertion is appended, and both lines have the same length because the time has a
    // fixed width. Half the size is therefore where the second line starts.
    ASSERT_EQ(log.size() % 2, 0u);
    EXPECT_TRUE(std::regex_match(log.substr(log.size() / 2), line)) << log;

    // An assertion inside the handler does not reach the handler again.
    static int calls;
    calls = 0;
    AssertHandler previous = GetAssertHandler();
    // The handler asserts again itself; if that reached the handler, it would recurse without end.
    // The "outer" and "again" assertions count one call each, which also shows that the guard is
    // lifted once the handler returns.
    SetAssertHandler([](const char*, const char*, const char*, int) {
        ++calls;
        Assert("inner", "b.cpp", 1);
    });
    Assert("outer", "a.cpp", 1);
    Assert("again", "a.cpp", 2);
    SetAssertHandler(previous);
    EXPECT_EQ(calls, 2);
    Platform::SetMainBundlePath("");
}

TEST(Error, CanonicalPaths)
{
    // The suffix is taken off the end of the path, with both kinds of slash treated alike, which
    // leaves /work/tree as the root. Paths below it lose that root, whatever their case, even
    // outside Source/System.
    AddCanonicalBase("Source\\System", "/work/tree/Source/System");
    char out[512];
    EXPECT_STREQ(CanonicalStr("/WORK/Tree/Source/System/Error.cpp", out, sizeof(out)), "Source/System/Error.cpp");
    EXPECT_STREQ(CanonicalStr("C:\\other\\a.cpp", out, sizeof(out)), "C:/other/a.cpp");
    AddCanonicalBase("Nope", "/work/tree/Source"); // does not end with the suffix
    EXPECT_STREQ(CanonicalStr("/work/tree/Source/a.cpp", out, sizeof(out)), "Source/a.cpp");
}

TEST(Error, KernelServices)
{
    char text[64];
    Kernel::GetTimeString(text, sizeof(text));
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d")));
    EXPECT_TRUE(Kernel::GetComputername(text, sizeof(text)));
    int local = 5;
    EXPECT_TRUE(Kernel::CanReadAddress(&local, sizeof(local)));
    EXPECT_FALSE(Kernel::CanReadAddress(nullptr, 16));
    EXPECT_FALSE(System_Debug::TracerAttached());
    BreakToDebugger(); // without a tracer: nothing happens

    char path[64], name[16], folder[64];
    Platform::SetMainBundlePath("/apps/Some Setup.app");
    // The path is split after its last slash: the folder keeps that slash, and the name keeps its
    // space and extension.
    Kernel::GetAppName(path, sizeof(path), name, sizeof(name), folder, sizeof(folder));
    Platform::SetMainBundlePath("");
    EXPECT_STREQ(path, "/apps/Some Setup.app");
    EXPECT_STREQ(name, "Some Setup.app");
    EXPECT_STREQ(folder, "/apps/");
}

} // namespace
