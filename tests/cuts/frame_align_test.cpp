/*
 * Checks how a recording's pictures are placed on an archive, which yields the offset between
 * stream time and archive time. The first tests feed flat grey frames and raw bytes straight to
 * the matching, splitting and offset functions. The fixture tests then run align_archive_offset as
 * a whole: a local archive site serves one side, ffmpeg-made media is the other, and the returned
 * offset and note are compared with the offset the site was set up with.
 */
#include "cuts/frame_align.hpp"

#include "app/process.hpp"
#include "support/archive_site.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each frame is one flat grey level, so the mean difference between two frames is simply the
// distance of their levels: 100 against 90 gives 10. Levels must stay within 0 to 255, as the cast
// would wrap others.
GrayFrames frames_of(std::initializer_list<int> levels)
{
    GrayFrames frames;
    for (int level : levels) {
        GrayFrame f;
        f.fill(static_cast<std::uint8_t>(level));
        frames.push_back(f);
    }
    return frames;
}

TEST(FrameMatch, SlidesOverEveryOffsetAndKeepsTheEarliestBest)
{
    struct Case {
        const char* name;
        GrayFrames archive, recording;
        std::optional<std::size_t> index;
        double mean;
    };
    // In "nearest place" the level 90 is 90, 10 and 110 away from the three archive frames, so
    // index 1 wins with mean 10. With 5, 9, 5, 9 the offsets 0 and 2 both give 0, and the earlier
    // one is kept. For 0, 50 against 50, 0 both pairs differ by 50.
    const Case cases[] = {
        {"exact place", frames_of({0, 10, 20, 30, 40}), frames_of({20, 30}), 2, 0},
        {"nearest place", frames_of({0, 100, 200}), frames_of({90}), 1, 10},
        {"equal means keep the earlier", frames_of({5, 9, 5, 9}), frames_of({5, 9}), 0, 0},
        {"as many frames: only offset 0", frames_of({0, 50}), frames_of({50, 0}), 0, 50},
        {"no recording frames", frames_of({1, 2}), frames_of({}), std::nullopt, 0},
        {"more recording than archive", frames_of({1}), frames_of({1, 1}), std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto match = match_frames(c.archive, c.recording);
        ASSERT_EQ(match.has_value(), c.index.has_value());
        if (!match)
            continue;
        EXPECT_EQ(match->index, *c.index);
        EXPECT_DOUBLE_EQ(match->mean, c.mean);
    }
}

TEST(FrameMatch, RawOutputIsCutIntoWholeFrames)
{
    // Two whole frames plus 100 bytes of a third; the tail must be dropped. The changed byte is
    // the first one after frame 0, so finding it at frames[1][0] proves where the cut falls.
    std::string raw(kGrayFrameBytes * 2 + 100, '\x07');
    raw[kGrayFrameBytes] = '\x09';
    GrayFrames frames = split_gray_frames(raw);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1][0], 9);
    EXPECT_TRUE(split_gray_frames("").empty());
}

TEST(FrameMatch, MatchedFramePlacesTheJoinOnTheArchive)
{
    // Frame 45 at 30 fps in a window fetched from archive second 8 shows stream second 30.5.
    EXPECT_DOUBLE_EQ(matched_offset(FrameMatch{45, 1.0}, 30, 8, 30), 21);
    // The offset is stream second minus archive second. Here 10.5 - 0 = 10.5; in the case above it
    // is 30.5 - (8 + 45/30) = 21.
    EXPECT_DOUBLE_EQ(matched_offset(FrameMatch{0, 1.0}, 25, 0, 10), 10.5);
}

class ArchiveAlignment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use site_
        // without checking it.
        ASSERT_TRUE(test::make_tools_folder(dir_ / "tools"));
        options_.stream_started_at =
            UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 13}};
        // The site is built from options_, so the start time has to be set before this.
        site_.emplace(options_);
        ASSERT_TRUE(site_->ready());
        fs::create_directories(dir_ / "work");
    }

    Alignment align(const fs::path& local, double estimate, double join)
    {
        return test::run_value(test::cut_runtime().executor(),
                               align_archive_offset(dir_ / "tools", HlsMedia{site_->archive_url()},
                                                    dir_ / "work", estimate, join,
                                                    LocalSource{local, 0.0}),
                               std::chrono::seconds(120));
    }

    test::TempDir dir_;
    test::ArchiveSiteOptions options_;
    std::optional<test::ArchiveSite> site_;
};

TEST_F(ArchiveAlignment, FindsTheTrueOffsetWithinOneFrame)
{
    // The recording holds stream seconds 30 to 40; the estimate is 2 s off the true 4 s.
    ASSERT_TRUE(test::make_stream_media(dir_ / "part.ts", 30, 10, 180, "mpegts"));
    // The true offset 4 puts stream second 30 at archive second 26, while the estimate 6 points at
    // 24.
    Alignment a = align(dir_ / "part.ts", 6.0, 30.0);
    EXPECT_NEAR(a.offset, options_.archive_from, 1.0 / test::kStreamFps);
    EXPECT_EQ(a.note, std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "work" / "align.mkv"));
}

TEST_F(ArchiveAlignment, EstimateNearTheArchiveStartStillSearchesTwentySeconds)
{
    // The join lies 7 s into the archive: the window starts at 0.
    ASSERT_TRUE(test::make_stream_media(dir_ / "part.ts", 11, 4, 180, "mpegts"));
    // The estimate puts the join at archive second 11 - 5 = 6; it really lies at 11 - 4 = 7.
    Alignment a = align(dir_ / "part.ts", 5.0, 11.0);
    EXPECT_NEAR(a.offset, options_.archive_from, 1.0 / test::kStreamFps);
    EXPECT_EQ(a.note, std::nullopt);
}

TEST_F(ArchiveAlignment, UnlikePicturesKeepTheEstimateWithANote)
{
    const fs::path other = dir_ / "other.ts";
    auto made = run_output_blocking(
        Command("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=320x180:rate=30", "-t", "4", "-c:v", "libx264",
                                    "-preset", "ultrafast", "-f", "mpegts", other.string()}));
    ASSERT_TRUE(made && made->status.success());
    Alignment a = align(other, 6.0, 30.0);
    // Compared exactly: the estimate must come back untouched, not as a poor match's offset.
    EXPECT_EQ(a.offset, 6.0);
    EXPECT_EQ(a.note, std::string(kAlignNote));

    // A seek past the file's end gives no frames at all: the same answer.
    Alignment beyond =
        test::run_value(test::cut_runtime().executor(),
                        align_archive_offset(dir_ / "tools", HlsMedia{site_->archive_url()},
                                             dir_ / "work", 6.0, 30.0, LocalSource{other, 100.0}),
                        std::chrono::seconds(120));
    EXPECT_EQ(beyond.offset, 6.0);
    EXPECT_EQ(beyond.note, std::string(kAlignNote));
    // The working file must be gone after the fallback too, not just after a match.
    EXPECT_FALSE(fs::exists(dir_ / "work" / "align.mkv"));
}

} // namespace
} // namespace kavre
