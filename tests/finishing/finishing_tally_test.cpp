#include "finishing/finishing_tally.hpp"

#include "app/async.hpp"
#include "finishing/finishing_fixture.hpp"
#include "support/busy_core.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/ffmpeg_args.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

namespace kavre {
namespace {

// The outcome of a count, run on `rt` within `limit`.
Result<PartTally> counted(Runtime& rt, Task<Result<PartTally>> task,
                          std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::optional<Result<PartTally>> out;
    test::run_until(
        rt.executor(),
        [](Task<Result<PartTally>> t, std::optional<Result<PartTally>>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out),
        limit);
    if (!out)
        return box_text_error("the count didn't end in time");
    return std::move(*out);
}

// ffprobe's count of a part: one stream per index however often a program lists it, its packets
// ("N/A" for none), kind, codec, size, sample rate and cover flag; the part's length and start.
TEST(PartTally, ReadsEachStreamsCountOnce)
{
    const std::string two_streams =
        "program|\n"
        "stream|index=0|codec_name=h264|codec_type=video|width=1|height=1|nb_read_packets=1|"
        "disposition:attached_pic=0\n"
        "program|stream|index=1|codec_name=aac|codec_type=audio|sample_rate=1\n"
        "stream|index=1|codec_name=aac|codec_type=audio|sample_rate=48000|nb_read_packets=2813|"
        "disposition:attached_pic=0\r\n"
        "stream|index=0|codec_name=h264|codec_type=video|width=1280|height=720|"
        "nb_read_packets=1800|disposition:attached_pic=0|side_data|\n"
        "format|duration=600.016000|start_time=1.400000\n";
    const PartTally tally = parse_part_tally(two_streams);
    ASSERT_EQ(tally.streams.size(), 2u);
    EXPECT_EQ(tally.streams[0].index, 0u);
    EXPECT_EQ(tally.streams[0].codec, "h264");
    EXPECT_EQ(tally.streams[0].width, 1280u);
    EXPECT_EQ(tally.streams[0].height, 720u);
    EXPECT_EQ(tally.streams[0].packets, 1800u);
    EXPECT_EQ(tally.streams[1].sample_rate, 48000u);
    EXPECT_EQ(tally.streams[1].packets, 2813u);
    EXPECT_EQ(tally.length_secs, 600.016);
    EXPECT_EQ(tally.start_secs, 1.4);
    EXPECT_FALSE(tally.no_media);
    EXPECT_FALSE(tally.nothing_to_carry());

    struct Case {
        std::string name;
        std::string text;
        bool pictures;
        bool sound;
        std::optional<std::string> nothing;
    };
    const std::vector<Case> cases = {
        {"a cover picture beside the sound is no picture",
         "stream|index=0|codec_name=mjpeg|codec_type=video|nb_read_packets=1|"
         "disposition:attached_pic=1\n"
         "stream|index=1|codec_name=mp3|codec_type=audio|nb_read_packets=90\n",
         false, true, std::nullopt},
        {"program tables alone",
         "stream|index=0|codec_name=h264|codec_type=video|width=0|height=0|nb_read_packets=N/A\n"
         "stream|index=1|codec_name=aac|codec_type=audio|sample_rate=0|nb_read_packets=N/A\n",
         false, false, "it holds no picture or sound"},
        {"pictures cut before the first sound packet",
         "stream|index=0|codec_name=h264|codec_type=video|width=640|height=360|"
         "nb_read_packets=4\n"
         "stream|index=1|codec_name=aac|codec_type=audio|sample_rate=0|nb_read_packets=N/A\n",
         true, false, std::nullopt},
        {"data alone", "stream|index=0|codec_name=timed_id3|codec_type=data|nb_read_packets=9\n",
         false, false, "it holds no picture or sound"},
        {"no stream at all", "", false, false, "it holds no media that can be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PartTally parsed = parse_part_tally(c.text);
        EXPECT_EQ(parsed.has_pictures(), c.pictures);
        EXPECT_EQ(parsed.has_sound(), c.sound);
        EXPECT_EQ(parsed.nothing_to_carry(), c.nothing);
        EXPECT_FALSE(parsed.length_secs);
    }
}

// The head of each picture stream: its packets until its first keyframe, and where that lies; a
// stream that meets none keeps nothing, and a part whose pictures keep nothing and that holds no
// sound has nothing to carry.
TEST(PartTally, TheHeadTellsThePicturesBeforeTheFirstKeyframe)
{
    PartTally tally = parse_part_tally(
        "stream|index=0|codec_name=h264|codec_type=video|width=0|height=0|nb_read_packets=75\n"
        "stream|index=1|codec_name=aac|codec_type=audio|sample_rate=0|nb_read_packets=N/A\n"
        "stream|index=2|codec_name=h264|codec_type=video|width=64|height=48|"
        "nb_read_packets=30\n");
    EXPECT_FALSE(tally.heads_read());
    PartHeadReader reader({0, 2});
    for (const char* line : {"packet|stream_index=2|pts_time=1.0|pos=188|flags=__",
                             "packet|stream_index=0|pts_time=1.0|pos=376|flags=__",
                             "packet|stream_index=2|pts_time=1.04|pos=564|flags=_C",
                             "packet|stream_index=2|pts_time=1.08|pos=940|flags=K_\r",
                             "packet|stream_index=2|pts_time=1.12|pos=1128|flags=K_"}) {
        EXPECT_FALSE(reader.done());
        reader.line(line);
    }
    EXPECT_FALSE(reader.done()); // stream 0 never met its keyframe
    reader.fill(tally);
    EXPECT_TRUE(tally.heads_read());
    EXPECT_EQ(tally.streams[0].before_key, 75u);
    EXPECT_EQ(tally.streams[0].kept(), 0u);
    EXPECT_EQ(tally.streams[2].before_key, 2u);
    EXPECT_EQ(tally.streams[2].kept(), 28u);
    EXPECT_EQ(tally.streams[2].key_byte, 940u);
    EXPECT_EQ(tally.streams[2].key_secs, 1.08);

    PartTally alone = tally;
    alone.streams.pop_back();
    EXPECT_EQ(alone.nothing_to_carry(),
              "its pictures have no keyframe to start from, and it holds no sound");
}

// A real part of 65 sound tracks and then its pictures: every stream is counted, the pictures of
// the 66th too.
TEST(PartTally, CountsEveryStreamOfAPart)
{
    test::TempDir dir;
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=d=2",
                                  "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=2"};
    for (int i = 0; i < 65; ++i)
        args.insert(args.end(), {"-map", "0:a"});
    args.insert(args.end(), {"-map", "1:v", "-c:a", "mp2", "-c:v", "mpeg2video", "-f", "mpegts"});
    finishing_test::make_media(dir / "many.ts", std::move(args));
    Runtime rt;
    auto many = counted(rt, tally_part("/usr/bin/ffprobe", dir / "many.ts"));
    ASSERT_TRUE(many) << many.error().full_text();
    ASSERT_EQ(many->streams.size(), 66u);
    EXPECT_TRUE(many->streams[65].pictures());
    EXPECT_EQ(many->streams[65].packets, 20u);
}

// Parts of H.264 pictures and AAC sound, as every site's capture gives them, are counted by the
// program itself beside ffprobe's opening probe, with the numbers ffprobe's demux of the whole
// part gives; a part of another codec is counted by that demux.
TEST(PartTally, ACapturesPartIsCountedWithoutADemuxOfItAndGivesTheDemuxsNumbers)
{
    test::TempDir dir;
    const auto source = std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=3",
                                                 "-f", "lavfi", "-i", "sine=d=3"};
    auto h264 = source;
    h264.insert(h264.end(),
                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts"});
    finishing_test::make_media(dir / "h264.ts", h264);
    auto mpeg2 = source;
    mpeg2.insert(mpeg2.end(), {"-c:v", "mpeg2video", "-c:a", "aac", "-f", "mpegts"});
    finishing_test::make_media(dir / "mpeg2.ts", mpeg2);
    const auto runs = dir / "runs";
    const auto ffprobe = dir / "ffprobe";
    test::write_text(ffprobe, "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nexec '" +
                                  test::debian_tool("ffprobe").string() + "' \"$@\"\n");
    ::chmod(ffprobe.c_str(), 0755);

    Runtime rt;
    for (const char* name : {"h264.ts", "mpeg2.ts"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(runs);
        auto tally = counted(rt, tally_part(ffprobe, dir / name));
        ASSERT_TRUE(tally) << tally.error().full_text();
        const std::string ran = test::read_text(runs);
        EXPECT_EQ(ran.find("-count_packets") == std::string::npos, name == std::string("h264.ts"))
            << ran;
        auto demuxed =
            run_output_blocking(Command(test::debian_tool("ffprobe"), part_tally_args(dir / name)),
                                std::chrono::seconds(60));
        ASSERT_TRUE(demuxed && demuxed->status.success());
        const PartTally want = parse_part_tally(demuxed->out);
        ASSERT_EQ(tally->streams.size(), 2u);
        ASSERT_EQ(want.streams.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(tally->streams[i].kind, want.streams[i].kind);
            EXPECT_EQ(tally->streams[i].codec, want.streams[i].codec);
            EXPECT_EQ(tally->streams[i].width, want.streams[i].width);
            EXPECT_EQ(tally->streams[i].sample_rate, want.streams[i].sample_rate);
            EXPECT_EQ(tally->streams[i].packets, want.streams[i].packets);
            EXPECT_GT(tally->streams[i].packets, 0u);
        }
        EXPECT_EQ(tally->length_secs, want.length_secs);
        EXPECT_EQ(tally->start_secs, want.start_secs);
    }
}

// A count by a stand-in ffprobe, each way it ends: every line of its output read, a part it
// finds no media in, a failure that says which part and what failed, a count that reads on
// slowly for longer than its stall limit, and one that stops reading, ended.
TEST(PartTally, ACountRunsAsLongAsItReadsAndSaysWhatFailed)
{
    test::TempDir dir;
    const auto part = dir / "Rec.parts" / "part001.ts";
    test::write_text(part, std::string(40, 'x'));
    Runtime rt;
    TallyLimits limits;
    limits.stall = std::chrono::seconds(1);
    limits.poll = std::chrono::milliseconds(100);
    auto count = [&](const std::filesystem::path& ffprobe) {
        return counted(rt, tally_part(ffprobe, part, limits), std::chrono::seconds(30));
    };
    auto stand_in = [&](const std::string& name, const std::string& body) {
        const auto script = dir / name;
        test::write_text(script, "#!/bin/bash\n" + body);
        ::chmod(script.c_str(), 0755);
        return script;
    };
    // Reads the part a byte every 0.1 s, three seconds in all, as a slow disk gives it.
    const auto slow = stand_in(
        "slow", "exec 3<'" + part.string() + "'\n" +
                    "for i in $(seq 30); do read -r -n 1 -u 3 c; sleep 0.1; done\n"
                    "echo 'stream|index=0|codec_name=h264|codec_type=video|width=64|height=48|"
                    "nb_read_packets=120'\n");
    auto slowly = count(slow);
    ASSERT_TRUE(slowly) << slowly.error().full_text();
    EXPECT_EQ(slowly->streams.at(0).packets, 120u);

    const auto invalid = count(stand_in(
        "invalid", "echo 'file:x: Invalid data found when processing input' >&2\nexit 1\n"));
    ASSERT_TRUE(invalid) << invalid.error().full_text();
    EXPECT_TRUE(invalid->no_media);

    struct Case {
        std::string name;
        std::filesystem::path ffprobe;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"no program to start", dir / "missing", "starting"},
        {"the program fails", stand_in("fails", "echo 'Input/output error' >&2\nexit 1\n"),
         "ffprobe: Input/output error"},
        {"does nothing", stand_in("hangs", "exec sleep 600\n"),
         "ffprobe made no progress for 1 s: it read nothing and used no processor time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = count(c.ffprobe);
        ASSERT_FALSE(failed);
        const std::string text = failed.error().full_text();
        EXPECT_NE(text.find("couldn't count the pictures of"), std::string::npos) << text;
        EXPECT_NE(text.find("part001.ts"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// On a busy machine: a count that reads nothing for longer than its stall limit while it computes
// at the lowest priority beside two busy loops on its only processor, waiting for it most of the
// time, runs to its end; one that sleeps is still ended within its limit, and the looks tell the
// first one waiting.
TEST(PartTally, ACountThatWaitsForABusyMachineIsNeverTakenForStalled)
{
    test::TempDir dir;
    const auto part = dir / "Rec.parts" / "part001.ts";
    test::write_text(part, std::string(40, 'x'));
    test::BusyCore busy;
    Runtime rt;
    bool told_waiting = false;
    TallyLimits limits;
    limits.stall = std::chrono::seconds(1);
    limits.poll = std::chrono::milliseconds(200);
    limits.on_look = [&told_waiting](std::optional<double>, bool waiting) {
        told_waiting = told_waiting || waiting;
    };
    auto stand_in = [&](const std::string& name, const std::string& body) {
        const auto script = dir / name;
        test::write_text(script, "#!/bin/bash\n" + body);
        ::chmod(script.c_str(), 0755);
        return script;
    };
    // Three seconds of computing by the wall clock, none of it reading, then the count's line.
    const auto starved =
        stand_in("starved", "exec " + busy.pinned_text(19) + " bash -c '" +
                                "end=$(( ${EPOCHREALTIME/./} + 3000000 ))\n"
                                "while (( ${EPOCHREALTIME/./} < end )); do :; done\n"
                                "echo \"stream|index=0|codec_name=h264|codec_type=video|width=64|"
                                "height=48|nb_read_packets=120\"'\n");
    auto waited = counted(rt, tally_part(starved, part, limits), std::chrono::seconds(60));
    ASSERT_TRUE(waited) << waited.error().full_text();
    EXPECT_EQ(waited->streams.at(0).packets, 120u);
    EXPECT_TRUE(told_waiting);

    const auto sleeper = stand_in("sleeper", "exec " + busy.pinned_text(19) + " sleep 600\n");
    const auto began = std::chrono::steady_clock::now();
    auto ended = counted(rt, tally_part(sleeper, part, limits), std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().full_text().find("ffprobe made no progress for 1 s"), std::string::npos)
        << ended.error().full_text();
    EXPECT_EQ(ended.error().os_code(), ETIMEDOUT);
    // The limit and a look or two past it, with room for a slow start.
    EXPECT_LT(took, std::chrono::seconds(10));
}

} // namespace
} // namespace kavre
