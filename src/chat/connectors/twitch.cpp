/*
 * Runs one anonymous Twitch chat session over a WebSocket, from the check of the channel name to
 * the end result. Once the login lines are sent, a single loop waits for a frame, a tick or the
 * stop signal. Text frames are split into IRC lines, which may need an answer, mark the join, ask
 * for a reconnect or become chat lines for the sink; a handler that returns a value ends the
 * connection. Ticks measure the silence and send a keep-alive. The handlers share one session
 * object, which lives in the connection's coroutine.
 */
#include "chat/connectors/twitch.hpp"

#include "app/log.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "chat/connectors/chat_socket.hpp"
#include "chat/connectors/idle_frame_cap.hpp"
#include "chat/connectors/send_failure.hpp"
#include "chat/connectors/twitch_irc.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdlib>

namespace kavre {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickPeriod = 30s;
// More than two ticks, so at least two keep-alives are tried before silence ends the connection.
constexpr auto kTwitchSilenceLimit = 75s;
// Shorter than a tick, so a stuck send is given up before the next tick is due.
constexpr auto kKeepAliveLimit = 10s;
constexpr std::string_view kServerName = "tmi.twitch.tv";
// Twitch's public word for anonymous read-only logins; not a secret.
constexpr std::string_view kAnonymousPass = "SCHMOOPIIE";
constexpr std::size_t kSiteTextChars = 200;

struct Session {
    std::string channel;
    std::string nick;
    ChatSink sink;
    ChatSocket socket;
    std::chrono::steady_clock::time_point last_seen;
    // Kept from line to line, so that a busy chat reuses their room rather than allocating.
    std::vector<std::string_view> lines;
    IrcMessage msg;
    ChatLine chat_line;
    // Frames that brought out no chat line, counted on the sink's clock.
    IdleFrameCap idle_frames;
    bool wrote_line = false; // the frame in hand brought out a chat line
};

// Handles one IRC line; a value ends the connection.
Task<FrameOutcome> handle_line(Session& s, std::string_view line)
{
    // A line that can't be parsed is skipped, though its frame has already counted as a sign of
    // life.
    if (!parse_irc_line_into(line, s.msg))
        co_return std::nullopt;
    const IrcMessage* msg = &s.msg;
    const std::string_view command = msg->command();
    if (command == "PING") {
        // "PING :abc" is answered with "PONG :abc", a bare "PING" with the server name.
        std::string pong = "PONG :" + std::string(msg->last_param().value_or(kServerName));
        if (auto sent = co_await s.socket.send_text(std::move(pong)); !sent)
            co_return Result<ConnectionEnd>(std::move(sent).error());
    } else if (command == "JOIN") {
        // Only a join under the drawn nick counts: it shows that the server has let this login
        // into the room.
        if (irc_prefix_nick(msg->prefix()) == std::string_view(s.nick))
            mark_chat_connected(s.sink, "twitch/" + s.channel + " as " + s.nick);
    } else if (command == "NOTICE") {
        log_info("chat #{}: notice: {}", s.channel,
                 first_chars(msg->last_param().value_or(""), kSiteTextChars));
    } else if (command == "RECONNECT") {
        co_return Result<ConnectionEnd>(ConnectionEnd::reconnect_requested());
    } else if (twitch_message_to_chat_line_into(*msg, s.sink.time_source().now(), s.chat_line)) {
        emit_chat_line(s.sink, s.chat_line);
        s.wrote_line = true;
    }
    co_return std::nullopt;
}

// The frame is taken by value, so its text lives through the suspensions in the line loop, where
// only views are held.
Task<FrameOutcome> handle_frame(Session& s, ChatFrame frame)
{
    using Kind = ChatFrame::Kind;
    switch (frame.kind) {
    case Kind::End:
        co_return Result<ConnectionEnd>(box_text_error("chat connection closed"));
    case Kind::Error:
        co_return Result<ConnectionEnd>(
            box_formatted_error("chat connection error: " + frame.data));
    default:
        break;
    }
    if (frame.kind == Kind::Close)
        co_return Result<ConnectionEnd>(box_text_error("chat connection closed by Twitch"));
    s.wrote_line = false;
    if (frame.kind == Kind::Text) {
        twitch_frame_lines(frame.data, s.lines);
        // Only a line is heard: white space, empty frames and pings keep no silent chat alive.
        if (!s.lines.empty())
            s.last_seen = s.sink.time_source().steady_now();
        for (std::string_view line : s.lines)
            if (auto end = co_await handle_line(s, line))
                co_return end;
    }
    // A frame without a chat line, of any size and kind, costs the reader as much as chat does
    // and leaves nothing: past the cap the server is spinning the reader.
    if (!s.wrote_line && !s.idle_frames.count(s.sink.time_source().steady_now()))
        co_return Result<ConnectionEnd>(box_text_error(kIdleFrameFloodText));
    co_return std::nullopt;
}

// Runs the remaining frames through the same handler, so chat that still arrives is written before
// the connection ends.
Task<FrameOutcome> after_send_failure(Session& s, FrameOutcome failed)
{
    std::function<Task<FrameOutcome>(ChatFrame)> handle = [&s](ChatFrame frame) {
        return handle_frame(s, std::move(frame));
    };
    co_return co_await after_chat_send_failure(s.socket, std::move(failed), std::move(handle));
}

} // namespace

TwitchChatAddress twitch_chat_address()
{
    if (const char* value = std::getenv("KAVRE_TWITCH_CHAT"); value && is_valid_utf8(value))
        return TwitchChatAddress{value, true};
    return TwitchChatAddress{"wss://irc-ws.chat.twitch.tv:443", false};
}

bool is_twitch_channel_name(std::string_view channel)
{
    if (channel.empty() || channel.size() > 25)
        return false;
    for (char c : channel) {
        // The ranges keep out spaces and line breaks, which would split the JOIN line built from
        // the name.
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string draw_twitch_nick()
{
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    // The UUID as one big-endian 128-bit number, reduced byte by byte.
    std::uint32_t rest = 0;
    // Reducing at each step gives the same result as reducing the whole number, and 79999 * 256 +
    // 255 = 20479999 fits in 32 bits. Two bytes 1 and 2 would give 1 * 256 + 2 = 258. The nick's
    // number thus runs from 10000 to 89999.
    for (const auto byte : id)
        rest = (rest * 256 + byte) % 80000;
    return "justinfan" + std::to_string(10000 + rest);
}

Task<Result<ConnectionEnd>> run_twitch_chat_connection(std::string channel, ChatSink sink)
{
    if (!is_twitch_channel_name(channel))
        co_return ConnectionEnd::unavailable("not a Twitch channel name");
    const Clock& clock = sink.time_source();

    const auto address = twitch_chat_address();
    ChatSocketRequest request;
    request.url = address.url;
    request.allow_plain = address.overridden;
    request.timeout_message = "couldn't reach Twitch chat";
    request.refusal = ProxyRefusal::NamesStatusLine;
    auto opened = co_await open_chat_socket(std::move(request), clock);
    if (!opened)
        co_return std::move(opened).error();

    // The values follow the order of Session's fields, so a new field needs its value at the same
    // place. The channel and the sink are moved from here and must be read through `s` afterwards.
    Session s{std::move(channel),
              draw_twitch_nick(),
              std::move(sink),
              std::move(opened).value(),
              {},
              {},
              {},
              {},
              IdleFrameCap{},
              false};
    // Capabilities are asked for before the join, so that the room's messages carry their tags
    // from the first one.
    const std::string login[] = {
        "CAP REQ :twitch.tv/tags twitch.tv/commands",
        "PASS " + std::string(kAnonymousPass),
        "NICK " + s.nick,
        "JOIN #" + s.channel,
    };
    for (const auto& line : login) {
        std::string text = line;
        if (auto sent = co_await s.socket.send_text(std::move(text)); !sent)
            co_return std::move(sent).error();
    }

    // Silence is counted from the end of the login, not from the opening of the socket.
    s.last_seen = clock.steady_now();
    auto next_tick = s.last_seen + kTickPeriod;
    for (;;) {
        auto event = co_await s.socket.next_event(clock, next_tick, s.sink.stop);
        if (event.kind == ChatSocket::Event::Kind::Stop)
            break;
        if (event.kind == ChatSocket::Event::Kind::Frame) {
            auto end = co_await handle_frame(s, std::move(event.frame));
            // The drain gives back a value in either case, so a failed send still ends the
            // connection just below.
            if (is_chat_send_failure(end))
                end = co_await after_send_failure(s, std::move(end));
            if (end)
                co_return std::move(*end);
            continue;
        }
        // Ticks keep to a fixed grid, however long the keep-alive takes. With ticks at 30, 60 and
        // 90 s, a last line at 14 s ends the connection at 90 s (76 s of silence), while one at 16
        // s lets it last until 120 s.
        next_tick += kTickPeriod;
        if (clock.steady_now() - s.last_seen > kTwitchSilenceLimit)
            co_return box_text_error("chat stopped responding");
        // An unsent keep-alive stays queued; a dead link is caught at a later tick.
        std::string keep_alive = "PING :kavre";
        (void)co_await s.socket.send_text_within(std::move(keep_alive), clock, kKeepAliveLimit);
    }
    (void)co_await s.socket.close();
    co_return ConnectionEnd::stopped();
}

} // namespace kavre
