/*
 * Serves a test page over HTTP and carries text both ways on a WebSocket, with Asio coroutines
 * that all run on one thread. Each accepted connection gets a coroutine that answers requests
 * until the peer or an error ends it, or hands the connection to the WebSocket code on an upgrade.
 * Outgoing texts are posted to that thread and queued in an outbox that a second coroutine writes
 * out. The handlers run on the same thread, so a slow one holds up every connection. Only the
 * request log is shared across threads, under a mutex.
 */
#include "host_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kavre::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes a JSON string by escaping quotes and backslashes. Control characters, which JSON forbids
// raw, become spaces, so a tab in the input can't be recovered.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Returns the first value for the key, still percent-encoded, or an empty string when the key is
// absent. For "/ws?a=1&token=abc" and "token" it skips "a=1" and returns "abc".
std::string query_value(std::string_view target, std::string_view key)
{
    const auto q = target.find('?');
    if (q == std::string_view::npos)
        return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // The '=' must follow directly, so "tokens=x" doesn't match "token".
        if (pair.substr(0, key.size()) == key && pair.size() > key.size() &&
            pair[key.size()] == '=')
            return std::string(pair.substr(key.size() + 1));
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

} // namespace

struct HostServer::Impl {
    HostHandlers handlers;
    std::string token;
    std::string policy;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // The one page WebSocket and its ordered outbox; touched on the io thread only.
    std::shared_ptr<websocket::stream<tcp::socket>> socket;
    std::deque<std::string> outbox;
    bool writing = false;

    // Guards the log, which the io thread appends to while callers of requests_json read it.
    mutable std::mutex requests_mutex;
    std::vector<std::string> requests;

    void note(const std::string& line)
    {
        std::lock_guard lock(requests_mutex);
        requests.push_back(line);
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Any accept error ends the loop, and no later connection is taken.
            if (ec)
                co_return;
            asio::co_spawn(io, serve(std::move(peer)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket peer)
    {
        // Lives outside the loop because a read may take in bytes of the next request, which the
        // next pass needs.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] =
                co_await http::async_read(peer, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            if (websocket::is_upgrade(req)) {
                co_await upgrade(std::move(peer), std::move(req));
                co_return;
            }
            auto res = answer(req);
            // Noted before the response is written, so a client that has its answer will find the
            // request in the log.
            note(std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                 std::to_string(res.result_int()));
            const bool keep = res.keep_alive();
            auto [wec, wn] =
                co_await http::async_write(peer, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !keep)
                co_return;
        }
    }

    http::response<http::string_body> answer(const http::request<http::string_body>& req)
    {
        http::response<http::string_body> res{http::status::ok, req.version()};
        // Copied from the request because serve decides from the response whether to read on.
        res.keep_alive(req.keep_alive());
        res.set(http::field::cache_control, "no-store");
        const std::string target(req.target());
        const std::string path = target.substr(0, target.find_first_of("?#"));
        auto fail = [&](http::status status) {
            res.result(status);
            res.body() = "";
            // Sets the length of the empty body, so the client knows where the answer ends on a
            // kept connection.
            res.prepare_payload();
            return res;
        };
        if (req.method() == http::verb::post && path == "/control") {
            if (req[http::field::authorization] != "Bearer " + token)
                return fail(http::status::forbidden);
            res.set(http::field::content_type, "application/json");
            res.body() = handlers.control(req.body());
            res.prepare_payload();
            return res;
        }
        if (req.method() != http::verb::get)
            return fail(http::status::method_not_allowed);
        std::optional<ServedFile> file;
        if (path.starts_with("/app/")) {
            // Drops all of "/app/": "/app/index.html" asks for "index.html".
            file = handlers.app_file(path.substr(5));
            if (!file)
                return fail(http::status::not_found);
            std::string csp = policy;
            const auto at = csp.find("{port}");
            if (at != std::string::npos)
                csp.replace(at, 6, std::to_string(port));
            res.set("Content-Security-Policy", csp);
            res.set("X-Content-Type-Options", "nosniff");
        } else if (path.starts_with("/file/")) {
            // Cuts five characters of the six in "/file/" to keep the slash of the absolute path:
            // "/file/tmp/a.mp4" becomes "/tmp/a.mp4". Decoding is left to the handler.
            file = handlers.local_file(path.substr(5));
            if (!file)
                return fail(http::status::forbidden);
        } else {
            return fail(http::status::not_found);
        }
        res.set(http::field::content_type, file->content_type);
        res.body() = std::move(file->body);
        res.prepare_payload();
        return res;
    }

    asio::awaitable<void> upgrade(tcp::socket peer, http::request<http::string_body> req)
    {
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        // The origin must match exactly, port included; a request without the header compares as
        // empty and is refused.
        const bool allowed =
            req[http::field::origin] == origin && query_value(req.target(), "token") == token;
        // The query is left out here because it carries the token.
        note("WS " + std::string(req.target().substr(0, req.target().find('?'))) + " " +
             (allowed ? "101" : "403"));
        if (!allowed) {
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.prepare_payload();
            co_await http::async_write(peer, res, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(peer));
        // A message over 1,048,576 bytes fails the read, which ends the session.
        ws->read_message_max(1 << 20);
        auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec)
            co_return;
        // A new page takes the place of the previous one, and texts still queued for the old page
        // are dropped.
        socket = ws;
        outbox.clear();
        writing = false;
        if (handlers.page_connected)
            handlers.page_connected();
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            handlers.page_message(beast::buffers_to_string(buffer.data()));
            // Reads append to the buffer, so without this the next message would arrive with the
            // previous one in front.
            buffer.consume(buffer.size());
        }
        // If a newer page has taken over, its socket must stay in place.
        if (socket == ws)
            socket.reset();
    }

    void push(std::string text)
    {
        if (!socket)
            return;
        outbox.push_back(std::move(text));
        // Beast allows one pending write per stream, so while a drain runs the text is only queued
        // and the drain picks it up.
        if (!writing) {
            writing = true;
            asio::co_spawn(io, drain(socket), asio::detached);
        }
    }

    asio::awaitable<void> drain(std::shared_ptr<websocket::stream<tcp::socket>> ws)
    {
        while (!outbox.empty() && socket == ws) {
            // The write doesn't own its bytes; this local keeps them alive until it completes,
            // whatever happens to the queue.
            std::string text = std::move(outbox.front());
            outbox.pop_front();
            ws->text(true);
            auto [ec, n] =
                co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
        }
        writing = false;
    }
};

HostServer::HostServer(HostHandlers handlers, std::string token, std::string policy)
    : impl_(std::make_unique<Impl>())
{
    impl_->handlers = std::move(handlers);
    impl_->token = std::move(token);
    impl_->policy = std::move(policy);
    // Port 0 lets the system pick a free one, which is read back after binding.
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when there is no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HostServer::~HostServer()
{
    // Pending operations are abandoned rather than finished. The join must come before impl_ is
    // freed, because the thread uses it.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t HostServer::port() const
{
    return impl_->port;
}

void HostServer::send(std::string text)
{
    // Posting moves the work to the io thread, so the outbox needs no lock and texts keep their
    // call order.
    asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
        impl->push(std::move(text));
    });
}

std::string HostServer::requests_json() const
{
    std::lock_guard lock(impl_->requests_mutex);
    std::string out = "[";
    for (const auto& line : impl_->requests) {
        // The size is 1 only before the first entry, so no comma leads; an empty log gives "[]".
        if (out.size() > 1)
            out += ',';
        out += quoted(line);
    }
    return out + "]";
}

} // namespace kavre::test
