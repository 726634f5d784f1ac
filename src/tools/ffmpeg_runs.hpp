#pragma once
// The small ffmpeg and ffprobe jobs other subsystems share: a media file's length, a thumbnail
// and the ffconcat list that joins files. Callers pass the executables from ffmpeg_path /
// ffprobe_path, so the environment overrides apply.

#include "app/async.hpp"
#include "app/error.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// How long one probe or one thumbnail may take before its child is killed: both read a local
// file and normally end within a second.
inline constexpr std::chrono::seconds kProbeTimeLimit{60};
inline constexpr std::chrono::seconds kThumbnailTimeLimit{120};

// The length in seconds from ffprobe's format=duration. The exit status is not looked at: a
// failure is an output that isn't a number ("N/A", nothing), giving "couldn't read the video
// length". A tool that can't be started gives its I/O error ("starting ffprobe: ...").
[[nodiscard]] Task<Result<double>> probe_duration(std::filesystem::path ffprobe,
                                                  std::filesystem::path media);
// The number in ffprobe's output: white space trimmed, then a decimal floating-point number
// (optional sign, digits, optional fraction and exponent) and nothing else.
[[nodiscard]] Result<double> parse_probe_duration(std::string_view output);

// Writes one frame, 640 pixels wide, to `picture` (its suffix picks the format). Exit code 0 and
// the picture present afterwards, or "couldn't make a thumbnail". The child is killed when the
// task is dropped.
[[nodiscard]] Task<Status> make_thumbnail(std::filesystem::path ffmpeg, std::filesystem::path video,
                                          std::filesystem::path picture, double length_seconds);
// The ffconcat list of `paths` in join order: "ffconcat version 1.0", then one
// "file '<ffmpeg_file_argument>'" line each, an apostrophe written as '\''. Backslashes stay: they
// are ordinary characters in Linux file names. A path holding a carriage return or a line feed is
// refused, since it would start a directive of its own.
[[nodiscard]] Result<std::string> write_ffconcat(const std::vector<std::filesystem::path>& paths);
// One entry of a join list that lasts `seconds`: a file, or without one the join's standard
// input ("pipe:0").
struct TimedPiece {
    std::optional<std::filesystem::path> file;
    double seconds = 0;
};
// The join list of an exact cut: each piece with its "duration" (six decimals), so that each
// begins where the one before it ends on the work file's clock, whatever its own file says of
// its length. The paths are written and checked as above.
[[nodiscard]] Result<std::string> write_ffconcat_timed(const std::vector<TimedPiece>& pieces);
// The ffconcat list of one file read from `inpoint` to `outpoint` (seconds of the file, written
// with three decimals): the concat demuxer seeks straight to the last keyframe at or before the
// inpoint, with none of the step back that "-ss" takes before files with reordered frames, and
// stops reading at the outpoint. The path is written and checked as above.
[[nodiscard]] Result<std::string> write_ffconcat_range(const std::filesystem::path& path,
                                                       double inpoint, double outpoint);

// The path's last piece as text (invalid UTF-8 replaced); empty when it has none (a root, "..").
[[nodiscard]] std::string file_name_string_owned(std::filesystem::path path);

} // namespace kavre
