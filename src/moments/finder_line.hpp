#pragma once
// The first pass's reading of one chat line: whether it is a message or event line that reads
// (exactly when deserialize_chat_line accepts it), and only the fields the finder counts: ts, the
// author key of a message, the kind of an event. Nothing is built; texts are passed over.

#include "app/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::moments_detail {

struct FinderFields {
    bool is_message = false; // else an event
    UtcTime ts{};
    // A message's author key (the user's id, else the login) or an event's kind. Valid until the
    // next read.
    std::string_view key;
};

// Reuses its buffers from line to line. One per thread.
class FinderLineReader {
public:
    // Nullopt for lines that don't read and for lines of other kinds.
    [[nodiscard]] std::optional<FinderFields> read(std::string_view line);

private:
    std::string id_;
    std::string login_;
    std::string kind_;
    std::vector<std::string> params_;
};

} // namespace kavre::moments_detail
