/*
 * Exercises a store of named values that lives in memory and is kept in text files, one file for
 * each first part of a key and each scope. Saves and deletes change the memory, and SRegDestroy
 * brings the files up to date and forgets everything, so a load after it has to read the disk
 * again. The tests rely on that call to tell what was stored from what was merely remembered. They
 * share the process's folders, so each test of the store uses key names of its own.
 */
#include "Shared/Version/SReg.h"

#include "VersionTestUtil.h"

#include <cstring>
#include <sys/stat.h>

using namespace VersionTest;

namespace {

// Takes only the first part of a key: values under "Realm of Ashes\Sub" are found in the file of
// "Realm of Ashes".
std::string UserFile(const std::string& keyRoot) { return PrefsFolder() + "/com.corvenal." + keyRoot + ".prefs"; }

std::string LoadString(const char* key, const char* name, unsigned flags = 0)
{
    char buf[256] = "";
    // A failed load becomes a marker text, so one comparison covers both a wrong value and a
    // missing one.
    if (!SRegLoadString(key, name, flags, buf, sizeof(buf)))
        return "<absent>";
    return buf;
}

} // namespace

// A line doubles a plain percent sign, and writes unprintable bytes as hex digits between two
// percent signs. One printable byte between two unprintable ones stays in the hex run: 01 41 02
// gives "%014102%", 8 characters, where closing and reopening the run would take 9. Two printable
// bytes after the run end it, as in "%01%AB".
TEST(SRegEscape, Examples)
{
    struct Case {
        std::string bytes, line;
    } cases[] = {
        {"a%b\x01" "c", "a%%b%01%c\n"},
        {"\x01\x41\x02", "%014102%\n"},
        {"\x01\x41\x42", "%01%AB\n"},
        {"\x25\x01", "%%%01%\n"},
        {"", "\n"},
        {"plain text", "plain text\n"},
        {"\n", "%0A%\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SReg::Escape(c.bytes.data(), c.bytes.size()).c_str(), c.line);
        EXPECT_EQ(std::string(SReg::Unescape(c.line.data(), c.line.size()).c_str(), c.bytes.size()), c.bytes);
        // The comparison above takes just the expected number of bytes from the result, so surplus
        // bytes at its end show up only here.
        EXPECT_EQ(SReg::Unescape(c.line.data(), c.line.size()).size(), c.bytes.size());
    }
    EXPECT_STREQ(SReg::Unescape("%0a%", 5).c_str(), "\n"); // lower-case digits read too
}

TEST(SRegEscape, RoundTripsEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // Every byte alone, every pair, and the whole range forwards and backwards.
    std::vector<std::string> inputs{all, std::string(all.rbegin(), all.rend())};
    for (int a = 0; a < 256; ++a) {
        inputs.push_back(std::string(1, char(a)));
        // Every byte value is set beside each of these six, and also between two of them, because
        // how a byte is written depends on its neighbours. They include zero, the percent sign, a
        // plain letter and values on both sides of the ASCII limit.
        for (int b : {0, 0x25, 0x41, 0x7F, 0x80, 0xFF})
            inputs.push_back(std::string{char(a), char(b)}), inputs.push_back(std::string{char(b), char(a), char(b)});
    }
    for (const std::string& in : inputs) {
        Corvenal::string line = SReg::Escape(in.data(), in.size());
        // The only newline must be the last character. The files are read line by line, so a raw
        // one inside a value would split it and put the records after it out of step.
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        Corvenal::string back = SReg::Unescape(line.data(), line.size());
        ASSERT_EQ(std::string(back.data(), back.size()), in);
    }
}

TEST(SReg, ValuesSurviveDestroyAndReload)
{
    const unsigned char bytes[] = {0, 1, '%', 'x', 0xFF, '\n'};
    // Values are unsigned in the interface but are written as signed decimals: 0xFFFFFFFE appears
    // in the file as -2 and must load as 0xFFFFFFFE again.
    ASSERT_TRUE(SRegSaveValue("Realm of Ashes", "Count", 0, 0xFFFFFFFEu));
    ASSERT_TRUE(SRegSaveString("Realm of Ashes", "Name", 0, "a%b\x01" "c"));
    ASSERT_TRUE(SRegSaveData("Realm of Ashes", "Blob", 0, bytes, sizeof(bytes)));
    ASSERT_TRUE(SRegSaveString("Realm of Ashes\\Sub", "Deep", 0, "deep"));
    // The same key and name are saved in two scopes, which go to separate files. Neither may be
    // visible through the other or through the default user scope, which the loads below check.
    ASSERT_TRUE(SRegSaveString("Shared Thing", "V", k_sregLocalMachine, "machine"));
    ASSERT_TRUE(SRegSaveString("Shared Thing", "V", k_sregGatherhall, "gatherhall"));
    EXPECT_FALSE(SRegSaveString("", "V", 0, "x"));
    EXPECT_FALSE(SRegSaveString("K", "", 0, "x"));
    SRegDestroy();

    std::string file = ReadFile(UserFile("Realm of Ashes"));
    EXPECT_NE(file.find("$Current User\\Realm of Ashes\\Name\na%%b%01%c\n"), std::string::npos) << file;
    EXPECT_NE(file.find("#Current User\\Realm of Ashes\\Count\n-2\n"), std::string::npos) << file;
    EXPECT_NE(file.find("$Current User\\Realm of Ashes\\Sub\\Deep\ndeep\n"), std::string::npos) << file;
    EXPECT_TRUE(Exists(UsersFolder() + "/Shared/Corvenal/com.corvenal.Shared Thing.prefs"));
    EXPECT_TRUE(Exists(UsersFolder() + "/Shared/Gatherhall/com.corvenal.Shared Thing.prefs"));
    struct stat st {};
    ASSERT_EQ(stat((UsersFolder() + "/Shared/Corvenal").c_str(), &st), 0);
    // All nine permission bits must be set, so that every user of the machine can write there. A
    // usual umask would remove some of them from a newly made folder.
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    unsigned value = 0;
    EXPECT_TRUE(SRegLoadValue("realm of ashes", "COUNT", 0, &value)); // keys ignore case
    EXPECT_EQ(value, 0xFFFFFFFEu);
    EXPECT_EQ(LoadString("Realm of Ashes", "Name"), "a%b\x01" "c");
    EXPECT_EQ(LoadString("Realm of Ashes\\Sub", "Deep"), "deep");
    EXPECT_EQ(LoadString("Shared Thing", "V", k_sregLocalMachine), "machine");
    EXPECT_EQ(LoadString("Shared Thing", "V", k_sregGatherhall), "gatherhall");
    EXPECT_EQ(LoadString("Shared Thing", "V"), "<absent>");
    EXPECT_EQ(LoadString("Realm of Ashes", "Count"), "<absent>"); // wrong type

    unsigned char got[16] = {};
    unsigned count = 0;
    // With no buffer, the count is the full size, 6 here. With a buffer it is the number of bytes
    // copied, so room for 3 gives 3 and still counts as success; a caller that needs all the data
    // has to ask for the size first.
    EXPECT_TRUE(SRegLoadData("Realm of Ashes", "Blob", 0, nullptr, 0, &count));
    EXPECT_EQ(count, sizeof(bytes));
    EXPECT_TRUE(SRegLoadData("Realm of Ashes", "Blob", 0, got, 3, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(SRegLoadData("Realm of Ashes", "Blob", 0, got, sizeof(got), &count));
    EXPECT_EQ(count, sizeof(bytes));
    EXPECT_EQ(std::memcmp(got, bytes, sizeof(bytes)), 0);

    char small[4];
    // Text that does not fit is cut and the load still succeeds: four bytes hold "a%b" and the
    // terminator.
    EXPECT_TRUE(SRegLoadString("Realm of Ashes", "Name", 0, small, sizeof(small)));
    EXPECT_STREQ(small, "a%b");
}

TEST(SReg, DeletingTheLastValuesRemovesTheFile)
{
    ASSERT_TRUE(SRegSaveValue("Gone", "A", 0, 1));
    ASSERT_TRUE(SRegSaveValue("Gone", "B", 0, 2));
    SRegDestroy();
    // Shows that the file was really written; otherwise its absence at the end would prove
    // nothing.
    ASSERT_TRUE(Exists(UserFile("Gone")));

    // Neither value is in memory when it is deleted: the file is read first.
    EXPECT_TRUE(SRegDeleteValue("Gone", "A", 0));
    EXPECT_TRUE(SRegDeleteValue("Gone", "B", 0));
    SRegDestroy();
    EXPECT_FALSE(Exists(UserFile("Gone")));
    unsigned v = 0;
    EXPECT_FALSE(SRegLoadValue("Gone", "B", 0, &v));
}

TEST(SReg, DeleteValueOfAnUnreadFileIsGoneOnDisk)
{
    ASSERT_TRUE(SRegSaveValue("Kept", "A", 0, 1));
    ASSERT_TRUE(SRegSaveValue("Kept", "B", 0, 2));
    SRegDestroy();
    EXPECT_TRUE(SRegDeleteValue("Kept", "A", 0));
    // Writes the file again with B alone. If the delete had touched only the memory, the next load
    // would bring A back from disk.
    SRegDestroy();
    unsigned v = 0;
    EXPECT_FALSE(SRegLoadValue("Kept", "A", 0, &v));
    EXPECT_TRUE(SRegLoadValue("Kept", "B", 0, &v));
    EXPECT_EQ(v, 2u);

    // Deleting a key empties every value below it, the sub-keys' too.
    ASSERT_TRUE(SRegSaveValue("Kept\\Sub", "C", 0, 3));
    // Empties the memory, so the delete below has to find B and C by reading the file.
    SRegDestroy();
    EXPECT_FALSE(SRegDeleteKey("", 0));
    // The upper-case key matches "Kept", as keys ignore case. With B and the sub-key's C both
    // gone, no value is left and the file goes too.
    EXPECT_TRUE(SRegDeleteKey("KEPT", 0));
    SRegDestroy();
    EXPECT_FALSE(Exists(UserFile("Kept")));
}

TEST(SReg, ReadingConsumesValueLinesOfRecordsNotTaken)
{
    // A record repeated in the file, and one of an unknown type followed by a good one.
    WriteFile(UserFile("Odd"), "$Current User\\Odd\\A\nfirst\n"
                               "$Current User\\Odd\\A\n#Current User\\Odd\\Bogus\n"
                               "#Current User\\Odd\\N\n42\n"
                               "?Current User\\Odd\\Q\n"
                               "#Current User\\Odd\\NaN\nlots\n"
                               "$Current User\\Odd\\S\nlast\n");
    // A record is a type sign and path on one line and its value on the next. The first A is kept,
    // and the second is dropped together with its value line.
    EXPECT_EQ(LoadString("Odd", "A"), "first");
    unsigned v = 0;
    // This line looks like a record but stands where the second A's value belongs, so it is used
    // up as that value. If it were read as a record, it would swallow N's line and N would be
    // lost.
    EXPECT_FALSE(SRegLoadValue("Odd", "Bogus", 0, &v));
    EXPECT_TRUE(SRegLoadValue("Odd", "N", 0, &v));
    EXPECT_EQ(v, 42u);
    // The last record still loads, so the odd lines before it do not put the reader out of step.
    EXPECT_EQ(LoadString("Odd", "S"), "last");
    EXPECT_EQ(LoadString("Odd", "Q"), "<absent>");
    EXPECT_FALSE(SRegLoadValue("Odd", "NaN", 0, &v));
}

TEST(SReg, AFileIsReadOncePerProcess)
{
    unsigned v = 0;
    // A failed load also marks the file as read, even though it does not exist yet. That is why
    // the file written next, behind the store's back, stays unseen until SRegDestroy clears the
    // mark.
    EXPECT_FALSE(SRegLoadValue("Later", "A", 0, &v));
    WriteFile(UserFile("Later"), "#Current User\\Later\\A\n5\n");
    EXPECT_FALSE(SRegLoadValue("Later", "A", 0, &v));
    SRegDestroy(); // no entries of that file: it stays as it is
    EXPECT_TRUE(SRegLoadValue("Later", "A", 0, &v));
    EXPECT_EQ(v, 5u);
}

TEST(SReg, PathsGoThroughAliasRecords)
{
    TempDir dir;
    WriteFile(dir / "target", "x");
    // A path is accepted only if it is absolute and something exists there at the time of saving.
    EXPECT_FALSE(SRegSavePath("Paths", "Missing", 0, (dir / "nothing").c_str()));
    EXPECT_FALSE(SRegSavePath("Paths", "Relative", 0, "relative/path"));
    ASSERT_TRUE(SRegSavePath("Paths", "Target", 0, (dir / "target").c_str()));
    SRegDestroy();
    char buf[1025];
    ASSERT_TRUE(SRegLoadPath("Paths", "Target", 0, buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), dir / "target");
    std::filesystem::remove(dir / "target");
    // The target is looked up again at load time, so a stored path whose file has since been
    // removed fails to load.
    EXPECT_FALSE(SRegLoadPath("Paths", "Target", 0, buf, sizeof(buf)));
    EXPECT_FALSE(SRegLoadPath("Paths", "Absent", 0, buf, sizeof(buf)));
    // The length is passed as a number because the data has zero bytes in it. Data of the wrong
    // form is stored without complaint, and it is the path load that has to refuse it.
    SRegSaveData("Paths", "Junk", 0, "CVNA\x05\0\0\0/tmp", 12);
    EXPECT_FALSE(SRegLoadPath("Paths", "Junk", 0, buf, sizeof(buf)));
}
