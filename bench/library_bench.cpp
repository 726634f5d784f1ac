// The library listing and auto-delete at the size of a large library: 2,000 recordings of
// about 50 KB of information file each, spread over three roots.
//
// - A first listing (nothing cached) reads at least 300 MB/s of JSON.
// - A repeated listing with nothing changed stays under 50 ms: every listing of get_state,
//   trash, set_keep, the moments view and auto-delete reuses the parsed files.
// - An auto-delete pass that moves 300 of them reads each moved file once more, not the whole
//   library once per move: it checks each moved file again and parses none that are unchanged
//   ("parses_per_item").
//
// - finish_recording of 20 parts of 100 MB made by Debian's ffmpeg takes at most 1.5 times as
//   long as `cat` of the same bytes into one file plus one ffmpeg stream-copy remux of it (the
//   disk-bound floor; both measured in the same iteration, "ratio"), and reports progress at
//   least once a second ("max_progress_gap_s").
// - finish_recording of one 720p30 part of 1 or 10 minutes, in one-second segments whose
//   continuity counters restart, takes at most 1.2 times as long as the same steps by hand, one
//   after the other: the remux with the index in front, the probe and the thumbnail
//   ("ratio_same_steps"), with its own count of the part's pictures and its flush of the video
//   to the disk included, and its video holds every picture of the part ("pictures_lost" 0).
//   "flush_s" is what an fsync of the remux made by hand costs on its own, just after it is
//   written: the flush finishing adds, which it runs beside its check. "count_s" is the count
//   of the part's pictures alone (which finishing runs beside its remux), "count_cpu_s" the CPU
//   it takes in ffprobe and in this process, "count_reader_cpu_s" this process's share: its own
//   count of the part's packets and the reading of ffprobe's lines. "cpu_ratio_same_steps"
//   holds the whole finish's CPU (this process and its children) against the same steps' by
//   hand: at most 1.25.
// - The count of a hostile part of tightly packed tiny sound frames holds a few lines whatever
//   the part's size: ffprobe's memory and this process's stay flat ("ffprobe_max_rss_mb",
//   "ours_peak_rss_mb").
//
// The files are dated a day back, as a library's files are; files modified within the last two
// seconds are always read afresh (see info_cache.hpp).

#include "app/files.hpp"
#include "app/process.hpp"
#include "app/settings.hpp"
#include "bench_media.hpp"
#include "finish_steps.hpp"
#include "finishing/finishing.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/auto_delete.hpp"
#include "library/info_cache.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using bench::finish_and_wait;
using bench::Folder;
using bench::make_test_stream;
using bench::run_tool;
using bench::same_steps_by_hand;
using bench::seconds_since;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRecordings = 2000;
constexpr int kSelected = 300;

// A record of `sync_points` points (about 120 bytes each) and four parts.
RecordingInfo record(int n, int sync_points, UtcTime started)
{
    RecordingInfo info = new_recording_info(started);
    info.status = RecordingStatus::Done;
    info.platform = "twitch";
    info.channel = "streamer" + std::to_string(n % 40);
    info.channel_display = "Streamer " + std::to_string(n % 40);
    info.url = "https://www.twitch.tv/" + info.channel;
    info.title = "Long stream number " + std::to_string(n) + " \xE2\x80\x94 playing games";
    info.quality = "best";
    info.record_ended_at = started + std::chrono::hours(3);
    info.duration_secs = 10800.25;
    info.size_bytes = 4'000'000'000;
    info.sync_clock = std::string(kSyncClockProgramDateTime);
    const std::string base = "rec" + std::to_string(n);
    info.files.video = base + ".mp4";
    for (std::uint32_t i = 1; i <= 4; ++i) {
        Part p;
        p.index = i;
        p.file = part_file_for(base, i);
        p.started_at = started + seconds(2700 * (i - 1));
        p.ended_at = p.started_at + seconds(2690);
        p.video_secs = 2690.5;
        p.bytes = 1'000'000'000;
        p.video_offset_secs = 2690.5 * (i - 1);
        p.end_reason = "stream_ended";
        info.parts.push_back(std::move(p));
    }
    for (int i = 0; i < sync_points; ++i) {
        const double v = i * 10.0137;
        const auto wall = started + milliseconds(static_cast<long long>(v * 1000) + 123);
        info.sync_points.push_back(SyncPoint{v, wall - milliseconds(1766), wall});
    }
    return info;
}

void set_old_mtime(const fs::path& path)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86'400, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// 2,000 recordings over three roots, info files from about 20 KB to 80 KB; the first
// `old_ones` are two years old, the rest a day old. Returns the JSON bytes written.
std::uint64_t make_library(const Folder& folder, Settings& settings, int old_ones)
{
    settings.save_folder = folder.path / "save";
    settings.library_folders = {folder.path / "more1", folder.path / "more2"};
    const fs::path roots[3] = {settings.save_folder, settings.library_folders[0],
                               settings.library_folders[1]};
    const UtcTime now = utc_now();
    std::uint64_t bytes = 0;
    for (int n = 0; n < kRecordings; ++n) {
        const UtcTime started =
            now - (n < old_ones ? std::chrono::hours(24 * 730 - n) : std::chrono::hours(24 + n));
        const std::string text = recording_info_text(record(n, 160 + (n * 37) % 500, started));
        const fs::path dir = roots[n % 3] / ("Streamer " + std::to_string(n % 40));
        const fs::path path = dir / ("rec" + std::to_string(n) + ".json");
        if (!write_file_atomically_unsynced(path, text))
            return 0;
        int fd = ::open((dir / ("rec" + std::to_string(n) + ".mp4")).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)::ftruncate(fd, 4'000'000'000);
            ::close(fd);
        }
        set_old_mtime(path);
        bytes += text.size();
    }
    return bytes;
}

void BM_ListLibraryFirst(benchmark::State& state)
{
    Folder folder;
    Settings settings;
    const std::uint64_t bytes = make_library(folder, settings, 0);
    for (auto _ : state) {
        clear_info_cache();
        auto entries = list_library(settings);
        if (entries.size() != kRecordings)
            state.SkipWithError("listing incomplete");
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["json_kb_per_file"] = static_cast<double>(bytes) / kRecordings / 1000;
}
BENCHMARK(BM_ListLibraryFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListLibraryUnchanged(benchmark::State& state)
{
    Folder folder;
    Settings settings;
    make_library(folder, settings, 0);
    clear_info_cache();
    (void)list_library(settings);
    const auto parses = info_cache_stats().parses;
    for (auto _ : state) {
        auto entries = list_library(settings);
        if (entries.size() != kRecordings)
            state.SkipWithError("listing incomplete");
        benchmark::DoNotOptimize(entries);
    }
    state.counters["parses"] = static_cast<double>(info_cache_stats().parses - parses);
}
BENCHMARK(BM_ListLibraryUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass with an age rule that selects the 300 oldest of 2,000; the library is rebuilt
// (untimed) before every pass.
void BM_AutoDeletePass(benchmark::State& state)
{
    Folder folder;
    ::setenv("HOME", folder.path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path / "share").c_str(), 1);
    ::setenv("KAVRE_DATA_DIR", (folder.path / "data").c_str(), 1);
    // The pass logs two lines per recording; keep them off the benchmark's output.
    const int saved_stderr = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    double parses_per_item = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(folder.path / "save", ec);
        fs::remove_all(folder.path / "more1", ec);
        fs::remove_all(folder.path / "more2", ec);
        fs::remove_all(folder.path / "share", ec);
        Settings settings;
        make_library(folder, settings, kSelected);
        settings.auto_delete =
            AutoDelete{.enabled = true, .max_age_days = 365, .max_total_gb = std::nullopt};
        clear_info_cache();
        (void)list_library(settings); // the listings before it (get_state) warmed the cache
        const auto before = info_cache_stats().parses;
        ::dup2(null_fd, 2);
        state.ResumeTiming();

        const auto outcome = run_auto_delete(settings, {}, utc_now());

        state.PauseTiming();
        ::dup2(saved_stderr, 2);
        if (outcome.moved != kSelected)
            state.SkipWithError("the pass moved the wrong number of recordings");
        parses_per_item = static_cast<double>(info_cache_stats().parses - before) / kSelected;
        state.ResumeTiming();
    }
    ::close(null_fd);
    ::close(saved_stderr);
    state.counters["parses_per_item"] = parses_per_item;
}
BENCHMARK(BM_AutoDeletePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::vector<std::string> remux_arguments(const fs::path& in, const fs::path& out)
{
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i"};
    args.push_back(in.string());
    args.insert(args.end(), {"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts",
                             "make_zero", "-movflags", "+faststart", "-f", "mp4"});
    args.push_back(out.string());
    return args;
}

// 20 parts of about 100 MB: one minute of 720p30 video at 13 Mbit/s with sound, made once and
// copied.
void BM_FinishTwentyParts(benchmark::State& state)
{
    Folder folder;
    const fs::path work = folder.path / "Rec.parts";
    fs::create_directories(work);
    if (!make_test_stream("60", {"-b:v", "13M", "-maxrate", "13M", "-bufsize", "26M", "-f",
                                 "mpegts", (folder.path / "one.ts").string()})) {
        state.SkipWithError("ffmpeg couldn't make the part");
        return;
    }
    RecordingInfo info = new_recording_info(utc_now());
    std::vector<fs::path> parts;
    for (std::uint32_t i = 1; i <= 20; ++i) {
        Part p;
        p.index = i;
        p.file = part_file_for("Rec", i);
        p.video_secs = 60;
        fs::copy_file(folder.path / "one.ts", folder.path / p.file);
        parts.push_back(folder.path / p.file);
        info.parts.push_back(std::move(p));
    }
    ::setenv("KAVRE_FFMPEG", "/usr/bin/ffmpeg", 1);
    ::setenv("KAVRE_FFPROBE", "/usr/bin/ffprobe", 1);
    Runtime rt(2);

    double baseline = 0;
    double finishing = 0;
    double max_gap = 0;
    double clean_s = 0;
    double join_s = 0;
    for (auto _ : state) {
        // The floor: the bytes copied into one file, then one remux of it.
        auto start = std::chrono::steady_clock::now();
        std::vector<std::string> cat_args;
        for (const auto& p : parts)
            cat_args.push_back(p.string());
        const fs::path all = folder.path / "all.ts";
        fs::remove(all);
        if (!run_tool("/bin/cat", cat_args, all) ||
            !run_tool("/usr/bin/ffmpeg", remux_arguments(all, folder.path / "all.mp4"))) {
            state.SkipWithError("the baseline failed");
            break;
        }
        baseline = seconds_since(start);
        fs::remove(all);
        fs::remove(folder.path / "all.mp4");

        auto reports = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
        FinishRequest request;
        request.place.base = folder.path / "Rec";
        request.info = info;
        request.video = video_path_for(request.place.base);
        request.tools = folder.path / "tools";
        auto join_start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        auto join_end = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        request.progress = [reports, join_start, join_end](double f) {
            const auto now = std::chrono::steady_clock::now();
            reports->push_back(now);
            if (f > kCleanShare && !*join_start)
                *join_start = now;
            if (f >= 0.999 && !*join_end)
                *join_end = now;
        };
        start = std::chrono::steady_clock::now();
        FinishOutcome out = finish_and_wait(rt, std::move(request));
        finishing = seconds_since(start);
        if (!out.status) {
            state.SkipWithError(out.status.error().full_text().c_str());
            break;
        }
        reports->insert(reports->begin(), start);
        reports->push_back(std::chrono::steady_clock::now());
        max_gap = 0;
        for (std::size_t i = 1; i < reports->size(); ++i)
            max_gap = std::max(
                max_gap, std::chrono::duration<double>((*reports)[i] - (*reports)[i - 1]).count());
        state.SetIterationTime(finishing);
        if (*join_start && *join_end) {
            clean_s = std::chrono::duration<double>(**join_start - start).count();
            join_s = std::chrono::duration<double>(**join_end - **join_start).count();
        }
        fs::remove(video_path_for(folder.path / "Rec"));
        fs::remove(folder.path / "Rec.jpg");
    }
    state.counters["baseline_s"] = baseline;
    state.counters["finish_s"] = finishing;
    state.counters["ratio"] = baseline > 0 ? finishing / baseline : 0;
    state.counters["max_progress_gap_s"] = max_gap;
    state.counters["clean_s"] = clean_s;
    state.counters["join_s"] = join_s;
}
BENCHMARK(BM_FinishTwentyParts)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

// `file` flushed to the disk, as finishing flushes the video it made.
bool flush_file(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

// The pictures of the first picture stream of `media`, by ffprobe reading every packet.
std::uint64_t count_pictures(const fs::path& media)
{
    Command cmd("/usr/bin/ffprobe",
                {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                 "stream=nb_read_packets", "-of", "csv=p=0", media.string()});
    auto done = run_output_blocking(std::move(cmd), std::chrono::minutes(5));
    if (!done || !done->status.success())
        return 0;
    return std::strtoull(done->out.c_str(), nullptr, 10);
}

// Seconds of CPU that this process (`who` RUSAGE_SELF) or its ended children have used.
double cpu_seconds(int who)
{
    struct rusage use {};
    ::getrusage(who, &use);
    auto secs = [](const struct timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

// Counts `part`'s pictures as finishing does and waits for the count.
std::uint64_t tally_and_wait(Runtime& rt, const fs::path& part)
{
    std::promise<std::uint64_t> done;
    auto future = done.get_future();
    auto count = [](fs::path p) -> Task<std::uint64_t> {
        auto tally = co_await tally_part("/usr/bin/ffprobe", std::move(p));
        std::uint64_t pictures = 0;
        if (tally)
            for (const auto& stream : tally->streams)
                pictures += stream.pictures() ? stream.packets : 0;
        co_return pictures;
    };
    asio::co_spawn(rt.executor(), count(part),
                   [&done](std::exception_ptr, std::uint64_t n) { done.set_value(n); });
    return future.get();
}

// One part of state.range(0) seconds of 720p30 at 4 Mbit/s with sound, written as one-second
// segments that each restart their counters and put one after another, as a capture does.
void BM_FinishOnePart(benchmark::State& state)
{
    Folder folder;
    const fs::path work = folder.path / "Rec.parts";
    const fs::path segments = folder.path / "segments";
    fs::create_directories(work);
    fs::create_directories(segments);
    const std::string secs = std::to_string(state.range(0));
    if (!make_test_stream(secs,
                          {"-g", "30", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize",
                           "4M", "-x264-params", "nal-hrd=cbr", "-f", "segment", "-segment_time",
                           "1", "-segment_format", "mpegts", (segments / "seg%05d.ts").string()})) {
        state.SkipWithError("ffmpeg couldn't make the segments");
        return;
    }
    std::vector<std::string> cat_args;
    for (const auto& e : fs::directory_iterator(segments))
        cat_args.push_back(e.path().string());
    std::sort(cat_args.begin(), cat_args.end());
    RecordingInfo info = new_recording_info(utc_now());
    Part p;
    p.index = 1;
    p.file = part_file_for("Rec", 1);
    p.video_secs = static_cast<double>(state.range(0));
    const fs::path part = folder.path / p.file;
    info.parts.push_back(p);
    if (!run_tool("/bin/cat", cat_args, part)) {
        state.SkipWithError("the part couldn't be written");
        return;
    }
    fs::remove_all(segments);
    const std::uint64_t part_pictures = count_pictures(part);
    ::setenv("KAVRE_FFMPEG", "/usr/bin/ffmpeg", 1);
    ::setenv("KAVRE_FFPROBE", "/usr/bin/ffprobe", 1);
    Runtime rt(2);

    double by_hand = 0;
    double by_hand_all = 0;
    double flush = 0;
    double finishing = 0;
    double count = 0;
    double count_cpu = 0;
    double count_reader_cpu = 0;
    double same_steps_cpu = 0;
    double finish_cpu = 0;
    std::uint64_t lost = 0;
    for (auto _ : state) {
        const double self_before = cpu_seconds(RUSAGE_SELF);
        const double children_before = cpu_seconds(RUSAGE_CHILDREN);
        auto start = std::chrono::steady_clock::now();
        if (tally_and_wait(rt, part) != part_pictures) {
            state.SkipWithError("the count found another number of pictures");
            break;
        }
        count = seconds_since(start);
        count_reader_cpu = cpu_seconds(RUSAGE_SELF) - self_before;
        count_cpu = count_reader_cpu + cpu_seconds(RUSAGE_CHILDREN) - children_before;

        start = std::chrono::steady_clock::now();
        if (!run_tool("/usr/bin/ffmpeg",
                      {"-hide_banner", "-loglevel", "error", "-y", "-i", part.string(), "-c",
                       "copy", (folder.path / "hand.mp4").string()})) {
            state.SkipWithError("the remux by hand failed");
            break;
        }
        by_hand = seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!flush_file(folder.path / "hand.mp4")) {
            state.SkipWithError("the flush by hand failed");
            break;
        }
        flush = seconds_since(start);
        fs::remove(folder.path / "hand.mp4");
        // The same work as finishing's, one step after the other: the remux with the index in
        // front, the probe of the result and a thumbnail from it.
        const double hand_cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        start = std::chrono::steady_clock::now();
        const bool made =
            same_steps_by_hand(part, folder.path, static_cast<int>(state.range(0) / 2));
        if (!made) {
            state.SkipWithError("the same steps by hand failed");
            break;
        }
        by_hand_all = seconds_since(start);
        same_steps_cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - hand_cpu_before;
        fs::remove(folder.path / "hand.mp4");
        fs::remove(folder.path / "hand.jpg");

        FinishRequest request;
        request.place.base = folder.path / "Rec";
        request.info = info;
        request.video = video_path_for(request.place.base);
        request.tools = folder.path / "tools";
        const double finish_cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        start = std::chrono::steady_clock::now();
        FinishOutcome out = finish_and_wait(rt, std::move(request));
        finishing = seconds_since(start);
        finish_cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - finish_cpu_before;
        if (!out.status) {
            state.SkipWithError(out.status.error().full_text().c_str());
            break;
        }
        state.SetIterationTime(finishing);
        const std::uint64_t kept = count_pictures(video_path_for(folder.path / "Rec"));
        lost = kept < part_pictures ? part_pictures - kept : 0;
        fs::remove(video_path_for(folder.path / "Rec"));
        fs::remove(folder.path / "Rec.jpg");
    }
    state.counters["by_hand_s"] = by_hand;
    state.counters["finish_s"] = finishing;
    state.counters["ratio"] = by_hand > 0 ? finishing / by_hand : 0;
    state.counters["same_steps_s"] = by_hand_all;
    state.counters["ratio_same_steps"] = by_hand_all > 0 ? finishing / by_hand_all : 0;
    state.counters["pictures_lost"] = static_cast<double>(lost);
    state.counters["flush_s"] = flush;
    state.counters["count_s"] = count;
    state.counters["count_cpu_s"] = count_cpu;
    state.counters["count_reader_cpu_s"] = count_reader_cpu;
    state.counters["finish_cpu_s"] = finish_cpu;
    state.counters["same_steps_cpu_s"] = same_steps_cpu;
    state.counters["cpu_ratio_same_steps"] = same_steps_cpu > 0 ? finish_cpu / same_steps_cpu : 0;
}
BENCHMARK(BM_FinishOnePart)
    ->Arg(60)
    ->Arg(600)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(3);

// The peak resident size of this process since the last reset, in MB (VmHWM), and its reset.
void reset_peak_rss()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::write(fd, "5", 1);
        ::close(fd);
    }
}
double peak_rss_mb()
{
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char* at = std::strstr(text, "VmHWM:");
    return at != nullptr ? std::strtod(at + 6, nullptr) / 1024.0 : 0;
}

// A hostile part of about 50 MB: tightly packed tiny sound frames (AAC at 8 kbit/s and 96 kHz,
// some 11 bytes a frame), the shape whose count once held a line a frame in memory. Reported: the
// count's time and CPU, the most memory ffprobe held (its maximum resident size), this process's
// peak while it counted, and the frames counted.
void BM_CountPackedSound(benchmark::State& state)
{
    Folder folder;
    const fs::path unit = folder.path / "unit.ts";
    const fs::path part = folder.path / "part.ts";
    if (!run_tool("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                      "-i", "anullsrc=r=96000:cl=mono", "-t", "600", "-c:a", "aac",
                                      "-b:a", "8k", "-f", "mpegts", unit.string()}) ||
        !bench::concat_copies(unit, 70, part, "mpegts")) {
        state.SkipWithError("ffmpeg couldn't make the part");
        return;
    }
    // ffprobe run through GNU time, which writes its maximum resident size beside the part.
    const fs::path ffprobe = folder.path / "ffprobe";
    const fs::path rss = folder.path / "ffprobe-max-rss";
    {
        std::ofstream script(ffprobe);
        script << "#!/bin/sh\nexec /usr/bin/time -o '" << rss.string()
               << "' -f %M /usr/bin/ffprobe \"$@\"\n";
    }
    fs::permissions(ffprobe, fs::perms::owner_all);
    Runtime rt(2);
    double secs = 0;
    double cpu = 0;
    double ours_peak = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        reset_peak_rss();
        const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        std::promise<std::uint64_t> done;
        auto future = done.get_future();
        auto count = [](fs::path tool, fs::path p) -> Task<std::uint64_t> {
            auto tally = co_await tally_part(std::move(tool), std::move(p));
            std::uint64_t n = 0;
            if (tally)
                for (const auto& stream : tally->streams)
                    n += stream.sound() ? stream.packets : 0;
            co_return n;
        };
        asio::co_spawn(rt.executor(), count(ffprobe, part),
                       [&done](std::exception_ptr, std::uint64_t n) { done.set_value(n); });
        frames = future.get();
        secs = seconds_since(start);
        cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
        ours_peak = peak_rss_mb();
        state.SetIterationTime(secs);
    }
    std::ifstream max_rss(rss);
    double max_rss_kb = 0;
    max_rss >> max_rss_kb;
    state.counters["part_mb"] = static_cast<double>(fs::file_size(part)) / 1e6;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["count_s"] = secs;
    state.counters["count_cpu_s"] = cpu;
    state.counters["ffprobe_max_rss_mb"] = max_rss_kb / 1024.0;
    state.counters["ours_peak_rss_mb"] = ours_peak;
}
BENCHMARK(BM_CountPackedSound)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
