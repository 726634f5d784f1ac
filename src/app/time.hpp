#pragma once
// UTC date-times with nanoseconds, and their RFC 3339 text form used in every file and event.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// A UTC instant with nanosecond precision (years 1678 to 2261).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T12:00:05Z", with a fraction only when it is not zero: 3, 6 or 9 digits, the
// fewest that hold it exactly.
[[nodiscard]] std::string format_rfc3339(UtcTime t);
void append_rfc3339(std::string& out, UtcTime t);

// Any RFC 3339 date-time, converted to UTC: "T", "t" or a blank between date and time; any
// number of fraction digits (beyond nine they are cut); an offset "Z", "z", "UTC" in any case
// (white space may come before it) or a numeric "+02:00" / "+0200". No offset, or a year
// outside 1678 to 2261: nullopt.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Seconds since the epoch, as a floating-point number.
[[nodiscard]] double to_unix_seconds(UtcTime t);
[[nodiscard]] std::optional<UtcTime> from_unix_seconds(double seconds);

// Local calendar time for log lines and file names: strftime's pattern, plus "%.3f" for the
// milliseconds with their point (".123").
[[nodiscard]] std::string format_local(UtcTime t, std::string_view pattern);
// The local date of `t` as "%Y-%m-%d".
[[nodiscard]] std::string local_date(UtcTime t);

[[nodiscard]] UtcTime utc_now();

} // namespace kavre
