/*
 * Feeds chunks, one by one, to the code that keeps a live recording's record, and checks what it
 * does to the parts, sync points, ad breaks and gaps. Most tests use Feed, which calls
 * apply_segment_event directly and holds the state that call needs between chunks: the record, the
 * attempt's flag and the last regular chunk. The last table test goes a step further out: it
 * writes each chunk as a line of the wrapper's output and hands it to CaptureOutput, so the
 * parsing is covered too. In both, begin_part must come before the first chunk, since chunks are
 * counted in the newest part.
 */
#include "recorder/chunk_events.hpp"

#include "library/timeline.hpp"
#include "library/timeline_fill.hpp"
#include "recorder/capture_output.hpp"
#include "recorder/manager.hpp"
#include "support/utc_at.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace kavre {
namespace {

using test::at;
constexpr double kWall0 = 1'765'612'800.0; // 2025-12-13T08:00:00Z

// A recording task in miniature: the record, the attempt's flag, the last chunk, and the
// health reports it made.
struct Feed {
    // These three are passed to every chunk and carry the state from one to the next. A new part
    // resets only `attempt`; `last` outlives it, which is how the first chunk after a reconnect
    // can be measured against the one before the drop.
    LiveRecord record;
    AttemptChunks attempt;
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
        // The part's start is the same 08:00:00 as kWall0, so a chunk's wall offset is also its
        // distance from the start of the first part.
        begin_part(record.info, unused, "rec", at("2025-12-13T08:00:00Z"));
        attempt = {};
    }
    void chunk(double wall_offset, double dur, std::optional<UtcTime> date = {}, bool ad = false)
    {
        // The event's first value is 0 for every chunk, so tests built on Feed say nothing of
        // skipped chunk numbers; the table of wrapper lines below covers those.
        SegmentEvent e{0, date, dur, ad, kWall0 + wall_offset};
        apply_segment_event(record, e, Platform::Twitch, attempt, last,
                            [this](Platform) { ++video_ok; });
    }
};

TEST(ChunkEvents, FirstChunkStartsTheRecordingAndItsClock)
{
    Feed f;
    // The stream's clock is set 10.5 s behind the chunk's arrival at 08:00:00.5, so the checks can
    // tell which of the two clocks a field was filled from.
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
    // Chunk i starts at video second 2i and arrives at that same offset. A sync point is kept at
    // 0, then at 30 (i = 15) and 60 (i = 30); the next would be due at 90, but the video ends at
    // 80.
    for (int i = 0; i < 40; ++i)
        f.chunk(2.0 * i, 2.0);
    const RecordingInfo& info = f.record.info;
    EXPECT_EQ(info.sync_clock, "arrival");
    EXPECT_FALSE(info.first_pdt);
    EXPECT_FALSE(info.parts[0].last_pdt);
    std::vector<double> at_secs;
    for (const auto& p : info.sync_points) {
        at_secs.push_back(p.video_secs);
        // With no program date-time the arrival stands in for it, so both times of a point are
        // equal.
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
    // The announcement comes a second before the first ad chunk. It gives the break its announced
    // 30 s, while the start checked below, 08:00:02, is the arrival of that first chunk.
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
    // Three ad chunks of 2 s make 6 s, whatever length was announced. They are added to the break
    // already open, so there is still just one.
    EXPECT_EQ(info.ad_breaks[0].secs, 6.0);
    EXPECT_EQ(info.ad_breaks[0].pdt, at("2025-12-13T07:00:02Z"));
    EXPECT_EQ(info.ad_breaks[0].started_at, at("2025-12-13T08:00:02Z"));
    EXPECT_FALSE(f.record.note);
    EXPECT_FALSE(info.in_ad_break);
    ASSERT_EQ(info.sync_points.size(), 2u); // forced after the break
    // The ad chunks add nothing to the video: it held 2 s when the break began and goes on from
    // there. Thinning alone would have left this point out, as it lies only 2 s after the first.
    EXPECT_EQ(info.sync_points[1].video_secs, 2.0);
}

TEST(ChunkEvents, AdChunksWithoutAnOpenBreakOpenOneAtTheTotal)
{
    Feed f;
    f.chunk(0, 4.0);
    // Nothing was announced, so this chunk opens the break itself, at the 4 s of video recorded so
    // far and with no announced length.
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
        // Counted from the end of the last chunk, unlike wall_secs, which runs from arrival to
        // arrival: the first chunk covers 07:00:00 to 07:00:02 and the next starts at 07:01:40, so
        // 98 s against 100 s. Another stream id means another clock, so there is no value then,
        // and clocks that ran backwards give 0 for both instead of a negative length.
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
        // The id is changed after new_part(), which starts the part with the id the record then
        // has, so the record and its newest part are both set before the chunk that records the
        // gap.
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
    // A NaN added to the part's seconds would turn every later total into NaN. Both lengths must
    // leave no trace at all: no seconds, no regular chunk seen and no last chunk to measure a gap
    // from.
    f.chunk(0, std::numeric_limits<double>::quiet_NaN());
    f.chunk(0, -1.0);
    EXPECT_EQ(f.record.info.parts[0].video_secs, 0.0);
    EXPECT_FALSE(f.attempt.regular_seen);
    EXPECT_FALSE(f.last);
}

// One chunk as the wrapper reports it, `pdt` seconds after 07:00:00 on the stream's clock (none:
// a stream without program date-times) and `wall` seconds after kWall0 on the wrapper's.
struct WrapperChunk {
    std::int64_t num;
    std::optional<double> pdt;
    double dur;
    bool ad;
    double wall;
};

std::string wrapper_line(const WrapperChunk& c)
{
    // A JSON null goes without quotes, so the quotes belong to the date and not to the format
    // below, where doubled braces stand for single ones.
    std::string date = "null";
    if (c.pdt)
        date = fmt::format("\"{}\"", format_rfc3339(at("2025-12-13T07:00:00Z") +
                                                    std::chrono::milliseconds(
                                                        static_cast<std::int64_t>(*c.pdt * 1000))));
    return fmt::format("@@KAVRE {{\"t\": \"seg\", \"num\": {}, \"date\": {}, \"dur\": {}, "
                       "\"ad\": {}, \"wall\": {:.3f}}}",
                       c.num, date, c.dur, c.ad ? "true" : "false", kWall0 + c.wall);
}

// Inside one attempt, a chunk whose clock lies past the previous chunk's end follows segments
// the capture never fetched (it stalled beyond the playlist's window): a gap like a reconnect's.
// A jump of up to 10 s stays in the part's video as a still picture (ffmpeg copies an MPEG-TS
// input's jumps up to that long, and takes longer ones out), so the part's seconds count it and
// the sync point after it lies past it.
TEST(ChunkEvents, AJumpOfTheStreamsClockWithinAnAttemptIsAGap)
{
    struct Case {
        const char* name;
        // At least two, and an expected gap must lie between the last two: the checks below take
        // those as the chunks before and after it.
        std::vector<WrapperChunk> chunks;
        std::optional<Gap> gap;   // its started_at and ended_at are checked apart
        double video_secs;        // the part's
        std::vector<double> sync; // the sync points' video seconds
    };
    // In the first case the second chunk ends at 4 and the third starts at 9, a jump of 5 s: the
    // part holds 2 + 2 + 5 + 2 = 11 s and the next point lies at 4 + 5 = 9. The 12 s jump isn't
    // counted, which leaves 6 s and a point at 4. Without dates, numbers 3 and 4 are missing, 2 s
    // each, so 4 s. After the ad chunk the jump runs from its end at 4 to 10, yet its 6 s stay out
    // of the part though they are under 10 s.
    const Case cases[] = {
        {"a 5 s jump stays in the video",
         {{10, 0, 2, false, 0.25}, {11, 2, 2, false, 2.25}, {14, 9, 2, false, 12.5}},
         Gap{4, {}, {}, 10.25, 5.0},
         11,
         {0, 9}},
        {"a 12 s jump is taken out of it",
         {{10, 0, 2, false, 0.25}, {11, 2, 2, false, 2.25}, {18, 16, 2, false, 20.75}},
         Gap{4, {}, {}, 18.5, 12.0},
         6,
         {0, 4}},
        {"without dates, skipped numbers of the previous length",
         {{1, {}, 2, false, 0}, {2, {}, 2, false, 2}, {5, {}, 2, false, 9}},
         Gap{4, {}, {}, 7, 4.0},
         10,
         {0, 8}},
        {"a jump that ends an ad break, which the part never held",
         {{10, 0, 2, false, 0}, {11, 2, 2, true, 2}, {15, 10, 2, false, 10}},
         Gap{2, {}, {}, 8, 6.0},
         4,
         {0, 2}},
        {"numbers counted afresh, over a day of chunks on",
         {{1, {}, 2, false, 0}, {2, {}, 2, false, 2}, {100'000, {}, 2, false, 4}},
         std::nullopt,
         6,
         {0}},
        {"a packager's clock off by less than half a chunk",
         {{10, 0, 2, false, 0}, {11, 2.4, 2, false, 2}, {12, 4.1, 2, false, 4}},
         std::nullopt,
         6,
         {0}},
        {"ad chunks between regular ones fill the stream's clock",
         {{10, 0, 2, false, 0}, {11, 2, 2, true, 2}, {12, 4, 2, true, 4}, {13, 6, 2, false, 6}},
         std::nullopt,
         4,
         {0, 2}},
        {"continuous dates win over skipped numbers",
         {{10, 0, 2, false, 0}, {15, 2, 2, false, 2}},
         std::nullopt,
         4,
         {0}},
        {"a clock that runs back is no gap",
         {{10, 100, 2, false, 0}, {11, 50, 2, false, 2}, {3, 52, 2, false, 4}},
         std::nullopt,
         6,
         {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = std::make_shared<LiveRecord>();
        record->info.stream_id = "s1";
        ChunkHistory unused;
        begin_part(record->info, unused, "rec", at("2025-12-13T08:00:00Z"));
        // The output shares the record, so what its lines change can be read from `record` without
        // asking it for anything.
        CaptureOutput out({record, Platform::Twitch, 1, "foo", std::nullopt, [](Platform) {}},
                          std::nullopt);
        for (const auto& chunk : c.chunks)
            out.handle_line(wrapper_line(chunk));

        const RecordingInfo& info = record->info;
        EXPECT_EQ(info.parts[0].video_secs, c.video_secs);
        std::vector<double> sync;
        for (const SyncPoint& p : info.sync_points)
            sync.push_back(p.video_secs);
        EXPECT_EQ(sync, c.sync);
        ASSERT_EQ(info.gaps.size(), c.gap ? 1u : 0u);
        if (!c.gap)
            continue;
        const Gap& g = info.gaps[0];
        EXPECT_EQ(g.video_secs, c.gap->video_secs);
        EXPECT_EQ(g.wall_secs, c.gap->wall_secs);
        EXPECT_EQ(g.stream_secs, c.gap->stream_secs);
        const auto before = c.chunks[c.chunks.size() - 2];
        const auto after = c.chunks.back();
        // A gap runs from the arrival of the chunk before it, which may be an ad chunk, to the
        // arrival of the one after it. In the first case that is 12.5 - 2.25 = 10.25 s.
        EXPECT_EQ(g.started_at, chunk_arrival_time(kWall0 + before.wall, UtcTime{}));
        EXPECT_EQ(g.ended_at, chunk_arrival_time(kWall0 + after.wall, UtcTime{}));
        // The video after the jump maps to the stream's clock where it resumed.
        if (after.pdt) {
            const UtcTime resumed = at("2025-12-13T07:00:00Z") +
                                    std::chrono::milliseconds(static_cast<int>(*after.pdt * 1000));
            // For the 5 s jump 07:00:09 must give video second 9, for the 12 s jump 07:00:16 must
            // give 4: the newest point takes over from where the stream resumed.
            EXPECT_EQ(wall_to_video(info, resumed), sync.back());
        }
    }
}

} // namespace
} // namespace kavre
