#pragma once
// A recording's place for its chat capture: the running capture behind an asynchronous switch
// lock, and the latest capture's status behind a plain lock, which the recorder reads on every
// save. Chat capture fills and empties it; the recorder only reads it.

#include "app/async.hpp"
#include "chat/chat_status.hpp"

#include <memory>
#include <mutex>

namespace kavre {

// A running capture (its stop signal, its task, its status); defined by chat capture.
struct ChatCapture;

class ChatControl {
public:
    ChatControl() = default;
    ChatControl(const ChatControl&) = delete;
    ChatControl& operator=(const ChatControl&) = delete;

    // Held by a switch for its whole run, waits included; `current` is read and changed only
    // under it. The recorder only tries it.
    AsyncMutex switch_lock;
    // The running capture, none while chat is off. Guarded by `switch_lock`.
    std::shared_ptr<ChatCapture> current;

    // The status of the latest switch-on; switching off leaves it, so its final count stays.
    [[nodiscard]] std::shared_ptr<ChatStatus> published_status() const
    {
        std::lock_guard lock(status_mutex_);
        return status_;
    }
    void publish_status(std::shared_ptr<ChatStatus> status)
    {
        std::lock_guard lock(status_mutex_);
        status_ = std::move(status);
    }

private:
    mutable std::mutex status_mutex_;
    std::shared_ptr<ChatStatus> status_;
};

} // namespace kavre
