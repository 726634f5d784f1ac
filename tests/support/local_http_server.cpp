/*
 * Serves HTTP/1.1 on the loopback address for tests, with answers that can be delayed, stalled,
 * cut off or reset on request. A single thread runs the io_context: the accept loop starts one
 * coroutine per connection, which reads a request, records it, answers it from a folder or a
 * route, and goes on to the next while the connection may stay open. The test's thread shares the
 * routes, folders, request list and counters with it under one mutex. Handlers run on the server's
 * thread, so one that blocks holds up all the connections.
 */
#include "support/local_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace kavre::test {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;
template <class T = void> using Awaitable = asio::awaitable<T>;

// Makes each awaited operation return its error code in a tuple instead of throwing, so that a
// client that leaves is an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Files are sent in pieces of this size, so a large one is never held in memory whole.
constexpr std::size_t kFilePieceBytes = 256 * 1024;
// A request head that has not ended within this many bytes fails the read, and the connection is
// dropped.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The four-iterator form of std::equal also compares the lengths, so a prefix does not count as
// equal.
bool iequals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The first header of that name wins when a name is repeated.
std::optional<std::string> find_header(const ServedHeaders& headers, std::string_view name)
{
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return v;
    return std::nullopt;
}

// Used only when the response brings no reason of its own. A status outside the list still gets a
// well-formed status line.
std::string_view standard_reason(int status)
{
    // clang-format off
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Whatever";
    }
    // clang-format on
}

struct Route {
    std::string method;
    std::string path;
    LocalHttpServer::Handler handler;
};

// One accepted connection: its socket and the bytes read past the current request.
struct Connection {
    tcp::socket socket;
    // Filled by read_request when a read runs past the request, and by wait_watching when bytes
    // arrive during a delay. The next read_request starts from these.
    std::string pending;
};

} // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const
{
    return find_header(headers, name);
}

ServedResponse ServedResponse::text(int status, std::string body, std::string content_type)
{
    ServedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

ServedResponse ServedResponse::redirect(int status, std::string location)
{
    ServedResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// Adds without replacing, so a name given twice is sent twice. Returns the response itself so that
// calls can be chained.
ServedResponse& ServedResponse::header(std::string name, std::string value)
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

struct LocalHttpServer::Impl {
    // Declared before the acceptor, which is built from it and has to be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Set in the constructor before the thread starts and not changed afterwards, so it is read
    // without the lock.
    std::uint16_t port = 0;
    std::thread thread;

    // Guards routes, folders, received, abandoned and accepted. It is mutable because the const
    // queries and waits lock it too.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<std::pair<std::string, fs::path>> folders;
    std::vector<ServedRequest> received;
    // Answers the client walked away from. Each counts once, as every path that notes one ends the
    // connection. Closes the server was told to make, by hang_up or reset_after, are not counted.
    std::size_t abandoned = 0;
    std::size_t accepted = 0;

    void note_abandoned()
    {
        {
            std::lock_guard lock(mutex);
            ++abandoned;
        }
        changed.notify_all();
    }

    // Runs until an accept fails. Each connection gets a detached coroutine, so a slow or stalled
    // answer does not keep others from being accepted.
    Awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec)
                co_return;
            // The head and the body go out in separate writes; without this the body waits
            // for the client's delayed acknowledgement of the head.
            socket.set_option(tcp::no_delay(true), ec);
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            asio::co_spawn(io, serve(Connection{std::move(socket), {}}), asio::detached);
        }
    }

    Awaitable<void> serve(Connection conn)
    {
        for (;;) {
            std::optional<ServedRequest> request = co_await read_request(conn);
            if (!request)
                co_return;
            {
                std::lock_guard lock(mutex);
                // Recorded before it is answered: wait_for_requests can return while the response
                // is still being held back.
                received.push_back(*request);
            }
            changed.notify_all();
            const bool head_only = request->method == "HEAD";
            const bool client_closes = iequals(request->header("Connection").value_or(""), "close");
            bool keep = false;
            // Folders come before routes. A route for a path below a served prefix is reached only
            // when find_file declines, as for another method or for the bare prefix.
            if (auto file = find_file(*request))
                keep = co_await send_file(conn, *file, head_only);
            else
                keep = co_await send_response(conn, answer(*request), head_only, client_closes);
            // client_closes is tested here as well because send_file is not told of it.
            if (!keep || client_closes) {
                error_code ignored;
                conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
                conn.socket.close(ignored);
                co_return;
            }
        }
    }

    // The next request, or nullopt when the client closed the connection or sent nonsense.
    Awaitable<std::optional<ServedRequest>> read_request(Connection& conn)
    {
        // Looks through the pending bytes first, so a request that arrived with the one before is
        // found without another read. head_end counts the bytes up to and including the blank
        // line; what follows belongs to the body or to a later request.
        auto [ec, head_end] = co_await asio::async_read_until(
            conn.socket, asio::dynamic_buffer(conn.pending, kMaxHeadBytes), "\r\n\r\n", kTuple);
        if (ec)
            co_return std::nullopt;
        // A view into conn.pending, as are the pieces cut from it below. Whatever is kept must be
        // copied out before the erase.
        std::string_view head(conn.pending.data(), head_end);
        ServedRequest r;
        const auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        // The first and last spaces bound the target: "GET /a?b=1 HTTP/1.1" gives method GET, path
        // /a and query b=1. A line with fewer than two spaces ends the connection. Percent escapes
        // are left as sent.
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1)
            co_return std::nullopt;
        r.method = std::string(line.substr(0, sp1));
        std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = target.find('?'); q != std::string_view::npos) {
            r.query = std::string(target.substr(q + 1));
            target = target.substr(0, q);
        }
        r.path = std::string(target);
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto end = rest.find("\r\n");
            std::string_view h = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
            // Splits at the first colon, so a value such as a host with a port keeps its own. The
            // empty line that ends the head has no colon and is passed over.
            if (const auto colon = h.find(':'); colon != std::string_view::npos)
                r.headers.emplace_back(std::string(h.substr(0, colon)),
                                       std::string(trim(h.substr(colon + 1))));
        }
        conn.pending.erase(0, head_end);

        // Only Content-Length gives a body; without it the body is empty.
        std::size_t length = 0;
        if (auto cl = r.header("Content-Length"))
            length = std::stoul(*cl);
        // Such a client holds its body back until it gets this interim answer, so the read below
        // would otherwise be left waiting for it.
        if (iequals(r.header("Expect").value_or(""), "100-continue") && length > 0) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, n] =
                co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
            if (wec)
                co_return std::nullopt;
        }
        // Part or all of the body may have come with the head. A read may also go beyond it, and
        // the surplus stays in pending for the next request.
        while (conn.pending.size() < length) {
            char chunk[16 * 1024];
            auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(chunk), kTuple);
            if (rec)
                co_return std::nullopt;
            conn.pending.append(chunk, n);
        }
        r.body = conn.pending.substr(0, length);
        conn.pending.erase(0, length);
        co_return r;
    }

    // The handler is copied out and called with the mutex released, so it may itself call route or
    // requests, which lock it. The search runs to the end, so the last matching route wins: a "*"
    // route added after a GET route for the same path takes the GET requests.
    ServedResponse answer(const ServedRequest& request)
    {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            for (const auto& route : routes)
                if (route.path == request.path &&
                    (route.method == "*" || route.method == request.method))
                    handler = route.handler;
        }
        if (!handler)
            return ServedResponse::text(404, "no route\n");
        // An exception becomes a 500 whose body carries its message, so the test sees the cause
        // and the server goes on.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return ServedResponse::text(500, std::string("handler threw: ") + e.what() + "\n");
        }
    }

    std::optional<fs::path> find_file(const ServedRequest& request)
    {
        if (request.method != "GET" && request.method != "HEAD")
            return std::nullopt;
        std::lock_guard lock(mutex);
        // The first folder whose prefix matches decides, even when it then declines. Whether the
        // file exists is left to send_file, which answers 404.
        for (const auto& [prefix, folder] : folders) {
            if (!request.path.starts_with(prefix))
                continue;
            // relative_path drops a leading slash; joined with it, the path would replace the
            // folder instead of extending it. With prefix "/media", "/media/a/b.ts" becomes a/b.ts
            // inside the folder.
            fs::path relative = fs::path(request.path.substr(prefix.size())).relative_path();
            if (relative.empty() || std::any_of(relative.begin(), relative.end(),
                                                [](const fs::path& p) { return p == ".."; }))
                return std::nullopt;
            return folder / relative;
        }
        return std::nullopt;
    }

    // Waits `d`, watching the socket: true when the client went away meanwhile. Bytes that
    // arrive (a next request) are kept for later.
    Awaitable<bool> wait_watching(Connection& conn, std::chrono::milliseconds d)
    {
        using namespace asio::experimental::awaitable_operators;
        // Made once, outside the loop, so bytes that arrive during the wait do not prolong it.
        asio::steady_timer timer(io, d);
        for (;;) {
            auto first = co_await (timer.async_wait(kTuple) ||
                                   conn.socket.async_wait(tcp::socket::wait_read, kTuple));
            if (first.index() == 0)
                co_return false;
            char chunk[4096];
            error_code ec;
            // A socket turns readable both for data and for a close, and only reading tells them
            // apart. Taking the data out also keeps the next wait from returning at once for the
            // same bytes.
            const std::size_t n = conn.socket.read_some(asio::buffer(chunk), ec);
            if (ec || n == 0)
                co_return true;
            conn.pending.append(chunk, n);
        }
    }

    // Sends the whole answer; false when the connection must close afterwards.
    Awaitable<bool> send_response(Connection& conn, ServedResponse r, bool head_only,
                                  bool client_closes)
    {
        using Framing = ServedResponse::Framing;
        // A test may announce more than it sends: a 10-byte body announced as 100 goes out with
        // Content-Length 100 and the connection then closes, which the client sees as a truncated
        // answer.
        const std::uint64_t announced = r.announced_length.value_or(r.body.size());
        const bool cut_short = r.framing == Framing::Length && announced > r.body.size();
        // The cases in which the connection cannot carry another request, because the body's end
        // is marked by the close or never properly reached.
        const bool closes = client_closes || cut_short || r.framing == Framing::Close ||
                            r.reset_after.has_value() || r.endless;

        if (r.head_delay.count() > 0 && co_await wait_watching(conn, r.head_delay)) {
            note_abandoned();
            co_return false;
        }
        // Comes after the delay and before any byte of the head, so the client sees a close with
        // no answer at all.
        if (r.hang_up)
            co_return false;
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                           std::string(r.reason ? *r.reason : standard_reason(r.status)) + "\r\n";
        for (const auto& [name, value] : r.headers)
            head += name + ": " + value + "\r\n";
        if (r.framing == Framing::Length)
            head += "Content-Length: " + std::to_string(announced) + "\r\n";
        else if (r.framing == Framing::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        if (closes)
            head += "Connection: close\r\n";
        head += "\r\n";
        if (!co_await write_all(conn, head))
            co_return false;
        // The head is the same as for GET, announced length included. The body's stalls, pieces
        // and resets do not apply.
        if (head_only)
            co_return !closes;

        const std::string_view body = r.body;
        std::size_t offset = 0;
        bool stalled = false;
        // The second condition lets a reset happen exactly at the body's end, or at 0 with an
        // empty body, where no bytes are left to keep the loop going.
        while (offset < body.size() || (r.reset_after && *r.reset_after <= offset)) {
            if (r.reset_after && offset >= *r.reset_after) {
                error_code ignored;
                // A linger time of zero makes close send a TCP reset instead of an orderly end.
                conn.socket.set_option(asio::socket_base::linger(true, 0), ignored);
                conn.socket.close(ignored);
                co_return false;
            }
            // Happens once, and takes the place of the piece delay at that point. The bytes before
            // it have already been written.
            if (r.stall_after && offset >= *r.stall_after && !stalled) {
                stalled = true;
                if (co_await wait_watching(conn, r.stall_for)) {
                    note_abandoned();
                    co_return false;
                }
            } else if (offset > 0 && r.piece_delay.count() > 0) {
                if (co_await wait_watching(conn, r.piece_delay)) {
                    note_abandoned();
                    co_return false;
                }
            }
            // A piece ends early at a stall or reset point so that either falls on the exact byte.
            // With a body of 100, piece_size 40, stall_after 50 and reset_after 70, the pieces are
            // 0-40, 40-50, the stall, 50-70, then the reset. A piece_size of 0 sets no limit.
            std::size_t end = body.size();
            if (r.piece_size > 0)
                end = std::min(end, offset + r.piece_size);
            if (r.stall_after && !stalled && *r.stall_after > offset)
                end = std::min(end, *r.stall_after);
            if (r.reset_after && *r.reset_after > offset)
                end = std::min(end, *r.reset_after);
            std::string_view piece = body.substr(offset, end - offset);
            offset = end;
            if (piece.empty())
                continue;
            std::string framed;
            // The chunk size is in hexadecimal, so 40 bytes go out after "28". piece then points
            // into framed, which lives until the write is done.
            if (r.framing == Framing::Chunked) {
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                framed = std::string(size_line) + std::string(piece) + "\r\n";
                piece = framed;
            }
            if (!co_await write_all(conn, piece))
                co_return false;
        }
        // Repeats the whole body without delays until a write fails, which is how an endless
        // answer ends and comes to be counted as abandoned.
        while (r.endless && !body.empty()) {
            std::string framed(body);
            if (r.framing == Framing::Chunked) {
                char size_line[32];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
                framed = std::string(size_line) + framed + "\r\n";
            }
            if (!co_await write_all(conn, framed))
                co_return false;
        }
        // The zero-length chunk marks the end of a chunked body; without it the client would go on
        // waiting.
        if (r.framing == Framing::Chunked && !co_await write_all(conn, "0\r\n\r\n"))
            co_return false;
        co_return !closes;
    }

    // Sends the whole file with status 200 whatever range the client asked for. A missing or
    // unreadable file goes through send_response as a 404.
    Awaitable<bool> send_file(Connection& conn, fs::path path, bool head_only)
    {
        std::ifstream in(path, std::ios::binary);
        error_code size_ec;
        const auto size = fs::file_size(path, size_ec);
        if (!in || size_ec)
            co_return co_await send_response(conn, ServedResponse::text(404, "no file\n"),
                                             head_only, false);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " +
                           std::to_string(size) + "\r\n\r\n";
        if (!co_await write_all(conn, head))
            co_return false;
        if (head_only)
            co_return true;
        std::string piece(kFilePieceBytes, '\0');
        std::uint64_t left = size;
        while (left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            // Fails when the file has become shorter since its size was taken. The announced
            // length can then no longer be met, so the connection is closed.
            if (!in.read(piece.data(), static_cast<std::streamsize>(n)))
                co_return false;
            if (!co_await write_all(conn, std::string_view(piece.data(), n)))
                co_return false;
            left -= n;
        }
        co_return true;
    }

    // False when the client went away; the answer counts as abandoned.
    Awaitable<bool> write_all(Connection& conn, std::string_view bytes)
    {
        // Completes when all the bytes are written or an error occurs, and the bytes must stay
        // alive until then. A client that has left shows up only as a failed write, so a short
        // answer may still be accepted by the system and not count as abandoned.
        auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(bytes), kTuple);
        if (ec) {
            note_abandoned();
            co_return false;
        }
        co_return true;
    }
};

LocalHttpServer::LocalHttpServer() : impl_(std::make_unique<Impl>())
{
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide. The
    // number is known only after bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run returns at once when it has no work. The socket
    // is listening by then, so a client may connect as soon as the constructor returns.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LocalHttpServer::~LocalHttpServer()
{
    // Makes run return after the handler in progress, without waiting out pending delays or
    // stalls. The thread must be joined before Impl goes away, as it uses it.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t LocalHttpServer::port() const
{
    return impl_->port;
}

std::string LocalHttpServer::url(std::string_view path_and_query) const
{
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path_and_query);
}

void LocalHttpServer::route(std::string method, std::string path, Handler handler)
{
    std::lock_guard lock(impl_->mutex);
    auto& routes = impl_->routes;
    // Replaces a route with the same method and path, so a test can change an answer midway. The
    // new one goes to the end, where it takes precedence in answer.
    std::erase_if(routes, [&](const Route& r) { return r.method == method && r.path == path; });
    routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void LocalHttpServer::serve_folder(std::string url_prefix, std::filesystem::path folder)
{
    std::lock_guard lock(impl_->mutex);
    // Earlier folders win, the reverse of routes, so a longer prefix must be added before a
    // shorter one that covers it. The prefix is compared as plain text.
    impl_->folders.emplace_back(std::move(url_prefix), std::move(folder));
}

std::vector<ServedRequest> LocalHttpServer::requests() const
{
    std::lock_guard lock(impl_->mutex);
    // A copy, in the order the requests were read across all connections, including those answered
    // from folders.
    return impl_->received;
}

std::size_t LocalHttpServer::connections() const
{
    std::lock_guard lock(impl_->mutex);
    // Counts connections even if no request came on them. A number below that of the requests
    // shows that the client reused one.
    return impl_->accepted;
}

std::size_t LocalHttpServer::abandoned_responses() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

bool LocalHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // count is a total since the server started, not a number of new requests. Returns at once
    // when it is already reached, and false when the limit passes first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

bool LocalHttpServer::wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(impl_->mutex);
    // Counts from the server's start as well, so a test that expects another one adds to the
    // number it has already seen.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->abandoned >= count; });
}

} // namespace kavre::test
