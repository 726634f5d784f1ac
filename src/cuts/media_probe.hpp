#pragma once
// What ffprobe says of a local media file: its streams and container, the frame rate measured
// from its first packets, the keyframes an exact cut turns on, and the standard rate a measured
// one snaps to.
// The probes read only the named file ("-protocol_whitelist file").

#include "app/async.hpp"
#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

struct ProbeStream {
    std::optional<std::string> codec_type;
    std::optional<std::string> codec_name;
    std::optional<std::string> r_frame_rate;
    std::optional<std::string> bit_rate;
    std::optional<std::uint64_t> height;
    std::optional<std::string> time_base; // "1/1000": the unit of the stream's packet times
};

struct ProbeFormat {
    std::optional<std::string> size;
    std::optional<std::string> duration;
    std::optional<std::string> bit_rate;
};

struct Probe {
    std::vector<ProbeStream> streams;
    ProbeFormat format;
};

struct FrameRate {
    double value = 0;
    std::string text; // "30000/1001", as "-r" takes it
};

// ffprobe's JSON answer: unknown keys skipped, null as absent, a value of another type fails.
[[nodiscard]] Result<Probe> parse_probe(std::string_view json);

// ffprobe's streams and format of `path`. Fails when ffprobe can't start or its answer doesn't
// read (an empty answer included).
[[nodiscard]] Task<Result<Probe>> probe_media(std::filesystem::path tools,
                                              std::filesystem::path path);
// The rate of the first video stream's packets in the first 4 seconds, snapped; none on any
// failure or with fewer than 10 packets.
[[nodiscard]] Task<std::optional<FrameRate>> measure_frame_rate(std::filesystem::path tools,
                                                                std::filesystem::path path);

// One packet of the first video stream: its time and whether it is a keyframe.
struct VideoPacket {
    double time = 0;
    bool key = false;
    bool operator==(const VideoPacket&) const = default;
};

// The first video stream's packets, in file order, from the keyframe ffprobe seeks to at or
// before `from` (from the file's beginning without one) up to the first packet whose time
// reaches `to`; nothing is decoded. Fails only when ffprobe can't start.
[[nodiscard]] Task<Result<std::vector<VideoPacket>>>
probe_packet_window(std::filesystem::path tools, std::filesystem::path path,
                    std::optional<double> from, double to);

// The two keyframes an exact cut of [start, end] turns on, with e half a frame at `fps`:
// `first` (K1) is the first keyframe at or after start - e, kept only when it lies before
// end - e; `last` (K2) is the last keyframe at or before end + e, kept only when `first` is and
// it lies after it. Without both the cut has no copied middle.
struct CutKeyframes {
    std::optional<double> first;
    std::optional<double> last;
    bool operator==(const CutKeyframes&) const = default;
};

// Half a frame at `fps` (a rate below 1 or not a number counts as 1).
[[nodiscard]] double half_frame(double fps);
// K1 and K2 out of every keyframe time of a file (any order).
[[nodiscard]] CutKeyframes cut_keyframes(const std::vector<double>& keyframes, double start,
                                         double end, double fps);
// K1 and K2 of a local file, from the packets of short windows read around start and end
// (nothing decoded, the rest of the file not read). A window grows while it holds no keyframe
// that settles its bound, and reaches back to the file's beginning when ffprobe's seek didn't
// land on a keyframe before it. A window that shows open groups of pictures (a keyframe
// followed in the file by a picture shown before it) gives neither: copying from such a
// keyframe loses pictures. Fails only when ffprobe can't start.
[[nodiscard]] Task<Result<CutKeyframes>> find_cut_keyframes(std::filesystem::path tools,
                                                            std::filesystem::path path,
                                                            double start, double end, double fps);

// The rate from packet times in ffprobe's csv output (none below 10 times or with no span).
[[nodiscard]] std::optional<FrameRate> frame_rate_from_times(std::vector<double> times);
// Every line of csv output that reads as a time, in output order.
[[nodiscard]] std::vector<double> parse_pts_lines(std::string_view output);
// Every "time,flags" line of csv output whose time reads, in output order; a "K" among the
// flags marks a keyframe.
[[nodiscard]] std::vector<VideoPacket> parse_packet_lines(std::string_view output);

// The nearest of the nine standard rates; the lower on a tie; the first for NaN.
[[nodiscard]] FrameRate snap_frame_rate(double rate);
// One csv line's time: trimmed, trailing commas removed, a decimal number; else none.
[[nodiscard]] std::optional<double> parse_pts_line(std::string_view line);
// Ascending by IEEE totalOrder, stable.
void sort_frame_times(std::vector<double>& times);

} // namespace kavre
