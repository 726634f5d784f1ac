// What the WebSocket sends: text frames and the close frame, compiled here only.
#include "chat/connectors/ws_session_impl.hpp"

namespace kavre {

Task<std::optional<std::string>> WsSession::write_text(std::string text)
{
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), kWsTuple);
    (void)n;
    if (ec)
        co_return ec.message();
    co_return std::nullopt;
}

Task<std::optional<std::string>> WsSession::close()
{
    auto [ec] = co_await impl_->ws.async_close(websocket::close_reason{}, kWsTuple);
    if (ec)
        co_return ec.message();
    co_return std::nullopt;
}

} // namespace kavre
