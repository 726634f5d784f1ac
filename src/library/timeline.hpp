#pragma once
// A recording's timeline: its parts, the gaps between them, the ad breaks left out and the sync
// points that tie video seconds to the stream's clock, with their JSON forms and the mapping
// between video seconds, stream date-times and seconds since the stream's start.

#include "app/time.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

namespace json {
class Reader;
class Writer;
} // namespace json

struct RecordingInfo;

// Sound frames of a part the AAC conversion refused (too broken to convert) while the rest of its
// sound was carried, and the seconds they held (1024 samples a frame at the part's rate; 0 when
// the rate is unknown).
struct SoundRefused {
    std::uint64_t frames = 0;
    double secs = 0;

    bool operator==(const SoundRefused&) const = default;
};

// One capture attempt and its file. Seconds are video seconds.
struct Part {
    std::uint32_t index = 1;
    // Relative to the folder of the recording's files: "<base name>.parts/part001.ts".
    std::string file;
    UtcTime started_at{};
    std::optional<UtcTime> ended_at;
    std::optional<UtcTime> first_pdt;
    std::optional<UtcTime> last_pdt;
    // Regular (not advertisement) chunk durations received in this attempt, and the jumps of
    // the stream's clock between them that its video holds as a still picture (add_chunk).
    double video_secs = 0;
    std::uint64_t bytes = 0;
    // Where the part starts in the video: the parts before it, summed.
    double video_offset_secs = 0;
    std::optional<std::string> stream_id;
    std::optional<std::string> end_reason;
    // Why the finished video leaves this part out: it holds nothing a copy can carry ("it holds
    // no picture or sound"). Written only when present.
    std::optional<std::string> left_out = std::nullopt;
    // Why the finished video holds this part's pictures without its sound: the copy could carry
    // none of its sound frames. Written only when present.
    std::optional<std::string> sound_left_out = std::nullopt;
    // The sound frames of this part the finished video lacks because the conversion refused
    // them. Written only when some were.
    std::optional<SoundRefused> sound_refused = std::nullopt;
    // Why the finished video holds this part converted to the recording's format ("its pictures
    // are hevc, the recording's h264"). Written only when present.
    std::optional<std::string> converted = std::nullopt;
    // The quality streamlink opened for this part ("720p60"), once the recording's quality
    // changed across its parts; while every part had one, the record's `quality_actual` alone
    // says it. Written only when present.
    std::optional<std::string> quality = std::nullopt;

    bool operator==(const Part&) const = default;
};

// A break between two attempts that both received video, or within one attempt where the
// stream's clock jumped past the chunk before (add_chunk). Its times are the arrivals of the
// chunks on either side.
struct Gap {
    double video_secs = 0;
    UtcTime started_at{};
    UtcTime ended_at{};
    double wall_secs = 0;
    // Stream time missed; between attempts, known only when both sides carried stream dates of
    // one broadcast; within one, by the dates or else the sequence numbers skipped.
    std::optional<double> stream_secs;

    bool operator==(const Gap&) const = default;
};

// A run of advertisement chunks left out of the video.
struct AdBreak {
    double video_secs = 0;
    UtcTime started_at{};
    std::optional<UtcTime> pdt;
    double secs = 0;
    std::optional<double> announced_secs;

    bool operator==(const AdBreak&) const = default;
};

// A point of the video tied to the stream clock: `pdt` is the chunk's stream date, or its
// arrival time on a stream without dates; `wall` is its arrival time.
struct SyncPoint {
    double video_secs = 0;
    UtcTime pdt{};
    UtcTime wall{};

    bool operator==(const SyncPoint&) const = default;
};

// The `file` of part `index`: base_name + ".parts/part" + the index with at least three digits
// + ".ts". `base_name` is the last component of the recording's base, as bytes.
[[nodiscard]] std::string part_file_for(std::string_view base_name, std::uint32_t index);

// The video's length as the parts give it: the sum of their `video_secs`. Always finite:
// non-finite terms count as 0 and a sum past the double range stops at its largest value.
[[nodiscard]] double total_video_secs(const std::vector<Part>& parts);

// The clock mapping. All three only read the record; none answers for a non-finite input or
// for a time outside the representable date range.

// Seconds since `stream_started_at` at video position `video_secs`, never below 0; none without
// `stream_started_at` or sync points.
[[nodiscard]] std::optional<double> video_to_stream_secs(const RecordingInfo& info,
                                                         double video_secs);
// The video position of stream date-time `t`, never below 0 and, after the first sync point,
// never past the next sync point or the video's end; none without sync points.
[[nodiscard]] std::optional<double> wall_to_video(const RecordingInfo& info, UtcTime t);
// wall_to_video's answer on the clock of `points` for a video `end_secs` long, with how far the
// caps moved it (0 where `t` fell inside its span): callers that would rather drop a time the
// mapping had to move far than pin it to an edge compare `moved` with their own slack.
struct VideoPlace {
    double secs = 0;
    double moved = 0;
};
[[nodiscard]] std::optional<VideoPlace> place_on_video(std::span<const SyncPoint> points,
                                                       double end_secs, UtcTime t);
// The video position `stream_secs` after `stream_started_at`; none without it.
[[nodiscard]] std::optional<double> stream_secs_to_video(const RecordingInfo& info,
                                                         double stream_secs);

// JSON forms, used by the recording-information file: objects with every key in field order,
// null for absent values; readers skip unknown keys and refuse repeated or missing required
// ones (the reader's sticky error carries the fault).
void write_record(json::Writer& w, const Part& part);
void write_record(json::Writer& w, const Gap& gap);
void write_record(json::Writer& w, const AdBreak& ad_break);
void write_record(json::Writer& w, const SyncPoint& point);
// Readers of the records above; a length or video position that is negative is refused
// ("negative number where none can be"), as the JSON reader refuses numbers out of range.
void read_record(json::Reader& r, Part& part);
void read_record(json::Reader& r, Gap& gap);
void read_record(json::Reader& r, AdBreak& ad_break);
void read_record(json::Reader& r, SyncPoint& point);
// A number of seconds that can't be negative (a length, a position in the video).
[[nodiscard]] double read_length_secs(json::Reader& r);

} // namespace kavre
