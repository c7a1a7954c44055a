/*
 * Exercises folder lookup by four-character code, the private temporary folder, a defaults store
 * kept in a file and the configurable system version. The tests point environment variables below
 * a fresh temporary folder, then check both the returned path and what the call did on disk. A
 * value set in code wins over its variable until it is cleared with an empty string. Defaults are
 * saved through one object and read through another, so the values have to pass through the file.
 */
#include <gtest/gtest.h>

#include "Platform/Folders.h"
#include "Platform/OSVersion.h"
#include "Platform/TempFolder.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Platform;
using TestSupport::ScopedEnv;
using TestSupport::TempFolder;

TEST(Folders, EnvironmentNamesEveryFolder)
{
    TempFolder tmp;
    ScopedEnv home("HOME", tmp / "home");
    ScopedEnv config("XDG_CONFIG_HOME", tmp / "config");
    ScopedEnv data("XDG_DATA_HOME", tmp / "data");
    ScopedEnv shared("CVN_SHARED_DATA_DIR", tmp / "shared");
    ScopedEnv temp("CVN_TEMP_DIR", tmp / "temp");
    ScopedEnv lib("CVN_LIBRARY_DIR", "");
    struct Case {
        const char* code;
        std::string expected;
    } cases[] = {
        {"sdat", tmp / "shared"}, {"pref", tmp / "config"},       {"asup", tmp / "data"},
        {"dlib", tmp / "data"},   {"flnt", tmp / "temp"},         {"temp", tmp / "temp"},
        {"desk", tmp / "home/Desktop"}, {"docs", tmp / "home/Documents"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The temporary codes are left out of the check below because their folder is made even
        // when the create flag is false, as the next test shows.
        bool isTemp = std::string(c.code) == "flnt" || std::string(c.code) == "temp";
        // Rows can share a folder: asup creates the data folder, so it already exists when dlib is
        // reached and a lookup without creation would succeed.
        if (!isTemp && !std::filesystem::exists(c.expected)) {
            EXPECT_FALSE(FindFolder(FourCC(c.code), false, out)) << c.code << ": missing and not created";
        }
        ASSERT_TRUE(FindFolder(FourCC(c.code), true, out)) << c.code;
        EXPECT_EQ(out, c.expected) << c.code;
        EXPECT_TRUE(std::filesystem::is_directory(out)) << c.code;
    }
    // An unknown code fails even with the create flag set, and the old content of the string is
    // cleared.
    std::string out = "x";
    EXPECT_FALSE(FindFolder(FourCC("zzzz"), true, out));
    EXPECT_TRUE(out.empty());

    // The override beats the variable, and its trailing slash is dropped from the result.
    SetFolderOverride(FourCC("sdat"), tmp / "other/");
    ASSERT_TRUE(FindFolder(FourCC("sdat"), true, out));
    EXPECT_EQ(out, tmp / "other");
    // Clearing the override brings the variable's folder back. It can be found without the create
    // flag because the loop above already made it.
    SetFolderOverride(FourCC("sdat"), "");
    ASSERT_TRUE(FindFolder(FourCC("sdat"), false, out));
    EXPECT_EQ(out, tmp / "shared");
}

TEST(Folders, TemporaryFolderIsPrivate)
{
    TempFolder tmp;
    std::string dir = tmp / "t";
    ScopedEnv temp("CVN_TEMP_DIR", dir);
    std::string out;
    // The folder does not exist yet and the create flag is false, but the lookup still makes it.
    ASSERT_TRUE(FindFolder(FourCC("flnt"), false, out));
    struct stat st {};
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions: full access for the owner and
    // none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    chmod(dir.c_str(), 0777);
    ASSERT_TRUE(FindFolder(FourCC("flnt"), false, out));
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a widened folder is narrowed again";

    // A link planted in place of the folder is refused, as is a plain file.
    std::filesystem::remove(dir);
    std::filesystem::create_directory(tmp / "elsewhere");
    // The link leads to a real folder made by the same user, so a check that followed it would
    // find nothing unusual. The refusal depends on noticing the link itself.
    std::filesystem::create_directory_symlink(tmp / "elsewhere", dir);
    EXPECT_FALSE(FindFolder(FourCC("flnt"), false, out));
    std::filesystem::remove(dir);
    TestSupport::WriteFile(dir, "x");
    EXPECT_FALSE(FindFolder(FourCC("flnt"), false, out));
    // Giving a folder to another user takes root rights, so the ownership case is tried only then.
    if (geteuid() == 0) {
        std::filesystem::remove(dir);
        std::filesystem::create_directory(dir);
        ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(FindFolder(FourCC("flnt"), false, out)) << "someone else's folder";
    }
}

TEST(UserDefaults, RoundTripAndRefusals)
{
    TempFolder tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp / "cfg");
    UserDefaults d("com.example.app");
    EXPECT_EQ(d.FilePath(), tmp / "cfg/com.example.app.defaults");
    EXPECT_FALSE(d.Has("DisableExceptionHandler"));
    EXPECT_TRUE(d.Set("DisableExceptionHandler", "YES"));
    EXPECT_TRUE(d.Set("Count", "12"));
    EXPECT_TRUE(d.Set("Text", "a = b"));
    // The file holds one key=value entry per line, as the handwritten sample below shows. An
    // equals sign is therefore accepted in a value but not in a key, and a line break in a value
    // is refused.
    EXPECT_FALSE(d.Set("Bad=Key", "v"));
    EXPECT_FALSE(d.Set("Key", "two\nlines"));
    ASSERT_TRUE(d.Save());

    UserDefaults back("com.example.app");
    EXPECT_TRUE(back.GetBool("DisableExceptionHandler"));
    EXPECT_EQ(back.GetInteger("Count"), 12);
    EXPECT_EQ(back.GetString("Text"), "a = b");
    // Text that is not a number yields the caller's default.
    EXPECT_EQ(back.GetInteger("Text", -1), -1);
    EXPECT_FALSE(back.Has("Key"));

    // A handwritten file with a comment, a line without an equals sign, a line with an empty key
    // and a Windows line ending. The bad lines are skipped and do not spoil the good one.
    TestSupport::WriteFile(d.FilePath(), "# comment\nnoequals\n=novalue\nFlag=no\r\n");
    UserDefaults hand("com.example.app");
    // With true as the default, a false result proves that "no" was understood despite the
    // carriage return after it.
    EXPECT_FALSE(hand.GetBool("Flag", true));
    EXPECT_FALSE(hand.Has("noequals"));
    EXPECT_FALSE(hand.Has(""));

    // A name that would climb out of the settings folder gets no file path at all.
    EXPECT_TRUE(UserDefaults("../escape").FilePath().empty());
}

TEST(OSVersion, ConfigurableVersion)
{
    {
        ScopedEnv v("CVN_OS_VERSION", "10.4.11");
        ScopedEnv b("CVN_OS_BUILD", "8S165");
        OSVersion os = GetOSVersion();
        EXPECT_EQ(os.major, 10u);
        EXPECT_EQ(os.minor, 4u);
        EXPECT_EQ(os.bugfix, 11u);
        EXPECT_EQ(os.build, "8S165");
        EXPECT_FALSE(os.name.empty());
        EXPECT_FALSE(OSVersionAtLeast(10, 5));
        // The version set in code replaces 10.4.11 from the variable, and its absent third part
        // reads as 0.
        SetOSVersion("10.5");
        EXPECT_TRUE(OSVersionAtLeast(10, 5));
        EXPECT_EQ(GetOSVersion().bugfix, 0u);
        // Clearing it returns to 10.4.11, so the check for 10.5 fails again.
        SetOSVersion("");
        EXPECT_FALSE(OSVersionAtLeast(10, 5));
    }
    EXPECT_TRUE(OSVersionAtLeast(10, 5)) << "the default takes the modern path";
}
