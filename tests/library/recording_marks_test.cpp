// Marks in the recording's record, each part's quality once it changed, and the marks as an
// ffmetadata file of chapters.
#include "library/recording_info.hpp"
#include "library/recording_marks.hpp"

#include "support/utc_at.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavre {
namespace {

using test::at;

// A record whose second part opened another quality than its first, with two marks, one with a
// note: read and written again, byte for byte.
constexpr std::string_view kMarkedText = R"({
  "format": "kavre.recording",
  "format_version": 1,
  "app": {
    "name": "Kavre",
    "version": "0.3.0"
  },
  "id": "r1",
  "status": "recording",
  "platform": "twitch",
  "channel": "someone",
  "channel_display": "Someone",
  "url": "https://www.twitch.tv/someone",
  "title": "Talk",
  "category": null,
  "stream_id": null,
  "quality": "480p",
  "quality_actual": "360p",
  "stream_started_at": null,
  "record_started_at": "2024-03-05T20:00:00Z",
  "record_ended_at": null,
  "first_pdt": null,
  "duration_secs": null,
  "size_bytes": null,
  "parts": [
    {
      "index": 1,
      "file": "Someone.parts/part001.ts",
      "started_at": "2024-03-05T20:00:00Z",
      "ended_at": "2024-03-05T20:10:00Z",
      "first_pdt": null,
      "last_pdt": null,
      "video_secs": 600.0,
      "bytes": 1000,
      "video_offset_secs": 0.0,
      "stream_id": null,
      "end_reason": "network",
      "quality": "720p60"
    },
    {
      "index": 2,
      "file": "Someone.parts/part002.ts",
      "started_at": "2024-03-05T20:10:05Z",
      "ended_at": null,
      "first_pdt": null,
      "last_pdt": null,
      "video_secs": 30.0,
      "bytes": 100,
      "video_offset_secs": 600.0,
      "stream_id": null,
      "end_reason": null,
      "quality": "360p"
    }
  ],
  "gaps": [],
  "ad_breaks": [],
  "sync_points": [],
  "save_chat": false,
  "channel_id": null,
  "chat_messages": 0,
  "trigger": "manual",
  "files": {
    "video": "Someone.mp4",
    "chat": null,
    "thumbnail": null
  },
  "tags": [],
  "error": null,
  "marks": [
    {
      "video_secs": 12.5,
      "at": "2024-03-05T20:00:14Z"
    },
    {
      "video_secs": 615.25,
      "at": "2024-03-05T20:10:20Z",
      "note": "the goal"
    }
  ]
})";

TEST(RecordingMarks, TheRecordKeepsMarksAndEachPartsQualityByteForByte)
{
    auto info = parse_recording_info(kMarkedText);
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(recording_info_text(*info), kMarkedText);

    // Without marks and with one quality throughout, neither key is written.
    auto plain = *info;
    plain.marks.clear();
    for (Part& part : plain.parts)
        part.quality.reset();
    const std::string text = recording_info_text(plain);
    EXPECT_EQ(text.find("\"marks\""), std::string::npos);
    EXPECT_EQ(text.find("\"quality\": \"720p60\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("  \"error\": null\n}"));
}

TEST(RecordingMarks, AMarkTakesThePlaceTheVideoHasReachedAndANoteLater)
{
    RecordingInfo info;
    info.parts.push_back(Part{});
    info.parts.back().video_secs = 40;
    // Where the video has come: the newest chunk, whatever the chunks' arrival times say (a
    // capture's start brings a few older ones at once).
    EXPECT_DOUBLE_EQ(mark_place(info, at("2024-03-05T20:00:50Z")), 40.0);
    info.sync_points.push_back(
        SyncPoint{0, at("2024-03-05T20:00:00Z"), at("2024-03-05T20:00:00Z")});
    EXPECT_DOUBLE_EQ(mark_place(info, at("2024-03-05T20:00:31Z")), 40.0);

    auto first = add_mark(info, at("2024-03-05T20:00:31Z"));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u);
    info.parts.back().video_secs = 11; // an earlier place goes before it (as after a rewind)
    auto second = add_mark(info, at("2024-03-05T20:00:32Z"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    ASSERT_EQ(info.marks.size(), 2u);
    EXPECT_DOUBLE_EQ(info.marks[0].video_secs, 11.0);
    EXPECT_DOUBLE_EQ(info.marks[1].video_secs, 40.0);
    EXPECT_EQ(info.marks[1].at, at("2024-03-05T20:00:31Z"));

    EXPECT_TRUE(set_mark_note(info, 1, "  the goal \n"));
    EXPECT_EQ(info.marks[1].note, "the goal");
    EXPECT_TRUE(set_mark_note(info, 1, " "));
    EXPECT_FALSE(info.marks[1].note.has_value());
    auto gone = set_mark_note(info, 2, "x");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().short_text(), "That mark is no longer there.");
    auto long_note = set_mark_note(info, 0, std::string(kMarkNoteLimit + 1, 'x'));
    ASSERT_FALSE(long_note);
    EXPECT_EQ(long_note.error().short_text(), "A mark's note can hold up to 200 characters.");
    EXPECT_TRUE(set_mark_note(info, 0, std::string(kMarkNoteLimit, 'x')));

    info.marks.resize(kMarkLimit);
    EXPECT_FALSE(add_mark(info, at("2024-03-05T20:00:31Z")));
}

TEST(RecordingMarks, ChaptersRunFromEachMarkToTheNextWithTitlesEscaped)
{
    EXPECT_EQ(marks_chapters_text({}, 100), "");
    EXPECT_EQ(marks_chapters_text({{0, at("2024-03-05T20:00:00Z")}}, 2),
              ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=Mark 1\n");
    std::vector<Mark> marks{{12.5, at("2024-03-05T20:00:14Z")},
                            {61, at("2024-03-05T20:01:02Z"), std::string("a=b; #1 \\ok")},
                            {100, at("2024-03-05T20:01:42Z")}};
    EXPECT_EQ(marks_chapters_text(marks, 100),
              ";FFMETADATA1\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=12500\ntitle=Start\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=12500\nEND=61000\ntitle=Mark 1\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=61000\nEND=100000\ntitle=a\\=b\\; \\#1 \\\\ok\n"
              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=100000\nEND=100001\ntitle=Mark 3\n");
}

} // namespace
} // namespace kavre
