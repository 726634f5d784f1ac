/*
 * Runs the Kick chat connection against two local servers and checks the frames it sends, the
 * lines it captures and the reason it ends with. An HTTP server answers the lookup and the guest
 * token; a WebSocket server plays a JSON script. A test builds the script, points the lookup at
 * that server, starts the task and reads the reason through a future. Ticks, silence and token
 * refreshes follow a manual clock, so they happen when the test thread moves it. Clock and
 * counters last as long as the fixture, so tests with several connections count on from the
 * previous one.
 */
#include "chat/connectors/kick.hpp"

#include "chat/connectors/idle_frame_cap.hpp"
#include "support/chat_capture_fixture.hpp"
#include "support/chat_flood_check.hpp"
#include "support/local_http_server.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::ScriptedWsServer;
namespace fs = std::filesystem;

// The 7 is the channel id that start() passes. The leading "/api" belongs to the base address set
// in api_env_, so the paths and that variable have to change together.
constexpr std::string_view kLookupPath = "/api/v1/realtime/channels/7/chat/connection";
constexpr std::string_view kTokenPath = "/api/v1/realtime/auth/connection";

std::string publication(std::string_view event, const Json& data)
{
    // A Json object passed as `data` is nested as an object, while a string stays a JSON string
    // with its quotes escaped. A call with a raw string literal therefore sends the payload as
    // JSON text inside a string. dump() adds no line breaks, so one publication is one line and
    // callers can join several with "\n".
    return Json{
        {"push",
         {{"channel", "chatrooms.9.v2"}, {"pub", {{"data", {{"event", event}, {"data", data}}}}}}}}
        .dump();
}

// A JSON string holding a script of steps for ws_script_server.py.
std::string send_step(const std::vector<std::string>& frames)
{
    // dump() escapes quotes and line breaks, so a frame made of several lines stays one entry of
    // "frames" and reaches the client as one frame.
    return Json{{"op", "send"}, {"frames", frames}}.dump();
}

// Member order matters: api_env_ takes its value from api_, so it has to be declared after it.
// capture_ comes last and is thus destroyed first, while the HTTP server and the environment
// variables are still in place.
class KickConnectionTest : public ::testing::Test {
protected:
    KickConnectionTest()
    {
        // Tokens are numbered from tok-1 in the order of the requests, so a frame holding tok-2
        // proves that a second request was made and its answer used.
        api_.route("POST", std::string(kTokenPath), [this](const test::ServedRequest&) {
            const int n = ++tokens_;
            return test::ServedResponse::text(
                200, R"({"data":{"token":"tok-)" + std::to_string(n) + R"("}})",
                "application/json");
        });
    }

    void serve_lookup(std::string answer, int status = 200)
    {
        // Tests call this again for the same path within one test and count on the newest answer
        // being the one served. The lambda keeps its own copy of the answer, since it outlives
        // this call.
        api_.route("POST", std::string(kLookupPath), [answer, status](const test::ServedRequest&) {
            return test::ServedResponse::text(status, answer, "application/json");
        });
    }
    void point_at(const ScriptedWsServer& server)
    {
        // The first entry is the one that must be usable; the second, of another provider, shows
        // that further offers do no harm. The reverse order is a failure case in
        // FailsOnUnusableApiAnswers.
        serve_lookup(R"({"data":{"connections":[{"provider":"centrifugo","credentials":{"url":")" +
                     server.url("/connection/websocket") + R"("}},{"provider":"other"}]}})");
    }
    std::future<Result<ConnectionEnd>> start()
    {
        // The lookup must be set up before this call, as the task may ask for it at once. The 7
        // ends up in the lookup path and the 9 in the channel name "chatrooms.9.v2".
        return test::start_task(capture_.runtime.executor(),
                                run_kick_chat_connection("kick/chan", capture_.sink(), 7, 9));
    }
    std::string finish(std::future<Result<ConnectionEnd>>& future)
    {
        // Waits up to 20 s of real time, whatever the manual clock says. On a timeout the test has
        // already failed, and the returned text just makes the comparison in the caller readable.
        auto outcome = test::result_within(future);
        return outcome ? connection_end_reason(*outcome) : "did not end";
    }

    test::NoProxyEnv no_proxy_;
    test::LocalHttpServer api_;
    test::ScopedEnv api_env_{"KAVRE_KICK_API", api_.url("/api")};
    std::atomic<int> tokens_{0};
    test::CaptureFixture capture_{Platform::Kick};
};

// One long conversation on a single connection: connect, subscribe, answer a "{}" with "{}", take
// publications, refresh the token twice and end on an error reply. The server's script and the
// clock steps below have to be changed in step with one another.
TEST_F(KickConnectionTest, SubscribesWritesPublicationsAndRefreshesTheToken)
{
    const fs::path webhooks = fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "kick-webhooks";
    std::vector<std::string> publications;
    // Starts at 1 for the publication that shares a frame with the connect reply. With the 12
    // webhook files that kick_events_test.cpp counts in this folder, the total comes to 1 + 2 * 12
    // = 25.
    std::size_t expected_messages = 1;
    for (const auto& entry : fs::directory_iterator(webhooks)) {
        if (entry.path().extension() != ".json")
            continue;
        // The last two arguments make a broken file throw and let the files contain comments.
        const Json data = Json::parse(test::read_text(entry.path()), nullptr, true, true);
        // Once as an object, once as JSON text inside a string, with blank lines and CR LF.
        publications.push_back(publication("App\\Events\\ChatMessageEvent", data) + "\r\n\n" +
                               publication("ChatMessageEvent", data.dump()) + "\n");
        expected_messages += 2;
    }
    const std::string first_frame =
        R"({"id":1,"connect":{"client":"c","expires":true,"ttl":121}})"
        "\n" +
        publication("ChatMessageEvent", R"({"id":"first","content":"h\u00e9 [emote:3:wave]"})");
    // After the publications come frames that must not end the connection: a push whose data is no
    // object, an array, plain text, a reply with the id 2.0 and a push with empty data. The two
    // signals let the test choose the clock time of the later "{}" frames. The final error has the
    // id 5, though the last command sent had 4, and still ends the connection.
    const std::string script =
        R"({"connections": [[{"op": "expect"}, )" + send_step({first_frame}) +
        R"(, {"op": "expect"}, )" + send_step({R"({"id":2,"subscribe":{}})", "{}"}) +
        R"(, {"op": "expect_text", "text": "{}"}, )" + send_step(publications) +
        R"(, {"op": "send", "frames": ["{\"push\":{\"pub\":{\"data\":\"x\"}}}", "[1]", "not json",
              "{\"id\":2.0,\"other\":1}", "{\"push\":{\"pub\":{\"data\":{}}}}"]},
            {"op": "ping", "data": "keep"},
            {"op": "expect"}, )" +
        send_step({R"({"id":3,"refresh":{"expires":true,"ttl":200}})"
                   "\n" +
                   publication("ChatMessageEvent", R"({"content":"more"})")}) +
        R"(,
            {"op": "wait_signal", "name": "p1"}, {"op": "send", "frames": ["{}"]},
            {"op": "wait_signal", "name": "p2"}, {"op": "send", "frames": ["{}"]},
            {"op": "expect_text", "text": "{}"}, {"op": "expect_text", "text": "{}"},
            {"op": "expect"},
            {"op": "send", "frames": ["{\"id\":5,\"error\":{\"code\":3,\"message\":\"bad thing\"}}"]},
            {"op": "silent"}]]})";
    ScriptedWsServer server{script};
    point_at(server);
    auto future = start();

    // Connect reply and a publication in one frame: subscribe first, then the line.
    ASSERT_TRUE(test::eventually([&] { return capture_.status->connected.load(); }));
    // Waiting for the exact count before touching the clock makes sure the publications were
    // handled at time 0, so the first refresh is the next thing the client sends.
    ASSERT_TRUE(
        test::eventually([&] { return capture_.status->messages.load() == expected_messages; }));
    // The ttl of 121 s puts the refresh 31 s ahead: the tick at 40 s sends it.
    test::advance_when_asleep(capture_.clock, 40s);
    // The four frames are connect, subscribe, the answer to "{}" and the refresh. The ttl of 121 s
    // and the 31 s below it differ by 90 s; the same margin turns the next ttl of 200 s into 110
    // s, and 40 + 110 gives the 150 s expected later.
    ASSERT_TRUE(server.wait_for_frames(4));
    EXPECT_EQ(server.received(0)[3], R"({"id":3,"refresh":{"token":"tok-2"}})");
    ASSERT_TRUE(test::eventually(
        [&] { return capture_.status->messages.load() == expected_messages + 1; }));
    // The refresh reply's ttl of 200 s brings the next one to 150 s, not 2440 s.
    test::advance_when_asleep(capture_.clock, 50s);
    // The clock is at 90 s and the last line was heard at 40 s. Without this "{}" the silence
    // would reach 100 s at the next step and end the connection. Waiting for the fifth frame
    // proves that the line was heard before the clock moves on.
    server.signal("p1");
    ASSERT_TRUE(server.wait_for_frames(5));
    test::advance_when_asleep(capture_.clock, 50s);
    server.signal("p2");
    ASSERT_TRUE(server.wait_for_frames(6));
    // Brings the clock from 140 s to 150 s, where the second refresh is due; the seventh frame is
    // that refresh.
    test::advance_when_asleep(capture_.clock, 10s);
    ASSERT_TRUE(server.wait_for_frames(7));
    EXPECT_EQ(server.received(0)[6], R"({"id":4,"refresh":{"token":"tok-3"}})");
    EXPECT_EQ(finish(future), "Kick chat said: bad thing");
    // The frames and records are copied after the close has been recorded, so nothing is still
    // being added to them.
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));

    const auto frames = server.received(0);
    // Key order is part of these comparisons: the JSON library sorts object keys, so "connect"
    // stands before "id".
    EXPECT_EQ(frames[0], R"({"connect":{"name":"js","token":"tok-1"},"id":1})");
    EXPECT_EQ(frames[1], R"({"id":2,"subscribe":{"channel":"chatrooms.9.v2"}})");
    EXPECT_EQ(frames[2], "{}");
    const auto records = server.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].text, "/connection/websocket");
    EXPECT_NE(records[0].headers.find(R"(["Origin", "https://kick.com"])"), std::string::npos);

    const auto requests = api_.requests();
    // One lookup plus three token requests: one for the connect command and one for each refresh.
    ASSERT_EQ(requests.size(), 4u);
    const Json lookup = Json::parse(requests[0].body);
    // The test can't know the client id beforehand, so it takes it from the lookup body and then
    // demands the same id in the token requests.
    const std::string client_id = lookup["client"]["id"];
    EXPECT_EQ(client_id.size(), 36u);
    EXPECT_EQ(
        requests[0].body,
        R"({"capabilities":{"accepted_providers":[{"provider":"centrifugo"}]},"client":{"id":")" +
            client_id + R"(","type":"web"}})");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(requests[i].body, R"({"client_id":")" + client_id + R"("})");

    const auto messages = capture_.lines_of<chat::Message>();
    ASSERT_EQ(messages.size(), expected_messages + 1);
    EXPECT_EQ(messages[0].text, "h\xC3\xA9 wave");
    EXPECT_EQ(messages[0].emotes.size(), 1u);
    // A publication whose "data" is empty reaches the parser with the empty name: an Event.
    EXPECT_EQ(capture_.lines_of<chat::Event>().size(), 1u);
    EXPECT_EQ(capture_.lines_of<chat::Connected>().size(), 1u);
    // Guest tokens must stay out of the log, and the common start "tok-" covers the three handed
    // out here.
    EXPECT_EQ(capture_.log.text().find("tok-"), std::string::npos);
}

TEST_F(KickConnectionTest, EndsOnCloseSilenceAndStop)
{
    struct Case {
        std::string_view steps;
        std::string_view reason;
        bool by_clock;
    };
    // The reason Kick gives is put in brackets, which stay empty when the close frame has none. A
    // connection dropped without a close frame gets a different text.
    const Case cases[] = {
        {R"({"op": "close", "code": 4000, "reason": "bye"})", "chat closed by Kick (bye)", false},
        {R"({"op": "close", "code": 1000})", "chat closed by Kick ()", false},
        {R"({"op": "drop"})", "chat connection closed", false},
        // WebSocket pings are no sign of life here; 55 s of no text are tolerated, 60 are not.
        {R"({"op": "ping"}, {"op": "silent"})", "chat stopped responding", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        ScriptedWsServer server{R"({"connections": [[{"op": "expect"}, )" +
                                send_step({R"({"id":1,"connect":{}})"}) +
                                R"(, {"op": "expect"}, )" + std::string(c.steps) + "]]}"};
        point_at(server);
        // The ticker looks every 10 s from the connect command on; the clock moves only while
        // the connection waits for a tick.
        const auto start_time = capture_.clock.steady_now();
        auto future = start();
        if (!server.wait_for_frames(2)) {
            // finish() does more than supply text: it waits for the task to end, so that a failed
            // case doesn't normally run on into the next one.
            ADD_FAILURE() << "the server saw " << server.records().size()
                          << " records, API requests " << api_.requests().size()
                          << "; the connection ended with: " << finish(future);
            continue;
        }
        if (c.by_clock) {
            // The first tick must be set before the clock moves. Advancing earlier would shift the
            // ticks, and the 55 s and 60 s below would no longer fall where the case needs them.
            ASSERT_TRUE(test::asleep_until(capture_.clock, start_time + 10s));
            capture_.clock.advance(55s);
            // The ticks up to 50 s have looked at 55 s of silence and let it be.
            ASSERT_TRUE(test::asleep_until(capture_.clock, start_time + 60s));
            // A wait of 0 s just looks at the state. It is no race, because the connection is
            // known to be asleep until the tick at 60 s.
            EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
            capture_.clock.advance(5s);
        }
        EXPECT_EQ(finish(future), c.reason);
    }

    // This server doesn't answer the connect command, so the stop arrives while the connection
    // still waits for that reply.
    ScriptedWsServer quiet{R"({"connections": [[{"op": "silent"}]]})"};
    point_at(quiet);
    auto future = start();
    ASSERT_TRUE(quiet.wait_for_frames(1));
    capture_.stop();
    EXPECT_EQ(finish(future), "stopped");
    ASSERT_TRUE(quiet.wait_for(test::WsRecord::Kind::Closed, 0));
}

// Only a line is heard: white space, blank lines and a binary frame at 10 s leave the silence
// counted from the connect reply, so the tick at 60 s ends the connection (a line at 10 s would
// carry it to the tick at 70 s).
TEST_F(KickConnectionTest, FramesWithoutALineAreNotHeard)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect"}, )" +
                            send_step({R"({"id":1,"connect":{}})"}) + R"(, {"op": "expect"},
        {"op": "wait_signal", "name": "talk"},
        {"op": "send", "frames": [" ", "\r\n", "\n\t\r\n"]}, {"op": "binary", "data": "x"},
        {"op": "ping", "data": "read", "await_pong": true}, {"op": "silent"}]]})"};
    point_at(server);
    const auto start_time = capture_.clock.steady_now();
    auto future = start();
    ASSERT_TRUE(server.wait_for_frames(2));
    ASSERT_TRUE(test::asleep_until(capture_.clock, start_time + 10s));
    capture_.clock.advance(10s);
    server.signal("talk");
    // The socket has read every frame; the connection handles them before it sleeps again.
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Pong, 0));
    // Moves one tick at a time: for n = 2 the connection sleeps until 20 s and the clock goes
    // there from 10 s, and after n = 5 it stands at 50 s. The connection survives that tick, with
    // 50 s of silence.
    for (int n = 2; n <= 5; ++n) {
        ASSERT_TRUE(test::asleep_until(capture_.clock, start_time + n * 10s));
        capture_.clock.advance(10s);
    }
    ASSERT_TRUE(test::asleep_until(capture_.clock, start_time + 60s));
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    capture_.clock.advance(10s);
    EXPECT_EQ(finish(future), "chat stopped responding");
}

// Every frame that brings out no chat line counts, whatever it holds: 300 of them within a second
// are let be, and a chat line among them counts for nothing; the 301st ends the connection. The
// clock stands still, so every frame falls within the same second.
TEST_F(KickConnectionTest, EndsPastThreeHundredFramesWithoutAChatLineInASecond)
{
    // Each entry is the key and value that complete a "send_many" step. The last two are valid
    // JSON but hold no chat line, so they count as the blank and binary ones do.
    const std::string_view kinds[] = {
        R"("text": " ")",   R"("text": "\r\n")",       R"("binary": "x")",
        R"("text": "[1]")", R"("text": "{\"id\":7}")",
    };
    const std::string chat = publication("ChatMessageEvent", R"({"content":"hi"})");
    std::uint64_t messages = 0;
    for (const auto kind : kinds) {
        SCOPED_TRACE(kind);
        const auto many = [&](int count) {
            return R"({"op": "send_many", "count": )" + std::to_string(count) + ", " +
                   std::string(kind) + "}";
        };
        ScriptedWsServer server{R"({"connections": [[{"op": "expect"}, )" + many(300) + ", " +
                                send_step({chat}) + R"(, {"op": "wait_signal", "name": "more"}, )" +
                                many(1) + R"(, {"op": "silent"}]]})"};
        point_at(server);
        auto future = start();
        // The capture is shared by the five connections, so the total grows by one with each kind.
        // The frame count has to start afresh, though: with the clock standing still, a
        // carried-over 300 would end the next connection at its first frame.
        ++messages;
        // The chat line was sent after the 300 frames, so its arrival shows that they have been
        // handled.
        ASSERT_TRUE(test::eventually([&] { return capture_.status->messages.load() == messages; }));
        EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);
        server.signal("more");
        EXPECT_EQ(finish(future), kIdleFrameFloodText);
    }
}

TEST_F(KickConnectionTest, FailsOnUnusableApiAnswers)
{
    struct Case {
        std::string answer;
        int status;
        std::string reason;
    };
    const Case cases[] = {
        {R"({"data":{"connections":[]}})", 200,
         "Kick offered a chat connection we don't know (null)"},
        {R"({"data":{"connections":[{"provider":"other"},{"provider":"centrifugo"}]}})", 200,
         R"(Kick offered a chat connection we don't know ("other"))"},
        {R"({"data":{"connections":[{"provider":"centrifugo","credentials":{}}]}})", 200,
         "Kick didn't say where chat is"},
        {R"({"data":{"connections":[{"provider":"centrifugo","credentials":{"url":"https://x/"}}]}})",
         200, "chat sockets go over wss only: https://x/"},
        {"{}", 503,
         "HTTP status server error (503 Service Unavailable) for url (" +
             api_.url(std::string(kLookupPath)) + ")"},
        {"<html>", 200, "error decoding response body for url ("},
    };
    // These cases fail before a socket is opened, so no WebSocket server is needed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        serve_lookup(c.answer, c.status);
        auto future = start();
        // Compares the start of the text, because the decoding error goes on with an address and
        // details that the table leaves out.
        EXPECT_EQ(finish(future).rfind(c.reason, 0), 0u);
    }
    ScriptedWsServer server{R"({"connections": [[{"op": "silent"}]]})"};
    point_at(server);
    // Takes the place of the fixture's token route. The token is a number here, and a number isn't
    // accepted as a token.
    api_.route("POST", std::string(kTokenPath), [](const test::ServedRequest&) {
        return test::ServedResponse::text(200, R"({"data":{"token":5}})", "application/json");
    });
    auto future = start();
    EXPECT_EQ(finish(future), "Kick didn't give a guest token");
}

TEST_F(KickConnectionTest, RunsInsideTheReconnectLoop)
{
    ScriptedWsServer server{
        R"({"connections": [[{"op": "expect"}, )" + send_step({R"({"id":1,"connect":{}})"}) +
        R"(, {"op": "expect"}, )" +
        send_step({R"({"id":2})", publication("ChatMessageEvent", R"({"content":"hi"})")}) +
        R"(, {"op": "silent"}]]})"};
    point_at(server);
    ChatConnection connection = [](ChatSink sink) {
        return run_kick_chat_connection("kick/chan", std::move(sink), 7, 9);
    };
    // The task gives a bool because start_task() and result_within() need a value to pass on.
    // Setup and connection are parameters, not captures: a coroutine keeps its parameters, while
    // the captures would go with the temporary lambda.
    auto future = test::start_task(
        capture_.runtime.executor(), [](ChatLoopSetup setup, ChatConnection c) -> Task<bool> {
            co_await run_chat_reconnect_loop(std::move(setup), std::move(c));
            co_return true;
        }(capture_.loop_setup("kick/chan"), connection));
    // Stopping before the message is in would leave "msg" out of the order checked below.
    ASSERT_TRUE(test::eventually([&] { return capture_.status->messages.load() == 1; }));
    capture_.stop();
    EXPECT_EQ(test::result_within(future), true);
    EXPECT_EQ(capture_.kinds(), "connected,msg,disconnected");
    EXPECT_NE(capture_.log.text().find("chat kick/chan: connected"), std::string::npos);
}

// A server that sends one-byte binary frames as fast as it can: the connection ends within the
// cap, the loop logs it once and waits its back-off (1 s after a first short connection) on the
// clock before it connects again.
TEST_F(KickConnectionTest, AFloodOfFramesWithoutALineEndsTheConnectionAndTheLoopWaits)
{
    const std::string connected = R"({"op": "expect"}, )" +
                                  send_step({R"({"id":1,"connect":{}})"}) +
                                  R"(, {"op": "expect"}, )" + send_step({R"({"id":2})"});
    // The first connection gets 100000 frames, far past the cap of 300. The second goes silent
    // after subscribing, so it stays open as proof of the reconnect.
    ScriptedWsServer server{R"({"connections": [[)" + connected +
                            R"(, {"op": "send_many", "count": 100000, "binary": "x"},
        {"op": "silent"}], [)" +
                            connected + R"(, {"op": "silent"}]]})"};
    point_at(server);
    ChatConnection connection = [](ChatSink sink) {
        return run_kick_chat_connection("kick/chan", std::move(sink), 7, 9);
    };
    test::expect_flood_ends_and_loop_waits(capture_, server, std::move(connection), "kick/chan");
}

} // namespace
} // namespace kavre
