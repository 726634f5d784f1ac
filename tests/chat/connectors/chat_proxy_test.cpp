#include "chat/connectors/chat_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kavre {
namespace {

TEST(ChatProxy, ReadsOneVariableValue)
{
    struct Case {
        std::string_view value;
        std::optional<ChatProxy> proxy;
    };
    const Case cases[] = {
        {"http://user:secret@proxy.example:3128/some/path", ChatProxy{"proxy.example", 3128}},
        {"proxy.example", ChatProxy{"proxy.example", 80}},
        {"proxy.example:+8080", ChatProxy{"proxy.example", 8080}},
        {"proxy.example:65535", ChatProxy{"proxy.example", 65535}},
        {"proxy.example:65536", std::nullopt},
        {"proxy.example:-1", std::nullopt},
        {"proxy.example:", std::nullopt},
        {"proxy.example:+", std::nullopt},
        {"proxy.example:80x", std::nullopt},
        {"HTTP://proxy.example:3128", std::nullopt},
        {"https://proxy.example:3128", std::nullopt},
        {"socks5://proxy.example:1080", std::nullopt},
        {"http://[::1]:3128", ChatProxy{"::1", 3128}},
        {"[::1]", ChatProxy{"::1", 80}},
        {"[::1]x", std::nullopt},
        {"http://a@b@host:1", ChatProxy{"host", 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_chat_proxy_value(c.value), c.proxy);
    }
}

TEST(ChatProxy, TakesTheFirstUsableVariableAndOnlyIt)
{
    std::map<std::string, std::string> env;
    auto reader = [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end())
            return std::nullopt;
        return it->second;
    };
    EXPECT_EQ(find_chat_proxy(reader), std::nullopt);

    env = {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "all.example:1"}};
    EXPECT_EQ(find_chat_proxy(reader), (ChatProxy{"all.example", 1}));

    env = {{"HTTPS_PROXY", ""}, {"https_proxy", "lower.example:2"}, {"ALL_PROXY", "all:1"}};
    EXPECT_EQ(find_chat_proxy(reader), (ChatProxy{"lower.example", 2}));

    // An unusable value means no proxy; the later variables are not tried.
    env = {{"HTTPS_PROXY", "bad.example:"}, {"ALL_PROXY", "all.example:1"}};
    EXPECT_EQ(find_chat_proxy(reader), std::nullopt);

    env = {{"HTTPS_PROXY", "\xff\xfe"}, {"all_proxy", "last.example:9"}};
    EXPECT_EQ(find_chat_proxy(reader), (ChatProxy{"last.example", 9}));
}

TEST(ChatProxy, WritesTheTunnelRequest)
{
    EXPECT_EQ(proxy_connect_request("irc-ws.chat.twitch.tv", 443),
              "CONNECT irc-ws.chat.twitch.tv:443 HTTP/1.1\r\n"
              "Host: irc-ws.chat.twitch.tv:443\r\n\r\n");
    EXPECT_EQ(proxy_connect_request("[::1]", 8443),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
}

TEST(ChatProxy, GathersAHeadOfAtMost8193Bytes)
{
    auto feed = [](const std::string& bytes) {
        ProxyHeadReader reader;
        for (char c : bytes) {
            auto step = reader.push(c);
            if (step != ProxyHeadReader::Step::More)
                return step;
        }
        return ProxyHeadReader::Step::More;
    };
    auto head_of = [](std::size_t size) {
        std::string head = "HTTP/1.1 200 OK\r\nX: ";
        head += std::string(size - head.size() - 4, 'a');
        return head + "\r\n\r\n";
    };
    EXPECT_EQ(feed(head_of(8193)), ProxyHeadReader::Step::Done);
    EXPECT_EQ(feed(head_of(8194)), ProxyHeadReader::Step::TooLong);
    EXPECT_EQ(feed("HTTP/1.1 200 OK\r\n"), ProxyHeadReader::Step::More);
}

TEST(ChatProxy, JudgesTheAnswerByItsStatusCode)
{
    EXPECT_TRUE(judge_proxy_answer("HTTP/1.1 200 Connection established\r\n\r\n",
                                   ProxyRefusal::NamesStatusLine));
    EXPECT_TRUE(judge_proxy_answer("HTTP/1.0 200\r\n\r\n", ProxyRefusal::Plain));
    EXPECT_TRUE(judge_proxy_answer("  HTTP/1.1\t 200 whatever\r\n\r\n", ProxyRefusal::Plain));

    auto refused = judge_proxy_answer("HTTP/1.1 403 Filtered\r\nVia: x\r\n\r\n",
                                      ProxyRefusal::NamesStatusLine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "proxy refused: HTTP/1.1 403 Filtered");
    auto plain = judge_proxy_answer("HTTP/1.1 2000 OK\r\n\r\n", ProxyRefusal::Plain);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().full_text(), "proxy refused");
    auto odd = judge_proxy_answer("\xff 407 x\r\n\r\n", ProxyRefusal::NamesStatusLine);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().full_text(), "proxy refused: \xEF\xBF\xBD 407 x");
}

} // namespace
} // namespace kavre
