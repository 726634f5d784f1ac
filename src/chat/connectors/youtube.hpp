#pragma once
// One connection to a YouTube live chat: the live_chat page once, then polls of the site's chat
// interface until the chat ends or capture stops. Lines go through the attempt's ChatSink.

#include "app/async.hpp"
#include "app/error.hpp"
#include "chat/chat_sink.hpp"
#include "chat/connectors/youtube_page.hpp"
#include "chat/reconnect.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kavre {

// The ids of the chat items written during one capture, shared by its attempts: every attempt
// reads the page again, whose initial items the previous attempt already wrote. Keeps the 5000
// latest ids, the oldest dropped first. Any thread (a plain lock inside).
class YoutubeChatState {
public:
    static constexpr std::size_t kMaxIds = 5000;

    // True when the item is to be written: its id is empty, or new (and now recorded).
    [[nodiscard]] bool take(std::string_view id);

private:
    std::mutex lock_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> ids_;
};

// One attempt. The page and the chat interface are on KAVRE_YOUTUBE_WEB (scheme and host),
// read on every attempt, else https://www.youtube.com. `label` ("youtube/<video id>") is what
// mark_chat_connected is given. Ends with Unavailable when the page has no chat or a poll says the
// chat ended, Stopped at the stop signal, or an error; never ReconnectRequested. Waits run on the
// sink's clock.
[[nodiscard]] Task<Result<ConnectionEnd>>
run_youtube_chat_connection(std::string video_id, std::string label, ChatSink sink,
                            std::shared_ptr<YoutubeChatState> state);

// One poll answer read in a single pull pass, without I/O.
struct YoutubePollAnswer {
    // "continuationContents" / "liveChatContinuation" was there; without it the chat ended.
    bool has_contents = false;
    // The lines of every action, in order, each action with the receive time.
    std::vector<ChatLine> lines;
    std::optional<YoutubeContinuation> next;
};
// nullopt when the body is not one JSON value.
[[nodiscard]] std::optional<YoutubePollAnswer> read_youtube_poll_answer(std::string_view body,
                                                                        UtcTime recv);

} // namespace kavre
