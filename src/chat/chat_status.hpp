#pragma once
// The live state of one recording's chat capture, shared by the capture task, its connections'
// sinks and the recorder, which shows it with the recording: the notice (its chat problem), the
// message count and the connected flag. Any thread; the notice lock is never held with another.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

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

private:
    mutable std::mutex notice_lock_;
    std::optional<std::string> notice_;
};

} // namespace kavre
