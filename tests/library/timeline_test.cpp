/*
 * Checks the conversions between video position, wall time and seconds since the stream's start,
 * which go through a recording's sync points, then the sum of part lengths and the naming of part
 * files. The mapping tests share mapped_record(), whose two sync points and 100 s of parts make
 * each expected number easy to work out by hand.
 */
#include "library/timeline.hpp"

#include "library/recording_info.hpp"
#include "support/utc_at.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace kavre {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test::at;

// A stream that went live at 20:00:00; the video starts 10 s in with stream time 20:01:00, and
// 50 video seconds later a reconnect lost 10 s of stream: video 60.0 is stream time 20:02:00.
// The parts hold 100 video seconds.
RecordingInfo mapped_record()
{
    RecordingInfo info;
    info.stream_started_at = at("2024-03-05T20:00:00Z");
    // Arrival times lie 2 s and 3 s after the stream times, so a mapping that used them by mistake
    // would give other results.
    info.sync_points = {
        SyncPoint{10.0, at("2024-03-05T20:01:00Z"), at("2024-03-05T20:01:02Z")},
        SyncPoint{60.0, at("2024-03-05T20:02:00Z"), at("2024-03-05T20:02:03Z")},
    };
    Part a;
    a.video_secs = 60.0;
    Part b;
    b.video_secs = 40.0;
    info.parts = {a, b};
    return info;
}

TEST(ClockMapping, VideoToStreamSeconds)
{
    struct Case {
        const char* name;
        double video;
        std::optional<double> stream;
    };
    // A position counts on from the sync point before it: 35.5 is 25.5 s past the first point, so
    // 60 + 25.5 = 85.5. Before the first point it counts backwards (60 - 10 = 50) and stops at 0.
    // 59.9995 already takes the second point, or it would give 109.9995.
    const Case cases[] = {
        {"at the first point", 10.0, 60.0},
        {"after the first point", 35.5, 85.5},
        {"within a millisecond of the next point", 59.9995, 120.0},
        {"at the next point", 60.0, 120.0},
        {"after the last point", 75.25, 135.25},
        {"before the first point", 0.0, 50.0},
        {"before the stream's start", -100.0, 0.0},
        {"not a number", kNaN, std::nullopt},
        {"infinite", kInf, std::nullopt},
        {"past the date range", 1e300, std::nullopt},
    };
    const RecordingInfo info = mapped_record();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(video_to_stream_secs(info, c.video), c.stream);
    }
}

TEST(ClockMapping, WallToVideo)
{
    struct Case {
        const char* name;
        const char* time;
        std::optional<double> duration;
        std::optional<double> video;
    };
    // 20:01:59.5 would be 10 + 59.5 = 69.5, but the next point starts at 60, so the lost 10 s all
    // land there. 20:05:00 would be 240 and is cut to the parts' 100 s, or to the duration when
    // there is one.
    const Case cases[] = {
        {"between two points", "2024-03-05T20:01:30Z", std::nullopt, 40.0},
        {"never past the next point", "2024-03-05T20:01:59.5Z", std::nullopt, 60.0},
        {"after the last point", "2024-03-05T20:02:10.0009Z", std::nullopt, 70.0},
        {"capped by the parts", "2024-03-05T20:05:00Z", std::nullopt, 100.0},
        {"capped by the duration", "2024-03-05T20:05:00Z", 90.0, 90.0},
        {"before the first point, not capped", "2024-03-05T20:00:55Z", 1.0, 5.0},
        {"before the first point, never below 0", "2024-03-05T20:00:00Z", std::nullopt, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInfo info = mapped_record();
        info.duration_secs = c.duration;
        EXPECT_EQ(wall_to_video(info, at(c.time)), c.video);
    }
}

TEST(ClockMapping, StreamSecondsToVideo)
{
    const RecordingInfo info = mapped_record();
    EXPECT_EQ(stream_secs_to_video(info, 90.0), 40.0);
    EXPECT_EQ(stream_secs_to_video(info, 130.0), 70.0);
    EXPECT_EQ(stream_secs_to_video(info, kNaN), std::nullopt);
    EXPECT_EQ(stream_secs_to_video(info, 1e300), std::nullopt);
}

TEST(ClockMapping, NeedsSyncPointsAndTheStreamStart)
{
    RecordingInfo no_points = mapped_record();
    no_points.sync_points.clear();
    EXPECT_EQ(video_to_stream_secs(no_points, 10.0), std::nullopt);
    EXPECT_EQ(wall_to_video(no_points, at("2024-03-05T20:01:30Z")), std::nullopt);
    EXPECT_EQ(stream_secs_to_video(no_points, 90.0), std::nullopt);

    RecordingInfo no_start = mapped_record();
    no_start.stream_started_at.reset();
    EXPECT_EQ(video_to_stream_secs(no_start, 10.0), std::nullopt);
    EXPECT_EQ(stream_secs_to_video(no_start, 90.0), std::nullopt);
    // Wall time and sync points are both absolute, so this direction works without the stream's
    // start.
    EXPECT_EQ(wall_to_video(no_start, at("2024-03-05T20:01:30Z")), 40.0);
}

TEST(Timeline, TotalVideoSecondsStaysFinite)
{
    std::vector<Part> parts(3);
    parts[0].video_secs = 1.5;
    parts[1].video_secs = kNaN;
    parts[2].video_secs = 2.0;
    EXPECT_EQ(total_video_secs(parts), 3.5);
    // The plain sum of these two exceeds the largest double and would be infinite.
    parts[1].video_secs = 1.7e308;
    parts[2].video_secs = 1.7e308;
    EXPECT_TRUE(std::isfinite(total_video_secs(parts)));
}

TEST(Timeline, PartFileNamesHaveAtLeastThreeDigits)
{
    EXPECT_EQ(part_file_for("Show 2025-05-01", 1), "Show 2025-05-01.parts/part001.ts");
    // The dot belongs to the name: cutting at it as if an extension followed would lose " Smith".
    EXPECT_EQ(part_file_for("Mr. Smith", 7), "Mr. Smith.parts/part007.ts");
    EXPECT_EQ(part_file_for("x", 1000), "x.parts/part1000.ts");
}

} // namespace
} // namespace kavre
