// Cuts beside ffmpeg run by hand: a fast cut of 10 minutes out of a 3-hour H.264 recording (and
// the median ratio of 20 such pairs), an exact cut of an HEVC span (re-encoded whole) and of an
// H.264 span beside one stream copy, exact cuts of 2-minute and 1-hour 720p work files beside the
// same cut by hand (the span copied, its edges re-encoded; CPU of the children too), and a 1-hour
// window fetched from a 3-hour VOD of 2-s segments served on 127.0.0.1. The media is made once
// in the build folder (bench-media/).

#include "app/async.hpp"
#include "app/process.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/save_cut.hpp"
#include "cuts/window_fetch.hpp"
#include "support/cut_media.hpp"
#include "support/local_http_server.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/resource.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

const fs::path& media_dir()
{
    static const fs::path dir = fs::path(KAVRE_BINARY_DIR) / "bench-media";
    return dir;
}

using bench::ffmpeg;

// Made once: 10 minutes encoded from lavfi, 18 copies joined by stream copy; a 3-minute HEVC
// file; the 3-hour recording as an HLS VOD of 2-s segments.
bool ensure_media()
{
    static const bool ok = [] {
        const fs::path d = media_dir();
        fs::create_directories(d);
        if (fs::exists(d / "ready"))
            return true;
        std::vector<std::string> ten =
            test::lavfi_stream_args("testsrc2=size=640x360:rate=30", "600", "500k");
        ten.insert(ten.end(), {"-f", "mpegts", (d / "ten.ts").string()});
        if (!ffmpeg(std::move(ten)))
            return false;
        if (!bench::concat_copies(d / "ten.ts", 18, d / "three-hours.mkv", "matroska"))
            return false;
        if (!ffmpeg({"-i", (d / "ten.ts").string(), "-t", "180", "-c:v", "libx265", "-preset",
                     "ultrafast", "-x265-params", "log-level=error", "-c:a", "copy", "-f",
                     "matroska", (d / "hevc.mkv").string()}))
            return false;
        fs::create_directories(d / "vod");
        if (!ffmpeg({"-i", (d / "three-hours.mkv").string(), "-c", "copy", "-f", "hls", "-hls_time",
                     "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
                     (d / "vod" / "seg%05d.ts").string(), (d / "vod" / "index.m3u8").string()}))
            return false;
        std::ofstream(d / "ready") << "1";
        return true;
    }();
    return ok;
}

// The tools folder: Debian's ffmpeg and ffprobe through the environment overrides.
fs::path tools()
{
    return bench::debian_tools(media_dir() / "tools");
}

// Seconds of CPU (user and system) of the children waited for so far, plus this process's own:
// the cut's work in the program (moving the index, writing lists) counts too.
double cut_cpu()
{
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double total = 0;
    for (int who : {RUSAGE_CHILDREN, RUSAGE_SELF}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += secs(usage.ru_utime) + secs(usage.ru_stime);
    }
    return total;
}

void cut_with_save_cut(benchmark::State& state, const fs::path& source, double start, double end,
                       CutMode mode)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    const fs::path target = media_dir() / "cut.mp4";
    for (auto _ : state) {
        auto saved =
            bench::run_task(rt.executor(), save_cut(tools(), source, target, {}, start, end, mode));
        if (!saved.ok())
            state.SkipWithError(saved.error().full_text().c_str());
    }
    fs::remove(target);
}

void by_hand(benchmark::State& state, std::vector<std::string> args)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    for (auto _ : state) {
        if (!ffmpeg(args))
            state.SkipWithError("ffmpeg failed");
    }
    fs::remove(media_dir() / "hand.mp4");
}

void BM_FastCut_SaveCut(benchmark::State& state)
{
    cut_with_save_cut(state, media_dir() / "three-hours.mkv", 5400, 6000, CutMode::Fast);
}
// The plain copy of the fast cut's span.
std::vector<std::string> fast_span_copy_args()
{
    return {
        "-ss",  "5400.000", "-i",  (media_dir() / "three-hours.mkv").string(), "-t", "600", "-c",
        "copy", "-f",       "mp4", (media_dir() / "hand.mp4").string()};
}
void BM_FastCut_ByHand(benchmark::State& state)
{
    by_hand(state, fast_span_copy_args());
}
BENCHMARK(BM_FastCut_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FastCut_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FastCut_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FastCut_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The wall-clock seconds and the CPU seconds (cut_cpu) that `run` takes.
struct Spent {
    double wall = 0;
    double cpu = 0;
};
template <class Run> Spent spent_on(Run&& run)
{
    const double cpu = cut_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            cut_cpu() - cpu};
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// The fast cut beside a plain "ffmpeg -c copy" of the same span (BM_FastCut_ByHand's), as 20
// pairs run one after the other, the pair's order switching each time, so that a busy moment of
// the machine weighs on both: the medians of the pairs' ratios of wall-clock and of CPU time
// (the program's and its children's), and of each side's own times.
void BM_FastCut_AgainstCopy(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    constexpr int kPairs = 20;
    Runtime rt(2);
    const fs::path source = media_dir() / "three-hours.mkv";
    const fs::path target = media_dir() / "cut.mp4";
    const std::vector<std::string> copy = fast_span_copy_args();
    auto cut = [&] {
        auto saved = bench::run_task(
            rt.executor(), save_cut(tools(), source, target, {}, 5400, 6000, CutMode::Fast));
        if (!saved.ok())
            state.SkipWithError(saved.error().full_text().c_str());
    };
    auto by_hand = [&] {
        if (!ffmpeg(copy))
            state.SkipWithError("ffmpeg failed");
    };
    for (auto _ : state) {
        std::vector<double> wall, cpu, cut_wall, cut_cpu_s, copy_wall, copy_cpu;
        for (int i = 0; i < kPairs; ++i) {
            Spent a;
            Spent b;
            if (i % 2 == 0) {
                a = spent_on(cut);
                b = spent_on(by_hand);
            } else {
                b = spent_on(by_hand);
                a = spent_on(cut);
            }
            wall.push_back(a.wall / b.wall);
            cpu.push_back(a.cpu / b.cpu);
            cut_wall.push_back(a.wall);
            cut_cpu_s.push_back(a.cpu);
            copy_wall.push_back(b.wall);
            copy_cpu.push_back(b.cpu);
        }
        state.counters["wall_ratio"] = median_of(wall);
        state.counters["cpu_ratio"] = median_of(cpu);
        state.counters["cut_wall_s"] = median_of(cut_wall);
        state.counters["cut_cpu_s"] = median_of(cut_cpu_s);
        state.counters["copy_wall_s"] = median_of(copy_wall);
        state.counters["copy_cpu_s"] = median_of(copy_cpu);
    }
    fs::remove(target);
    fs::remove(media_dir() / "hand.mp4");
}
BENCHMARK(BM_FastCut_AgainstCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ExactHevc_SaveCut(benchmark::State& state)
{
    cut_with_save_cut(state, media_dir() / "hevc.mkv", 30.3, 150.3, CutMode::Exact);
}
// The same span re-encoded with the encoder, rate and "-r" save_cut chooses.
void BM_ExactHevc_ByHand(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    const fs::path source = media_dir() / "hevc.mkv";
    auto probe = bench::run_task(rt.executor(), probe_media(tools(), source));
    auto encoder = bench::run_task(rt.executor(),
                                   h264_encoder_args("/usr/bin/ffmpeg", reencode_bit_rate(*probe)));
    std::vector<std::string> args{"-ss",     "30.300", "-i",   source.string(), "-t",
                                  "120.000", "-map",   "0:v?", "-map",          "0:a?"};
    args.insert(args.end(), encoder->begin(), encoder->end());
    args.insert(args.end(), {"-r", "30/1", "-c:a", "aac", "-b:a", "192k", "-f", "mp4",
                             (media_dir() / "hand.mp4").string()});
    by_hand(state, args);
}
void BM_ExactH264_SaveCut(benchmark::State& state)
{
    cut_with_save_cut(state, media_dir() / "three-hours.mkv", 5430.3, 5550.3, CutMode::Exact);
}
void BM_H264Span_CopyByHand(benchmark::State& state)
{
    by_hand(state, {"-ss", "5430.300", "-i", (media_dir() / "three-hours.mkv").string(), "-t",
                    "120", "-c", "copy", "-f", "mp4", (media_dir() / "hand.mp4").string()});
}
BENCHMARK(BM_ExactHevc_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExactHevc_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExactH264_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_H264Span_CopyByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Work files as the window fetch writes a broadcast: 720p30 H.264 with B-frames and a keyframe
// every 2 s, served as MPEG-TS and copied into Matroska. 10 minutes are encoded once (x264's
// veryfast preset); the 2-minute file is its start, the 1-hour file 6 copies joined.
bool ensure_work_files()
{
    static const bool ok = [] {
        const fs::path d = media_dir() / "work720";
        fs::create_directories(d);
        if (fs::exists(d / "ready"))
            return true;
        // clang-format off
        if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                     "-t", "600", "-map", "0:v", "-map", "1:a",
                     "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "60",
                     "-keyint_min", "60", "-sc_threshold", "0", "-b:v", "3000k",
                     "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", (d / "ten.ts").string()}))
            return false;
        // clang-format on
        if (!bench::concat_copies(d / "ten.ts", 6, d / "hour.ts", "mpegts"))
            return false;
        auto as_fetched = [&](const fs::path& from, const std::string& secs, const fs::path& to) {
            return ffmpeg({"-i", from.string(), "-t", secs, "-map", "0:v?", "-map", "0:a?", "-c",
                           "copy", "-avoid_negative_ts", "make_zero", "-f", "matroska",
                           to.string()});
        };
        if (!as_fetched(d / "ten.ts", "120", d / "two-minutes.mkv") ||
            !as_fetched(d / "hour.ts", "3600", d / "hour.mkv"))
            return false;
        fs::remove(d / "hour.ts");
        std::ofstream(d / "ready") << "1";
        return true;
    }();
    return ok;
}

// Keyframe times of a file's video between `from` and `to`, read by hand from packet flags.
std::vector<double> keyframes_between(const fs::path& file, double from, double to)
{
    Command cmd("/usr/bin/ffprobe",
                {"-v", "error", "-select_streams", "v:0", "-read_intervals",
                 std::to_string(from) + "%" + std::to_string(to), "-show_entries",
                 "packet=pts_time,flags", "-of", "csv=p=0", file.string()});
    auto out = run_output_blocking(std::move(cmd));
    std::vector<double> keys;
    if (!out)
        return keys;
    for (const VideoPacket& p : parse_packet_lines(out->out))
        if (p.key && p.time >= from && p.time <= to)
            keys.push_back(p.time);
    return keys;
}

// The exact cuts keep all but this much (seconds) at each end of a work file.
constexpr double kWorkEdge = 10.3;

// The work file `name`, made first when needed; none, with the benchmark skipped, when it can't
// be.
std::optional<fs::path> work_file(benchmark::State& state, const std::string& name)
{
    if (!ensure_work_files()) {
        state.SkipWithError("couldn't make the media");
        return std::nullopt;
    }
    return media_dir() / "work720" / name;
}

// An exact cut of a work file with save_cut.
void exact_work_save_cut(benchmark::State& state, const std::string& name, double length)
{
    const auto source = work_file(state, name);
    if (!source)
        return;
    Runtime rt(2);
    const fs::path target = media_dir() / "cut.mp4";
    double cpu = 0;
    for (auto _ : state) {
        const double before = cut_cpu();
        auto saved =
            bench::run_task(rt.executor(), save_cut(tools(), *source, target, {}, kWorkEdge,
                                                    length - kWorkEdge, CutMode::Exact));
        cpu += cut_cpu() - before;
        if (!saved.ok())
            state.SkipWithError(saved.error().full_text().c_str());
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    fs::remove(target);
}

// The same cut by hand: the span copied into an MP4, and the two partial groups of pictures at
// its edges re-encoded with the encoder, rate and "-r" save_cut chooses.
void exact_work_by_hand(benchmark::State& state, const std::string& name, double length)
{
    const auto found = work_file(state, name);
    if (!found)
        return;
    const fs::path source = *found;
    Runtime rt(2);
    const double start = kWorkEdge;
    const double end = length - kWorkEdge;
    const std::vector<double> after_start = keyframes_between(source, start, start + 4);
    const std::vector<double> before_end = keyframes_between(source, end - 4, end);
    auto probe = bench::run_task(rt.executor(), probe_media(tools(), source));
    auto encoder = bench::run_task(
        rt.executor(), h264_encoder_args("/usr/bin/ffmpeg", probe ? reencode_bit_rate(*probe)
                                                                  : std::string("6000000")));
    if (after_start.empty() || before_end.empty() || !encoder) {
        state.SkipWithError("couldn't find the keyframes or the encoder");
        return;
    }
    auto edge = [&](double from, double to, const std::string& out) {
        std::vector<std::string> args{
            "-ss",  secs3(from), "-i",   source.string(), "-t", secs3(to - from),
            "-map", "0:v?",      "-map", "0:a?"};
        args.insert(args.end(), encoder->begin(), encoder->end());
        args.insert(args.end(), {"-r", "30/1", "-c:a", "aac", "-b:a", "192k", "-f", "mpegts",
                                 (media_dir() / out).string()});
        return args;
    };
    const std::vector<std::vector<std::string>> runs = {
        {"-ss", secs3(start), "-i", source.string(), "-t", secs3(end - start), "-map", "0:v?",
         "-map", "0:a?", "-c", "copy", "-f", "mp4", (media_dir() / "hand.mp4").string()},
        edge(start, after_start.front(), "head.ts"),
        edge(before_end.back(), end, "tail.ts"),
    };
    double cpu = 0;
    for (auto _ : state) {
        const double before = cut_cpu();
        for (const auto& args : runs)
            if (!ffmpeg(args))
                state.SkipWithError("ffmpeg failed");
        cpu += cut_cpu() - before;
    }
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    for (const char* out : {"hand.mp4", "head.ts", "tail.ts"})
        fs::remove(media_dir() / out);
}

void BM_ExactTwoMinutes_SaveCut(benchmark::State& state)
{
    exact_work_save_cut(state, "two-minutes.mkv", 120);
}
void BM_ExactTwoMinutes_ByHand(benchmark::State& state)
{
    exact_work_by_hand(state, "two-minutes.mkv", 120);
}
void BM_ExactHour_SaveCut(benchmark::State& state)
{
    exact_work_save_cut(state, "hour.mkv", 3600);
}
void BM_ExactHour_ByHand(benchmark::State& state)
{
    exact_work_by_hand(state, "hour.mkv", 3600);
}
BENCHMARK(BM_ExactTwoMinutes_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExactTwoMinutes_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExactTwoMinutes_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExactTwoMinutes_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExactHour_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExactHour_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExactHour_SaveCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExactHour_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

test::LocalHttpServer& vod_server()
{
    static auto* server = [] {
        auto* s = new test::LocalHttpServer;
        s->serve_folder("/", media_dir() / "vod");
        return s;
    }();
    return *server;
}

void BM_FetchHour_FetchWindow(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    const fs::path work = media_dir() / "work.mkv";
    for (auto _ : state) {
        auto got = bench::run_task(
            rt.executor(),
            fetch_window(tools(), HlsMedia{vod_server().url("/index.m3u8")}, work, {}, 3600, 7200));
        if (!got.ok())
            state.SkipWithError(got.error().full_text().c_str());
    }
    fs::remove(work);
}
void BM_FetchHour_FfmpegFromRemote(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    std::vector<std::string> args{
        "-ss",  "3600", "-i",       vod_server().url("/index.m3u8"),    "-t", "3600", "-c",
        "copy", "-f",   "matroska", (media_dir() / "hand.mkv").string()};
    for (auto _ : state) {
        if (!ffmpeg(args))
            state.SkipWithError("ffmpeg failed");
    }
    fs::remove(media_dir() / "hand.mkv");
}
BENCHMARK(BM_FetchHour_FetchWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchHour_FfmpegFromRemote)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_FetchHour_FetchWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchHour_FfmpegFromRemote)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
} // namespace kavre

BENCHMARK_MAIN();
