#pragma once
// The byte stream under a chat WebSocket: plain TCP or TLS over TCP behind one type, so that the
// WebSocket code is compiled once for both (ws_session.cpp), the TLS code on its own
// (ws_wire_tls.cpp) and neither with the other. Everything here runs on the socket's strand.
//
// WireStream counts the data frames of each incoming message and the frames that carry nothing
// (WsFrameCounter): the read that would deliver the first byte of a frame past a limit ends with
// `wire_error::too_many_frames` or `wire_error::too_many_empty_frames` instead, after the bytes
// before it.

#include "app/error.hpp"
#include "chat/connectors/ws_frame_counter.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kavre {

namespace wire_error {
enum Code { too_many_frames = 1, too_many_empty_frames = 2 };
[[nodiscard]] boost::system::error_code make(Code code);
} // namespace wire_error

using WireIoHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using WireDoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Asio 1.81 can't post a handler to the executor an erased handler carries (it lacks
// blocking.never); the wire's own executor, the strand every handler runs on anyway, stands in.
template <class Handler>
using WireBound = boost::asio::executor_binder<Handler, boost::asio::any_io_executor>;
template <class Handler>
[[nodiscard]] WireBound<Handler> on_wire_executor(const boost::asio::any_io_executor& ex,
                                                  Handler handler)
{
    return boost::asio::bind_executor(ex, std::move(handler));
}

// One connection's bytes. Reads and writes take at most one of each at a time (the WebSocket
// layer's rule).
class WireBackend {
public:
    virtual ~WireBackend() = default;
    // TLS: the handshake, checking the peer's certificate; plain: done at once.
    virtual void handshake(WireDoneHandler handler) = 0;
    virtual void read_some(std::vector<boost::asio::mutable_buffer> buffers,
                           WireIoHandler handler) = 0;
    virtual void write_some(std::vector<boost::asio::const_buffer> buffers,
                            WireIoHandler handler) = 0;
    // The end after the closing handshake: TLS says goodbye first, then TCP shuts down.
    virtual void teardown(boost::beast::role_type role, WireDoneHandler handler) = 0;
    // Closes the socket: pending operations end with "operation aborted".
    virtual void close() = 0;
};

[[nodiscard]] std::unique_ptr<WireBackend> make_plain_wire(boost::asio::ip::tcp::socket socket);

// The trust store of TLS connections, loaded once per connection attempt.
struct TlsTrust;
// Reads the system's certificate store (SSL_CERT_FILE / SSL_CERT_DIR apply): disk work for the
// blocking pool. The error is the library's description.
[[nodiscard]] Result<std::shared_ptr<TlsTrust>> load_tls_trust();
// TLS over `socket`; the handshake checks that the peer's certificate names `host` (a name or an
// IP address) and chains to `trust`. A host that can't be set up for checking is a WebSocket
// error.
[[nodiscard]] Result<std::unique_ptr<WireBackend>>
make_tls_wire(boost::asio::ip::tcp::socket socket, std::shared_ptr<TlsTrust> trust,
              const std::string& host);

// The next layer of the WebSocket stream (Asio's AsyncReadStream and AsyncWriteStream).
class WireStream {
public:
    using executor_type = boost::asio::any_io_executor;

    WireStream(executor_type ex, std::unique_ptr<WireBackend> backend,
               std::size_t max_frames_per_message, std::size_t max_empty_per_second)
        : ex_(std::move(ex)), backend_(std::move(backend)),
          counter_(max_frames_per_message, max_empty_per_second)
    {
    }

    [[nodiscard]] executor_type get_executor() const noexcept { return ex_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::mutable_buffer> pieces) {
                start_read(std::move(pieces), WireIoHandler(std::move(handler)));
            },
            token, gather<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> pieces) {
                backend_->write_some(std::move(pieces), WireIoHandler(std::move(handler)));
            },
            token, gather<boost::asio::const_buffer>(buffers));
    }

    [[nodiscard]] WireBackend& backend() { return *backend_; }
    void close() { backend_->close(); }

private:
    // Asio's sockets take at most 64 pieces at a time; a write or read of fewer is allowed.
    template <class Piece, class Buffers> static std::vector<Piece> gather(const Buffers& buffers)
    {
        std::vector<Piece> out;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && out.size() < 64; ++it)
            if (Piece piece(*it); piece.size() > 0)
                out.push_back(piece);
        return out;
    }

    void start_read(std::vector<boost::asio::mutable_buffer> buffers, WireIoHandler handler);

    executor_type ex_;
    std::unique_ptr<WireBackend> backend_;
    WsFrameCounter counter_;
};

// Found by the WebSocket layer through argument-dependent lookup when the closing handshake is
// done.
template <class Handler>
void async_teardown(boost::beast::role_type role, WireStream& stream, Handler&& handler)
{
    stream.backend().teardown(role, WireDoneHandler(std::forward<Handler>(handler)));
}
void teardown(boost::beast::role_type role, WireStream& stream, boost::system::error_code& ec);
// Found the same way when the WebSocket layer fails the connection.
inline void beast_close_socket(WireStream& stream)
{
    stream.close();
}

} // namespace kavre
