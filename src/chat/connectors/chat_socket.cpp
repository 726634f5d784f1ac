// The chat socket's own rules: opening (directly or through the proxy tunnel) within the time
// limit, one reader and one writer per socket, the queues between them and the connection. The
// WebSocket protocol is ws_session.cpp's and TLS is ws_wire_tls.cpp's: each is compiled alone.
#include "chat/connectors/chat_socket.hpp"

#include "app/timeout.hpp"
#include "chat/connectors/idle_frame_cap.hpp"
#include "chat/connectors/ws_session.hpp"
#include "chat/connectors/ws_wire.hpp"
#include "platforms/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace kavre {

namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// Empty continuation frames cost no bytes: without a count of its own, a message could go on
// for ever.
constexpr std::size_t kMaxMessageFrames = 4096;
constexpr std::size_t kQueuedFramesBeforeWaiting = 64;
constexpr auto kOpenLimit = std::chrono::seconds{15};
constexpr auto kCloseLimit = std::chrono::seconds{2};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Where the socket goes, read from the address once.
struct Target {
    bool tls = true;
    std::string host;         // for resolving, SNI and verification: IPv6 without brackets
    std::string tunnel_host;  // as serialised (IPv6 in brackets), for CONNECT and Host
    std::uint16_t port = 443; // explicit, else the scheme's own
    bool explicit_port = false;
    std::string resource; // path and query
};

Result<Target> read_target(const ChatSocketRequest& request)
{
    auto url = parse_web_address(request.url);
    if (!url)
        return box_url_error("invalid chat address: " + redact_address(request.url));
    if (!url->has_host())
        return box_url_error("bad url");
    Target t;
    if (url->scheme == "wss")
        t.tls = true;
    else if (url->scheme == "ws" && request.allow_plain)
        t.tls = false;
    else
        return box_url_error("chat sockets go over wss only: " + redact_address(request.url));
    t.tunnel_host = *url->host;
    t.host = t.tunnel_host;
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    t.explicit_port = url->port.has_value();
    t.port = url->port.value_or(t.tls ? 443 : 80);
    t.resource = url->path.empty() ? "/" : url->path;
    if (url->query)
        t.resource += "?" + *url->query;
    return t;
}

std::string describe(const boost::system::error_code& ec)
{
    return ec.message();
}

struct Outgoing {
    enum class Kind { Text, Close };
    Kind kind = Kind::Text;
    std::string payload;
    struct Done {
        Signal signal;
        std::optional<std::string> error; // set before `signal`
    };
    std::shared_ptr<Done> done = std::make_shared<Done>();
};

} // namespace

struct ChatSocket::Impl {
    explicit Impl(Executor strand_ex) : ex(std::move(strand_ex)) {}

    Executor ex; // a strand: the socket, the reader and the writer live on it
    std::optional<tcp::resolver> resolver;
    std::optional<tcp::socket> raw;    // until the wire takes it over
    std::unique_ptr<WireBackend> wire; // until the WebSocket takes it over
    std::unique_ptr<WsSession> session;
    bool aborted = false; // strand only

    std::mutex mutex;
    std::deque<ChatFrame> incoming;
    bool reader_done = false;
    std::deque<Outgoing> outgoing;
    WakeSignal incoming_ready;
    WakeSignal space_ready;
    WakeSignal outgoing_ready;

    // Closes whatever is open: pending operations end with "operation aborted". Strand only.
    void abort()
    {
        aborted = true;
        boost::system::error_code ignored;
        if (resolver)
            resolver->cancel();
        if (raw)
            raw->close(ignored);
        if (wire)
            wire->close();
        if (session)
            session->abort();
        outgoing_ready.wake();
        space_ready.wake();
    }

    void push(ChatFrame frame)
    {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(frame));
        }
        incoming_ready.wake();
    }
};

namespace {

using Impl = ChatSocket::Impl;

// Resolves and connects a raw TCP socket, trying the addresses in turn.
Task<Status> connect_raw(std::shared_ptr<Impl> impl, std::string host, std::uint16_t port,
                         bool os_errors)
{
    impl->resolver.emplace(impl->ex);
    auto [rec, results] =
        co_await impl->resolver->async_resolve(host, std::to_string(port), kTuple);
    if (impl->aborted)
        co_return box_text_error("aborted");
    if (rec) {
        std::string text = "dns error: " + describe(rec);
        co_return os_errors ? box_io_error_text(std::move(text), rec.value())
                            : box_websocket_error(std::move(text));
    }
    impl->raw.emplace(impl->ex);
    auto [cec, endpoint] = co_await asio::async_connect(*impl->raw, results, kTuple);
    (void)endpoint;
    if (impl->aborted)
        co_return box_text_error("aborted");
    if (cec)
        co_return os_errors ? box_io_error(std::error_code(cec))
                            : box_websocket_error(describe(cec));
    co_return Status{};
}

Task<Status> open_tunnel(std::shared_ptr<Impl> impl, ChatProxy proxy, Target target,
                         ProxyRefusal refusal)
{
    if (auto connected = co_await connect_raw(impl, proxy.host, proxy.port, true); !connected)
        co_return connected;
    const std::string request = proxy_connect_request(target.tunnel_host, target.port);
    auto [wec, written] = co_await asio::async_write(*impl->raw, asio::buffer(request), kTuple);
    (void)written;
    if (wec)
        co_return box_io_error(std::error_code(wec));

    // One byte per read, so that the server's first TLS bytes after the head stay unread.
    ProxyHeadReader reader;
    for (;;) {
        char byte = 0;
        auto [rec, n] = co_await impl->raw->async_read_some(asio::buffer(&byte, 1), kTuple);
        if (rec == asio::error::eof || (!rec && n == 0))
            co_return box_text_error("proxy closed the connection");
        if (rec)
            co_return box_io_error(std::error_code(rec));
        const auto step = reader.push(byte);
        if (step == ProxyHeadReader::Step::TooLong)
            co_return box_text_error("proxy closed the connection");
        if (step == ProxyHeadReader::Step::Done)
            break;
    }
    co_return judge_proxy_answer(reader.head(), refusal);
}

std::string host_header(const Target& t)
{
    return t.explicit_port ? t.tunnel_host + ":" + std::to_string(t.port) : t.tunnel_host;
}

Task<Status> open_steps(std::shared_ptr<Impl> impl, ChatSocketRequest request, Target target)
{
    if (auto proxy = find_chat_proxy()) {
        if (auto tunnel = co_await open_tunnel(impl, *proxy, target, request.refusal); !tunnel)
            co_return tunnel;
    } else if (auto connected = co_await connect_raw(impl, target.host, target.port, false);
               !connected) {
        co_return connected;
    }
    if (impl->aborted)
        co_return box_text_error("aborted");

    if (!target.tls) {
        impl->wire = make_plain_wire(std::move(*impl->raw));
    } else {
        // Loading the trust store reads and parses the system's certificate bundle: disk work,
        // kept off the strand.
        auto trust = co_await blocking([] { return load_tls_trust(); });
        if (impl->aborted)
            co_return box_text_error("aborted");
        if (!trust)
            co_return std::move(trust).error();
        auto wire = make_tls_wire(std::move(*impl->raw), std::move(trust).value(), target.host);
        if (!wire)
            co_return std::move(wire).error();
        impl->wire = std::move(wire).value();
    }
    impl->raw.reset();
    // Named, and owning nothing: GCC 12 mishandled this lambda as a temporary of the co_await
    // expression when it held the socket state's shared_ptr (the state was freed while still in
    // use).
    auto start_handshake = [wire = impl->wire.get()](auto handler) {
        wire->handshake(WireDoneHandler(std::move(handler)));
    };
    auto [tec] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
        start_handshake, kTuple);
    if (impl->aborted)
        co_return box_text_error("aborted");
    if (tec)
        co_return box_websocket_error("tls error: " + describe(tec));

    WsOptions options;
    options.extra_headers = std::move(request.extra_headers);
    options.max_message_bytes = kMaxMessageBytes;
    options.max_message_frames = kMaxMessageFrames;
    // Empty messages, pings and pongs carry nothing to read.
    options.max_empty_frames_per_second = kMaxIdleFramesPerSecond;
    std::weak_ptr<Impl> weak = impl;
    options.on_control = [weak](ChatFrame::Kind kind, std::string_view payload) {
        if (auto owner = weak.lock())
            owner->push(ChatFrame{kind, std::string(payload)});
    };
    impl->session =
        std::make_unique<WsSession>(impl->ex, std::move(impl->wire), std::move(options));
    co_return co_await impl->session->handshake(host_header(target), target.resource);
}

Task<void> read_loop(std::shared_ptr<Impl> impl)
{
    for (;;) {
        for (;;) {
            {
                std::lock_guard lock(impl->mutex);
                if (impl->incoming.size() < kQueuedFramesBeforeWaiting || impl->aborted)
                    break;
            }
            co_await impl->space_ready.wait();
        }
        ChatFrame frame = co_await impl->session->read();
        const bool last =
            frame.kind != ChatFrame::Kind::Text && frame.kind != ChatFrame::Kind::Binary;
        impl->push(std::move(frame));
        if (last)
            break;
    }
    {
        std::lock_guard lock(impl->mutex);
        impl->reader_done = true;
    }
    impl->incoming_ready.wake();
}

Task<void> write_loop(std::shared_ptr<Impl> impl)
{
    for (;;) {
        std::optional<Outgoing> next;
        {
            std::lock_guard lock(impl->mutex);
            if (!impl->outgoing.empty()) {
                next = std::move(impl->outgoing.front());
                impl->outgoing.pop_front();
            }
        }
        if (!next) {
            if (impl->aborted)
                break;
            co_await impl->outgoing_ready.wait();
            continue;
        }
        if (impl->aborted)
            next->done->error = describe(asio::error::operation_aborted);
        else if (next->kind == Outgoing::Kind::Text)
            next->done->error = co_await impl->session->write_text(std::move(next->payload));
        else
            next->done->error = co_await impl->session->close();
        next->done->signal.set();
    }
    // Whatever is still queued fails.
    std::deque<Outgoing> left;
    {
        std::lock_guard lock(impl->mutex);
        left.swap(impl->outgoing);
    }
    for (auto& item : left) {
        item.done->error = "the connection is closed";
        item.done->signal.set();
    }
}

struct OpenOutcome {
    std::optional<AppError> error;
    Signal done;
};

Task<void> run_open(std::shared_ptr<Impl> impl, ChatSocketRequest request, Target target,
                    std::shared_ptr<OpenOutcome> outcome)
{
    auto status = co_await open_steps(impl, std::move(request), std::move(target));
    if (!status)
        outcome->error.emplace(std::move(status).error());
    outcome->done.set();
}

// The reader runs until the peer closes or the connection is closed; the writer until the
// connection is closed. Both keep the socket alive.
void start_loops(const std::shared_ptr<Impl>& impl)
{
    asio::co_spawn(impl->ex, read_loop(impl), asio::detached);
    asio::co_spawn(impl->ex, write_loop(impl), asio::detached);
}

std::shared_ptr<Outgoing::Done> enqueue(const std::shared_ptr<Impl>& impl, Outgoing item)
{
    auto done = item.done;
    {
        std::lock_guard lock(impl->mutex);
        impl->outgoing.push_back(std::move(item));
    }
    impl->outgoing_ready.wake();
    return done;
}

// The one way text goes out. Every text frame is one line: a CR or LF in it can only have come
// from outside (a server's words echoed back) and would smuggle in a line of the peer's choosing,
// so such a text is refused whole and nothing is sent.
Result<std::shared_ptr<Outgoing::Done>> enqueue_line(const std::shared_ptr<Impl>& impl,
                                                     std::string text)
{
    if (text.find_first_of("\r\n") != std::string::npos)
        return box_text_error("refused to send a line break");
    Outgoing item;
    item.payload = std::move(text);
    return enqueue(impl, std::move(item));
}

} // namespace

ChatSocket::ChatSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatSocket::ChatSocket(ChatSocket&&) noexcept = default;
ChatSocket& ChatSocket::operator=(ChatSocket&& other) noexcept
{
    if (this != &other) {
        ChatSocket dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ChatSocket::~ChatSocket()
{
    if (!impl_)
        return;
    asio::post(impl_->ex, [impl = impl_] { impl->abort(); });
}

std::optional<ChatFrame> ChatSocket::try_receive()
{
    std::unique_lock lock(impl_->mutex);
    if (!impl_->incoming.empty()) {
        ChatFrame frame = std::move(impl_->incoming.front());
        impl_->incoming.pop_front();
        lock.unlock();
        impl_->space_ready.wake();
        return frame;
    }
    if (impl_->reader_done)
        return ChatFrame{ChatFrame::Kind::End, {}};
    return std::nullopt;
}

// Waits until a frame is queued or the reader has ended, taking nothing: a wait that loses a
// race (`||`) must not carry a frame away with it.
Task<void> ChatSocket::wait_readable()
{
    auto impl = impl_;
    for (;;) {
        {
            std::lock_guard lock(impl->mutex);
            if (!impl->incoming.empty() || impl->reader_done)
                co_return;
        }
        co_await impl->incoming_ready.wait();
    }
}

Task<ChatFrame> ChatSocket::receive()
{
    for (;;) {
        if (auto frame = try_receive())
            co_return std::move(*frame);
        co_await wait_readable();
    }
}

Task<std::optional<ChatFrame>> ChatSocket::receive_within(std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    // Both named first: written as `if (!co_await with_timeout(wait_readable(), limit))`, GCC 12
    // resumed this coroutine once more after it had ended (an illegal instruction in the
    // sanitizer build when the peer dropped the connection).
    auto readable = wait_readable();
    auto limit_reached = sleep_for(limit);
    auto first = co_await (std::move(readable) || std::move(limit_reached));
    if (first.index() == 1)
        co_return std::nullopt;
    co_return try_receive();
}

Task<ChatSocket::Event> ChatSocket::next_event(const Clock& clock,
                                               std::chrono::steady_clock::time_point tick_at,
                                               Signal stop)
{
    using namespace asio::experimental::awaitable_operators;
    if (stop.is_set())
        co_return Event{Event::Kind::Stop, {}};
    if (auto frame = try_receive())
        co_return Event{Event::Kind::Frame, std::move(*frame)};
    // Until the tick's own time, not for a span read from the clock just before: a clock that
    // moves in between must not put the tick off.
    auto first = co_await (wait_readable() || clock.sleep_until(tick_at) || stop.wait());
    if (first.index() == 0) {
        if (auto frame = try_receive())
            co_return Event{Event::Kind::Frame, std::move(*frame)};
    }
    co_return Event{first.index() == 1 ? Event::Kind::Tick : Event::Kind::Stop, {}};
}

Task<Status> ChatSocket::send_text(std::string text)
{
    auto done = enqueue_line(impl_, std::move(text));
    if (!done)
        co_return std::move(done).error();
    co_await (*done)->signal.wait();
    if ((*done)->error)
        co_return box_websocket_error(*(*done)->error);
    co_return Status{};
}

Task<bool> ChatSocket::send_text_within(std::string text, const Clock& clock,
                                        std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    auto done = enqueue_line(impl_, std::move(text));
    if (!done)
        co_return false;
    auto first = co_await ((*done)->signal.wait() || clock.sleep_for(limit));
    co_return first.index() == 0 && !(*done)->error;
}

Task<bool> ChatSocket::close()
{
    auto impl = impl_;
    Outgoing item;
    item.kind = Outgoing::Kind::Close;
    auto done = enqueue(impl, std::move(item));
    const bool finished = co_await with_timeout(done->signal.wait(), kCloseLimit);
    const bool sent = finished && !done->error;
    asio::post(impl->ex, [impl] { impl->abort(); });
    co_return sent;
}

Task<Result<ChatSocket>> open_chat_socket(ChatSocketRequest request, const Clock& clock)
{
    using namespace asio::experimental::awaitable_operators;
    auto target = read_target(request);
    if (!target)
        co_return std::move(target).error();

    auto impl = std::make_shared<Impl>(asio::make_strand(co_await asio::this_coro::executor));
    auto outcome = std::make_shared<OpenOutcome>();
    const std::string timeout_message = request.timeout_message;
    asio::co_spawn(impl->ex, run_open(impl, std::move(request), std::move(*target), outcome),
                   asio::detached);
    auto first = co_await (outcome->done.wait() || clock.sleep_for(kOpenLimit));
    if (first.index() == 1) {
        asio::post(impl->ex, [impl] { impl->abort(); });
        co_return box_formatted_error(timeout_message);
    }
    if (outcome->error) {
        asio::post(impl->ex, [impl] { impl->abort(); });
        co_return std::move(*outcome->error);
    }
    start_loops(impl);
    co_return ChatSocket(std::move(impl));
}

} // namespace kavre
