// The shapes of parts that captures leave behind: a part without a keyframe, a part cut short
// before its first sound packet or before any media at all, and a part whose sound comes long
// before its pictures. Each finishes, with every picture the parts can show and every sound frame.
#include "library/finishing.hpp"

#include "library/finishing_fixture.hpp"
#include "support/log_to_temp.hpp"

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
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        fs::remove(path_with_suffix(base_, ".jpg"));
        request_.info.parts.clear();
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

} // namespace
} // namespace kavre::finishing_test
