#pragma once
// One Twitch chat connection: the chat WebSocket, an anonymous IRC login, the channel's room,
// and every chat line that arrives written through the attempt's sink until the connection ends.
// The reconnect loop (chat/reconnect.hpp) runs one after the other.

#include "app/async.hpp"
#include "app/error.hpp"
#include "chat/chat_sink.hpp"
#include "chat/reconnect.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace kavre {

// KAVRE_TWITCH_CHAT (the whole WebSocket address; plain ws is allowed only then), else
// "wss://irc-ws.chat.twitch.tv:443". Read on every call.
struct TwitchChatAddress {
    std::string url;
    bool overridden = false;
};
[[nodiscard]] TwitchChatAddress twitch_chat_address();

// Only [A-Za-z0-9_]{1,25} is sent in IRC lines.
[[nodiscard]] bool is_twitch_channel_name(std::string_view channel);
// "justinfan" and 10000 + (a random v4 UUID as a 128-bit number mod 80000).
[[nodiscard]] std::string draw_twitch_nick();

// Ends with Stopped after the stop signal, ReconnectRequested on the server's RECONNECT,
// Unavailable ("not a Twitch channel name") before anything is opened for a channel that isn't
// one, or an error: the socket's, "chat connection closed", "chat connection error: ..." (more
// than 300 frames that bring out no chat line within a second among them), "chat connection
// closed by Twitch", "chat stopped responding" (no line but white space for more than 75 s,
// checked every 30 s). Timers and the frame count run on the sink's clock.
[[nodiscard]] Task<Result<ConnectionEnd>> run_twitch_chat_connection(std::string channel,
                                                                     ChatSink sink);

} // namespace kavre
