#include "cuts/media_probe.hpp"

#include "support/cut_media.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace kavre {

std::ostream& operator<<(std::ostream& out, const CutKeyframes& k)
{
    auto text = [](const std::optional<double>& t) {
        return t ? std::to_string(*t) : std::string("none");
    };
    return out << "K1 " << text(k.first) << ", K2 " << text(k.last);
}

namespace {

namespace fs = std::filesystem;

TEST(PacketLines, TimeAndKeyFlagOfEachReadableLine)
{
    EXPECT_EQ(
        parse_packet_lines("0.067000,K_\n0.200000,__\r\n5.033333,__,\n\nN/A,K_\n"
                           "7.5,K__,side\n8\n"),
        (std::vector<VideoPacket>{{0.067, true}, {0.2, false}, {5.033333, false}, {7.5, true}}));
}

// Work files of several shapes, each cut at points placed around its own keyframes: the
// keyframes found from packet flags in windows around the cut points are the K1 and K2 of the
// file's whole keyframe list.
class CutKeyframeWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new test::TempDir;
        tools_ = new test::TempDir;
        const fs::path d = media_->path();
        // 48 s of H.264 with 3 B-frames, encoded to MPEG-TS as a site serves it, then copied
        // into Matroska as the window fetch writes its work file.
        auto broadcast = [&](const std::string& name, std::vector<std::string> coding) {
            std::vector<std::string> args{"-f",   "lavfi", "-i",   "testsrc2=size=160x120:rate=30",
                                          "-f",   "lavfi", "-i",   "sine=frequency=440",
                                          "-t",   "48",    "-map", "0:v",
                                          "-map", "1:a",   "-c:v", "libx264",
                                          "-bf",  "3"};
            args.insert(args.end(), coding.begin(), coding.end());
            args.insert(args.end(), {"-c:a", "aac", "-f", "mpegts", (d / (name + ".ts")).string()});
            return test::run_ffmpeg(std::move(args)) &&
                   test::run_ffmpeg({"-i", (d / (name + ".ts")).string(), "-c", "copy",
                                     "-avoid_negative_ts", "make_zero", "-f", "matroska",
                                     (d / (name + ".mkv")).string()});
        };
        const std::vector<std::string> every_two_seconds = {
            "-g", "60", "-keyint_min", "60", "-sc_threshold", "0"};
        std::vector<std::string> open_gop = every_two_seconds;
        open_gop.insert(open_gop.end(), {"-x264-params", "open-gop=1"});
        ok_ = broadcast("closed", every_two_seconds) && broadcast("open", open_gop) &&
              broadcast("irregular", {"-g", "1800", "-sc_threshold", "0", "-force_key_frames",
                                      "0,0.5,0.6,3.1,7,7.033,40"}) &&
              // Pictures before the first keyframe, as a window taken mid-group begins.
              test::run_ffmpeg({"-i", (d / "closed.ts").string(), "-ss", "1", "-c", "copy",
                                "-copyinkf", "-avoid_negative_ts", "make_zero", "-f", "matroska",
                                (d / "late-key.mkv").string()}) &&
              test::make_source(d / "plain.mp4", 14) && test::make_tools_folder(tools_->path());
    }
    static void TearDownTestSuite()
    {
        delete media_;
        delete tools_;
        media_ = nullptr;
        tools_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_); }

    static inline test::TempDir* media_ = nullptr;
    static inline test::TempDir* tools_ = nullptr;
    static inline bool ok_ = false;
    Runtime& rt_ = test::cut_runtime();
};

TEST_F(CutKeyframeWindows, FindTheSameKeyframesAsTheWholeFile)
{
    struct Media {
        const char* name;
        // Whether every keyframe begins a closed group of pictures. A file of open groups has
        // no keyframe a copy may begin on, and ffprobe's whole-file keyframe line ("-skip_frame
        // nokey"), whose decoder loses keyframes after the first few open groups, isn't asked.
        bool closed_groups;
        // The cuts below made in it (every one when empty).
        std::vector<std::string_view> cuts;
    };
    const Media media[] = {
        {"closed.mkv", true, {}},
        {"open.mkv",
         false,
         {"on keyframes", "far apart", "half a frame inside", "across one keyframe"}},
        {"irregular.mkv",
         true,
         {"on keyframes", "half a frame inside", "over half a frame inside",
          "within the longest group", "far apart"}},
        {"late-key.mkv", true, {"from before the first keyframe", "far apart"}},
        // MPEG-TS: ffprobe's seek lands between keyframes, so the reads start at the beginning.
        {"closed.ts", true, {"half a frame outside", "far apart"}},
        {"plain.mp4", true, {"over half a frame outside", "far apart"}},
    };
    constexpr double fps = 30;
    constexpr double e = 0.5 / fps;
    for (const Media& m : media) {
        const fs::path file = *media_ / m.name;
        std::vector<double> k = test::decoded_keyframe_times(file);
        std::sort(k.begin(), k.end());
        ASSERT_GE(k.size(), 5u) << m.name;
        const double length = test::media_length(file);
        ASSERT_GT(length, 10) << m.name;
        const std::vector<double> whole_file_line = test::keyframe_times(file);
        // Keyframes that no later picture in the file is shown before: all of them, but in open
        // groups.
        const std::vector<double> clean = test::keyframes_without_leading_pictures(file);
        if (m.closed_groups)
            EXPECT_EQ(clean, k) << m.name;
        else
            EXPECT_LT(clean.size(), k.size()) << m.name;
        struct Cut {
            std::string_view what;
            double start, end;
        };
        const Cut cuts[] = {
            {"on keyframes", k[1], k[3]},
            {"half a frame inside", k[1] + 0.9 * e, k[3] - 0.9 * e},
            {"half a frame outside", k[1] - 0.9 * e, k[3] + 0.9 * e},
            {"over half a frame inside", k[1] + 1.1 * e, k[4] - 1.1 * e},
            {"over half a frame outside", k[1] - 1.1 * e, k[4] + 1.1 * e},
            {"from before the first keyframe", 0, k[2] + 0.3},
            // Longer than one window: K1 and K2 come from two reads.
            {"far apart", 0.3, length - 0.3},
            {"past the last keyframe and the file's end", k[2] + 0.4, length + 5},
            {"after the last keyframe", k.back() + 0.1, length},
            {"within one group of pictures", k[2] + 0.2, std::min(k[2] + 0.7, k[3] - 0.1)},
            {"across one keyframe", k[2] + 0.2, k[3] + 0.2},
            // In the irregular file, a window that holds no keyframe doubles past the range.
            {"within the longest group", 7.5, 39.5},
        };
        for (const Cut& c : cuts) {
            if (!m.cuts.empty() && std::find(m.cuts.begin(), m.cuts.end(), c.what) == m.cuts.end())
                continue;
            auto found = test::run_result(
                rt_.executor(), find_cut_keyframes(tools_->path(), file, c.start, c.end, fps));
            ASSERT_TRUE(found.ok()) << found.error().full_text();
            const CutKeyframes expected =
                m.closed_groups ? cut_keyframes(k, c.start, c.end, fps) : CutKeyframes{};
            EXPECT_EQ(*found, expected)
                << m.name << ", " << c.what << ": " << c.start << " to " << c.end;
            if (m.closed_groups) {
                EXPECT_EQ(*found, cut_keyframes(whole_file_line, c.start, c.end, fps))
                    << m.name << ", " << c.what;
            }
        }
    }
}

TEST_F(CutKeyframeWindows, AFileWithoutKeyframesGivesNone)
{
    test::TempDir dir;
    test::write_text(dir / "work.mkv", "not a video");
    for (const fs::path& file : {dir / "work.mkv", dir / "missing.mkv"}) {
        auto found =
            test::run_result(rt_.executor(), find_cut_keyframes(tools_->path(), file, 1, 30, 30));
        ASSERT_TRUE(found.ok()) << found.error().full_text();
        EXPECT_EQ(*found, CutKeyframes{});
    }
}

} // namespace
} // namespace kavre
