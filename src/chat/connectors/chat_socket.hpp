#pragma once
// The chat WebSocket of Twitch and Kick: opened directly or through the user's HTTP proxy within
// one time limit, always TLS-verified for wss, and read as a stream of frames.
//
// Rules every user of a ChatSocket relies on:
// - One reader per socket runs from the moment it opens and queues what arrives: text and binary
//   messages, and the pings and pongs the peer sends (the library answers pings by itself), then
//   one last item: the peer's close, the end of the stream or an error. A message larger than
//   1 MiB, or of more than 4,096 frames, ends the socket with an error, and so do more than 300
//   empty messages, pings and pongs within a second. Frames with bytes can carry nothing too:
//   the connection, which alone knows whether a frame brought out a chat line, counts the
//   frames that didn't with an IdleFrameCap (idle_frame_cap.hpp).
// - Sends go out one at a time in the order they were asked for, through one queue. Each text
//   frame is one line: a text with a CR or LF in it is refused and never sent.
// - Dropping the socket closes its connection at once; `close` first says goodbye (at most 2 s).

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "chat/connectors/chat_proxy.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavre {

struct ChatSocketRequest {
    // The whole address: "wss://host[:port]/path"; "ws://" only when `allow_plain`.
    std::string url;
    bool allow_plain = false;
    // Added to the upgrade request in order; one of the same name replaces the library's own.
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // The error when the whole opening takes longer than 15 seconds.
    std::string timeout_message;
    ProxyRefusal refusal = ProxyRefusal::Plain;
};

struct ChatFrame {
    enum class Kind {
        Text,
        Binary,
        Ping,
        Pong,
        Close, // `data` is the close reason (empty when the frame carried none)
        End,   // the stream ended without a close frame
        Error, // `data` is the library's description
    };
    Kind kind = Kind::End;
    std::string data;
};

class ChatSocket {
public:
    struct Impl;
    explicit ChatSocket(std::shared_ptr<Impl> impl);
    ChatSocket(ChatSocket&&) noexcept;
    ChatSocket& operator=(ChatSocket&&) noexcept;
    ChatSocket(const ChatSocket&) = delete;
    ChatSocket& operator=(const ChatSocket&) = delete;
    ~ChatSocket();

    // The next frame; after the last item (Close, End, Error) every call gives End. Cancellable.
    // Don't race it against other waits: a receive that loses may have taken a frame. Race
    // next_event instead.
    [[nodiscard]] Task<ChatFrame> receive();
    // The next frame when one is queued (End once the reader has ended), without waiting.
    [[nodiscard]] std::optional<ChatFrame> try_receive();
    // The next frame when one comes within `limit` of real time; for draining what was read
    // before a send failed.
    [[nodiscard]] Task<std::optional<ChatFrame>>
    receive_within(std::chrono::steady_clock::duration limit);
    // What a connection waits for: the next frame, its ticker's time `tick_at` on `clock`, or
    // `stop`, whichever comes first (a frame is never lost to the others).
    struct Event {
        enum class Kind { Frame, Tick, Stop };
        Kind kind = Kind::Frame;
        ChatFrame frame;
    };
    [[nodiscard]] Task<Event>
    next_event(const Clock& clock, std::chrono::steady_clock::time_point tick_at, Signal stop);
    // Queues one text frame and waits until it has been written; a failure is the library's
    // error as a WebSocket error. A text with a line break is refused at once ("refused to send
    // a line break", not a WebSocket error). Cancelling the wait leaves the frame in the queue.
    [[nodiscard]] Task<Status> send_text(std::string text);
    // Queues one text frame and waits for it at most `limit` on `clock`; false when the limit
    // passed first (the frame stays queued), the send failed or the text was refused.
    [[nodiscard]] Task<bool> send_text_within(std::string text, const Clock& clock,
                                              std::chrono::steady_clock::duration limit);
    // Sends a close frame without a status code, waits at most 2 s for the closing handshake,
    // then closes the connection. Never fails; true when the close frame went out.
    Task<bool> close();

private:
    [[nodiscard]] Task<void> wait_readable();
    std::shared_ptr<Impl> impl_;
};

// Opens the socket: through the proxy that find_chat_proxy names, else directly; TLS verifies
// the peer and its host name against the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR).
// Everything is bounded by 15 seconds on `clock`, after which the request's timeout message is
// the error. Error texts: a bad address is an address error; proxy failures are I/O errors or
// "proxy closed the connection" / the refusal; the rest are WebSocket errors with the library's
// description. `clock` must outlive the call.
[[nodiscard]] Task<Result<ChatSocket>> open_chat_socket(ChatSocketRequest request,
                                                        const Clock& clock);

} // namespace kavre
