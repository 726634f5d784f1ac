// The shapes of parts that captures leave behind: a part without a keyframe, a part cut short
// before its first sound packet or before any media at all, and a part whose sound comes long
// before its pictures. Each finishes, with every picture the parts can show and every sound frame.
#include "finishing/finishing.hpp"

#include "finishing/finishing_fixture.hpp"
#include "support/log_to_temp.hpp"
#include "support/refused_sound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

using ::testing::HasSubstr;

// The bytes of `segments[from, to]` one after the other, as one capture attempt writes them.
std::string attempt(const std::vector<fs::path>& segments, std::size_t from, std::size_t to)
{
    return joined_bytes(
        std::vector<fs::path>(segments.begin() + static_cast<std::ptrdiff_t>(from),
                              segments.begin() + static_cast<std::ptrdiff_t>(to) + 1));
}

// A capture attempt that lasted three segments between two keyframes (5 s to 8 s) holds 75
// pictures none of which can be shown, and no picture size; its sound stays in its place and the
// parts around it keep every picture.
TEST_F(Finishing, APartWithoutAKeyframeKeepsItsSoundInItsPlace)
{
    const auto segments = sparse_keyframe_segments();
    add_part_bytes(1, attempt(segments, 0, 4), 5.0);
    add_part_bytes(2, attempt(segments, 5, 7), 3.0);
    add_part_bytes(3, attempt(segments, 8, 12), 5.0);
    PacketCounts in;
    for (const auto& p : request_.info.parts)
        in.sound += count_packets(dir_ / p.file).sound;

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    const PacketCounts finished = count_packets(video_path_for(base_));
    EXPECT_EQ(finished.pictures, 250u); // both 5-s attempts whole, from their keyframes
    EXPECT_EQ(finished.sound, in.sound);
    ASSERT_TRUE(out.info.duration_secs);
    EXPECT_NEAR(*out.info.duration_secs, 13.0, 0.3);
}

// Two whole attempts, then one a crash cut short: after its first keyframe but before its first
// sound packet, after its program tables alone, or holding no media at all. The whole attempts
// finish; what the cut one holds that a copy can carry comes along, and one that holds nothing is
// left out, which the log and the record say.
TEST_F(Finishing, APartCutShortFinishesWithTheWholeParts)
{
    const auto segments = sparse_keyframe_segments();
    const std::string last = test::read_text(segments[12]); // begins on a keyframe
    struct Case {
        std::string name;
        std::string bytes;
        std::uint64_t pictures; // the video's: the whole attempts' 225, and the cut one's
        std::string left_out;   // the record's reason, empty when the part came along
    };
    const Case cases[] = {
        {"cut before its first sound packet", last.substr(0, 20000), 229, ""},
        {"its program tables alone", last.substr(0, 564), 225, "it holds no picture or sound"},
        {"no media at all", std::string(4096, 'z'), 225, "it holds no media that can be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogToTemp log;
        start_over();
        add_part_bytes(1, attempt(segments, 0, 4), 5.0);
        add_part_bytes(2, attempt(segments, 8, 11), 4.0);
        PacketCounts in;
        for (const auto& p : request_.info.parts)
            in.sound += count_packets(dir_ / p.file).sound;
        add_part_bytes(3, c.bytes, 0.2); // no sound packet

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const PacketCounts finished = count_packets(video_path_for(base_));
        EXPECT_EQ(finished.pictures, c.pictures);
        EXPECT_EQ(finished.sound, in.sound);
        ASSERT_EQ(out.info.parts.size(), 3u);
        EXPECT_FALSE(out.info.parts[0].left_out);
        EXPECT_FALSE(out.info.parts[1].left_out);
        if (c.left_out.empty()) {
            EXPECT_FALSE(out.info.parts[2].left_out);
        } else {
            EXPECT_EQ(out.info.parts[2].left_out, c.left_out);
            EXPECT_THAT(log.text(),
                        HasSubstr("[warn] left out of the video: \"" +
                                  (dir_ / out.info.parts[2].file).string() + "\": " + c.left_out));
        }
        EXPECT_TRUE(fs::exists(dir_ / out.info.parts[2].file)); // never removed by finishing
    }
}

// One attempt whose first ten seconds hold sound alone on the sound's program id, then pictures:
// longer than ffmpeg's own probe looks for a picture size. The pictures come along where they
// were recorded.
TEST_F(Finishing, APartWhoseSoundComesLongBeforeItsPicturesFinishes)
{
    fs::create_directories(dir_ / "Chan - Rec.parts");
    const std::string file = part_file_for("Chan - Rec", 1);
    make_media(dir_ / file,
               {"-f",      "lavfi",    "-i",      "sine=d=20", "-itsoffset",
                "10",      "-f",       "lavfi",   "-i",        "testsrc2=s=640x360:r=25:d=10",
                "-map",    "1:v",      "-map",    "0:a",       "-c:v",
                "libx264", "-pix_fmt", "yuv420p", "-g",        "25",
                "-c:a",    "aac",      "-f",      "mpegts"});
    request_.info.parts.push_back(part(1, file, 20.0));
    const PacketCounts in = count_packets(dir_ / file);
    ASSERT_EQ(in.pictures, 250u);

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    const PacketCounts finished = count_packets(video_path_for(base_));
    EXPECT_EQ(finished.pictures, in.pictures);
    EXPECT_EQ(finished.sound, in.sound);
}

// A capture attempt whose first six seconds hold sound alone (its first program map lists only
// the sound, so its demux meets the sound first), joined with an attempt of pictures and sound
// before or after it: every copy holds its pictures first, so the join never pairs pictures with
// sound, and the video holds every picture and sound frame of both.
TEST_F(Finishing, APartWhoseSoundComesFirstJoinsWithAnotherPart)
{
    struct Case {
        std::string name;
        double sound_first_from; // where the attempt that begins with its sound alone starts
        double other_from;
    };
    const Case cases[] = {{"the sound-first attempt first", 0, 16},
                          {"the sound-first attempt later", 10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        fs::remove_all(dir_ / "segments");
        const fs::path folder = dir_ / "segments";
        auto sound_first = clock_segments(folder, {"a", 6, c.sound_first_from, true});
        const auto pictures = clock_segments(folder, {"b", 10, c.sound_first_from + 6});
        sound_first.insert(sound_first.end(), pictures.begin(), pictures.end());
        const auto other = clock_segments(folder, {"c", 10, c.other_from});
        const bool first = c.sound_first_from < c.other_from;
        add_part_bytes(1, joined_bytes(first ? sound_first : other), first ? 16.0 : 10.0);
        add_part_bytes(2, joined_bytes(first ? other : sound_first), first ? 10.0 : 16.0);
        PacketCounts in;
        for (const auto& p : request_.info.parts) {
            const PacketCounts part = count_packets(dir_ / p.file);
            in.pictures += part.pictures;
            in.sound += part.sound;
        }

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const PacketCounts finished = count_packets(video_path_for(base_));
        EXPECT_EQ(finished.pictures, in.pictures);
        EXPECT_EQ(finished.sound, in.sound);
    }
}

// Two whole attempts around one whose sound frames the AAC conversion refuses: five in a row,
// which ffmpeg would fold into one line said again, each count as refused, and the log and the
// record say how many and how long they were; and where it refuses every one, that attempt's
// sound is left out, which the log and the record say, and its pictures stay in their place:
// whether no frame tells a sample rate (so no copy can set the sound up), or a probe reads each
// (so the copy runs and writes no sound track).
TEST_F(Finishing, EverySoundFrameTheConversionRefusesIsCounted)
{
    const fs::path folder = dir_ / "segments";
    const std::string before = joined_bytes(clock_segments(folder, {"a", 10, 0}));
    const std::string middle = joined_bytes(clock_segments(folder, {"b", 10, 10}));
    const std::string after = joined_bytes(clock_segments(folder, {"c", 10, 20}));
    struct Case {
        std::string name;
        std::size_t first;
        std::size_t count;      // 0: every frame from `first` on
        bool middle_sound_kept; // the video holds the middle attempt's other sound frames
        test::RefusedFrames frames = test::RefusedFrames::Unreadable;
    };
    const Case cases[] = {{"five frames in a row", 200, 5, true},
                          {"every frame", 0, 0, false},
                          {"every frame, each read by a probe as silence", 0, 0, false,
                           test::RefusedFrames::SilentBlock}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogToTemp log;
        start_over();
        add_part_bytes(1, before, 10.0);
        add_part_bytes(2, test::with_refused_sound(middle, c.first, c.count, c.frames), 10.0);
        add_part_bytes(3, after, 10.0);
        PacketCounts in;
        std::uint64_t middle_sound = 0;
        for (const auto& p : request_.info.parts) {
            const PacketCounts part = count_packets(dir_ / p.file);
            in.pictures += part.pictures;
            in.sound += part.sound;
            if (p.index == 2)
                middle_sound = part.sound;
        }

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const PacketCounts finished = count_packets(video_path_for(base_));
        EXPECT_EQ(finished.pictures, in.pictures);
        EXPECT_EQ(finished.sound, in.sound - (c.middle_sound_kept ? c.count : middle_sound));
        ASSERT_EQ(out.info.parts.size(), 3u);
        if (c.middle_sound_kept) {
            EXPECT_FALSE(out.info.parts[1].sound_left_out);
            // Five frames of 1024 samples at 44.1 kHz.
            EXPECT_EQ(out.info.parts[1].sound_refused, (SoundRefused{5, 5 * 1024 / 44100.0}));
            EXPECT_THAT(log.text(), HasSubstr("[info] the conversion refused 5 sound frames of \"" +
                                              (dir_ / out.info.parts[1].file).string() +
                                              "\" (0.12 s), which the video lacks"));
        } else {
            EXPECT_FALSE(out.info.parts[1].sound_refused);
            EXPECT_EQ(out.info.parts[1].sound_left_out, "none of its sound frames could be read");
            EXPECT_THAT(log.text(),
                        HasSubstr("[warn] the sound of \"" +
                                  (dir_ / out.info.parts[1].file).string() +
                                  "\" is left out of the video: none of its sound frames could "
                                  "be read"));
        }
        EXPECT_FALSE(out.info.parts[1].left_out);
    }
}

// An attempt whose every sound frame the conversion refuses though a probe reads each, alone or
// after a whole attempt, as a recording ends with it: its pictures come along, its sound is left
// out, which the record says, and the attempt before it keeps its sound.
TEST_F(Finishing, APartWhoseSoundIsRefusedThoughAProbeReadsItFinishesAloneOrLast)
{
    const fs::path folder = dir_ / "segments";
    const std::string before = joined_bytes(clock_segments(folder, {"a", 5, 0}));
    const std::string refused = test::with_refused_sound(
        joined_bytes(clock_segments(folder, {"b", 5, 5})), 0, 0, test::RefusedFrames::SilentBlock);
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "after another");
        start_over();
        if (!alone)
            add_part_bytes(1, before, 5.0);
        add_part_bytes(alone ? 1 : 2, refused, 5.0);
        PacketCounts in;
        for (const auto& p : request_.info.parts)
            in.pictures += count_packets(dir_ / p.file).pictures;
        if (!alone)
            in.sound = count_packets(dir_ / request_.info.parts[0].file).sound;

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const PacketCounts finished = count_packets(video_path_for(base_));
        EXPECT_EQ(finished.pictures, in.pictures);
        EXPECT_EQ(finished.sound, in.sound);
        ASSERT_FALSE(out.info.parts.empty());
        EXPECT_EQ(out.info.parts.back().sound_left_out, "none of its sound frames could be read");
        if (!alone) {
            EXPECT_FALSE(out.info.parts.front().sound_left_out);
        }
    }
}

// An attempt of sound alone between two of pictures and sound, its every frame refused by the
// conversion though a probe reads each: nothing of it can be carried, so it is left out, which the
// record says, and the video holds the other two whole.
TEST_F(Finishing, APartOfSoundAloneWhoseEveryFrameIsRefusedIsLeftOut)
{
    const fs::path folder = dir_ / "segments";
    add_part_bytes(1, joined_bytes(clock_segments(folder, {"a", 5, 0})), 5.0);
    PacketCounts in = count_packets(dir_ / request_.info.parts[0].file);
    add_part_bytes(2,
                   test::with_refused_sound(joined_bytes(clock_segments(folder, {"b", 4, 5, true})),
                                            0, 0, test::RefusedFrames::SilentBlock),
                   4.0);
    add_part_bytes(3, joined_bytes(clock_segments(folder, {"c", 5, 9})), 5.0);
    const PacketCounts last = count_packets(dir_ / request_.info.parts[2].file);
    in.pictures += last.pictures;
    in.sound += last.sound;

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    const PacketCounts finished = count_packets(video_path_for(base_));
    EXPECT_EQ(finished.pictures, in.pictures);
    EXPECT_EQ(finished.sound, in.sound);
    ASSERT_EQ(out.info.parts.size(), 3u);
    EXPECT_EQ(out.info.parts[1].left_out, "none of its sound frames could be read");
    EXPECT_FALSE(out.info.parts[0].left_out);
    EXPECT_FALSE(out.info.parts[2].left_out);
}

} // namespace
} // namespace kavre::finishing_test
