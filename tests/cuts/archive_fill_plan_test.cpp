/*
 * Tests how holes are found from a recording's parts and sync points, how the filled spans are
 * worded for the card, and how they are kept in the record's text. A small builder makes records
 * whose parts lie end to end in the video but start at chosen stream seconds; a gap between those
 * two clocks is what becomes a hole. Later tests alter one such record to move a hole or to rule
 * holes out.
 */
#include "cuts/archive_fill_plan.hpp"

#include "app/json_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kavre {
namespace {

UtcTime fill_plan_at(double secs)
{
    // Fractions are kept to the millisecond, so 0.5 becomes 500 ms after midnight of the fixed
    // day.
    return UtcTime{} + std::chrono::sys_days{std::chrono::year{2026} / 3 / 5}.time_since_epoch() +
           std::chrono::milliseconds(static_cast<long long>(secs * 1000));
}

// Parts of the given video lengths, each starting a sync point at the matching stream second.
RecordingInfo fill_plan_record(const std::vector<double>& lengths,
                               const std::vector<double>& stream_at)
{
    RecordingInfo info;
    info.platform = "twitch";
    info.stream_started_at = fill_plan_at(0);
    double offset = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        Part p;
        p.index = static_cast<std::uint32_t>(i + 1);
        p.video_offset_secs = offset;
        p.video_secs = lengths[i];
        info.parts.push_back(p);
        // The second value is the stream time the expected holes follow: a start at 27 gives a
        // hole that ends at 27, not at the 29 of the third value.
        info.sync_points.push_back(
            {offset, fill_plan_at(stream_at[i]), fill_plan_at(stream_at[i] + 2)});
        offset += lengths[i];
    }
    return info;
}

TEST(ArchiveFillPlan, FindsTheLateStartAndTheOutagesBetweenParts)
{
    struct Case {
        const char* what;
        std::vector<double> lengths;
        std::vector<double> stream_at;
        std::vector<FillHole> holes;
    };
    // A hole is its stream start, its stream end and the video second where it belongs. With parts
    // of 60 and 40 s starting at 10 and 90, the first part ends at 10 + 60 = 70, so the outage is
    // 70 to 90 at video second 60. Gaps of 2 and 3 s fall within the slack, and a part that starts
    // before the previous one's end gives no hole.
    const std::vector<Case> cases = {
        {"started on time, no outage", {100}, {0.5}, {}},
        {"started 27 s late", {100}, {27}, {{0, 27, 0}}},
        {"a start late by no more than the slack", {100}, {3}, {}},
        {"a late start and a 20-s outage", {60, 40}, {10, 90}, {{0, 10, 0}, {70, 90, 60}}},
        {"a reconnect that lost under the slack", {60, 40}, {0, 62}, {}},
        {"two outages", {30, 30, 30}, {0, 40, 80}, {{30, 40, 30}, {70, 80, 60}}},
        {"a later part on an earlier clock (another broadcast)", {60, 40}, {0, 10}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_fill_holes(fill_plan_record(c.lengths, c.stream_at)), c.holes) << c.what;
}

TEST(ArchiveFillPlan, AnAdBreakInsideAPartMovesTheOutageStart)
{
    // 60 s of video of which the ad break left 15 s of stream out at video second 30, then an
    // outage: the hole starts where the stream's clock stood at the part's end, 75, not at 60.
    RecordingInfo info = fill_plan_record({60, 40}, {0, 100});
    // Inserted between the two parts' own points to keep them in order of video time (0, 30, 60).
    // The last point before the part's end then gives 45 + (60 - 30) = 75.
    info.sync_points.insert(info.sync_points.begin() + 1,
                            SyncPoint{30, fill_plan_at(45), fill_plan_at(47)});
    EXPECT_EQ(find_fill_holes(info), (std::vector<FillHole>{{75, 100, 60}}));
}

TEST(ArchiveFillPlan, RecordsItCantPlaceHaveNoHoles)
{
    // Unaltered, this record has two holes, as the table above shows, so each empty result below
    // comes from the one field its copy changes.
    RecordingInfo info = fill_plan_record({60, 40}, {10, 90});
    RecordingInfo no_start = info;
    no_start.stream_started_at.reset();
    RecordingInfo rewind = info;
    rewind.buffer_minutes = 5;
    RecordingInfo left_out = info;
    left_out.parts[0].left_out = "it holds no picture or sound";
    for (const RecordingInfo& r : {no_start, rewind, left_out})
        EXPECT_EQ(find_fill_holes(r), std::vector<FillHole>{});
}

TEST(ArchiveFillPlan, TheCardSaysWhatWasFilled)
{
    EXPECT_EQ(archive_fill_card_text({}), "");
    // A span is its video second, its length, its stream second and its muted seconds. The place
    // is told from the video second, 2470 being 0:41:10, and a span at 0 is said to be at the
    // start.
    EXPECT_EQ(archive_fill_card_text({{0, 27, 0, 0}, {2470, 72, 2497, 0}}),
              "0:27 at the start and 1:12 at 0:41:10 filled from the archive");
    EXPECT_EQ(archive_fill_card_text({{60, 20.4, 80, 0}}),
              "0:20 at 0:01:00 filled from the archive");
    // Lengths show hours only when they reach one (3725 s is 1:02:05, 61 s is 1:01), while places
    // show them even at zero. Three spans are joined by a comma and then "and".
    EXPECT_EQ(archive_fill_card_text({{0, 5, 0, 0}, {100, 3725, 105, 0}, {4000, 61, 4000, 0}}),
              "0:05 at the start, 1:02:05 at 0:01:40 and 1:01 at 1:06:40 filled from the archive");
}

TEST(ArchiveFillPlan, TheRecordKeepsTheFillOnlyWhenItHoldsSomething)
{
    RecordingInfo info = fill_plan_record({60}, {10});
    info.id = "rec";
    info.files.video = "rec.mp4";
    const std::string plain = recording_info_text(info);
    EXPECT_EQ(plain.find("archive_fill"), std::string::npos);

    info.archive_fill.spans.push_back({0, 10, 0, 2});
    info.archive_fill.tries = 2;
    info.archive_fill.next_try_at = fill_plan_at(3600);
    info.archive_fill.stopped = "Twitch keeps this archive for subscribers only.";
    const std::string text = recording_info_text(info);
    EXPECT_NE(text.find("\"archive_fill\""), std::string::npos);
    auto read = parse_recording_info(text);
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    EXPECT_EQ(read->archive_fill, info.archive_fill);
    // Writing what was read gives the same text, so a record doesn't change by being loaded and
    // saved.
    EXPECT_EQ(recording_info_text(*read), text);

    // A negative length is refused.
    std::string bad = text;
    // The searched text is 12 characters long and starts with a quote, so it can't match inside
    // names such as "video_secs". If the number's format changed, find would give npos and replace
    // would throw rather than leave the text unaltered.
    bad.replace(bad.find("\"secs\": 10.0"), 12, "\"secs\": -1.0");
    EXPECT_FALSE(parse_recording_info(bad).ok());
}

} // namespace
} // namespace kavre
