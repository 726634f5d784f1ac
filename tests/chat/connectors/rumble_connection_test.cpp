/*
 * Runs the Rumble chat connection against a local HTTP server that plays scripted event streams,
 * and checks the lines written and the text the connection ends with. A test builds JSON events,
 * turns them into stream text with sse, wraps that in answers with stream and hands these to
 * RumbleSite, which has to exist before start because it puts the server's address into the
 * environment. The silence limit and the back-off run on the fixture's clock, so a test first
 * waits until something sleeps on that clock and then moves it by hand. The waits of 10 s are in
 * real time and only keep a broken run from hanging.
 */
#include "chat/connectors/rumble.hpp"

#include "support/chat_capture_fixture.hpp"
#include "support/local_http_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::CaptureFixture;
using test::end_text;
using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;

constexpr std::uint64_t kChatId = 4242;
constexpr const char* kStreamPath = "/chat/api/chat/4242/stream";

// Binary mode keeps every "\r\n" of the file as it is, which the cut inside a line end relies on.
// A file that can't be opened gives an empty string, not an error.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(KAVRE_TEST_DATA_DIR) + "/chat/rumble/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// dump() without an indent writes the JSON on one line and escapes line breaks inside strings, so
// one data line and the empty line after it always hold the whole event.
std::string sse(const Json& event)
{
    return "data: " + event.dump() + "\n\n";
}

Json message(const std::string& id, UtcTime at, const std::string& user, const std::string& text)
{
    return Json{{"id", id}, {"time", format_rfc3339(at)}, {"user_id", user}, {"text", text}};
}

// The messages have to be a JSON array. A braced list with a single message still makes one,
// because its element is an object and not a name and value pair.
Json event(const std::string& type, Json messages)
{
    return Json{{"type", type}, {"data", {{"messages", std::move(messages)}}}};
}

// A stream answer: the pieces, then the end of the body or a connection held open.
ServedResponse stream(std::vector<ServedResponse::BodyPiece> pieces, bool hold_open)
{
    ServedResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // Chunked framing states no total length up front, so the body can come in pieces and stay
    // open.
    r.framing = ServedResponse::Framing::Chunked;
    r.pieces = std::move(pieces);
    r.hold_open = hold_open;
    return r;
}

// The stream cut into pieces at the given byte offsets.
std::vector<ServedResponse::BodyPiece> cut(const std::string& text, std::vector<std::size_t> at)
{
    std::vector<ServedResponse::BodyPiece> pieces;
    std::size_t from = 0;
    // The end of the text counts as a last offset, so the tail is sent too and an empty list gives
    // the text in one piece. "abcdef" with offsets 2 and 5 gives "ab", "cde" and "f".
    at.push_back(text.size());
    for (const std::size_t to : at) {
        // The offsets must ascend: the subtraction is unsigned, so a step back would wrap to a
        // huge count and take the whole rest of the text again.
        pieces.push_back({text.substr(from, to - from), 3ms, {}});
        from = to;
    }
    return pieces;
}

// The member order matters: env reads the server's url, so server must be built first, and it is
// destroyed after env has gone.
struct RumbleSite {
    LocalHttpServer server;
    test::ScopedEnv env{"KAVRE_RUMBLE_CHAT", server.url("")};
    // Shared, because the route's handler keeps its own copy of the pointer and counts through it.
    std::shared_ptr<std::atomic<std::size_t>> calls = std::make_shared<std::atomic<std::size_t>>(0);

    explicit RumbleSite(std::vector<ServedResponse> answers)
    {
        server.route("GET", kStreamPath,
                     [answers = std::move(answers), calls = calls](const ServedRequest&) {
                         const std::size_t n = (*calls)++;
                         // The last answer repeats for further requests: with two answers,
                         // requests 0, 1 and 2 get answers 0, 1 and 1. The list must not be empty,
                         // or at() throws.
                         return answers.at(std::min(n, answers.size() - 1));
                     });
    }
};

// The state comes from the caller, as it can outlive one connection.
std::future<Result<ConnectionEnd>> start(CaptureFixture& f, std::shared_ptr<RumbleChatState> state)
{
    return f.start(run_rumble_chat_connection(kChatId, "rumble/4242", f.sink(), std::move(state)));
}

// Plays the same recorded stream once whole and once cut at four awkward places. Both runs must
// write equal lines, so the checks on the first run's lines hold for the second as well.
TEST(RumbleConnection, PiecesCutAnywhereGiveWholeLinesAndTheEndOfTheBodyCloses)
{
    const std::string text = fixture("stream.txt");
    // Inside "data:", inside the JSON, inside the four bytes of 🙂 and inside "\r\n".
    const std::size_t in_data = text.find("data:") + 2;
    const std::size_t in_json = text.find("StreamFan") + 3;
    const std::size_t in_emoji = text.find("\xF0\x9F\x99\x82") + 2;
    const std::size_t in_crlf = text.find("\r\n") + 1;
    std::vector<std::size_t> at = {in_data, in_json, in_emoji, in_crlf};
    // The order of the four places depends on the recorded text, while cut needs ascending
    // offsets.
    std::sort(at.begin(), at.end());

    std::vector<std::vector<ChatLine>> results;
    for (const bool whole : {true, false}) {
        CaptureFixture f(Platform::Rumble);
        RumbleSite site({stream(whole ? cut(text, {}) : cut(text, at), false)});
        auto state = create_rumble_chat_state(f.clock.now() - 1min);
        auto done = start(f, state);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        // Even a body that ends normally is an error here, since a live chat is not expected to
        // finish by itself.
        EXPECT_EQ(end_text(done.get()), "error: chat connection closed");
        const auto requests = site.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
        EXPECT_EQ(requests[0].header("User-Agent"), "Kavre/0.3.0-beta.1");
        EXPECT_EQ(requests[0].query, "");
        results.push_back(f.lines());
    }
    const auto& lines = results[0];
    EXPECT_EQ(results[1], lines);
    // connected, then the init's two messages, the live message, a mute and a delete; the
    // event without its empty line is dropped.
    std::string kinds;
    for (const auto& line : lines)
        kinds += std::string(chat_line_tag(chat_line_kind(line))) + ",";
    EXPECT_EQ(kinds, "connected,msg,msg,msg,moderation,moderation,");
    const auto& fan = std::get<chat::Message>(lines[1]);
    EXPECT_EQ(fan.user.name, "StreamFan");
    EXPECT_EQ(fan.user.login, "streamfan");
    // The second run splits the emoji between its second and third byte, so equal lines also show
    // that no half character is decoded on its own.
    EXPECT_EQ(fan.text, "caf\xC3\xA9 \xF0\x9F\x99\x82");
    EXPECT_EQ(std::get<chat::Message>(lines[2]).paid, (chat::Paid{5.0, "USD", "60s", "$5.00"}));
    EXPECT_EQ(test::message_ids(lines), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// An answer other than a stream ends the attempt before anything is written: 404 means the chat is
// unavailable, while 429 and 500 count as errors.
TEST(RumbleConnection, StatusesBeforeTheStream)
{
    const struct {
        int status;
        std::string end;
    } cases[] = {
        {404, "unavailable: chat isn't available for this stream"},
        {429, "error: HTTP status client error (429 Too Many Requests) for url"},
        {500, "error: HTTP status server error (500 Internal Server Error) for url"},
    };
    for (const auto& c : cases) {
        CaptureFixture f(Platform::Rumble);
        RumbleSite site({ServedResponse::text(c.status, "no")});
        auto done = start(f, create_rumble_chat_state(f.clock.now()));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        const std::string end = end_text(done.get());
        // Only the beginning is compared, so whatever follows "for url" is left open.
        EXPECT_TRUE(end.starts_with(c.end)) << end;
        EXPECT_EQ(f.kinds(), "");
    }
}

// The limit counts from the last piece, not from the start of the connection. On the clock, pieces
// come at 0 s and 89 s; the attempt still runs at 178 s and ends at 179 s, 90 s after the second
// batch.
TEST(RumbleConnection, NinetySecondsOfSilenceEndTheAttempt)
{
    CaptureFixture f(Platform::Rumble);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const Json init = event("init", Json::array());
    const Json live = event("messages", {message("late", f.clock.now(), "u", "x")});
    // The second piece is held back until release is set, and the third comes after it, so the
    // test decides at which clock time they arrive.
    RumbleSite site({stream({{sse(init), 0ms, {}},
                             {": keep-alive\n", 0ms, [release] { return release->load(); }},
                             {sse(live), 0ms, {}}},
                            true)});
    auto done = start(f, create_rumble_chat_state(f.clock.now()));
    ASSERT_TRUE(test::eventually([&] { return f.kinds() == "connected"; }));
    // The clock may move only once the connection sleeps on it; moved earlier, the limit would be
    // counted from the later time.
    ASSERT_TRUE(f.sleepers(1));
    f.clock.advance(89s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    // Pieces restart the limit, comments too.
    release->store(true);
    ASSERT_TRUE(test::eventually([&] { return f.kinds() == "connected,msg"; }));
    ASSERT_TRUE(f.sleepers(1));
    f.clock.advance(89s);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    f.clock.advance(1s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end_text(done.get()), "error: chat stopped responding");
    // The held answer was dropped by the client.
    EXPECT_TRUE(site.server.wait_for_abandoned(1, 10s));
}

TEST(RumbleConnection, StopAndSilenceAlsoBoundTheWaitForTheHead)
{
    for (const bool stop : {true, false}) {
        CaptureFixture f(Platform::Rumble);
        ServedResponse slow = stream({}, true);
        // Far longer than the test runs, so both endings happen while the connection still waits
        // for the response head.
        slow.head_delay = 1h;
        RumbleSite site({slow});
        auto done = start(f, create_rumble_chat_state(f.clock.now()));
        ASSERT_TRUE(site.server.wait_for_requests(1, 10s));
        ASSERT_TRUE(f.sleepers(1));
        if (stop)
            f.stop();
        else
            f.clock.advance(90s);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(end_text(done.get()), stop ? "stopped" : "error: chat stopped responding");
    }
}

// The clock is never moved here, so the silence limit can't be what ends the connection.
TEST(RumbleConnection, StopWhileStreamingEndsAtOnce)
{
    CaptureFixture f(Platform::Rumble);
    RumbleSite site({stream({{sse(event("init", Json::array())), 0ms, {}}}, true)});
    auto done = start(f, create_rumble_chat_state(f.clock.now()));
    ASSERT_TRUE(test::eventually([&] { return f.kinds() == "connected"; }));
    f.stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end_text(done.get()), "stopped");
}

TEST(RumbleConnection, ReconnectsKeepTheCaptureStateWithAClockTenMinutesFast)
{
    CaptureFixture f(Platform::Rumble);
    // The computer's clock runs 10 minutes ahead of the site's.
    const UtcTime site_now = f.clock.now() - 10min;
    const Json history = event("init", {message("old", site_now - 1h, "u", "history"),
                                        message("m1", site_now, "u", "one")});
    const Json live = event("messages", {message("m2", site_now + 1s, "u", "two")});
    // m3 is new, but it comes as init history dated 9 min 58 s before the local start, so it is
    // dropped like m1 and m2. Only the live m4 is added after the reconnect.
    const Json again = event("init", {message("m1", site_now, "u", "one"),
                                      message("m2", site_now + 1s, "u", "two"),
                                      message("m3", site_now + 2s, "u", "three")});
    const Json later = event("messages", {message("m4", site_now + 3s, "u", "four")});
    // The first body ends and forces a reconnect; the second stays open, so the loop remains
    // connected until the stop.
    RumbleSite site({stream({{sse(history) + sse(live), 0ms, {}}}, false),
                     stream({{sse(again) + sse(later), 0ms, {}}}, true)});

    auto state = create_rumble_chat_state(f.clock.now());
    // The lambda captures one state, so both connections share the start time and the ids already
    // seen.
    ChatConnection connection = [state](ChatSink sink) {
        return run_rumble_chat_connection(kChatId, "rumble/4242", std::move(sink), state);
    };
    auto loop = f.start(run_chat_reconnect_loop(f.loop_setup("rumble/4242"), connection));
    // The first body ends: "chat connection closed", then the loop's 1 s back-off.
    ASSERT_TRUE(test::eventually(
        [&] { return f.kinds() == "connected,msg,disconnected" && f.clock.sleepers() == 1; }));
    f.clock.advance(1s);
    ASSERT_TRUE(test::eventually([&] {
        return test::message_ids(f.lines()) == std::vector<std::string>{"m2", "m4"};
    }));
    f.stop();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    loop.get();
    // The init history is 10 minutes "old" by the local clock and is dropped; live messages
    // are kept, and nothing is written twice.
    EXPECT_EQ(f.kinds(), "connected,msg,disconnected,connected,msg,disconnected");
    const auto lines = f.lines();
    // The written reason is the bare text, without the "error: " that end_text puts before it.
    EXPECT_EQ(std::get<chat::Disconnected>(lines[2]).reason, "chat connection closed");
    EXPECT_EQ(std::get<chat::Disconnected>(lines.back()).reason, "stopped");
}

} // namespace
} // namespace kavre
