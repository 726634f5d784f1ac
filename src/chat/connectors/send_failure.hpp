#pragma once
// What the chat-socket connections (Twitch, Kick) do when a send fails: a send fails ("operation
// canceled") when the peer has just gone, so the frames read until then are still handled and
// the way the stream ended is the reason the connection gives.

#include "app/async.hpp"
#include "app/error.hpp"
#include "chat/connectors/chat_socket.hpp"
#include "chat/reconnect.hpp"

#include <functional>
#include <optional>

namespace kavre {

// What handling one frame gives: a value ends the connection.
using FrameOutcome = std::optional<Result<ConnectionEnd>>;

// True for the error of a failed send on a chat socket.
[[nodiscard]] bool is_chat_send_failure(const AppError& error);
// True when `end` ends the connection with a failed send.
[[nodiscard]] inline bool is_chat_send_failure(const FrameOutcome& end)
{
    return end && !end->ok() && is_chat_send_failure(end->error());
}

// Hands the frames still to come (at most 64, each within 1 s of real time) to `handle` and gives
// the first end that isn't a failed send; `failed` when there is none.
[[nodiscard]] Task<FrameOutcome>
after_chat_send_failure(ChatSocket& socket, FrameOutcome failed,
                        std::function<Task<FrameOutcome>(ChatFrame)> handle);

} // namespace kavre
