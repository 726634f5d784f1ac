#pragma once
// The exact JSON writer of the program's files and answers: compact, or pretty with two-space
// indentation ("[]" and "{}" for empty containers, no line feed after the last brace).

#include "app/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::json {

class Writer {
public:
    enum class Style { Compact, Pretty };
    explicit Writer(std::string& out, Style style = Style::Pretty);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next value belongs to this key.
    void key(std::string_view k);

    // Invalid UTF-8 is written as U+FFFD; callers that must refuse such text check first.
    void string(std::string_view s);
    void uint(std::uint64_t v);
    void int64(std::int64_t v);
    // The shortest text that reads back to the same value, ".0" kept on whole values;
    // a value that is not finite is written as null.
    void number(double v);
    void boolean(bool v);
    void null();
    void time(UtcTime t);

    void optional_string(const std::optional<std::string>& v);
    void optional_uint(const std::optional<std::uint64_t>& v);
    void optional_number(const std::optional<double>& v);
    void optional_time(const std::optional<UtcTime>& v);

    // Writes `json` (one complete, valid value) unchanged at this place.
    void raw(std::string_view json);

private:
    void before_value();
    void newline_indent();
    void close(char bracket);

    std::string& out_;
    Style style_;
    // One entry per open container: whether it holds an element yet.
    std::vector<bool> has_element_;
    bool after_key_ = false;
};

// Appends `s` as a JSON string, quotes included.
void append_quoted(std::string& out, std::string_view s);
// Appends a number in the writer's form.
void append_number(std::string& out, double v);

} // namespace kavre::json
