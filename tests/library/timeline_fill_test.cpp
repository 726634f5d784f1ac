/*
 * Feeds made-up chunks into a recording's timeline and checks the parts, sync points, ad breaks
 * and gaps that come out. Recorder holds the state that the calls share: begin() opens a part,
 * chunk() adds to it and moves two clocks on, and end_part closes it or takes it away again. A
 * part has to be begun before chunks are added. The last two tests check the limits on chunk
 * durations and the conversion of wall seconds to an arrival time.
 */
#include "library/timeline_fill.hpp"
#include "support/utc_at.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <limits>

namespace kavre {
namespace {

using namespace std::chrono_literals;

using test::at;

// Drives a recording's timeline the way the recording task does.
struct Recorder {
    RecordingInfo info;
    ChunkHistory history;
    // The arrival clock runs 10 s ahead of the stream date, so an expected value shows which of
    // the two it came from.
    UtcTime wall = at("2024-03-05T20:00:00Z");
    UtcTime date = at("2024-03-05T19:59:50Z");

    void begin() { begin_part(info, history, "Show", wall); }

    // A chunk `dur` long; the stream date and the arrival clock both move on by `dur`.
    void chunk(double dur, bool ad = false, bool dated = true)
    {
        // ASSERT_TRUE returns from this helper alone: after a refused chunk the clocks stay put
        // and the calling test goes on.
        ASSERT_TRUE(
            add_chunk(info, history,
                      TimelineChunk{dated ? std::optional(date) : std::nullopt, dur, wall, ad}));
        auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(dur));
        wall += step;
        date += step;
    }
};

TEST(TimelineFill, GrowsPartsSyncPointsAndAdBreaks)
{
    Recorder r;
    r.info.stream_id = "s1";
    r.begin();
    ASSERT_EQ(r.info.parts.size(), 1u);
    EXPECT_EQ(r.info.parts[0].file, "Show.parts/part001.ts");
    EXPECT_EQ(r.info.parts[0].stream_id, "s1");

    // Twenty chunks of 2 s make 40 s. The last one starts at 38 s, so last_pdt is 19:59:50 plus 38
    // s, the start of that chunk and not its end.
    for (int i = 0; i < 20; ++i)
        r.chunk(2.0);
    const Part& part = r.info.parts[0];
    EXPECT_EQ(part.video_secs, 40.0);
    EXPECT_EQ(part.first_pdt, at("2024-03-05T19:59:50Z"));
    EXPECT_EQ(part.last_pdt, at("2024-03-05T20:00:28Z"));
    EXPECT_EQ(r.info.first_pdt, at("2024-03-05T19:59:50Z"));
    EXPECT_EQ(r.info.sync_clock, "program_date_time");
    // One at the start, one 30 video seconds later.
    ASSERT_EQ(r.info.sync_points.size(), 2u);
    // The sixteenth chunk starts at 30 video seconds, with both clocks 30 s on from their start
    // values.
    EXPECT_EQ(r.info.sync_points[1],
              (SyncPoint{30.0, at("2024-03-05T20:00:20Z"), at("2024-03-05T20:00:30Z")}));

    announce_ad_break(r.info, 30, r.wall);
    r.chunk(5.0, true);
    r.chunk(5.0, true);
    ASSERT_EQ(r.info.ad_breaks.size(), 1u);
    // The fields are video position, arrival, stream date, seconds of ads received (5 + 5) and
    // announced length. Ads leave the part's video seconds at 40.
    EXPECT_EQ(r.info.ad_breaks[0],
              (AdBreak{40.0, at("2024-03-05T20:00:40Z"), at("2024-03-05T20:00:30Z"), 10.0, 30.0}));
    EXPECT_EQ(r.info.parts[0].video_secs, 40.0);

    // The first regular chunk after an ad break always makes a sync point.
    r.chunk(2.0);
    ASSERT_EQ(r.info.sync_points.size(), 3u);
    EXPECT_EQ(r.info.sync_points[2].video_secs, 40.0);

    // Ads without an announcement open a break of their own; an announcement inside it names
    // its length, and a second one starts a new break.
    r.chunk(3.0, true);
    r.chunk(3.0, true);
    announce_ad_break(r.info, 15, r.wall);
    announce_ad_break(r.info, 20, r.wall);
    ASSERT_EQ(r.info.ad_breaks.size(), 3u);
    EXPECT_EQ(r.info.ad_breaks[1],
              (AdBreak{42.0, at("2024-03-05T20:00:52Z"), at("2024-03-05T20:00:42Z"), 6.0, 15.0}));
    // Opened by an announcement with no ad chunk after it, so it has no stream date and 0 s
    // received.
    EXPECT_EQ(r.info.ad_breaks[2],
              (AdBreak{42.0, at("2024-03-05T20:00:58Z"), std::nullopt, 0.0, 20.0}));
}

TEST(TimelineFill, EmptyAttemptsVanishAndGapsJoinAttempts)
{
    Recorder r;
    r.info.stream_id = "s1";
    r.begin();
    r.chunk(4.0);
    r.chunk(4.0);
    EXPECT_FALSE(end_part(r.info, 1'000'000, "stream_ended", r.wall));
    EXPECT_EQ(r.info.parts[0].end_reason, "stream_ended");
    EXPECT_EQ(r.info.parts[0].bytes, 1'000'000u);

    // An attempt that received only ads and little data leaves nothing behind.
    r.wall += 20s;
    r.begin();
    r.chunk(5.0, true);
    auto removed = end_part(r.info, 100, "stream_ended", r.wall);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->file, "Show.parts/part002.ts");
    EXPECT_EQ(r.info.parts.size(), 1u);

    // The next attempt takes its number again; 13 s of stream were missed.
    r.wall += 10s;
    r.date += 8s;
    r.begin();
    EXPECT_EQ(r.info.parts[1].index, 2u);
    EXPECT_EQ(r.info.parts[1].video_offset_secs, 8.0);
    r.chunk(2.0);
    ASSERT_EQ(r.info.gaps.size(), 1u);
    // Wall time counts from the arrival of the last kept chunk: 20:00:04 to 20:00:43 is 39 s.
    // Stream time counts from that chunk's end, 19:59:58, to the new chunk's date, 20:00:11, which
    // is 13 s: the 5 s of removed ads plus the 8 s skipped.
    EXPECT_EQ(r.info.gaps[0],
              (Gap{8.0, at("2024-03-05T20:00:04Z"), at("2024-03-05T20:00:43Z"), 39.0, 13.0}));
    ASSERT_EQ(r.info.sync_points.size(), 2u);
    EXPECT_EQ(r.info.sync_points[1].video_secs, 8.0);
    EXPECT_FALSE(r.info.in_ad_break);
}

TEST(TimelineFill, GapAcrossAnotherBroadcastHasNoStreamTime)
{
    Recorder r;
    r.info.stream_id = "s1";
    r.begin();
    r.chunk(2.0);
    r.info.stream_id = "s2";
    r.wall += 1500ms;
    r.begin();
    r.chunk(2.0);
    ASSERT_EQ(r.info.gaps.size(), 1u);
    // Both chunks carry dates, but the stream id changed between them, so their difference isn't
    // given as lost stream time.
    EXPECT_FALSE(r.info.gaps[0].stream_secs);
    EXPECT_EQ(r.info.gaps[0].wall_secs, 3.5);
}

TEST(TimelineFill, ArrivalClockWhenTheStreamHasNoDates)
{
    Recorder r;
    r.begin();
    r.chunk(2.0, false, false);
    EXPECT_EQ(r.info.sync_clock, "arrival");
    EXPECT_FALSE(r.info.first_pdt);
    ASSERT_EQ(r.info.sync_points.size(), 1u);
    EXPECT_EQ(r.info.sync_points[0].pdt, at("2024-03-05T20:00:00Z"));
}

TEST(TimelineFill, RefusesChunkDurationsThatAreNotSeconds)
{
    Recorder r;
    r.begin();
    r.chunk(2.0);
    const RecordingInfo before = r.info;
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), -0.5, 86'400.5, 1e300};
    for (double dur : bad) {
        SCOPED_TRACE(dur);
        for (bool ad : {false, true}) {
            // Called directly, so the clocks stand still. A refused chunk must leave the
            // information as it was, whether it is an ad or not.
            EXPECT_FALSE(add_chunk(r.info, r.history, TimelineChunk{r.date, dur, r.wall, ad}));
            EXPECT_EQ(r.info, before);
        }
    }
    EXPECT_TRUE(add_chunk(r.info, r.history, TimelineChunk{r.date, 86'400, r.wall, false}));
}

TEST(TimelineFill, ArrivalTimeFromWallSeconds)
{
    const UtcTime now = at("2030-01-01T00:00:00Z");
    struct Case {
        double wall;
        UtcTime arrival;
    };
    // Fractions are cut to milliseconds (.1239 becomes .123) and times before 1970 are kept. NaN
    // and a time too far ahead give `now` instead.
    const Case cases[] = {
        {1709668989.1239, at("2024-03-05T20:03:09.123Z")},
        {-1.5, at("1969-12-31T23:59:58.500Z")},
        {std::numeric_limits<double>::quiet_NaN(), now},
        {1e12, now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wall);
        EXPECT_EQ(chunk_arrival_time(c.wall, now), c.arrival);
    }
}

} // namespace
} // namespace kavre
