/*
 * Reads JSON values straight from the text `t_`, with `p_` as the current position. Each reader
 * returns false through fail() when the text does not fit, and error() turns the recorded message
 * and position into an AppError. Strings advance by scan_plain, which jumps to the next byte that
 * needs attention, and escape, which decodes one escape. Numbers are first checked by number_token
 * and only then converted. skip runs over a value of any kind by the same parts.
 */
#include "chat/line_parser.hpp"

#include "app/utf8.hpp"

#include <charconv>
#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavre::chat_detail {

AppError LineParser::error() const
{
    // The stored position counts from 0 and the reported column from 1.
    return box_json_error(fmt::format("{} at column {}", error_, error_pos_ + 1));
}

// The result is `view`, not `out`: without escapes it points into the line and `out` is left
// alone, otherwise it points into `out` and is good only until `out` changes.
bool LineParser::string(std::string& out, std::string_view& view)
{
    if (peek() != '"')
        return fail("expected a string");
    const std::size_t start = ++p_;
    std::size_t q = scan_plain();
    if (q < t_.size() && t_[q] == '"') {
        // No escape: the text is a view into the line.
        view = t_.substr(start, q - start);
        p_ = q + 1;
        return true;
    }
    out.clear();
    for (;;) {
        // scan_plain does not move p_, so on the first round this copies the text from just after
        // the opening quote.
        out.append(t_.data() + p_, q - p_);
        p_ = q;
        if (q >= t_.size())
            return fail("EOF while parsing a string");
        if (t_[q] == '"') {
            ++p_;
            view = out;
            return true;
        }
        // scan_plain stops only at a quote, a backslash or a control byte, so here just the last
        // is left.
        if (t_[q] != '\\')
            return fail("control character in a string");
        if (!escape(out))
            return false;
        q = scan_plain();
    }
}

bool LineParser::uint(std::uint64_t max, std::uint64_t& out)
{
    ws();
    const std::size_t start = p_;
    bool integer = false;
    if (!number_token(integer))
        return false;
    const std::string_view token = t_.substr(start, p_ - start);
    // "-0", "1.0" and "1e2" are all refused, whatever their value.
    if (!integer || token.front() == '-') {
        p_ = start;
        return fail(fmt::format("invalid number `{}`, expected an unsigned integer", token));
    }
    auto [e, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    // from_chars reports values above 2^64-1; `max` sets the narrower limit, so with 255 the text
    // 256 fails, though `out` has been written by then.
    if (ec != std::errc{} || out > max) {
        p_ = start;
        return fail(fmt::format("integer `{}` out of range", token));
    }
    return true;
}

bool LineParser::number(double& out)
{
    ws();
    const std::size_t start = p_;
    bool integer = false;
    // The grammar check comes first because from_chars alone would also take "inf", "nan" or "01".
    if (!number_token(integer))
        return false;
    auto [e, ec] = std::from_chars(t_.data() + start, t_.data() + p_, out);
    if (ec != std::errc{}) {
        p_ = start;
        return fail("number out of range");
    }
    return true;
}

bool LineParser::time(UtcTime& out)
{
    ws();
    const std::size_t start = p_;
    std::string_view view;
    if (!string(scratch_, view))
        return false;
    // `view` may point into scratch_, so it is used up before another string is read there.
    auto t = parse_rfc3339(view);
    if (!t) {
        p_ = start;
        return fail(fmt::format("invalid date-time `{}`", view));
    }
    out = *t;
    return true;
}

bool LineParser::skip(int level)
{
    switch (peek()) {
    case '"':
        return skip_string();
    case 't':
        return literal("true");
    case 'f':
        return literal("false");
    case 'n':
        return literal("null");
    case '{':
        return object(level, [&](std::string_view) { return skip(level + 1); });
    case '[':
        return array(level, [&] { return skip(level + 1); });
    default: {
        // Whatever starts no other kind is tried as a number, and number_token reports it if it is
        // none.
        bool integer = false;
        return number_token(integer);
    }
    }
}

std::size_t LineParser::scan_plain() const
{
    std::size_t i = p_;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    // Only full blocks of 16 are loaded, so no read goes past the end; the loop below handles the
    // rest.
    while (i + 16 <= t_.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + i));
        // The unsigned maximum with 0x1F equals 0x1F only for bytes up to 0x1F, so UTF-8 bytes
        // from 0x80 up are not taken for control characters.
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
        // The lowest set bit is the first hit: a mask of 0b1000 gives i + 3. The count is
        // undefined for 0, hence the test.
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    while (i < t_.size()) {
        const auto c = static_cast<unsigned char>(t_[i]);
        if (c == '"' || c == '\\' || c < 0x20)
            return i;
        ++i;
    }
    return i;
}

bool LineParser::escape(std::string& out)
{
    // p_ is on the backslash at entry and just past the escape on success.
    ++p_;
    if (p_ >= t_.size())
        return fail("EOF while parsing a string");
    const char e = t_[p_++];
    switch (e) {
    case '"':
    case '\\':
    case '/':
        out += e;
        return true;
    case 'b':
        out += '\b';
        return true;
    case 'f':
        out += '\f';
        return true;
    case 'n':
        out += '\n';
        return true;
    case 'r':
        out += '\r';
        return true;
    case 't':
        out += '\t';
        return true;
    case 'u':
        break;
    default:
        return fail("invalid escape");
    }
    char32_t cp = 0;
    if (!hex4(cp))
        return fail("invalid escape");
    if (cp >= 0xDC00 && cp <= 0xDFFF)
        return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low = 0;
        if (t_.substr(p_, 2) != "\\u")
            return fail("lone leading surrogate in hex escape");
        p_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
}

bool LineParser::hex4(char32_t& v)
{
    if (p_ + 4 > t_.size())
        return false;
    v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = hex_digit_value(t_[p_ + i]);
        if (h < 0)
            return false;
        v = v * 16 + static_cast<char32_t>(h);
    }
    // p_ moves only once all four digits are valid.
    p_ += 4;
    return true;
}

bool LineParser::number_token(bool& integer)
{
    ws();
    // Reads past the end as '\0', which matches no test below, so no separate bounds checks are
    // needed.
    auto at = [&](std::size_t i) { return i < t_.size() ? t_[i] : '\0'; };
    const std::size_t start = p_;
    integer = true;
    if (at(p_) == '-')
        ++p_;
    // A leading zero ends the integer part: of "012" only "0" is consumed, and the caller meets
    // the "1".
    if (at(p_) == '0') {
        ++p_;
    } else if (is_digit(at(p_))) {
        while (is_digit(at(p_)))
            ++p_;
    } else {
        p_ = start;
        return fail(p_ >= t_.size() ? "EOF while parsing a value" : "expected a value");
    }
    if (at(p_) == '.') {
        integer = false;
        ++p_;
        if (!is_digit(at(p_)))
            return fail("invalid number");
        while (is_digit(at(p_)))
            ++p_;
    }
    if (at(p_) == 'e' || at(p_) == 'E') {
        integer = false;
        ++p_;
        if (at(p_) == '+' || at(p_) == '-')
            ++p_;
        if (!is_digit(at(p_)))
            return fail("invalid number");
        while (is_digit(at(p_)))
            ++p_;
    }
    return true;
}

} // namespace kavre::chat_detail
