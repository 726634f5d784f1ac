/*
 * Builds ffmpeg argument lists, runs ffmpeg with them and turns what it prints into a fraction, an
 * error text or an encoder name. Both public run functions end in one coroutine, which starts the
 * child, reads its output and error pipes together, feeds its input if there is any, and then
 * judges the exit status. The push functions append to a list the caller owns, so the order of
 * calls is the order ffmpeg sees. The encoder choice is shared by all callers through one locked,
 * process-wide cache.
 */
#include "cuts/ffmpeg_runner.hpp"

#include "app/process.hpp"
#include "app/unicode.hpp"
#include "cuts/cut_text.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace kavre {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kProgressKey = "out_time_us=";
constexpr std::size_t kProgressLineBytes = 4096;

Task<void> follow_progress(PipeReader out, CutProgress on_progress, double total)
{
    // Lines that give no fraction are read and dropped too: with nobody emptying the pipe, ffmpeg
    // would block once it is full.
    while (auto line = co_await out.read_line(kProgressLineBytes)) {
        if (auto fraction = progress_fraction(*line, total); fraction && on_progress)
            on_progress(*fraction);
    }
}

// The encoder choice of one ffmpeg file, remembered while its path and time stay the same.
struct EncoderCache {
    // Guards by_path. An entry holds the file's time and the answer; an answer of nullopt means
    // ffmpeg was asked and has neither encoder, so that is remembered as well.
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
    // Widened before the multiplication: 1,700,000,000 s becomes 1.7e18 ns, which fits 64 bits but
    // not 32.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Task<void> feed_input(PipeWriter& in, std::string input)
{
    // ffmpeg reads its input before writing any output; a child that ended or stopped reading
    // (EPIPE) reports its own failure through its exit.
    Status written = co_await in.write(std::move(input));
    (void)written;
    // Closing is what tells ffmpeg its input has ended; a run reading "pipe:0" would otherwise
    // wait for more, and the reads of its output would never finish.
    in.close();
}

Task<Status> run_ffmpeg(fs::path ffmpeg, std::vector<std::string> args, CutProgress on_progress,
                        double total, std::optional<std::string> input)
{
    // Standard output carries the progress reports, so `args` must send the media elsewhere. With
    // -nostdin, ffmpeg doesn't take bytes on its input for key commands.
    Command cmd(std::move(ffmpeg),
                {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-progress", "pipe:1"});
    for (auto& a : args)
        cmd.args.push_back(std::move(a));
    cmd.in = input ? Stdio::Pipe : Stdio::Null;
    cmd.out = Stdio::Pipe;
    cmd.err = Stdio::Pipe;
    tag_parent_pid(cmd);
    auto child = co_await spawn(std::move(cmd));
    if (!child)
        co_return box_error_with_formatted_context("starting ffmpeg", std::move(child).error());

    // The two pipes are read together because ffmpeg stalls when either fills up. The progress
    // side returns nothing, so the combined result is just the error text.
    auto drain = collect_stderr_lines(std::move(child->stderr_pipe()), StderrLines::First) &&
                 follow_progress(std::move(child->stdout_pipe()), std::move(on_progress), total);
    std::string collected;
    // The input is written while the pipes are being read, not before: ffmpeg may fill an output
    // pipe before it has taken all its input, and both sides would then wait for each other.
    if (input)
        collected =
            co_await (std::move(drain) && feed_input(child->stdin_pipe(), std::move(*input)));
    else
        collected = co_await std::move(drain);
    ExitStatus exit = co_await child->wait();
    if (exit.success())
        co_return Status{};
    co_return box_formatted_error(ffmpeg_failure_text(collected));
}

} // namespace

std::optional<double> progress_fraction(std::string_view line, double total)
{
    if (line.size() < kProgressKey.size() || !line.starts_with(kProgressKey))
        return std::nullopt;
    auto value = read_decimal(trim_unicode(line.substr(kProgressKey.size())));
    // Written as a negation so that a NaN total is refused along with zero and negative ones.
    if (!value || !(total > 0))
        return std::nullopt;
    // With a total of 10 s, "out_time_us=2500000" gives 0.25; with a total of 2 s it gives 1.25,
    // which is cut to 1.
    double fraction = *value / 1'000'000.0 / total;
    if (!(fraction > 0))
        return 0.0;
    return fraction > 1 ? 1.0 : fraction;
}

std::string ffmpeg_failure_text(std::string_view collected)
{
    if (collected.empty())
        return "ffmpeg: unknown error";
    // Without a line break the whole text is the last line; "a\nb" gives "ffmpeg: b".
    auto cut = collected.rfind('\n');
    std::string_view last = cut == std::string_view::npos ? collected : collected.substr(cut + 1);
    if (last.ends_with('\r'))
        last.remove_suffix(1);
    return fmt::format("ffmpeg: {}", last);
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

void push_user_agent_args(const std::optional<std::string>& user_agent,
                          std::vector<std::string>& args)
{
    if (!user_agent)
        return;
    args.emplace_back("-user_agent");
    args.push_back(*user_agent);
}

void push_concat_input_args(const fs::path& list, std::vector<std::string>& args)
{
    // These options apply to the next input, so they must stand before -i. "-safe 0" lets the list
    // name absolute paths, and the whitelist keeps its entries to local files.
    args.insert(args.end(), {"-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i",
                             ffmpeg_file_argument(list)});
}

void push_mp4_copy_args(const fs::path& output, std::vector<std::string>& args)
{
    // The "?" makes a map optional, so a source without sound doesn't fail the run. The format is
    // named outright and doesn't depend on the output's extension.
    args.insert(args.end(),
                {"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero",
                 "-movflags", "+faststart", "-f", "mp4", ffmpeg_file_argument(output)});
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
        // The trim has put the flags at index 0, where V marks video. A legend line such as
        // "V..... = Video" gets through, but its name is "=", which matches neither encoder.
        if (space == std::string_view::npos || line.empty() || line[0] != 'V')
            continue;
        std::string_view rest = trim_unicode(line.substr(space));
        std::string_view name = rest.substr(0, rest.find(' '));
        if (name == "libopenh264")
            return std::string(name);
        // Only noted, since libopenh264 wins even when it is listed further down.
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
    // The outer optional says whether the cache had an answer, the inner one whether that answer
    // names an encoder.
    std::optional<std::optional<std::string>> known;
    {
        auto& cache = encoder_cache();
        // Held for this block only, so that no lock is kept across the wait for ffmpeg below.
        std::lock_guard lock(cache.mutex);
        auto it = cache.by_path.find(key);
        if (it != cache.by_path.end() && it->second.first == stamp)
            known = it->second.second;
    }
    if (!known) {
        Command cmd(ffmpeg, {"-hide_banner", "-encoders"});
        auto out = co_await run_output(std::move(cmd), std::chrono::seconds{60});
        // A failed query isn't stored, so the next call asks again.
        if (!out)
            co_return std::move(out).error();
        known = pick_h264_encoder(out->out);
        auto& cache = encoder_cache();
        std::lock_guard lock(cache.mutex);
        // The stamp was taken before the query: a program replaced meanwhile has another time and
        // is asked anew at the next call.
        cache.by_path[key] = {stamp, *known};
    }
    if (!*known)
        co_return box_text_error("ffmpeg has no H.264 encoder (libopenh264 or libx264)");
    std::vector<std::string> args{"-c:v", **known, "-b:v", std::move(bit_rate)};
    // libx264 would otherwise keep the source's pixel format, and many players can't show 4:4:4 or
    // 10-bit H.264.
    if (**known == "libx264") {
        args.emplace_back("-pix_fmt");
        args.emplace_back("yuv420p");
    }
    co_return args;
}

std::string secs3(double seconds)
{
    return fmt::format("{:.3f}", seconds);
}

} // namespace kavre
