#include "chat/connectors/chat_socket.hpp"

#include "support/chat_capture_fixture.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::RawProxy;
using test::ScriptedWsServer;

// Opens, sends one text frame, and describes every frame until the last one.
Task<std::vector<std::string>> talk(ChatSocketRequest request, const Clock* clock)
{
    auto opened = co_await open_chat_socket(std::move(request), *clock);
    if (!opened)
        co_return std::vector<std::string>{"failed: " + opened.error().full_text()};
    ChatSocket socket = std::move(opened).value();
    std::string hello = "hello";
    if (auto sent = co_await socket.send_text(std::move(hello)); !sent)
        co_return std::vector<std::string>{"send failed: " + sent.error().full_text()};
    std::vector<std::string> seen;
    for (;;) {
        ChatFrame frame = co_await socket.receive();
        switch (frame.kind) {
        case ChatFrame::Kind::Text:
            seen.push_back("text " + frame.data.substr(0, 40));
            continue;
        case ChatFrame::Kind::Binary:
            seen.push_back("binary " + frame.data);
            continue;
        case ChatFrame::Kind::Ping:
            seen.push_back("ping " + frame.data);
            continue;
        case ChatFrame::Kind::Pong:
            seen.push_back("pong " + frame.data);
            continue;
        case ChatFrame::Kind::Close:
            seen.push_back("close " + frame.data);
            break;
        case ChatFrame::Kind::End:
            seen.push_back("end");
            break;
        case ChatFrame::Kind::Error:
            seen.push_back("error " + frame.data);
            break;
        }
        break;
    }
    co_return seen;
}

constexpr std::string_view kGreeting = R"({"connections": [[
    {"op": "expect"}, {"op": "send", "frames": ["hi"]}, {"op": "ping", "data": "p"},
    {"op": "pong", "data": "q"}, {"op": "binary", "data": "b"},
    {"op": "close", "code": 4000, "reason": "bye"}]]})";

const std::vector<std::string> kGreeted = {"text hi", "ping p", "pong q", "binary b", "close bye"};

class ChatSocketTest : public ::testing::Test {
protected:
    std::vector<std::string> run(ChatSocketRequest request)
    {
        auto future = test::start_task(runtime_.executor(), talk(std::move(request), &clock_));
        auto result = test::result_within(future);
        return result.value_or(std::vector<std::string>{"timed out"});
    }
    std::future<std::vector<std::string>> start(ChatSocketRequest request)
    {
        return test::start_task(runtime_.executor(), talk(std::move(request), &clock_));
    }
    static ChatSocketRequest request_for(std::string url, bool plain = false)
    {
        ChatSocketRequest r;
        r.url = std::move(url);
        r.allow_plain = plain;
        r.timeout_message = "couldn't reach Twitch chat";
        r.refusal = ProxyRefusal::NamesStatusLine;
        return r;
    }

    test::NoProxyEnv no_proxy_;
    ManualClock clock_;
    Runtime runtime_{2};
};

TEST_F(ChatSocketTest, SpeaksPlainWebSocketOnlyWhenAllowed)
{
    ScriptedWsServer server{std::string(kGreeting)};
    EXPECT_EQ(run(request_for(server.url(), true)), kGreeted);
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));
    EXPECT_EQ(server.received(0), std::vector<std::string>{"hello"});

    auto refused = run(request_for(server.url(), false));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "failed: chat sockets go over wss only: " + server.url());
}

TEST_F(ChatSocketTest, RefusesAnUnknownCertificateUntilItsAuthorityIsGiven)
{
    auto certs = test::make_test_certificates();
    ASSERT_TRUE(certs);
    ScriptedWsServer server{std::string(kGreeting), certs.get()};
    {
        test::ScopedEnv file{"SSL_CERT_FILE", std::nullopt};
        auto refused = run(request_for(server.url()));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].find("failed: tls error: certificate verify failed"),
                  std::string::npos)
            << refused[0];
    }
    test::ScopedEnv file{"SSL_CERT_FILE", certs->ca.string()};
    EXPECT_EQ(run(request_for(server.url())), kGreeted);
    // The certificate names localhost and 127.0.0.1, not this host.
    auto port = std::to_string(server.port());
    auto wrong_name = run(request_for("wss://localhost.localdomain:" + port + "/chat"));
    ASSERT_EQ(wrong_name.size(), 1u);
    EXPECT_EQ(wrong_name[0].rfind("failed: ", 0), 0u) << wrong_name[0];
    EXPECT_EQ(run(request_for("wss://127.0.0.1:" + port + "/chat")), kGreeted);
}

TEST_F(ChatSocketTest, TunnelsTlsThroughAConnectProxy)
{
    auto certs = test::make_test_certificates();
    ASSERT_TRUE(certs);
    test::ScopedEnv file{"SSL_CERT_FILE", certs->ca.string()};
    ScriptedWsServer server{std::string(kGreeting), certs.get()};
    const std::string target = "localhost:" + std::to_string(server.port());
    {
        test::ConnectProxy proxy{{server.port()}};
        test::ScopedEnv env{
            "HTTPS_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()) + "/ignored"};
        EXPECT_EQ(run(request_for(server.url())), kGreeted);
        // The proxy notes each CONNECT before it answers; the note reaches the test through a
        // pipe of its own.
        ASSERT_TRUE(test::eventually([&] { return !proxy.connects().empty(); }));
        EXPECT_EQ(proxy.connects(), std::vector<std::string>{target + " tunnel"});
    }
    // A proxy that lets other ports through only refuses this one.
    test::ConnectProxy strict{{static_cast<std::uint16_t>(server.port() == 443 ? 444 : 443)}};
    test::ScopedEnv env{"https_proxy", "127.0.0.1:" + std::to_string(strict.port())};
    EXPECT_EQ(run(request_for(server.url())),
              std::vector<std::string>{"failed: proxy refused: HTTP/1.1 403 Forbidden"});
    ASSERT_TRUE(test::eventually([&] { return !strict.connects().empty(); }));
    EXPECT_EQ(strict.connects(), std::vector<std::string>{target + " refused"});
}

TEST_F(ChatSocketTest, JudgesWhatTheProxyAnswers)
{
    ScriptedWsServer server{std::string(kGreeting)};
    auto through = [&](RawProxy::Mode mode, ProxyRefusal refusal) {
        RawProxy proxy{mode, server.port()};
        test::ScopedEnv env{"ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())};
        auto request = request_for(server.url(), true);
        request.refusal = refusal;
        auto seen = run(std::move(request));
        if (!proxy.requests().empty()) {
            EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                                               " HTTP/1.1\r\nHost: " + "127.0.0.1:" +
                                               std::to_string(server.port()) + "\r\n\r\n");
        }
        return seen;
    };
    EXPECT_EQ(through(RawProxy::Mode::MaxHead, ProxyRefusal::NamesStatusLine), kGreeted);
    EXPECT_EQ(through(RawProxy::Mode::LongHead, ProxyRefusal::NamesStatusLine),
              std::vector<std::string>{"failed: proxy closed the connection"});
    EXPECT_EQ(through(RawProxy::Mode::Refuse, ProxyRefusal::Plain),
              std::vector<std::string>{"failed: proxy refused"});
    EXPECT_EQ(through(RawProxy::Mode::Refuse, ProxyRefusal::NamesStatusLine),
              std::vector<std::string>{"failed: proxy refused: HTTP/1.1 403 Filtered"});
    // The bytes right after the head reach the WebSocket handshake, which refuses them.
    auto junk = through(RawProxy::Mode::BytesAfterHead, ProxyRefusal::Plain);
    ASSERT_EQ(junk.size(), 1u);
    EXPECT_EQ(junk[0].rfind("failed: websocket handshake: ", 0), 0u) << junk[0];
}

TEST_F(ChatSocketTest, GivesUpAfterFifteenSecondsOfASilentProxy)
{
    RawProxy proxy{RawProxy::Mode::Silent, 9};
    test::ScopedEnv env{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())};
    auto future = start(request_for("wss://irc-ws.chat.twitch.tv:443"));
    ASSERT_TRUE(test::eventually([&] { return !proxy.requests().empty(); }));
    clock_.advance(14s);
    EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    clock_.advance(1s);
    auto seen = test::result_within(future);
    EXPECT_EQ(seen, std::vector<std::string>{"failed: couldn't reach Twitch chat"});
    EXPECT_EQ(proxy.requests()[0], "CONNECT irc-ws.chat.twitch.tv:443 HTTP/1.1\r\n"
                                   "Host: irc-ws.chat.twitch.tv:443\r\n\r\n");
}

// A message may have 1 MiB and 4,096 frames; empty continuation frames cost no bytes, so only
// the frame count ends a message that would otherwise never end.
TEST_F(ChatSocketTest, EndsOnOversizedMessagesAndDroppedConnections)
{
    struct Case {
        std::string step;
        std::vector<std::string> seen;
    };
    const std::vector<std::string> dropped_after_x = {"text x", "end"};
    const Case cases[] = {
        {R"({"op": "send_big", "size": 1048577})",
         {"error The WebSocket message exceeded the locally configured limit"}},
        {R"({"op": "send_big", "size": 1048576}, {"op": "drop"})",
         {"text " + std::string(40, 'x'), "end"}},
        // "x", then the empty ones, then the empty final frame.
        {R"({"op": "send_fragments", "first": "x", "empty": 4094}, {"op": "drop"})",
         dropped_after_x},
        {R"({"op": "send_fragments", "first": "x", "empty": 4095})",
         {"error too many frames in one WebSocket message"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ScriptedWsServer server{R"({"connections": [[{"op": "expect"}, )" + c.step +
                                R"(, {"op": "silent"}]]})"};
        EXPECT_EQ(run(request_for(server.url(), true)), c.seen);
    }
}

// Whole empty frames, or pings, as fast as the server can send them: each passes every size
// limit, so the socket ends once more than 300 of them came within a second. A few of them are
// nothing to end a socket for.
TEST_F(ChatSocketTest, EndsAFloodOfEmptyFramesOrPings)
{
    for (const char* kind : {"text", "ping"}) {
        SCOPED_TRACE(kind);
        ScriptedWsServer server{std::string(R"({"connections": [[{"op": "expect"}, )") +
                                R"({"op": "send_empty", "count": 100000, "kind": ")" + kind +
                                R"("}, {"op": "silent"}]]})"};
        const auto seen = run(request_for(server.url(), true));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "error too many empty WebSocket frames in one second");
        EXPECT_LE(seen.size(), 302u); // the 301st counts as the 302nd begins
    }
    ScriptedWsServer server{R"({"connections": [[{"op": "expect"},
        {"op": "send_empty", "count": 20}, {"op": "send_empty", "count": 20, "kind": "ping"},
        {"op": "send", "frames": ["x"]}, {"op": "close", "code": 4000, "reason": "bye"}]]})"};
    const auto seen = run(request_for(server.url(), true));
    ASSERT_EQ(seen.size(), 42u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[40], "text x");
    EXPECT_EQ(seen[41], "close bye");
}

// Every text frame is one line: a CR or LF can only have come from outside, so the text is
// refused whole and nothing of it goes out.
TEST_F(ChatSocketTest, RefusesToSendALineBreak)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "expect_text", "text": "last"}]]})"};
    auto sending = [](ChatSocketRequest request, const Clock* clock) -> Task<std::string> {
        auto opened = co_await open_chat_socket(std::move(request), *clock);
        if (!opened)
            co_return "failed: " + opened.error().full_text();
        ChatSocket socket = std::move(opened).value();
        std::string said;
        for (std::string text : {"PONG :a\rJOIN #injected", "a\nb", "\r\n", "last"}) {
            auto sent = co_await socket.send_text(text);
            said += sent ? "sent; " : sent.error().full_text() + "; ";
        }
        const bool within = co_await socket.send_text_within("x\ny", *clock, 5s);
        co_return said + (within ? "sent" : "not sent");
    };
    auto future =
        test::start_task(runtime_.executor(), sending(request_for(server.url(), true), &clock_));
    EXPECT_EQ(test::result_within(future),
              "refused to send a line break; refused to send a line break; "
              "refused to send a line break; sent; not sent");
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));
    EXPECT_EQ(server.received(0), std::vector<std::string>{"last"});
}

TEST_F(ChatSocketTest, ClosesWithAnEmptyCloseFrame)
{
    ScriptedWsServer server{R"({"connections": [[{"op": "silent"}]]})"};
    auto closing = [](ChatSocketRequest request, const Clock* clock) -> Task<bool> {
        auto opened = co_await open_chat_socket(std::move(request), *clock);
        if (!opened)
            co_return false;
        ChatSocket socket = std::move(opened).value();
        co_return co_await socket.close();
    };
    auto future =
        test::start_task(runtime_.executor(), closing(request_for(server.url(), true), &clock_));
    EXPECT_EQ(test::result_within(future), true);
    ASSERT_TRUE(server.wait_for(test::WsRecord::Kind::Closed, 0));
    for (const auto& r : server.records()) {
        if (r.kind == test::WsRecord::Kind::Closed) {
            EXPECT_EQ(r.close_code, 1005); // no status code
        }
    }
}

} // namespace
} // namespace kavre
