#pragma once
// One Kick chat connection: the chat lookup and a guest token from Kick's web API, the chat
// WebSocket with the site's Origin, and Kick's numbered JSON publish/subscribe protocol
// (connect, subscribe, token refresh, empty-object pings). Every publication on the chatroom's
// channel goes through parse_kick_event; the lines it gives go through the attempt's sink.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/http.hpp"
#include "app/time.hpp"
#include "chat/chat_sink.hpp"
#include "chat/reconnect.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The Origin header of the chat socket.
inline constexpr std::string_view kKickOrigin = "https://kick.com";

// The lines of one text frame: cut at LF, a CR before it dropped, blank lines skipped.
[[nodiscard]] std::vector<std::string_view> kick_frame_lines(std::string_view frame);

// What one line from the server asks of the connection, in the order the rules are tried.
struct KickServerLine {
    enum class Kind {
        Skip,           // not JSON, not an object, or nothing the connection acts on
        Ping,           // "{}": answered with "{}"
        Error,          // a member "error": the connection fails with `error`
        ConnectReply,   // "id" 1: send the subscribe command
        SubscribeReply, // "id" 2: the connection counts as connected
        RefreshReply,   // "id" of the last refresh command sent
        Publication,    // "push" "pub" "data" an object: `line` is what the parser made of it
    };
    Kind kind = Kind::Skip;
    std::string error; // "Kick chat said: ..." (the site's text cut to 200 characters)
    // Connect or refresh reply: "expires" true and "ttl" a whole number above 120.
    std::optional<std::uint64_t> ttl_secs;
    std::optional<ChatLine> line;
};
[[nodiscard]] KickServerLine read_kick_server_line(std::string_view line,
                                                   std::optional<std::uint64_t> last_refresh_id,
                                                   UtcTime recv);

// Commands: compact JSON with the keys in byte order.
[[nodiscard]] std::string kick_connect_command(std::string_view token);
[[nodiscard]] std::string kick_subscribe_command(std::uint64_t chatroom_id);
[[nodiscard]] std::string kick_refresh_command(std::uint64_t id, std::string_view token);

// A new random v4 UUID, lower case with hyphens.
[[nodiscard]] std::string new_kick_client_id();

// The guest token from "/v1/realtime/auth/connection"; "Kick didn't give a guest token" when the
// answer has none. The token is a secret: it appears in no error text or log line.
[[nodiscard]] Task<Result<std::string>> fetch_kick_guest_token(HttpClient client,
                                                               std::string client_id);

// Ends with Stopped after the stop signal, or an error: the API's, "Kick offered a chat
// connection we don't know (...)", "Kick didn't say where chat is", the socket's, "Kick chat said:
// ...", "chat closed by Kick (...)", "chat connection closed", "chat connection error: ..."
// (more than 300 frames that bring out no chat line within a second among them), "chat stopped
// responding" (no line but white space for more than 55 s, checked every 10 s). Timers and the
// frame count run on the sink's clock. The API is KAVRE_KICK_API's base (plain http and a ws chat
// address only while it is overridden).
[[nodiscard]] Task<Result<ConnectionEnd>> run_kick_chat_connection(std::string label, ChatSink sink,
                                                                   std::uint64_t channel_id,
                                                                   std::uint64_t chatroom_id);

} // namespace kavre
