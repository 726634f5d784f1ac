#pragma once
// One connection to a Rumble live chat: one long server-sent event stream, read piece by piece
// until it ends, falls silent for 90 seconds or capture stops. Lines go through the attempt's
// ChatSink; the capture's RumbleChatState carries seen messages and users across attempts.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
#include "chat/chat_sink.hpp"
#include "chat/connectors/rumble_messages.hpp"
#include "chat/reconnect.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace kavre {

// The capture's state, made once before its first attempt; `now` is the capture's start.
[[nodiscard]] std::shared_ptr<RumbleChatState> create_rumble_chat_state(UtcTime now);

// One attempt. The stream is at KAVRE_RUMBLE_CHAT (scheme and host), read on every attempt, else
// https://web7.rumble.com. Ends with Unavailable on a 404, Stopped at the stop signal, or an
// error ("chat stopped responding" after 90 s without a piece, the response head included;
// "chat connection closed" when the body ends); never ReconnectRequested. The connection
// counts as connected at its first "init" event. The silence limit runs on the sink's clock.
[[nodiscard]] Task<Result<ConnectionEnd>>
run_rumble_chat_connection(std::uint64_t chat_id, std::string label, ChatSink sink,
                           std::shared_ptr<RumbleChatState> state);

} // namespace kavre
