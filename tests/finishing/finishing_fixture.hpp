#pragma once
// The finishing tests' fixtures: media parts made once by Debian's ffmpeg, a recording's folder
// per test, a stand-in ffmpeg script where the real one can't produce a case, and the helpers
// that make and count media.

#include "finishing/finishing.hpp"

#include "app/async.hpp"
#include "app/process.hpp"
#include "library/finishing_files.hpp"
#include "library/library_files.hpp"
#include "library/names.hpp"
#include "support/capture_segments.hpp"
#include "support/kept_media.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavre::finishing_test {

namespace fs = std::filesystem;
using test::TempDir;

inline Part part(std::uint32_t index, std::string file, double secs = 2.0)
{
    Part p;
    p.index = index;
    p.file = std::move(file);
    p.video_secs = secs;
    return p;
}

// Media made by Debian's ffmpeg from lavfi sources into `out`; the arguments come after the
// quiet head.
inline void make_media(const fs::path& out, std::vector<std::string> args)
{
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(out.string());
    auto made = test::ffmpeg_kept(out.parent_path(), std::move(all), std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
}

// What a record says a finish made, where `video` is what it made.
inline MadeVideo made_of(const fs::path& video)
{
    auto made = finishing::describe_made_video(video);
    EXPECT_TRUE(made) << made.error().full_text();
    return made ? *made : MadeVideo{};
}

// The card's sentence for a file at the video's name that isn't what the record says a finish
// made, beside the recorded parts.
inline const std::string kNotTheVideoMade =
    "A file named \"Chan - Rec.mp4\" is already where the video goes, and it isn't this "
    "recording's video, so Kavre left it as it is. Move that file out of the folder, then try "
    "again: Kavre makes the video from the recorded parts.";

// Media made once by Debian's ffmpeg from lavfi sources: two-second TS parts with video and
// audio, copied into each test's folder.
class Finishing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        media_ = new TempDir;
        for (int i = 0; i < 3; ++i) {
            auto made = test::ffmpeg_kept(
                media_->path(),
                {"-hide_banner",
                 "-loglevel",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=160x120:rate=10",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=" + std::to_string(300 + 100 * i),
                 "-t",
                 "2",
                 "-c:v",
                 "mpeg2video",
                 "-c:a",
                 "mp2",
                 "-f",
                 "mpegts",
                 (media_->path() / ("part" + std::to_string(i) + ".ts")).string()},
                std::chrono::seconds(60));
            ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
        }
    }
    static void TearDownTestSuite()
    {
        delete media_;
        media_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(media_ != nullptr && fs::exists(media_->path() / "part2.ts"));
        base_ = dir_ / "Chan - Rec";
        request_.place.base = base_;
        request_.video = video_path_for(base_);
        request_.tools = dir_ / "tools";
        request_.info = test::recording("r");
        request_.progress = [this](double f) {
            std::lock_guard lock(mutex_);
            fractions_.push_back(f);
        };
    }

    // Copies media part `media` in as part `index` of the recording.
    void add_part(std::uint32_t index, int media, double secs = 2.0)
    {
        std::string file = part_file_for("Chan - Rec", index);
        fs::create_directories(dir_ / "Chan - Rec.parts");
        fs::copy_file(media_->path() / ("part" + std::to_string(media) + ".ts"), dir_ / file);
        request_.info.parts.push_back(part(index, std::move(file), secs));
    }

    FinishOutcome finish()
    {
        FinishRequest copy = request_;
        return test::run_value(rt_.executor(), finish_recording(std::move(copy)),
                               std::chrono::seconds(60));
    }

    std::vector<double> fractions()
    {
        std::lock_guard lock(mutex_);
        return fractions_;
    }

    // Every file in the test's folder, relative, sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
            if (!e.is_directory())
                out.push_back(fs::relative(e.path(), dir_.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Thirty one-second MPEG-TS segments of 640x360 H.264 at 25 pictures a second with a keyframe
    // every fourth segment (0 s, 4 s, ...) and AAC sound, as a site's segmenter writes them: made
    // once per suite, in order.
    static std::vector<fs::path> sparse_keyframe_segments()
    {
        const fs::path folder = media_->path() / "sparse";
        if (!fs::exists(folder / "s029.ts")) {
            fs::create_directories(folder);
            make_media(folder / "s%03d.ts", test::sparse_keyframe_segment_args(30));
        }
        std::vector<fs::path> segments;
        for (int i = 0; i < 30; ++i)
            segments.push_back(folder / fmt::format("s{:03}.ts", i));
        return segments;
    }

    // The recording's folder as it was before its first part: no parts, no video, no thumbnail.
    void start_over()
    {
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        fs::remove(path_with_suffix(base_, ".jpg"));
        request_.info.parts.clear();
    }

    // Writes `bytes` as part `index` of the recording.
    void add_part_bytes(std::uint32_t index, const std::string& bytes, double secs)
    {
        std::string file = part_file_for("Chan - Rec", index);
        fs::create_directories(dir_ / "Chan - Rec.parts");
        test::write_text(dir_ / file, bytes);
        request_.info.parts.push_back(part(index, std::move(file), secs));
    }

    static inline TempDir* media_ = nullptr;
    test::ScopedEnv ffmpeg_{"KAVRE_FFMPEG", "/usr/bin/ffmpeg"};
    test::ScopedEnv ffprobe_{"KAVRE_FFPROBE", "/usr/bin/ffprobe"};
    TempDir dir_;
    fs::path base_;
    FinishRequest request_;
    Runtime rt_{2};
    std::mutex mutex_;
    std::vector<double> fractions_;
};

// The head of a stand-in ffmpeg script: "$last" is the run's output as ffmpeg opens it (a run of
// finishing's writes through its descriptor 3, "/proc/self/fd/3") and "$name" the output file's
// own name.
inline const std::string kStandInOutput =
    "for last; do :; done\nlast=${last#file:}\nname=$last\n"
    "[ \"$last\" = /proc/self/fd/3 ] && name=$(readlink /proc/self/fd/3)\n";

// Failure shapes Debian's ffmpeg can't be made to produce, from a stand-in script.
class FinishingWithFakeFfmpeg : public Finishing {
protected:
    void use_script(std::string_view body)
    {
        const fs::path script = dir_ / "fake-ffmpeg";
        test::write_text(script, "#!/bin/sh\n" + std::string(body));
        fs::permissions(script, fs::perms::owner_all);
        fake_.emplace("KAVRE_FFMPEG", script.string());
    }

    std::optional<test::ScopedEnv> fake_;
};

// The packets of each kind that ffprobe reads from a media file: every one, those the MPEG-TS
// demuxer marks as corrupt among them.
struct PacketCounts {
    std::uint64_t pictures = 0;
    std::uint64_t sound = 0;
};

inline PacketCounts count_packets(const fs::path& media)
{
    auto probed = run_output_blocking(
        Command(test::debian_tool("ffprobe"),
                {"-v", "error", "-count_packets", "-show_entries",
                 "stream=codec_type,nb_read_packets", "-of", "flat", "file:" + media.string()}),
        std::chrono::seconds(60));
    EXPECT_TRUE(probed && probed->status.success());
    PacketCounts counts;
    if (!probed)
        return counts;
    // "streams.stream.<n>.codec_type" comes before the same stream's "nb_read_packets".
    std::string kind;
    std::istringstream lines(probed->out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("streams.stream."))
            continue;
        const auto equals = line.find('=');
        const std::string value = line.substr(equals + 1);
        if (line.find(".codec_type=") != std::string::npos)
            kind = value;
        else if (line.find(".nb_read_packets=") != std::string::npos && value != "\"N/A\"")
            (kind == "\"video\"" ? counts.pictures : counts.sound) +=
                std::stoull(value.substr(1, value.size() - 2));
    }
    return counts;
}

// `length_secs` seconds of 30 pictures a second (a keyframe each second) with AAC sound (and,
// with `mp2_beside`, a second sound track in mp2 after it), as one-second MPEG-TS segments in
// `folder`, in order. The segment writer makes each segment a file of its own whose continuity
// counters start over, as a site's segmenter does; the HLS writer's counters run on from one
// segment into the next.
inline std::vector<fs::path> make_segments(const fs::path& folder, int length_secs, bool restarted,
                                           bool mp2_beside = false)
{
    fs::create_directories(folder);
    std::vector<std::string> args{
        "-hide_banner", "-loglevel",
        "error",        "-y",
        "-f",           "lavfi",
        "-i",           fmt::format("testsrc=size=160x120:rate=30:duration={}", length_secs),
        "-f",           "lavfi",
        "-i",           fmt::format("sine=frequency=440:duration={}", length_secs)};
    if (mp2_beside)
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("sine=frequency=660:duration={}", length_secs), "-map",
                                 "0:v", "-map", "1:a", "-map", "2:a", "-c:a:1", "mp2"});
    args.insert(args.end(), {"-c:v", "mpeg2video", "-g", "30", "-c:a:0", "aac"});
    const std::string pattern = (folder / "seg%03d.ts").string();
    if (restarted)
        args.insert(args.end(),
                    {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", pattern});
    else
        args.insert(args.end(),
                    {"-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_type",
                     "mpegts", "-hls_segment_filename", pattern, (folder / "list.m3u8").string()});
    auto made = test::ffmpeg_kept(folder, std::move(args), std::chrono::seconds(60));
    EXPECT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
    std::vector<fs::path> segments;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".ts")
            segments.push_back(e.path());
    std::sort(segments.begin(), segments.end());
    return segments;
}

// `secs` one-second MPEG-TS segments in `folder` named "<prefix>NNN.ts", in order, whose clock
// starts at `from` seconds, as a site's segmenter writes them: pictures of `size` at 25 a second
// with a keyframe each second (`picture_codec`, H.264 unless it says otherwise), and sound of
// `sound_codec` at `sample_rate` (0: the tone's own, 44.1 kHz), a tone of `tone` Hz, and pictures
// of `pictures`, so two sources differ; with `sound_alone`, the sound without pictures, on the
// program id it has beside pictures (0x101). `extra` adds one more stream after those of its
// kind: "sound" (a second AAC track, 660 Hz), "mp2" (the same in MP2) or "pictures" (a second
// picture stream). HEVC is made with x265's fastest preset.
struct ClockSegments {
    std::string prefix;
    int secs = 10;
    double from = 0;
    bool sound_alone = false;
    int tone = 440;
    std::string pictures = "testsrc2";
    std::string picture_codec = "libx264";
    std::string sound_codec = "aac";
    int sample_rate = 0;
    std::string extra = {};
    std::string size = "640x360";
};
inline std::vector<fs::path> clock_segments(const fs::path& folder, const ClockSegments& shape)
{
    fs::create_directories(folder);
    const std::string length = std::to_string(shape.secs);
    std::vector<std::string> args;
    if (!shape.sound_alone)
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 shape.pictures + "=s=" + shape.size + ":r=25:d=" + length});
    const std::string rate =
        shape.sample_rate > 0 ? fmt::format(":sample_rate={}", shape.sample_rate) : "";
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             fmt::format("sine=frequency={}:d={}{}", shape.tone, length, rate)});
    if (!shape.extra.empty()) {
        const int inputs = shape.sound_alone ? 1 : 2;
        const bool pictures = shape.extra == "pictures";
        args.insert(args.end(),
                    {"-f", "lavfi", "-i",
                     pictures ? "testsrc=s=" + shape.size + ":r=25:d=" + length
                              : fmt::format("sine=frequency=660:d={}{}", length, rate)});
        if (!shape.sound_alone)
            args.insert(args.end(), {"-map", "0:v"});
        if (pictures)
            args.insert(args.end(), {"-map", fmt::format("{}:v", inputs)});
        args.insert(args.end(), {"-map", fmt::format("{}:a", inputs - 1)});
        if (!pictures)
            args.insert(args.end(), {"-map", fmt::format("{}:a", inputs)});
    }
    if (!shape.sound_alone) {
        args.insert(args.end(), {"-c:v", shape.picture_codec, "-pix_fmt", "yuv420p", "-g", "25"});
        if (shape.picture_codec == "libx265")
            args.insert(args.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error"});
    }
    args.insert(args.end(), {"-c:a", shape.sound_codec});
    if (shape.extra == "mp2")
        args.insert(args.end(), {"-c:a:1", "mp2"});
    args.insert(args.end(), {"-output_ts_offset", fmt::format("{:.3f}", shape.from)});
    if (shape.sound_alone)
        args.insert(args.end(), {"-streamid", "0:257"});
    args.insert(args.end(), {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts"});
    make_media(folder / (shape.prefix + "%03d.ts"), std::move(args));
    std::vector<fs::path> segments;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(shape.prefix) && name.size() == shape.prefix.size() + 6 &&
            name.ends_with(".ts"))
            segments.push_back(e.path());
    }
    std::sort(segments.begin(), segments.end());
    return segments;
}

// The segments' bytes one after the other, as the capture writes them into a part.
inline std::string joined_bytes(const std::vector<fs::path>& segments)
{
    std::string bytes;
    for (const auto& segment : segments)
        bytes += test::read_text(segment);
    return bytes;
}

// `segment` cut right after the first packet of a sound PES that goes on in a later packet, as
// a capture that lost its connection midway leaves it; empty when there is none. ffmpeg's
// MPEG-TS writer gives the sound the PID 0x101.
inline std::string cut_inside_sound(const std::string& segment)
{
    constexpr std::size_t kPacket = 188;
    constexpr unsigned kSoundPid = 0x101;
    const auto pid = [&segment](std::size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(segment[at + 1]) & 0x1f) << 8) |
               static_cast<unsigned char>(segment[at + 2]);
    };
    const auto starts = [&segment](std::size_t at) { return (segment[at + 1] & 0x40) != 0; };
    for (std::size_t at = 0; at + kPacket <= segment.size(); at += kPacket) {
        if (pid(at) != kSoundPid || !starts(at))
            continue;
        for (std::size_t next = at + kPacket; next + kPacket <= segment.size(); next += kPacket) {
            if (pid(next) != kSoundPid)
                continue;
            if (!starts(next))
                return segment.substr(0, at + kPacket);
            break;
        }
    }
    return {};
}

} // namespace kavre::finishing_test
