#pragma once
// Reads the wrapper script's event lines: "@@KAVRE " and one JSON object on its error stream.
// Starts nothing, touches no files; any thread.

#include "app/error.hpp"
#include "app/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The eight characters that open every event line; other lines are streamlink's own output.
inline constexpr std::string_view kWrapperEventMarker = "@@KAVRE ";

// One chunk report: a media segment streamlink's HLS writer was handed, reported just before
// its bytes are written.
struct SegmentEvent {
    std::int64_t num = 0;        // media-sequence number
    std::optional<UtcTime> date; // the segment's program-date-time, converted to UTC
    double dur = 0.0;            // seconds; 0.0 when streamlink had no length for it
    bool ad = false;             // streamlink filtered it out as an advertisement
    double wall = 0.0;           // the wrapper's clock, seconds since 1970-01-01 UTC

    bool operator==(const SegmentEvent&) const = default;
};

enum class WrapperEventKind { Seg, Hooked, HookError, ParentGone, Stopping, Other };

struct WrapperEvent {
    WrapperEventKind kind = WrapperEventKind::Other;
    std::string t;                       // the kind as written
    std::optional<SegmentEvent> segment; // set for Seg
    std::string err;                     // the error text of HookError; empty otherwise
};

// Reads the JSON value of a "seg" event: an object with "num" (an integer), "date" (absent,
// null or an RFC 3339 date-time with an offset), "dur" and "wall" (numbers) and "ad" (a
// boolean), other members ignored; or an array of those five in that order. Any fault makes the
// whole event unreadable.
[[nodiscard]] Result<SegmentEvent> read_segment_event(std::string_view json_value);

// One line of the wrapper's error stream, its line feed and a carriage return before it
// allowed. A line without the marker gives nullopt; a marker line whose JSON is bad, that has no
// "t", or whose "seg" can't be read gives an error (the reader drops that line).
[[nodiscard]] Result<std::optional<WrapperEvent>> read_wrapper_line(std::string_view line);

} // namespace kavre
