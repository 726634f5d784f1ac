#pragma once
// The live state of one recording's chat capture, shared by the capture task, its connections'
// sinks and the recorder, which shows it with the recording.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kavre {

class ChatStatus {
public:
    // `messages` continues the recording's stored count, so switching chat off and on again
    // keeps counting.
    explicit ChatStatus(std::uint64_t messages = 0) : messages(messages) {}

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

    // Chat messages written to the chat file, read and added to without a lock.
    std::atomic<std::uint64_t> messages;
    // Whether a connection is up now.
    std::atomic<bool> connected{false};

private:
    mutable std::mutex notice_lock_;
    std::optional<std::string> notice_;
};

} // namespace kavre
