#pragma once
// A recording's place for its chat capture: the running capture behind an asynchronous switch
// lock, and the latest capture's status behind a plain lock, which the recorder reads on every
// save. Chat capture fills and empties it; the recorder only reads it.

#include "app/async.hpp"
#include "chat/chat_status.hpp"

#include <memory>
#include <mutex>
#include <vector>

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
    // A new capture's status, which joins the recording's split when it has one.
    void publish_status(std::shared_ptr<ChatStatus> status)
    {
        std::lock_guard lock(status_mutex_);
        if (split_ && status)
            status->join_split(split_, split_later_);
        status_ = std::move(status);
    }

    // Makes the recording the earlier (`later` false) or the later one of a split's chat
    // hand-over: its running capture, and every capture switched on from now.
    void join_split(std::shared_ptr<ChatSplitEdge> edge, bool later)
    {
        std::lock_guard lock(status_mutex_);
        split_ = edge;
        split_later_ = later;
        if (status_)
            status_->join_split(std::move(edge), later);
    }

    // The close signals of the chat files this recording's switch-ons opened (each set when the
    // file's last holder lets go): the rewind trim waits for them before it renames over the file.
    void track_chat_file(Signal closed)
    {
        std::lock_guard lock(files_mutex_);
        std::erase_if(open_files_, [](const Signal& s) { return s.is_set(); });
        open_files_.push_back(std::move(closed));
    }
    // Those not yet set.
    [[nodiscard]] std::vector<Signal> open_chat_files() const
    {
        std::lock_guard lock(files_mutex_);
        std::vector<Signal> open;
        for (const Signal& s : open_files_)
            if (!s.is_set())
                open.push_back(s);
        return open;
    }

private:
    mutable std::mutex status_mutex_;
    std::shared_ptr<ChatStatus> status_;
    std::shared_ptr<ChatSplitEdge> split_;
    bool split_later_ = false;
    mutable std::mutex files_mutex_;
    std::vector<Signal> open_files_;
};

} // namespace kavre
