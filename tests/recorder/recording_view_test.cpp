/*
 * Checks how a recording's record becomes the view shown on its card and the JSON sent for it.
 * Each test starts from sample(), adds the fields it is about, and hands the record to
 * build_recording_view with the sidecar's path and a flag saying whether the recording is active;
 * some also pass live fields. The result is compared field by field or, through
 * recording_view_json, as text. Part of a view comes from the disk: the chat, video, thumbnail and
 * work folder are looked for beside the sidecar, so tests about them work in a temporary folder,
 * while the rest pass a bare name such as "rec.json".
 */
#include "recorder/recording_view.hpp"

#include "app/time.hpp"
#include "recorder/manager.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"
#include "support/utc_at.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {
namespace {

using namespace std::chrono_literals;

using test::at;

// The least a record needs for these tests: no parts, stream start, category or buffer, so a test
// that leaves them out sees the view's empty values. The start at 08:00:10 is ten seconds after
// the 08:00:00 used below as a stream start, and the quotes in the title make the JSON test cover
// escaping.
RecordingInfo sample()
{
    RecordingInfo info;
    info.id = "0d4c7a46-7f0e-4b0e-9f43-9d5b0f7a1c11";
    info.status = RecordingStatus::Recording;
    info.platform = "twitch";
    info.channel = "foo";
    info.channel_display = "Foo";
    info.title = "Late \"night\"";
    info.quality = "best";
    info.record_started_at = at("2026-12-13T08:00:10Z");
    return info;
}

TEST(RecordingView, WritesAllKeysInOrderAsCompactJson)
{
    test::TempDir dir;
    RecordingInfo info = sample();
    info.category = "Chatting";
    info.stream_started_at = at("2026-12-13T08:00:00Z");
    // Filled by position: after the four times and reasons come the part's length in seconds
    // (10.0), its bytes (1000) and its offset in the video (0.0). With a single part these are
    // also the view's totals.
    info.parts.push_back(
        Part{1, "x.parts/part001.ts", info.record_started_at, {}, {}, {}, 10.0, 1000, 0.0, {}, {}});
    info.tags = {"rewind"};
    info.buffer_minutes = 10;
    // An empty file is enough for chat_path to be set: what counts is that it exists beside the
    // sidecar. The record's save_chat stays false in the expected text, so the path doesn't depend
    // on it.
    test::write_text(dir / "x.chat.jsonl", "");
    // Also by position: the note first, 4.5 as the buffer's reach, true for the connected chat.
    // The record has no sync points, so the reach alone gives no stream span and both stream_*
    // keys stay null.
    RecordingLiveFields live{"Connecting…", std::nullopt, 4.5, std::nullopt, true, std::nullopt};

    auto view = build_recording_view(info, dir / "x.json", true, live);
    const std::string chat = (dir / "x.chat.jsonl").string();
    const std::string sidecar = (dir / "x.json").string();
    // The whole text is compared, so a key added, renamed or moved in the writer must be changed
    // here too. Absent values are written as null rather than left out, whole seconds keep their
    // ".0", and the ellipsis goes out as it is, not as an escape. The start delay is 08:00:10 less
    // 08:00:00, and the cap of 930000000 bytes follows from the 10 buffer minutes.
    EXPECT_EQ(recording_view_json(view),
              "{\"id\":\"0d4c7a46-7f0e-4b0e-9f43-9d5b0f7a1c11\",\"status\":\"recording\","
              "\"active\":true,\"platform\":\"twitch\",\"channel\":\"foo\","
              "\"channel_display\":\"Foo\",\"title\":\"Late \\\"night\\\"\","
              "\"category\":\"Chatting\",\"quality\":\"best\",\"quality_actual\":null,"
              "\"record_started_at\":\"2026-12-13T08:00:10Z\",\"video_secs\":10.0,"
              "\"bytes\":1000,\"parts\":1,\"gaps\":0,\"gap_secs\":0.0,\"ads_skipped\":0,"
              "\"ads_secs\":0.0,\"start_delay_secs\":10.0,\"left_out_secs\":null,"
              "\"sound_left_out_secs\":null,\"sound_refused_secs\":null,"
              "\"left_out_places\":null,\"left_out_at_secs\":null,"
              "\"left_out_taken_secs\":null,\"left_out_taken_places\":null,"
              "\"left_out_taken_at_secs\":null,\"sound_left_out_places\":null,\"sound_left_out_"
              "from_secs\":null,"
              "\"sound_left_out_to_secs\":null,\"sound_refused_places\":null,"
              "\"sound_refused_frames\":null,\"sound_refused_from_secs\":null,"
              "\"sound_refused_to_secs\":null,"
              "\"tags\":[\"rewind\"],\"error\":null,"
              "\"note\":\"Connecting…\",\"convert_progress\":null,\"video_path\":null,"
              "\"sidecar_path\":\"" +
                  sidecar +
                  "\",\"thumbnail\":null,\"keep\":false,\"save_chat\":false,"
                  "\"chat_messages\":0,\"chat_connected\":true,\"chat_problem\":null,"
                  "\"chat_path\":\"" +
                  chat +
                  "\",\"buffer_minutes\":10,\"buffer_cap_bytes\":930000000,"
                  "\"buffer_reach_secs\":4.5,\"stream_earliest_secs\":null,"
                  "\"stream_latest_secs\":null,\"failure\":null,\"parts_path\":null,"
                  "\"parts_taken\":false,\"failed_at\":null}");
}

// The marks and each part's quality, once it changed, come after every other key and only when
// the record holds them: the view of a record without them is as it was.
TEST(RecordingView, CarriesMarksAndChangedQualitiesOnlyWhenTheRecordHasThem)
{
    RecordingInfo info = sample();
    info.quality_actual = "360p";
    // Each offset is the sum of the lengths before it: 0, then 10, then 10 + 20 = 30.
    info.parts.push_back(Part{1, "a", {}, {}, {}, {}, 10.0, 5, 0.0, {}, {}});
    info.parts.push_back(Part{2, "b", {}, {}, {}, {}, 20.0, 7, 10.0, {}, {}});
    info.parts.push_back(Part{3, "c", {}, {}, {}, {}, 20.0, 7, 30.0, {}, {}});
    const std::string plain = recording_view_json(build_recording_view(info, "rec.json", true));
    EXPECT_TRUE(plain.ends_with(",\"failed_at\":null}")) << plain;

    // As the recorder's file holds them.
    std::string text = recording_info_text(info);
    // Adds a quality to one part in the saved text: finds the part by its file name, then the
    // first null end_reason after it, and inserts behind that. This leans on the writer's exact
    // spacing and on "file" coming before "end_reason" within a part, so a change of the saved
    // layout must be followed here.
    const auto quality_of = [&](std::string_view file, std::string_view quality) {
        const std::string key = "\"end_reason\": null";
        const auto at = text.find(key, text.find(std::string("\"file\": \"") + std::string(file)));
        text.insert(at + key.size(), ",\n      \"quality\": \"" + std::string(quality) + "\"");
    };
    // Two parts share a quality, so the view should list two qualities for three parts, in the
    // order they were recorded.
    quality_of("a", "720p60");
    quality_of("b", "720p60");
    quality_of("c", "360p");
    // The last closing brace ends the record itself. Stepping back one more character puts the
    // marks behind the last member and ahead of the line break before that brace.
    text.insert(text.rfind('}') - 1,
                ",\n  \"marks\": [{\"video_secs\": 12.5, \"at\": \"2026-12-13T08:00:23Z\"}, "
                "{\"video_secs\": 31.0, \"at\": \"2026-12-13T08:00:45Z\", \"note\": \"goal\"}]");
    auto marked = parse_recording_info(text);
    ASSERT_TRUE(marked) << marked.error().full_text() << text;
    // The expected text is the plain view without its closing brace, followed by the new keys.
    // That shows the earlier keys stay the same to the byte, also after the record went through
    // its saved form. A mark without a note gets no "note" key, not a null one.
    EXPECT_EQ(recording_view_json(build_recording_view(*marked, "rec.json", true)),
              plain.substr(0, plain.size() - 1) +
                  ",\"qualities\":[\"720p60\",\"360p\"],\"marks\":[{\"video_secs\":12.5,"
                  "\"at\":\"2026-12-13T08:00:23Z\"},{\"video_secs\":31.0,"
                  "\"at\":\"2026-12-13T08:00:45Z\",\"note\":\"goal\"}]}");
}

TEST(RecordingView, SumsAndMeasuresAsTheFieldsSay)
{
    RecordingInfo info = sample();
    info.parts.push_back(Part{1, "a", {}, {}, {}, {}, 10.0, 5, 0.0, {}, {}});
    info.parts.push_back(Part{2, "b", {}, {}, {}, {}, 20.0, 7, 10.0, {}, {}});
    // The last number of a gap is what the video really lost and wins over the one before it,
    // which stands in when the last is missing. So the sum is 12.0 + 3.0 = 15.0, not 15.0 + 3.0 =
    // 18.0.
    info.gaps.push_back(Gap{10.0, {}, {}, 15.0, 12.0});
    info.gaps.push_back(Gap{10.0, {}, {}, 3.0, std::nullopt});
    // Reconnects that lost nothing a viewer could notice count for nothing.
    info.gaps.push_back(Gap{30.0, {}, {}, 4.0, 0.06});
    // The small loss may come from either number: 0.06 outweighs the 4.0 beside it, and 0.49
    // counts by itself when nothing better is known. Both gaps drop out of the count as well as
    // the sum, which leaves 2 of 4.
    info.gaps.push_back(Gap{30.0, {}, {}, 0.49, std::nullopt});
    // Ad breaks choose between their two lengths in the same way: 30.0 from the first and 4.0 from
    // the second make 34.0.
    info.ad_breaks.push_back(AdBreak{1.0, {}, {}, 28.0, 30.0});
    info.ad_breaks.push_back(AdBreak{2.0, {}, {}, 4.0, std::nullopt});

    auto view = build_recording_view(info, "rec.json", true);
    EXPECT_EQ(view.video_secs, 30.0);
    EXPECT_EQ(view.bytes, 12u);
    EXPECT_EQ(view.parts, 2u);
    EXPECT_EQ(view.gaps, 2u);
    EXPECT_EQ(view.gap_secs, 15.0);
    EXPECT_EQ(view.ads_skipped, 2u);
    EXPECT_EQ(view.ads_secs, 34.0);
    EXPECT_FALSE(view.buffer_minutes);
    EXPECT_FALSE(view.buffer_cap_bytes);

    // With the recording no longer active, the record's own length and size replace the sums over
    // the parts: 29.5 instead of 10 + 20 = 30, and 99 instead of 5 + 7 = 12.
    info.duration_secs = 29.5;
    info.size_bytes = 99;
    view = build_recording_view(info, "rec.json", false);
    EXPECT_EQ(view.video_secs, 29.5);
    EXPECT_EQ(view.bytes, 99u);
}

// What the video lacks, by the parts' records: a part left out lacks all of its length, a part
// whose sound was left out its length of sound, and another part the sound the copy refused.
TEST(RecordingView, SaysWhatTheVideoLacksOfItsParts)
{
    RecordingInfo info = sample();
    info.status = RecordingStatus::Done;
    // Appends a part and returns a reference into the vector, which the next call may invalidate
    // by growing it; set what the part needs before adding another. No offset is set, so the
    // places expected below have to come from adding up the lengths.
    auto part = [&info](double secs) -> Part& {
        Part p;
        p.index = static_cast<std::uint32_t>(info.parts.size() + 1);
        p.video_secs = secs;
        info.parts.push_back(p);
        return info.parts.back();
    };
    part(10.0);
    // A refusal record that counts zero frames must read like no record at all, leaving the fields
    // empty rather than 0.0.
    part(2.0).sound_refused = SoundRefused{0, 0.0}; // nothing refused: nothing lacks
    RecordingView whole = build_recording_view(info, "r.json", false);
    EXPECT_FALSE(whole.left_out_secs);
    EXPECT_FALSE(whole.sound_left_out_secs);
    EXPECT_FALSE(whole.sound_refused_secs);

    part(12.0).left_out = "it holds no picture or sound";
    part(0.5).left_out = "it holds nothing a copy can carry";
    part(10.0).sound_left_out = "none of its sound frames could be read";
    part(20.0).sound_refused = SoundRefused{100, 2.133};
    part(20.0).sound_refused = SoundRefused{1, 0.021};
    // Counted once, for the most it lacks.
    Part& both = part(4.0);
    both.left_out = "it holds no picture or sound";
    both.sound_refused = SoundRefused{5, 0.1};
    RecordingView v = build_recording_view(info, "r.json", false);
    // 12.0 + 0.5 + 4.0: the last part counts here with its whole length, so its 0.1 s of refused
    // sound must not show up in the sum of refused sound, nor its 5 frames in the frame count.
    EXPECT_EQ(v.left_out_secs, 16.5);
    EXPECT_EQ(v.sound_left_out_secs, 10.0);
    ASSERT_TRUE(v.sound_refused_secs);
    // 2.133 + 0.021 is a sum of binary fractions, so it is compared with a small tolerance instead
    // of exactly.
    EXPECT_DOUBLE_EQ(*v.sound_refused_secs, 2.154);
    EXPECT_NE(recording_view_json(v).find("\"start_delay_secs\":null,\"left_out_secs\":16.5,"
                                          "\"sound_left_out_secs\":10.0,\"sound_refused_secs\":"),
              std::string::npos);
    // Where: the two parts left out side by side go at 0:12, and the last at 1:02; the part
    // without sound is 0:12-0:22 of the video; the refused frames lie within 0:22-0:42, and
    // within 0:42-1:02.
    EXPECT_EQ(v.left_out_where, (LackPlaces{2, 12.0, 12.0}));
    EXPECT_EQ(v.sound_left_out_where, (LackPlaces{1, 12.0, 22.0}));
    // Unlike parts without sound, neighbouring parts with refused frames stay separate places,
    // since the frames lie somewhere inside each part. The two times bound the first place alone,
    // while the frame count, 100 + 1, covers both.
    EXPECT_EQ(v.sound_refused_where, (LackPlaces{2, 22.0, 42.0}));
    EXPECT_EQ(v.sound_refused_frames, 101u);
    EXPECT_NE(recording_view_json(v).find(
                  "\"left_out_places\":2,\"left_out_at_secs\":12.0,\"left_out_taken_secs\":null,"
                  "\"left_out_taken_places\":null,\"left_out_taken_at_secs\":null,"
                  "\"sound_left_out_places\":1,"
                  "\"sound_left_out_from_secs\":12.0,\"sound_left_out_to_secs\":22.0,"
                  "\"sound_refused_places\":2,\"sound_refused_frames\":101,"
                  "\"sound_refused_from_secs\":22.0,\"sound_refused_to_secs\":42.0,\"tags\""),
              std::string::npos)
        << recording_view_json(v);
}

// Parts without sound side by side are one stretch of the video without sound, also across a
// part left out between them (it takes no time in the video); a part with its sound ends the
// stretch.
TEST(RecordingView, SaysWhereTheVideoLacksSound)
{
    // LackPlaces holds the number of places, then the start and end of the first one. Later places
    // are counted but their times aren't given.
    struct Case {
        std::string_view what;
        std::vector<std::pair<double, char>> parts; // length; 's' no sound, 'l' left out
        std::optional<LackPlaces> no_sound;
        std::optional<LackPlaces> left_out;
    };
    // Worked through for "across a part left out": sound stops at 41, the first silent part ends
    // at 51, the left out part sits there with no width (51 to 51), and the second silent part
    // runs on to 51 + 26 = 77, giving one stretch. In "three places" the stretches are 41-77,
    // 80-84 and 85-87, and the first gives the times.
    const Case cases[] = {
        {"none", {{10, ' '}, {5, ' '}}, std::nullopt, std::nullopt},
        {"one part", {{41, ' '}, {36, 's'}, {8, ' '}}, LackPlaces{1, 41, 77}, std::nullopt},
        {"two parts side by side",
         {{41, ' '}, {10, 's'}, {26, 's'}},
         LackPlaces{1, 41, 77},
         std::nullopt},
        {"across a part left out",
         {{41, ' '}, {10, 's'}, {7, 'l'}, {26, 's'}},
         LackPlaces{1, 41, 77},
         LackPlaces{1, 51, 51}},
        {"three places",
         {{41, ' '}, {36, 's'}, {3, ' '}, {4, 's'}, {1, ' '}, {2, 's'}},
         LackPlaces{3, 41, 77},
         std::nullopt},
        {"from the start", {{5, 's'}, {5, ' '}}, LackPlaces{1, 0, 5}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingInfo info = sample();
        info.status = RecordingStatus::Done;
        for (const auto& [secs, lack] : c.parts) {
            Part p;
            p.index = static_cast<std::uint32_t>(info.parts.size() + 1);
            p.video_secs = secs;
            if (lack == 's')
                p.sound_left_out = "none of its sound frames could be read";
            if (lack == 'l')
                p.left_out = "it holds no picture or sound";
            info.parts.push_back(p);
        }
        const RecordingView v = build_recording_view(info, "r.json", false);
        EXPECT_EQ(v.sound_left_out_where, c.no_sound);
        EXPECT_EQ(v.left_out_where, c.left_out);
        EXPECT_FALSE(v.sound_refused_where);
        EXPECT_FALSE(v.sound_refused_frames);
    }
}

// A part left out because something else stood at its name (finishing refused it unread) is
// told apart from one that couldn't be read: the card says what to look into.
TEST(RecordingView, TellsPartsLeftOutForWhatStoodAtTheirNamesApart)
{
    struct Case {
        std::string_view what;
        std::vector<std::pair<double, std::string_view>> parts; // length; why left out, if it is
        std::optional<double> unreadable_secs;
        std::optional<LackPlaces> unreadable;
        std::optional<double> taken_secs;
        std::optional<LackPlaces> taken;
    };
    // The parts below differ in nothing but length and this text, so the view sorts them by the
    // wording of the reason. Whoever rewords a reason must keep the view's sorting and these
    // strings in step.
    constexpr std::string_view kLink = "it is a link, and a link is never followed";
    constexpr std::string_view kTheirs = "it belongs to another user";
    constexpr std::string_view kEmpty = "it holds no picture or sound";
    // A left out part belongs to exactly one of the two groups, and each group has its own seconds
    // and places. In "both kinds side by side" the 4 s unreadable part and the 6 s taken one both
    // sit at 10, as neither takes time in the video; the link comes after 5 more seconds, so the
    // taken group has 6 + 3 = 9 seconds in two places.
    const Case cases[] = {
        {"a link", {{10, ""}, {10, kLink}, {5, ""}}, {}, {}, 10.0, LackPlaces{1, 10, 10}},
        {"another user's file", {{10, kTheirs}, {5, ""}}, {}, {}, 10.0, LackPlaces{1, 0, 0}},
        {"each kind of refusal",
         {{1, kLink},
          {2, "it is a folder, not a file"},
          {3, "it isn't a regular file"},
          {4, kTheirs},
          {5, "it has another name besides this one, so it may be another file"}},
         {},
         {},
         15.0,
         LackPlaces{1, 0, 0}},
        {"both kinds side by side",
         {{10, ""}, {4, kEmpty}, {6, kTheirs}, {5, ""}, {3, kLink}},
         4.0,
         LackPlaces{1, 10, 10},
         9.0,
         LackPlaces{2, 10, 10}},
        {"unreadable only",
         {{10, ""}, {4, "it couldn't be opened (Permission denied (os error 13))"}},
         4.0,
         LackPlaces{1, 10, 10},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingInfo info = sample();
        info.status = RecordingStatus::Done;
        for (const auto& [secs, why] : c.parts) {
            Part p;
            p.index = static_cast<std::uint32_t>(info.parts.size() + 1);
            p.video_secs = secs;
            if (!why.empty())
                p.left_out = std::string(why);
            info.parts.push_back(p);
        }
        const RecordingView v = build_recording_view(info, "r.json", false);
        EXPECT_EQ(v.left_out_secs, c.unreadable_secs);
        EXPECT_EQ(v.left_out_where, c.unreadable);
        EXPECT_EQ(v.left_out_taken_secs, c.taken_secs);
        EXPECT_EQ(v.left_out_taken_where, c.taken);
    }
}

TEST(RecordingView, StartDelay)
{
    struct Case {
        const char* name;
        std::optional<std::string_view> stream_start, first_pdt;
        std::string_view trigger;
        std::optional<double> delay;
    };
    // The delay runs from the stream's start to the first media time if there is one, otherwise to
    // the record's start, 08:00:10. The 0.9 ms beyond 2.5 s is dropped, and a media time before
    // the stream's start gives 0.0 instead of -60. Clips, cuts and kept recordings have no delay
    // even when the stream's start is known.
    const Case cases[] = {
        {"no stream start", std::nullopt, std::nullopt, "manual", std::nullopt},
        {"record start", "2026-12-13T08:00:00Z", std::nullopt, "manual", 10.0},
        {"first pdt wins", "2026-12-13T08:00:00Z", "2026-12-13T08:00:02.5009Z", "watch_list", 2.5},
        {"pdt before start", "2026-12-13T08:00:00Z", "2026-12-13T07:59:00Z", "manual", 0.0},
        {"clip", "2026-12-13T08:00:00Z", std::nullopt, "clip", std::nullopt},
        {"cut", "2026-12-13T08:00:00Z", std::nullopt, "cut", std::nullopt},
        {"kept", "2026-12-13T08:00:00Z", std::nullopt, "kept", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInfo info = sample();
        if (c.stream_start)
            info.stream_started_at = at(*c.stream_start);
        if (c.first_pdt)
            info.first_pdt = at(*c.first_pdt);
        info.trigger = std::string(c.trigger);
        // Comparing the optionals keeps "no delay known" apart from a delay of 0.0.
        EXPECT_EQ(build_recording_view(info, "r.json", true).start_delay_secs, c.delay);
    }
}

TEST(RecordingView, StreamSpanFollowsTheBufferOnlyWhileActive)
{
    RecordingInfo info = sample();
    info.stream_started_at = at("2026-12-13T07:00:00Z");
    info.parts.push_back(Part{1, "a", {}, {}, {}, {}, 1000.0, 0, 0.0, {}, {}});
    // Ties second 0 of the video to 08:00:00 on the stream's clock, 3600 s after the stream began.
    // The third value, one second later, and the record's own start at 08:00:10 would shift the
    // span, so the expected numbers also show that neither is used.
    info.sync_points.push_back(
        SyncPoint{0.0, at("2026-12-13T08:00:00Z"), at("2026-12-13T08:00:01Z")});
    info.buffer_minutes = 5;
    RecordingLiveFields live;
    live.buffer_reach_secs = 300.0;

    // The latest point is 3600 + 1000 = 4600 s into the stream. While active, the earliest lies
    // the buffer's 300 s before that, at 4300; once inactive the same live fields no longer
    // shorten it, and the span reaches back to the video's start at 3600.
    auto running = build_recording_view(info, "r.json", true, live);
    EXPECT_EQ(running.stream_latest_secs, 3600.0 + 1000.0);
    EXPECT_EQ(running.stream_earliest_secs, 3600.0 + 700.0);
    auto last = build_recording_view(info, "r.json", false, live);
    EXPECT_EQ(last.stream_earliest_secs, 3600.0);

    // Without a sync point nothing ties the video to the stream's clock, so both ends stay empty
    // although the stream's start is known.
    info.sync_points.clear();
    auto none = build_recording_view(info, "r.json", true, live);
    EXPECT_FALSE(none.stream_earliest_secs);
    EXPECT_FALSE(none.stream_latest_secs);
}

TEST(RecordingView, PathsOnlyForFilesThatExist)
{
    test::TempDir dir;
    RecordingInfo info = sample();
    info.files.thumbnail = "x.jpg";
    // The record names a thumbnail, but no such file exists yet, so the path must stay empty
    // rather than point at nothing.
    auto view = build_recording_view(info, dir / "x.json", true);
    EXPECT_FALSE(view.video_path);
    EXPECT_FALSE(view.thumbnail);
    EXPECT_FALSE(view.chat_path);

    // The record holds no name for the video: it is found as the sidecar's base name with ".mp4",
    // whereas the thumbnail is found by the name in the record, in the sidecar's folder.
    test::write_text(dir / "x.mp4", "v");
    test::write_text(dir / "x.jpg", "j");
    view = build_recording_view(info, dir / "x.json", true);
    EXPECT_EQ(view.video_path, (dir / "x.mp4").string());
    EXPECT_EQ(view.thumbnail, (dir / "x.jpg").string());

    // A path without ".json" is the base itself.
    view = build_recording_view(info, dir / "x", true);
    EXPECT_EQ(view.video_path, (dir / "x.mp4").string());
    EXPECT_EQ(view.sidecar_path, (dir / "x").string());
}

// A failed recording whose parts are kept has no video yet, whatever lies at the video's name;
// its card finds the parts, the plain reason and when it failed.
TEST(RecordingView, AFailedRecordingWithItsPartsHasNoVideo)
{
    test::TempDir dir;
    RecordingInfo info = sample();
    info.status = RecordingStatus::Failed;
    info.error = "ffmpeg couldn't join the parts: unknown error";
    info.failure = "ffmpeg couldn't join the recorded parts into one video.";
    info.failed_at = UtcTime{std::chrono::seconds{1'714'600'000}};
    test::write_text(dir / "x.mp4", "");
    std::filesystem::create_directory(dir / "x.parts");

    RecordingView view = build_recording_view(info, dir / "x.json", false);
    EXPECT_FALSE(view.video_path);
    EXPECT_EQ(view.parts_path, (dir / "x.parts").string());
    EXPECT_EQ(view.failure, info.failure);
    // The closing brace in the expected text makes failed_at the last key of a record without
    // marks. 1,714,600,000 seconds after the epoch is 2024-05-01T21:46:40Z.
    EXPECT_NE(recording_view_json(view).find(
                  "\"failure\":\"ffmpeg couldn't join the recorded parts into one video.\","
                  "\"parts_path\":\"" +
                  (dir / "x.parts").string() +
                  "\",\"parts_taken\":false,\"failed_at\":\"2024-05-01T21:46:40Z\"}"),
              std::string::npos);

    // Without its parts the video is all there is; done, the work folder is no reason either.
    std::filesystem::remove(dir / "x.parts");
    EXPECT_EQ(build_recording_view(info, dir / "x.json", false).video_path,
              (dir / "x.mp4").string());
    std::filesystem::create_directory(dir / "x.parts");
    // Both conditions are needed to hide the video: a failed status and the work folder. Here the
    // folder is back, but the status is Done, so the video is shown.
    info.status = RecordingStatus::Done;
    EXPECT_EQ(build_recording_view(info, dir / "x.json", false).video_path,
              (dir / "x.mp4").string());
}

// Something other than the recording's own folder at its work folder's name (another user's
// folder, a link to the folder moved aside) is never shown as where its parts are kept.
TEST(RecordingView, SomethingElseAtThePartsNameIsNotTheRecordingsFolder)
{
    test::TempDir dir;
    RecordingInfo info = sample();
    info.status = RecordingStatus::Failed;
    const auto parts = dir / "x.parts";
    // A real folder for the link to point at. Were the link followed, it would pass for a proper
    // work folder, so the view has to judge the entry itself and not its target.
    std::filesystem::create_directory(dir / "aside.parts");
    for (const std::string_view what : {"theirs", "link", "file"}) {
        SCOPED_TRACE(what);
        // Clears what the previous round left. A link is removed without touching its target, so
        // the folder set aside stays in place.
        std::filesystem::remove_all(parts);
        if (what == "theirs") {
            if (::geteuid() != 0)
                continue; // giving a folder away needs root
            std::filesystem::create_directory(parts);
            ASSERT_EQ(::chown(parts.c_str(), test::kOtherUser, test::kOtherUser), 0);
        } else if (what == "link") {
            std::filesystem::create_directory_symlink(dir / "aside.parts", parts);
        } else {
            test::write_text(parts, "");
        }
        const RecordingView view = build_recording_view(info, dir / "x.json", false);
        EXPECT_FALSE(view.parts_path);
        EXPECT_TRUE(view.parts_taken);
        EXPECT_NE(recording_view_json(view).find("\"parts_path\":null,\"parts_taken\":true,"),
                  std::string::npos);
    }
    // Three states are told apart: nothing at the name gives no path and parts_taken false,
    // something foreign gives no path and true, and the recording's own folder gives its path and
    // false.
    std::filesystem::remove_all(parts);
    EXPECT_FALSE(build_recording_view(info, dir / "x.json", false).parts_taken);
    std::filesystem::create_directory(parts);
    const RecordingView own = build_recording_view(info, dir / "x.json", false);
    EXPECT_EQ(own.parts_path, parts.string());
    EXPECT_FALSE(own.parts_taken);
}

// Covers the overload that takes a LiveRecord, where the live fields come from the record instead
// of a separate argument. chat_connected isn't set here, so it must arrive as false.
TEST(RecordingView, FromALiveRecordCopiesItsLiveFields)
{
    LiveRecord record;
    record.info = sample();
    record.note = "Stopping…";
    record.convert_progress = 0.25;
    record.chat_problem = "no chat";
    auto view = build_recording_view(record, "r.json", true);
    EXPECT_EQ(view.note, "Stopping…");
    EXPECT_EQ(view.convert_progress, 0.25);
    EXPECT_EQ(view.chat_problem, "no chat");
    EXPECT_FALSE(view.chat_connected);
}

} // namespace
} // namespace kavre
