/*
 * Converts between UtcTime, RFC 3339 text, Unix seconds and local calendar text. Formatting splits
 * the instant into a day, whole seconds and a fraction. Parsing walks the text once with a
 * position that each step moves on, and checks most ranges only after the syntax has passed. The
 * functions share no state of their own, but format_local also depends on the process's time zone.
 */
#include "app/time.hpp"

#include <cmath>
#include <ctime>

namespace kavre {

namespace {

using namespace std::chrono;

constexpr bool is_time_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, int n)
{
    // `pos` moves only after the last digit has been read, so a failure leaves it where it was.
    if (pos + static_cast<std::size_t>(n) > s.size())
        return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + static_cast<std::size_t>(i)];
        if (!is_time_digit(c))
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    return v;
}

// Ignores the case of ASCII letters only; other bytes must match exactly.
bool time_word_equals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

void append_rfc3339(std::string& out, UtcTime t)
{
    // floor rounds toward the past, where a cast would round toward 1970. Half a second before
    // 1970 gives the day 1969-12-31 with 23:59:59.5 left over, so neither the time of day nor the
    // fraction can be negative.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto rest = t - day; // nanoseconds into the day
    auto secs = floor<seconds>(rest);
    auto frac = (rest - secs).count();
    hh_mm_ss<seconds> hms{secs};

    int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) {
        out += std::to_string(y); // outside RFC 3339; only reachable from absurd inputs
        // Marks the year as already written to `out`, so the buffer starts at the dash after it.
        y = -1;
    }
    // Built in a buffer and appended once: files hold thousands of date-times.
    char buf[32];
    // The longest text is 30 characters: 20 with whole seconds and the Z, plus a point and nine
    // digits. It fits the 32 bytes, which nothing below checks.
    char* p = buf;
    // Fills each field from the right, which gives the leading zeros: put(5, 2) writes '5' and
    // then '0' in front of it.
    auto put = [&p](unsigned v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        p += width;
    };
    if (y >= 0)
        put(static_cast<unsigned>(y), 4);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    put(static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    put(static_cast<unsigned>(hms.hours().count()), 2);
    *p++ = ':';
    put(static_cast<unsigned>(hms.minutes().count()), 2);
    *p++ = ':';
    put(static_cast<unsigned>(hms.seconds().count()), 2);
    if (frac != 0) {
        auto value = static_cast<unsigned>(frac);
        int width = 9;
        // Cuts zeros three at a time: 120000000 ns is written as .120 and 1500000 ns as .001500. A
        // value that isn't a whole number of microseconds keeps all nine digits.
        if (value % 1'000'000 == 0) {
            width = 3;
            value /= 1'000'000;
        } else if (value % 1'000 == 0) {
            width = 6;
            value /= 1'000;
        }
        *p++ = '.';
        put(value, width);
    }
    *p++ = 'Z';
    out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string format_rfc3339(UtcTime t)
{
    std::string out;
    out.reserve(30);
    append_rfc3339(out, t);
    return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s)
{
    std::size_t pos = 0;
    auto year = digits(s, pos, 4);
    // The end of the text is tested before s[pos++] reads the separator and steps over it; the
    // checks below keep the same order.
    if (!year || pos >= s.size() || s[pos++] != '-')
        return std::nullopt;
    auto month = digits(s, pos, 2);
    if (!month || pos >= s.size() || s[pos++] != '-')
        return std::nullopt;
    auto day = digits(s, pos, 2);
    if (!day || pos >= s.size())
        return std::nullopt;
    char sep = s[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ')
        return std::nullopt;
    auto hour = digits(s, pos, 2);
    if (!hour || pos >= s.size() || s[pos++] != ':')
        return std::nullopt;
    auto minute = digits(s, pos, 2);
    if (!minute || pos >= s.size() || s[pos++] != ':')
        return std::nullopt;
    auto second = digits(s, pos, 2);
    if (!second)
        return std::nullopt;

    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && is_time_digit(s[pos])) {
            // Digits past the ninth are stepped over but not added, so a long fraction can't
            // overflow `nanos`.
            if (count < 9)
                nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        // A point must have at least one digit after it.
        if (count == 0)
            return std::nullopt;
        // Scales a short fraction up to nanoseconds: .25 has read 25 with a count of 2, and seven
        // more factors of ten make it 250000000.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
    }

    std::size_t ws = pos;
    while (ws < s.size() && (s[ws] == ' ' || s[ws] == '\t'))
        ++ws;
    std::string_view offset = s.substr(ws);
    long long offset_minutes = 0;
    if (offset == "Z" || offset == "z" || time_word_equals(offset, "utc")) {
        // UTC
    } else if (ws == pos && !offset.empty() && (offset[0] == '+' || offset[0] == '-')) {
        // Unlike Z and UTC, a numeric offset must follow the time with no blank between, and its
        // minutes must end the text.
        std::size_t p = 1;
        auto oh = digits(offset, p, 2);
        if (!oh)
            return std::nullopt;
        if (p < offset.size() && offset[p] == ':')
            ++p;
        auto om = digits(offset, p, 2);
        if (!om || p != offset.size() || *oh > 23 || *om > 59)
            return std::nullopt;
        // An offset ahead of UTC is positive here and is subtracted at the end: 12:00:00+02:00
        // becomes 10:00:00Z.
        offset_minutes = (*oh * 60 + *om) * (offset[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    // UtcTime holds 1678 to 2261; a date outside that would overflow its nanoseconds.
    if (*year < 1678 || *year > 2261)
        return std::nullopt;
    year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                       std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() refuses dates the calendar doesn't have, such as 30 February. Second 60 passes in any
    // minute and rolls over into the next one.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // A leap second reads as the last nanosecond's neighbour: 23:59:60 becomes 23:59:59 + 1 s.
    UtcTime t = sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second} +
                nanoseconds{nanos} - minutes{offset_minutes};
    return t;
}

double to_unix_seconds(UtcTime t)
{
    // A double holds 53 significant bits, so for present-day times the result is exact only to
    // roughly 256 ns.
    return static_cast<double>(t.time_since_epoch().count()) / 1e9;
}

std::optional<UtcTime> from_unix_seconds(double seconds)
{
    // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so this limit keeps the
    // product within what llround can return. NaN and the infinities are refused as well.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9)
        return std::nullopt;
    return UtcTime{nanoseconds{static_cast<long long>(std::llround(seconds * 1e9))}};
}

std::string format_local(UtcTime t, std::string_view pattern)
{
    // Rounding down keeps `millis` between 0 and 999 for times before 1970 too.
    auto secs = floor<seconds>(t);
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    // Fills the caller's own tm, where localtime would share one buffer between threads.
    localtime_r(&tt, &tm);
    auto millis = duration_cast<milliseconds>(t - secs).count();

    std::string out;
    std::string fmt;
    // Expands the pattern gathered so far. One piece must expand to fewer than 256 characters:
    // beyond that strftime returns 0 and the piece adds nothing.
    auto flush = [&] {
        if (fmt.empty())
            return;
        char buf[256];
        std::size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
        out.append(buf, n);
        fmt.clear();
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // strftime has no milliseconds, so this mark is cut out of the pattern. For "%S%.3f" at
        // 5.007 seconds, the flush writes "05" and the lines below add ".007".
        if (pattern.substr(i, 4) == "%.3f") {
            flush();
            auto ms = static_cast<unsigned>(millis);
            out += '.';
            out += static_cast<char>('0' + ms / 100 % 10);
            out += static_cast<char>('0' + ms / 10 % 10);
            out += static_cast<char>('0' + ms % 10);
            // Together with the loop's own step this passes the mark's four characters.
            i += 3;
        } else {
            fmt += pattern[i];
        }
    }
    flush();
    return out;
}

std::string local_date(UtcTime t)
{
    return format_local(t, "%Y-%m-%d");
}

UtcTime utc_now()
{
    // The tick of system_clock differs between standard libraries, so it is converted to the
    // nanoseconds of UtcTime.
    return time_point_cast<nanoseconds>(system_clock::now());
}

} // namespace kavre
