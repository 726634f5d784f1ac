#include "recorder/chunk_events.hpp"

#include "library/timeline_fill.hpp"
#include "recorder/manager.hpp"
#include "support/utc_at.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using test::at;
constexpr double kWall0 = 1'765'612'800.0; // 2025-12-13T08:00:00Z

// A recording task in miniature: the record, the attempt's flag, the last chunk, and the
// health reports it made.
struct Feed {
    LiveRecord record;
    bool first_seen = false;
    std::optional<LastChunk> last;
    int video_ok = 0;

    Feed()
    {
        record.info.stream_id = "s1";
        record.note = "Connecting…";
        new_part();
    }
    void new_part()
    {
        ChunkHistory unused;
        begin_part(record.info, unused, "rec", at("2025-12-13T08:00:00Z"));
        first_seen = false;
    }
    void chunk(double wall_offset, double dur, std::optional<UtcTime> date = {}, bool ad = false)
    {
        SegmentEvent e{0, date, dur, ad, kWall0 + wall_offset};
        apply_segment_event(record, e, Platform::Twitch, first_seen, last,
                            [this](Platform) { ++video_ok; });
    }
};

TEST(ChunkEvents, FirstChunkStartsTheRecordingAndItsClock)
{
    Feed f;
    const UtcTime pdt = at("2025-12-13T07:59:50Z");
    f.chunk(0.5, 2.0, pdt);
    const RecordingInfo& info = f.record.info;
    EXPECT_EQ(info.status, RecordingStatus::Recording);
    EXPECT_FALSE(f.record.note);
    EXPECT_EQ(info.parts[0].first_pdt, pdt);
    EXPECT_EQ(info.first_pdt, pdt);
    EXPECT_EQ(info.sync_clock, "program_date_time");
    ASSERT_EQ(info.sync_points.size(), 1u);
    EXPECT_EQ(info.sync_points[0].video_secs, 0.0);
    EXPECT_EQ(info.sync_points[0].pdt, pdt);
    EXPECT_EQ(info.sync_points[0].wall, at("2025-12-13T08:00:00.5Z"));
    EXPECT_TRUE(info.gaps.empty());
    EXPECT_EQ(f.video_ok, 1);
    ASSERT_TRUE(f.last);
    EXPECT_EQ(f.last->stream_id, "s1");
    EXPECT_EQ(f.last->date, pdt);
}

TEST(ChunkEvents, WithoutDatesTheArrivalIsTheClockAndPointsAreThinned)
{
    Feed f;
    for (int i = 0; i < 40; ++i)
        f.chunk(2.0 * i, 2.0);
    const RecordingInfo& info = f.record.info;
    EXPECT_EQ(info.sync_clock, "arrival");
    EXPECT_FALSE(info.first_pdt);
    EXPECT_FALSE(info.parts[0].last_pdt);
    std::vector<double> at_secs;
    for (const auto& p : info.sync_points) {
        at_secs.push_back(p.video_secs);
        EXPECT_EQ(p.pdt, p.wall);
    }
    EXPECT_EQ(at_secs, (std::vector<double>{0, 30, 60}));
    EXPECT_EQ(info.parts[0].video_secs, 80.0);
}

TEST(ChunkEvents, AdChunksAfterAnAnnouncementFillOneBreak)
{
    Feed f;
    f.chunk(0, 2.0, at("2025-12-13T07:00:00Z"));
    const int ok_before = f.video_ok;
    const auto last_before = f.last->wall;
    announce_ad_break(f.record.info, 30, at("2025-12-13T08:00:01Z"));
    f.chunk(2, 2.0, at("2025-12-13T07:00:02Z"), true);
    EXPECT_EQ(f.record.note, "Ad break, skipping it…");
    f.chunk(4, 2.0, at("2025-12-13T07:00:04Z"), true);
    f.chunk(6, 2.0, at("2025-12-13T07:00:06Z"), true);
    EXPECT_EQ(f.last->wall, last_before); // ad chunks leave the last regular chunk
    EXPECT_EQ(f.video_ok, ok_before);

    f.chunk(8, 2.0, at("2025-12-13T07:00:08Z"));
    const RecordingInfo& info = f.record.info;
    ASSERT_EQ(info.ad_breaks.size(), 1u);
    EXPECT_EQ(info.ad_breaks[0].announced_secs, 30.0);
    EXPECT_EQ(info.ad_breaks[0].secs, 6.0);
    EXPECT_EQ(info.ad_breaks[0].pdt, at("2025-12-13T07:00:02Z"));
    EXPECT_EQ(info.ad_breaks[0].started_at, at("2025-12-13T08:00:02Z"));
    EXPECT_FALSE(f.record.note);
    EXPECT_FALSE(info.in_ad_break);
    ASSERT_EQ(info.sync_points.size(), 2u); // forced after the break
    EXPECT_EQ(info.sync_points[1].video_secs, 2.0);
}

TEST(ChunkEvents, AdChunksWithoutAnOpenBreakOpenOneAtTheTotal)
{
    Feed f;
    f.chunk(0, 4.0);
    f.chunk(4, 2.0, {}, true);
    ASSERT_EQ(f.record.info.ad_breaks.size(), 1u);
    EXPECT_EQ(f.record.info.ad_breaks[0].video_secs, 4.0);
    EXPECT_EQ(f.record.info.ad_breaks[0].secs, 2.0);
    EXPECT_FALSE(f.record.info.ad_breaks[0].announced_secs);
}

TEST(ChunkEvents, ReconnectRecordsTheGap)
{
    struct Case {
        const char* name;
        std::optional<std::string> new_stream_id;
        double wall_after;        // wall seconds of the new attempt's first chunk
        std::string_view new_pdt; // its program date-time
        double wall_secs;
        std::optional<double> stream_secs;
    };
    const Case cases[] = {
        {"same stream", "s1", 100.0, "2025-12-13T07:01:40Z", 100.0, 98.0},
        {"restarted stream", "s2", 100.0, "2025-12-13T07:01:40Z", 100.0, std::nullopt},
        {"clocks backwards", "s1", -50.0, "2025-12-13T06:00:00Z", 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f;
        f.chunk(0, 2.0, at("2025-12-13T07:00:00Z"));
        f.new_part();
        f.record.info.stream_id = c.new_stream_id;
        f.record.info.parts.back().stream_id = c.new_stream_id;
        f.chunk(c.wall_after, 2.0, at(c.new_pdt));
        ASSERT_EQ(f.record.info.gaps.size(), 1u);
        const Gap& g = f.record.info.gaps[0];
        EXPECT_EQ(g.video_secs, 2.0);
        EXPECT_EQ(g.wall_secs, c.wall_secs);
        EXPECT_EQ(g.stream_secs, c.stream_secs);
        EXPECT_EQ(f.record.info.status, RecordingStatus::Recording);
    }
}

TEST(ChunkEvents, AChunkWhoseLengthIsNoNumberIsDropped)
{
    Feed f;
    f.chunk(0, std::numeric_limits<double>::quiet_NaN());
    f.chunk(0, -1.0);
    EXPECT_EQ(f.record.info.parts[0].video_secs, 0.0);
    EXPECT_FALSE(f.first_seen);
    EXPECT_FALSE(f.last);
}

} // namespace
} // namespace kavre
