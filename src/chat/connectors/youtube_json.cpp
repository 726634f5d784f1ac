/*
 * Checks JSON text in one strict pass and then reads it in place, without building a tree. The
 * scan enforces grammar, UTF-8, escapes, number range and nesting depth, while the later skipping
 * only looks for where a value ends, so Value and Cursor need text that has already passed the
 * scan. Strings stay escaped until a caller asks for their text, when one decoder turns the
 * escapes into UTF-8. Positions are byte offsets; the checking helpers return 0 for failure, which
 * can't be a real end because a string or number takes at least one byte.
 */
#include "chat/connectors/youtube_json.hpp"

#include "app/utf8.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

namespace kavre::ytjson {

namespace {

// Bytes a string may hold as they are: everything but the quote, the backslash, control
// characters and the bytes of multi-byte UTF-8 (checked on their own).
constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> t{};
    // Entries outside this range stay false, so control bytes and bytes from 0x80 up stop the fast
    // run in check_string. 0x7F counts as plain, since JSON bars only control characters below
    // 0x20.
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

// JSON's four whitespace bytes only; std::isspace would also accept vertical tab and form feed.
bool is_ws(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Four hexadecimal digits at `pos`, or -1.
int hex4(std::string_view s, std::size_t pos)
{
    // Tested before any digit is read, so an escape cut off by the end of the text gives -1.
    if (pos + 4 > s.size())
        return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int d = hex_digit_value(s[pos + i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// The length of the valid UTF-8 sequence at `pos` (its first byte is 0x80 or more), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(s[pos]);
    // Tests the bound before reading, so a sequence cut short by the end of the text fails. The
    // range defaults to plain continuation bytes; callers narrow it for the second byte, where
    // overlong and out-of-range forms show.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        if (pos + i >= s.size())
            return false;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        return b >= lo && b <= hi;
    };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They fall
    // through to 0, as stray continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Checks the string whose opening quote is at `pos`; its end, or 0.
std::size_t check_string(std::string_view s, std::size_t pos)
{
    const std::size_t n = s.size();
    std::size_t i = pos + 1;
    for (;;) {
        while (i < n && kPlainStringByte[static_cast<unsigned char>(s[i])])
            ++i;
        if (i >= n)
            return 0;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"')
            return i + 1;
        if (c == '\\') {
            if (i + 1 >= n)
                return 0;
            const char e = s[i + 1];
            if (e == 'u') {
                const int v = hex4(s, i + 2);
                // A low surrogate may only follow a high one, so meeting it here means it is
                // unpaired.
                if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF))
                    return 0;
                i += 6;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    if (i + 1 >= n || s[i] != '\\' || s[i + 1] != 'u')
                        return 0;
                    const int low = hex4(s, i + 2);
                    // The lower bound also catches the -1 of malformed hex digits.
                    if (low < 0xDC00 || low > 0xDFFF)
                        return 0;
                    i += 6;
                }
                continue;
            }
            // strchr also matches the string's own terminator, so a NUL byte after the backslash
            // has to be refused separately.
            if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0')
                return 0;
            i += 2;
            continue;
        }
        if (c < 0x20)
            return 0;
        const std::size_t len = utf8_sequence(s, i);
        if (len == 0)
            return 0;
        i += len;
    }
}

// Whether the number's magnitude passes the largest double, as JSON parsers refuse it. Only
// numbers with an exponent or over 300 digits can; underflow (toward zero) is accepted.
bool overflows_double(std::string_view number, std::size_t int_digits)
{
    double value = 0;
    // Only the magnitude matters, so a leading minus is skipped.
    const char* first = number.data() + (number.front() == '-' ? 1 : 0);
    const auto [end, ec] = std::from_chars(first, number.data() + number.size(), value);
    if (ec != std::errc::result_out_of_range)
        return false;
    // Out of range either way: too large when the decimal exponent is positive.
    long long exponent = 0;
    if (const auto e = number.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        for (const char c : digits) {
            exponent = exponent * 10 + (c - '0');
            // Stops before a very long exponent can overflow the integer; the sum below needs only
            // its sign by then.
            if (exponent > 1'000'000'000)
                break;
        }
        if (negative)
            exponent = -exponent;
    }
    // Estimates the size from the exponent plus the integer digits: 1e400 gives 400 + 1, so it is
    // too large, while 1e-400 gives -400 + 1 and is accepted as underflow.
    return exponent + static_cast<long long>(int_digits) > 0;
}

// Returns the position after the longest number at `pos`, or 0. What follows is left to the
// caller: for "01" this stops after the 0, and the 1 is then refused as neither a comma, a closing
// bracket nor the end.
std::size_t check_number(std::string_view s, std::size_t pos)
{
    const std::size_t n = s.size();
    std::size_t i = pos;
    if (i < n && s[i] == '-')
        ++i;
    if (i >= n)
        return 0;
    const std::size_t int_start = i;
    if (s[i] == '0')
        ++i;
    else if (s[i] >= '1' && s[i] <= '9')
        while (i < n && is_digit(s[i]))
            ++i;
    else
        return 0;
    const std::size_t int_digits = s[int_start] == '0' ? 0 : i - int_start;
    bool exponent = false;
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !is_digit(s[i]))
            return 0;
        while (i < n && is_digit(s[i]))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i >= n || !is_digit(s[i]))
            return 0;
        while (i < n && is_digit(s[i]))
            ++i;
    }
    if ((exponent || int_digits > 300) && overflows_double(s.substr(pos, i - pos), int_digits))
        return 0;
    return i;
}

// Appends the text of a string given without its quotes. Stretches between backslashes are copied
// whole, and what `out` already holds is kept.
void append_decoded(std::string& out, std::string_view raw)
{
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t slash = raw.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(raw.substr(i));
            return;
        }
        out.append(raw.substr(i, slash - i));
        const char e = slash + 1 < raw.size() ? raw[slash + 1] : '\0';
        i = slash + 2;
        switch (e) {
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            int v = hex4(raw, i);
            i += 4;
            if (v >= 0xD800 && v <= 0xDBFF && i + 1 < raw.size() && raw[i] == '\\' &&
                raw[i + 1] == 'u') {
                const int low = hex4(raw, i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Joins the halves of a pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            // Malformed hex digits become the replacement character; scanned text has none.
            append_utf8(out, v < 0 ? 0xFFFD : static_cast<char32_t>(v));
            break;
        }
        default:
            // The quote, backslash and slash stand for themselves.
            out.push_back(e);
            break;
        }
    }
}

} // namespace

namespace detail {

std::size_t skip_ws(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && is_ws(text[pos]))
        ++pos;
    return pos;
}

// Returns the position after the closing quote, or the text's size when there is none. Nothing
// inside the string is validated.
std::size_t skip_string(std::string_view text, std::size_t pos)
{
    std::size_t i = pos + 1;
    for (;;) {
        const void* q =
            i < text.size() ? std::memchr(text.data() + i, '"', text.size() - i) : nullptr;
        if (q == nullptr)
            return text.size();
        const auto quote = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
        std::size_t backslashes = 0;
        while (quote - backslashes > pos + 1 && text[quote - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote + 1;
        i = quote + 1;
    }
}

std::size_t skip_checked(std::string_view text, std::size_t pos)
{
    const std::size_t n = text.size();
    if (pos >= n)
        return n;
    const char c = text[pos];
    if (c == '"')
        return skip_string(text, pos);
    if (c == '{' || c == '[') {
        // One counter serves both bracket kinds, since the scan has already matched them in pairs.
        // Strings are jumped whole so that brackets inside them don't count.
        std::size_t depth = 1;
        std::size_t i = pos + 1;
        while (i < n && depth > 0) {
            const char d = text[i];
            if (d == '"') {
                i = skip_string(text, i);
                continue;
            }
            if (d == '{' || d == '[')
                ++depth;
            else if (d == '}' || d == ']')
                --depth;
            ++i;
        }
        return i;
    }
    // Numbers and literals run to the next delimiter. Starting on a delimiter returns `pos`
    // unchanged, so such a call makes no progress.
    std::size_t i = pos;
    while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_ws(text[i]))
        ++i;
    return i;
}

} // namespace detail

// Returns the position just after the value at `pos`, or nullopt. Open containers are kept in a
// vector instead of by recursion, so deep nesting doesn't use up the call stack. For {"a":[1]} the
// outer loop enters the object, the array and the 1; the inner loop then closes both and returns
// 9.
std::optional<std::size_t> scan_value(std::string_view s, std::size_t pos, std::size_t max_depth)
{
    const std::size_t n = s.size();
    std::vector<char> stack;
    std::size_t i = detail::skip_ws(s, pos);
    for (;;) {
        // A value starts at i.
        i = detail::skip_ws(s, i);
        if (i >= n)
            return std::nullopt;
        const char c = s[i];
        bool value_done = true;
        if (c == '{' || c == '[') {
            // Tested before the push, so exactly max_depth containers may be open; with 0 only
            // scalars pass.
            if (stack.size() >= max_depth)
                return std::nullopt;
            stack.push_back(c);
            i = detail::skip_ws(s, i + 1);
            // An empty container is closed only here. After a comma the code demands a key or a
            // value, which is why [1,] and {"a":1,} fail.
            if (i < n && s[i] == (c == '{' ? '}' : ']')) {
                stack.pop_back();
                ++i;
            } else if (c == '{') {
                if (i >= n || s[i] != '"')
                    return std::nullopt;
                if ((i = check_string(s, i)) == 0)
                    return std::nullopt;
                i = detail::skip_ws(s, i);
                if (i >= n || s[i] != ':')
                    return std::nullopt;
                ++i;
                value_done = false;
            } else {
                value_done = false;
            }
        } else if (c == '"') {
            if ((i = check_string(s, i)) == 0)
                return std::nullopt;
        } else if (c == '-' || is_digit(c)) {
            if ((i = check_number(s, i)) == 0)
                return std::nullopt;
        } else {
            const std::string_view rest = s.substr(i);
            std::size_t len = 0;
            // Only the prefix is compared; for "truex" the leftover x is refused by whoever reads
            // on from the returned position.
            if (rest.starts_with("true") || rest.starts_with("null"))
                len = 4;
            else if (rest.starts_with("false"))
                len = 5;
            else
                return std::nullopt;
            i += len;
        }
        if (!value_done)
            continue;
        // After a value: close containers or move to the next member or element.
        for (;;) {
            if (stack.empty())
                return i;
            i = detail::skip_ws(s, i);
            if (i >= n)
                return std::nullopt;
            const char top = stack.back();
            const char d = s[i];
            if (d == (top == '{' ? '}' : ']')) {
                stack.pop_back();
                ++i;
                continue;
            }
            if (d != ',')
                return std::nullopt;
            i = detail::skip_ws(s, i + 1);
            // The next key and its colon are consumed here, so that the outer loop starts at a
            // value for objects and arrays alike.
            if (top == '{') {
                if (i >= n || s[i] != '"')
                    return std::nullopt;
                if ((i = check_string(s, i)) == 0)
                    return std::nullopt;
                i = detail::skip_ws(s, i);
                if (i >= n || s[i] != ':')
                    return std::nullopt;
                ++i;
            }
            break;
        }
    }
}

// Any kind of value may stand at the top level, with whitespace around it; empty text fails
// because a value is required.
bool is_valid_document(std::string_view text)
{
    const auto end = scan_value(text, 0);
    return end && detail::skip_ws(text, *end) == text.size();
}

// Judges by the first byte alone, so the text must start at the value itself, without leading
// whitespace.
Kind Value::kind() const
{
    if (text_.empty())
        return Kind::Absent;
    switch (text_.front()) {
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    case '"':
        return Kind::String;
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    default:
        return Kind::Number;
    }
}

bool key_equals(std::string_view raw_key, std::string_view key)
{
    if (raw_key.find('\\') == std::string_view::npos)
        return raw_key == key;
    std::string decoded;
    append_decoded(decoded, raw_key);
    return decoded == key;
}

Value Value::operator[](std::string_view key) const
{
    Value found;
    members([&](std::string_view raw_key, Value v) {
        // A later match replaces an earlier one, so the last of duplicate keys wins.
        if (key_equals(raw_key, key))
            found = v;
    });
    return found;
}

Value Value::first() const
{
    if (!is_array())
        return {};
    const std::size_t pos = detail::skip_ws(text_, 1);
    if (pos >= text_.size() || text_[pos] == ']')
        return {};
    const std::size_t end = detail::skip_checked(text_, pos);
    return Value(text_.substr(pos, end - pos));
}

Value Value::last() const
{
    Value found;
    elements([&](Value v) { found = v; });
    return found;
}

std::optional<std::string> Value::string() const
{
    std::string out;
    if (!append_string(out))
        return std::nullopt;
    return out;
}

bool Value::append_string(std::string& out) const
{
    // The size test keeps the subtraction below from wrapping around on a lone quote. On failure
    // `out` is left untouched.
    if (!is_string() || text_.size() < 2)
        return false;
    append_decoded(out, text_.substr(1, text_.size() - 2));
    return true;
}

std::optional<std::uint64_t> Value::whole_unsigned() const
{
    if (text_.empty() || !is_digit(text_.front()))
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
    // The digits must fill the whole text, so 1.0 and 1e3 are refused, as are values beyond 64
    // bits.
    if (ec != std::errc() || end != text_.data() + text_.size())
        return std::nullopt;
    return v;
}

void Cursor::skip_ws()
{
    pos_ = detail::skip_ws(text_, pos_);
}

// Doesn't move the cursor. One byte is enough, since kind() looks only at the first.
Kind Cursor::peek() const
{
    const std::size_t at = detail::skip_ws(text_, pos_);
    if (at >= text_.size())
        return Kind::Absent;
    return Value(text_.substr(at, 1)).kind();
}

void Cursor::skip()
{
    skip_ws();
    pos_ = detail::skip_checked(text_, pos_);
}

Value Cursor::capture()
{
    skip_ws();
    const std::size_t start = pos_;
    pos_ = detail::skip_checked(text_, pos_);
    return Value(text_.substr(start, pos_ - start));
}

bool Cursor::append_string(std::string& out)
{
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
        // A value of another kind is still consumed, so the caller's cursor stays in step with the
        // document.
        skip();
        return false;
    }
    const std::size_t end = detail::skip_string(text_, pos_);
    // Holds only for a lone quote at the end of the text, where the length below would wrap
    // around.
    if (end < pos_ + 2) {
        pos_ = end;
        return false;
    }
    append_decoded(out, text_.substr(pos_ + 1, end - pos_ - 2));
    pos_ = end;
    return true;
}

std::optional<std::string> Cursor::string()
{
    std::string out;
    if (!append_string(out))
        return std::nullopt;
    return out;
}

// Consumes the value whatever its kind; the quoted text "true" gives false because it starts with
// a quote.
bool Cursor::is_true()
{
    skip_ws();
    const bool yes = text_.substr(pos_).starts_with("true");
    skip();
    return yes;
}

} // namespace kavre::ytjson
