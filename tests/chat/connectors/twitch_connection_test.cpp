#include "chat/connectors/twitch.hpp"

#include "chat/connectors/idle_frame_cap.hpp"
#include "chat/connectors/twitch_irc.hpp"
#include "support/chat_capture_fixture.hpp"
#include "support/chat_flood_check.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::ScriptedWsServer;
namespace fs = std::filesystem;

const fs::path kBenchmark = fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "twitch-irc" / "benchmark.txt";

std::string outcome_text(const Result<ConnectionEnd>& outcome)
{
    return connection_end_reason(outcome);
}

class TwitchConnectionTest : public ::testing::Test {
protected:
    std::future<Result<ConnectionEnd>> start(const ScriptedWsServer& server,
                                             std::string channel = "chan")
    {
        address_.emplace("KAVRE_TWITCH_CHAT", server.url("/"));
        return test::start_task(capture_.runtime.executor(),
                                run_twitch_chat_connection(std::move(channel), capture_.sink()));
    }
    std::string finish(std::future<Result<ConnectionEnd>>& future)
    {
        auto outcome = test::result_within(future);
        return outcome ? outcome_text(*outcome) : "did not end";
    }

    test::NoProxyEnv no_proxy_;
    std::optional<test::ScopedEnv> address_;
    test::CaptureFixture capture_{Platform::Twitch};
};

TEST_F(TwitchConnectionTest, LogsInJoinsAndWritesEveryMessageOfARealChannel)
{
    // The replay leaves out RECONNECT lines, which would end the connection half-way.
    test::TempDir dir;
    std::string kept;
    std::size_t privmsgs = 0;
    std::istringstream in(test::read_text(kBenchmark));
    for (std::string line; std::getline(in, line);) {
        auto msg = parse_irc_line(line);
        if (msg && msg->command() == "RECONNECT")
            continue;
        if (msg && msg->command() == "PRIVMSG" && msg->param_count() > 0)
            ++privmsgs;
        kept += line + "\n";
    }
    test::write_text(dir / "replay.txt", kept);
    ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, {"op": "join_echo"},
        {"op": "send", "frames": [":other!other@other.tmi.twitch.tv JOIN #chan\r\n"]},
        {"op": "send_lines", "path": ")" +
                            (dir / "replay.txt").string() + R"(", "per_frame": 7},
        {"op": "send", "frames": ["PING :p1\r\nPING a b :c d\r\nPING\r\n"]},
        {"op": "expect_text", "text": "PONG :c d"}, {"op": "expect"},
        {"op": "close", "code": 4000, "reason": "bye"}]]})"};
    auto future = start(server);
    EXPECT_EQ(finish(future), "chat connection closed by Twitch");
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));
    const auto frames = server.received(0);
    ASSERT_GE(frames.size(), 7u);
    EXPECT_EQ(frames[0], "CAP REQ :twitch.tv/tags twitch.tv/commands");
    EXPECT_EQ(frames[1], "PASS SCHMOOPIIE");
    ASSERT_EQ(frames[2].rfind("NICK justinfan", 0), 0u);
    const int number = std::stoi(frames[2].substr(14));
    EXPECT_GE(number, 10000);
    EXPECT_LE(number, 89999);
    EXPECT_EQ(frames[3], "JOIN #chan");
    const std::vector<std::string> pongs(frames.end() - 3, frames.end());
    EXPECT_EQ(pongs, (std::vector<std::string>{"PONG :p1", "PONG :c d", "PONG :tmi.twitch.tv"}));

    EXPECT_EQ(capture_.lines_of<chat::Connected>().size(), 1u);
    EXPECT_EQ(capture_.lines_of<chat::Message>().size(), privmsgs);
    EXPECT_EQ(capture_.status->messages.load(), privmsgs);
    EXPECT_NE(
        capture_.log.text().find("chat twitch/chan as " + frames[2].substr(5) + ": connected"),
        std::string::npos);
    EXPECT_NE(capture_.log.text().find("chat #chan: notice: "), std::string::npos);
}

TEST_F(TwitchConnectionTest, ReconnectsWhenAskedInTheMiddleOfAFrame)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4},
        {"op": "send", "frames": [":a!a@a PRIVMSG #chan :one\r\n:tmi.twitch.tv RECONNECT\r\n:a!a@a PRIVMSG #chan :two\r\n"]},
        {"op": "silent"}]]})"};
    auto future = start(server);
    EXPECT_EQ(finish(future), "server asked us to reconnect");
    const auto messages = capture_.lines_of<chat::Message>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "one");
    // Not joined: no Connected line, messages still written.
    EXPECT_TRUE(capture_.lines_of<chat::Connected>().empty());
}

TEST_F(TwitchConnectionTest, EndsByTheServer)
{
    struct Case {
        std::string_view step;
        std::string_view reason;
    };
    const Case cases[] = {
        {R"({"op": "drop"})", "chat connection closed"},
        {R"({"op": "send_big", "size": 1048577})", "chat connection error: "},
        {R"({"op": "send_fragments", "first": "x", "empty": 5000})",
         "chat connection error: too many frames in one WebSocket message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, )" +
                                std::string(c.step) + R"(, {"op": "silent"}]]})"};
        auto future = start(server);
        EXPECT_EQ(finish(future).rfind(c.reason, 0), 0u);
    }
}

// Whatever the server asks to have echoed, no line goes out with a CR or LF of its own: such a
// PING ends the connection instead of being answered.
TEST_F(TwitchConnectionTest, SendsNoLineBreakTheServerAskedFor)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, {"op": "join_echo"},
        {"op": "send", "frames": ["PING :a\rJOIN #injected\r\n"]}, {"op": "silent"}]]})"};
    auto future = start(server);
    EXPECT_EQ(finish(future), "refused to send a line break");
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));
    const auto frames = server.received(0);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3], "JOIN #chan");
}

TEST_F(TwitchConnectionTest, RefusesAChannelThatIsNoTwitchName)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "silent"}]]})"};
    for (const std::string& bad :
         std::vector<std::string>{"", "a b", "chan\r\nPRIVMSG #x :y", std::string(26, 'a'), "ä"}) {
        auto future = start(server, bad);
        EXPECT_EQ(finish(future), "not a Twitch channel name");
    }
    EXPECT_FALSE(server.wait_for(test::WsRecord::Kind::Open, 0, 100ms));
}

// The ticker looks every 30 s: more than 75 s without any frame ends the connection, and each
// tick before that sends a keep-alive. The clock moves only while the connection waits for its
// next tick, so each tick sees exactly the time it is due at.
TEST_F(TwitchConnectionTest, EndsAfterSilenceAtTheRightTick)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, {"op": "join_echo"},
        {"op": "wait_signal", "name": "talk"},
        {"op": "send", "frames": [":a!a@a PRIVMSG #chan :still here\r\n"]},
        {"op": "silent"}]]})"};
    const auto start_time = capture_.clock.steady_now();
    const auto tick = [&](int n) { return start_time + n * 30s; };
    auto future = start(server);
    ASSERT_TRUE(test::eventually([&] { return capture_.status->connected.load(); }));
    ASSERT_TRUE(test::asleep_until(capture_.clock, tick(1)));
    capture_.clock.advance(15s); // no tick yet; the next frame comes at 15 s
    server.signal("talk");
    ASSERT_TRUE(test::eventually([&] { return capture_.status->messages.load() == 1; }));
    for (int ping = 1; ping <= 3; ++ping) { // ticks at 30, 60 and 90 (75 s exactly)
        ASSERT_TRUE(test::asleep_until(capture_.clock, tick(ping)));
        capture_.clock.advance(ping == 1 ? 15s : 30s);
        ASSERT_TRUE(server.wait_for_frames(4 + static_cast<std::size_t>(ping)));
        EXPECT_EQ(server.received(0).back(), "PING :kavre");
    }
    // Waiting for the tick at 120 s, so still running after the one at 90 s.
    ASSERT_TRUE(test::asleep_until(capture_.clock, tick(4)));
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    capture_.clock.advance(30s); // tick at 120: 105 s
    EXPECT_EQ(finish(future), "chat stopped responding");
}

// Only a line is heard: empty frames, white space and pings at 15 s leave the silence counted
// from the JOIN echo, so the tick at 90 s ends the connection (a line at 15 s would carry it to
// 120 s).
TEST_F(TwitchConnectionTest, FramesWithoutALineAreNotHeard)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, {"op": "join_echo"},
        {"op": "wait_signal", "name": "talk"},
        {"op": "send_empty", "count": 5}, {"op": "send_empty", "count": 5, "kind": "ping"},
        {"op": "send", "frames": [" ", "\r\n", "\t\r\n \r\n"]}, {"op": "binary", "data": "x"},
        {"op": "ping", "data": "read", "await_pong": true}, {"op": "silent"}]]})"};
    const auto start_time = capture_.clock.steady_now();
    const auto tick = [&](int n) { return start_time + n * 30s; };
    auto future = start(server);
    ASSERT_TRUE(test::eventually([&] { return capture_.status->connected.load(); }));
    ASSERT_TRUE(test::asleep_until(capture_.clock, tick(1)));
    capture_.clock.advance(15s);
    server.signal("talk");
    // The socket has read every frame; the connection handles them before it sleeps again.
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Pong, 0));
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(test::asleep_until(capture_.clock, tick(n)));
        capture_.clock.advance(n == 1 ? 15s : 30s);
    }
    ASSERT_TRUE(test::asleep_until(capture_.clock, tick(3)));
    capture_.clock.advance(30s); // tick at 90: 90 s since the JOIN echo
    EXPECT_EQ(finish(future), "chat stopped responding");
}

// Every frame that brings out no chat line counts, whatever it holds: 300 of them within a second
// are let be, and a chat line among them counts for nothing; the 301st ends the connection. The
// clock stands still, so every frame falls within the same second.
TEST_F(TwitchConnectionTest, EndsPastThreeHundredFramesWithoutAChatLineInASecond)
{
    const std::string_view kinds[] = {
        R"("text": " ")",
        R"("text": "\r\n")",
        R"("binary": "x")",
        R"("text": ":tmi.twitch.tv USERSTATE #chan\r\n")",
    };
    std::uint64_t messages = 0;
    for (const auto kind : kinds) {
        SCOPED_TRACE(kind);
        const auto many = [&](int count) {
            return R"({"op": "send_many", "count": )" + std::to_string(count) + ", " +
                   std::string(kind) + "}";
        };
        ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, )" + many(300) +
                                R"(, {"op": "send", "frames": [":a!a@a PRIVMSG #chan :hi\r\n"]},
            {"op": "wait_signal", "name": "more"}, )" +
                                many(1) + R"(, {"op": "silent"}]]})"};
        auto future = start(server);
        ++messages;
        ASSERT_TRUE(test::eventually([&] { return capture_.status->messages.load() == messages; }));
        EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout);
        server.signal("more");
        EXPECT_EQ(finish(future), kIdleFrameFloodText);
    }
}

TEST_F(TwitchConnectionTest, StopsWithACloseFrame)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect", "count": 4}, {"op": "join_echo"},
        {"op": "silent"}]]})"};
    auto future = start(server);
    ASSERT_TRUE(test::eventually([&] { return capture_.status->connected.load(); }));
    capture_.stop();
    EXPECT_EQ(finish(future), "stopped");
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));
    EXPECT_EQ(server.records().back().close_code, 1005);
}

// A whole capture: the reconnect loop runs the connection, RECONNECT reconnects at once with a
// new nick, and the stop ends it; the file reads back with a Disconnected line for each end.
TEST_F(TwitchConnectionTest, RunsInsideTheReconnectLoop)
{
    ScriptedWsServer server{R"({"connections": [
        [{"op": "expect", "count": 4}, {"op": "join_echo"},
         {"op": "send", "frames": [":a!a@a PRIVMSG #chan :first\r\n:tmi.twitch.tv RECONNECT\r\n"]},
         {"op": "silent"}],
        [{"op": "expect", "count": 4}, {"op": "join_echo"},
         {"op": "send", "frames": ["@id=2 :b!b@b PRIVMSG #chan :second\r\n"]}, {"op": "silent"}]]})"};
    address_.emplace("KAVRE_TWITCH_CHAT", server.url("/"));
    ChatConnection connection = [](ChatSink sink) {
        return run_twitch_chat_connection("chan", std::move(sink));
    };
    auto future = test::start_task(
        capture_.runtime.executor(), [](ChatLoopSetup setup, ChatConnection c) -> Task<bool> {
            co_await run_chat_reconnect_loop(std::move(setup), std::move(c));
            co_return true;
        }(capture_.loop_setup("twitch/chan"), connection));
    ASSERT_TRUE(test::eventually([&] { return capture_.status->messages.load() == 2; }));
    capture_.stop();
    EXPECT_EQ(test::result_within(future), true);
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 1));
    EXPECT_NE(server.received(0)[2], server.received(1)[2]); // a new nick
    EXPECT_EQ(capture_.kinds(), "connected,msg,disconnected,connected,msg,disconnected");
    const auto ends = capture_.lines_of<chat::Disconnected>();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].reason, "server asked us to reconnect");
    EXPECT_EQ(ends[1].reason, "stopped");
}

// A server that sends one-space frames as fast as it can: the connection ends within the cap, the
// loop logs it once and waits its back-off (1 s after a first short connection) on the clock
// before it connects again.
TEST_F(TwitchConnectionTest, AFloodOfFramesWithoutALineEndsTheConnectionAndTheLoopWaits)
{
    ScriptedWsServer server{R"({"connections": [
        [{"op": "expect", "count": 4}, {"op": "join_echo"},
         {"op": "send_many", "count": 100000, "text": " "}, {"op": "silent"}],
        [{"op": "expect", "count": 4}, {"op": "join_echo"}, {"op": "silent"}]]})"};
    address_.emplace("KAVRE_TWITCH_CHAT", server.url("/"));
    ChatConnection connection = [](ChatSink sink) {
        return run_twitch_chat_connection("chan", std::move(sink));
    };
    test::expect_flood_ends_and_loop_waits(capture_, server, std::move(connection), "twitch/chan");
}

} // namespace
} // namespace kavre
