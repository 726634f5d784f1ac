#pragma once
// The live state of one recording's chat capture, shared by the capture task, its connections'
// sinks and the recorder, which shows it with the recording: the notice (its chat problem), the
// message count and the connected flag. Any thread; the notice lock is never held with another.

#include "app/time.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The site time of one side's latest messages and the ids of those written at that very time:
// two messages a site stamps with the same time are told apart by their ids.
class SplitMark {
public:
    void note(UtcTime ts, std::string_view id)
    {
        if (!ts_ || ts > *ts_) {
            ts_ = ts;
            ids_.clear();
        }
        if (ts == *ts_ && ids_.size() < kMaxIds)
            ids_.emplace_back(id);
    }
    void note(const SplitMark& other)
    {
        if (!other.ts_)
            return;
        for (const std::string& id : other.ids_)
            note(*other.ts_, id);
    }
    // Whether a message of `ts` and `id` is one of these or older. A message without an id at the
    // latest time can't be told apart, and counts as held.
    [[nodiscard]] bool holds(UtcTime ts, std::string_view id) const
    {
        if (!ts_ || ts > *ts_)
            return false;
        if (ts < *ts_ || id.empty() || ids_.size() >= kMaxIds)
            return true;
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }

private:
    static constexpr std::size_t kMaxIds = 64;
    std::optional<UtcTime> ts_;
    std::vector<std::string> ids_;
};

// Where a split hands the chat over from the recording it ends (the earlier) to the one it starts
// (the later), on the site's times of the messages, so the two chat files meet without a gap or
// a message in both: the later leaves out what the earlier already wrote (the history a site
// sends at connection), and once the later writes its first message the earlier leaves out what
// comes from then on, though its picture goes on until the later holds its first segment.
class ChatSplitEdge {
public:
    // Whether the earlier (`later` false) or the later recording writes a message of site time
    // `ts` and id `id`, noting it when it does.
    [[nodiscard]] bool keep(bool later, UtcTime ts, std::string_view id)
    {
        std::lock_guard lock(lock_);
        if (!later) {
            if (handed_at_ && ts >= *handed_at_)
                return false;
            earlier_.note(ts, id);
            return true;
        }
        if (earlier_.holds(ts, id))
            return false;
        if (!handed_at_)
            handed_at_ = ts;
        return true;
    }

    // The earlier recording's last messages before the split began.
    void earlier_wrote(const SplitMark& last)
    {
        std::lock_guard lock(lock_);
        earlier_.note(last);
    }

private:
    std::mutex lock_;
    SplitMark earlier_;
    std::optional<UtcTime> handed_at_;
};

class ChatStatus {
public:
    // `messages` continues the recording's stored count, so switching chat off and on again
    // keeps counting.
    explicit ChatStatus(std::uint64_t stored_messages = 0) : messages(stored_messages) {}

    ChatStatus(const ChatStatus&) = delete;
    ChatStatus& operator=(const ChatStatus&) = delete;

    // The notice for the user (chat unavailable, keeps failing, can't save), under its own lock.
    [[nodiscard]] std::optional<std::string> notice() const
    {
        std::lock_guard lock(notice_lock_);
        return notice_;
    }
    void set_notice(std::optional<std::string> text)
    {
        std::lock_guard lock(notice_lock_);
        notice_ = std::move(text);
    }
    void clear_notice() { set_notice(std::nullopt); }
    // Clears the notice only while it is still `text`; true when it did.
    bool clear_notice_if(std::string_view text)
    {
        std::lock_guard lock(notice_lock_);
        if (!notice_ || *notice_ != text)
            return false;
        notice_.reset();
        return true;
    }

    // Chat messages written to the chat file, read and added to without a lock.
    std::atomic<std::uint64_t> messages;
    // Whether a connection is up now.
    std::atomic<bool> connected{false};

    // The split this capture's recording takes part in, as the earlier or the later one.
    void join_split(std::shared_ptr<ChatSplitEdge> edge, bool later)
    {
        std::lock_guard lock(split_lock_);
        if (edge && !later)
            edge->earlier_wrote(last_kept_);
        split_ = std::move(edge);
        split_later_ = later;
    }
    // Whether a message of site time `ts` and id `id` is written: always, outside a split.
    [[nodiscard]] bool keeps_message(UtcTime ts, std::string_view id)
    {
        std::shared_ptr<ChatSplitEdge> edge;
        bool later = false;
        {
            std::lock_guard lock(split_lock_);
            edge = split_;
            later = split_later_;
        }
        if (edge && !edge->keep(later, ts, id))
            return false;
        std::lock_guard lock(split_lock_);
        last_kept_.note(ts, id);
        return true;
    }

private:
    std::mutex split_lock_;
    std::shared_ptr<ChatSplitEdge> split_;
    bool split_later_ = false;
    SplitMark last_kept_; // the latest messages written

    mutable std::mutex notice_lock_;
    std::optional<std::string> notice_;
};

} // namespace kavre
