// Finishing keeps pace with the same work done by hand.
//
// - A Stop on a busy machine: one part of 60 s of 720p30 finished on two cores that two busy
//   loops at normal priority keep busy, with nothing recording, takes at most 1.5 times as long
//   as the same steps by hand beside the same loops: the remux with the index in front, the
//   probe of the result and the thumbnail. The two cores are the first two this process may run
//   on; every thread of the process is held to them, the one that starts its children among
//   them. The finish and the steps by hand take turns at going first, pair after pair, so that
//   neither gains from what the other left in the caches; "ratio_median" is the median of the
//   pairs' ratios (finish over steps by hand), "ratio_min"-"ratio_max" and
//   "ratio_q1"-"ratio_q3" their spread, and "ratio_hand_first" / "ratio_finish_first" the median
//   of the pairs that began with each side. Both outputs of every pair are counted once the
//   loops have gone, by decoding them: the pictures and sound frames of the finish's video and
//   of the remux by hand are the same numbers, and none fewer than the part's ("pictures",
//   "sound_frames"); the bench fails otherwise. "finish_capturing_s" is one finish more while a
//   capture runs, when it gives way to the capture (and so to the loops too).
// - A part of another picture codec: a recording of a 6-minute H.264 part, a 10-minute HEVC
//   part and a 6-minute H.264 part (640x360 at 30 pictures a second, AAC sound). H.264 holds
//   most of its seconds, so its finish makes the HEVC part's pictures H.264. "conversion_s" is
//   what the conversion adds to the finish: its time less that of the same recording with an
//   H.264 part of the same length in the middle ("finish_plain_s"). "ratio" holds it against the
//   same conversion run by hand with the same encoder and settings ("by_hand_s"); "ratio_whole"
//   holds the whole finish against the plain finish and the conversion by hand together. The
//   conversion is bound by the CPU and the parts' bytes lie in the page cache from their making,
//   so one pair (the conversion by hand first) keeps the bench to a few minutes. The finish's
//   video must show every picture and sound frame of the parts, decoded, in H.264; the bench
//   fails otherwise.
//
// Either runs alone with --benchmark_filter=BM_FinishBesideBusyCores or
// --benchmark_filter=BM_FinishConvertingPart.

#include "app/async.hpp"
#include "app/capture_load.hpp"
#include "app/process.hpp"
#include "bench_media.hpp"
#include "finish_steps.hpp"
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace kavre;
using bench::count_media;
using bench::CountBy;
using bench::finish_and_wait;
using bench::Folder;
using bench::MediaCount;
using bench::seconds_since;
namespace fs = std::filesystem;

// The value at `q` (0 to 1) of `values`, between the two nearest ranks.
double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

// "1800 pictures (h264) and 2814 sound frames"
std::string count_text(const MediaCount& count)
{
    if (!count.read)
        return "nothing ffprobe could read";
    return fmt::format("{} pictures ({}) and {} sound frames", count.pictures, count.picture_codec,
                       count.sound);
}

// Counts `a` and `b` by decoding them, the two at once.
std::pair<MediaCount, MediaCount> count_both(const fs::path& a, const fs::path& b)
{
    auto first = std::async(std::launch::async, [a] { return count_media(a, CountBy::Frames); });
    MediaCount second = count_media(b, CountBy::Frames);
    return {first.get(), std::move(second)};
}

// The request that finishes the recording `info` at `base` in `folder`.
FinishRequest finish_request(const fs::path& folder, const std::string& base,
                             const RecordingInfo& info)
{
    FinishRequest request;
    request.place.base = folder / base;
    request.info = info;
    request.video = video_path_for(request.place.base);
    request.tools = folder / "tools";
    return request;
}

// Finishes `request` and waits: its time, or its error's text.
struct Timed {
    double secs = -1;
    std::string error;
};
Timed timed_finish(Runtime& rt, FinishRequest request)
{
    const auto start = std::chrono::steady_clock::now();
    FinishOutcome out = finish_and_wait(rt, std::move(request));
    Timed timed;
    if (out.status)
        timed.secs = seconds_since(start);
    else
        timed.error = out.status.error().full_text();
    return timed;
}

// Two busy loops at normal priority in this process's session, each on one of the first two
// cores this process may run on, to which this process and its children are held, until the
// object goes.
class BusyCores {
public:
    BusyCores()
    {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0; cpu < CPU_SETSIZE && cores_.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                cores_.push_back(cpu);
            }
        }
        if (cores_.size() < 2)
            return;
        hold_every_thread(two);
        for (int i = 0; i < 2; ++i) {
            char sh[] = "/bin/sh";
            char flag[] = "-c";
            char loop[] = "while :; do :; done";
            char* argv[] = {sh, flag, loop, nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) == 0)
                loops_.push_back(pid);
        }
    }
    ~BusyCores()
    {
        for (const pid_t pid : loops_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (cores_.size() == 2)
            hold_every_thread(before_);
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    [[nodiscard]] bool running() const { return loops_.size() == 2; }
    // The two cores, in the order the system numbers them; empty when there weren't two.
    [[nodiscard]] const std::vector<int>& cores() const { return cores_; }

private:
    // Every thread of this process on `cores`: the thread that starts the program's children
    // among them, whose children inherit its cores.
    static void hold_every_thread(const cpu_set_t& cores)
    {
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())),
                                sizeof cores, &cores);
    }

    cpu_set_t before_{};
    std::vector<int> cores_;
    std::vector<pid_t> loops_;
};

// The pairs of finish and steps by hand, half of them begun by each side.
constexpr int kBusyPairs = 6;

void BM_FinishBesideBusyCores(benchmark::State& state)
{
    Folder folder;
    fs::create_directories(folder.path / "Rec.parts");
    RecordingInfo info = new_recording_info(utc_now());
    Part p;
    p.index = 1;
    p.file = part_file_for("Rec", 1);
    p.video_secs = 60;
    const fs::path part = folder.path / p.file;
    info.parts.push_back(p);
    if (!bench::make_test_stream("60", {"-g", "30", "-b:v", "4M", "-f", "mpegts", part.string()})) {
        state.SkipWithError("ffmpeg couldn't make the part");
        return;
    }
    const MediaCount in_part = count_media(part, CountBy::Frames);
    if (!in_part.read || in_part.pictures == 0 || in_part.sound == 0) {
        state.SkipWithError(("the part holds " + count_text(in_part)).c_str());
        return;
    }
    ::setenv("KAVRE_FFMPEG", "/usr/bin/ffmpeg", 1);
    ::setenv("KAVRE_FFPROBE", "/usr/bin/ffprobe", 1);
    Runtime rt(2);
    const fs::path video = video_path_for(folder.path / "Rec");
    const fs::path hand = folder.path / "hand.mp4";
    const auto clean = [&] {
        fs::remove(video);
        fs::remove(folder.path / "Rec.jpg");
        fs::remove(hand);
        fs::remove(folder.path / "hand.jpg");
    };

    std::vector<double> by_hand;
    std::vector<double> finishing;
    std::vector<double> ratios;
    std::vector<double> hand_first;
    std::vector<double> finish_first;
    std::vector<int> cores;
    MediaCount counted;
    std::string fault;
    for (auto _ : state) {
        const bool hand_goes_first = ratios.size() % 2 == 0;
        double hand_s = -1;
        Timed finish;
        {
            const BusyCores busy;
            cores = busy.cores();
            if (cores.size() < 2) {
                fault = "this process may run on fewer than two cores";
                break;
            }
            if (!busy.running()) {
                fault = "the busy loops didn't start";
                break;
            }
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == hand_goes_first) {
                    const auto start = std::chrono::steady_clock::now();
                    if (bench::same_steps_by_hand(part, folder.path, 30))
                        hand_s = seconds_since(start);
                } else {
                    finish = timed_finish(rt, finish_request(folder.path, "Rec", info));
                }
            }
        }
        if (hand_s < 0 || finish.secs < 0) {
            fault =
                hand_s < 0 ? "the same steps by hand failed" : "the finish failed: " + finish.error;
            break;
        }
        const auto [made, remuxed] = count_both(video, hand);
        if (made != remuxed || made.pictures < in_part.pictures || made.sound < in_part.sound) {
            fault = fmt::format("the finish's video holds {}, the remux by hand {}, the part {}",
                                count_text(made), count_text(remuxed), count_text(in_part));
            break;
        }
        counted = made;
        clean();
        state.SetIterationTime(finish.secs);
        by_hand.push_back(hand_s);
        finishing.push_back(finish.secs);
        ratios.push_back(finish.secs / hand_s);
        (hand_goes_first ? hand_first : finish_first).push_back(ratios.back());
    }
    clean();
    if (!fault.empty()) {
        state.SkipWithError(fault.c_str());
        return;
    }
    Timed capturing;
    {
        const BusyCores busy;
        const CaptureMark recording;
        capturing = timed_finish(rt, finish_request(folder.path, "Rec", info));
    }
    clean();
    if (capturing.secs < 0) {
        state.SkipWithError(("the finish while a capture runs failed: " + capturing.error).c_str());
        return;
    }
    state.counters["pairs"] = static_cast<double>(ratios.size());
    state.counters["core_first"] = cores.empty() ? -1 : cores[0];
    state.counters["core_second"] = cores.size() < 2 ? -1 : cores[1];
    state.counters["same_steps_s"] = quantile(by_hand, 0.5);
    state.counters["finish_s"] = quantile(finishing, 0.5);
    state.counters["ratio_median"] = quantile(ratios, 0.5);
    state.counters["ratio_min"] = quantile(ratios, 0);
    state.counters["ratio_q1"] = quantile(ratios, 0.25);
    state.counters["ratio_q3"] = quantile(ratios, 0.75);
    state.counters["ratio_max"] = quantile(ratios, 1);
    state.counters["ratio_hand_first"] = quantile(hand_first, 0.5);
    state.counters["ratio_finish_first"] = quantile(finish_first, 0.5);
    state.counters["part_pictures"] = static_cast<double>(in_part.pictures);
    state.counters["part_sound_frames"] = static_cast<double>(in_part.sound);
    state.counters["pictures"] = static_cast<double>(counted.pictures);
    state.counters["sound_frames"] = static_cast<double>(counted.sound);
    state.counters["finish_capturing_s"] = capturing.secs;
}
BENCHMARK(BM_FinishBesideBusyCores)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(kBusyPairs);

// The conversion by hand that finishing's conversion of a part's pictures is held against: the
// part's first picture stream made H.264 by the encoder and settings finishing converts pictures
// with, its first sound stream copied, into an MP4 whose pictures count in 1/90000 s, as finishing
// writes a converted copy. Finishing converts the part's clean copy (its remux into an MP4); the
// plain finish makes the same copies, so the difference of the two finishes is the conversion's.
// clang-format off
const std::vector<std::string> kHandConversionSettings{
    "-map", "0:v:0", "-map", "0:a:0", "-c", "copy",
    "-c:v:0", "libx264", "-preset:v:0", "veryfast", "-crf:v:0", "20",
    "-x264-params:v:0", "repeat-headers=1", "-pix_fmt:v:0", "yuv420p",
    "-fps_mode:v:0", "passthrough", "-video_track_timescale", "90000",
    "-avoid_negative_ts", "make_zero", "-f", "mp4"};
// clang-format on

std::vector<std::string> hand_conversion_args(const fs::path& part, const fs::path& out)
{
    std::vector<std::string> args{
        "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "file:" + part.string()};
    args.insert(args.end(), kHandConversionSettings.begin(), kHandConversionSettings.end());
    args.push_back("file:" + out.string());
    return args;
}

// `secs` seconds of 640x360 test pictures at 30 a second (a keyframe each second) by `codec`'s
// fastest preset, with a tone in AAC at 48 kHz, into MPEG-TS at `out`.
bool make_small_stream(const std::string& codec, int secs, const fs::path& out)
{
    std::vector<std::string> args{"-f",       "lavfi",
                                  "-i",       "testsrc2=size=640x360:rate=30",
                                  "-f",       "lavfi",
                                  "-i",       "sine=frequency=440:sample_rate=48000",
                                  "-t",       std::to_string(secs),
                                  "-c:v",     codec,
                                  "-preset",  "ultrafast",
                                  "-g",       "30",
                                  "-pix_fmt", "yuv420p"};
    if (codec == "libx265")
        args.insert(args.end(), {"-x265-params", "log-level=error"});
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-f", "mpegts", out.string()});
    return bench::ffmpeg(std::move(args));
}

// A recording at `base` in `folder` of `edge`, `middle` and `edge` again, as its three parts.
RecordingInfo three_parts(const fs::path& folder, const std::string& base, const fs::path& edge,
                          double edge_secs, const fs::path& middle, double middle_secs)
{
    fs::create_directories(folder / (base + ".parts"));
    RecordingInfo info = new_recording_info(utc_now());
    const fs::path sources[] = {edge, middle, edge};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        Part p;
        p.index = i;
        p.file = part_file_for(base, i);
        p.video_secs = i == 2 ? middle_secs : edge_secs;
        fs::copy_file(sources[i - 1], folder / p.file);
        info.parts.push_back(std::move(p));
    }
    return info;
}

// The pairs of finishes and conversion by hand, taking turns at going first.
constexpr int kConvertingPairs = 1;
constexpr int kMiddleMinutes = 10;
constexpr int kEdgeMinutes = 6;

void BM_FinishConvertingPart(benchmark::State& state)
{
    Folder folder;
    const fs::path edge = folder.path / "edge.ts";
    const fs::path hevc_minute = folder.path / "hevc-minute.ts";
    const fs::path h264_minute = folder.path / "h264-minute.ts";
    const fs::path hevc = folder.path / "hevc.ts";
    const fs::path h264 = folder.path / "h264.ts";
    // A minute of each codec made once and copied over and over: the making stays a small part
    // of the bench.
    if (!make_small_stream("libx265", 60, hevc_minute) ||
        !make_small_stream("libx264", 60, h264_minute) ||
        !bench::concat_copies(hevc_minute, kMiddleMinutes, hevc, "mpegts") ||
        !bench::concat_copies(h264_minute, kMiddleMinutes, h264, "mpegts") ||
        !bench::concat_copies(h264_minute, kEdgeMinutes, edge, "mpegts")) {
        state.SkipWithError("ffmpeg couldn't make the parts");
        return;
    }
    const double middle_secs = 60.0 * kMiddleMinutes;
    const double edge_secs = 60.0 * kEdgeMinutes;
    const RecordingInfo converting =
        three_parts(folder.path, "Conv", edge, edge_secs, hevc, middle_secs);
    const RecordingInfo plain =
        three_parts(folder.path, "Plain", edge, edge_secs, h264, middle_secs);
    fs::remove(hevc_minute);
    fs::remove(h264_minute);
    fs::remove(h264);
    const MediaCount in_edge = count_media(edge, CountBy::Packets);
    const MediaCount in_middle = count_media(hevc, CountBy::Packets);
    if (!in_edge.read || !in_middle.read || in_middle.picture_codec != "hevc") {
        state.SkipWithError(("the middle part holds " + count_text(in_middle)).c_str());
        return;
    }
    const std::uint64_t parts_pictures = 2 * in_edge.pictures + in_middle.pictures;
    const std::uint64_t parts_sound = 2 * in_edge.sound + in_middle.sound;
    ::setenv("KAVRE_FFMPEG", "/usr/bin/ffmpeg", 1);
    ::setenv("KAVRE_FFPROBE", "/usr/bin/ffprobe", 1);
    Runtime rt(2);
    const fs::path converted_video = video_path_for(folder.path / "Conv");
    const fs::path plain_video = video_path_for(folder.path / "Plain");
    const fs::path by_hand_out = folder.path / "by-hand.mp4";
    const auto clean = [&] {
        for (const fs::path& made : {converted_video, plain_video, by_hand_out,
                                     folder.path / "Conv.jpg", folder.path / "Plain.jpg"})
            fs::remove(made);
    };

    std::vector<double> by_hand;
    std::vector<double> finish_converting;
    std::vector<double> finish_plain;
    std::vector<double> conversion;
    std::vector<double> ratios;
    std::vector<double> whole_ratios;
    std::string fault;
    for (auto _ : state) {
        const bool hand_goes_first = ratios.size() % 2 == 0;
        double hand_s = -1;
        Timed converting_finish;
        Timed plain_finish;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == hand_goes_first) {
                const auto start = std::chrono::steady_clock::now();
                if (bench::run_tool("/usr/bin/ffmpeg", hand_conversion_args(hevc, by_hand_out)))
                    hand_s = seconds_since(start);
            } else {
                converting_finish =
                    timed_finish(rt, finish_request(folder.path, "Conv", converting));
                plain_finish = timed_finish(rt, finish_request(folder.path, "Plain", plain));
            }
        }
        const std::string times = fmt::format(
            "finish {:.1f} s, the plain finish {:.1f} s, the conversion by hand {:.1f} s",
            converting_finish.secs, plain_finish.secs, hand_s);
        if (hand_s < 0 || converting_finish.secs < 0 || plain_finish.secs < 0) {
            fault = hand_s < 0                   ? "the conversion by hand failed"
                    : converting_finish.secs < 0 ? "the finish failed: " + converting_finish.error
                                                 : "the plain finish failed: " + plain_finish.error;
            fault += " (" + times + ")";
            break;
        }
        const auto [made, converted] = count_both(converted_video, by_hand_out);
        if (made.pictures < parts_pictures || made.sound < parts_sound ||
            made.picture_codec != "h264" || converted.pictures < in_middle.pictures) {
            fault = fmt::format("the finish's video holds {}, the parts {} pictures and {} sound "
                                "frames; the conversion by hand holds {} of the middle part's {} "
                                "({})",
                                count_text(made), parts_pictures, parts_sound,
                                count_text(converted), in_middle.pictures, times);
            break;
        }
        clean();
        state.SetIterationTime(converting_finish.secs);
        by_hand.push_back(hand_s);
        finish_converting.push_back(converting_finish.secs);
        finish_plain.push_back(plain_finish.secs);
        conversion.push_back(converting_finish.secs - plain_finish.secs);
        ratios.push_back(conversion.back() / hand_s);
        whole_ratios.push_back(converting_finish.secs / (plain_finish.secs + hand_s));
    }
    clean();
    if (!fault.empty()) {
        state.SkipWithError(fault.c_str());
        return;
    }
    state.counters["pairs"] = static_cast<double>(ratios.size());
    state.counters["by_hand_s"] = quantile(by_hand, 0.5);
    state.counters["finish_s"] = quantile(finish_converting, 0.5);
    state.counters["finish_plain_s"] = quantile(finish_plain, 0.5);
    state.counters["conversion_s"] = quantile(conversion, 0.5);
    state.counters["ratio"] = quantile(ratios, 0.5);
    state.counters["ratio_min"] = quantile(ratios, 0);
    state.counters["ratio_max"] = quantile(ratios, 1);
    state.counters["ratio_whole"] = quantile(whole_ratios, 0.5);
    state.counters["parts_pictures"] = static_cast<double>(parts_pictures);
    state.counters["parts_sound_frames"] = static_cast<double>(parts_sound);
}
BENCHMARK(BM_FinishConvertingPart)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(kConvertingPairs);

} // namespace

BENCHMARK_MAIN();
