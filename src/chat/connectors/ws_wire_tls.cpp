// The program's only TLS stream: instantiated here alone, for the chat wire's type-erased
// handlers, so that no other unit compiles Asio's TLS operations.
#include "chat/connectors/ws_wire.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace kavre {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TlsTrust {
    ssl::context ctx{ssl::context::tls_client};
};

namespace {

// A TLS record per write: the WebSocket layer writes a frame's header and payload as separate
// pieces, which would otherwise go out as separate records.
constexpr std::size_t kMaxFlatWrite = 16 * 1024;

class TlsWire final : public WireBackend {
public:
    TlsWire(tcp::socket socket, std::shared_ptr<TlsTrust> trust)
        : trust_(std::move(trust)), stream_(std::move(socket), trust_->ctx)
    {
    }

    // The peer must present a certificate for the host, checked against the trust store.
    Status prepare(const std::string& host)
    {
        SSL* handle = stream_.native_handle();
        boost::system::error_code ec;
        asio::ip::make_address(host, ec);
        if (!ec) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1)
                return box_websocket_error("tls error: can't check the address " + host);
        } else if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 ||
                   SSL_set1_host(handle, host.c_str()) != 1) {
            return box_websocket_error("tls error: can't check the host name " + host);
        }
        stream_.set_verify_mode(ssl::verify_peer);
        return {};
    }

    void handshake(WireDoneHandler handler) override
    {
        stream_.async_handshake(ssl::stream_base::client, bound(std::move(handler)));
    }
    void read_some(std::vector<asio::mutable_buffer> buffers, WireIoHandler handler) override
    {
        stream_.async_read_some(buffers, bound(std::move(handler)));
    }
    void write_some(std::vector<asio::const_buffer> buffers, WireIoHandler handler) override
    {
        if (buffers.size() <= 1) {
            stream_.async_write_some(buffers, bound(std::move(handler)));
            return;
        }
        // Held until the write completes: one write at a time.
        flat_.clear();
        for (const auto& piece : buffers) {
            const std::size_t take = std::min(piece.size(), kMaxFlatWrite - flat_.size());
            flat_.append(static_cast<const char*>(piece.data()), take);
            if (flat_.size() == kMaxFlatWrite)
                break;
        }
        stream_.async_write_some(asio::buffer(flat_), bound(std::move(handler)));
    }
    void teardown(beast::role_type role, WireDoneHandler handler) override
    {
        beast::async_teardown(role, stream_, bound(std::move(handler)));
    }
    void close() override
    {
        boost::system::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

private:
    template <class Handler> WireBound<Handler> bound(Handler handler)
    {
        return on_wire_executor(stream_.get_executor(), std::move(handler));
    }

    std::shared_ptr<TlsTrust> trust_;
    ssl::stream<tcp::socket> stream_;
    std::string flat_;
};

} // namespace

Result<std::shared_ptr<TlsTrust>> load_tls_trust()
{
    auto trust = std::make_shared<TlsTrust>();
    boost::system::error_code ec;
    trust->ctx.set_default_verify_paths(ec);
    // Called on a pool thread: its OpenSSL state (the error queue) is let go at once, as pool
    // threads outlive OpenSSL's own clean-up at exit.
    OPENSSL_thread_stop();
    if (ec)
        return box_websocket_error("tls error: can't load the trust store: " + ec.message());
    trust->ctx.set_verify_mode(ssl::verify_peer);
    return trust;
}

Result<std::unique_ptr<WireBackend>>
make_tls_wire(tcp::socket socket, std::shared_ptr<TlsTrust> trust, const std::string& host)
{
    auto wire = std::make_unique<TlsWire>(std::move(socket), std::move(trust));
    if (auto prepared = wire->prepare(host); !prepared)
        return std::move(prepared).error();
    return std::unique_ptr<WireBackend>(std::move(wire));
}

} // namespace kavre
