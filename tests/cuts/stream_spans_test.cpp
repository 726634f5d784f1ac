#include "cuts/stream_spans.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <tuple>

namespace kavre {
namespace {

UtcTime at_secs(double secs)
{
    return UtcTime{} + std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}.time_since_epoch() +
           std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

// Parts of the given video lengths; each part starts a sync point whose stream time is the
// matching entry of `stream_at` (seconds since the stream started).
RecordingInfo record_of(const std::vector<double>& lengths, const std::vector<double>& stream_at)
{
    RecordingInfo info;
    info.stream_started_at = at_secs(0);
    double offset = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Part p;
        p.index = static_cast<std::uint32_t>(i + 1);
        p.video_offset_secs = offset;
        p.video_secs = lengths[i];
        info.parts.push_back(p);
        info.sync_points.push_back({offset, at_secs(stream_at[i]), at_secs(stream_at[i] + 2)});
        offset += lengths[i];
    }
    return info;
}

TEST(StreamSpans, PlacesEachPartOnTheStreamClock)
{
    // Started 30 s late; after 100 s a reconnect lost 20 s of stream; a 0.4-s part is no span.
    RecordingInfo info = record_of({100, 50, 0.4}, {30, 150, 200.5});
    auto spans = local_stream_spans(info, std::nullopt);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0], (StreamSpan{30, 130, 0}));
    EXPECT_EQ(spans[1], (StreamSpan{150, 200, 100}));
}

TEST(StreamSpans, AJumpTheVideoLeavesOutSplitsItsPart)
{
    // Started 30 s late. Within the one part the stream's clock jumped 5 s at video second 20,
    // which the video holds as a still picture up to 25, and 12 s at video second 40, which it
    // leaves out; a sync point ties each resume to the stream's clock.
    RecordingInfo info = record_of({60}, {30});
    for (auto [at, skipped, video, stream] :
         {std::tuple{20.0, 5.0, 25.0, 55.0}, std::tuple{40.0, 12.0, 40.0, 82.0}}) {
        Gap gap;
        gap.video_secs = at;
        gap.stream_secs = skipped;
        info.gaps.push_back(gap);
        info.sync_points.push_back({video, at_secs(stream), at_secs(stream + 2)});
    }
    EXPECT_EQ(local_stream_spans(info, std::nullopt),
              (std::vector<StreamSpan>{{30, 70, 0}, {82, 102, 40}}));
}

TEST(StreamSpans, ABufferOnlyHoldsWhatItReaches)
{
    RecordingInfo info = record_of({600}, {0});
    info.buffer_minutes = 2;
    auto spans = local_stream_spans(info, 120.0);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0], (StreamSpan{480, 600, 480}));

    // The reach is known only with a buffer, and only when the recorder reported it.
    EXPECT_EQ(local_stream_spans(info, std::nullopt)[0].video_from, 0);
    info.buffer_minutes.reset();
    EXPECT_EQ(local_stream_spans(info, 120.0)[0].video_from, 0);
}

TEST(StreamSpans, NothingIsPlacedWithoutTheStreamsStart)
{
    RecordingInfo info = record_of({100}, {30});
    info.stream_started_at.reset();
    EXPECT_TRUE(local_stream_spans(info, std::nullopt).empty());
    auto pieces = split_range_by_spans(0, 60, local_stream_spans(info, std::nullopt));
    EXPECT_EQ(pieces, (std::vector<RangePiece>{{0, 60, false}}));
}

TEST(SplitRange, HeldAndMissingPieces)
{
    struct Case {
        const char* name;
        double start, end;
        std::vector<StreamSpan> spans;
        std::vector<RangePiece> pieces;
    };
    const std::vector<StreamSpan> two = {{100, 200, 0}, {300, 400, 100}};
    const Case cases[] = {
        {"inside one span", 120, 180, two, {{120, 180, true}}},
        {"before, inside and after",
         50,
         450,
         two,
         {{50, 100, false},
          {100, 200, true},
          {200, 300, false},
          {300, 400, true},
          {400, 450, false}}},
        {"a hole of 0.04 s is neither",
         0,
         20,
         {{0, 10, 0}, {10.04, 20, 10}},
         {{0, 10, true}, {10.04, 20, true}}},
        {"a hole of 0.06 s is missing",
         0,
         20,
         {{0, 10, 0}, {10.06, 20, 10}},
         {{0, 10, true}, {10, 10.06, false}, {10.06, 20, true}}},
        {"starting 0.03 s early, ending 0.03 s late", 99.97, 200.03, two, {{100, 200, true}}},
        {"spans out of order are sorted",
         150,
         350,
         {{300, 400, 100}, {100, 200, 0}},
         {{150, 200, true}, {200, 300, false}, {300, 350, true}}},
        {"overlapping spans continue at the cursor",
         0,
         30,
         {{0, 20, 0}, {10, 30, 20}},
         {{0, 20, true}, {20, 30, true}}},
        {"no spans", 5, 10, {}, {{5, 10, false}}},
        {"an empty range", 10, 10, two, {}},
        // Not refused: the span is cut at both ends as usual.
        {"a range whose end is before its start", 150, 120, two, {{150, 120, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pieces = split_range_by_spans(c.start, c.end, c.spans);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(pieces[i].from, c.pieces[i].from, 1e-9);
            EXPECT_NEAR(pieces[i].to, c.pieces[i].to, 1e-9);
            EXPECT_EQ(pieces[i].local, c.pieces[i].local);
        }
    }
}

} // namespace
} // namespace kavre
