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

// One chunk as the timeline takes it.
struct TimelineChunk {
    // The stream's own date of the chunk, when the stream gives one.
    std::optional<UtcTime> date;
    double dur_secs = 0;
    // chunk_arrival_time of the report's wall-clock value.
    UtcTime arrival{};
    // An advertisement chunk: never part of the video.
    bool ad = false;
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
};

// `wall_secs` (seconds since the epoch) at millisecond precision, truncated toward zero;
// `now` for a value that is not finite or leaves the representable range.
[[nodiscard]] UtcTime chunk_arrival_time(double wall_secs, UtcTime now);

// Opens a part for a new capture attempt. `base_name` is the last component of the base.
void begin_part(RecordingInfo& info, ChunkHistory& history, std::string_view base_name,
                UtcTime now);

// Adds one chunk. A duration that is not finite or lies outside 0..kMaxChunkSecs is refused
// and changes nothing, so no sum of the timeline can ever stop being a finite number.
[[nodiscard]] Status add_chunk(RecordingInfo& info, ChunkHistory& history,
                               const TimelineChunk& chunk);

// The capture announced an ad break of `announced_secs` (0 when it did not read as a number).
void announce_ad_break(RecordingInfo& info, double announced_secs, UtcTime now);

// Closes the last part. An empty part (no video seconds, under kMinKeptPartBytes) is removed
// and returned: its file, and any rewind folder of the attempt, are the caller's to delete.
[[nodiscard]] std::optional<Part> end_part(RecordingInfo& info, std::uint64_t bytes,
                                           std::string end_reason, UtcTime now);

} // namespace kavre
