#pragma once
// The one way the cut, clip and stitch work runs ffmpeg: fixed leading options, the progress
// stream turned into a fraction of a named length, the first error lines kept for the message.
// Also the H.264 encoder of the ffmpeg in use, asked once per program file.

#include "app/async.hpp"
#include "app/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// Called on the runner's task between reads, with a fraction from 0 to 1; must not block.
using CutProgress = std::function<void(double)>;

// Runs ffmpeg with "-hide_banner -nostdin -y -loglevel error -progress pipe:1" and `args`, and
// waits for its end. Each "out_time_us=" report gives on_progress(us / 1e6 / total), clamped;
// none when total <= 0. A failure reads "ffmpeg: " and the last of its first 40 error lines, or
// "ffmpeg: unknown error"; a run ended by a signal is a failure too. Not starting gives
// "starting ffmpeg: ...".
[[nodiscard]] Task<Status> run_ffmpeg_with_progress(std::filesystem::path ffmpeg,
                                                    std::vector<std::string> args,
                                                    CutProgress on_progress, double total);
// The same with `input` written to ffmpeg's standard input, which is then closed: for a run
// that reads an input from "pipe:0". A child that stops reading early only loses the rest.
[[nodiscard]] Task<Status> run_ffmpeg_with_progress(std::filesystem::path ffmpeg,
                                                    std::vector<std::string> args,
                                                    CutProgress on_progress, double total,
                                                    std::string input);

// The progress value of one report line, or nullopt when the line isn't "out_time_us=<number>".
[[nodiscard]] std::optional<double> progress_fraction(std::string_view line, double total);

// The message of a failed run from the collected error text (lines joined by "\n").
[[nodiscard]] std::string ffmpeg_failure_text(std::string_view collected);

// Appends "-user_agent" and the agent when there is one.
void push_user_agent_args(const std::optional<std::string>& user_agent,
                          std::vector<std::string>& args);

// Appends an input read through the concat demuxer from the ffconcat list `list`: "-f concat
// -safe 0 -protocol_whitelist file -i" and the list as a file argument.
void push_concat_input_args(const std::filesystem::path& list, std::vector<std::string>& args);

// Appends the stream-copy into MP4 tail of a run: "-map 0:v? -map 0:a? -c copy
// -avoid_negative_ts make_zero -movflags +faststart -f mp4" and `output` as a file argument.
void push_mp4_copy_args(const std::filesystem::path& output, std::vector<std::string>& args);

// The video encoder arguments for an H.264 re-encode at `bit_rate` bits per second:
// "-c:v libopenh264 -b:v R" when the ffmpeg lists libopenh264, else "-c:v libx264 -b:v R
// -pix_fmt yuv420p". The encoder list is asked once per program path and modification time.
// With neither: "ffmpeg has no H.264 encoder (libopenh264 or libx264)".
[[nodiscard]] Task<Result<std::vector<std::string>>> h264_encoder_args(std::filesystem::path ffmpeg,
                                                                       std::string bit_rate);

// Which H.264 encoder an "ffmpeg -encoders" listing offers: "libopenh264", else "libx264",
// else nullopt.
[[nodiscard]] std::optional<std::string> pick_h264_encoder(std::string_view encoders_listing);

// Seconds as ffmpeg gets them: fixed point with three decimals ("12.500").
[[nodiscard]] std::string secs3(double seconds);

} // namespace kavre
