/*
 * Checks the conversions between points in time and text: RFC 3339 written and read back, looser
 * spellings that are accepted, malformed ones that are refused, and local formatting under a fixed
 * time zone.
 */
#include "app/time.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace std::chrono;

TEST(Rfc3339, WritesTheFewestFractionDigits)
{
    const UtcTime base = sys_days{2024y / 5 / 1} + 12h + 5s;
    struct Case {
        nanoseconds extra;
        std::string_view text;
    };
    // Digits come in groups of three: 250 ms gives .250, not .25, and 123456700 ns needs all nine.
    const Case cases[] = {
        {0ns, "2024-05-01T12:00:05Z"},
        {250ms, "2024-05-01T12:00:05.250Z"},
        {1us, "2024-05-01T12:00:05.000001Z"},
        {1ns, "2024-05-01T12:00:05.000000001Z"},
        {123456700ns, "2024-05-01T12:00:05.123456700Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_rfc3339(base + c.extra), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), base + c.extra);
    }
}

TEST(Rfc3339, ReadsOffsetsAndRelaxedForms)
{
    const UtcTime expected = sys_days{2024y / 5 / 1} + 18h + 3min + 7s;
    // The offset is subtracted: 20:03:07 at +02:00 and 13:03:07 at -05:00 are both 18:03:07 UTC.
    // The last text's 13th digit is finer than a nanosecond and is dropped.
    const std::string_view same[] = {
        "2024-05-01T20:03:07+02:00",
        "2024-05-01t18:03:07z",
        "2024-05-01 18:03:07 UTC",
        "2024-05-01T18:03:07utc",
        "2024-05-01T13:03:07-05:00",
        "2024-05-01T20:03:07+0200",
        "2024-05-01T18:03:07.0000000000001Z",
    };
    for (auto text : same) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_rfc3339(text), expected);
    }
    // Years 1500 and 9999 are well formed but lie outside a signed 64-bit nanosecond count from
    // 1970, about 1677 to 2262.
    const std::string_view bad[] = {
        "2024-05-01T18:03:07",      "2024-05-01T18:03:07 +02:00x",
        "2024-13-01T18:03:07Z",     "2024-02-30T18:03:07Z",
        "2024-05-01T24:00:00Z",     "2024-05-01T18:03Z",
        "2024-05-01T18:03:07.Z",    "",
        "2024-05-01T18:03:07+2:00", "9999-01-01T00:00:00Z",
        "1500-01-01T00:00:00Z",
    };
    for (auto text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rfc3339(text));
    }
}

TEST(LocalTime, FormatsMillisecondsAndDates)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // One millisecond before the new year: .999 must not round up, and 2 ms more moves the date to
    // 2027-01-01.
    const UtcTime t = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999ms;
    EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M:%S%.3f"), "2026-12-31 23:59:59.999");
    EXPECT_EQ(local_date(t + 2ms), "2027-01-01");
}

} // namespace
} // namespace kavre
