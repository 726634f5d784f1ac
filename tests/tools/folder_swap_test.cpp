#include "tools/folder_swap.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavre {
namespace {

namespace fs = std::filesystem;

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
    test::write_text(tools_ / "ffmpeg.old" / "stale", "left by an interrupted run");
    ASSERT_TRUE(replace_folder_keeping_old(staged_, live_).ok());
    EXPECT_EQ(test::read_text(live_ / "ffmpeg"), "new");
    EXPECT_FALSE(fs::exists(live_ / "only-in-old"));
    EXPECT_FALSE(fs::exists(tools_ / "ffmpeg.old"));
    EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(FolderSwap, ReplacesAFileUsingItsOldName)
{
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
    Status st = replace_folder_keeping_old(staged_, live_); // nothing staged
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().os_code(), ENOENT);
    EXPECT_EQ(test::read_text(live_ / "ffmpeg"), "old");
}

} // namespace
} // namespace kavre
