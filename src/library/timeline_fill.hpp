#pragma once
// How a running recording's timeline grows: a part per capture attempt, and for each chunk the
// capture reports, the part's length, sync points, gaps and ad breaks. The recording task calls
// these under the recording's lock; they touch no files.

#include "app/error.hpp"
#include "app/time.hpp"
#include "library/recording_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The longest chunk taken, in seconds; a report outside 0..kMaxChunkSecs is refused.
inline constexpr double kMaxChunkSecs = 86'400;
// A part smaller than this, without video seconds, is removed when its attempt ends.
inline constexpr std::uint64_t kMinKeptPartBytes = 65'536;
// Video seconds between two sync points at most, outside ad breaks and attempt starts.
inline constexpr double kSyncPointSpacingSecs = 30.0;
// Within an attempt, a chunk follows a stretch of the stream the capture never fetched (it
// stalled past the playlist's window) when the stream's clock lies past the previous chunk's end
// by more than half that chunk's length and by more than this: a skipped chunk moves it by a
// whole length, while a playlist's rounded lengths and a packager's clock move it by far less.
inline constexpr double kClockJumpSlackSecs = 0.5;
// ffmpeg copies an MPEG-TS input's times across a jump of up to this many seconds and takes a
// longer jump out (its timestamp discontinuity threshold): finishing's copy of a part and the
// rewind buffer's segmenter so keep a shorter jump in the video as a still picture.
inline constexpr double kVideoHeldJumpSecs = 10.0;

// One chunk as the timeline takes it.
struct TimelineChunk {
    // The stream's own date of the chunk, when the stream gives one.
    std::optional<UtcTime> date;
    double dur_secs = 0;
    // chunk_arrival_time of the report's wall-clock value.
    UtcTime arrival{};
    // An advertisement chunk: never part of the video.
    bool ad = false;
    // The stream's media-sequence number of the chunk.
    std::int64_t num = 0;
};

// What a recording task remembers of its chunks from one attempt to the next.
struct ChunkHistory {
    struct Regular {
        UtcTime arrival{};
        std::optional<UtcTime> date;
        double dur_secs = 0;
        // The recording's stream id when the chunk arrived.
        std::optional<std::string> stream_id;
    };
    // The last regular chunk of any attempt.
    std::optional<Regular> last_regular;
    // The current attempt has received a regular chunk.
    bool attempt_has_regular = false;
    // The current attempt's latest chunk, regular or advertisement: the next one goes on from its
    // end unless the stream's clock jumped.
    std::optional<TimelineChunk> attempt_last;
};

// `wall_secs` (seconds since the epoch) at millisecond precision, truncated toward zero;
// `now` for a value that is not finite or leaves the representable range.
[[nodiscard]] UtcTime chunk_arrival_time(double wall_secs, UtcTime now);

// Opens a part for a new capture attempt. `base_name` is the last component of the base.
void begin_part(RecordingInfo& info, ChunkHistory& history, std::string_view base_name,
                UtcTime now);

// Adds one chunk. A duration that is not finite or lies outside 0..kMaxChunkSecs is refused
// and changes nothing, so no sum of the timeline can ever stop being a finite number.
//
// A chunk whose stream clock jumped past the attempt's previous chunk (by their dates, or
// without dates by skipped sequence numbers at the previous chunk's length) makes a gap there,
// as a reconnect does, with the skipped stream time as its stream seconds. The part's video
// holds a jump of up to kVideoHeldJumpSecs between two regular chunks as a still picture, so
// the part's seconds count it; either way a sync point ties the next video second to the clock
// where the stream resumed.
[[nodiscard]] Status add_chunk(RecordingInfo& info, ChunkHistory& history,
                               const TimelineChunk& chunk);

// The capture announced an ad break of `announced_secs` (0 when it did not read as a number).
void announce_ad_break(RecordingInfo& info, double announced_secs, UtcTime now);

// Closes the last part. An empty part (no video seconds, under kMinKeptPartBytes) is removed
// and returned: its file, and any rewind folder of the attempt, are the caller's to delete.
[[nodiscard]] std::optional<Part> end_part(RecordingInfo& info, std::uint64_t bytes,
                                           std::string end_reason, UtcTime now);

} // namespace kavre
