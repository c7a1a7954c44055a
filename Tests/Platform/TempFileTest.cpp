#include <gtest/gtest.h>

#include "Platform/TempFile.h"
#include "Platform/TempFolder.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::ReadFile;
using TestSupport::TempFolder;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

struct Folder {
    explicit Folder(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() { close(fd); }
    int fd;
};

std::size_t EntryCount(const std::string& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A link at the target is replaced by the new file; what it pointed at stays.
TEST(TempFile, ReplacesALinkAndNeverWritesThroughIt)
{
    TempFolder tmp;
    fs::create_directory(tmp / "dir");
    WriteFile(tmp / "victim", "victim");
    fs::create_symlink(tmp / "victim", tmp / "dir/target");
    Folder dir(tmp / "dir");
    mode_t mask = umask(0077);
    bool replaced = Platform::ReplaceAt(dir.fd, "target", "new", 3, 0644);
    umask(mask);
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(fs::is_symlink(tmp / "dir/target"));
    EXPECT_EQ(ReadFile(tmp / "dir/target"), "new");
    EXPECT_EQ(ReadFile(tmp / "victim"), "victim");
    struct stat st {};
    ASSERT_EQ(lstat((tmp / "dir/target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // whatever the creation mask
    EXPECT_EQ(EntryCount(tmp / "dir"), 1u);
}

// Until it is committed the target is untouched; a file dropped or discarded
// leaves nothing behind, and so does a failed creation.
TEST(TempFile, NothingIsLeftWithoutACommit)
{
    TempFolder tmp;
    WriteFile(tmp / "target", "old");
    Folder dir(tmp.Path());
    {
        Platform::TempFile file;
        ASSERT_TRUE(file.Create(dir.fd, "target", 0600));
        ASSERT_TRUE(file.Write("half", 4));
        EXPECT_TRUE(fs::exists(tmp / file.TempName()));
        EXPECT_EQ(ReadFile(tmp / "target"), "old");
    }
    Platform::TempFile discarded;
    ASSERT_TRUE(discarded.Create(dir.fd, "target", 0600));
    discarded.Discard();
    EXPECT_FALSE(discarded.Commit());
    Platform::TempFile refused;
    EXPECT_FALSE(refused.Create(dir.fd, "sub/target", 0600));
    EXPECT_FALSE(refused.Create(dir.fd, "", 0600));
    EXPECT_EQ(ReadFile(tmp / "target"), "old");
    EXPECT_EQ(EntryCount(tmp.Path()), 1u);
}

} // namespace
