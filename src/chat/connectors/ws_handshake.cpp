// The WebSocket upgrade: Beast's HTTP writer and reader over the chat wire, compiled here only.
#include "chat/connectors/ws_session_impl.hpp"

namespace kavre {

Task<Status> WsSession::handshake(std::string host, std::string resource)
{
    auto [ec] = co_await impl_->ws.async_handshake(host, resource, kWsTuple);
    if (ec)
        co_return box_websocket_error("websocket handshake: " + ec.message());
    co_return Status{};
}

} // namespace kavre
