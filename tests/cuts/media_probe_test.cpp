#include "cuts/media_probe.hpp"

#include "cuts/cut_pictures.hpp"

#include "support/cut_media.hpp"
#include "support/run.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>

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

// The fields of a probe, one line each, for comparing two.
std::string probe_lines(const Probe& p)
{
    std::ostringstream out;
    auto text = [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>)
            return v ? *v : std::string("-");
        else
            return v ? std::to_string(*v) : std::string("-");
    };
    for (const auto& s : p.streams)
        out << text(s.codec_type) << ' ' << text(s.codec_name) << ' ' << text(s.r_frame_rate) << ' '
            << text(s.bit_rate) << ' ' << text(s.height) << ' ' << text(s.time_base) << '\n';
    out << text(p.format.size) << ' ' << text(p.format.duration) << ' ' << text(p.format.bit_rate);
    return out.str();
}

// A run of the streams, format and first packets of every stream (media_rate_probe_args),
// allowed 8 packets. Its rate settles where its packets show the first video stream's 4 s read
// ended (a video packet 4 s after the first) or the file ended (fewer packets than allowed).
TEST(ProbeWithRate, SettlesTheRateOnlyWhereThePacketsHoldTheWholeRead)
{
    auto answer = [](std::string packets, std::string video_base = "1/90000") {
        return R"({"packets": [)" + packets + R"(],
            "streams": [{"index": 0, "codec_type": "audio", "codec_name": "aac",
                         "time_base": "1/48000"},
                        {"index": 1, "codec_type": "video", "codec_name": "h264",
                         "r_frame_rate": "30/1", "height": 90, "time_base": ")" +
               video_base + R"("}],
            "format": {"duration": "12.000000", "size": "1000", "bit_rate": "800"}})";
    };
    auto packet = [](int stream, long pts, std::string time) {
        return R"({"stream_index": )" + std::to_string(stream) + R"(, "pts": )" +
               std::to_string(pts) + R"(, "pts_time": ")" + time + R"("})";
    };
    // 30 pictures a second from 1 s: 3000 ticks of 1/90000 apart.
    auto pictures = [&](int from, int count) {
        std::string out;
        for (int i = from; i < from + count; ++i)
            out += (out.empty() ? "" : ",") +
                   packet(1, 90000 + 3000L * i, std::to_string(1.0 + i / 30.0));
        return out;
    };
    const std::string sound = packet(0, 0, "0.000000");
    struct Case {
        const char* what;
        std::string packets;
        std::optional<std::optional<double>> rate;
    };
    const Case cases[] = {
        // The picture at 5 s (4 s after the first) ends the read; the 120 before it count.
        {"the read's end shown", pictures(0, 130), std::optional<double>(30.0)},
        {"fewer packets than allowed: the file's end", sound + "," + pictures(0, 7),
         std::optional<double>()},
        {"the allowance used up before the read's end", sound + "," + pictures(0, 7), std::nullopt},
        {"a video packet without a time", pictures(0, 3) + R"(,{"stream_index": 1})", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string what = c.what;
        const std::size_t allowed = what.starts_with("fewer") ? 9 : 8;
        auto parsed = parse_probe_with_rate(answer(c.packets), allowed);
        ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error().full_text();
        EXPECT_EQ(probe_lines(parsed->probe), probe_lines(*parse_probe(answer(c.packets))))
            << c.what;
        ASSERT_EQ(parsed->rate.has_value(), c.rate.has_value()) << c.what;
        if (!c.rate)
            continue;
        ASSERT_EQ(parsed->rate->has_value(), c.rate->has_value()) << c.what;
        if (*c.rate) {
            EXPECT_DOUBLE_EQ((*parsed->rate)->value, **c.rate) << c.what;
        }
    }
    // A time base that doesn't read leaves the rate to its own read; a file without video has
    // none.
    EXPECT_FALSE(parse_probe_with_rate(answer(pictures(0, 130), "x"), 1000)->rate);
    auto sound_only = parse_probe_with_rate(
        R"({"packets": [], "streams": [{"index": 0, "codec_type": "audio"}]})", 100);
    ASSERT_TRUE(sound_only.ok());
    ASSERT_TRUE(sound_only->rate);
    EXPECT_FALSE(*sound_only->rate);
    EXPECT_FALSE(parse_probe_with_rate("", 100).ok());
    EXPECT_FALSE(parse_probe_with_rate(R"({"streams": [{"index": "0"}]})", 100).ok());
}

// An answer to packet_windows_probe_args of two reads, the second from an earlier seek: split
// where the byte position steps back; the packets of a shorter read from the same seek end
// before the first whose time (in microseconds, from the time base) reaches its end.
TEST(WindowPackets, SplitWhereThePositionStepsBackAndCutAtTheEnd)
{
    const std::string json = R"({"packets": [
        {"pts": 7521, "pts_time": "7.521000", "pos": "204526", "flags": "K_"},
        {"pts": 7621, "pts_time": "7.621000", "pos": "207284", "flags": "__"},
        {"pts": 7554, "pts_time": "7.554000", "pos": "208702", "flags": "__"},
        {"pts": 1521, "pts_time": "1.521000", "pos": "38733", "flags": "K_"},
        {"pts": 1621, "pts_time": "1.621000", "pos": "41948", "flags": "__"},
        {"pts": 1554, "pts_time": "1.554000", "pos": "43131", "flags": "__"}],
        "programs": [], "streams": [{"time_base": "1/1000"}]})";
    auto packets = parse_window_packets(json);
    ASSERT_TRUE(packets.ok()) << packets.error().full_text();
    ASSERT_EQ(packets->size(), 6u);
    EXPECT_EQ((*packets)[1].micros, 7'621'000);
    EXPECT_EQ((*packets)[3].pos, 38733);
    EXPECT_TRUE((*packets)[3].packet.key);
    auto reads = split_window_reads(*packets, 2);
    ASSERT_TRUE(reads);
    ASSERT_EQ((*reads)[0].size(), 3u);
    ASSERT_EQ((*reads)[1].size(), 3u);
    EXPECT_EQ((*reads)[1][0].packet, (VideoPacket{1.521, true}));
    // The count of reads must match: a read with no packet, or one more step back, can't be
    // placed.
    EXPECT_FALSE(split_window_reads(*packets, 1));
    EXPECT_FALSE(split_window_reads(*packets, 3));
    // The end is compared as ffprobe compares it: 1.621 itself ends a read up to 1.621.
    EXPECT_EQ(window_prefix((*reads)[1], 1.621), (std::vector<VideoPacket>{{1.521, true}}));
    EXPECT_EQ(window_prefix((*reads)[1], 1.65),
              (std::vector<VideoPacket>{{1.521, true}, {1.621, false}, {1.554, false}}));
    // A packet without a time before the end leaves the read's end unknown; one after it
    // doesn't matter.
    auto untimed = (*reads)[1];
    untimed[2].micros.reset();
    EXPECT_FALSE(window_prefix(untimed, 1.7));
    EXPECT_EQ(window_prefix(untimed, 1.6), (std::vector<VideoPacket>{{1.521, true}}));
    auto unplaced = *packets;
    unplaced[2].pos.reset();
    EXPECT_FALSE(split_window_reads(unplaced, 2));
    // Times in 1/90000: a microsecond rounds to the nearest.
    auto ts = parse_window_packets(R"({"packets": [{"pts": 1, "pts_time": "0.000011",
        "pos": "1", "flags": "K_"}, {"pts": -1, "pts_time": "-0.000011", "pos": "2",
        "flags": "__"}], "streams": [{"time_base": "1/90000"}]})");
    ASSERT_TRUE(ts.ok());
    EXPECT_EQ((*ts)[0].micros, 11);
    EXPECT_EQ((*ts)[1].micros, -11);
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

// Windows read together give each exactly the packets of its own read: windows from one seek
// with several ends, overlapping and adjacent windows from different seeks, windows from the
// file's beginning without a seek, and windows past the file's end.
TEST_F(CutKeyframeWindows, WindowsReadTogetherGiveWhatEachReadAloneGives)
{
    struct Media {
        const char* name;
        std::vector<std::string_view> sets;
    };
    const Media media[] = {
        {"closed.mkv", {"a long cut's", "adjacent"}},
        {"irregular.mkv", {"from the beginning"}},
        {"late-key.mkv", {"from the beginning"}},
        {"closed.ts", {"a long cut's", "past the end"}},
        {"plain.mp4", {"adjacent", "past the end"}},
    };
    constexpr double e = 0.5 / 30;
    for (const Media& m : media) {
        const fs::path file = *media_ / m.name;
        std::vector<double> k = test::keyframe_times(file);
        std::sort(k.begin(), k.end());
        ASSERT_GE(k.size(), 4u) << m.name;
        const double length = test::media_length(file);
        struct Set {
            std::string_view what;
            std::vector<PacketWindow> windows;
        };
        const Set sets[] = {
            {"a long cut's",
             {{k[1] - e - 0.001, k[1] + 1},
              {k[3] - e - 0.001, k[3] + 1},
              {k[1] - e - 0.001, k[1] + 9},
              {k[3] + e - 0.001, k[3] + e + 1}}},
            {"adjacent", {{k[1] + 0.2, k[2]}, {k[2], k[2] + 0.5}, {k[2] + 0.5, k[2] + 0.6}}},
            {"from the beginning",
             {{std::nullopt, 1.5}, {std::nullopt, k[2] + 1}, {k[2] - 0.001, k[2] + 1}}},
            {"past the end", {{length + 5, length + 6}, {length - 0.5, length + 1}, {1, 2}}},
        };
        for (const Set& set : sets) {
            if (std::find(m.sets.begin(), m.sets.end(), set.what) == m.sets.end())
                continue;
            auto together = test::run_result(
                rt_.executor(), probe_packet_windows(tools_->path(), file, set.windows));
            ASSERT_TRUE(together.ok()) << together.error().full_text();
            ASSERT_EQ(together->size(), set.windows.size());
            for (std::size_t i = 0; i < set.windows.size(); ++i) {
                const PacketWindow& w = set.windows[i];
                auto alone = test::run_result(
                    rt_.executor(), probe_packet_window(tools_->path(), file, w.from, w.to));
                ASSERT_TRUE(alone.ok());
                EXPECT_EQ((*together)[i], *alone) << m.name << ", " << set.what << ", window " << i;
            }
        }
    }
}

// The layout of a cut, read with its windows together, is what the pictures' and keyframes'
// own reads find; the one run of streams, format and first packets gives what the two runs of
// their own give.
TEST_F(CutKeyframeWindows, ReadsTogetherFindWhatTheOwnReadsFind)
{
    constexpr double fps = 30;
    struct Cut {
        const char* name;
        double start, end;
    };
    const Cut cuts[] = {{"closed.mkv", 2.3, 9.4},
                        {"closed.mkv", 0.3, 45.1},
                        {"closed.mkv", 0, 6.2},
                        {"closed.ts", 3.1, 9.4},
                        {"plain.mp4", 4.02, 12.5}};
    for (const Cut& c : cuts) {
        const fs::path file = *media_ / c.name;
        auto layout = test::run_result(
            rt_.executor(), find_cut_layout(tools_->path(), file, c.start, c.end, fps, true));
        ASSERT_TRUE(layout.ok()) << layout.error().full_text();
        auto pictures = test::run_result(
            rt_.executor(), find_cut_pictures(tools_->path(), file, c.start, c.end, fps));
        auto keys = test::run_result(rt_.executor(),
                                     find_cut_keyframes(tools_->path(), file, c.start, c.end, fps));
        ASSERT_TRUE(pictures.ok() && keys.ok());
        ASSERT_TRUE(*pictures) << c.name << " " << c.start;
        EXPECT_EQ(layout->pictures, *pictures) << c.name << " " << c.start;
        EXPECT_EQ(layout->keyframes, *keys) << c.name << " " << c.start;
    }
    for (const char* name : {"closed.mkv", "closed.ts", "plain.mp4", "late-key.mkv"}) {
        const fs::path file = *media_ / name;
        auto one = test::run_value<std::optional<ProbeAndRate>>(
            rt_.executor(),
            [](fs::path tools, fs::path f) -> Task<std::optional<ProbeAndRate>> {
                co_return co_await probe_media_and_rate(std::move(tools), std::move(f));
            }(tools_->path(), file),
            std::chrono::seconds(120));
        auto probe = test::run_result(rt_.executor(), probe_media(tools_->path(), file));
        auto rate = test::run_value<std::optional<FrameRate>>(
            rt_.executor(), measure_frame_rate(tools_->path(), file), std::chrono::seconds(120));
        ASSERT_TRUE(one && one->probe.ok() && probe.ok()) << name;
        EXPECT_EQ(probe_lines(*one->probe), probe_lines(*probe)) << name;
        ASSERT_EQ(one->rate.has_value(), rate.has_value()) << name;
        ASSERT_TRUE(rate) << name;
        EXPECT_EQ(one->rate->text, rate->text) << name;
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
