/*
 * Reads typed values from JSON text in memory by moving one offset forward. A typed read calls
 * peek, which skips white space and judges the kind by the first byte; a scanner then consumes the
 * token and the read converts it. Containers handle keys, commas and brackets and hand each value
 * to a callback, which reads it through the same Reader. After the first fault peek returns
 * Invalid, so later reads fall through with defaults; check ok() before using a result.
 */
#include "app/json_reader.hpp"

#include "app/utf8.hpp"

#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace kavre::json {

namespace {

// Nesting deeper than this is refused: no document of the program comes near it, and recursion
// on hostile input must not reach the stack's end.
constexpr int kMaxDepth = 128;

constexpr bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::string_view kind_name(Kind k)
{
    switch (k) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "boolean";
    case Kind::Number:
        return "number";
    case Kind::String:
        return "string";
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    case Kind::Invalid:
        break;
    }
    return "end of input";
}

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::fail(std::string message)
{
    if (!error_.empty())
        return;
    // ok() tests for an empty error_, so an empty message must be replaced or the fault would go
    // unnoticed.
    error_ = message.empty() ? std::string("invalid JSON") : std::move(message);
    // Callers that want to blame an earlier place move pos_ back before they call, as uint and
    // object do.
    error_pos_ = pos_;
}

// Walks the text up to the fault only when asked, so reading itself counts no lines. Columns count
// bytes, not characters.
std::string Reader::error_text() const
{
    if (error_.empty())
        return {};
    std::size_t line = 1, column = 0;
    const std::size_t end = std::min(error_pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    // Adding one makes the column 1-based; at the end of the text there is no faulty byte, so the
    // last one is named. In `[1,x` the fault at offset 3 gives column 4, while `[1,` gives column
    // 3.
    return fmt::format("{} at line {} column {}", error_, line, column + (end < text_.size()));
}

AppError Reader::error() const
{
    return box_json_error(error_text());
}

void Reader::skip_ws()
{
    while (pos_ < text_.size() && is_ws(text_[pos_]))
        ++pos_;
}

// Looks at the first byte only, so `nope` counts as Null here and is refused by literal. When a
// real kind is returned, pos_ is on the value's first byte, which the scanners rely on.
Kind Reader::peek()
{
    if (!ok())
        return Kind::Invalid;
    skip_ws();
    if (pos_ >= text_.size())
        return Kind::Invalid;
    switch (text_[pos_]) {
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
    default:
        return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Kind::Number : Kind::Invalid;
    }
}

// Invalid can mean an earlier fault, the end of the text or a byte that starts no value, so these
// are told apart before a kind is named. A string read by uint gives `invalid type: string,
// expected u64`.
void Reader::type_fault(std::string_view expected)
{
    Kind k = peek();
    if (!ok())
        return;
    if (k == Kind::Invalid) {
        fail(pos_ >= text_.size() ? "EOF while parsing a value" : "expected value");
        return;
    }
    fail(fmt::format("invalid type: {}, expected {}", kind_name(k), expected));
}

bool Reader::expect(char c, std::string_view what)
{
    if (!ok())
        return false;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
        ++pos_;
        return true;
    }
    if (pos_ >= text_.size())
        fail(fmt::format("EOF while parsing {}", what));
    else
        fail(fmt::format("expected `{}` in {}", c, what));
    return false;
}

// Needs pos_ on the word's first letter, as peek leaves it. What follows the word isn't looked at:
// in `truex` the `x` is left for the next step, such as expect or end, to refuse.
bool Reader::literal(std::string_view word)
{
    if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
    }
    fail("expected value");
    return false;
}

// Scans the string at pos_ (which holds the opening quote). With `decoded` the unescaped text is
// stored there; with `raw` the text between the quotes is returned when it has no escapes.
bool Reader::scan_string(std::string* decoded, std::string_view* raw)
{
    ++pos_; // opening quote
    const std::size_t start = pos_;
    bool escaped = false;
    std::size_t run = start; // start of the unescaped run not yet copied into `decoded`
    // string_view passes the same scratch_ each time, so old text must go.
    if (decoded)
        decoded->clear();
    for (;;) {
        // Plain bytes: stop at the quote, the backslash or a control character.
        while (pos_ < text_.size()) {
            // Unsigned, because with a signed char the bytes from 0x80 up would compare below 0x20
            // and be taken for control characters.
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++pos_;
        }
        if (pos_ >= text_.size()) {
            fail("EOF while parsing a string");
            return false;
        }
        char c = text_[pos_];
        if (c == '"') {
            std::string_view tail = text_.substr(run, pos_ - run);
            // Checking each run apart is enough: an escape is ASCII, so it can't stand inside a
            // valid multi-byte character.
            if (!is_valid_utf8(tail)) {
                fail("invalid unicode in string");
                return false;
            }
            // After an escape the source text differs from the value, so raw gets a view with null
            // data, which sends callers to the decoded text. An unescaped string, even an empty
            // one, gets a view with non-null data.
            if (escaped) {
                if (decoded)
                    decoded->append(tail);
                if (raw)
                    *raw = std::string_view{};
            } else if (raw) {
                *raw = text_.substr(start, pos_ - start);
            } else if (decoded) {
                decoded->assign(tail);
            }
            ++pos_;
            return true;
        }
        if (c != '\\') {
            fail("control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        // An escape: flush the run, then decode it.
        std::string_view before = text_.substr(run, pos_ - run);
        if (!is_valid_utf8(before)) {
            fail("invalid unicode in string");
            return false;
        }
        // When no text is wanted, as in skip, escapes are still decoded into this throwaway
        // string, so they are checked just the same.
        std::string sink;
        std::string& out = decoded ? *decoded : sink;
        escaped = true;
        out.append(before);
        ++pos_;
        if (pos_ >= text_.size()) {
            fail("EOF while parsing a string");
            return false;
        }
        char e = text_[pos_++];
        switch (e) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            // Moves past the four hex digits only if all are good, so a fault is placed on the
            // first of them. For `00e9` v goes 0, 0, 14, 233.
            auto read4 = [&](char32_t& v) {
                if (pos_ + 4 > text_.size())
                    return false;
                v = 0;
                for (int i = 0; i < 4; ++i) {
                    int h = hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
                    if (h < 0)
                        return false;
                    v = v * 16 + static_cast<char32_t>(h);
                }
                pos_ += 4;
                return true;
            };
            char32_t cp = 0;
            if (!read4(cp)) {
                fail("invalid escape");
                return false;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail("lone trailing surrogate in hex escape");
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                char32_t low = 0;
                if (text_.substr(pos_, 2) != "\\u" || (pos_ += 2, !read4(low)) || low < 0xDC00 ||
                    low > 0xDFFF) {
                    fail("lone leading surrogate in hex escape");
                    return false;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default:
            fail("invalid escape");
            return false;
        }
        run = pos_;
    }
}

// Walks the JSON number grammar and returns the text unconverted, so each caller applies its own
// type and range. A fault leaves pos_ on the byte that broke the rule, such as the `1` in `01`.
std::optional<Reader::NumberToken> Reader::scan_number()
{
    const std::size_t start = pos_;
    // Past the end this gives a zero byte, which matches no test below, so the scan needs no
    // further end checks.
    auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
    bool integer = true;
    if (at(pos_) == '-')
        ++pos_;
    if (at(pos_) == '0') {
        ++pos_;
        if (is_digit(at(pos_))) {
            fail("invalid number");
            return std::nullopt;
        }
    } else if (is_digit(at(pos_))) {
        while (is_digit(at(pos_)))
            ++pos_;
    } else {
        fail("invalid number");
        return std::nullopt;
    }
    if (at(pos_) == '.') {
        integer = false;
        ++pos_;
        if (!is_digit(at(pos_))) {
            fail("invalid number");
            return std::nullopt;
        }
        while (is_digit(at(pos_)))
            ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        // An exponent makes the token a non-integer whatever its value, so uint refuses `1e3`.
        integer = false;
        ++pos_;
        if (at(pos_) == '+' || at(pos_) == '-')
            ++pos_;
        if (!is_digit(at(pos_))) {
            fail("invalid number");
            return std::nullopt;
        }
        while (is_digit(at(pos_)))
            ++pos_;
    }
    return NumberToken{text_.substr(start, pos_ - start), integer};
}

void Reader::object(FunctionRef<void(std::string_view key)> on_key)
{
    if (peek() != Kind::Object) {
        type_fault("map");
        return;
    }
    ++pos_;
    // Keys seen so far, for the duplicate check; small objects make a linear scan the fastest.
    std::vector<std::string> seen;
    skip_ws();
    // Only an empty object ends here; in the loop a key is required, so `{"a":1,}` is a fault.
    if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return;
    }
    for (;;) {
        if (!ok())
            return;
        skip_ws();
        if (pos_ >= text_.size() || text_[pos_] != '"') {
            fail(pos_ >= text_.size() ? "EOF while parsing an object" : "key must be a string");
            return;
        }
        const std::size_t key_start = pos_;
        std::string key;
        if (!scan_string(&key, nullptr))
            return;
        for (const auto& k : seen) {
            if (k == key) {
                pos_ = key_start;
                fail(fmt::format("duplicate field `{}`", key));
                return;
            }
        }
        if (!expect(':', "an object"))
            return;
        on_key(key);
        if (!ok())
            return;
        seen.push_back(std::move(key));
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        expect('}', "an object");
        return;
    }
}

void Reader::array(FunctionRef<void(std::size_t index)> on_element)
{
    if (peek() != Kind::Array) {
        type_fault("sequence");
        return;
    }
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return;
    }
    for (std::size_t i = 0;; ++i) {
        // After a comma `]` isn't tested for, so `[1,]` reaches the callback, whose read then
        // faults.
        on_element(i);
        if (!ok())
            return;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            continue;
        }
        expect(']', "a list");
        return;
    }
}

// Field i is bit i of the result, so fields may hold at most 64 entries; a wider shift is
// undefined. After a fault the bits set so far are returned, even that of a field whose read
// failed, so check ok() first.
std::uint64_t Reader::record(std::span<const Field> fields, std::optional<std::size_t> array_min,
                             FunctionRef<void(std::size_t index)> read_field)
{
    std::uint64_t seen = 0;
    Kind k = peek();
    if (k == Kind::Object) {
        ++pos_;
        skip_ws();
        bool first = true;
        for (;;) {
            if (!ok())
                return seen;
            skip_ws();
            if (first && pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                break;
            }
            first = false;
            if (pos_ >= text_.size() || text_[pos_] != '"') {
                fail(pos_ >= text_.size() ? "EOF while parsing an object" : "key must be a string");
                return seen;
            }
            const std::size_t key_start = pos_;
            std::string_view raw;
            std::string decoded;
            if (!scan_string(&decoded, &raw))
                return seen;
            // Null data means that the key had escapes and is in `decoded`; otherwise it is
            // compared in place.
            std::string_view key = raw.data() ? raw : std::string_view(decoded);
            std::size_t index = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name == key) {
                    index = i;
                    break;
                }
            }
            if (!expect(':', "an object"))
                return seen;
            if (index < fields.size()) {
                if (seen & (std::uint64_t{1} << index)) {
                    pos_ = key_start;
                    fail(fmt::format("duplicate field `{}`", key));
                    return seen;
                }
                seen |= std::uint64_t{1} << index;
                read_field(index);
            } else {
                skip();
            }
            if (!ok())
                return seen;
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (!expect('}', "an object"))
                return seen;
            break;
        }
        // Fields may come in any order, so this waits for the closing brace.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !(seen & (std::uint64_t{1} << i))) {
                fail(fmt::format("missing field `{}`", fields[i].name));
                return seen;
            }
        }
        return seen;
    }
    // Here position picks the field, and array_min alone decides how many may be left out. With
    // three fields and array_min 2, one element is too few, and a fourth faults before its value
    // is read.
    if (k == Kind::Array && array_min) {
        std::size_t count = 0;
        array([&](std::size_t i) {
            if (i >= fields.size()) {
                fail(fmt::format("invalid length {}, expected at most {} elements", i + 1,
                                 fields.size()));
                return;
            }
            seen |= std::uint64_t{1} << i;
            read_field(i);
            count = i + 1;
        });
        if (ok() && count < *array_min)
            fail(
                fmt::format("invalid length {}, expected at least {} elements", count, *array_min));
        return seen;
    }
    type_fault("struct");
    return seen;
}

std::string_view Reader::string_view()
{
    if (peek() != Kind::String) {
        type_fault("a string");
        return {};
    }
    std::string_view raw;
    if (!scan_string(&scratch_, &raw))
        return {};
    // Without escapes the view points into the document; with them it points into scratch_, which
    // a later call clears.
    return raw.data() ? raw : std::string_view(scratch_);
}

std::string Reader::string()
{
    return std::string(string_view());
}

bool Reader::boolean()
{
    if (peek() != Kind::Bool) {
        type_fault("a boolean");
        return false;
    }
    // A false result may be the value or a misspelt word; ok() tells them apart.
    if (text_[pos_] == 't')
        return literal("true");
    literal("false");
    return false;
}

// Checks form, then sign, then range; each refusal first moves pos_ back so that the fault points
// at the number's start.
std::uint64_t Reader::uint(std::uint64_t max, std::string_view what)
{
    if (peek() != Kind::Number) {
        type_fault(what);
        return 0;
    }
    const std::size_t start = pos_;
    auto token = scan_number();
    if (!token)
        return 0;
    if (!token->integer) {
        pos_ = start;
        fail(fmt::format("invalid type: floating point `{}`, expected {}", token->text, what));
        return 0;
    }
    if (token->text.front() == '-') {
        pos_ = start;
        fail(fmt::format("invalid value: integer `{}`, expected {}", token->text, what));
        return 0;
    }
    std::uint64_t v = 0;
    auto [end, ec] =
        std::from_chars(token->text.data(), token->text.data() + token->text.size(), v);
    // from_chars refuses what doesn't fit 64 bits and `max` narrows that: for uint32, 4294967296
    // converts well but exceeds 4294967295.
    if (ec != std::errc{} || v > max) {
        pos_ = start;
        fail(fmt::format("invalid value: integer `{}`, expected {}", token->text, what));
        return 0;
    }
    return v;
}

std::int64_t Reader::int64()
{
    if (peek() != Kind::Number) {
        type_fault("i64");
        return 0;
    }
    const std::size_t start = pos_;
    auto token = scan_number();
    if (!token)
        return 0;
    std::int64_t v = 0;
    auto [end, ec] =
        std::from_chars(token->text.data(), token->text.data() + token->text.size(), v);
    // For `1.5` from_chars stops at the point and reports success with 1, so the integer flag has
    // to refuse it.
    if (!token->integer || ec != std::errc{}) {
        pos_ = start;
        fail(fmt::format("invalid value: `{}`, expected i64", token->text));
        return 0;
    }
    return v;
}

double Reader::number()
{
    if (peek() != Kind::Number) {
        type_fault("f64");
        return 0;
    }
    auto token = scan_number();
    if (!token)
        return 0;
    double v = 0;
    auto [end, ec] =
        std::from_chars(token->text.data(), token->text.data() + token->text.size(), v);
    if (ec == std::errc::result_out_of_range) {
        fail("number out of range");
        return 0;
    }
    return v;
}

UtcTime Reader::time()
{
    const std::size_t start = pos_;
    std::string_view text = string_view();
    if (!ok())
        return {};
    auto t = parse_rfc3339(text);
    if (!t) {
        // start was taken before white space was skipped, so skip_ws is needed to reach the
        // opening quote.
        pos_ = start;
        skip_ws();
        fail(fmt::format("invalid date-time `{}`", text));
        return {};
    }
    return *t;
}

// A broken word such as `nul` also returns false, with a fault recorded; the optional reads then
// call the plain read, which sees the fault and returns its default.
bool Reader::null()
{
    if (peek() != Kind::Null)
        return false;
    return literal("null");
}

std::optional<std::string> Reader::optional_string()
{
    if (null())
        return std::nullopt;
    return string();
}

std::optional<UtcTime> Reader::optional_time()
{
    if (null())
        return std::nullopt;
    return time();
}

std::optional<double> Reader::optional_number()
{
    if (null())
        return std::nullopt;
    return number();
}

std::optional<std::uint64_t> Reader::optional_uint(std::uint64_t max, std::string_view what)
{
    if (null())
        return std::nullopt;
    return uint(max, what);
}

void Reader::skip()
{
    skip_value(0);
}

// Runs the same scanners and containers as the typed reads and drops the results. Arrays and
// objects come back here through their callbacks.
void Reader::skip_value(int depth)
{
    // The outermost value has depth 0, so 129 nested arrays pass and the 130th is refused.
    if (depth > kMaxDepth) {
        fail("recursion limit exceeded");
        return;
    }
    switch (peek()) {
    case Kind::Null:
        literal("null");
        return;
    case Kind::Bool:
        literal(text_[pos_] == 't' ? "true" : "false");
        return;
    case Kind::Number:
        (void)scan_number();
        return;
    case Kind::String:
        scan_string(nullptr, nullptr);
        return;
    case Kind::Array:
        array([&](std::size_t) { skip_value(depth + 1); });
        return;
    case Kind::Object:
        object([&](std::string_view) { skip_value(depth + 1); });
        return;
    case Kind::Invalid:
        if (ok())
            fail(pos_ >= text_.size() ? "EOF while parsing a value" : "expected value");
        return;
    }
}

// Reads stop where their own value ends, so without this call the `2` in `1 2` would go unnoticed.
void Reader::end()
{
    if (!ok())
        return;
    skip_ws();
    if (pos_ < text_.size())
        fail("trailing characters");
}

} // namespace kavre::json
