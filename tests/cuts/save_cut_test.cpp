#include "cuts/save_cut.hpp"

#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/noted_priority.hpp"
#include "support/run_result.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kavre {
namespace {

namespace fs = std::filesystem;

std::vector<double> every_two_seconds(int count)
{
    std::vector<double> k;
    for (int i = 0; i < count; ++i)
        k.push_back(2.0 * i);
    return k;
}

TEST(ExactPlan, EdgesAreReencodedAndTheAlignedMiddleCopied)
{
    const auto k = every_two_seconds(30);
    using P = PieceRange;
    struct Case {
        double start, end;
        ExactPlan plan;
    };
    for (const Case& c : std::vector<Case>{
             {10.3, 25.7, {P{10.3, 12}, P{12, 24}, P{24, 25.7}}},
             {10.0, 24.0, {std::nullopt, P{10, 24}, std::nullopt}},
             {10.3, 11.7, {P{10.3, 11.7}, std::nullopt, std::nullopt}},
             {10.01, 24.0, {std::nullopt, P{10, 24}, std::nullopt}},
         }) {
        EXPECT_EQ(plan_exact_pieces(k, c.start, c.end, 30), c.plan) << c.start << " " << c.end;
    }
    EXPECT_EQ(plan_exact_pieces({}, 1, 5, 30), (ExactPlan{P{1, 5}, {}, {}}));
    // A rate that isn't a number counts as 1 frame per second: half a second of slack.
    EXPECT_EQ(plan_exact_pieces(k, 10.3, 25.7, std::nan("")),
              (ExactPlan{std::nullopt, P{10, 26}, std::nullopt}));
}

TEST(ExactPlan, ReencodeRateFromStreamFormatOrDefault)
{
    auto probe = [](std::optional<std::string> stream_rate, std::optional<std::string> size,
                    std::optional<std::string> duration, std::optional<std::string> format_rate) {
        Probe p;
        ProbeStream v;
        v.codec_type = "video";
        v.bit_rate = std::move(stream_rate);
        p.streams.push_back(v);
        p.format = ProbeFormat{std::move(size), std::move(duration), std::move(format_rate)};
        return p;
    };
    EXPECT_EQ(reencode_bit_rate(probe({}, {}, {}, {})), "7800000");
    EXPECT_EQ(reencode_bit_rate(probe({}, "50000000", "100", {})), "5200000");
    EXPECT_EQ(reencode_bit_rate(probe({}, {}, "100", {})), "2000000");
    EXPECT_EQ(reencode_bit_rate(probe("1000000", {}, {}, {})), "2000000");
    EXPECT_EQ(reencode_bit_rate(probe("50000000", {}, {}, {})), "40000000");
    EXPECT_EQ(reencode_bit_rate(probe("N/A", {}, {}, "9000000")), "7800000");
    EXPECT_EQ(reencode_bit_rate(probe({}, {}, {}, "3000000")), "3900000");

    Probe declared;
    declared.streams.push_back(ProbeStream{"video", "h264", "30000/1001", {}, {}, {}});
    EXPECT_EQ(declared_frame_rate(declared).text, "30000/1001");
    declared.streams[0].r_frame_rate = "0/0";
    EXPECT_EQ(declared_frame_rate(declared).text, "30/1");
}

// How far apart two stepping levels are, around the period.
double level_distance(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), test::kSteppingPeriod);
    return std::min(d, test::kSteppingPeriod - d);
}

// The longest step between two neighbouring times from `from` on (0 for fewer than two).
double longest_step(const std::vector<double>& times, double from)
{
    double longest = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i - 1] >= from)
            longest = std::max(longest, times[i] - times[i - 1]);
    return longest;
}

// Real cuts of sources whose grey level tells the frame number.
class RealCut : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new test::TempDir;
        ok_ = test::make_source(*media_ / "h264.mp4", 20) &&
              test::make_broadcast_source(*media_ / "broadcast.mkv", 32) &&
              test::make_broadcast_source(*media_ / "open-groups.mkv", 32, true) &&
              // As the window fetch writes one: from MPEG-TS into Matroska, the times moved to
              // start at 0 by the first decoding time, so the file starts past 0.
              test::run_ffmpeg({"-i", (*media_ / "broadcast.mkv").string(), "-map", "0", "-c",
                                "copy", "-f", "mpegts", (*media_ / "broadcast.ts").string()}) &&
              test::run_ffmpeg({"-i", (*media_ / "broadcast.ts").string(), "-map", "0:v?", "-map",
                                "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero", "-f",
                                "matroska", (*media_ / "fetched.mkv").string()}) &&
              test::make_source(*media_ / "hevc.mp4", 6, "hevc") &&
              // H.264 whose first stream is its sound.
              test::run_ffmpeg({"-i", (*media_ / "h264.mp4").string(), "-t", "6", "-map", "0:a",
                                "-map", "0:v", "-c", "copy", "-f", "matroska",
                                (*media_ / "sound-first.mkv").string()}) &&
              test::make_source(*media_ / "vp9.mkv", 6, "vp9") &&
              // A work file that begins before its first keyframe: its pictures before 0.3 s
              // left out of a copy, so those up to the keyframe at 2 s have nothing to be
              // decoded from; its sound runs from 0. The packets are dropped between two
              // Matroska files, whose time base the filter reads them in on both sides.
              test::run_ffmpeg({"-i", (*media_ / "h264.mp4").string(), "-t", "8", "-map", "0", "-c",
                                "copy", "-f", "matroska", (*media_ / "eight.mkv").string()}) &&
              test::run_ffmpeg({"-i", (*media_ / "eight.mkv").string(), "-map", "0", "-c", "copy",
                                "-bsf:v", R"(noise=drop=lt(pts*tb\,0.3))", "-f", "matroska",
                                (*media_ / "late-key.mkv").string()});
    }
    static void TearDownTestSuite()
    {
        delete media_;
        media_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ok_);
        ASSERT_TRUE(test::make_tools_folder(tools_.path()));
        fs::copy_file(*media_ / "h264.mp4", work_folder_ / "work.mkv");
    }
    Result<SavedCut> cut(const fs::path& source, double start, double end, CutMode mode)
    {
        CutProgress progress = [this](double x) { fractions_.push_back(x); };
        return test::run_result(
            rt_.executor(), save_cut(tools_.path(), source, target_, progress, start, end, mode));
    }
    // Only the work file remains in the work folder.
    void expect_clean_work_folder()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_folder_.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"work.mkv"});
        EXPECT_FALSE(fs::exists(out_ / "cut.mp4.part.mp4"));
    }

    static inline test::TempDir* media_ = nullptr;
    static inline bool ok_ = false;
    test::TempDir tools_;
    test::TempDir work_folder_;
    test::TempDir out_;
    fs::path target_ = out_ / "cut.mp4";
    Runtime& rt_ = test::cut_runtime();
    std::vector<double> fractions_;
};

TEST_F(RealCut, FastCutStartsOnTheKeyframeBeforeTheStart)
{
    test::write_text(target_, "an older file at the target");
    auto got = cut(work_folder_ / "work.mkv", 5.5, 9.5, CutMode::Fast);
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_FALSE(got->reencoded);
    EXPECT_EQ(test::stream_types(target_), (std::vector<std::string>{"video", "audio"}));
    // The copy begins on the keyframe at 4 s: its first picture is frame 120.
    auto grey = test::first_frame_grey(target_);
    ASSERT_TRUE(grey.has_value());
    EXPECT_NEAR(*grey, test::grey_of_frame(120), 1.5);
    expect_clean_work_folder();
}

TEST_F(RealCut, ExactCutOfH264LastsTheRangeAndStartsOnItsFrame)
{
    auto got = cut(work_folder_ / "work.mkv", 3.3, 9.7, CutMode::Exact);
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_TRUE(got->reencoded);
    const test::MediaFacts facts = test::media_facts(target_, true);
    EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(facts.frame_count, 192, 1); // 6.4 s at 30 frames per second
    auto grey = test::first_frame_grey(target_);
    ASSERT_TRUE(grey.has_value());
    EXPECT_NEAR(*grey, test::grey_of_frame(99), 1.5);
    // The index is in front of the media data, where a player looks first.
    const std::string bytes = test::read_text(target_);
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    ASSERT_FALSE(fractions_.empty());
    EXPECT_DOUBLE_EQ(fractions_.back(), 1.0);
    expect_clean_work_folder();
}

TEST_F(RealCut, AnExactCutNeverWritesThroughWhatStandsAtItsTemporaryName)
{
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        test::IntruderAt intruder(out_ / "cut.mp4.part.mp4", c.kind, tools_.path());
        auto got = cut(work_folder_ / "work.mkv", 3.3, 9.7, CutMode::Exact);
        ASSERT_TRUE(got.ok()) << got.error().full_text();
        EXPECT_TRUE(intruder.left_alone());
        EXPECT_TRUE(test::is_own_regular_file(target_));
        EXPECT_NEAR(test::frame_count(target_), 192, 1);
    }
}

// A cut shares the processors and the disk with recordings: every ffmpeg and ffprobe it runs
// gives way to their captures.
TEST_F(RealCut, EveryRunOfAnExactCutGivesWayToCaptures)
{
    test::TempDir bin;
    const test::PriorityNotingTool ffmpeg(bin.path(), "ffmpeg", test::debian_tool("ffmpeg"));
    const test::PriorityNotingTool ffprobe(bin.path(), "ffprobe", test::debian_tool("ffprobe"));
    test::ScopedEnv use_ffmpeg("KAVRE_FFMPEG", ffmpeg.path().string());
    test::ScopedEnv use_ffprobe("KAVRE_FFPROBE", ffprobe.path().string());

    auto got = cut(work_folder_ / "work.mkv", 3.3, 9.7, CutMode::Exact);
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_TRUE(got->reencoded);
    for (const auto* tool : {&ffmpeg, &ffprobe}) {
        const auto notes = tool->notes();
        EXPECT_FALSE(notes.empty()) << tool->path();
        for (const std::string& note : notes)
            EXPECT_EQ(note, test::background_priority_note()) << tool->path();
    }
}

// A work file as the fetch writes a broadcast: H.264 with B-frames in Matroska, where "-ss"
// steps back before a keyframe; and one of open groups of pictures, where the pictures after a
// keyframe in the file may be shown before it and need the group before. Each picture of the
// range is in the cut exactly once, in order, whether the range starts on a picture or between
// two, in a file that starts at 0 or past it.
TEST_F(RealCut, ExactCutOfReorderedFramesHoldsEachPictureOnce)
{
    struct Case {
        const char* source;
        int from_key, to_key; // the range from keyframe to keyframe, when both are set
        double start, end;    // else the range; a key set alone puts that end this far from it
        int frames;           // pictures in the cut; 0: those shown from start to before end
        int slack; // pictures the count may be off by: a cut re-encoded whole, as the HEVC ones
    };
    const double frame = 1.0 / test::kCutFps;
    // On keyframes (no re-encoded edge), then both edges re-encoded around a copied middle; a
    // file of open groups is re-encoded whole. Edges of one picture each.
    for (const Case& c : std::vector<Case>{{"broadcast.mkv", 5, 12, 0, 0, 420, 0},
                                           {"broadcast.mkv", -1, -1, 10.3, 25.7, 462, 0},
                                           {"broadcast.mkv", -1, -1, 10.31, 25.71, 462, 0},
                                           {"broadcast.mkv", -1, -1, 10.29, 25.69, 462, 0},
                                           {"fetched.mkv", -1, -1, 10.32, 25.72, 0, 0},
                                           {"fetched.mkv", -1, -1, 10.3, 25.7, 0, 0},
                                           {"fetched.mkv", 5, 12, -1.4 * frame, 1.4 * frame, 0, 0},
                                           {"open-groups.mkv", 5, 12, 0, 0, 420, 1},
                                           {"open-groups.mkv", -1, -1, 1.3, 25.7, 732, 1}}) {
        fs::copy_file(*media_ / c.source, work_folder_ / "work.mkv",
                      fs::copy_options::overwrite_existing);
        std::vector<double> k = test::decoded_keyframe_times(work_folder_ / "work.mkv");
        std::sort(k.begin(), k.end());
        ASSERT_GE(k.size(), 13u);
        const double start = c.from_key >= 0 ? k[c.from_key] + c.start : c.start;
        const double end = c.to_key >= 0 ? k[c.to_key] + c.end : c.end;
        auto got = cut(work_folder_ / "work.mkv", start, end, CutMode::Exact);
        ASSERT_TRUE(got.ok()) << c.source << " " << start << ": " << got.error().full_text();
        // Picture n shows level 3n (mod 220): the first keyframe is picture 0. A range end
        // takes the picture nearest to it, the earlier one of two as near.
        auto picture_nearest = [&](double t) {
            return static_cast<int>(std::ceil((t - k[0]) * test::kCutFps - 0.5 - 1e-3));
        };
        const int first = picture_nearest(start);
        const int frames = c.frames > 0 ? c.frames : picture_nearest(end) - first;
        const test::MediaFacts facts = test::media_facts(target_, true);
        EXPECT_NEAR(facts.frame_count, frames, c.slack) << c.source << " " << start;
        EXPECT_NEAR(facts.video_length, frames / 30.0, 0.1) << c.source << " " << start;
        // Each picture of the cut is the one after the last (a repeat or a skip is 3 levels off;
        // the lossy source reads within about a level).
        const std::vector<double> levels = test::picture_levels(target_);
        ASSERT_FALSE(levels.empty());
        EXPECT_LT(level_distance(levels.front(), first * 3 % test::kSteppingPeriod), 1.5)
            << c.source << " " << start << ": " << levels.front();
        int out_of_order = 0;
        for (std::size_t i = 1; i < levels.size(); ++i)
            if (level_distance(levels[i], levels[i - 1] + 3) > 2)
                ++out_of_order;
        EXPECT_EQ(out_of_order, 0) << c.source << " " << start;
        // No hole where the copied middle meets the re-encoded head or tail: a picture every
        // 1/30 s, and sound packets (1024 samples at 48 kHz) one after the other.
        const auto packets = test::picture_and_sound_packets(target_);
        EXPECT_LT(longest_step(packets.pictures, 0), 1.5 / 30) << c.source << " " << start;
        EXPECT_LT(longest_step(packets.sound, 0), 1.5 * 1024 / 48000) << c.source << " " << start;
        expect_clean_work_folder();
    }
}

// Only an H.264 work file whose first stream is its picture keeps a copied middle.
TEST_F(RealCut, OtherSourcesAreReencodedWhole)
{
    for (const char* name : {"hevc.mp4", "vp9.mkv", "sound-first.mkv"}) {
        // Picture 45 shows 1.5 s after the first (the sound-first file's pictures start 21 ms
        // in, after the sound's).
        const std::vector<double> keys = test::decoded_keyframe_times(*media_ / name);
        ASSERT_FALSE(keys.empty()) << name;
        const double first = *std::min_element(keys.begin(), keys.end());
        auto got = cut(*media_ / name, first + 1.5, first + 4.5, CutMode::Exact);
        ASSERT_TRUE(got.ok()) << name << ": " << got.error().full_text();
        EXPECT_TRUE(got->reencoded);
        const test::MediaFacts facts = test::media_facts(target_, true);
        EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
        EXPECT_NEAR(facts.frame_count, 90, 1) << name;
        auto grey = test::first_frame_grey(target_);
        ASSERT_TRUE(grey.has_value());
        EXPECT_NEAR(*grey, test::grey_of_frame(45), 1.5) << name;
    }
}

// Nothing before a work file's first keyframe can be shown. A cut that ends before it is refused
// in plain words, leaving nothing; one that ends after it starts on it and says so. A file whose
// pictures simply begin on its first keyframe, after its sound, loses nothing and says nothing.
TEST_F(RealCut, ACutStartsNoEarlierThanTheFirstWholePicture)
{
    struct Case {
        const char* source;
        CutMode mode;
        double start, end;
        std::optional<double> late_start; // none: refused, when `pictures` is 0
        int first_picture, pictures;
    };
    const Case cases[] = {
        {"late-key.mkv", CutMode::Fast, 0.5, 1.5, std::nullopt, 0, 0},
        {"late-key.mkv", CutMode::Exact, 0.5, 1.5, std::nullopt, 0, 0},
        {"late-key.mkv", CutMode::Fast, 0.5, 3.5, 2.0, 60, 44},
        {"late-key.mkv", CutMode::Exact, 0.5, 3.5, 2.0, 60, 44},
        {"fetched.mkv", CutMode::Fast, 0, 3, std::nullopt, 0, 89},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}-{}", c.source,
                                 c.mode == CutMode::Fast ? "fast" : "exact", c.start, c.end));
        fs::remove(target_);
        fs::copy_file(*media_ / c.source, work_folder_ / "work.mkv",
                      fs::copy_options::overwrite_existing);
        auto got = cut(work_folder_ / "work.mkv", c.start, c.end, c.mode);
        expect_clean_work_folder();
        if (c.pictures == 0) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(
                got.error().full_text(),
                "plain: That part holds no picture that can be saved: the video's first whole "
                "picture comes after the end you picked. Try an end of 0:00:03 or later.");
            EXPECT_FALSE(fs::exists(target_));
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().full_text();
        ASSERT_EQ(got->late_start.has_value(), c.late_start.has_value());
        if (c.late_start) {
            EXPECT_NEAR(*got->late_start, *c.late_start, 0.03);
        }
        EXPECT_NEAR(test::frame_count(target_), c.pictures, 2);
        auto grey = test::first_frame_grey(target_);
        ASSERT_TRUE(grey.has_value());
        if (c.late_start) {
            EXPECT_NEAR(*grey, test::grey_of_frame(c.first_picture), 1.5);
        }
    }
}

TEST_F(RealCut, AFailedCutLeavesNoTemporaryAndNoPieces)
{
    test::write_text(work_folder_ / "work.mkv", "not a video");
    for (CutMode mode : {CutMode::Fast, CutMode::Exact}) {
        auto got = cut(work_folder_ / "work.mkv", 1, 3, mode);
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().full_text().starts_with("ffmpeg: ")) << got.error().full_text();
        EXPECT_FALSE(fs::exists(target_));
        expect_clean_work_folder();
    }
}

} // namespace
} // namespace kavre
