#pragma once
// The one way the program starts ffmpeg and ffprobe: a run names its program, its arguments
// (built with tools/ffmpeg_args.hpp) and how its standard streams are wired, and is started,
// read to its end or watched line by line here. Also the progress-reporting run of the cut,
// clip and stitch work, and the H.264 encoder of the ffmpeg in use, asked once per program file.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/process.hpp"
#include "tools/ffmpeg_args.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

// One ffmpeg or ffprobe child: the program (from ffmpeg_path / ffprobe_path, so the environment
// overrides apply), its whole argument list and its standard streams.
struct FfmpegRun {
    FfmpegRun(std::filesystem::path p, std::vector<std::string> a)
        : program(std::move(p)), args(std::move(a))
    {
    }

    std::filesystem::path program;
    std::vector<std::string> args;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    // Descriptors that become the child's standard input or output (ends of a pipe); they win
    // over `in` and `out`.
    std::optional<int> in_fd;
    std::optional<int> out_fd;
    // A descriptor that becomes the child's descriptor 3: an output it writes as
    // "file:/proc/self/fd/3" (kFd3Output), never through the name it was made at.
    std::optional<int> fd3;
    // KAVRE_PARENT_PID for a child that watches the program's life (tag_parent_pid).
    bool tag_parent = false;
    ChildPriority priority = ChildPriority::Normal;
};

// The output of a run that writes through its descriptor 3 (FfmpegRun::fd3). ffmpeg opens it as
// a file, so it can seek in it and open it again to read it back ("+faststart").
inline constexpr std::string_view kFd3Output = "/proc/self/fd/3";

// The command of a run, as every run below starts it.
[[nodiscard]] Command ffmpeg_command(FfmpegRun run);
// Starts a run and hands its child over: for a child that lives beside its caller.
[[nodiscard]] Task<Result<Child>> start_ffmpeg(FfmpegRun run);
// Starts a run and reads its piped outputs to their ends (run_output, with its time limit).
[[nodiscard]] Task<Result<Output>>
run_ffmpeg_output(FfmpegRun run,
                  std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// The error lines a run keeps for its failure message.
inline constexpr std::size_t kStderrLinesKept = 40;

// Reads an ffmpeg child's error stream to its end and gives the last kStderrLinesKept lines
// joined with line feeds (no line feed at the end; empty when nothing came). A line ends at a
// line feed; it and a carriage return before it are removed; invalid UTF-8 is replaced, never a
// reason to stop, so the child never stalls on a full pipe. Runs beside the child's wait.
// With StderrLines::First the first kStderrLinesKept lines are kept instead (the cut runner's
// messages quote the line where ffmpeg first gave up); the rest is still read and dropped.
// `each`, when given, is handed every line as it comes, kept or not.
enum class StderrLines { Last, First };
[[nodiscard]] Task<std::string>
collect_stderr_lines(PipeReader err, StderrLines keep = StderrLines::Last,
                     std::function<void(std::string_view)> each = nullptr);

// How a watched run is read: its error lines kept, its output lines (when `out` is a pipe)
// handed over one by one, its input (when `in` is a pipe) written whole and then closed.
struct FfmpegWatch {
    StderrLines keep = StderrLines::Last;
    // Called on the run's task for each output line; must not block.
    std::function<void(std::string_view)> on_line;
    // Called on the run's task for each error line, kept or not; must not block.
    std::function<void(std::string_view)> on_error_line;
    std::size_t line_bytes = 4096; // longer output lines come in pieces of this size
    std::string input;
    // The longest a run may go with no output line while it also stalls: uses no processor
    // time, reads nothing and doesn't wait for a processor (os/child_activity.hpp, looked at every
    // `poll`), so a run that works, or waits its turn on a busy machine, is never ended by it.
    // And the longest wait for the exit once the output and the error stream have ended. A run
    // that passes either is killed (its group) and ends without an exit status. The error stream
    // is read to its end before either ends the run.
    std::optional<std::chrono::steady_clock::duration> quiet_limit;
    std::optional<std::chrono::steady_clock::duration> exit_limit;
    std::chrono::steady_clock::duration poll = std::chrono::seconds(2);
    // With a quiet limit: told at every look whether the run waits for a processor. Called on
    // the run's task; must not block.
    std::function<void(bool waiting)> on_look;
};

// The end of a watched run: the exit status (none when a limit ended it) and the kept error
// lines.
struct FfmpegEnd {
    std::optional<ExitStatus> exit;
    std::string collected;
};

// Starts a run and reads it as `watch` says until it ends. Only a start that fails is an error
// ("starting <program>: ..."); what the end means is the caller's.
[[nodiscard]] Task<Result<FfmpegEnd>> run_ffmpeg_watched(FfmpegRun run, FfmpegWatch watch);

// Called on the runner's task between reads, with a fraction from 0 to 1; must not block.
using CutProgress = std::function<void(double)>;

// Runs ffmpeg with progress_run_arguments(args), tagged with the parent id and in the background
// (the cut, clip and stitch work gives way to captures), its error lines kept from the first,
// and waits for its end. Each "out_time_us=" report gives
// on_progress(us / 1e6 / total), clamped; none when total <= 0. A failure reads "ffmpeg: " and
// the last non-blank of its first 40 error lines, or "ffmpeg: unknown error"; a run ended by a
// signal is a failure too. Not starting gives "starting ffmpeg: ...".
[[nodiscard]] Task<Status> run_ffmpeg_with_progress(std::filesystem::path ffmpeg,
                                                    std::vector<std::string> args,
                                                    CutProgress on_progress, double total);
// The same with `input` written to ffmpeg's standard input, which is then closed: for a run
// that reads an input from "pipe:0". A child that stops reading early only loses the rest.
[[nodiscard]] Task<Status> run_ffmpeg_with_progress(std::filesystem::path ffmpeg,
                                                    std::vector<std::string> args,
                                                    CutProgress on_progress, double total,
                                                    std::string input);

// The same with the output written through `output_fd`, a file the program made, which becomes
// the child's descriptor 3: `args` name the output kFd3Output, so nothing put at the file's name
// after it was made is ever written.
[[nodiscard]] Task<Status> run_ffmpeg_into_fd3(std::filesystem::path ffmpeg,
                                               std::vector<std::string> args,
                                               CutProgress on_progress, double total,
                                               int output_fd);

// A run whose output keeps its input's times ("-copyts"), where ffmpeg's reported output time
// stands still: each "frame=" report gives on_progress(frames / total_frames), clamped. Otherwise
// as above.
[[nodiscard]] Task<Status> run_ffmpeg_counting_frames(std::filesystem::path ffmpeg,
                                                      std::vector<std::string> args,
                                                      CutProgress on_progress, double total_frames);

// What a progress report is read from: the output's time in microseconds ("out_time_us=") or
// the pictures written so far ("frame=").
enum class ProgressKey { OutTime, Frames };
// The progress value of one report line, or nullopt when the line isn't "<key><number>".
[[nodiscard]] std::optional<double> progress_fraction(std::string_view line, double total,
                                                      ProgressKey key = ProgressKey::OutTime);

// The message of a failed run from the collected error text (lines joined by "\n"): "ffmpeg: "
// and the last line that holds more than white space and isn't ffmpeg's count of a repeated line
// ("Last message repeated 2 times"), trimmed; "ffmpeg: unknown error" without one.
[[nodiscard]] std::string ffmpeg_failure_text(std::string_view collected);
// The reason alone: that line, or "unknown error".
[[nodiscard]] std::string ffmpeg_failure_reason(std::string_view collected);

// The video encoder arguments for an H.264 re-encode at `bit_rate` bits per second:
// "-c:v libopenh264 -b:v R" when the ffmpeg lists libopenh264, else "-c:v libx264 -b:v R
// -pix_fmt yuv420p". The encoder list is asked once per program path and modification time, in
// the background as the re-encode runs.
// With neither: "ffmpeg has no H.264 encoder (libopenh264 or libx264)".
[[nodiscard]] Task<Result<std::vector<std::string>>> h264_encoder_args(std::filesystem::path ffmpeg,
                                                                       std::string bit_rate);

// Which H.264 encoder an "ffmpeg -encoders" listing offers: "libopenh264", else "libx264",
// else nullopt.
[[nodiscard]] std::optional<std::string> pick_h264_encoder(std::string_view encoders_listing);

} // namespace kavre
