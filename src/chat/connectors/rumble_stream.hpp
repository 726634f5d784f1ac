#pragma once
// The pieces of Rumble's chat stream: the byte-bounded hand-over from the HTTP transfer thread
// to the connection task, and the splitter of the server-sent event form into events' data.

#include "app/async.hpp"
#include "app/error.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// Pieces of the body on their way from the transfer thread to the connection task. `push` never
// blocks; past `limit_bytes` of pieces not yet taken it refuses, which ends the transfer.
// Any thread.
class RumblePieceQueue {
public:
    explicit RumblePieceQueue(std::size_t limit_bytes) : limit_bytes_(limit_bytes) {}

    // Transfer thread. An error (and the overflowed flag) when the queue is full.
    [[nodiscard]] Status push(std::string_view piece);
    // Connection task: every piece waiting, oldest first, as one text (empty when none).
    [[nodiscard]] std::string take();
    [[nodiscard]] bool overflowed() const;
    // Ends when pieces are waiting (at once when some already are). Cancellable.
    [[nodiscard]] Task<void> wait() const;

private:
    const std::size_t limit_bytes_;
    mutable std::mutex lock_;
    std::string pending_;
    bool overflowed_ = false;
    WakeSignal wake_;
};

// Splits a server-sent event stream into the data of its events. Bytes are held until their
// line feed and each whole line is decoded as UTF-8 (invalid bytes become U+FFFD), so a
// character cut between two pieces stays whole. Only lower-case "data:" fields count; their
// values (leading white space removed) are joined without a separator, and an empty line (or a
// line of carriage returns) ends the event. A line longer than `max_line_bytes` is dropped up
// to its line feed; an event whose data passes `max_data_bytes` is dropped up to its empty line.
class EventStreamSplitter {
public:
    explicit EventStreamSplitter(std::size_t max_line_bytes = std::size_t{1} << 20,
                                 std::size_t max_data_bytes = std::size_t{1} << 20)
        : max_line_bytes_(max_line_bytes), max_data_bytes_(max_data_bytes)
    {
    }

    // Appends the data of every event this piece completes to `events`, in order.
    void feed(std::string_view piece, std::vector<std::string>& events);

private:
    void handle_line(std::string_view raw_line, std::vector<std::string>& events);

    std::size_t max_line_bytes_;
    std::size_t max_data_bytes_;
    std::string line_; // bytes after the last line feed
    bool dropping_line_ = false;
    std::string data_; // the data of the event being collected
    bool dropping_event_ = false;
};

} // namespace kavre
