// The recorder's running costs. Targets: a save of the 12-hour record (chat refresh, text,
// view, emit, write without the flush) under 1 ms; is_channel_recording under 1 ms at the 99th
// percentile while 10 recordings save every 3 s onto a disk that takes 200 ms a write; 21,600
// chunk events (12 h of 2-s chunks) under 100 ms in all; the rewind buffer's upkeep and the
// join's chat trim flat in memory whatever the recording's length, the trim of 200,000 chat
// lines under 1 s; joining 360 segments of 7.5 MB within 1.5x of cat.
//
// Finishing after a stop, beside the same steps run by hand in the same run, taking turns: one
// recording of one part (the whole finish sequence: chat off, saves, the remux into the MP4, the
// length, the chat count, the thumbnail, the information file) within 1.2x of the remux, the
// length probe and the thumbnail run by hand one after another; four such recordings finishing
// at once within 1.2x of the same four by hand one after another; the same four in the process
// grown to the program's working size (about 160 MB in 1,300 mappings) within 1.0x of the four
// by hand in a shell. Wall time is the target; the CPU of both sides (this process and its
// children) is reported beside it.

#include "app/desktop.hpp"
#include "app/files.hpp"
#include "app/timeout.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "chat/chat_control.hpp"
#include "grown_process.hpp"
#include "library/names.hpp"
#include "library/timeline.hpp"
#include "library/timeline_fill.hpp"
#include "platforms/health.hpp"
#include "recorder/chunk_events.hpp"
#include "recorder/info_saver.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/manager.hpp"
#include "recorder/recorder_seams.hpp"
#include "recorder/recording_task.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "twelve_hour_record.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The peak resident size since the last reset, in MB (VmHWM), and its reset: so a measure
// counts only the work after the reset, not the fixture's own memory before it.
void reset_peak_rss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_since_reset_mb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

RecordingSaveTarget save_target(const fs::path& base, InfoFileWriter::WriteFn write)
{
    RecordingSaveTarget t;
    t.record = std::make_shared<LiveRecord>();
    t.record->info = bench::twelve_hour_record();
    t.chat = std::make_shared<ChatControl>();
    auto status = std::make_shared<ChatStatus>(4242);
    status->connected = true;
    t.chat->publish_status(status);
    t.base = base;
    t.sink = desktop_recording_sink(null_desktop());
    t.writer = std::make_shared<InfoFileWriter>(std::move(write));
    return t;
}

// On the saving thread: the chat refresh, the text, the view and its event under the record's
// lock, then the write without the flush.
void BM_SaveRecordingInfoUnflushed(benchmark::State& state)
{
    test::TempDir dir;
    auto target =
        save_target(dir / "Show", [](const fs::path& p, const std::string& text, SaveKind) {
            return write_file_atomically_unsynced(p, text);
        });
    for (auto _ : state) {
        benchmark::DoNotOptimize(queue_recording_save(target));
        target.writer->write_pending_here();
    }
}
BENCHMARK(BM_SaveRecordingInfoUnflushed)->Unit(benchmark::kMicrosecond);

void BM_SaveRecordingInfoFlush(benchmark::State& state)
{
    test::TempDir dir;
    const std::string text = recording_info_text(bench::twelve_hour_record());
    for (auto _ : state)
        benchmark::DoNotOptimize(write_file_atomically(dir / "Show.json", text));
}
BENCHMARK(BM_SaveRecordingInfoFlush)->Unit(benchmark::kMillisecond);

// A progress save's write: the content flushed, its rename left to the file system's commit.
void BM_SaveRecordingInfoProgress(benchmark::State& state)
{
    test::TempDir dir;
    const std::string text = recording_info_text(bench::twelve_hour_record());
    for (auto _ : state)
        benchmark::DoNotOptimize(write_file_atomically_unflushed_rename(dir / "Show.json", text));
}
BENCHMARK(BM_SaveRecordingInfoProgress)->Unit(benchmark::kMillisecond);

Task<void> save_every(RecordingSaveTarget target, Signal stop)
{
    while (!stop.is_set()) {
        co_await save_recording_info(target);
        (void)co_await sleep_unless_stopped(3s, stop);
    }
}

// The tray, the watch pass and the state answer ask the table while recordings save.
void BM_IsChannelRecordingWhileSaving(benchmark::State& state)
{
    test::TempDir dir;
    Manager mgr(AppContext(dir / "tools",
                           std::make_shared<SettingsStore>(settings_default(), dir / "s.json"),
                           null_desktop()));
    Runtime runtime(4);
    SignalSender stop;
    for (int i = 0; i < 10; ++i) {
        RecordingHandle h;
        h.info_path = dir / fmt::format("r{}.json", i);
        h.base = dir / fmt::format("r{}", i);
        h.record->info = bench::twelve_hour_record();
        h.record->info.channel = fmt::format("streamer{}", i);
        mgr.insert_recording(fmt::format("r{}", i), h);
        RecordingSaveTarget t{h.record, h.chat, h.base, mgr.recording_sink(),
                              std::make_shared<InfoFileWriter>(
                                  [](const fs::path& p, const std::string& text, SaveKind) {
                                      std::this_thread::sleep_for(200ms);
                                      return write_file_atomically_unsynced(p, text);
                                  })};
        spawn_detached(runtime.executor(), "saves", save_every(t, stop.signal()));
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto end = Clock::now() + 7s;
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(mgr.is_channel_recording("twitch", "streamer9"));
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            std::this_thread::sleep_for(200us);
        }
    }
    stop.set();
    runtime.stop();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_IsChannelRecordingWhileSaving)->Iterations(1)->Unit(benchmark::kSecond);

// 12 h of 2-s chunks with program date-times, 36 ad breaks of 5 chunks, 20 reconnects.
void BM_ApplySegmentEvents(benchmark::State& state)
{
    test::TempDir dir;
    ::setenv("KAVRE_DATA_DIR", dir.path().c_str(), 1); // site health goes there
    const double wall0 = 1'765'612'800.0;
    const UtcTime pdt0 = parse_rfc3339("2025-12-13T08:00:00Z").value();
    for (auto _ : state) {
        LiveRecord record;
        record.info.stream_id = "s";
        std::optional<LastChunk> last;
        AttemptChunks attempt;
        ChunkHistory unused;
        for (int i = 0; i < 21'600; ++i) {
            if (i % 1029 == 0 && i / 1029 <= 20) {
                begin_part(record.info, unused, "rec", pdt0);
                attempt = {};
            }
            const bool ad = i % 600 < 5;
            SegmentEvent e{i, pdt0 + std::chrono::seconds(2 * i), 2.0, ad, wall0 + 2.0 * i};
            apply_segment_event(record, e, Platform::Twitch, attempt, last);
        }
        benchmark::DoNotOptimize(record.info.sync_points.size());
        state.counters["sync_points"] = static_cast<double>(record.info.sync_points.size());
        state.counters["ad_breaks"] = static_cast<double>(record.info.ad_breaks.size());
        state.counters["gaps"] = static_cast<double>(record.info.gaps.size());
    }
    site_health().wait_for_writes();
}
BENCHMARK(BM_ApplySegmentEvents)->Unit(benchmark::kMillisecond);

void touch(const fs::path& file, std::uintmax_t bytes, UtcTime when)
{
    {
        std::ofstream(file.string());
    }
    fs::resize_file(file, bytes);
    const auto ns = when.time_since_epoch().count();
    timespec t[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                     {ns / 1'000'000'000, ns % 1'000'000'000}};
    ::utimensat(AT_FDCWD, file.c_str(), t, 0);
}

// A buffered recording of `hours` simulated hours: a segment of 7.5 MB (sparse) every 10 s, an
// upkeep every 3 s, a reconnect every hour. Peak memory is reported: it stays flat.
void BM_RewindUpkeep(benchmark::State& state)
{
    const int hours = static_cast<int>(state.range(0));
    reset_peak_rss();
    for (auto _ : state) {
        test::TempDir dir;
        const fs::path base = dir / "Show";
        UtcTime now = parse_rfc3339("2025-12-13T08:00:00Z").value();
        LiveRecord record;
        std::uint64_t kept = 0;
        int segments = 0;
        for (int tick = 0; tick < hours * 1200; ++tick) {
            const int part = tick / 1200 + 1;
            if (tick % 1200 == 0) {
                fs::create_directories(buffer_folder_path(base, part));
                record.info.parts.push_back(
                    Part{static_cast<std::uint32_t>(part), "p", {}, {}, {}, {}, 0, 0, 0, {}, {}});
            }
            if (tick % 10 == 0 || tick % 10 == 3 || tick % 10 == 7) // about every 10 s
                touch(buffer_folder_path(base, part) / fmt::format("seg{:06}.ts", segments++),
                      7'500'000, now);
            kept = prune_rewind_buffer(base, 5, record, now);
            now += 3s;
        }
        state.counters["kept_MB"] = static_cast<double>(kept) / 1e6;
    }
    state.counters["peak_rss_MB"] = peak_rss_since_reset_mb();
}
BENCHMARK(BM_RewindUpkeep)->Arg(1)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond);

// The join's chat trim over a chat file of `hours` hours: 200,000 lines and 1,500 sync points
// for 12 h, in proportion for fewer.
void BM_JoinChatTrim(benchmark::State& state)
{
    const int hours = static_cast<int>(state.range(0));
    test::TempDir dir;
    const UtcTime pdt0 = parse_rfc3339("2025-12-13T08:00:00Z").value();
    RecordingInfo info;
    const double secs = hours * 3600.0;
    info.parts.push_back(Part{1, "p", {}, {}, {}, {}, secs, 0, 0, {}, {}});
    const int points = 1500 * hours / 12;
    for (int i = 0; i < points; ++i) {
        const double v = secs * i / points;
        info.sync_points.push_back(
            {v, pdt0 + std::chrono::milliseconds(static_cast<long long>(v * 1000)), pdt0});
    }
    const int lines = 200'000 * hours / 12;
    const fs::path chat = dir / "Show.chat.jsonl";
    const fs::path copy = dir / "copy.jsonl";
    {
        std::ofstream out(copy);
        out << "{\"type\":\"header\",\"format\":\"kavre.chat\",\"version\":1}\n";
        for (int i = 0; i < lines; ++i) {
            const auto ts =
                pdt0 + std::chrono::milliseconds(static_cast<long long>(secs * 1000.0 * i / lines));
            out << fmt::format("{{\"type\":\"msg\",\"ts\":\"{}\",\"user\":{{\"name\":"
                               "\"viewer{}\",\"color\":\"#FF0000\"}},\"text\":\"a message "
                               "of about fifty characters here\",\"emotes\":[]}}\n",
                               format_rfc3339(ts), i % 997);
        }
    }
    const std::vector<VideoWindow> windows{{secs - 300.0, secs}};
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(copy, chat, fs::copy_options::overwrite_existing);
        reset_peak_rss();
        state.ResumeTiming();
        benchmark::DoNotOptimize(trim_chat_file(chat, info, windows));
        state.PauseTiming();
        peak = std::max(peak, peak_rss_since_reset_mb());
        state.ResumeTiming();
    }
    state.counters["lines"] = lines;
    state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_JoinChatTrim)->Arg(1)->Arg(12)->Iterations(3)->Unit(benchmark::kMillisecond);

// join_files against cat over the same segments (KAVRE_BENCH_JOIN_SEGMENTS, 360 by default).
void BM_JoinFilesAgainstCat(benchmark::State& state)
{
    const char* env = std::getenv("KAVRE_BENCH_JOIN_SEGMENTS");
    const int count = env ? std::atoi(env) : 360;
    test::TempDir dir;
    std::vector<BufferSegment> inputs;
    std::string bytes(7'500'000, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes)
        b = static_cast<char>(random());
    std::vector<std::string> cat_args{"sh", "-c", "cat \"$@\" > " + (dir / "cat.ts").string(),
                                      "sh"};
    for (int i = 0; i < count; ++i) {
        const fs::path p = dir / fmt::format("seg{:06}.ts", i);
        test::write_text(p, bytes);
        inputs.push_back({p, bytes.size(), {}});
        cat_args.push_back(p.string());
    }
    double ours = 0, cat = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(join_files(inputs, dir / "joined.ts"));
        ours = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        std::vector<char*> argv;
        for (auto& a : cat_args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ);
        waitpid(pid, &status, 0);
        cat = std::chrono::duration<double>(Clock::now() - t0).count();
        fs::remove(dir / "joined.ts");
        fs::remove(dir / "cat.ts");
    }
    state.counters["join_s"] = ours;
    state.counters["cat_s"] = cat;
    state.counters["ratio"] = ours / cat;
}
BENCHMARK(BM_JoinFilesAgainstCat)->Iterations(1)->Unit(benchmark::kSecond);

// One minute of 720p30 at 13 Mbit/s with sound, as streamlink writes it: about 100 MB.
bool make_minute_part(const fs::path& out)
{
    return bench::ffmpeg(
        {"-f",       "lavfi",     "-i",        "testsrc2=size=1280x720:rate=30",
         "-f",       "lavfi",     "-i",        "sine=frequency=440:sample_rate=48000",
         "-t",       "60",        "-c:v",      "libx264",
         "-preset",  "ultrafast", "-b:v",      "13M",
         "-maxrate", "13M",       "-bufsize",  "26M",
         "-c:a",     "aac",       "-b:a",      "128k",
         "-f",       "mpegts",    out.string()});
}

// CPU seconds of this process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN)
// so far.
double cpu_secs(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_secs_with_children()
{
    return cpu_secs(RUSAGE_SELF) + cpu_secs(RUSAGE_CHILDREN);
}

// A stopped recording of one part (`part`, copied into its work folder) with a minute of chat,
// ready for its finish sequence.
RecordingContext stopped_recording(const fs::path& folder, const std::string& name,
                                   const fs::path& part, const std::string& chat_text,
                                   const std::shared_ptr<const RecorderSeams>& seams,
                                   const fs::path& tools)
{
    RecordingContext ctx;
    ctx.id = name;
    ctx.tools_dir = tools;
    ctx.place.base = folder / name;
    ctx.channel.login = name;
    ctx.channel.url = "https://example.test/" + name;
    ctx.record = std::make_shared<LiveRecord>();
    RecordingInfo& info = ctx.record->info;
    info = new_recording_info(utc_now());
    info.channel = name;
    info.status = RecordingStatus::Recording;
    Part p;
    p.index = 1;
    p.file = part_file_for(name, 1);
    p.started_at = utc_now();
    p.video_secs = 60;
    info.parts.push_back(p);
    fs::create_directories(folder / (name + ".parts"));
    fs::copy_file(part, folder / p.file, fs::copy_options::overwrite_existing);
    test::write_text(chat_path_for(ctx.place.base), chat_text);
    ctx.recording_sink = desktop_recording_sink(null_desktop());
    ctx.chat = std::make_shared<ChatControl>();
    ctx.live_info = std::make_shared<LiveInfoSlot>();
    ctx.info_writer = std::make_shared<InfoFileWriter>();
    ctx.seams = seams;
    return ctx;
}

// The finish sequence's steps by hand, with the command lines the program runs written out:
// the remux into the MP4, the length probe, the thumbnail 10% in ("SEEK" stands for its time).
std::vector<std::string> remux_by_hand(const fs::path& part, const fs::path& video)
{
    return {"/usr/bin/ffmpeg",
            "-hide_banner",
            "-nostdin",
            "-y",
            "-loglevel",
            "error",
            "-progress",
            "pipe:1",
            "-i",
            "file:" + part.string(),
            "-map",
            "0:v?",
            "-map",
            "0:a?",
            "-c",
            "copy",
            "-avoid_negative_ts",
            "make_zero",
            "-movflags",
            "+faststart",
            "-f",
            "mp4",
            "file:" + video.string()};
}
std::vector<std::string> probe_by_hand(const fs::path& video)
{
    return {"/usr/bin/ffprobe",
            "-v",
            "error",
            "-show_entries",
            "format=duration",
            "-of",
            "default=nw=1:nk=1",
            "file:" + video.string()};
}
std::vector<std::string> thumbnail_by_hand(const std::string& seek, const fs::path& video,
                                           const fs::path& base)
{
    return {"/usr/bin/ffmpeg",
            "-hide_banner",
            "-nostdin",
            "-y",
            "-loglevel",
            "error",
            "-ss",
            seek,
            "-i",
            "file:" + video.string(),
            "-frames:v",
            "1",
            "-vf",
            "scale=640:-2",
            "-q:v",
            "4",
            "-update",
            "1",
            "file:" + base.string() + ".jpg"};
}

bool run_by_hand(std::vector<std::string> argv, std::string* out = nullptr)
{
    Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    auto ran = run_output_blocking(std::move(cmd));
    if (!ran || !ran->status.success())
        return false;
    if (out != nullptr)
        *out = std::move(ran->out);
    return true;
}

bool finish_by_hand(const fs::path& part, const fs::path& base)
{
    const fs::path video = base.string() + ".mp4";
    std::string length;
    if (!run_by_hand(remux_by_hand(part, video)) || !run_by_hand(probe_by_hand(video), &length))
        return false;
    const std::string seek = fmt::format("{:.2f}", std::min(std::stod(length) * 0.1, 120.0));
    return run_by_hand(thumbnail_by_hand(seek, video, base));
}

std::string shell_quoted(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string shell_line(const std::vector<std::string>& argv)
{
    std::string line;
    for (const auto& a : argv)
        line +=
            (line.empty() ? "" : " ") + (a == "SEEK" ? std::string("\"$seek\"") : shell_quoted(a));
    return line;
}

// The same steps for each recording, one after another, as a shell runs them typed by hand: the
// shell is a small process, whatever the size of this one. It is started first and waits for a
// line on its input, so the time counts the steps alone. The seconds, or a negative number when
// a step failed.
double finish_in_shell(const Executor& ex, const std::vector<fs::path>& parts,
                       const std::vector<fs::path>& bases)
{
    std::string script = "read go || exit 1\nset -e\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const fs::path video = bases[i].string() + ".mp4";
        script += shell_line(remux_by_hand(parts[i], video)) + " >/dev/null\n";
        script += "length=$(" + shell_line(probe_by_hand(video)) + ")\n";
        script += "seek=$(awk -v d=\"$length\" 'BEGIN { s = d * 0.1; if (s > 120) s = 120; "
                  "printf \"%.2f\", s }')\n";
        script += shell_line(thumbnail_by_hand("SEEK", video, bases[i])) + "\n";
    }
    Command sh("/bin/sh", {"-c", script});
    sh.in = Stdio::Pipe;
    return bench::run_task(ex, [](Command cmd) -> Task<double> {
        auto child = co_await spawn(std::move(cmd));
        if (!child)
            co_return -1.0;
        const auto t0 = Clock::now();
        if (!co_await child->stdin_pipe().write("go\n"))
            co_return -1.0;
        using namespace asio::experimental::awaitable_operators;
        (void)co_await (child->stdout_pipe().read_to_end() && child->stderr_pipe().read_to_end());
        const ExitStatus status = co_await child->wait();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        co_return status.success() ? secs : -1.0;
    }(std::move(sh)));
}

// `count` stopped recordings of one part finishing at once (as after a stop of each), beside
// the same steps by hand for each, one recording after another. The two sides take turns: odd
// iterations start by hand. With a second argument of 1 the process first grows to the
// program's working size (grown_process.hpp) and the steps by hand run in a shell, a small
// process, as typed in a terminal; target: the program's side within 1.0x of them.
void BM_FinishAfterStop(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const bool grown_process = state.range(1) != 0;
    test::LogToTemp log;
    test::TempDir dir;
    const fs::path part = dir / "minute.ts";
    if (!make_minute_part(part)) {
        state.SkipWithError("ffmpeg couldn't make the part");
        return;
    }
    std::string chat = "{\"type\":\"header\",\"format\":\"kavre.chat\",\"version\":1}\n";
    for (int i = 0; i < 1'000; ++i)
        chat += fmt::format("{{\"type\":\"msg\",\"ts\":\"2025-12-13T08:00:{:02}.{:03}Z\",\"user\":"
                            "{{\"name\":\"viewer{}\"}},\"text\":\"a message of about fifty "
                            "characters here\",\"emotes\":[]}}\n",
                            i * 60 / 1000, i % 1000, i % 97);
    const fs::path tools = bench::debian_tools(dir / "tools");
    KeepAwake keeper([] { return os::InhibitOutcome{nullptr, "", "benchmark"}; });
    auto seams = std::make_shared<RecorderSeams>();
    seams->keeper = &keeper;
    Runtime runtime(2); // as the program's
    std::optional<bench::GrownProcess> grown;
    if (grown_process)
        grown.emplace();
    state.counters["maps"] = bench::mapping_count();
    state.counters["rss_mb"] = bench::resident_mb();

    double ours_s = 0, hand_s = 0, ours_cpu = 0, hand_cpu = 0, ours_self_cpu = 0;
    std::vector<double> round_ratios;
    int round = 0;
    for (auto _ : state) {
        const fs::path ours_dir = dir / fmt::format("ours{}", round);
        const fs::path hand_dir = dir / fmt::format("hand{}", round);
        fs::create_directories(ours_dir);
        fs::create_directories(hand_dir);
        std::vector<RecordingContext> contexts;
        std::vector<fs::path> hand_parts;
        for (int i = 0; i < count; ++i) {
            const std::string name = fmt::format("Show {}", i);
            contexts.push_back(stopped_recording(ours_dir, name, part, chat, seams, tools));
            hand_parts.push_back(hand_dir / fmt::format("part{}.ts", i));
            fs::copy_file(part, hand_parts.back());
        }
        ::sync(); // neither side pays for the copies' write-back

        auto run_ours = [&] {
            const double cpu0 = cpu_secs_with_children();
            const double self0 = cpu_secs(RUSAGE_SELF);
            const auto t0 = Clock::now();
            std::latch finished(count);
            for (auto& ctx : contexts)
                spawn_detached(runtime.executor(), "finish",
                               [](RecordingContext c, std::latch& done) -> Task<void> {
                                   auto finishing = finish_sequence(c, FinishReason::Stopped, c.id);
                                   co_await std::move(finishing);
                                   done.count_down();
                               }(ctx, finished));
            finished.wait();
            ours_s += std::chrono::duration<double>(Clock::now() - t0).count();
            ours_cpu += cpu_secs_with_children() - cpu0;
            ours_self_cpu += cpu_secs(RUSAGE_SELF) - self0;
        };
        auto run_hand = [&] {
            const double cpu0 = cpu_secs_with_children();
            std::vector<fs::path> bases;
            for (int i = 0; i < count; ++i)
                bases.push_back(hand_dir / fmt::format("Show {}", i));
            if (grown_process) {
                const double secs = finish_in_shell(runtime.executor(), hand_parts, bases);
                if (secs < 0)
                    state.SkipWithError("the steps by hand failed");
                hand_s += secs;
            } else {
                const auto t0 = Clock::now();
                for (int i = 0; i < count; ++i)
                    if (!finish_by_hand(hand_parts[i], bases[i]))
                        state.SkipWithError("the steps by hand failed");
                hand_s += std::chrono::duration<double>(Clock::now() - t0).count();
            }
            hand_cpu += cpu_secs_with_children() - cpu0;
        };
        const double ours_before = ours_s, hand_before = hand_s;
        if (round % 2 == 0) {
            run_ours();
            run_hand();
        } else {
            run_hand();
            run_ours();
        }
        round_ratios.push_back((ours_s - ours_before) / (hand_s - hand_before));
        for (auto& ctx : contexts) {
            const RecordingInfo info =
                ctx.record->with_record([](const LiveRecord& r) { return r.info; });
            if (info.status != RecordingStatus::Done || !info.files.thumbnail ||
                !info.duration_secs) {
                state.SkipWithError("a recording didn't finish");
                break;
            }
        }
        fs::remove_all(ours_dir);
        fs::remove_all(hand_dir);
        ++round;
    }
    runtime.stop();
    const double n = std::max(round, 1);
    state.counters["ours_s"] = ours_s / n;
    state.counters["hand_s"] = hand_s / n;
    state.counters["ratio"] = hand_s > 0 ? ours_s / hand_s : 0;
    std::sort(round_ratios.begin(), round_ratios.end());
    state.counters["median_ratio"] =
        round_ratios.empty() ? 0 : round_ratios[round_ratios.size() / 2];
    state.counters["ours_cpu_s"] = ours_cpu / n;
    state.counters["hand_cpu_s"] = hand_cpu / n;
    state.counters["cpu_ratio"] = hand_cpu > 0 ? ours_cpu / hand_cpu : 0;
    // Of ours_cpu_s, the part spent in this process rather than in ffmpeg and ffprobe.
    state.counters["ours_own_cpu_s"] = ours_self_cpu / n;
}
BENCHMARK(BM_FinishAfterStop)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(8)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
