#pragma once
// The small ffmpeg and ffprobe jobs other subsystems share: a media file's length, a thumbnail
// and the ffconcat list that joins files. Callers pass the executables from ffmpeg_path /
// ffprobe_path, so the environment overrides apply.

#include "app/async.hpp"
#include "app/error.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// `fd3`, when given, becomes the child's descriptor 3, for a `media` path through it
// ("/proc/self/fd/3/<name>").
[[nodiscard]] Task<Result<double>> probe_duration(std::filesystem::path ffprobe,
                                                  std::filesystem::path media,
                                                  std::optional<int> fd3 = std::nullopt);
// The number in ffprobe's output: white space trimmed, then a decimal floating-point number
// (optional sign, digits, optional fraction and exponent) and nothing else.
[[nodiscard]] Result<double> parse_probe_duration(std::string_view output);

// A picture stream's codec and size as ffprobe names them ("h264", 1280, 720); a size ffprobe
// couldn't tell is 0.
struct PictureFormat {
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PictureFormat&) const = default;
};

// What a finished video shows of itself before its parts may go: a length, its pictures (how
// many, of what codec and size, and where they end) and its sound frames. Finishing reads it from
// the video's own index (finishing_checks.hpp); parse_video_check reads it from ffprobe's lines.
struct VideoCheck {
    std::optional<double> length_secs; // format=duration, when it is a finite number
    // A picture stream: codec_type "video" and not a cover picture ("attached_pic"), which is one
    // still image however long the sound runs.
    bool has_video = false;
    // Where the pictures end, in seconds: the latest start_time + duration of the picture
    // streams that tell their length (a start that isn't a number counts as 0).
    std::optional<double> video_end_secs;
    // How many pictures the picture streams hold, summed (nb_frames; an MP4 tells it from its
    // index); none when a picture stream doesn't tell.
    std::optional<std::uint64_t> picture_count;
    // The codec and size of the first picture stream.
    std::optional<PictureFormat> picture_format;
    // How many frames the sound streams hold, summed; none when they don't tell.
    std::optional<std::uint64_t> sound_count;
    bool cut_short = false; // the file ends inside a box (set by a caller that reads them)
};

// The check from ffprobe's "flat" lines: "streams.stream.<n>.<key>=<value>" for each stream's
// codec_type, codec_name, width, height, start_time, duration, nb_frames and
// disposition.attached_pic,
// "format.duration=<value>" for the length (numbers as parse_probe_duration reads them, a frame
// count as whole digits, quotes around a value dropped); other lines, the programs' copies of
// the streams among them, count for nothing.
[[nodiscard]] VideoCheck parse_video_check(std::string_view output);

// Writes one frame, 640 pixels wide, to `picture` (its suffix picks the format). Exit code 0 and
// the picture present afterwards, or "couldn't make a thumbnail". The child is killed when the
// task is dropped.
[[nodiscard]] Task<Status> make_thumbnail(std::filesystem::path ffmpeg, std::filesystem::path video,
                                          std::filesystem::path picture, double length_seconds);
// The same as a JPEG written through `picture`, a file open for writing that ffmpeg gets as its
// descriptor 3 (never by a name, so nothing put at the file's name meanwhile is written); it
// must hold bytes afterwards.
// `priority` is the run's: a finish's gives way to captures only while one runs, a cut's always.
[[nodiscard]] Task<Status>
make_thumbnail_into(std::filesystem::path ffmpeg, std::filesystem::path video, int picture,
                    double length_seconds, ChildPriority priority = ChildPriority::BesideCaptures);
// The ffconcat list of `paths` in join order: "ffconcat version 1.0", then one
// "file '<ffmpeg_file_argument>'" line each, an apostrophe written as '\''. Backslashes stay: they
// are ordinary characters in Linux file names. A path holding a carriage return or a line feed is
// refused, since it would start a directive of its own.
[[nodiscard]] Result<std::string> write_ffconcat(const std::vector<std::filesystem::path>& paths);
// One entry of a join list: a file and the directives it needs, each written with six
// decimals. "inpoint" makes the concat demuxer seek to the last keyframe at or before it (the
// packets read from there come out before the entry's start); "outpoint" ends the entry at the
// first packet whose decoding time reaches it; "duration" sets where the next entry starts, so
// each piece lands where it belongs on one clock whatever its own file says of its length.
struct ConcatEntry {
    std::filesystem::path file;
    std::optional<double> inpoint;
    std::optional<double> outpoint;
    std::optional<double> duration;
};
// The ffconcat list of `entries` in join order, the paths written and checked as above.
[[nodiscard]] Result<std::string> write_ffconcat_entries(const std::vector<ConcatEntry>& entries);

// The path's last piece as text (invalid UTF-8 replaced); empty when it has none (a root, "..").
[[nodiscard]] std::string file_name_string_owned(std::filesystem::path path);

} // namespace kavre
