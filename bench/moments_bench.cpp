// Moments of a long recording and a moment clip.
//
// - recording_moments of a 10-hour recording (1,500 sync points, two ad breaks) over a chat file
//   of 2,000,000 lines (KAVRE_MOMENTS_BENCH_LINES) drawn from the chat benchmark's seeded
//   generator (realistic messages with users, badges and emotes; some events and moderation), in
//   the page cache: wall time, beside `wc -l` of the same file ("wc_s"). Target: under 1 s.
// - The file pass on one thread beside the smallest single-pass reader of the same file (mmap;
//   per line the type, the time and the author; video time through the sync points; distinct
//   authors in 5-s bins), taking turns: CPU time, within 1.3 times.
// - The file pass in 2, 4 and 8 byte ranges beside one range, taking turns: wall time.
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
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double sys_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

// "YYYY-MM-DDTHH:MM:SS[.fff…]Z" in milliseconds since the epoch; -1 for anything else.
std::int64_t floor_time_ms(std::string_view s)
{
    if (s.size() < 20 || s[4] != '-' || s[10] != 'T')
        return -1;
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    using namespace std::chrono;
    const sys_days day{year{num(0, 4)} / month{static_cast<unsigned>(num(5, 2))} /
                       std::chrono::day{static_cast<unsigned>(num(8, 2))}};
    std::int64_t ms = duration_cast<milliseconds>(day.time_since_epoch()).count() +
                      (num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2)) * 1000LL;
    if (s[19] == '.')
        for (std::size_t i = 20, scale = 100; i < s.size() && s[i] != 'Z' && scale > 0;
             ++i, scale /= 10)
            ms += (s[i] - '0') * static_cast<std::int64_t>(scale);
    return ms;
}

// The quoted text that follows `key` in `line`, searched from `from`; empty when absent.
std::string_view floor_text_after(std::string_view line, std::string_view key, std::size_t from)
{
    const std::size_t at = line.find(key, from);
    if (at == std::string_view::npos)
        return {};
    const std::size_t begin = at + key.size();
    const std::size_t end = line.find('"', begin);
    return end == std::string_view::npos ? std::string_view{} : line.substr(begin, end - begin);
}

// The yardstick of the file pass: the smallest single-pass reader of a chat file. It maps the
// file, takes from each message line its time and author, places the time on the video through
// the sync points, and counts the distinct authors of each 5-s bin. No validation, no events,
// no words. Gives the number of messages placed and the sum of the bins' author counts.
std::pair<std::uint64_t, std::uint64_t> floor_pass(const RecordingInfo& info, const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        std::abort();
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        std::abort();
    ::madvise(map, size, MADV_SEQUENTIAL);
    const std::string_view file(static_cast<const char*>(map), size);

    const double length = *info.duration_secs;
    const std::size_t bins = static_cast<std::size_t>(length / 5) + 2;
    std::vector<std::int64_t> pdt_ms;
    for (const SyncPoint& p : info.sync_points)
        pdt_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(p.pdt.time_since_epoch())
                .count());
    std::unordered_map<std::string_view, std::uint32_t> authors;
    std::vector<std::vector<std::uint32_t>> in_bin(bins);
    std::uint64_t messages = 0;
    std::size_t cursor = 0;
    for (std::size_t at = 0; at < size;) {
        const auto* nl = static_cast<const char*>(std::memchr(file.data() + at, '\n', size - at));
        const std::size_t end = nl ? static_cast<std::size_t>(nl - file.data()) : size;
        const std::string_view line = file.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(R"({"type":"msg")"))
            continue;
        const std::int64_t t = floor_time_ms(floor_text_after(line, R"("ts":")", 13));
        if (t < 0 || t < pdt_ms.front())
            continue;
        while (cursor > 0 && pdt_ms[cursor] > t)
            --cursor;
        while (cursor + 1 < pdt_ms.size() && pdt_ms[cursor + 1] <= t)
            ++cursor;
        const double video =
            info.sync_points[cursor].video_secs + static_cast<double>(t - pdt_ms[cursor]) / 1000.0;
        if (video > length)
            continue;
        const std::size_t user = line.find(R"("user":{"id":)", 60);
        if (user == std::string_view::npos)
            continue;
        std::string_view author = line[user + 14] == '"'
                                      ? floor_text_after(line, "\"", user + 14)
                                      : floor_text_after(line, R"("login":")", user);
        const auto id =
            authors.try_emplace(author, static_cast<std::uint32_t>(authors.size())).first->second;
        in_bin[std::min(static_cast<std::size_t>(video / 5), bins - 1)].push_back(id);
        ++messages;
    }
    std::uint64_t counted = 0;
    for (auto& ids : in_bin) {
        std::sort(ids.begin(), ids.end());
        counted += static_cast<std::uint64_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    }
    ::munmap(map, size);
    return {messages, counted};
}

// The program's file pass on one thread and the single-pass yardstick, taking turns, in CPU
// time.
void BM_FindMomentsBesideFloor(benchmark::State& state)
{
    Data& d = data();
    const fs::path chat = d.big.string() + ".chat.jsonl";
    (void)wc_seconds(chat);
    const RecordingInfo info = ten_hours();
    std::vector<double> pass_cpu, floor_cpu, pass_sys, floor_sys;
    std::uint64_t pass_messages = 0, floor_messages = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        double sys = sys_seconds();
        const auto counted = floor_pass(info, chat);
        floor_cpu.push_back(cpu_seconds() - start);
        floor_sys.push_back(sys_seconds() - sys);
        floor_messages = counted.first;
        benchmark::DoNotOptimize(counted.second);

        start = cpu_seconds();
        sys = sys_seconds();
        auto found = find_moments_in_file(info, chat, 1);
        pass_cpu.push_back(cpu_seconds() - start);
        pass_sys.push_back(sys_seconds() - sys);
        if (!found)
            std::abort();
        pass_messages = found->messages;
    }
    state.counters["pass_cpu_s"] = median(pass_cpu);
    state.counters["floor_cpu_s"] = median(floor_cpu);
    state.counters["ratio"] = median(pass_cpu) / median(floor_cpu);
    state.counters["pass_sys_s"] = median(pass_sys);
    state.counters["floor_sys_s"] = median(floor_sys);
    state.counters["pass_messages"] = static_cast<double>(pass_messages);
    state.counters["floor_messages"] = static_cast<double>(floor_messages);
}
BENCHMARK(BM_FindMomentsBesideFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

// The file pass in `range(0)` byte ranges and in one, taking turns, in wall time. Worth its
// threads only where the ranges finish sooner on free cores.
void BM_RangesBesideOneRange(benchmark::State& state)
{
    Data& d = data();
    const fs::path chat = d.big.string() + ".chat.jsonl";
    (void)wc_seconds(chat);
    const RecordingInfo info = ten_hours();
    const auto ranges = static_cast<unsigned>(state.range(0));
    std::vector<double> one, many;
    for (auto _ : state) {
        for (unsigned k : {1u, ranges}) {
            const auto start = Clock::now();
            auto found = find_moments_in_file(info, chat, k);
            (k == 1 ? one : many).push_back(seconds_since(start));
            if (!found)
                std::abort();
        }
    }
    state.counters["one_range_s"] = median(one);
    state.counters["ranges_s"] = median(many);
    state.counters["ratio"] = median(many) / median(one);
}
BENCHMARK(BM_RangesBesideOneRange)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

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
