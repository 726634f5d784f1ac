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

// Where string scanning stops in a stretch of text (its quotes, backslashes and control
// characters, line feeds among them), its line feeds, and its bytes from 0x80 up: one bit a byte,
// marked for a line or for a block of lines at once.
class TextMarks {
public:
    // Marks `text`, with a stop and a line feed one past its end, the fastest way this processor
    // has unless `way` (below text_mark_ways()) names a slower one.
    void mark(std::string_view text, std::size_t way = 0);
    // The first stop at or after `at`, at most one past the end.
    [[nodiscard]] std::size_t next_stop(std::size_t at) const { return next(stops_, at); }
    // The first line feed at or after `at`, at most one past the end.
    [[nodiscard]] std::size_t next_line_feed(std::size_t at) const { return next(feeds_, at); }
    // Whether a byte in [begin, end) is from 0x80 up.
    [[nodiscard]] bool high_in(std::size_t begin, std::size_t end) const;

private:
    static std::size_t next(const std::vector<std::uint64_t>& words, std::size_t at)
    {
        std::size_t w = at / 64;
        if (const std::uint64_t bits = words[w] >> (at % 64); bits != 0)
            return at + static_cast<std::size_t>(__builtin_ctzll(bits));
        while (words[++w] == 0) {
        }
        return w * 64 + static_cast<std::size_t>(__builtin_ctzll(words[w]));
    }

    std::vector<std::uint64_t> stops_;
    std::vector<std::uint64_t> feeds_;
    std::vector<std::uint64_t> high_;
    bool any_high_ = false;
};

// How many ways of marking text this processor can run (vector instructions of one size or
// another, or none).
[[nodiscard]] std::size_t text_mark_ways();

// A line in marked text: the byte after the line is a stop (its line feed or carriage return,
// or the end of the marks).
struct MarkedLine {
    const TextMarks* marks = nullptr;
    std::size_t begin = 0; // the line's first byte in the marked text
};

// Reuses its buffers from line to line. One per thread.
class FinderLineReader {
public:
    // Nullopt for lines that don't read and for lines of other kinds.
    // `at` is where the line stands in text already marked, if it is.
    [[nodiscard]] std::optional<FinderFields> read(std::string_view line,
                                                   const MarkedLine* at = nullptr);

    // The quick way for lines as the chat writer lays them out (keys in their declared order,
    // no white space, no \u escapes, no payment): true with the fields of such a line that
    // reads. False for every other line, which read() then decides; read() tries this first.
    [[nodiscard]] bool read_written(std::string_view line, FinderFields& out,
                                    const MarkedLine* at = nullptr);

private:
    std::string id_;
    std::string login_;
    std::string kind_;
    std::vector<std::string> params_;
    std::vector<std::string_view> param_keys_;
    TimeReader times_;
    TextMarks own_marks_;
};

} // namespace kavre::moments_detail
