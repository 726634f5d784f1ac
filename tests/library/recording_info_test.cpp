#include "library/recording_info.hpp"

#include "app/files.hpp"
#include "support/hostile_files.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/utc_at.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::at;

RecordingInfo minimal_record()
{
    RecordingInfo info;
    info.id = "0f8e4c1a-3b2d-4e5f-8a9b-1c2d3e4f5a6b";
    info.platform = "kick";
    info.channel = "someone";
    info.channel_display = "Someone";
    info.url = "https://kick.com/someone";
    info.title = "";
    info.quality = "best";
    info.record_started_at = at("2024-03-05T20:03:07Z");
    info.files.video = "Someone.mp4";
    return info;
}

constexpr std::string_view kMinimalText = R"({
  "format": "kavre.recording",
  "format_version": 1,
  "app": {
    "name": "Kavre",
    "version": "0.3.0-beta.1"
  },
  "id": "0f8e4c1a-3b2d-4e5f-8a9b-1c2d3e4f5a6b",
  "status": "starting",
  "platform": "kick",
  "channel": "someone",
  "channel_display": "Someone",
  "url": "https://kick.com/someone",
  "title": "",
  "category": null,
  "stream_id": null,
  "quality": "best",
  "quality_actual": null,
  "stream_started_at": null,
  "record_started_at": "2024-03-05T20:03:07Z",
  "record_ended_at": null,
  "first_pdt": null,
  "duration_secs": null,
  "size_bytes": null,
  "parts": [],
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
  "error": null
})";

RecordingInfo full_record()
{
    RecordingInfo info = minimal_record();
    info.format_version = 2;
    info.app.version = "0.2.9";
    info.status = RecordingStatus::Failed;
    info.platform = "twitch";
    info.title = "Speedrun \"night\" \xE2\x80\x93 caf\xC3\xA9\tlate\\";
    info.category = "Games";
    info.stream_id = "4711";
    info.quality_actual = "1080p60";
    info.stream_started_at = at("2024-03-05T20:00:00Z");
    info.record_started_at = at("2024-03-05T20:03:07.500Z");
    info.record_ended_at = at("2024-03-05T22:03:07.123456Z");
    info.first_pdt = at("2024-03-05T20:03:05.123456700Z");
    info.duration_secs = 7200.0;
    info.size_bytes = 18446744073709551615ULL;
    info.parts.push_back(Part{1, "Someone.parts/part001.ts", at("2024-03-05T20:03:07.500Z"),
                              at("2024-03-05T21:00:00Z"), at("2024-03-05T20:03:05.1234567Z"),
                              at("2024-03-05T20:59:58Z"), 3412.25, 1234567, 0.0,
                              std::string("4711"), std::string("stream_ended")});
    info.parts.push_back(Part{2, "Someone.parts/part002.ts", at("2024-03-05T21:00:30Z"),
                              std::nullopt, std::nullopt, std::nullopt, 0.0, 0, 3412.25,
                              std::nullopt, std::nullopt});
    info.gaps.push_back(
        Gap{3412.25, at("2024-03-05T20:59:59Z"), at("2024-03-05T21:00:31.250Z"), 32.25, 1.5});
    info.ad_breaks.push_back(
        AdBreak{120.0, at("2024-03-05T20:05:00Z"), at("2024-03-05T20:04:58Z"), 30.0, 30.0});
    info.ad_breaks.push_back(
        AdBreak{240.5, at("2024-03-05T20:07:00Z"), std::nullopt, 0.0, std::nullopt});
    info.sync_points.push_back(
        SyncPoint{0.0, at("2024-03-05T20:03:05.1234567Z"), at("2024-03-05T20:03:08Z")});
    info.sync_points.push_back(
        SyncPoint{30.0000001, at("2024-03-05T20:03:35Z"), at("2024-03-05T20:03:38.001Z")});
    info.save_chat = true;
    info.sync_clock = "program_date_time";
    info.channel_id = "12345";
    info.chat_messages = 42;
    info.trigger = "watch_list";
    info.files.chat = "Someone.chat.jsonl";
    info.files.thumbnail = "Someone.jpg";
    info.tags = {"rescued", "needs_space"};
    info.error = "couldn't finish: disk full";
    info.keep = true;
    info.buffer_minutes = 30;
    return info;
}

constexpr std::string_view kFullText = R"({
  "format": "kavre.recording",
  "format_version": 2,
  "app": {
    "name": "Kavre",
    "version": "0.2.9"
  },
  "id": "0f8e4c1a-3b2d-4e5f-8a9b-1c2d3e4f5a6b",
  "status": "failed",
  "platform": "twitch",
  "channel": "someone",
  "channel_display": "Someone",
  "url": "https://kick.com/someone",
  "title": "Speedrun \"night\" – café\tlate\\",
  "category": "Games",
  "stream_id": "4711",
  "quality": "best",
  "quality_actual": "1080p60",
  "stream_started_at": "2024-03-05T20:00:00Z",
  "record_started_at": "2024-03-05T20:03:07.500Z",
  "record_ended_at": "2024-03-05T22:03:07.123456Z",
  "first_pdt": "2024-03-05T20:03:05.123456700Z",
  "duration_secs": 7200.0,
  "size_bytes": 18446744073709551615,
  "parts": [
    {
      "index": 1,
      "file": "Someone.parts/part001.ts",
      "started_at": "2024-03-05T20:03:07.500Z",
      "ended_at": "2024-03-05T21:00:00Z",
      "first_pdt": "2024-03-05T20:03:05.123456700Z",
      "last_pdt": "2024-03-05T20:59:58Z",
      "video_secs": 3412.25,
      "bytes": 1234567,
      "video_offset_secs": 0.0,
      "stream_id": "4711",
      "end_reason": "stream_ended"
    },
    {
      "index": 2,
      "file": "Someone.parts/part002.ts",
      "started_at": "2024-03-05T21:00:30Z",
      "ended_at": null,
      "first_pdt": null,
      "last_pdt": null,
      "video_secs": 0.0,
      "bytes": 0,
      "video_offset_secs": 3412.25,
      "stream_id": null,
      "end_reason": null
    }
  ],
  "gaps": [
    {
      "video_secs": 3412.25,
      "started_at": "2024-03-05T20:59:59Z",
      "ended_at": "2024-03-05T21:00:31.250Z",
      "wall_secs": 32.25,
      "stream_secs": 1.5
    }
  ],
  "ad_breaks": [
    {
      "video_secs": 120.0,
      "started_at": "2024-03-05T20:05:00Z",
      "pdt": "2024-03-05T20:04:58Z",
      "secs": 30.0,
      "announced_secs": 30.0
    },
    {
      "video_secs": 240.5,
      "started_at": "2024-03-05T20:07:00Z",
      "pdt": null,
      "secs": 0.0,
      "announced_secs": null
    }
  ],
  "sync_points": [
    {
      "video_secs": 0.0,
      "pdt": "2024-03-05T20:03:05.123456700Z",
      "wall": "2024-03-05T20:03:08Z"
    },
    {
      "video_secs": 30.0000001,
      "pdt": "2024-03-05T20:03:35Z",
      "wall": "2024-03-05T20:03:38.001Z"
    }
  ],
  "save_chat": true,
  "sync_clock": "program_date_time",
  "channel_id": "12345",
  "chat_messages": 42,
  "trigger": "watch_list",
  "files": {
    "video": "Someone.mp4",
    "chat": "Someone.chat.jsonl",
    "thumbnail": "Someone.jpg"
  },
  "tags": [
    "rescued",
    "needs_space"
  ],
  "error": "couldn't finish: disk full",
  "keep": true,
  "buffer_minutes": 30
})";

TEST(RecordingInfo, WritesExactTextAndReadsItBack)
{
    struct Case {
        const char* name;
        RecordingInfo info;
        std::string_view text;
    };
    const Case cases[] = {
        {"minimal", minimal_record(), kMinimalText},
        {"full", full_record(), kFullText},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "Someone.json";
        ASSERT_TRUE(write_recording_info(path, c.info));
        EXPECT_EQ(test::read_text(path), c.text);
        EXPECT_FALSE(fs::exists(dir / "Someone.json.tmp"));
        auto back = read_recording_info(path);
        ASSERT_TRUE(back) << back.error().full_text();
        EXPECT_EQ(*back, c.info);
    }
}

TEST(RecordingInfo, WritesOptionalKeysOnlyWhenSet)
{
    RecordingInfo info = minimal_record();
    info.buffer_minutes = 5;
    std::string text = recording_info_text(info);
    EXPECT_EQ(text.find("\"keep\""), std::string::npos);
    EXPECT_EQ(text.find("\"failure\""), std::string::npos);
    EXPECT_EQ(text.find("\"failed_at\""), std::string::npos);
    EXPECT_NE(text.find("  \"error\": null,\n  \"buffer_minutes\": 5\n}"), std::string::npos);

    EXPECT_EQ(text.find("\"left_out\""), std::string::npos);
    EXPECT_EQ(text.find("\"sound_left_out\""), std::string::npos);
    EXPECT_EQ(text.find("\"sound_refused\""), std::string::npos);
    EXPECT_EQ(text.find("\"made\""), std::string::npos);
    EXPECT_EQ(text.find("\"converted\""), std::string::npos);

    info.status = RecordingStatus::Failed;
    info.error = "ffmpeg couldn't join the parts: unknown error";
    info.failure = "ffmpeg couldn't join the recorded parts into one video.";
    info.failed_at = UtcTime{std::chrono::seconds{1'714'600'000}};
    Part left;
    left.file = "x.parts/part001.ts";
    left.left_out = "it holds no picture or sound";
    info.parts.push_back(left);
    Part silent;
    silent.file = "x.parts/part002.ts";
    silent.sound_left_out = "none of its sound frames could be read";
    info.parts.push_back(silent);
    Part refused;
    refused.file = "x.parts/part003.ts";
    refused.sound_refused = SoundRefused{100, 2.133};
    info.parts.push_back(refused);
    Part converted;
    converted.file = "x.parts/part004.ts";
    converted.converted = "its pictures are hevc, the recording's h264";
    info.parts.push_back(converted);
    info.made = MadeVideo{123'456'789, std::string(64, 'a')};
    text = recording_info_text(info);
    EXPECT_NE(text.find("\"end_reason\": null,\n      \"converted\": \"its pictures are hevc, the "
                        "recording's h264\"\n    }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"end_reason\": null,\n      \"sound_refused\": {\n        \"frames\": "
                        "100,\n        \"secs\": 2.133\n      }\n    }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"end_reason\": null,\n      \"sound_left_out\": \"none of its sound "
                        "frames could be read\"\n    }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"end_reason\": null,\n      \"left_out\": \"it holds no picture or "
                        "sound\"\n    }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  \"buffer_minutes\": 5,\n  \"failure\": \"ffmpeg couldn't join the "
                        "recorded parts into one video.\",\n  \"failed_at\": "
                        "\"2024-05-01T21:46:40Z\",\n  \"made\": {\n    \"size_bytes\": 123456789,\n"
                        "    \"index_sha256\": \"" +
                        std::string(64, 'a') + "\"\n  }\n}"),
              std::string::npos)
        << text;
    auto back = parse_recording_info(text);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, info);
}

TEST(RecordingInfo, NonFiniteNumbersNeverMakeAnUnreadableFile)
{
    RecordingInfo info = full_record();
    info.duration_secs = std::numeric_limits<double>::quiet_NaN();
    info.parts[0].video_secs = std::numeric_limits<double>::infinity();
    info.sync_points[1].video_secs = std::numeric_limits<double>::quiet_NaN();
    info.gaps[0].stream_secs = -std::numeric_limits<double>::infinity();
    std::string text = recording_info_text(info);
    EXPECT_NE(text.find("\"duration_secs\": null,"), std::string::npos);
    auto back = parse_recording_info(text);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_FALSE(back->duration_secs);
    EXPECT_EQ(back->parts[0].video_secs, 0.0);
    EXPECT_EQ(back->sync_points[1].video_secs, 0.0);
    EXPECT_FALSE(back->gaps[0].stream_secs);
}

// `text` with the line that holds `key` replaced.
std::string with_line(std::string_view key, std::string_view replacement,
                      std::string text = std::string(kMinimalText))
{
    std::size_t start = text.find(key);
    EXPECT_NE(start, std::string::npos) << key;
    std::size_t end = text.find('\n', start);
    text.replace(start, end - start, replacement);
    return text;
}

// `text` without the line that holds `key`.
std::string without_line(std::string_view key, std::string text = std::string(kMinimalText))
{
    std::size_t start = text.find(key);
    EXPECT_NE(start, std::string::npos) << key;
    std::size_t line_start = text.rfind('\n', start);
    std::size_t end = text.find('\n', start);
    text.erase(line_start, end - line_start);
    return text;
}

TEST(RecordingInfo, ReadsWhatTheWriterLeavesOutAndWhatItDoesNotKnow)
{
    std::string text =
        with_line("\"chat_messages\"", "\"extra\": {\"nested\": [1, {\"x\": null}]},");
    text = without_line("\"trigger\"", text);
    text.insert(text.find("\"parts\""), "\"unknown\": true,\n  ");
    // A file with a record without optional keys reads them as absent.
    std::string parts = R"("parts": [{"index": 1, "file": "Someone.parts/part001.ts",
        "started_at": "2024-03-05T22:03:07+02:00", "video_secs": 1, "bytes": 0,
        "video_offset_secs": 0, "later": "key"}],
      "gaps": [{"video_secs": 0, "started_at": "2024-03-05T20:00:00Z",
        "ended_at": "2024-03-05T20:00:00Z", "wall_secs": 0}],
      "ad_breaks": [{"video_secs": 0, "started_at": "2024-03-05T20:00:00Z", "secs": 0}],)";
    std::size_t from = text.find("\"parts\"");
    text.replace(from, text.find("\"sync_points\"") - from, parts);
    text = text + " \n\t\r\n";

    auto info = parse_recording_info(text);
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(info->chat_messages, 0u);
    EXPECT_EQ(info->trigger, "manual");
    EXPECT_FALSE(info->keep);
    ASSERT_EQ(info->parts.size(), 1u);
    EXPECT_EQ(info->parts[0].started_at, at("2024-03-05T20:03:07Z"));
    EXPECT_FALSE(info->parts[0].end_reason);
    EXPECT_FALSE(info->gaps[0].stream_secs);
    EXPECT_FALSE(info->ad_breaks[0].pdt);
    EXPECT_FALSE(info->ad_breaks[0].announced_secs);
    EXPECT_EQ(recording_info_text(*info).find("unknown"), std::string::npos);
    EXPECT_EQ(recording_info_text(*info).find("later"), std::string::npos);
}

TEST(RecordingInfo, ReadsTheArrayForm)
{
    std::string values = R"(["kavre.recording", 1, ["Kavre", "0.3.0-beta.1"],
        "0f8e4c1a-3b2d-4e5f-8a9b-1c2d3e4f5a6b", "starting", "kick", "someone", "Someone",
        "https://kick.com/someone", "", null, null, "best", null, null, "2024-03-05T20:03:07Z",
        null, null, null, null, [], [], [], [], false, null, null, 0, "manual",
        ["Someone.mp4", null, null], [], null)";
    auto info = parse_recording_info(values + "]");
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(*info, minimal_record());

    auto longer = parse_recording_info(values + ", true, 7, \"It failed.\"]");
    ASSERT_TRUE(longer) << longer.error().full_text();
    EXPECT_TRUE(longer->keep);
    EXPECT_EQ(longer->buffer_minutes, 7u);
    EXPECT_EQ(longer->failure, "It failed.");
}

TEST(RecordingInfo, RefusesBrokenFiles)
{
    std::string array32 = R"(["kavre.recording", 1, ["Kavre", "0.3.0-beta.1"], "id",
        "starting", "kick", "someone", "Someone", "u", "", null, null, "best", null, null,
        "2024-03-05T20:03:07Z", null, null, null, null, [], [], [], [], false, null, null, 0,
        "manual", ["Someone.mp4", null, null], [], null)";
    std::string no_files(kMinimalText);
    std::size_t files_at = no_files.find("  \"files\"");
    no_files.erase(files_at, no_files.find("  },\n", files_at) + 5 - files_at);
    struct Case {
        const char* name;
        std::string text;
        std::string_view error;
    };
    const Case cases[] = {
        {"duplicate key",
         with_line("\"channel\":", "\"channel\": \"someone\",\n  \"channel\": \"again\","),
         "duplicate field `channel` at line "},
        {"capital status", with_line("\"status\"", "\"status\": \"Done\","),
         "unknown variant `Done`, expected one of `starting`, `recording`, `reconnecting`, "
         "`converting`, `done`, `failed`"},
        {"format case", with_line("\"format\":", "\"format\": \"kavre.Recording\","),
         "not one of our files"},
        {"format longer", with_line("\"format\":", "\"format\": \"kavre.recordings\","),
         "not one of our files"},
        {"another program's file", R"({"name": "x", "version": 3})", "missing field `format`"},
        {"no title", without_line("\"title\""), "missing field `title`"},
        {"no files", no_files, "missing field `files`"},
        {"null title", with_line("\"title\"", "\"title\": null,"), "invalid type: null"},
        {"null trigger", with_line("\"trigger\"", "\"trigger\": null,"), "invalid type: null"},
        {"null chat count", with_line("\"chat_messages\"", "\"chat_messages\": null,"),
         "invalid type: null"},
        {"null keep", with_line("\"error\"", "\"error\": null, \"keep\": null"),
         "invalid type: null"},
        {"negative size", with_line("\"size_bytes\"", "\"size_bytes\": -1,"), "integer `-1`"},
        {"version too wide", with_line("\"format_version\"", "\"format_version\": 4294967296,"),
         "expected u32"},
        {"bad date", with_line("\"record_started_at\"", "\"record_started_at\": \"yesterday\","),
         "invalid date-time `yesterday`"},
        {"part without offset",
         with_line("\"parts\"", R"("parts": [{"index": 1, "file": "f", "started_at":
            "2024-03-05T20:03:07Z", "video_secs": 1, "bytes": 0}],)"),
         "missing field `video_offset_secs`"},
        {"sync point without pdt", with_line("\"sync_points\"", R"("sync_points": [{"video_secs": 0,
            "wall": "2024-03-05T20:03:07Z"}],)"),
         "missing field `pdt`"},
        {"negative part length",
         with_line("\"video_secs\"", "\"video_secs\": -1e308,", std::string(kFullText)),
         "negative number where none can be"},
        {"negative part offset",
         with_line("\"video_offset_secs\"", "\"video_offset_secs\": -1,", std::string(kFullText)),
         "negative number where none can be"},
        {"negative video length",
         with_line("\"duration_secs\"", "\"duration_secs\": -0.5,", std::string(kFullText)),
         "negative number where none can be"},
        {"negative advertisement length",
         with_line("\"secs\"", "\"secs\": -30.0,", std::string(kFullText)),
         "negative number where none can be"},
        {"negative gap position",
         with_line("\"video_secs\": 3412.25,\n      \"started_at\": \"2024-03-05T20:59",
                   "\"video_secs\": -3412.25,", std::string(kFullText)),
         "negative number where none can be"},
        {"infinite part length",
         with_line("\"video_secs\"", "\"video_secs\": 1e999,", std::string(kFullText)),
         "number out of range"},
        {"negative zero",
         with_line("\"video_secs\"", "\"video_secs\": -0.0,", std::string(kFullText)), ""},
        {"video length unknown",
         with_line("\"duration_secs\"", "\"duration_secs\": null,", std::string(kFullText)), ""},
        {"text after the document", std::string(kMinimalText) + "\n}", "trailing characters"},
        {"32 elements read", array32 + "]", ""},
        {"31 elements", array32.substr(0, array32.rfind(',')) + "]",
         "invalid length 31, expected at least 32 elements"},
        {"40 elements", array32 + ", false, 5, null, null, null, [], null, 6]",
         "invalid length 40, expected at most 39 elements"},
        {"files of two",
         with_line("[\"Someone.mp4\"", "[\"Someone.mp4\", null], [], null", array32) + "]",
         "invalid length 2, expected at least 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_recording_info(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(info) << info.error().full_text();
            continue;
        }
        ASSERT_FALSE(info);
        EXPECT_NE(info.error().full_text().find(c.error), std::string::npos)
            << info.error().full_text();
    }
}

TEST(RecordingInfo, RefusesFilesThatAreNotRegularOrTooLargeAndLeavesThemAlone)
{
    TempDir dir;
    const fs::path path = dir / "rec.json";
    for (const auto& c : test::hostile_files()) {
        SCOPED_TRACE(c.name);
        test::place_hostile_file(path, c.kind, kRecordingInfoLimit);
        auto info = read_recording_info(path);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().head().kind, ErrorKind::Io);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0); // still there, as it was
        if (c.kind == test::HostileFile::Oversize) {
            EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kRecordingInfoLimit + 1);
        }
    }
}

Part part_named(std::uint32_t index, std::string file)
{
    Part part;
    part.index = index;
    part.file = std::move(file);
    part.started_at = at("2024-03-05T20:03:07Z");
    return part;
}

TEST(RecordingInfo, ReadKeepsEveryNameInsideTheRecording)
{
    test::LogToTemp log;
    TempDir dir;
    RecordingInfo info = minimal_record();
    info.files.video = "../elsewhere.mp4";
    info.files.chat = "/etc/passwd";
    info.files.thumbnail = "..";
    const std::pair<std::string, std::string> parts[] = {
        {"Someone.parts/part001.ts", "Someone.parts/part001.ts"},
        {"../../etc/shadow", "Someone.parts/part002.ts"},
        {"/srv/other/part003.ts", "Someone.parts/part003.ts"},
        {"Other.parts/part004.ts", "Someone.parts/part004.ts"},
        {"Someone.parts/part5.ts", "Someone.parts/part5.ts"},
        {"Someone.parts/partx.ts", "Someone.parts/part006.ts"},
        {"Someone.parts/../part007.ts", "Someone.parts/part007.ts"},
        {"Someone.parts/part008.ts/../../x", "Someone.parts/part008.ts"},
        {"Someone.parts\\part009.ts", "Someone.parts/part009.ts"},
        {"Someone.parts/part1000.ts", "Someone.parts/part1000.ts"},
    };
    for (std::uint32_t i = 0; i < std::size(parts); ++i)
        info.parts.push_back(part_named(i + 1, parts[i].first));
    ASSERT_TRUE(write_recording_info(dir / "Someone.json", info));

    auto back = read_recording_info(dir / "Someone.json");
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->files.video, "Someone.mp4");
    EXPECT_FALSE(back->files.chat);
    EXPECT_FALSE(back->files.thumbnail);
    ASSERT_EQ(back->parts.size(), std::size(parts));
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        SCOPED_TRACE(parts[i].first);
        EXPECT_EQ(back->parts[i].file, parts[i].second);
    }
    std::string logged = log.text();
    EXPECT_NE(logged.find("[warn]"), std::string::npos);
    EXPECT_NE(logged.find("part 2 names \"../../etc/shadow\" outside its work folder"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("part001"), std::string::npos);
}

TEST(RecordingInfo, NamesOfABaseThatIsNotUtf8AreHandledExactly)
{
    test::LogToTemp log;
    TempDir dir;
    const std::string base = "Show \xFF";
    RecordingInfo info = minimal_record();
    info.files.video = base + ".mp4";
    info.files.chat = base + ".chat.jsonl";
    info.parts.push_back(part_named(1, base + ".parts/part001.ts"));
    ASSERT_TRUE(write_recording_info(dir / (base + ".json"), info));
    EXPECT_NE(
        test::read_text(dir / (base + ".json")).find("\"Show \xEF\xBF\xBD.parts/part001.ts\""),
        std::string::npos);

    auto back = read_recording_info(dir / (base + ".json"));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->files.video, base + ".mp4");
    EXPECT_EQ(back->files.chat, base + ".chat.jsonl");
    EXPECT_EQ(back->parts[0].file, base + ".parts/part001.ts");
    EXPECT_EQ(log.text(), "");
}

TEST(RecordingInfo, MissingFileIsAnIoError)
{
    TempDir dir;
    auto info = read_recording_info(dir / "absent.json");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().os_code(), ENOENT);
}

TEST(RecordingStatus, KeepsItsOrderAndTexts)
{
    const RecordingStatus all[] = {RecordingStatus::Starting,     RecordingStatus::Recording,
                                   RecordingStatus::Reconnecting, RecordingStatus::Converting,
                                   RecordingStatus::Done,         RecordingStatus::Failed};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(static_cast<int>(all[i]), static_cast<int>(i));
        EXPECT_EQ(parse_recording_status(recording_status_text(all[i])), all[i]);
        EXPECT_EQ(is_active(all[i]), i < 3);
        EXPECT_EQ(is_finished(all[i]), i >= 4);
    }
    EXPECT_FALSE(parse_recording_status("Done"));
}

TEST(RecordingInfo, TagsAreAddedOnce)
{
    RecordingInfo info = new_recording_info(at("2024-03-05T20:03:07Z"));
    EXPECT_EQ(info.id.size(), 36u);
    add_tag(info, kTagNeedsSpace);
    add_tag(info, kTagRescued);
    add_tag(info, kTagNeedsSpace);
    EXPECT_EQ(info.tags, (std::vector<std::string>{"needs_space", "rescued"}));
    remove_tag(info, kTagNeedsSpace);
    EXPECT_EQ(info.tags, (std::vector<std::string>{"rescued"}));
}

} // namespace
} // namespace kavre
