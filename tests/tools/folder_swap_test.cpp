/*
 * Checks how a staged copy takes the place of a live one and how whole folder trees are removed.
 * The swap tests lay out staged, live and leftover ".old" entries in a temporary folder, call
 * replace_folder_keeping_old, and look at what is left on disk. The removal test builds a very
 * deep tree and calls remove_tree with few file descriptors allowed.
 */
#include "tools/folder_swap.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The staged and the live copy lie below the same tools folder, as a rename needs them on one file
// system. The paths are only names at first; each test writes the files it wants to exist.
class FolderSwap : public ::testing::Test {
protected:
    test::TempDir dir_;
    fs::path tools_ = dir_ / "tools";
    fs::path staged_ = dir_ / "tools" / ".staging" / "ffmpeg";
    fs::path live_ = dir_ / "tools" / "ffmpeg";
};

TEST_F(FolderSwap, MovesAFirstCopyIntoPlace)
{
    test::write_text(staged_ / "ffmpeg", "new");
    ASSERT_TRUE(replace_folder_keeping_old(staged_, live_).ok());
    EXPECT_EQ(test::read_text(live_ / "ffmpeg"), "new");
    EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(FolderSwap, ReplacesTheLiveCopyAndDropsTheOldOne)
{
    test::write_text(live_ / "ffmpeg", "old");
    test::write_text(live_ / "only-in-old", "x");
    test::write_text(staged_ / "ffmpeg", "new");
    // A leftover under the ".old" name is in the way: a folder can't be renamed onto one that
    // isn't empty.
    test::write_text(tools_ / "ffmpeg.old" / "stale", "left by an interrupted run");
    ASSERT_TRUE(replace_folder_keeping_old(staged_, live_).ok());
    EXPECT_EQ(test::read_text(live_ / "ffmpeg"), "new");
    // The new folder replaces the old one as a whole; files aren't merged.
    EXPECT_FALSE(fs::exists(live_ / "only-in-old"));
    EXPECT_FALSE(fs::exists(tools_ / "ffmpeg.old"));
    EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(FolderSwap, ReplacesAFileUsingItsOldName)
{
    // Here the live entry is a single file, and the same call has to handle it, with its ".old"
    // name beside it.
    const fs::path live = tools_ / "yt-dlp";
    test::write_text(live, "old");
    test::write_text(tools_ / "yt-dlp.old", "stale");
    test::write_text(tools_ / ".staging" / "yt-dlp", "new");
    ASSERT_TRUE(replace_folder_keeping_old(tools_ / ".staging" / "yt-dlp", live).ok());
    EXPECT_EQ(test::read_text(live), "new");
    EXPECT_FALSE(fs::exists(tools_ / "yt-dlp.old"));
}

TEST_F(FolderSwap, AFailedSwapLeavesTheLiveCopyInPlace)
{
    test::write_text(live_ / "ffmpeg", "old");
    // The source doesn't exist, so moving it fails with ENOENT. The old copy must then be back
    // under its live name.
    Status st = replace_folder_keeping_old(staged_, live_); // nothing staged
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().os_code(), ENOENT);
    EXPECT_EQ(test::read_text(live_ / "ffmpeg"), "old");
}

// Makes `levels` nested folders named "d" below `top`, holding two descriptors at a time.
void make_chain(const fs::path& top, int levels)
{
    // Works from one open folder to the next, because the full path would be too long: 2000 times
    // "/d" is 4000 characters, close to Linux's limit of 4096 even before the temporary folder's
    // own path.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Puts one file halfway down, so the removal meets more than folders inside the chain.
        if (i == levels / 2)
            ::close(::openat(next, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::close(fd);
        fd = next;
    }
    // Also catches an openat that failed, which ends the loop with a negative descriptor.
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST_F(FolderSwap, RemovesAChainOfTwoThousandFoldersWithFewDescriptors)
{
    const fs::path tree = tools_ / ".staging";
    fs::create_directories(tree);
    make_chain(tree, 2000);
    // What the tree holds besides: a link to a folder outside (never followed), a folder the
    // owner can't write or search, a file.
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "keep");
    fs::create_directory_symlink(outside, tree / "link");
    fs::create_directories(tree / "locked" / "inner");
    test::write_text(tree / "locked" / "inner" / "f", "x");
    ASSERT_EQ(::chmod((tree / "locked").c_str(), 0), 0);

    // Far fewer descriptors than levels: a walk holding one per level fails here.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit few = old;
    // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be set
    // again without special rights.
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    // The limit is put back before the result is checked, since a failed ASSERT leaves the test at
    // once and later tests would run with 64 descriptors.
    Status st = remove_tree(tree);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(st.ok()) << st.error().full_text();
    // symlink_status doesn't follow links, so a link left at this path would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::is_directory(outside / "keep"));

    EXPECT_TRUE(remove_tree(tree).ok()); // nothing there: no failure
    test::write_text(dir_ / "plain", "x");
    EXPECT_TRUE(remove_tree(dir_ / "plain").ok());
    EXPECT_FALSE(fs::exists(dir_ / "plain"));
}

} // namespace
} // namespace kavre
