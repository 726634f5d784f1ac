// Moments of a long recording and a moment clip.
//
// - recording_moments of a 10-hour recording (1,500 sync points, two ad breaks) over a chat file
//   of 2,000,000 lines (KAVRE_MOMENTS_BENCH_LINES) drawn from the chat benchmark's seeded
//   generator (realistic messages with users, badges and emotes; some events and moderation), in
//   the page cache: wall time, beside `wc -l` of the same file ("wc_s"). Target: under 1 s.
// - Peak resident size of a child process that runs only moments_task, over that file and over
//   a tenth of it with the same length and author pool: the difference stays within 32 MB.
// - save_moment_clip of 10 minutes from a 3-hour MP4, beside the same `ffmpeg -ss … -c copy`
//   run by hand, taking turns: within 1.2 times.

#include "app/async.hpp"
#include "app/settings.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "chat/chat_file.hpp"
#include "chat_lines_gen.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "moments/moments.hpp"
#include "support/cut_media.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kHours = 10;
constexpr std::size_t kPool = 1000; // distinct lines, and so about as many authors

std::size_t line_count()
{
    const char* n = std::getenv("KAVRE_MOMENTS_BENCH_LINES");
    return n ? std::strtoull(n, nullptr, 10) : 2'000'000;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void set_time(ChatLine& line, UtcTime t)
{
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, chat::Message> || std::is_same_v<T, chat::Event> ||
                          std::is_same_v<T, chat::Moderation>) {
                v.ts = t;
                v.recv = t;
            }
        },
        line);
}

const UtcTime kStart{std::chrono::seconds{1'800'000'000}};

// 10 hours of video; a sync point every 24 s; two 90-s ad breaks left out of the video.
RecordingInfo ten_hours()
{
    RecordingInfo info;
    info.id = "bench";
    info.status = RecordingStatus::Done;
    info.platform = "twitch";
    info.channel = "bench";
    info.quality = "best";
    info.record_started_at = kStart;
    info.duration_secs = kHours * 3600;
    double skipped = 0;
    for (int i = 0; i < 1500; ++i) {
        const double video = i * 24.0;
        if (i == 500 || i == 1000)
            skipped += 90;
        const UtcTime t =
            kStart + std::chrono::milliseconds(static_cast<std::int64_t>((video + skipped) * 1000));
        info.sync_points.push_back({video, t, t});
    }
    return info;
}

// A recording in `dir` named `name` with `lines` chat lines spread over the 10 hours, and a few
// bursts so that there are moments to find.
fs::path write_recording(const fs::path& dir, const std::string& name, std::size_t lines)
{
    std::mt19937_64 rng(20261213);
    std::vector<std::string> pool_text;
    std::vector<ChatLine> pool;
    for (std::size_t i = 0; i < kPool; ++i)
        pool.push_back(bench::make_chat_line(rng, i, UtcTime{}, false));
    const fs::path base = dir / name;
    const RecordingInfo info = ten_hours();
    if (!write_recording_info(fs::path(base.string() + ".json"), info))
        std::abort();
    std::ofstream out(base.string() + ".chat.jsonl", std::ios::binary | std::ios::trunc);
    out << serialize_chat_line(
        chat::Header{"kavre.chat", 1, "twitch", "bench", std::nullopt, "bench", kStart});
    // Lines in arrival order, a few seconds of disorder in their times. Every 40 minutes comes a
    // 10-second rush, eight times as dense, of fans from a pool of their own.
    const double step_ms = kHours * 3600 * 1000 / static_cast<double>(lines);
    double t_ms = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        const bool rush =
            std::fmod(t_ms, 2'400'000) >= 1'200'000 && std::fmod(t_ms, 2'400'000) < 1'210'000;
        t_ms += rush ? step_ms / 8 : step_ms;
        const double ms = t_ms + static_cast<double>(rng() % 4000) - 2000.0;
        ChatLine line = pool[i % kPool];
        if (auto* m = std::get_if<chat::Message>(&line); m && rush)
            m->user.id = fmt::format("fan{}", rng() % 5000);
        set_time(line, kStart + std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
        out << serialize_chat_line(line);
    }
    return base;
}

struct Data {
    fs::path dir;
    fs::path big;
    fs::path small;
    Data()
    {
        std::string pattern = (fs::temp_directory_path() / "kavre-moments-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        big = write_recording(dir, "big", line_count());
        small = write_recording(dir, "small", line_count() / 10);
    }
    ~Data()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Data& data()
{
    static Data d;
    return d;
}

double wc_seconds(const fs::path& path)
{
    const auto start = Clock::now();
    const std::string command = "wc -l < '" + path.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0)
        return -1;
    return seconds_since(start);
}

Settings settings_for(const fs::path& folder)
{
    Settings s = settings_default();
    s.save_folder = folder;
    s.library_folders.clear();
    return s;
}

void BM_RecordingMoments(benchmark::State& state)
{
    Data& d = data();
    const fs::path chat = d.big.string() + ".chat.jsonl";
    (void)wc_seconds(chat); // into the page cache
    Runtime rt{1};
    for (auto _ : state) {
        auto answer =
            bench::run_task(rt.executor(), recording_moments(settings_for(d.dir), "bench"));
        if (!answer)
            std::abort();
        benchmark::DoNotOptimize(answer->data());
    }
    auto direct = moments_task(ten_hours(), d.big.string() + ".json");
    if (!direct)
        std::abort();
    const std::size_t moments = direct->moments.size();
    const std::uint64_t messages = direct->messages;
    state.counters["lines"] = static_cast<double>(line_count());
    state.counters["file_mb"] = static_cast<double>(fs::file_size(chat)) / 1e6;
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["moments"] = static_cast<double>(moments);
    state.counters["wc_s"] = wc_seconds(chat);
}
BENCHMARK(BM_RecordingMoments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The file pass alone on 1, 4 and 8 threads: the first is the pass's CPU cost.
void BM_FindMomentsInFile(benchmark::State& state)
{
    Data& d = data();
    const fs::path chat = d.big.string() + ".chat.jsonl";
    (void)wc_seconds(chat);
    const RecordingInfo info = ten_hours();
    for (auto _ : state) {
        auto found = find_moments_in_file(info, chat, static_cast<unsigned>(state.range(0)));
        if (!found)
            std::abort();
        benchmark::DoNotOptimize(found->messages);
    }
    state.counters["wc_s"] = wc_seconds(chat);
}
BENCHMARK(BM_FindMomentsInFile)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The peak resident size of a child that runs only moments_task over `base`'s files.
double peak_mb_of_moments(const fs::path& base)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto found = moments_task(ten_hours(), base.string() + ".json");
        ::_exit(found ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_MomentsPeakMemory(benchmark::State& state)
{
    Data& d = data();
    double big = 0, small = 0;
    for (auto _ : state) {
        small = peak_mb_of_moments(d.small);
        big = peak_mb_of_moments(d.big);
    }
    state.counters["peak_mb_tenth"] = small;
    state.counters["peak_mb_full"] = big;
    state.counters["growth_mb"] = big - small;
}
BENCHMARK(BM_MomentsPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 3-hour MP4: ten minutes of 640x360 H.264 with 2-s keyframes and AAC, looped by stream copy.
void BM_SaveMomentClip(benchmark::State& state)
{
    Data& d = data();
    const fs::path folder = d.dir / "clips";
    fs::create_directories(folder);
    const fs::path ten = folder / "ten.mp4";
    const fs::path base = folder / "Three hours";
    std::vector<std::string> make_ten =
        test::lavfi_stream_args("testsrc2=size=640x360:rate=30", "600", "1500k");
    make_ten.insert(make_ten.end(), {"-pix_fmt", "yuv420p", ten.string()});
    if (!bench::ffmpeg(std::move(make_ten)) ||
        !bench::ffmpeg({"-stream_loop", "17", "-i", ten.string(), "-c", "copy", "-movflags",
                        "+faststart", video_path_for(base).string()})) {
        state.SkipWithError("ffmpeg couldn't make the video");
        return;
    }
    fs::remove(ten);
    RecordingInfo info = ten_hours();
    info.id = "three-hours";
    info.duration_secs = 3 * 3600;
    info.files.video = "Three hours.mp4";
    if (!write_recording_info(fs::path(base.string() + ".json"), info))
        std::abort();
    const fs::path tools = bench::debian_tools(folder / "tools");
    Runtime rt{1};
    double by_hand = 0, command = 0;
    for (auto _ : state) {
        const fs::path hand_out = folder / "by hand.mp4";
        auto start = Clock::now();
        if (!bench::ffmpeg({"-ss", "5400.000", "-i", video_path_for(base).string(), "-t", "600.000",
                            "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts",
                            "make_zero", "-movflags", "+faststart", "-f", "mp4",
                            hand_out.string()}))
            std::abort();
        by_hand += seconds_since(start);
        fs::remove(hand_out);

        start = Clock::now();
        auto saved = bench::run_task(rt.executor(), save_moment_clip(settings_for(folder), tools,
                                                                     "three-hours", 5400, 6000));
        if (!saved)
            std::abort();
        command += seconds_since(start);
        state.SetIterationTime(seconds_since(start));
        fs::remove(folder / "Three hours (clip 1-30-00).mp4");
    }
    state.counters["by_hand_s"] = by_hand / static_cast<double>(state.iterations());
    state.counters["command_s"] = command / static_cast<double>(state.iterations());
    state.counters["ratio"] = command / by_hand;
}
BENCHMARK(BM_SaveMomentClip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
