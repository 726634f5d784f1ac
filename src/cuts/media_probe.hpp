#pragma once
// What ffprobe says of a local media file: its streams and container, the frame rate measured
// from its first packets, its keyframe times, and the standard rate a measured one snaps to.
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
// Keyframe times of the first video stream, ascending; fails only when ffprobe can't start.
[[nodiscard]] Task<Result<std::vector<double>>> probe_keyframe_times(std::filesystem::path tools,
                                                                     std::filesystem::path path);

// The rate from packet times in ffprobe's csv output (none below 10 times or with no span).
[[nodiscard]] std::optional<FrameRate> frame_rate_from_times(std::vector<double> times);
// Every line of csv output that reads as a time, in output order.
[[nodiscard]] std::vector<double> parse_pts_lines(std::string_view output);

// The nearest of the nine standard rates; the lower on a tie; the first for NaN.
[[nodiscard]] FrameRate snap_frame_rate(double rate);
// One csv line's time: trimmed, trailing commas removed, a decimal number; else none.
[[nodiscard]] std::optional<double> parse_pts_line(std::string_view line);
// Ascending by IEEE totalOrder, stable.
void sort_frame_times(std::vector<double>& times);

} // namespace kavre
