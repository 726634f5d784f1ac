/*
 * Builds JSON by appending to one string as the calls come in. Keys and values first go through
 * before_value, which adds the comma and, in the Pretty style, the line break and indent. It works
 * from a stack with one flag per open container, telling whether that has an element yet, and a
 * mark that a key was just written. Calls must nest properly, with one value after each key.
 */
#include "app/json_writer.hpp"

#include "app/utf8.hpp"

#include <charconv>
#include <cmath>

namespace kavre::json {

Writer::Writer(std::string& out, Style style) : out_(out), style_(style) {}

void Writer::newline_indent()
{
    out_ += '\n';
    out_.append(has_element_.size() * 2, ' ');
}

void Writer::before_value()
{
    // The key already wrote the comma and indent for the pair, so its value adds neither.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_element_.empty())
        return;
    if (has_element_.back())
        out_ += ',';
    has_element_.back() = true;
    if (style_ == Style::Pretty)
        newline_indent();
}

void Writer::begin_object()
{
    before_value();
    out_ += '{';
    has_element_.push_back(false);
}

// Needs an open container, as back() on an empty stack is undefined. Popping before the indent
// lines the bracket up with the outer level; an empty container stays `{}`.
void Writer::close(char bracket)
{
    bool had = has_element_.back();
    has_element_.pop_back();
    if (had && style_ == Style::Pretty)
        newline_indent();
    out_ += bracket;
}

void Writer::end_object()
{
    close('}');
}

void Writer::begin_array()
{
    before_value();
    out_ += '[';
    has_element_.push_back(false);
}

void Writer::end_array()
{
    close(']');
}

void Writer::key(std::string_view k)
{
    before_value();
    append_quoted(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::string(std::string_view s)
{
    before_value();
    append_quoted(out_, s);
}

void Writer::uint(std::uint64_t v)
{
    before_value();
    // The longest value has 20 digits, so to_chars can't run out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::int64(std::int64_t v)
{
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
}

void Writer::number(double v)
{
    before_value();
    append_number(out_, v);
}

void Writer::boolean(bool v)
{
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::null()
{
    before_value();
    out_ += "null";
}

void Writer::time(UtcTime t)
{
    before_value();
    out_ += '"';
    append_rfc3339(out_, t);
    out_ += '"';
}

void Writer::optional_string(const std::optional<std::string>& v)
{
    if (v)
        string(*v);
    else
        null();
}

void Writer::optional_uint(const std::optional<std::uint64_t>& v)
{
    if (v)
        uint(*v);
    else
        null();
}

void Writer::optional_number(const std::optional<double>& v)
{
    if (v)
        number(*v);
    else
        null();
}

void Writer::optional_time(const std::optional<UtcTime>& v)
{
    if (v)
        time(*v);
    else
        null();
}

// The text goes in unchanged, so it must be one complete JSON value.
void Writer::raw(std::string_view json)
{
    before_value();
    out_ += json;
}

void append_quoted(std::string& out, std::string_view s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // Declared out here because s may view it until the function ends.
    std::string lossy;
    if (!is_valid_utf8(s)) {
        lossy = utf8_lossy(s);
        s = lossy;
    }
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void append_number(std::string& out, double v)
{
    // JSON can't express infinity or NaN. Reader::optional_number reads this null as nullopt,
    // while Reader::number refuses it.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // to_chars writes 3.0 as `3`, so `.0` is added to keep it a floating-point token; `1e+30`
    // needs nothing.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

} // namespace kavre::json
