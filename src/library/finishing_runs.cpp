#include "library/finishing_runs.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/timeout.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

namespace kavre::finishing {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// A run whose ffmpeg reports nothing for this long is taken as hung and ended: ffmpeg writes
// a progress report twice a second while it works.
constexpr std::chrono::minutes kStallLimit{10};
// After ffmpeg closed its output it has only to exit.
constexpr std::chrono::seconds kExitLimit{60};
// Clean runs side by side: each is a short remux whose cost is mostly ffmpeg's own work, so a
// few at once bring the cleaning close to the time of one pass over the bytes.
constexpr int kCleanRunners = 4;

constexpr std::string_view kProgressKey = "out_time_us=";
// The pictures of the first picture stream written so far, in the same reports.
constexpr std::string_view kPicturesKey = "frame=";
// The tag of the MP4 writer's own conversion of AAC sound in ffmpeg's error lines.
constexpr std::string_view kAacConversion = "aac_adtstoasc";

// The beat looks this often and repeats the last fraction when it is this old, so no gap
// between two reports reaches a second.
constexpr std::chrono::milliseconds kBeatTick{200};
constexpr std::chrono::milliseconds kBeatAfter{700};

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// One progress report line handed to `report` as a fraction of `expected_secs`.
void report_progress(std::string_view text, double expected_secs,
                     const std::function<void(double)>& report)
{
    if (!text.starts_with(kProgressKey) || expected_secs <= 0 || !report)
        return;
    text = trimmed(text.substr(kProgressKey.size()));
    double micros = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), micros);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(micros))
        return; // "N/A" before the first packet
    report(std::clamp(micros / 1e6 / expected_secs, 0.0, 1.0));
}

// The count of a "frame=" report line; none for another line.
std::optional<std::uint64_t> reported_pictures(std::string_view text)
{
    if (!text.starts_with(kPicturesKey))
        return std::nullopt;
    text = trimmed(text.substr(kPicturesKey.size()));
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return count;
}

void remove_all_quietly(const std::vector<fs::path>& paths)
{
    std::error_code ec;
    for (const auto& path : paths)
        fs::remove(path, ec);
}

Task<void> remove_quietly(std::vector<fs::path> paths)
{
    auto work = [paths = std::move(paths)] { remove_all_quietly(paths); };
    co_await blocking(std::move(work));
}

// What a failed run's kept error lines say: the last line that says something, and whether the
// disk was full.
Status run_failure(std::string_view collected)
{
    std::string message = "ffmpeg couldn't join the parts: " + ffmpeg_failure_reason(collected);
    const bool no_space = collected.find("No space left on device") != std::string_view::npos ||
                          collected.find("Disk quota exceeded") != std::string_view::npos;
    if (no_space)
        return box_io_error_text(std::move(message), ENOSPC);
    return box_formatted_error(std::move(message));
}

// ffmpeg's exit code after SIGINT or SIGTERM, which it reports only below the error log level.
constexpr int kEndedBySignalCode = 255;

// One run's ending: a failure, and how ffmpeg was stopped from outside rather than refusing the
// input (killed, or a quiet exit after SIGINT or SIGTERM), which is worth one more try, or
// whether the MP4 writer's conversion refused an AAC frame; the pictures it reported copying.
struct RunEnd {
    Status status;
    std::optional<ExitStatus> stopped_from_outside = std::nullopt;
    bool broken_aac_frame = false;
    std::optional<std::uint64_t> pictures = std::nullopt;
};

// One run, once more when it was stopped from outside and once more with the sound converted
// by name when a broken AAC frame ended it; the pictures of the run that ended it.
Task<RunEnd> run_ffmpeg_counted(fs::path ffmpeg, Run run);

// The clean runs of one join, shared by the runners that take them in turn.
struct CleanJobs {
    std::mutex mutex; // guards everything below
    std::vector<fs::path> parts;
    std::size_t next = 0;
    std::vector<std::optional<AppError>> failures;
    bool stop = false;
};

Task<void> clean_runner(fs::path ffmpeg, std::shared_ptr<CleanJobs> jobs, double expected_secs,
                        std::shared_ptr<ProgressHub> hub)
{
    for (;;) {
        std::size_t index = 0;
        Run run;
        {
            std::lock_guard lock(jobs->mutex);
            if (jobs->stop || jobs->next == jobs->parts.size())
                co_return;
            index = jobs->next++;
            run.input = jobs->parts[index];
        }
        const std::size_t count = jobs->failures.size();
        run.output = path_with_suffix(run.input, ".clean.mp4");
        run.expected_secs = expected_secs;
        run.report = [hub, index, count](double p) { hub->report_clean(index, count, p); };
        run.index_first = false;
        RunEnd cleaned = co_await run_ffmpeg_counted(ffmpeg, std::move(run));
        if (cleaned.status) {
            hub->add_part_pictures(cleaned.pictures);
            continue;
        }
        std::lock_guard lock(jobs->mutex);
        jobs->stop = true;
        jobs->failures[index] = std::move(cleaned.status).error();
    }
}

} // namespace

void ProgressHub::report(double fraction)
{
    std::lock_guard lock(mutex_);
    send(fraction, std::chrono::steady_clock::now());
}

void ProgressHub::report_clean(std::size_t index, std::size_t count, double p)
{
    std::lock_guard lock(mutex_);
    clean_.resize(count, 0.0);
    clean_[index] = p;
    double sum = 0;
    for (double v : clean_)
        sum += v;
    send(sum / static_cast<double>(count) * kCleanShare, std::chrono::steady_clock::now());
}

void ProgressHub::beat()
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - last_at_ >= kBeatAfter)
        send(*last_, now);
}

void ProgressHub::add_part_pictures(std::optional<std::uint64_t> count)
{
    std::lock_guard lock(mutex_);
    ++counted_runs_;
    if (count)
        part_pictures_ += *count;
    else
        untold_ = true;
}

std::optional<std::uint64_t> ProgressHub::part_pictures()
{
    std::lock_guard lock(mutex_);
    if (counted_runs_ == 0 || untold_)
        return std::nullopt;
    return part_pictures_;
}

void ProgressHub::send(double fraction, std::chrono::steady_clock::time_point now)
{
    last_ = fraction;
    last_at_ = now;
    if (callback_)
        callback_(fraction);
}

Task<void> heartbeat(std::shared_ptr<ProgressHub> hub)
{
    for (;;) {
        co_await sleep_for(kBeatTick);
        hub->beat();
    }
}

namespace {

Task<RunEnd> run_ffmpeg_once(const fs::path& ffmpeg, const Run& run, bool aac_sound)
{
    FfmpegRun child{ffmpeg, finishing_remux_args(run.input, run.output, run.concat, run.index_first,
                                                 aac_sound)};
    child.tag_parent = true;
    FfmpegWatch watch;
    auto pictures = std::make_shared<std::optional<std::uint64_t>>();
    watch.on_line = [expected = run.expected_secs, report = run.report,
                     pictures](std::string_view line) {
        if (auto count = reported_pictures(line))
            *pictures = count;
        else
            report_progress(line, expected, report);
    };
    watch.line_bytes = 64 * 1024;
    watch.quiet_limit = kStallLimit;
    watch.exit_limit = kExitLimit;
    auto ran = co_await run_ffmpeg_watched(std::move(child), std::move(watch));
    if (!ran)
        co_return RunEnd{std::move(ran).error(), std::nullopt};
    const std::string& collected = ran->collected;
    const std::optional<ExitStatus>& exit = ran->exit;
    if (!exit) {
        std::vector<fs::path> output{run.output};
        co_await remove_quietly(std::move(output));
        co_return RunEnd{
            box_io_error_text(
                fmt::format("ffmpeg stopped making progress and was ended after {} minutes",
                            kStallLimit.count()),
                ETIMEDOUT),
            std::nullopt};
    }
    if (exit->success()) {
        RunEnd end;
        end.pictures = *pictures;
        co_return end;
    }
    std::vector<fs::path> output{run.output};
    co_await remove_quietly(std::move(output));
    RunEnd end{run_failure(collected), std::nullopt};
    if (exit->signal || (collected.empty() && exit->code == kEndedBySignalCode))
        end.stopped_from_outside = exit;
    end.broken_aac_frame = !aac_sound && collected.find(kAacConversion) != std::string::npos;
    co_return end;
}

Task<RunEnd> run_ffmpeg_counted(fs::path ffmpeg, Run run)
{
    RunEnd end = co_await run_ffmpeg_once(ffmpeg, run, false);
    if (end.stopped_from_outside) {
        // Another program (or the machine running short of memory) ended it: the parts are
        // untouched, so the same run starts over once.
        log_warn("ffmpeg was stopped from outside ({}); trying once more",
                 end.stopped_from_outside->describe());
        end = co_await run_ffmpeg_once(ffmpeg, run, false);
    }
    if (end.broken_aac_frame) {
        // A sound frame cut short where the capture reconnected: the conversion asked for by
        // name drops it where the MP4 writer's own ends the whole run.
        log_warn("ffmpeg refused a broken sound frame in \"{}\"; copying it once more without "
                 "that frame",
                 display_path(run.input));
        end = co_await run_ffmpeg_once(ffmpeg, run, true);
    }
    co_return end;
}

} // namespace

Task<Status> run_ffmpeg(fs::path ffmpeg, Run run)
{
    RunEnd end = co_await run_ffmpeg_counted(std::move(ffmpeg), std::move(run));
    co_return std::move(end.status);
}

Task<Status> remux_part(fs::path ffmpeg, fs::path part, fs::path converting, double recorded_secs,
                        std::shared_ptr<ProgressHub> hub)
{
    Run single{std::move(part), std::move(converting), false, recorded_secs,
               [hub](double p) { hub->report(p); }};
    RunEnd end = co_await run_ffmpeg_counted(std::move(ffmpeg), std::move(single));
    if (end.status)
        hub->add_part_pictures(end.pictures);
    co_return std::move(end.status);
}

Task<Status> clean_and_join(fs::path ffmpeg, std::vector<fs::path> parts, fs::path converting,
                            double recorded_secs, std::shared_ptr<ProgressHub> hub)
{
    const std::size_t n = parts.size();
    auto jobs = std::make_shared<CleanJobs>();
    jobs->parts = parts;
    jobs->failures.resize(n);
    const double expected = recorded_secs > 0 ? recorded_secs / static_cast<double>(n) : 0;
    co_await (
        clean_runner(ffmpeg, jobs, expected, hub) && clean_runner(ffmpeg, jobs, expected, hub) &&
        clean_runner(ffmpeg, jobs, expected, hub) && clean_runner(ffmpeg, jobs, expected, hub));
    static_assert(kCleanRunners == 4, "the runners above");

    std::vector<fs::path> cleans;
    for (const auto& part : parts)
        cleans.push_back(path_with_suffix(part, ".clean.mp4"));
    // The first failure in part order is the one told; every clean copy goes.
    for (auto& failure : jobs->failures) {
        if (failure) {
            co_await remove_quietly(cleans);
            co_return std::move(*failure);
        }
    }

    fs::path list = converting;
    list.replace_extension(".txt");
    auto write_list = [list, cleans]() -> Status {
        auto text = write_ffconcat(cleans);
        if (!text)
            return std::move(text).error();
        return write_file_atomically_unsynced(list, *text);
    };
    Status joined = co_await blocking(std::move(write_list));
    if (joined) {
        Run join{list, converting, true, recorded_secs,
                 [hub](double p) { hub->report(kCleanShare + (1 - kCleanShare) * p); }};
        joined = co_await run_ffmpeg(std::move(ffmpeg), std::move(join));
    }
    // Clean copies are as large as the parts: none stays behind to crowd a full disk.
    cleans.push_back(list);
    co_await remove_quietly(std::move(cleans));
    co_return joined;
}

} // namespace kavre::finishing
