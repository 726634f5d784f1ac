#pragma once
// The WebSocket protocol over a chat wire: the upgrade, whole messages in, text frames and the
// close frame out. Its .cpp holds the program's only Boost.Beast WebSocket code; nothing of it
// shows here. Every call runs on the wire's strand, one read and one write at a time.

#include "app/async.hpp"
#include "app/error.hpp"
#include "chat/connectors/chat_socket.hpp"
#include "chat/connectors/ws_wire.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

struct WsOptions {
    // Added to the upgrade request in order; one of the same name replaces the library's own.
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::size_t max_message_bytes = 0;
    std::size_t max_message_frames = 0;
    // Empty messages and control frames allowed within one second (0: any number).
    std::size_t max_empty_frames_per_second = 0;
    // Each ping and pong the peer sends (the library answers pings by itself), on the strand.
    std::function<void(ChatFrame::Kind kind, std::string_view payload)> on_control;
};

class WsSession {
public:
    WsSession(Executor strand, std::unique_ptr<WireBackend> wire, WsOptions options);
    ~WsSession();
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // The upgrade request for `resource`, with `host` as its Host header. A failure is a
    // WebSocket error "websocket handshake: ..."
    [[nodiscard]] Task<Status> handshake(std::string host, std::string resource);
    // The next whole message as Text or Binary; or the last item: the peer's Close (with its
    // reason), End (the stream ended, or the connection was closed here) or Error (with the
    // library's description).
    [[nodiscard]] Task<ChatFrame> read();
    // One text frame; nullopt when it went out, else the library's description.
    [[nodiscard]] Task<std::optional<std::string>> write_text(std::string text);
    // A close frame without a status code, then the closing handshake.
    [[nodiscard]] Task<std::optional<std::string>> close();
    // Closes the connection at once: pending operations end.
    void abort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre
