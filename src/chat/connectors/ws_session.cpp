// The WebSocket's set-up and what comes in. The upgrade is ws_handshake.cpp's and what goes out
// ws_session_send.cpp's: each of Beast's operations is compiled in one unit only, so that each
// unit stays well under 1 GB of compiler memory, the sanitizer build's too.
#include "chat/connectors/ws_session_impl.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace kavre {

namespace {

// Tells a connection that merely ended from one that failed: the peer closed it, TLS was cut
// without its closing notice, or the operation was cancelled. read() gives these as End, not as
// Error.
bool is_plain_end(const boost::system::error_code& ec)
{
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::operation_aborted;
}

} // namespace

WsSession::WsSession(Executor strand, std::unique_ptr<WireBackend> wire, WsOptions options)
    : impl_(std::make_unique<Impl>(std::move(strand), std::move(wire), options.max_message_frames,
                                   options.max_empty_frames_per_second))
{
    auto& ws = impl_->ws;
    websocket::stream_base::timeout timeouts{};
    // With Beast's own timers and pings off, the stream doesn't give up on a slow handshake or a
    // silent peer by itself.
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // A longer message makes the read fail, which read() gives as an Error frame.
    ws.read_message_max(options.max_message_bytes);
    // Beast calls this when it builds the upgrade request, after the constructor has returned, so
    // the lambda owns the headers. set() replaces a field of the same name, so the later of two
    // equal names wins.
    ws.set_option(websocket::stream_base::decorator(
        [headers = std::move(options.extra_headers)](websocket::request_type& req) {
            for (const auto& [name, value] : headers)
                req.set(name, value);
        }));
    // Beast calls this from within a read, so pings and pongs are reported only while one is
    // running. Close frames are passed over here because read() gives them with their reason. The
    // payload is a view, to be used only during the call.
    ws.control_callback([on_control = std::move(options.on_control)](websocket::frame_type kind,
                                                                     beast::string_view payload) {
        if (kind == websocket::frame_type::close || !on_control)
            return;
        on_control(kind == websocket::frame_type::ping ? ChatFrame::Kind::Ping
                                                       : ChatFrame::Kind::Pong,
                   std::string_view(payload.data(), payload.size()));
    });
}

WsSession::~WsSession() = default;

Task<ChatFrame> WsSession::read()
{
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl_->ws.async_read(buffer, kWsTuple);
    (void)n;
    // Tested before the general errors, since a finished close handshake also arrives as an error
    // code.
    if (ec == websocket::error::closed) {
        const auto& reason = impl_->ws.reason().reason;
        co_return ChatFrame{ChatFrame::Kind::Close, std::string(reason.data(), reason.size())};
    }
    if (ec && is_plain_end(ec))
        co_return ChatFrame{ChatFrame::Kind::End, {}};
    if (ec)
        co_return ChatFrame{ChatFrame::Kind::Error, ec.message()};
    // got_text() speaks of the latest message, so the kind is taken before another read can begin.
    co_return ChatFrame{impl_->ws.got_text() ? ChatFrame::Kind::Text : ChatFrame::Kind::Binary,
                        beast::buffers_to_string(buffer.data())};
}

void WsSession::abort()
{
    // Closes the layer beneath the WebSocket directly, so the peer gets no close frame from here.
    impl_->ws.next_layer().close();
}

} // namespace kavre
