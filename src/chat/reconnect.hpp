#pragma once
// The reconnect loop every chat connection runs inside: one attempt after another until the
// capture's stop signal is set or the site says the stream has no chat. It writes the
// Disconnected lines, sets the status notice, records failed chat checks in site health and
// waits by its back-off tables; every wait and elapsed time goes through the Clock.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_sink.hpp"
#include "chat/chat_status.hpp"
#include "platforms/live_check.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kavre {

class SiteHealthBook;

// How a connection attempt that did not fail ended. A failed attempt returns an AppError.
struct ConnectionEnd {
    enum class Kind : std::uint8_t {
        Stopped,            // the connection saw the stop signal
        ReconnectRequested, // the server asked the client to reconnect
        Unavailable,        // the site made clear this stream has no chat to follow
    };
    Kind kind = Kind::Stopped;
    std::string reason; // Unavailable only

    [[nodiscard]] static ConnectionEnd stopped() { return {Kind::Stopped, {}}; }
    [[nodiscard]] static ConnectionEnd reconnect_requested()
    {
        return {Kind::ReconnectRequested, {}};
    }
    [[nodiscard]] static ConnectionEnd unavailable(std::string reason)
    {
        return {Kind::Unavailable, std::move(reason)};
    }
    friend bool operator==(const ConnectionEnd&, const ConnectionEnd&) = default;
};

// One connection attempt, run with the attempt's sink. It writes its lines through
// emit_chat_line, calls mark_chat_connected once the site accepts it, returns Stopped soon after
// sink.stop is set, and never retries by itself. Called once per attempt; the loop keeps the
// callable alive until the attempt's task has ended.
using ChatConnection = std::function<Task<Result<ConnectionEnd>>(ChatSink sink)>;

// What the capture task hands the loop.
struct ChatLoopSetup {
    Platform platform = Platform::Other; // for site health and the notice
    std::string label;                   // "twitch/<channel>", ...: names the connection in logs
    std::shared_ptr<SharedChatFile> chat_file;
    std::shared_ptr<ChatStatus> status;
    Signal stop;                      // set (or its sender dropped) at switch-off
    SiteHealthBook* health = nullptr; // null: the process-wide book
    const Clock* clock = nullptr;     // null: the real clock
};

// The reason text of an outcome: an error's full text, "stopped", "server asked us to
// reconnect", or the Unavailable reason.
[[nodiscard]] std::string connection_end_reason(const Result<ConnectionEnd>& outcome);

// Runs attempts until Stopped, Unavailable or the stop signal. Leaves the status's connected
// flag false. Never fails.
[[nodiscard]] Task<void> run_chat_reconnect_loop(ChatLoopSetup setup, ChatConnection connection);

} // namespace kavre
