#include "finishing/finishing_ffmpeg.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/finishing_files.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

// After ffmpeg closed its output it has only to exit.
constexpr std::chrono::seconds kExitLimit{60};
constexpr std::string_view kProgressKey = "out_time_us=";
// ffmpeg's line for each packet a bitstream filter refused and the run went on without: the AAC
// conversion, the only filter finishing names, refusing a sound frame too broken to convert.
constexpr std::string_view kFilterRefused = "Error applying bitstream filters to an output packet";
// The beat looks this often and repeats the last fraction when it is this old, so no gap
// between two reports reaches a second.
constexpr std::chrono::milliseconds kBeatTick{200};
constexpr std::chrono::milliseconds kBeatAfter{700};
// A wait for the machine is told as over once no child was found waiting for this long: two
// looks of a watch (every 2 s) and a little more, so one look that found a child running doesn't
// make the line blink.
constexpr std::chrono::seconds kWaitingHeld{5};
// A run may go quiet and stall for this many times finishing's stall limit (two minutes): ffmpeg
// writes a progress report twice a second while it works, but an index written at the end may
// take a while on a slow disk.
constexpr int kRunStallTimes = 5;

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

void remove_all_quietly(const std::vector<fs::path>& paths)
{
    std::error_code ec;
    for (const auto& path : paths)
        fs::remove(path, ec);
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

// The MP4 writer's word for a sound stream it can't describe.
constexpr std::string_view kSoundUnset = "sample rate not set";
// The run with `args` into a file it makes itself at the output's name: what was there goes,
// unopened. A failure for want of space is an I/O error with ENOSPC.
Task<RunEnd> run_ffmpeg_once(const fs::path& ffmpeg, const Run& run,
                             const std::vector<std::string>& args)
{
    auto make = [output = run.output] { return open_own_file(output); };
    Result<OpenOwnFile> own = co_await blocking(std::move(make));
    if (!own)
        co_return RunEnd{std::move(own).error()};
    FfmpegRun child{ffmpeg, args};
    if (Status handed = hand_reach(child); !handed) {
        std::vector<fs::path> output{run.output};
        co_await remove_quietly(std::move(output));
        co_return RunEnd{std::move(handed).error()};
    }
    child.tag_parent = true;
    child.fd3 = own->fd.get();
    // A finish gives way to the captures running beside it, and only to them.
    child.priority = ChildPriority::BesideCaptures;
    FfmpegWatch watch;
    watch.on_line = [expected = run.expected_secs, report = run.report](std::string_view line) {
        report_progress(line, expected, report);
    };
    watch.line_bytes = 64 * 1024;
    const auto stall_limit = finishing_stall_limit() * kRunStallTimes;
    watch.quiet_limit = stall_limit;
    watch.poll = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(2),
                                                               finishing_stall_limit() / 2);
    watch.on_look = run.waiting;
    watch.exit_limit = kExitLimit;
    auto refused = std::make_shared<std::uint64_t>(0);
    auto unset = std::make_shared<bool>(false);
    watch.on_error_line = [refused, unset](std::string_view line) {
        if (line.find(kFilterRefused) != std::string_view::npos)
            ++*refused;
        if (line.find(kSoundUnset) != std::string_view::npos)
            *unset = true;
    };
    auto ran = co_await run_ffmpeg_watched(std::move(child), std::move(watch));
    if (!ran)
        co_return RunEnd{std::move(ran).error()};
    const std::string& collected = ran->collected;
    const std::optional<ExitStatus>& exit = ran->exit;
    if (exit && exit->success()) {
        // ffmpeg wrote into the file made for it, not into one put in its place meanwhile.
        auto check = [output = run.output, file = own->identity] {
            return is_own_file(output, file);
        };
        if (co_await blocking(std::move(check))) {
            RunEnd end;
            end.refused_sound = *refused;
            co_return end;
        }
        co_return RunEnd{box_formatted_error(
            fmt::format("\"{}\" was replaced while ffmpeg wrote it", display_path(run.output)))};
    }
    std::vector<fs::path> output{run.output};
    co_await remove_quietly(std::move(output));
    if (!exit)
        co_return RunEnd{box_io_error_text(
            fmt::format("ffmpeg made no progress for {} s (it wrote no report, used no processor "
                        "time, read nothing and wasn't waiting for a processor), so it was ended",
                        std::chrono::duration_cast<std::chrono::seconds>(stall_limit).count()),
            ETIMEDOUT)};
    RunEnd end{run_failure(collected)};
    if (exit->signal || (collected.empty() && exit->code == kEndedBySignalCode))
        end.stopped_from_outside = exit;
    else
        end.refused = end.status.error().os_code() != ENOSPC;
    end.sound_unset = end.refused && *unset;
    // Bytes of no container it knows, nothing read, or program tables whose streams never got a
    // packet: ffmpeg found no media in the part either.
    end.no_media = end.refused &&
                   (ffmpeg_says_no_media(collected) ||
                    ffmpeg_failure_reason(collected).ends_with("could not find codec parameters"));
    co_return end;
}

} // namespace

Task<void> remove_quietly(std::vector<fs::path> paths)
{
    auto work = [paths = std::move(paths)] { remove_all_quietly(paths); };
    co_await blocking(std::move(work));
}

Task<RunEnd> run_ffmpeg_retrying(fs::path ffmpeg, Run run, std::vector<std::string> args)
{
    RunEnd end = co_await run_ffmpeg_once(ffmpeg, run, args);
    if (end.stopped_from_outside) {
        log_warn("ffmpeg was stopped from outside ({}); trying once more",
                 end.stopped_from_outside->describe());
        end = co_await run_ffmpeg_once(ffmpeg, run, args);
    }
    co_return end;
}

Task<Status> run_finishing_ffmpeg(fs::path ffmpeg, fs::path output, std::vector<std::string> args,
                                  double expected_secs, std::function<void(double)> report,
                                  std::function<void(bool)> waiting)
{
    Run run{{}, std::move(output), expected_secs, std::move(report)};
    run.waiting = std::move(waiting);
    RunEnd end = co_await run_ffmpeg_retrying(std::move(ffmpeg), std::move(run), std::move(args));
    co_return std::move(end.status);
}

void ProgressHub::report(double fraction)
{
    std::lock_guard lock(mutex_);
    send(fraction, std::chrono::steady_clock::now());
}

void ProgressHub::report_clean(std::size_t index, std::size_t count, double p, double share)
{
    std::lock_guard lock(mutex_);
    clean_.resize(count);
    if (index < count)
        clean_[index].copy = p;
    send_parts(count, share);
}

void ProgressHub::report_count(std::size_t index, std::size_t count, double p, double share)
{
    std::lock_guard lock(mutex_);
    clean_.resize(count);
    if (index < count)
        clean_[index].count = std::max(clean_[index].count, std::clamp(p, 0.0, 1.0));
    send_parts(count, share);
}

void ProgressHub::send_parts(std::size_t count, double share)
{
    double sum = 0;
    for (const Slot& slot : clean_)
        sum += (slot.copy + slot.count) / 2;
    send(sum / static_cast<double>(count) * share, std::chrono::steady_clock::now());
}

void ProgressHub::report_cut(double p)
{
    std::lock_guard lock(mutex_);
    if (!cut_done_)
        send_told(std::clamp(p, 0.0, 1.0) * kCutShare, std::chrono::steady_clock::now());
}

void ProgressHub::cut_done()
{
    std::lock_guard lock(mutex_);
    if (cut_done_)
        return;
    cut_done_ = true;
    send_told(kCutShare, std::chrono::steady_clock::now());
}

void ProgressHub::child_looked(bool starved)
{
    std::lock_guard lock(mutex_);
    if (!starved)
        return;
    starved_at_ = std::chrono::steady_clock::now();
    tell_waiting(true);
}

void ProgressHub::beat()
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (told_waiting_ && (!starved_at_ || now - *starved_at_ >= kWaitingHeld))
        tell_waiting(false);
    if (last_ && now - last_at_ >= kBeatAfter)
        send_told(*last_, now);
}

void ProgressHub::tell_waiting(bool waiting)
{
    if (waiting == told_waiting_)
        return;
    told_waiting_ = waiting;
    if (waiting_)
        waiting_(waiting);
}

void ProgressHub::send(double fraction, std::chrono::steady_clock::time_point now)
{
    send_told(cut_done_ ? kCutShare + fraction * (1 - kCutShare) : fraction, now);
}

void ProgressHub::send_told(double told, std::chrono::steady_clock::time_point now)
{
    last_ = told;
    last_at_ = now;
    if (callback_)
        callback_(told);
}

Task<void> heartbeat(std::shared_ptr<ProgressHub> hub)
{
    for (;;) {
        co_await sleep_for(kBeatTick);
        hub->beat();
    }
}

} // namespace kavre::finishing
