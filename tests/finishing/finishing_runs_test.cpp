// Finishing's runs: one remux for a part whose AAC sound holds a frame cut short, whatever sound
// lies beside it, and the join of parts that don't all hold pictures and sound.
#include "finishing/finishing_runs.hpp"

#include "finishing/finishing_fixture.hpp"
#include "support/log_to_temp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A segment cut inside an AAC frame where the capture reconnected, the next segments after it:
// the broken frame is left out and every picture and every other sound frame is kept, in one
// remux: the conversion that drops the frame is named for the AAC track on the first run (the MP4
// writer's own ends the run at that frame), and for the AAC track alone, since it refuses any
// other codec, such as an mp2 track beside it.
TEST_F(FinishingWithFakeFfmpeg, ASoundFrameCutShortIsLeftOutInOneRemux)
{
    for (const bool mp2_beside : {false, true}) {
        SCOPED_TRACE(mp2_beside ? "AAC beside mp2" : "AAC alone");
        test::LogToTemp log;
        fs::remove_all(dir_ / "segments");
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        fs::remove(dir_ / "runs.txt");
        request_.info.parts.clear();
        std::vector<fs::path> segments = make_segments(dir_ / "segments", 12, true, mp2_beside);
        ASSERT_EQ(segments.size(), 12u);
        const std::string cut = cut_inside_sound(test::read_text(segments[5]));
        ASSERT_FALSE(cut.empty());
        test::write_text(segments[5], cut);
        fs::create_directories(dir_ / "Chan - Rec.parts");
        const std::string file = part_file_for("Chan - Rec", 1);
        test::write_text(dir_ / file, joined_bytes(segments));
        request_.info.parts.push_back(part(1, file, 12.0));
        const PacketCounts in = count_packets(dir_ / file);
        // Each run into the converting output leaves a line.
        use_script(kStandInOutput +
                   fmt::format("case \"$name\" in *.converting.mp4) echo run >> '{}';; esac\n"
                               "exec /usr/bin/ffmpeg \"$@\"\n",
                               (dir_ / "runs.txt").string()));

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const PacketCounts finished = count_packets(video_path_for(base_));
        EXPECT_EQ(finished.pictures, in.pictures);
        EXPECT_GE(finished.sound + 1, in.sound);
        EXPECT_LE(finished.sound, in.sound);
        EXPECT_EQ(test::read_text(dir_ / "runs.txt"), "run\n");
        EXPECT_THAT(log.text(), Not(HasSubstr("[warn]")));
    }
}

// A copy that can't even start ends the finish at once: the count beside it, which could only
// tell another way to carry a part ffmpeg refused, is ended with it rather than waited for.
TEST_F(FinishingWithFakeFfmpeg, ACopyThatCantStartEndsTheCountBesideIt)
{
    add_part(1, 0);
    fake_.emplace("KAVRE_FFMPEG", (dir_ / "missing-ffmpeg").string());
    const fs::path hung = dir_ / "hung-ffprobe";
    test::write_text(hung, "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(hung, fs::perms::owner_all);
    test::ScopedEnv ffprobe{"KAVRE_FFPROBE", hung.string()};

    const FinishOutcome out = finish(); // within the run loop's deadline
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().full_text(), HasSubstr("starting missing-ffmpeg"));
    EXPECT_EQ(out.info.failure, "Kavre couldn't start the program that joins the parts. Check "
                                "the recording tools in Settings.");
}

// The first frame of the first picture stream of `media`, in seconds.
double pictures_start(const fs::path& media)
{
    auto probed = run_output_blocking(
        Command(test::debian_tool("ffprobe"),
                {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=start_time",
                 "-of", "default=nw=1:nk=1", "file:" + media.string()}),
        std::chrono::seconds(60));
    EXPECT_TRUE(probed && probed->status.success());
    return probed ? std::strtod(probed->out.c_str(), nullptr) : -1;
}

// A stream that began with its sound alone, whose pictures came in a later part (or went for a
// while, or for good): the video holds every picture and every sound frame of the parts, the
// pictures where they were recorded on the sound's clock.
TEST_F(Finishing, PartsThatDontAllHoldPicturesKeepEveryPictureAndSoundFrame)
{
    const fs::path sound_only = dir_ / "sound.ts";
    make_media(sound_only, {"-f", "lavfi", "-i", "sine=frequency=300", "-t", "2", "-c:a", "mp2",
                            "-f", "mpegts"});
    struct Case {
        std::string name;
        std::string kinds; // per part: "s" sound alone, "p" pictures and sound
        double pictures_from;
    };
    const Case cases[] = {
        {"sound alone, then pictures", "sp", 2.0},
        {"pictures, sound alone, pictures", "psp", 0.0},
        {"pictures, then sound alone", "ps", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        request_.info.parts.clear();
        fs::create_directories(dir_ / "Chan - Rec.parts");
        PacketCounts in;
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            const auto index = static_cast<std::uint32_t>(i + 1);
            const std::string file = part_file_for("Chan - Rec", index);
            fs::copy_file(c.kinds[i] == 's' ? sound_only : media_->path() / "part0.ts",
                          dir_ / file);
            const PacketCounts counts = count_packets(dir_ / file);
            in.pictures += counts.pictures;
            in.sound += counts.sound;
            request_.info.parts.push_back(part(index, file, 2.0));
        }

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const PacketCounts finished = count_packets(video_path_for(base_));
        EXPECT_EQ(finished.pictures, in.pictures);
        EXPECT_EQ(finished.sound, in.sound);
        EXPECT_NEAR(pictures_start(video_path_for(base_)), c.pictures_from, 0.15);
        ASSERT_TRUE(out.info.duration_secs);
        EXPECT_NEAR(*out.info.duration_secs, 2.0 * static_cast<double>(c.kinds.size()), 0.3);
        // Nothing it wrote beside the parts stays.
        for (const auto& e : fs::directory_iterator(dir_ / "Chan - Rec.parts"))
            EXPECT_EQ(e.path().extension(), ".ts") << e.path();
        for (const char* left : {".converting.txt", ".converting.pictures.txt",
                                 ".converting.sound.txt", ".converting.mp4"})
            EXPECT_FALSE(fs::exists(path_with_suffix(base_, left))) << left;
    }
}

// A part as its copy carried it: "p" pictures and sound, "s" sound alone, "v" pictures alone,
// "x" pictures the copy left out and sound; its length.
CarriedPart tally_of(std::string_view kinds, std::optional<double> length)
{
    CarriedPart part;
    TalliedStream pictures;
    pictures.kind = "video";
    pictures.packets = 10;
    TalliedStream sound;
    sound.index = 1;
    sound.kind = "audio";
    sound.packets = 20;
    if (kinds != "s")
        part.tally.streams.push_back(pictures);
    if (kinds != "v")
        part.tally.streams.push_back(sound);
    if (kinds == "x")
        part.streams = std::vector<std::size_t>{1};
    part.tally.length_secs = length;
    return part;
}

// Each kind's list holds the parts of that kind where they lie on the recording's clock: an
// entry lasts until the next of its list begins, and a list starts where its first part lies.
TEST(KindLists, EachKindsPartsLieWhereTheyWereRecorded)
{
    const std::vector<fs::path> cleans{"/w/1.clean.mp4", "/w/2.clean.mp4", "/w/3.clean.mp4"};
    const std::vector<fs::path> sound{"/w/1.sound.mp4", "/w/2.sound.mp4", "/w/3.sound.mp4"};
    // An entry as the list writes it: file, inpoint 0, duration.
    using Entry = std::pair<std::string, double>;
    struct Case {
        std::string name;
        std::vector<CarriedPart> tallies;
        std::vector<Entry> pictures;
        double pictures_from;
        std::vector<Entry> sound;
        double sound_from;
    };
    const Case cases[] = {
        {"sound alone, then pictures",
         {tally_of("s", 2.0), tally_of("p", 3.0)},
         {{"/w/2.clean.mp4", 3.0}},
         2.0,
         {{"/w/1.sound.mp4", 2.0}, {"/w/2.sound.mp4", 3.0}},
         0.0},
        {"pictures, sound alone, pictures",
         {tally_of("p", 2.0), tally_of("s", 1.5), tally_of("p", 3.0)},
         {{"/w/1.clean.mp4", 3.5}, {"/w/3.clean.mp4", 3.0}},
         0.0,
         {{"/w/1.sound.mp4", 2.0}, {"/w/2.sound.mp4", 1.5}, {"/w/3.sound.mp4", 3.0}},
         0.0},
        {"pictures the copy left out: that part lies in the sound's list alone",
         {tally_of("p", 2.0), tally_of("x", 3.0), tally_of("p", 5.0)},
         {{"/w/1.clean.mp4", 5.0}, {"/w/3.clean.mp4", 5.0}},
         0.0,
         {{"/w/1.sound.mp4", 2.0}, {"/w/2.sound.mp4", 3.0}, {"/w/3.sound.mp4", 5.0}},
         0.0},
        {"pictures alone, then both",
         {tally_of("v", 2.0), tally_of("p", 3.0)},
         {{"/w/1.clean.mp4", 2.0}, {"/w/2.clean.mp4", 3.0}},
         0.0,
         {{"/w/2.sound.mp4", 3.0}},
         2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lists = finishing::plan_kind_lists(cleans, sound, c.tallies);
        ASSERT_TRUE(lists) << lists.error().full_text();
        const auto entries = [](const std::vector<ConcatEntry>& list) {
            std::vector<Entry> out;
            for (const auto& e : list) {
                EXPECT_EQ(e.inpoint, 0.0);
                EXPECT_FALSE(e.outpoint);
                out.emplace_back(e.file.string(), e.duration.value_or(-1));
            }
            return out;
        };
        EXPECT_EQ(entries(lists->pictures), c.pictures);
        EXPECT_EQ(lists->pictures_from, c.pictures_from);
        EXPECT_EQ(entries(lists->sound), c.sound);
        EXPECT_EQ(lists->sound_from, c.sound_from);
    }
    const auto unmeasured = finishing::plan_kind_lists(
        cleans, sound, {tally_of("s", 2.0), tally_of("p", std::nullopt)});
    ASSERT_FALSE(unmeasured);
    EXPECT_EQ(unmeasured.error().full_text(), "couldn't read the length of \"/w/2.clean.mp4\"");
}

} // namespace
} // namespace kavre::finishing_test
