/*
 * Carries the bytes of a chat WebSocket over plain TCP and enforces the frame limits on what is
 * read. A read enters through start_read, goes to the backend's socket, and comes back through a
 * lambda that feeds the received bytes to the frame counter before the caller sees them. The
 * counter decides how many of those bytes are handed on; once it is over a limit, a later read
 * ends with an error of the wire's own category without touching the socket. Handlers are bound to
 * the wire's executor on the way down, so completions arrive there.
 */
#include "chat/connectors/ws_wire.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <string_view>

namespace kavre {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Boost's error_category has a public non-virtual destructor by design (categories are static
// objects, never deleted through a base pointer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class WireCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "chat wire"; }
    std::string message(int code) const override
    {
        switch (code) {
        case wire_error::too_many_frames:
            return "too many frames in one WebSocket message";
        case wire_error::too_many_empty_frames:
            return "too many empty WebSocket frames in one second";
        default:
            return "chat wire error";
        }
    }
};
#pragma GCC diagnostic pop

class PlainWire final : public WireBackend {
public:
    explicit PlainWire(tcp::socket socket) : socket_(std::move(socket)) {}

    void handshake(WireDoneHandler handler) override
    {
        // There is nothing to negotiate, yet the handler is posted and not called here: a
        // completion handler mustn't run inside the function that starts the operation.
        asio::post(bound(asio::append(std::move(handler), boost::system::error_code{})));
    }
    void read_some(std::vector<asio::mutable_buffer> buffers, WireIoHandler handler) override
    {
        socket_.async_read_some(buffers, bound(std::move(handler)));
    }
    void write_some(std::vector<asio::const_buffer> buffers, WireIoHandler handler) override
    {
        socket_.async_write_some(buffers, bound(std::move(handler)));
    }
    void teardown(beast::role_type role, WireDoneHandler handler) override
    {
        beast::websocket::async_teardown(role, socket_, bound(std::move(handler)));
    }
    void close() override
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    template <class Handler> WireBound<Handler> bound(Handler handler)
    {
        return on_wire_executor(socket_.get_executor(), std::move(handler));
    }

    tcp::socket socket_;
};

} // namespace

boost::system::error_code wire_error::make(Code code)
{
    // One static object for the whole program: an error_code keeps only a pointer to its category,
    // and categories compare equal by address.
    static const WireCategory category;
    return {static_cast<int>(code), category};
}

namespace {

boost::system::error_code limit_error(const WsFrameCounter& counter)
{
    return wire_error::make(counter.passed() == WsFrameCounter::Limit::EmptyFrames
                                ? wire_error::too_many_empty_frames
                                : wire_error::too_many_frames);
}

} // namespace

std::unique_ptr<WireBackend> make_plain_wire(tcp::socket socket)
{
    return std::make_unique<PlainWire>(std::move(socket));
}

void WireStream::start_read(std::vector<asio::mutable_buffer> buffers, WireIoHandler handler)
{
    if (counter_.over()) {
        // The read before stopped short of the frame past the limit.
        asio::post(on_wire_executor(
            ex_, asio::append(std::move(handler), limit_error(counter_), std::size_t{0})));
        return;
    }
    // The lambda keeps its own copy of the buffer list, since the backend consumes the one it is
    // given. It also holds `this`, so the stream must outlive the read.
    auto on_read = [this, buffers, handler = std::move(handler)](boost::system::error_code ec,
                                                                 std::size_t n) mutable {
        const auto read_at = std::chrono::steady_clock::now();
        std::size_t kept = 0;
        for (const auto& piece : buffers) {
            if (kept == n)
                break;
            // The n bytes fill the pieces in order, so the last one may be partly used: 10 bytes
            // over pieces of 4 and 8 are fed as 4 and then 6.
            const std::size_t size = std::min(piece.size(), n - kept);
            const std::size_t fed = counter_.feed(
                std::string_view(static_cast<const char*>(piece.data()), size), read_at);
            kept += fed;
            if (fed < size)
                break;
        }
        // The error is given only when no byte comes before the refused frame. If 30 of 50 bytes
        // were accepted, this read succeeds with 30 and the next one reports the limit. An error
        // from the socket itself is kept.
        if (counter_.over() && kept == 0 && !ec)
            ec = limit_error(counter_);
        std::move(handler)(ec, kept);
    };
    auto pieces = buffers;
    backend_->read_some(std::move(pieces),
                        WireIoHandler(on_wire_executor(ex_, std::move(on_read))));
}

void teardown(beast::role_type, WireStream& stream, boost::system::error_code& ec)
{
    // Only the asynchronous closing is used; this ends the connection at once.
    stream.close();
    ec = {};
}

} // namespace kavre
