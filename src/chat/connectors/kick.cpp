/*
 * Runs one Kick chat connection from address lookup to end. Two HTTP requests yield the socket
 * address and a guest token; then the socket opens and a handshake goes through it: connect (id
 * 1), its reply triggers subscribe (id 2), and that reply marks chat connected. After that a
 * single loop takes frames, ticks and the stop signal in turn, so the session state needs no lock.
 * Frames are split into lines, classified by a parser without state of its own, and acted on;
 * ticks watch for silence and renew the token. Handlers return an empty outcome to go on and a
 * filled one to end the connection.
 */
#include "chat/connectors/kick.hpp"

#include "app/unicode.hpp"
#include "chat/connectors/chat_socket.hpp"
#include "chat/connectors/idle_frame_cap.hpp"
#include "chat/connectors/kick_events.hpp"
#include "chat/connectors/send_failure.hpp"
#include "platforms/address.hpp"
#include "platforms/lenient_json.hpp"
#include "platforms/site_client.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>

namespace kavre {

namespace {

using namespace std::chrono_literals;
using lenient::Json;
using lenient::member;

// Silence and token renewal are looked at on ticks, so both can be noticed up to a period late.
// With the last line at 0 s and ticks on the tens, 50 s passes the 55 s limit and 60 s ends the
// connection.
constexpr auto kTickPeriod = 10s;
constexpr auto kKickSilenceLimit = 55s;
constexpr auto kRefreshEvery = 2400s;
// Taken off a token's lifetime so that the late tick, the HTTP request for a new token and the
// send all fit in before expiry.
constexpr auto kRefreshMargin = 90s;
// Must stay above kRefreshMargin: the shortest accepted lifetime, 121 s, still puts the deadline
// 31 s ahead, while one under 90 s would put it in the past.
constexpr std::uint64_t kMinTtlSecs = 120;
constexpr std::size_t kSiteTextChars = 200;
// Both sites send a few KB; an answer of a megabyte is not one of theirs.
constexpr std::uint64_t kApiBodyLimit = 1024 * 1024;

// The lifetime in a connect or refresh reply, or nullopt when the token doesn't expire, the ttl is
// missing or it is 120 s or less. Callers then leave their deadline as it is.
std::optional<std::uint64_t> usable_ttl(const Json* reply)
{
    if (lenient::boolean(member(reply, "expires")) != true)
        return std::nullopt;
    auto ttl = lenient::unsigned_integer(member(reply, "ttl"));
    if (!ttl || *ttl <= kMinTtlSecs)
        return std::nullopt;
    return ttl;
}

// Shared by the address lookup and the token request. A transport failure, an error status and a
// body that isn't JSON each come back as an error; the last gets a link naming the final address
// in redacted form.
Task<Result<Json>> post_kick_api(HttpClient client, std::string path, Json body)
{
    const auto base = kick_api_base();
    HttpRequest request;
    request.method = "POST";
    request.url = base.address + path;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.body_limit = kApiBodyLimit;
    auto response =
        co_await send_site_request(std::move(client), std::move(request), base.overridden);
    if (!response)
        co_return std::move(response).error();
    auto checked = error_for_status(std::move(response).value());
    if (!checked)
        co_return std::move(checked).error();
    auto parsed = lenient::parse(checked->body);
    if (!parsed)
        co_return std::move(parsed).error().prepend(
            ErrorLink{ErrorKind::Http, "error decoding response body for url (" +
                                           redact_address(checked->final_url) + ")"});
    co_return std::move(parsed).value();
}

// Asks for a centrifugo connection and accepts nothing else, since the commands sent later are
// written for that protocol. Just the first connection offered is looked at.
Task<Result<std::string>> look_up_chat_address(HttpClient client, std::string client_id,
                                               std::uint64_t channel_id)
{
    Json body = {
        {"capabilities", {{"accepted_providers", Json::array({{{"provider", "centrifugo"}}})}}},
        {"client", {{"id", client_id}, {"type", "web"}}}};
    std::string path = "/v1/realtime/channels/" + std::to_string(channel_id) + "/chat/connection";
    auto answer = co_await post_kick_api(std::move(client), std::move(path), std::move(body));
    if (!answer)
        co_return std::move(answer).error();
    const Json* first = lenient::first(member(member(&*answer, "data"), "connections"));
    const Json* provider = first && first->is_object() && first->contains("provider")
                               ? &(*first)["provider"]
                               : nullptr;
    if (!provider || !provider->is_string() || provider->get<std::string>() != "centrifugo") {
        // Dumped as JSON rather than read as a string, because the value may be of another type; a
        // missing provider shows as null. The text comes from the site, so it is cut to 200
        // characters before it enters the error.
        const std::string shown = provider ? provider->dump() : "null";
        co_return box_formatted_error("Kick offered a chat connection we don't know (" +
                                      std::string(first_chars(shown, kSiteTextChars)) + ")");
    }
    const auto* url = lenient::string(member(member(first, "credentials"), "url"));
    if (!url)
        co_return box_text_error("Kick didn't say where chat is");
    // Copies the string: the pointer leads into `answer`, which ends with this coroutine.
    co_return *url;
}

// State of one open connection, owned by run_kick_chat_connection and lent by reference to the
// handlers it awaits. It is filled by position there, so the field order matters. Destroying it
// drops the socket, which closes the connection.
struct Session {
    std::string label;
    ChatSink sink;
    ChatSocket socket;
    HttpClient client;
    std::string client_id;
    std::uint64_t chatroom_id = 0;
    // Ids 1 and 2 belong to connect and subscribe, and replies are told apart by id, so refreshes
    // must start at 3.
    std::uint64_t next_command_id = 3;
    // Id of the latest refresh sent; a reply to an earlier one no longer matches.
    std::optional<std::uint64_t> last_refresh_id;
    // Empty until a connect reply brings a usable lifetime. While it is empty no refresh is sent.
    std::optional<std::chrono::steady_clock::time_point> refresh_deadline;
    // When the last frame with a line that isn't blank was handled. Such a line counts even if it
    // can't be parsed.
    std::chrono::steady_clock::time_point last_text;
    // Frames that brought out no chat line, counted on the sink's clock.
    IdleFrameCap idle_frames;
    bool wrote_line = false; // the frame in hand brought out a chat line
};

// Acts on a text frame's lines in order; an error line or a failed send ends the connection and
// leaves the later lines unread. `text` is taken by value because the views in `lines` point into
// it and must survive the awaits below.
Task<FrameOutcome> handle_text(Session& s, std::string text)
{
    const Clock& clock = s.sink.time_source();
    const auto lines = kick_frame_lines(text);
    // Only a line is heard: white space and empty frames keep no silent chat alive.
    if (!lines.empty())
        s.last_text = clock.steady_now();
    for (std::string_view raw : lines) {
        auto line = read_kick_server_line(raw, s.last_refresh_id, clock.now());
        using Kind = KickServerLine::Kind;
        switch (line.kind) {
        case Kind::Skip:
            break;
        case Kind::Ping: {
            std::string pong = "{}";
            if (auto sent = co_await s.socket.send_text(std::move(pong)); !sent)
                co_return Result<ConnectionEnd>(std::move(sent).error());
            break;
        }
        case Kind::Error:
            co_return Result<ConnectionEnd>(box_formatted_error(std::move(line.error)));
        case Kind::ConnectReply: {
            // A 3,600 s token gives a deadline 3,510 s from now.
            if (line.ttl_secs)
                s.refresh_deadline =
                    clock.steady_now() + std::chrono::seconds(*line.ttl_secs) - kRefreshMargin;
            std::string subscribe = kick_subscribe_command(s.chatroom_id);
            if (auto sent = co_await s.socket.send_text(std::move(subscribe)); !sent)
                co_return Result<ConnectionEnd>(std::move(sent).error());
            break;
        }
        case Kind::SubscribeReply:
            mark_chat_connected(s.sink, s.label);
            break;
        case Kind::RefreshReply:
            // A token that lives shorter than the usual refresh period is refreshed in time.
            if (line.ttl_secs && s.refresh_deadline) {
                // The tick that sent the refresh already set a deadline 2,400 s ahead, and the
                // reply may only bring it nearer: 600 s of life gives 510 s, while 3,600 s gives
                // 3,510 s and changes nothing.
                const auto sooner =
                    clock.steady_now() + std::chrono::seconds(*line.ttl_secs) - kRefreshMargin;
                s.refresh_deadline = std::min(*s.refresh_deadline, sooner);
            }
            break;
        case Kind::Publication:
            if (line.line) {
                emit_chat_line(s.sink, std::move(*line.line));
                s.wrote_line = true;
            }
            break;
        }
    }
    co_return std::nullopt;
}

// Ends the connection on the socket's last item, handles text, then charges frames that brought no
// chat line to the cap: the 301st within a second ends the connection. Text from the server is
// clipped before it goes into the close error.
Task<FrameOutcome> handle_frame(Session& s, ChatFrame frame)
{
    using Kind = ChatFrame::Kind;
    switch (frame.kind) {
    case Kind::Close:
        co_return Result<ConnectionEnd>(box_formatted_error(
            "chat closed by Kick (" + std::string(first_chars(frame.data, kSiteTextChars)) + ")"));
    case Kind::End:
        co_return Result<ConnectionEnd>(box_text_error("chat connection closed"));
    case Kind::Error:
        co_return Result<ConnectionEnd>(
            box_formatted_error("chat connection error: " + frame.data));
    default:
        break;
    }
    // Reset for each frame, or one chat line would exempt all later frames from the count.
    s.wrote_line = false;
    // The library answers pings itself; pings, pongs and binary frames are not heard.
    if (frame.kind == Kind::Text) {
        if (auto end = co_await handle_text(s, std::move(frame.data)))
            co_return end;
    }
    // A frame without a chat line, of any size and kind, costs the reader as much as chat does
    // and leaves nothing: past the cap the server is spinning the reader.
    if (!s.wrote_line && !s.idle_frames.count(s.sink.time_source().steady_now()))
        co_return Result<ConnectionEnd>(box_text_error(kIdleFrameFloodText));
    co_return std::nullopt;
}

// Gives the shared helper this session's handle_frame, so frames it receives after a failed send
// get the usual treatment. The lambda holds `s` by reference, which is valid because the helper is
// awaited here.
Task<FrameOutcome> after_send_failure(Session& s, FrameOutcome failed)
{
    std::function<Task<FrameOutcome>(ChatFrame)> handle = [&s](ChatFrame frame) {
        return handle_frame(s, std::move(frame));
    };
    co_return co_await after_chat_send_failure(s.socket, std::move(failed), std::move(handle));
}

// Checks silence first, then renews the token once its deadline has passed. Frames wait in the
// socket's queue during the HTTP request, and next_event delivers queued frames before a tick, so
// a slow request isn't mistaken for silence.
Task<FrameOutcome> handle_tick(Session& s)
{
    const Clock& clock = s.sink.time_source();
    const auto now = clock.steady_now();
    if (now - s.last_text > kKickSilenceLimit)
        co_return Result<ConnectionEnd>(box_text_error("chat stopped responding"));
    if (!s.refresh_deadline || now < *s.refresh_deadline)
        co_return std::nullopt;
    auto token = co_await fetch_kick_guest_token(s.client, s.client_id);
    if (!token)
        co_return Result<ConnectionEnd>(std::move(token).error());
    const std::uint64_t id = s.next_command_id;
    std::string command = kick_refresh_command(id, *token);
    if (auto sent = co_await s.socket.send_text(std::move(command)); !sent)
        co_return Result<ConnectionEnd>(std::move(sent).error());
    // Recorded after the send succeeds. The reply can't be missed, since frames are handled by
    // this same coroutine, after it returns to the loop.
    s.last_refresh_id = id;
    s.next_command_id = id + 1;
    // Moved ahead without waiting for the reply, so the next tick doesn't send a second refresh.
    s.refresh_deadline = clock.steady_now() + kRefreshEvery;
    co_return std::nullopt;
}

} // namespace

// Splits a frame at LF and drops blank lines; the views point into `frame`, which must outlive
// them. "{}\r\n{}\n" gives two lines "{}", the empty rest after the last LF being dropped. A CR is
// removed only before an LF.
std::vector<std::string_view> kick_frame_lines(std::string_view frame)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // `<=` lets the round after a trailing LF run with start equal to the size, where substr still
    // gives an empty view.
    while (start <= frame.size()) {
        const std::size_t lf = frame.find('\n', start);
        std::string_view line =
            frame.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!trim_unicode(line).empty())
            lines.push_back(line);
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

// Classifies one line without side effects. The order of tests matters: an empty object is a ping,
// and an error is looked for before the id, so a refused connect isn't taken for a successful
// reply. Input that fits nothing returns `out` with its kind untouched.
KickServerLine read_kick_server_line(std::string_view line,
                                     std::optional<std::uint64_t> last_refresh_id, UtcTime recv)
{
    KickServerLine out;
    auto parsed = lenient::parse(line);
    if (!parsed || !parsed->is_object())
        return out;
    const Json& value = *parsed;
    if (value.empty()) {
        out.kind = KickServerLine::Kind::Ping;
        return out;
    }
    if (value.contains("error")) {
        out.kind = KickServerLine::Kind::Error;
        const auto* message = lenient::string(member(member(&value, "error"), "message"));
        out.error = "Kick chat said: " +
                    (message ? std::string(first_chars(*message, kSiteTextChars)) : "error");
        return out;
    }
    const auto id = lenient::unsigned_integer(member(&value, "id"));
    if (id == 1u) {
        out.kind = KickServerLine::Kind::ConnectReply;
        out.ttl_secs = usable_ttl(member(&value, "connect"));
        return out;
    }
    if (id == 2u) {
        out.kind = KickServerLine::Kind::SubscribeReply;
        return out;
    }
    if (id && last_refresh_id && *id == *last_refresh_id) {
        out.kind = KickServerLine::Kind::RefreshReply;
        out.ttl_secs = usable_ttl(member(&value, "refresh"));
        return out;
    }
    const Json* pub = member(member(&value, "push"), "pub");
    const Json* publication = member(pub, "data");
    if (!publication || !publication->is_object())
        return out;
    out.kind = KickServerLine::Kind::Publication;
    const std::string event = lenient::string(member(publication, "event"))
                                  ? *lenient::string(member(publication, "event"))
                                  : std::string();
    // Missing data becomes JSON null. A string is decoded one level: "{\"a\":1}" becomes an
    // object, "hello" stays a string.
    Json data = publication->contains("data") ? (*publication)["data"] : Json();
    if (data.is_string()) {
        // Kick sends the event data as JSON text inside a string; text that isn't JSON stays.
        if (auto inner = lenient::parse(data.get_ref<const std::string&>()))
            data = std::move(inner).value();
    }
    // May be empty, for an event that gives no chat line; the frame then counts as idle.
    out.line = parse_kick_event(event, data, recv);
    return out;
}

// The fixed id 1 here and 2 in the subscribe command are what read_kick_server_line matches
// replies against; change them together.
std::string kick_connect_command(std::string_view token)
{
    return Json{{"connect", {{"name", "js"}, {"token", token}}}, {"id", 1}}.dump();
}

std::string kick_subscribe_command(std::uint64_t chatroom_id)
{
    // Chatroom 42 gives "chatrooms.42.v2". This is the chatroom's id, not the channel id used for
    // the address lookup.
    const std::string channel = "chatrooms." + std::to_string(chatroom_id) + ".v2";
    return Json{{"id", 2}, {"subscribe", {{"channel", channel}}}}.dump();
}

std::string kick_refresh_command(std::uint64_t id, std::string_view token)
{
    return Json{{"id", id}, {"refresh", {{"token", token}}}}.dump();
}

std::string new_kick_client_id()
{
    return boost::uuids::to_string(boost::uuids::random_generator()());
}

// Used for the first connect and again for each refresh, with the client id of that connection.
Task<Result<std::string>> fetch_kick_guest_token(HttpClient client, std::string client_id)
{
    Json body = {{"client_id", client_id}};
    std::string path = "/v1/realtime/auth/connection";
    auto answer = co_await post_kick_api(std::move(client), std::move(path), std::move(body));
    if (!answer)
        co_return std::move(answer).error();
    const auto* token = lenient::string(member(member(&*answer, "data"), "token"));
    if (!token)
        co_return box_text_error("Kick didn't give a guest token");
    co_return *token;
}

// Returns an error when setup fails or the connection breaks, and `stopped` when the stop signal
// ends the loop.
Task<Result<ConnectionEnd>> run_kick_chat_connection(std::string label, ChatSink sink,
                                                     std::uint64_t channel_id,
                                                     std::uint64_t chatroom_id)
{
    const Clock& clock = sink.time_source();
    HttpClient client = build_site_http_client();
    std::string client_id = new_kick_client_id();

    auto address = co_await look_up_chat_address(client, client_id, channel_id);
    if (!address)
        co_return std::move(address).error();
    auto token = co_await fetch_kick_guest_token(client, client_id);
    if (!token)
        co_return std::move(token).error();

    ChatSocketRequest request;
    request.url = std::move(address).value();
    request.allow_plain = kick_api_base().overridden;
    request.extra_headers = {{"Origin", std::string(kKickOrigin)}};
    request.timeout_message = "couldn't reach the chat server";
    request.refusal = ProxyRefusal::Plain;
    auto opened = co_await open_chat_socket(std::move(request), clock);
    if (!opened)
        co_return std::move(opened).error();

    Session s{std::move(label),
              std::move(sink),
              std::move(opened).value(),
              std::move(client),
              std::move(client_id),
              chatroom_id,
              3,
              std::nullopt,
              std::nullopt,
              {},
              IdleFrameCap{},
              false};
    std::string connect = kick_connect_command(*token);
    if (auto sent = co_await s.socket.send_text(std::move(connect)); !sent)
        co_return std::move(sent).error();
    // Starts the silence clock before the immediate first tick; left at its initial value, it
    // could make that tick report silence.
    s.last_text = clock.steady_now();

    auto next_tick = s.last_text; // the first tick comes at once
    for (;;) {
        auto event = co_await s.socket.next_event(clock, next_tick, s.sink.stop);
        FrameOutcome end;
        if (event.kind == ChatSocket::Event::Kind::Frame) {
            end = co_await handle_frame(s, std::move(event.frame));
        } else if (event.kind == ChatSocket::Event::Kind::Tick) {
            // Steps from the planned time, not from now, so ticks don't drift. After a long wait
            // the overdue ones follow at once: a tick due at 20 s and finished at 45 s is followed
            // by those of 30 s and 40 s.
            next_tick += kTickPeriod;
            end = co_await handle_tick(s);
        } else {
            break;
        }
        if (is_chat_send_failure(end))
            end = co_await after_send_failure(s, std::move(end));
        if (end)
            co_return std::move(*end);
    }
    (void)co_await s.socket.close();
    co_return ConnectionEnd::stopped();
}

} // namespace kavre
