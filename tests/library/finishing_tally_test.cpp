/*
 * Checks how ffprobe's compact output turns into packet counts for each stream, how the counts of
 * several parts combine, and how a part is counted by running a program. The first two tests need
 * no process: one parses fixed text, the other builds its tallies by hand. The last sends small
 * shell scripts through tally_part, so starting, reading, exit status and parsing are tested along
 * one path.
 */
#include "library/finishing_tally.hpp"

#include "app/async.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

namespace kavre {
namespace {

// ffprobe's compact lines of a part: each stream's packets counted from its first keyframe on;
// the kinds, codecs and sizes from the stream lines at the end; a program's copies of the
// streams and lines of other sections count for nothing.
TEST(PartTally, CountsEachStreamsPacketsFromItsFirstKeyframe)
{
    // Stream 0 has five packets, but the two before its first K flag are dropped, which leaves
    // three; a later packet without the flag counts. Stream 1 opens on a keyframe and keeps both,
    // one of them on a line ending in a carriage return. The program's copy of stream 0 claims
    // 1x1, so reading it by mistake would show in the size.
    const std::string two_streams = "packet|stream_index=0|flags=__|side_data|\n"
                                    "\n"
                                    "packet|stream_index=1|flags=K_\n"
                                    "packet|stream_index=0|flags=_C\n"
                                    "packet|stream_index=0|flags=K_|side_data|\n"
                                    "packet|stream_index=0|flags=__\n"
                                    "packet|stream_index=0|flags=K_D\n"
                                    "packet|stream_index=1|flags=K_\r\n"
                                    "program|stream|index=0|codec_name=h264|codec_type=video|"
                                    "width=1|height=1|disposition:attached_pic=0\n"
                                    "stream|index=0|codec_name=h264|codec_type=video|width=1280|"
                                    "height=720|disposition:attached_pic=0\n"
                                    "stream|index=1|codec_name=aac|codec_type=audio|"
                                    "disposition:attached_pic=0\n"
                                    "format|duration=600.016000\n";
    auto tally = parse_part_tally(two_streams);
    ASSERT_TRUE(tally);
    ASSERT_EQ(tally->streams.size(), 2u);
    EXPECT_EQ(tally->streams[0].kind, "video");
    EXPECT_EQ(tally->streams[0].codec, "h264");
    EXPECT_EQ(tally->streams[0].width, 1280u);
    EXPECT_EQ(tally->streams[0].height, 720u);
    EXPECT_EQ(tally->streams[0].packets, 3u); // two before the first keyframe left out
    EXPECT_EQ(tally->streams[1].packets, 2u);
    EXPECT_EQ(tally->pictures(), 3u);
    EXPECT_TRUE(tally->has_pictures());
    EXPECT_TRUE(tally->has_sound());
    // Tracks are numbered among the sound streams alone: the AAC stream has index 1 in the file
    // but is sound track 0.
    EXPECT_EQ(tally->aac_tracks(), std::vector<std::size_t>{0});
    EXPECT_EQ(tally->length_secs, 600.016);

    struct Case {
        std::string name;
        std::string text;
        std::uint64_t pictures;
        bool sound;
        std::vector<std::size_t> aac;
    };
    // The cover picture has a keyframe packet and still adds nothing to the pictures. In the last
    // case the MP2 stream is sound track 0 and the AAC one track 1, although its stream index is
    // 3. That case has no packet lines at all, so has_sound() goes by the streams named, not by
    // their packets.
    const std::vector<Case> cases = {
        {"a cover picture beside the sound is no picture",
         "packet|stream_index=0|flags=K_\npacket|stream_index=1|flags=K_\n"
         "stream|index=0|codec_name=mjpeg|codec_type=video|disposition:attached_pic=1\n"
         "stream|index=1|codec_name=mp3|codec_type=audio\n",
         0,
         true,
         {}},
        {"no keyframe at all",
         "packet|stream_index=0|flags=__\npacket|stream_index=0|flags=__\n"
         "stream|index=0|codec_name=h264|codec_type=video\n",
         0,
         false,
         {}},
        {"sound tracks numbered among the sound alone",
         "stream|index=0|codec_name=h264|codec_type=video\n"
         "stream|index=1|codec_name=mp2|codec_type=audio\n"
         "stream|index=2|codec_name=timed_id3|codec_type=data\n"
         "stream|index=3|codec_name=aac|codec_type=audio\n",
         0,
         true,
         {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_part_tally(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->pictures(), c.pictures);
        EXPECT_EQ(parsed->has_sound(), c.sound);
        EXPECT_EQ(parsed->aac_tracks(), c.aac);
        // None of these texts has a format line, so the length stays unset instead of reading as
        // zero.
        EXPECT_FALSE(parsed->length_secs);
    }
    // Packets without a stream line to say what they belong to give no tally, and neither does
    // empty text.
    EXPECT_FALSE(parse_part_tally("packet|stream_index=0|flags=K_\n"));
    EXPECT_FALSE(parse_part_tally(""));
}

// What the parts hold together: their pictures summed, and the codec and size of the first
// part's pictures, which a join's picture stream takes.
TEST(PartTally, PartsPicturesSumsThePartsAndTakesTheFirstPictures)
{
    // In these lists the numbers after the codec are width and height, and the last one is the
    // packet count.
    PartTally sound;
    sound.streams = {TalliedStream{"audio", "aac", 0, 0, false, 90}};
    PartTally large;
    large.streams = {TalliedStream{"video", "h264", 1280, 720, false, 300},
                     TalliedStream{"audio", "aac", 0, 0, false, 470}};
    PartTally small = large;
    small.streams[0].width = 640;
    small.streams[0].height = 360;
    // The sound-only part comes first, so the format has to come from the first part that has
    // pictures, not simply from the first part. Both others hold 300 pictures, which makes 600;
    // the smaller size that follows doesn't replace 1280x720.
    const PartsPictures both = parts_pictures({sound, large, small});
    EXPECT_EQ(both.pictures, 600u);
    EXPECT_EQ(both.format, (PictureFormat{"h264", 1280, 720}));
    const PartsPictures none = parts_pictures({sound});
    EXPECT_EQ(none.pictures, 0u);
    EXPECT_FALSE(none.format);
}

// A part counted by a stand-in ffprobe: its lines are all read, across the reads' block ends, and
// each way the count fails says which part it was and what failed.
TEST(PartTally, CountingAPartReadsEveryLineAndSaysWhatFailed)
{
    test::TempDir dir;
    const auto part = dir / "Rec.parts" / "part001.ts";
    test::write_text(part, "not media: the stand-ins don't read it");
    Runtime rt;
    // Two layers come back: the outer optional is empty if the task never delivered an answer, and
    // the Result inside says whether the count worked.
    auto count = [&](const std::filesystem::path& ffprobe) {
        std::optional<Result<PartTally>> out;
        test::run_until(
            rt.executor(),
            [](std::filesystem::path p, std::filesystem::path f,
               std::optional<Result<PartTally>>& o) -> Task<void> {
                // The paths and the output reference are parameters, not captures, so they live in
                // the coroutine's own frame while it is suspended.
                o.emplace(co_await tally_part(std::move(p), std::move(f)));
            }(ffprobe, part, out),
            std::chrono::seconds(30));
        return out;
    };
    // The script must be marked executable, or it would fail to start and every case would end
    // like the missing program.
    auto stand_in = [&](const std::string& name, const std::string& body) {
        const auto script = dir / name;
        test::write_text(script, "#!/bin/sh\n" + body);
        ::chmod(script.c_str(), 0755);
        return script;
    };

    // About 2.4 MB of lines, more than one read takes at a time.
    const auto many = stand_in(
        "many", "seq 1 80000 | sed 's/.*/packet|stream_index=0|flags=K_/'\n"
                "echo 'stream|index=0|codec_name=h264|codec_type=video|width=64|height=48'\n");
    auto counted = count(many);
    ASSERT_TRUE(counted);
    ASSERT_TRUE(*counted) << counted->error().full_text();
    // A line split between two reads and then lost, or counted twice, would change this number.
    EXPECT_EQ((*counted)->pictures(), 80000u);

    struct Case {
        std::string name;
        std::filesystem::path ffprobe;
        std::string says;
    };
    // The second script reports on standard error and exits with 1, and its own words must reach
    // the message. The third exits normally but names no stream, so there the failure comes from
    // parsing.
    const std::vector<Case> cases = {
        {"no program to start", dir / "missing", "starting"},
        {"the program fails", stand_in("fails", "echo 'Invalid data found' >&2\nexit 1\n"),
         "ffprobe: Invalid data found"},
        {"no stream named", stand_in("silent", "echo 'packet|stream_index=0|flags=K_'\n"),
         "no stream found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = count(c.ffprobe);
        ASSERT_TRUE(failed);
        ASSERT_FALSE(*failed);
        const std::string text = failed->error().full_text();
        // However the count fails, the message opens the same way and names the part, so a log
        // line shows which file of a recording is meant.
        EXPECT_NE(text.find("couldn't count the pictures of"), std::string::npos) << text;
        EXPECT_NE(text.find("part001.ts"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

} // namespace
} // namespace kavre
