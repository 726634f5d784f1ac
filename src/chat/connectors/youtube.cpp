/*
 * Follows one live chat from its web page to its end. The page gives the client version, the first
 * chat items and a continuation token; each poll sends the current token and brings new lines, the
 * next token and the time to wait. Lines from both sources pass through the shared
 * YoutubeChatState, which drops items already written by an earlier attempt or poll. A chat that
 * is missing or over ends the attempt as unavailable, while transport faults and unreadable
 * answers are returned as errors.
 */
#include "chat/connectors/youtube.hpp"

#include "app/http.hpp"
#include "app/timeout.hpp"
#include "app/unicode.hpp"
#include "chat/connectors/youtube_actions.hpp"
#include "platforms/site_client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

namespace kavre {

namespace {

using ytjson::Value;

constexpr std::string_view kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                                        "(KHTML, like Gecko) Chrome/130.0 Safari/537.36";
constexpr std::uint64_t kBodyLimitBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxReasonChars = 200;
constexpr std::string_view kPageFault = "couldn't read YouTube's chat page";
constexpr std::string_view kChatEnded = "live chat ended";

// Query values: everything but the unreserved characters is percent-encoded.
std::string percent_encode(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // A plain char may be negative for bytes above 0x7F, which would spoil the hex form. As
        // unsigned, the two UTF-8 bytes of "é" become %C3%A9.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", b);
    }
    return out;
}

Result<HttpClient> build_client()
{
    // The rest of the connector works with Result, so an exception from building the client is
    // turned into an error here.
    try {
        HttpClientOptions options;
        options.user_agent = std::string(kUserAgent);
        options.connect_timeout = std::chrono::seconds{20};
        options.total_timeout = std::chrono::seconds{20};
        options.cookies = false;
        options.body_limit = kBodyLimitBytes;
        return HttpClient(std::move(options));
    } catch (const std::exception& e) {
        return box_http_error(fmt::format("couldn't build the HTTP client: {}", e.what()));
    }
}

// Writes the lines of one action that were not written before in this capture.
void emit_new_lines(const ChatSink& sink, YoutubeChatState& state, std::vector<ChatLine> lines)
{
    for (ChatLine& line : lines) {
        // Lines that are neither a message nor an event keep an empty id, which take() lets
        // through: moderation lines are never held back as duplicates. The view points into the
        // line, so it is used up before the line is moved.
        std::string_view id;
        if (const auto* m = std::get_if<chat::Message>(&line))
            id = m->id;
        else if (const auto* e = std::get_if<chat::Event>(&line))
            id = e->id;
        if (state.take(id))
            emit_chat_line(sink, std::move(line));
    }
}

// Waits `d` on the sink's clock; false when the stop signal came first.
Task<bool> wait_unless_stopped(ChatSink sink, std::chrono::milliseconds d)
{
    using namespace asio::experimental::awaitable_operators;
    if (sink.stop.is_set())
        co_return false;
    auto sleep = sink.time_source().sleep_for(d);
    auto stop = sink.stop.wait();
    // Whichever wait ends first cancels the other. Index 0 is the sleep; the stop signal is looked
    // at once more because both may become ready together, and stopping then wins.
    auto first = co_await (std::move(sleep) || std::move(stop));
    co_return first.index() == 0 && !sink.stop.is_set();
}

AppError body_not_json(std::string_view url)
{
    return box_http_error("the answer is not JSON")
        .prepend(ErrorLink{ErrorKind::Http,
                           fmt::format("error decoding response body for url ({})", url)});
}

} // namespace

bool YoutubeChatState::take(std::string_view id)
{
    // Items without an id can't be told apart, so they are written and leave no record.
    if (id.empty())
        return true;
    std::lock_guard lock(lock_);
    std::string key(id);
    if (ids_.contains(key))
        return false;
    ids_.insert(key);
    order_.push_back(std::move(key));
    // The set answers whether an id is known, the deque remembers the order of arrival, and both
    // hold the same ids. The 5001st id pushes out the first, which would then count as new again.
    if (order_.size() > kMaxIds) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

std::optional<YoutubePollAnswer> read_youtube_poll_answer(std::string_view body, UtcTime recv)
{
    // The body must be one value with nothing but white space around it: "{} x" gives nullopt, as
    // does a body cut off in the middle.
    const auto end = ytjson::scan_value(body, 0);
    if (!end || ytjson::detail::skip_ws(body, *end) != body.size())
        return std::nullopt;
    const std::size_t start = ytjson::detail::skip_ws(body, 0);
    ytjson::Cursor root(Value(body.substr(start, *end - start)));
    YoutubePollAnswer answer;
    // One pull pass: each action is read where it stands; a repeated key replaces the earlier.
    root.object([&](std::string_view key) {
        if (!ytjson::key_equals(key, "continuationContents"))
            return;
        // Starts afresh, so that lines or a token from an earlier copy of the key don't mix with
        // those of this one.
        answer = YoutubePollAnswer();
        root.object([&](std::string_view contents_key) {
            if (!ytjson::key_equals(contents_key, "liveChatContinuation"))
                return;
            answer = YoutubePollAnswer();
            const auto kind = root.peek();
            // Peeked before the value is consumed. An empty object still counts as contents, with
            // no lines and no next token.
            answer.has_contents = kind != ytjson::Kind::Null;
            root.object([&](std::string_view member) {
                if (ytjson::key_equals(member, "actions")) {
                    answer.lines.clear();
                    root.array([&] {
                        for (ChatLine& line : parse_youtube_chat_action(root, recv))
                            answer.lines.push_back(std::move(line));
                    });
                } else if (ytjson::key_equals(member, "continuations")) {
                    answer.next = pick_continuation(root.capture());
                }
            });
        });
    });
    return answer;
}

Task<Result<ConnectionEnd>> run_youtube_chat_connection(std::string video_id, std::string label,
                                                        ChatSink sink,
                                                        std::shared_ptr<YoutubeChatState> state)
{
    auto client = build_client();
    if (!client)
        co_return std::move(client).error();
    const SiteOrigin origin = youtube_web_origin();
    const Clock& clock = sink.time_source();

    HttpRequest page_request;
    page_request.url =
        fmt::format("{}/live_chat?v={}&is_popout=1", origin.address, percent_encode(video_id));
    page_request.headers = {{"Accept-Language", "en-US,en;q=0.8"}, {"Cookie", "SOCS=CAI"}};
    page_request.body_limit = kBodyLimitBytes;
    auto page_sent =
        co_await send_site_request(*client, std::move(page_request), origin.overridden);
    if (!page_sent)
        co_return std::move(page_sent).error();
    auto page_answer = error_for_status(std::move(*page_sent));
    if (!page_answer)
        co_return std::move(page_answer).error();
    const std::string page = body_text(std::move(page_answer->body));

    const auto version = read_client_version(page);
    if (!version)
        co_return box_text_error(kPageFault);
    // The page may introduce its data in either of two ways; the second marker is tried only when
    // the first gives nothing.
    auto data = read_json_after_marker(page, kYoutubeDataMarker);
    if (!data)
        data = read_json_after_marker(page, kYoutubeDataMarkerVar);
    if (!data)
        co_return box_text_error(kPageFault);
    // Without a chat renderer the page usually carries a message instead, and its first run
    // becomes the reason. This is an end and not an error, as the page itself was read.
    const Value renderer = (*data)["contents"]["liveChatRenderer"];
    if (renderer.absent() || renderer.kind() == ytjson::Kind::Null) {
        const auto message =
            (*data)["contents"]["messageRenderer"]["text"]["runs"].first()["text"].string();
        // The page's text reaches notices, log lines and the chat file: kept short.
        const std::string reason = message ? *message : "chat is turned off for this stream";
        co_return ConnectionEnd::unavailable(std::string(first_chars(reason, kMaxReasonChars)));
    }
    // Checked before the chat is marked connected: without a token no poll could follow.
    auto continuation = pick_continuation(renderer["continuations"]);
    if (!continuation)
        co_return box_text_error("no chat to follow");
    std::string token = std::move(continuation->token);

    mark_chat_connected(sink, label);
    // The page's items go out before the first poll, so older lines come before newer ones. After
    // a reconnect most of them may be known already, and the state filters those.
    renderer["actions"].elements([&](Value action) {
        emit_new_lines(sink, *state, parse_youtube_chat_action(action, clock.now()));
    });

    const std::string client_version(*version);
    const std::string poll_url =
        fmt::format("{}/youtubei/v1/live_chat/get_live_chat?prettyPrint=false", origin.address);
    for (;;) {
        HttpRequest poll;
        poll.method = "POST";
        poll.url = poll_url;
        poll.headers = {{"Content-Type", "application/json"}};
        poll.body = youtube_poll_body(client_version, token);
        poll.body_limit = kBodyLimitBytes;
        auto sent = co_await send_site_request(*client, std::move(poll), origin.overridden);
        if (!sent)
            co_return std::move(sent).error();
        // Tested ahead of error_for_status, which would make these two statuses an error instead
        // of the end of the chat.
        if (sent->status == 403 || sent->status == 404)
            co_return ConnectionEnd::unavailable(std::string(kChatEnded));
        auto answered = error_for_status(std::move(*sent));
        if (!answered)
            co_return std::move(answered).error();
        auto answer = read_youtube_poll_answer(answered->body, clock.now());
        if (!answer)
            co_return body_not_json(poll_url);
        if (!answer->has_contents)
            co_return ConnectionEnd::unavailable(std::string(kChatEnded));
        // Written before the next token is checked, so the last answer of a chat that is ending
        // doesn't lose its lines.
        emit_new_lines(sink, *state, std::move(answer->lines));
        if (!answer->next)
            co_return ConnectionEnd::unavailable(std::string(kChatEnded));
        token = std::move(answer->next->token);
        // The answer proposes the delay and youtube_poll_wait turns it into the time really
        // waited. The stop signal cuts the wait short.
        auto wait = wait_unless_stopped(sink, youtube_poll_wait(answer->next->timeout_ms));
        if (!co_await std::move(wait))
            co_return ConnectionEnd::stopped();
    }
}

} // namespace kavre
