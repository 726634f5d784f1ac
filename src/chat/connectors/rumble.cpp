/*
 * Runs one attempt at reading a chat event stream over HTTP and writes its lines to the sink. The
 * download pushes raw pieces into a bounded queue from the transfer thread, while read_stream
 * takes them out, splits them into events and has each parsed against the shared chat state. The
 * two race, and whichever finishes first decides how the attempt ends. If the download is first,
 * leftover pieces are handled here, except on the error paths that return before that.
 */
#include "chat/connectors/rumble.hpp"

#include "app/http.hpp"
#include "chat/connectors/rumble_stream.hpp"
#include "platforms/lenient_json.hpp"
#include "platforms/site_client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace kavre {

namespace {

// Measured from the last wake-up for arriving pieces, since read_stream starts a new timer on each
// round; it does not limit the length of the connection.
constexpr auto kRumbleSilenceLimit = std::chrono::seconds{90};
// Pieces not yet handled: past this the connection can't keep up and the attempt ends.
constexpr std::size_t kQueueLimitBytes = 4 * 1024 * 1024;
constexpr std::string_view kFallingBehind =
    "chat connection error: chat arrives faster than it can be written";

// Has no total timeout because the stream stays open for as long as chat runs; read_stream's
// silence limit ends a stalled one. An exception while building becomes an error result, so the
// coroutine can return it.
Result<HttpClient> build_client()
{
    try {
        HttpClientOptions options;
        options.user_agent = std::string(site_user_agent());
        options.connect_timeout = std::chrono::seconds{10};
        options.total_timeout = std::nullopt;
        options.cookies = false;
        return HttpClient(std::move(options));
    } catch (const std::exception& e) {
        return box_http_error(fmt::format("couldn't build the HTTP client: {}", e.what()));
    }
}

// What one attempt's two halves share: the transfer's queue and the reader's splitter.
struct Attempt {
    ChatSink sink;
    std::string label;
    std::shared_ptr<RumbleChatState> state;
    std::shared_ptr<RumblePieceQueue> queue = std::make_shared<RumblePieceQueue>(kQueueLimitBytes);
    // Lives as long as the attempt, because an event may be spread over pieces taken in different
    // calls of handle_pieces.
    EventStreamSplitter splitter;
    std::vector<std::string> events;

    // Splits what has arrived and writes the lines of every whole event.
    void handle_pieces()
    {
        splitter.feed(queue->take(), events);
        for (std::string& data : events)
            dispatch(data);
        // events is reused by the next call; without this its lines would be written twice.
        events.clear();
    }

    void dispatch(std::string_view data)
    {
        // Data that is not JSON reads as null: no lines, and it doesn't connect.
        auto parsed = lenient::parse(data);
        const lenient::Json value = parsed ? std::move(*parsed) : lenient::Json();
        std::vector<ChatLine> lines;
        {
            // The lock covers only the parsing, which uses the shared state, and is released
            // before lines go to the sink.
            std::lock_guard lock(state->lock);
            lines = parse_rumble_chat(value, *state, sink.time_source().now());
        }
        const std::string* type = lenient::string(lenient::member(&value, "type"));
        // An "init" event is what counts as connected, and it is reported before the lines that
        // came with it.
        if (type && *type == "init")
            mark_chat_connected(sink, label);
        for (ChatLine& line : lines)
            emit_chat_line(sink, std::move(line));
    }
};

// Reads pieces as they arrive until the stop signal or 90 s of silence; the download ending
// first cancels it.
Task<Result<ConnectionEnd>> read_stream(std::shared_ptr<Attempt> attempt)
{
    using namespace asio::experimental::awaitable_operators;
    const Clock& clock = attempt->sink.time_source();
    for (;;) {
        // Checked on each round as well as in the wait below, so a steady flow of pieces can't
        // hide the stop signal.
        if (attempt->sink.stop.is_set())
            co_return ConnectionEnd::stopped();
        auto piece = attempt->queue->wait();
        auto stop = attempt->sink.stop.wait();
        auto silence = clock.sleep_for(kRumbleSilenceLimit);
        // The index follows the order of the operands: 0 a piece, 1 the stop signal, 2 the silence
        // timer. Reordering them means changing the checks below.
        auto first = co_await (std::move(piece) || std::move(stop) || std::move(silence));
        if (first.index() == 1)
            co_return ConnectionEnd::stopped();
        if (first.index() == 2)
            co_return box_text_error("chat stopped responding");
        // Tested before the queue is handled: after an overflow the attempt ends without writing
        // what is still queued.
        if (attempt->queue->overflowed())
            co_return box_text_error(kFallingBehind);
        attempt->handle_pieces();
    }
}

} // namespace

// Made apart from an attempt and passed in as a shared pointer, so a caller can hand the same
// state to successive attempts.
std::shared_ptr<RumbleChatState> create_rumble_chat_state(UtcTime now)
{
    return std::make_shared<RumbleChatState>(now);
}

Task<Result<ConnectionEnd>> run_rumble_chat_connection(std::uint64_t chat_id, std::string label,
                                                       ChatSink sink,
                                                       std::shared_ptr<RumbleChatState> state)
{
    using namespace asio::experimental::awaitable_operators;
    auto client = build_client();
    if (!client)
        co_return std::move(client).error();
    const SiteOrigin origin = rumble_chat_origin();
    HttpRequest request;
    request.url = fmt::format("{}/chat/api/chat/{}/stream", origin.address, chat_id);
    request.headers = {{"Accept", "text/event-stream"}};
    // Must stay ahead of the download, so an address that is refused gets no request.
    if (Status checked = check_site_address(request.url, origin.overridden); !checked)
        co_return std::move(checked).error();

    auto attempt = std::make_shared<Attempt>();
    attempt->sink = std::move(sink);
    attempt->label = std::move(label);
    attempt->state = std::move(state);
    // Runs on the transfer thread: hands the piece over and never blocks.
    auto piece_sink = [queue = attempt->queue](std::string_view piece) {
        return queue->push(piece);
    };
    auto download = client->download(std::move(request), std::move(piece_sink));
    auto reading = read_stream(attempt);
    auto first = co_await (std::move(download) || std::move(reading));
    if (first.index() == 1)
        co_return std::get<1>(std::move(first));

    // The transfer ended first: what arrived before its end is still written.
    Result<HttpResponse> ended = std::get<0>(std::move(first));
    // The order of these checks decides the result: 404 means the chat is unavailable, other HTTP
    // statuses pass through unchanged, and an overflow is named before the transfer's own error
    // text is looked at.
    if (!ended) {
        const AppError& error = ended.error();
        if (error.http_status() == 404)
            co_return ConnectionEnd::unavailable("chat isn't available for this stream");
        if (error.http_status())
            co_return std::move(ended).error();
        if (attempt->queue->overflowed())
            co_return box_text_error(kFallingBehind);
        // A request that failed while being sent keeps its own error, without the "chat connection
        // error" prefix.
        if (error.short_text().starts_with("error sending request"))
            co_return std::move(ended).error();
        attempt->handle_pieces();
        co_return box_formatted_error(fmt::format("chat connection error: {}", error.short_text()));
    }
    // A stream that ends without a transfer error is still reported as an error, not as stopped,
    // once the remaining events are written.
    attempt->handle_pieces();
    co_return box_text_error("chat connection closed");
}

} // namespace kavre
