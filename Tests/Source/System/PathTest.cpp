/*
 * Checks the path helpers of String and File, and the wildcard matcher, against tables of inputs
 * with their exact results. The String helpers work on text alone and take both slashes as
 * separators; the File helpers add the working directory and, when asked, resolve links on disk.
 * Where a result goes into a caller's buffer, the size passed counts the terminator. A result that
 * does not fit is cut by the buffer forms of the String helpers, while MakeAbsolutePath fails and
 * leaves an empty string.
 */
#include "Corvenal/File.h"
#include "Corvenal/Path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fnmatch.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace Corvenal;

TEST(Path, Inspecting)
{
    EXPECT_STREQ(String::FindFilename("a/b\\c.txt"), "c.txt");
    EXPECT_STREQ(String::FindFilename("plain"), "plain");
    EXPECT_STREQ(String::FindFilename(static_cast<const char*>(nullptr)), "");

    // A dot counts as the start of an extension just when no separator follows it, so "a.b/c" has
    // none. "file." has an empty extension, yet its dotted form is ".", which tells it apart from
    // a name without a dot.
    struct {
        const char* path;
        const char* ext;
        const char* dotted;
    } exts[] = {
        {"a.b/c", "", ""}, {"c.tar.gz", "gz", ".gz"}, {"file.", "", "."}, {"dir.x\\name", "", ""}, {"x.TXT", "TXT", ".TXT"},
    };
    for (const auto& c : exts) {
        EXPECT_STREQ(String::FindExtension(c.path), c.ext) << c.path;
        EXPECT_STREQ(String::FindExtensionWithLeadingDot(c.path), c.dotted) << c.path;
    }
    const char* p = "a.b/c";
    EXPECT_EQ(String::FindExtension(p), p + 5); // the terminator itself

    const char* s = "ab\\cd/ef";
    // The second argument bounds the search, and the terminator ends it earlier: 100 is far past
    // the eight characters here. The separators sit at 2 and 5, so the reverse search over the
    // first 5 characters (0 to 4) misses the slash and finds the backslash, and the forward search
    // over 2 finds nothing.
    EXPECT_EQ(String::FindPathSeparator(s, 100), s + 2);
    EXPECT_EQ(String::FindPathSeparatorReverse(s, 100), s + 5);
    EXPECT_EQ(String::FindPathSeparatorReverse(s, 5), s + 2);
    EXPECT_EQ(String::FindPathSeparator(s, 2), nullptr);
    EXPECT_EQ(String::FindPathSeparator(static_cast<const char*>(nullptr), 9), nullptr);

    // The first separator in the text decides the style; text without one, or null, gives the
    // forward slash.
    EXPECT_EQ(String::SeparatorExemplar("a\\b/c"), '\\');
    EXPECT_EQ(String::SeparatorExemplar("abc"), '/');
    EXPECT_EQ(String::SeparatorExemplar(nullptr), '/');

    // A forward slash counts as invalid here while a backslash passes, so a path in native form
    // must not be put through this check whole.
    EXPECT_TRUE(String::ContainsInvalidPathCharacters("a/b"));
    for (const char* bad : {"a*", "a:b", "a>b", "a<b", "a|b", "a?", "a\"b"})
        EXPECT_TRUE(String::ContainsInvalidPathCharacters(bad)) << bad;
    EXPECT_FALSE(String::ContainsInvalidPathCharacters("a\\b.txt"));
    EXPECT_FALSE(String::ContainsInvalidPathCharacters(nullptr));
}

TEST(Path, Transforming)
{
    char buf[64];
    EXPECT_STREQ(String::MakeNativePath("a\\b/c\\", buf, sizeof(buf)), "a/b/c/");
    EXPECT_STREQ(String::MakeBackslashPath("a\\b/c", buf, sizeof(buf)), "a\\b\\c");
    // Four bytes hold three characters and the terminator. Null input still yields an empty
    // string, but a null buffer or a zero size leaves nowhere to write and returns null.
    EXPECT_STREQ(String::MakeNativePath("abcdef", buf, 4), "abc");
    EXPECT_STREQ(String::MakeNativePath(nullptr, buf, 4), "");
    EXPECT_EQ(String::MakeConsistentPath("a", nullptr, 4), nullptr);
    EXPECT_EQ(String::MakeConsistentPath("a", buf, 0), nullptr);

    struct {
        const char* in;
        const char* out;
    } consistent[] = {{"a/b\\c\\d", "a/b/c/d"}, {"a\\b/c/d", "a\\b\\c\\d"}, {"abc", "abc"}, {"", ""}};
    for (const auto& c : consistent) {
        EXPECT_STREQ(String::MakeConsistentPath(c.in, buf, sizeof(buf)), c.out) << c.in;
        // The raw input is put back into buf, because the call above left its result there. Source
        // and destination are then the same memory, which the conversion has to allow.
        std::snprintf(buf, sizeof(buf), "%s", c.in);
        EXPECT_STREQ(String::MakeConsistentPath(buf, buf, sizeof(buf)), c.out) << "in place: " << c.in;
    }

    struct {
        const char* in;
        int size;
        char sep;
        // A sep of 0 means the style is taken from the text itself. An existing final separator is
        // replaced, not doubled: "a/b/" with a backslash becomes "a/b\". When the size leaves no
        // room to append, the last character gives way, so "abc" in 4 bytes becomes "ab/"; a size
        // of 1 changes nothing.
        const char* out;
    } force[] = {
        {"a\\b", 64, 0, "a\\b\\"}, {"a/b/", 64, '\\', "a/b\\"}, {"", 2, 0, "/"},  {"a/b/", 64, 0, "a/b/"},
        {"abc", 4, 0, "ab/"},      {"abc", 1, 0, "abc"},        {"x", 64, '/', "x/"}, {"ab\\", 64, '/', "ab/"},
    };
    for (const auto& c : force) {
        // The real buffer is larger than the size passed for the small cases, so the text "abc"
        // can be present even when the call is told it has 1 byte.
        char b[64];
        std::snprintf(b, sizeof(b), "%s", c.in);
        String::ForceTrailingSeparator(b, c.size, c.sep);
        EXPECT_STREQ(b, c.out) << c.in << " size " << c.size;
    }

    std::snprintf(buf, sizeof(buf), "a/b/");
    String::StripTrailingSeparator(buf);
    EXPECT_STREQ(buf, "a/b");
    // A second call finds no final separator and must leave the text as it is.
    String::StripTrailingSeparator(buf);
    EXPECT_STREQ(buf, "a/b");
}

TEST(Path, JoinAndSplit)
{
    // Exactly one separator stands at the joint, however many the parts bring, and the first one
    // found in the left part sets the style of the whole result: "x\y" with "p/q" gives "x\y\p\q".
    // An empty or null left part adds no separator, but an empty or null right part still leaves
    // one at the end.
    struct {
        const char* a;
        const char* b;
        const char* out;
    } joins[] = {
        {"dir", "name", "dir/name"},   {"dir/", "/name", "dir/name"},   {"dir\\", "\\name", "dir\\name"},
        {"x\\y", "p/q", "x\\y\\p\\q"}, {"", "//name", "name"},          {"a/b", "", "a/b/"},
        {nullptr, "n", "n"},           {"a", nullptr, "a/"},
    };
    for (const auto& c : joins) {
        char buf[64];
        EXPECT_STREQ(String::JoinPath(buf, sizeof(buf), c.a, c.b), c.out) << (c.a ? c.a : "null") << " + "
                                                                          << (c.b ? c.b : "null");
    }
    Corvenal::string out;
    EXPECT_EQ(String::JoinPath(out, Corvenal::string("dir"), Corvenal::string("name")), "dir/name");
    std::string plain;
    EXPECT_EQ(String::JoinPath(plain, std::string("d\\e"), std::string("/f")), "d\\e\\f");

    // The folder keeps its final separator, so folder and file put together give the path back.
    struct {
        const char* path;
        const char* dir;
        const char* file;
    } splits[] = {{"a/b/c.txt", "a/b/", "c.txt"}, {"c.txt", "", "c.txt"}, {"a\\b", "a\\", "b"}, {"d/", "d/", ""}};
    for (const auto& c : splits) {
        char dir[64], file[64];
        String::SplitPath(c.path, dir, sizeof(dir), file, sizeof(file));
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
    }
    char dir[4] = "x", file[4] = "y";
    // Both outputs are cut separately to three characters: a folder that is too long does not
    // shift or empty the file name.
    String::SplitPath("abcdef/ghijk", dir, sizeof(dir), file, sizeof(file));
    EXPECT_STREQ(dir, "abc");
    EXPECT_STREQ(file, "ghi");
    // Null with size 0 says that the file part is not wanted. The folder buffer is still written,
    // which clears the "abc" left from the call above.
    String::SplitPath(nullptr, dir, sizeof(dir), nullptr, 0);
    EXPECT_STREQ(dir, "");
}

TEST(Path, MakeAbsoluteFolds)
{
    // The last argument of the calls below is false, so folding works on the text without looking
    // at the disk. Folding leaves the start of the path alone ("//x", "/./x", "/x/.."). In
    // "/a/b/c/../../d" the first ".." takes away "c", and the scan then moves on, so the second
    // ".." stays behind "b".
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/x/y/../z/./w", "/x/z/w"}, {"/x//y", "/x/y"},   {"/x/.", "/x/"},     {"//x", "//x"},
        {"/./x", "/./x"},           {"/x/..", "/x/.."}, {"\\x\\y\\..\\z", "/x/z"}, {"/a/b/c/../../d", "/a/b/../d"} /* one fold per place */,
        {"/a/./././b", "/a/b"},     {"/", "/"},
    };
    for (const auto& c : cases) {
        char out[1024];
        EXPECT_TRUE(File::MakeAbsolutePath(c.in, out, sizeof(out), false)) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }

    char cwd[1024], out[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_TRUE(File::MakeAbsolutePath("rel/name", out, sizeof(out), false));
    // No slash is added when the working directory is the root, which already ends in one.
    EXPECT_EQ(std::string(out), std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + "rel/name");

    // "/abcd" with its terminator fills the six bytes exactly, the largest result this buffer can
    // take.
    char tiny[6];
    EXPECT_TRUE(File::MakeAbsolutePath("/abcd", tiny, sizeof(tiny), false));
    EXPECT_STREQ(tiny, "/abcd");
    EXPECT_FALSE(File::MakeAbsolutePath("/a", tiny, 0, false));
}

TEST(Path, PathsThatDoNotFitFail)
{
    // A cut path names another file: it must fail, with code 8, never succeed cut.
    const std::string folder = "/tmp/" + std::string(1030, 'd');
    const std::string a = folder + "/a.txt", b = folder + "/b.txt";
    char out[1024];
    // Three ways to be too long: as given; after folding, which leaves 1031 characters; and a
    // relative name of 1019 that fits by itself but not once a working directory of four or more
    // characters and a slash come before it.
    for (const std::string& path : {a, "/x/../" + std::string(1030, 'e'), std::string(1019, 'r')}) {
        // Clearing the error and filling the buffer with 'z' shows that the code and the empty
        // string both come from this call.
        File::SetLastError(0);
        std::memset(out, 'z', sizeof out);
        EXPECT_FALSE(File::MakeAbsolutePath(path.c_str(), out, sizeof(out), false)) << path.size();
        EXPECT_EQ(File::GetLastError(), File::k_errBadParameter);
        EXPECT_STREQ(out, "");
    }
    // Folding may bring a long text back under the limit.
    const std::string folded = "/x/" + std::string(1015, 'f') + "/../y";
    ASSERT_TRUE(File::MakeAbsolutePath(folded.c_str(), out, sizeof(out), false));
    EXPECT_STREQ(out, "/x/y");

    // Two files of a long folder never share a streaming key.
    const Corvenal::string keyA = System_File::GetInode(a.c_str()), keyB = System_File::GetInode(b.c_str());
    EXPECT_TRUE(keyA.empty() || keyA != keyB);
    EXPECT_TRUE(System_File::GetLocalPath(a.c_str()).empty());

    // The string forms of JoinPath hold the whole join.
    Corvenal::string joined;
    EXPECT_EQ(String::JoinPath(joined, Corvenal::string(folder.c_str()), Corvenal::string("a.txt")), a.c_str());
    std::string plain;
    EXPECT_EQ(String::JoinPath(plain, folder, std::string("b.txt")), b);
}

TEST(Path, MakeAbsoluteCanonicalResolvesLinks)
{
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/cvnpathXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
    char real[4096];
    // The temporary folder may itself be reached through a link, so the expected results are built
    // on the resolved root.
    ASSERT_NE(realpath(root.c_str(), real), nullptr);

    char out[1024];
    // The last part need not exist: the folder is resolved through the link and "missing.txt" is
    // put back after it. A final slash survives too, and with false the link stays in the path.
    ASSERT_TRUE(File::MakeAbsolutePath((root + "/link/missing.txt").c_str(), out, sizeof(out), true));
    EXPECT_EQ(std::string(out), std::string(real) + "/real/missing.txt");
    ASSERT_TRUE(File::MakeAbsolutePath((root + "/link/").c_str(), out, sizeof(out), true));
    EXPECT_EQ(std::string(out), std::string(real) + "/real/");
    ASSERT_TRUE(File::MakeAbsolutePath((root + "/link/x").c_str(), out, sizeof(out), false));
    EXPECT_EQ(std::string(out), root + "/link/x");

    // The link and the folder go first, since rmdir removes just empty folders.
    unlink((root + "/link").c_str());
    rmdir((root + "/real").c_str());
    rmdir(root.c_str());
}

TEST(Path, RootChars)
{
    // For a mounted volume the root covers its name and the slash after it: "/Volumes/" is 9
    // characters, "Data" makes 13, and the next slash 14. Case and slash style do not matter.
    // "/Volumes" alone names no volume, so its root is the single slash.
    struct {
        const char* path;
        int count;
    } cases[] = {{"/", 1}, {"/Volumes/Data/x", 14}, {"/volumes/Data/", 14}, {"rel/x", 0},
                 {"/Users/x", 1}, {"\\VOLUMES\\Data\\x", 14}, {"/Volumes", 1}, {"/Volumes/Data", 13}};
    for (const auto& c : cases)
        EXPECT_EQ(File::GetRootChars(c.path), c.count) << c.path;
    EXPECT_TRUE(File::IsAbsolutePath("/a"));
    EXPECT_TRUE(File::IsAbsolutePath("\\a"));
    EXPECT_FALSE(File::IsAbsolutePath("a/b"));
    EXPECT_FALSE(File::IsAbsolutePath(nullptr));
}

TEST(Path, SimpleGlobCases)
{
    // A backslash makes the next character literal; at the end of the pattern it stands for
    // itself. "abcbd" against "*b?" needs a second try: the first "b" leaves "bd" over after "?",
    // so the star has to stretch to "abc".
    struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Readme.TXT", "*.txt", true}, {"ab", "a?c", false},     {"aXb", "*x*", true},    {"*", "\\*", true},
        {"a", "\\*", false},           {"abc", "abc", true},     {"abc", "ab", false},    {"ab", "abc", false},
        {"", "*", true},               {"", "", true},           {"", "?", false},        {"abc", "a**c", true},
        {"a\\", "a\\", true},          {"abcbd", "*b?", true},   {"xyz", "*y", false},    {"mississippi", "*sip*", true},
        {"ABC", "a?c", true},          {"a?c", "a\\?c", true},   {"abc", "a\\?c", false}, {"abc", "*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(File::SimpleGlob(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(Path, SimpleGlobAgreesWithFnmatch)
{
    // A fixed seed repeats the same 20000 pairs on each run, so a failure can be reproduced. The
    // small alphabets make real matches and escapes frequent.
    std::mt19937 rng(12345);
    const char textChars[] = "abAB.\\*?";
    const char patChars[] = "aAb.?*\\";
    auto pick = [&](const char* set, std::size_t n) { return set[rng() % n]; };
    for (int i = 0; i < 20000; ++i) {
        std::string text, pattern;
        for (int n = static_cast<int>(rng() % 7); n > 0; --n)
            text += pick(textChars, sizeof(textChars) - 1);
        for (int n = static_cast<int>(rng() % 6); n > 0; --n)
            pattern += pick(patChars, sizeof(patChars) - 1);
        // A final backslash is undefined for fnmatch.
        std::size_t slashes = 0;
        // An odd run of backslashes at the end leaves the last one unpaired, and it is dropped. An
        // even run is made of escaped backslashes and stays.
        while (slashes < pattern.size() && pattern[pattern.size() - 1 - slashes] == '\\')
            ++slashes;
        if (slashes % 2)
            pattern.pop_back();
        bool expected = fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
        ASSERT_EQ(File::SimpleGlob(text.c_str(), pattern.c_str()), expected) << text << " ~ " << pattern;
    }
}

TEST(Path, SimpleGlobWithManyStarsFinishes)
{
    // Trying every split of the text over thirty stars would never end; the
    // answers are those of any wildcard matcher.
    const std::string text(300, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i)
        pattern += "*A";
    // Each "*A" needs one letter of its own: 300 are plenty for thirty, while the 29 further down
    // are one too few.
    EXPECT_TRUE(File::SimpleGlob(text.c_str(), pattern.c_str()));
    EXPECT_FALSE(File::SimpleGlob(text.c_str(), (pattern + "*b").c_str()));
    EXPECT_TRUE(File::SimpleGlob((text + "xb").c_str(), (pattern + "*?b").c_str()));
    EXPECT_FALSE(File::SimpleGlob(std::string(29, 'a').c_str(), pattern.c_str()));
    EXPECT_TRUE(File::SimpleGlob((text + "*").c_str(), (pattern + "*\\*").c_str()));
}
