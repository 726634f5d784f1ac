#pragma once
// The first pass's reading of one chat line: whether it is a message or event line that reads
// (exactly when deserialize_chat_line accepts it), and only the fields the finder counts: ts, the
// author key of a message, the kind of an event. Nothing is built; texts are passed over.

#include "app/time.hpp"

#include <array>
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
};

} // namespace kavre::moments_detail
