#include "tools/ffmpeg_runner.hpp"

#include "app/timeout.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "os/child_activity.hpp"
#include "os/spawn.hpp"
#include "tools/number_text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace kavre {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kOutTimeKey = "out_time_us=";
constexpr std::string_view kFramesKey = "frame=";

// Error lines longer than this come in pieces, each kept as a line of its own: ffmpeg's lines
// are short, and the pieces bound what 40 kept lines can cost.
constexpr std::size_t kStderrPieceBytes = 16 * 1024;

Task<std::string> read_errors(PipeReader err, bool piped, StderrLines keep,
                              std::function<void(std::string_view)> each)
{
    if (!piped)
        co_return std::string();
    co_return co_await collect_stderr_lines(std::move(err), keep, std::move(each));
}

// Hands each output line over until the output ends, noting when the last one came.
Task<void> hand_lines(PipeReader& out, const std::function<void(std::string_view)>& on_line,
                      std::size_t line_bytes,
                      std::shared_ptr<std::chrono::steady_clock::time_point> last_line)
{
    while (auto line = co_await out.read_line(line_bytes)) {
        *last_line = std::chrono::steady_clock::now();
        if (on_line)
            on_line(*line);
    }
}

// Returns once the child `pid` has written no output line for `limit` and has stalled as long
// (os/child_activity.hpp): a child that still uses a processor, reads its input or waits for a
// processor on a busy machine is working, whatever its output says.
Task<void> until_quiet_and_stalled(int pid,
                                   std::shared_ptr<std::chrono::steady_clock::time_point> last_line,
                                   std::chrono::steady_clock::duration limit,
                                   std::chrono::steady_clock::duration poll,
                                   std::function<void(bool waiting)> on_look)
{
    os::ChildActivity activity([pid] { return os::sample_process(pid); });
    for (;;) {
        co_await sleep_for(poll);
        const auto now = std::chrono::steady_clock::now();
        activity.look(now);
        if (on_look)
            on_look(activity.starved());
        if (now - *last_line >= limit && activity.stalled() >= limit)
            co_return;
    }
}

// Hands each output line over until the output ends; false when the child went quiet and
// stalled for the watch's quiet limit.
Task<bool> follow_lines(int pid, PipeReader out, bool piped, FfmpegWatch& watch)
{
    if (!piped)
        co_return true;
    if (!watch.quiet_limit) {
        while (auto line = co_await out.read_line(watch.line_bytes))
            if (watch.on_line)
                watch.on_line(*line);
        co_return true;
    }
    auto last_line =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto first = co_await (
        hand_lines(out, watch.on_line, watch.line_bytes, last_line) ||
        until_quiet_and_stalled(pid, last_line, *watch.quiet_limit, watch.poll, watch.on_look));
    co_return first.index() == 0;
}

// follow_lines, ending a child that went quiet too long at once: a hung ffmpeg holds its error
// stream open too, and the run reads that to its end before it looks at the exit.
Task<bool> follow_lines_or_end(Child& child, PipeReader out, bool piped, FfmpegWatch& watch)
{
    const bool finished = co_await follow_lines(child.pid(), std::move(out), piped, watch);
    if (!finished)
        child.kill();
    co_return finished;
}

// The encoder choice of one ffmpeg file, remembered while its path and time stay the same.
struct EncoderCache {
    std::mutex mutex;
    std::map<std::string, std::pair<std::int64_t, std::optional<std::string>>> by_path;
};

EncoderCache& encoder_cache()
{
    static EncoderCache cache;
    return cache;
}

std::int64_t modified_ns(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// True when the input was written whole.
Task<bool> feed_input(PipeWriter& in, bool piped, std::string input)
{
    if (!piped)
        co_return true;
    // ffmpeg reads its input before writing any output; a child that ended or stopped reading
    // (EPIPE) reports its own failure through its exit.
    Status written = co_await in.write(std::move(input));
    in.close();
    co_return written.ok();
}

// Reads a started run as `watch` says until it ends; which of its streams are pipes of the
// program's is given.
Task<FfmpegEnd> watch_started(Child& child, bool in_piped, bool out_piped, bool err_piped,
                              FfmpegWatch watch)
{
    PipeReader err = err_piped ? std::move(child.stderr_pipe()) : PipeReader();
    PipeReader out = out_piped ? std::move(child.stdout_pipe()) : PipeReader();
    auto [collected, finished, fed] = co_await (
        read_errors(std::move(err), err_piped, watch.keep, std::move(watch.on_error_line)) &&
        follow_lines_or_end(child, std::move(out), out_piped, watch) &&
        feed_input(child.stdin_pipe(), in_piped, std::move(watch.input)));
    (void)fed; // a child that stopped reading tells its failure through its exit
    FfmpegEnd end;
    end.collected = std::move(collected);
    if (finished) {
        if (watch.exit_limit)
            end.exit = co_await with_timeout(child.wait(), *watch.exit_limit);
        else
            end.exit = co_await child.wait();
    }
    if (!end.exit) {
        child.kill();
        (void)co_await child.wait();
    }
    co_return end;
}

// The watch of a run with a progress report: its error lines kept from the first.
FfmpegWatch progress_watch(CutProgress on_progress, double total,
                           ProgressKey key = ProgressKey::OutTime)
{
    FfmpegWatch watch;
    watch.keep = StderrLines::First;
    watch.on_line = [on_progress = std::move(on_progress), total, key](std::string_view line) {
        if (auto fraction = progress_fraction(line, total, key); fraction && on_progress)
            on_progress(*fraction);
    };
    return watch;
}

Status run_outcome(const FfmpegEnd& end)
{
    if (end.exit && end.exit->success())
        return Status{};
    return box_formatted_error(ffmpeg_failure_text(end.collected));
}

Task<Status> run_ffmpeg(fs::path ffmpeg, std::vector<std::string> args, CutProgress on_progress,
                        double total, std::optional<std::string> input,
                        ProgressKey key = ProgressKey::OutTime,
                        std::optional<int> output_fd = std::nullopt)
{
    FfmpegRun run{std::move(ffmpeg), progress_run_arguments(std::move(args))};
    run.in = input ? Stdio::Pipe : Stdio::Null;
    run.fd3 = output_fd;
    run.tag_parent = true;
    run.priority = ChildPriority::Background;
    FfmpegWatch watch = progress_watch(std::move(on_progress), total, key);
    if (input)
        watch.input = std::move(*input);
    auto end = co_await run_ffmpeg_watched(std::move(run), std::move(watch));
    if (!end)
        co_return box_error_with_formatted_context("starting ffmpeg", std::move(end).error());
    co_return run_outcome(*end);
}

} // namespace

Command ffmpeg_command(FfmpegRun run)
{
    Command cmd(std::move(run.program), std::move(run.args));
    cmd.in = run.in;
    cmd.out = run.out;
    cmd.err = run.err;
    cmd.in_fd = run.in_fd;
    cmd.out_fd = run.out_fd;
    cmd.priority = run.priority;
    cmd.fd3 = run.fd3;
    if (run.tag_parent)
        tag_parent_pid(cmd);
    return cmd;
}

Task<Result<Child>> start_ffmpeg(FfmpegRun run)
{
    Command cmd = ffmpeg_command(std::move(run));
    co_return co_await spawn(std::move(cmd));
}

Task<Result<Output>> run_ffmpeg_output(FfmpegRun run,
                                       std::optional<std::chrono::steady_clock::duration> limit)
{
    Command cmd = ffmpeg_command(std::move(run));
    co_return co_await run_output(std::move(cmd), limit);
}

Task<Result<FfmpegEnd>> run_ffmpeg_watched(FfmpegRun run, FfmpegWatch watch)
{
    const bool in_piped = run.in == Stdio::Pipe && !run.in_fd;
    const bool out_piped = run.out == Stdio::Pipe && !run.out_fd;
    const bool err_piped = run.err == Stdio::Pipe;
    Command cmd = ffmpeg_command(std::move(run));
    auto child = co_await spawn(std::move(cmd));
    if (!child)
        co_return std::move(child).error();
    co_return co_await watch_started(*child, in_piped, out_piped, err_piped, std::move(watch));
}

Task<std::string> collect_stderr_lines(PipeReader err, StderrLines keep,
                                       std::function<void(std::string_view)> each)
{
    std::deque<std::string> kept;
    while (auto line = co_await err.read_line(kStderrPieceBytes)) {
        if (line->ends_with('\r'))
            line->pop_back();
        if (each)
            each(*line);
        if (kept.size() == kStderrLinesKept) {
            if (keep == StderrLines::First)
                continue;
            kept.pop_front();
        }
        kept.push_back(utf8_lossy(*line));
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += kept[i];
    }
    co_return out;
}

std::optional<double> progress_fraction(std::string_view line, double total, ProgressKey key)
{
    const std::string_view prefix = key == ProgressKey::OutTime ? kOutTimeKey : kFramesKey;
    if (!line.starts_with(prefix))
        return std::nullopt;
    auto value = read_decimal(trim_unicode(line.substr(prefix.size())));
    if (!value || !(total > 0))
        return std::nullopt;
    double fraction = *value / (key == ProgressKey::OutTime ? 1'000'000.0 : 1.0) / total;
    if (!(fraction > 0))
        return 0.0;
    return fraction > 1 ? 1.0 : fraction;
}

std::string ffmpeg_failure_reason(std::string_view collected)
{
    // ffmpeg ends some messages with an empty line: the reason is the last line that says
    // something.
    std::string_view rest = collected;
    while (!rest.empty()) {
        const auto cut = rest.rfind('\n');
        const std::string_view line =
            trim_unicode(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
        // The count of a line said again tells nothing of its own.
        if (!line.empty() && !line.starts_with("Last message repeated"))
            return std::string(line);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    }
    return "unknown error";
}

std::string ffmpeg_failure_text(std::string_view collected)
{
    return fmt::format("ffmpeg: {}", ffmpeg_failure_reason(collected));
}

Task<Status> run_ffmpeg_with_progress(fs::path ffmpeg, std::vector<std::string> args,
                                      CutProgress on_progress, double total)
{
    co_return co_await run_ffmpeg(std::move(ffmpeg), std::move(args), std::move(on_progress), total,
                                  std::nullopt);
}

Task<Status> run_ffmpeg_with_progress(fs::path ffmpeg, std::vector<std::string> args,
                                      CutProgress on_progress, double total, std::string input)
{
    co_return co_await run_ffmpeg(std::move(ffmpeg), std::move(args), std::move(on_progress), total,
                                  std::move(input));
}

Task<Status> run_ffmpeg_into_fd3(fs::path ffmpeg, std::vector<std::string> args,
                                 CutProgress on_progress, double total, int output_fd)
{
    co_return co_await run_ffmpeg(std::move(ffmpeg), std::move(args), std::move(on_progress), total,
                                  std::nullopt, ProgressKey::OutTime, output_fd);
}

Task<Status> run_ffmpeg_counting_frames(fs::path ffmpeg, std::vector<std::string> args,
                                        CutProgress on_progress, double total_frames)
{
    co_return co_await run_ffmpeg(std::move(ffmpeg), std::move(args), std::move(on_progress),
                                  total_frames, std::nullopt, ProgressKey::Frames);
}

std::optional<std::string> pick_h264_encoder(std::string_view listing)
{
    bool x264 = false;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        auto nl = listing.find('\n', pos);
        std::string_view line = listing.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? listing.size() : nl + 1;
        line = trim_unicode(line);
        // " V....D libx264   description": the flags, then the encoder's name.
        auto space = line.find(' ');
        if (space == std::string_view::npos || line.empty() || line[0] != 'V')
            continue;
        std::string_view rest = trim_unicode(line.substr(space));
        std::string_view name = rest.substr(0, rest.find(' '));
        if (name == "libopenh264")
            return std::string(name);
        if (name == "libx264")
            x264 = true;
    }
    if (x264)
        return std::string("libx264");
    return std::nullopt;
}

Task<Result<std::vector<std::string>>> h264_encoder_args(fs::path ffmpeg, std::string bit_rate)
{
    std::string key = ffmpeg.string();
    auto stat_program = [ffmpeg] { return modified_ns(ffmpeg); };
    std::int64_t stamp = co_await blocking(std::move(stat_program));
    std::optional<std::optional<std::string>> known;
    {
        auto& cache = encoder_cache();
        std::lock_guard lock(cache.mutex);
        auto it = cache.by_path.find(key);
        if (it != cache.by_path.end() && it->second.first == stamp)
            known = it->second.second;
    }
    if (!known) {
        FfmpegRun list{ffmpeg, encoder_list_args()};
        list.priority = ChildPriority::Background;
        auto out = co_await run_ffmpeg_output(std::move(list), std::chrono::seconds{60});
        if (!out)
            co_return std::move(out).error();
        known = pick_h264_encoder(out->out);
        auto& cache = encoder_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_path[key] = {stamp, *known};
    }
    if (!*known)
        co_return box_text_error("ffmpeg has no H.264 encoder (libopenh264 or libx264)");
    std::vector<std::string> args{"-c:v", **known, "-b:v", std::move(bit_rate)};
    if (**known == "libx264") {
        args.emplace_back("-pix_fmt");
        args.emplace_back("yuv420p");
    }
    co_return args;
}

} // namespace kavre
