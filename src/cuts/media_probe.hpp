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

// A file's streams and format as probe_media gives them, with the frame rate measure_frame_rate
// gives.
struct ProbeAndRate {
    Result<Probe> probe;
    std::optional<FrameRate> rate;
};
// Both out of one ffprobe run that reads the first packets of every stream, where those packets
// hold every one the rate's own read takes; the two reads of their own otherwise (a file whose
// first video packets lie far into it, or lack times), and whenever the one run fails. Reading
// packets moves what some containers say of their streams (an MPEG-TS sound stream's bit rate):
// only a Matroska or MP4 file's streams and format are taken from that run.
[[nodiscard]] Task<ProbeAndRate> probe_media_and_rate(std::filesystem::path tools,
                                                      std::filesystem::path path);

// The answer to media_rate_probe_args: the streams and format, and the rate when the packets
// settle it. `packets` is how many the run was allowed: an answer holding fewer ends at the
// file's end. The outer optional is empty when the packets don't settle the rate.
struct ProbeWithRate {
    Probe probe;
    std::optional<std::optional<FrameRate>> rate;
    std::optional<std::string> format_name; // "matroska,webm"
};
[[nodiscard]] Result<ProbeWithRate> parse_probe_with_rate(std::string_view json,
                                                          std::size_t packets);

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

// One read of probe_packet_window: its `from` and `to`.
struct PacketWindow {
    std::optional<double> from;
    double to = 0;
};

// Each window's packets exactly as probe_packet_window reads them, from as few ffprobe runs as
// keep them apart. Windows that seek to the same point come out of the longest of them; windows
// that seek to different points share one run whose reads go from the latest point to the
// earliest, each read ending where the next one's packets step back in the file. A window from
// the file's beginning has a run of its own (a read without a seek goes on from the one before
// it). Where an answer can't be split for certain (a packet without a time or a byte position, a
// read with no packet) the windows are read by runs of their own. Fails only when ffprobe can't
// start.
[[nodiscard]] Task<Result<std::vector<std::vector<VideoPacket>>>>
probe_packet_windows(std::filesystem::path tools, std::filesystem::path path,
                     std::vector<PacketWindow> windows);

// A packet of the answer to packet_windows_probe_args, with its time in microseconds (the unit
// ffprobe ends a read on) and its byte position, when it has them. A packet without a time has
// no `micros`, and its `packet.time` means nothing.
struct WindowPacket {
    VideoPacket packet;
    std::optional<std::int64_t> micros;
    std::optional<std::int64_t> pos;
};
// That answer's packets, every one, in output order.
[[nodiscard]] Result<std::vector<WindowPacket>> parse_window_packets(std::string_view json);
// The packets of a run of `reads` reads, each from a seek earlier than the one before it, split
// into the reads: a read ends where the byte position stops growing. None unless every packet
// has a position and there are exactly `reads` parts.
[[nodiscard]] std::optional<std::vector<std::vector<WindowPacket>>>
split_window_reads(const std::vector<WindowPacket>& packets, std::size_t reads);
// The packets a read from the same seek ending at `to` gets out of `read` (which ended at `to`
// or later): those before the first whose time reaches `to`. None when a packet has no time.
[[nodiscard]] std::optional<std::vector<VideoPacket>>
window_prefix(const std::vector<WindowPacket>& read, double to);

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

// A window read ahead, with its packets.
struct ReadWindow {
    PacketWindow window;
    std::vector<VideoPacket> packets;
};
// The packets of `window` when `ahead` holds it (the same seek and end as ffprobe takes them);
// null otherwise.
[[nodiscard]] const std::vector<VideoPacket>* find_read_window(const std::vector<ReadWindow>& ahead,
                                                               const PacketWindow& window);
// The windows find_cut_keyframes reads first: from before `start`, and before `end` when the
// first doesn't reach it (none when the range holds no picture's span).
[[nodiscard]] std::vector<PacketWindow> cut_keyframe_windows(double start, double end, double fps);
// The same as find_cut_keyframes, taking any window it reads out of `ahead` when it is there.
[[nodiscard]] Task<Result<CutKeyframes>> find_cut_keyframes(std::filesystem::path tools,
                                                            std::filesystem::path path,
                                                            double start, double end, double fps,
                                                            std::vector<ReadWindow> ahead);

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
