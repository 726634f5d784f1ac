#pragma once
// The Boost.Beast stream behind WsSession, shared by its three units (ws_session.cpp,
// ws_handshake.cpp, ws_session_send.cpp): the program's only Beast WebSocket code, compiled for
// one stream type, the chat wire (the TLS code is in ws_wire_tls.cpp).

#include "chat/connectors/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kavre {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto kWsTuple = asio::as_tuple(asio::use_awaitable);

struct WsSession::Impl {
    Impl(Executor strand, std::unique_ptr<WireBackend> wire, std::size_t max_frames,
         std::size_t max_empty_per_second)
        : ws(std::move(strand), std::move(wire), max_frames, max_empty_per_second)
    {
    }
    websocket::stream<WireStream> ws;
};

} // namespace kavre
