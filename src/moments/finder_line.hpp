#pragma once
// The first pass's reading of one chat line: whether it is a message or event line that reads
// (exactly when deserialize_chat_line accepts it), and only the fields the finder counts: ts, the
// author key of a message, the kind of an event. Nothing is built; texts are passed over.

#include "app/time.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::moments_detail {

struct FinderFields {
    bool is_message = false; // else an event
    UtcTime ts{};
    // A message's author key (the user's id, else the login) or an event's kind. Valid until the
    // next read and while the line is.
    std::string_view key;
    // A message's text when the quick way read it and it has no escapes; nullopt otherwise.
    std::optional<std::string_view> text;
};

// Reads RFC 3339 times, remembering the whole seconds it read, one for each two last digits of
// the seconds: chat lines near each other in the file are seconds apart at most, and then only
// the fraction is read. Gives what parse_rfc3339 gives.
class TimeReader {
public:
    [[nodiscard]] std::optional<UtcTime> read(std::string_view text);

private:
    struct Second {
        char text[19] = {}; // "YYYY-MM-DDTHH:MM:SS"
        UtcTime start{};
        bool known = false;
    };
    std::array<Second, 100> seconds_{};
};

// Where a line's string scanning stops: its quotes, backslashes and control characters, one bit
// a byte, marked for the whole line at once.
class LineStops {
public:
    void mark(std::string_view line);
    // The first stop at or after `at` (≤ the line's size); the line's size when there is none.
    [[nodiscard]] std::size_t next(std::size_t at) const
    {
        std::size_t w = at / 64;
        if (const std::uint64_t bits = words_[w] >> (at % 64); bits != 0)
            return at + static_cast<std::size_t>(__builtin_ctzll(bits));
        while (words_[++w] == 0) {
        }
        return w * 64 + static_cast<std::size_t>(__builtin_ctzll(words_[w]));
    }
    // Whether a byte of the line is from 0x80 up.
    [[nodiscard]] bool high() const { return high_; }

private:
    std::vector<std::uint64_t> words_;
    bool high_ = false;
};

// Reuses its buffers from line to line. One per thread.
class FinderLineReader {
public:
    // Nullopt for lines that don't read and for lines of other kinds.
    [[nodiscard]] std::optional<FinderFields> read(std::string_view line);

    // The quick way for lines as the chat writer lays them out (keys in their declared order,
    // no white space, no \u escapes, no payment): true with the fields of such a line that
    // reads. False for every other line, which read() then decides; read() tries this first.
    [[nodiscard]] bool read_written(std::string_view line, FinderFields& out);

private:
    std::string id_;
    std::string login_;
    std::string kind_;
    std::vector<std::string> params_;
    std::vector<std::string_view> param_keys_;
    TimeReader times_;
    LineStops stops_;
};

} // namespace kavre::moments_detail
