#pragma once
// The pull parser under the chat line reader: one line of JSON text in memory, read value by
// value, with the first fault kept. It knows JSON, not chat lines; see chat_line_read.cpp.
// Also the declared-key record reading that the chat line reader and the moment finder share.

#include "app/error.hpp"
#include "app/time.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavre::chat_detail {

// A container at this level or deeper fails the line (the line's object is level 1).
inline constexpr int kMaxLevel = 128;

constexpr bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Every read returns false on a fault (and records the first); callers stop at once.
class LineParser {
public:
    explicit LineParser(std::string_view text) : t_(text) {}

    [[nodiscard]] bool ok() const { return error_.empty(); }
    bool fail(std::string message)
    {
        if (error_.empty()) {
            error_ = std::move(message);
            error_pos_ = p_;
        }
        return false;
    }
    // The first fault, with its column.
    [[nodiscard]] AppError error() const;
    [[nodiscard]] std::size_t pos() const { return p_; }
    void rewind(std::size_t pos) { p_ = pos; }

    void ws()
    {
        while (p_ < t_.size() && is_ws(t_[p_]))
            ++p_;
    }
    [[nodiscard]] char peek()
    {
        ws();
        return p_ < t_.size() ? t_[p_] : '\0';
    }
    bool end()
    {
        ws();
        return p_ == t_.size() || fail("trailing characters");
    }

    // A string, decoded into `out` unless the text has no escapes, in which case `view` points
    // into the line. `out` is used only when needed.
    bool string(std::string& out, std::string_view& view);
    bool string(std::string& out)
    {
        std::string_view view;
        if (!string(scratch_, view))
            return false;
        out.assign(view);
        return true;
    }
    bool skip_string()
    {
        std::string_view view;
        return string(scratch_, view);
    }

    bool uint(std::uint64_t max, std::uint64_t& out);
    bool number(double& out);
    bool boolean(bool& out)
    {
        if (peek() == 't' && literal("true")) {
            out = true;
            return true;
        }
        if (peek() == 'f' && literal("false")) {
            out = false;
            return true;
        }
        return fail("expected true or false");
    }
    // Consumes a null; false (and nothing consumed) for any other value.
    bool null()
    {
        if (peek() != 'n')
            return false;
        return literal("null");
    }
    bool time(UtcTime& out);

    // Ignores one value that sits at `level` (a container there has that level).
    bool skip(int level);

    // An object at `level`: `on_key(key)` must read or skip the value. No duplicate check here;
    // records and maps do their own.
    template <class F> bool object(int level, F&& on_key)
    {
        if (peek() != '{')
            return fail("expected an object");
        if (level >= kMaxLevel)
            return fail("recursion limit exceeded");
        ++p_;
        if (peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (!string(key_buffer_, key))
                return false;
            if (peek() != ':')
                return fail("expected `:`");
            ++p_;
            // The key's view may point into key_buffer_, which a nested key overwrites: the
            // callback gets it before reading the value.
            if (!on_key(key))
                return false;
            const char c = peek();
            ++p_;
            if (c == ',')
                continue;
            if (c == '}')
                return true;
            --p_;
            return fail(c == '\0' ? "EOF while parsing an object" : "expected `,` or `}`");
        }
    }

    template <class F> bool array(int level, F&& on_element)
    {
        if (peek() != '[')
            return fail("expected an array");
        if (level >= kMaxLevel)
            return fail("recursion limit exceeded");
        ++p_;
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!on_element())
                return false;
            const char c = peek();
            ++p_;
            if (c == ',')
                continue;
            if (c == ']')
                return true;
            --p_;
            return fail(c == '\0' ? "EOF while parsing an array" : "expected `,` or `]`");
        }
    }

private:
    // The first quote, backslash or control character at or after p_ (t_.size() when none),
    // sixteen bytes at a time: strings are most of a line.
    [[nodiscard]] std::size_t scan_plain() const;

    // Decodes the escape at p_ (the backslash) into `out`.
    bool escape(std::string& out);

    bool hex4(char32_t& v);

    bool literal(std::string_view word)
    {
        if (t_.substr(p_, word.size()) != word)
            return fail("expected a value");
        p_ += word.size();
        return true;
    }

    // A JSON number at p_ (white space skipped); `integer` when it has no fraction or exponent.
    bool number_token(bool& integer);

    std::string_view t_;
    std::size_t p_ = 0;
    std::string error_;
    std::size_t error_pos_ = 0;
    std::string scratch_;
    std::string key_buffer_;
};

// The declared keys of one record as a bit set: a repeated declared key fails, a required one
// must be seen. Records have at most 13 keys, so a linear lookup is the fastest.
template <std::size_t N> struct Keys {
    std::array<std::string_view, N> names;
    std::uint32_t required = 0;

    [[nodiscard]] int find(std::string_view key) const
    {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == key)
                return static_cast<int>(i);
        return -1;
    }
};

// Reads a record object at `level`: read_field(i) reads the value of declared key i (at
// level + 1); other keys are ignored whole.
template <std::size_t N, class F>
bool read_record(LineParser& p, int level, const Keys<N>& keys, F&& read_field)
{
    std::uint32_t seen = 0;
    bool ok = p.object(level, [&](std::string_view key) {
        const int i = keys.find(key);
        if (i < 0)
            return p.skip(level + 1);
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (seen & bit)
            return p.fail(fmt::format("duplicate field `{}`", key));
        seen |= bit;
        return read_field(static_cast<std::size_t>(i));
    });
    if (!ok)
        return false;
    if ((seen & keys.required) != keys.required) {
        for (std::size_t i = 0; i < N; ++i)
            if ((keys.required >> i & 1) && !(seen >> i & 1))
                return p.fail(fmt::format("missing field `{}`", keys.names[i]));
    }
    return true;
}

} // namespace kavre::chat_detail
