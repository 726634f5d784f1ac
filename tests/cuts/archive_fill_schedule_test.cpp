/*
 * Tests when a recording is due for a fill and what a try's outcome writes into its record.
 * Outcomes are made by hand and passed to record_fill_try with a fixed time, and fill_is_due is
 * then asked about the record that comes back. State lives in the record's archive_fill alone, so
 * the first test feeds each result into the next try and also passes one through the record's
 * text.
 */
#include "cuts/archive_fill_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kavre {
namespace {

using namespace std::chrono_literals;

UtcTime fill_schedule_now()
{
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}} + 10h;
}

// A finished Twitch recording that started 20 s late.
RecordingInfo late_recording()
{
    RecordingInfo info;
    info.status = RecordingStatus::Done;
    info.platform = "twitch";
    info.channel = "somechannel";
    info.stream_started_at = fill_schedule_now() - 2h;
    Part part;
    part.video_secs = 600;
    info.parts.push_back(part);
    // The first picture is 20 s after the stream's start, which leaves one hole at the start of
    // the video.
    const UtcTime first = *info.stream_started_at + 20s;
    info.sync_points.push_back({0, first, first});
    return info;
}

FillOutcome ended(FillResult result, std::string sentence)
{
    // The outcome's own record stays empty; the tests pass the recording to record_fill_try
    // separately.
    return FillOutcome{result, std::move(sentence), RecordingInfo{}};
}

TEST(ArchiveFillSchedule, TriesAgainOnItsScheduleThenSaysWhyItStopped)
{
    RecordingInfo info = late_recording();
    const UtcTime now = fill_schedule_now();
    const std::string why = "Twitch isn't keeping an archive of this stream (the channel may have "
                            "them turned off)";
    // Try number n waits for delay n - 1, counted from the time given for that try. The loop uses
    // up the whole list, so the try after it is the one that has no delay left.
    for (std::uint32_t tries = 1; tries <= kFillRetryDelays.size(); ++tries) {
        info = record_fill_try(info, ended(FillResult::TryLater, why), now);
        EXPECT_EQ(info.archive_fill.tries, tries);
        ASSERT_TRUE(info.archive_fill.next_try_at) << tries;
        EXPECT_EQ(*info.archive_fill.next_try_at, now + kFillRetryDelays[tries - 1]);
        EXPECT_EQ(info.archive_fill.note, why);
        EXPECT_FALSE(info.archive_fill.stopped);
        // A planned time overrides the fresh-recording flag: before it nothing is due even with
        // true, and from that exact moment it is due even with false.
        EXPECT_FALSE(fill_is_due(info, now, true));
        EXPECT_TRUE(fill_is_due(info, *info.archive_fill.next_try_at, false));
    }
    info = record_fill_try(info, ended(FillResult::TryLater, why), now);
    EXPECT_FALSE(info.archive_fill.next_try_at);
    EXPECT_FALSE(info.archive_fill.note);
    // On stopping, the reason moves from the note into a full sentence, with the opening and the
    // full stop added around it.
    EXPECT_EQ(info.archive_fill.stopped,
              "Kavre couldn't fill the holes from the archive: " + why + ".");
    EXPECT_FALSE(fill_is_due(info, now + 1000h, true));

    // The schedule survives a restart: it is read back from the record's text.
    RecordingInfo waiting =
        record_fill_try(late_recording(), ended(FillResult::TryLater, why), now);
    waiting.id = "rec";
    waiting.files.video = "rec.mp4";
    auto read = parse_recording_info(recording_info_text(waiting));
    ASSERT_TRUE(read.ok());
    // The two checks lie on either side of the first delay, which is therefore more than 9 and at
    // most 11 minutes.
    EXPECT_TRUE(fill_is_due(*read, now + 11min, false));
    EXPECT_FALSE(fill_is_due(*read, now + 9min, false));
}

TEST(ArchiveFillSchedule, AnArchiveThatWontComeStopsAtOnce)
{
    RecordingInfo info = late_recording();
    info = record_fill_try(
        info, ended(FillResult::Stopped, "Twitch keeps this archive for subscribers only"),
        fill_schedule_now());
    // One try is enough to stop here, though the list still has delays to give.
    EXPECT_EQ(info.archive_fill.tries, 1u);
    EXPECT_FALSE(info.archive_fill.next_try_at);
    EXPECT_EQ(info.archive_fill.stopped, "Kavre couldn't fill the holes from the archive: Twitch "
                                         "keeps this archive for subscribers only.");
    // The reason's wording decides whether a later try can help: an archive that isn't there may
    // still appear, one kept for subscribers won't open by waiting.
    EXPECT_FALSE(fill_reason_may_pass("Twitch keeps this archive for subscribers only"));
    EXPECT_TRUE(fill_reason_may_pass(
        "Kick isn't keeping an archive of this stream (the channel may have them turned off)"));
}

TEST(ArchiveFillSchedule, WhatIsDueAndWhatLeavesNoTrace)
{
    const UtcTime now = fill_schedule_now();
    RecordingInfo info = late_recording();
    // A fresh recording with a hole is due; an older one only through the action.
    EXPECT_TRUE(fill_is_due(info, now, true));
    EXPECT_FALSE(fill_is_due(info, now, false));
    // Each copy changes one field of a record that was just shown to be due, so that field alone
    // explains the refusal.
    RecordingInfo youtube = info;
    youtube.platform = "youtube";
    EXPECT_FALSE(fill_is_due(youtube, now, true));
    RecordingInfo failed = info;
    failed.status = RecordingStatus::Failed;
    EXPECT_FALSE(fill_is_due(failed, now, true));
    RecordingInfo on_time = info;
    // One second late is within the slack, so there is no hole and nothing to fill.
    on_time.sync_points[0].pdt = *on_time.stream_started_at + 1s;
    EXPECT_FALSE(fill_is_due(on_time, now, true));

    // Nothing to do leaves the record as a recording that never had a fill.
    RecordingInfo after = record_fill_try(info, ended(FillResult::NothingToDo, ""), now);
    // Comparing whole records also proves that the try wasn't counted and that no note or next
    // time was set.
    EXPECT_EQ(after, info);
}

} // namespace
} // namespace kavre
