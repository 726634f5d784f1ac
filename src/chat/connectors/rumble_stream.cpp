/*
 * Carries body pieces from the transfer thread to the connection task and cuts them into events.
 * The queue joins what arrives into one text under its lock, and the waiting task is woken to take
 * it all at once. The splitter keeps the unfinished line and event between calls, so pieces may be
 * cut anywhere. Both are bounded by bytes: the queue refuses for good once over its limit, while
 * the splitter drops the oversized line or event and reads on.
 */
#include "chat/connectors/rumble_stream.hpp"

#include "app/unicode.hpp"
#include "app/utf8.hpp"

namespace kavre {

Status RumblePieceQueue::push(std::string_view piece)
{
    {
        std::lock_guard lock(lock_);
        if (pending_.size() + piece.size() > limit_bytes_) {
            // The flag is never cleared, so each later push fails too, even one that would fit.
            overflowed_ = true;
            pending_.clear();
        } else {
            pending_.append(piece);
        }
    }
    // Also done on overflow, so that a waiting task gets to see the flag.
    wake_.wake();
    if (overflowed())
        return box_text_error("chat arrives faster than it can be written");
    return {};
}

std::string RumblePieceQueue::take()
{
    std::lock_guard lock(lock_);
    std::string out;
    out.swap(pending_);
    return out;
}

Task<void> RumblePieceQueue::wait() const
{
    // A wake whose pieces an earlier take already got ends nothing: no spurious round.
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (!pending_.empty() || overflowed_)
                co_return;
        }
        // The lock is released by now; held across the suspension it would block push.
        co_await wake_.wait();
    }
}

bool RumblePieceQueue::overflowed() const
{
    std::lock_guard lock(lock_);
    return overflowed_;
}

void EventStreamSplitter::feed(std::string_view piece, std::vector<std::string>& events)
{
    while (!piece.empty()) {
        const std::size_t lf = piece.find('\n');
        const std::string_view part = piece.substr(0, lf);
        if (dropping_line_) {
            // The rest of an overlong line: thrown away up to its line feed.
        } else if (line_.size() + part.size() > max_line_bytes_) {
            // If the line feed is in this same piece, the flag is reset below and the next line is
            // read as usual.
            dropping_line_ = true;
            line_.clear();
            line_.shrink_to_fit();
        } else if (lf != std::string_view::npos && line_.empty()) {
            handle_line(part, events); // the whole line is in this piece: no copy
        } else {
            line_.append(part);
            if (lf != std::string_view::npos) {
                handle_line(line_, events);
                line_.clear();
            }
        }
        if (lf == std::string_view::npos)
            return;
        dropping_line_ = false;
        piece.remove_prefix(lf + 1);
    }
}

void EventStreamSplitter::handle_line(std::string_view raw_line, std::vector<std::string>& events)
{
    while (!raw_line.empty() && raw_line.back() == '\r')
        raw_line.remove_suffix(1);
    if (raw_line.empty()) {
        if (!dropping_event_ && !data_.empty())
            events.push_back(std::move(data_));
        // A moved-from string has no promised content, so it is cleared before the next event.
        data_.clear();
        dropping_event_ = false;
        return;
    }
    if (!raw_line.starts_with("data:") || dropping_event_)
        return;
    std::string_view value = raw_line.substr(5);
    std::string decoded;
    if (!is_valid_utf8(value)) {
        decoded = utf8_lossy(value);
        value = decoded;
    }
    while (!value.empty()) {
        std::size_t len = 0;
        const char32_t cp = decode_utf8_at(value, 0, len);
        if (!is_unicode_white_space(cp))
            break;
        value.remove_prefix(len);
    }
    if (data_.size() + value.size() > max_data_bytes_) {
        dropping_event_ = true;
        data_.clear();
        data_.shrink_to_fit();
        return;
    }
    // The lines "data: [1," and "data: 2]" leave "[1,2]" here.
    data_.append(value);
}

} // namespace kavre
