#include "platforms/address.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

TEST(WebAddress, WritesTheNormalisedForm)
{
    struct Case {
        std::string_view in, href;
    };
    constexpr Case kCases[] = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"  https://example.com/a b\t\n  ", "https://example.com/a%20b"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c"},
        {"https://example.com/a/%2E%2e/b", "https://example.com/b"},
        {"https://example.com\\a\\b", "https://example.com/a/b"},
        {"https:example.com", "https://example.com/"},
        {"https://user:p%40ss@example.com/", "https://user:p%40ss@example.com/"},
        {"https://example.com/é?q=é#é", "https://example.com/%C3%A9?q=%C3%A9#%C3%A9"},
        {"https://example.com/?a='b'", "https://example.com/?a=%27b%27"},
        {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
        {"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"foo://Host/a/../b", "foo://Host/b"},
        {"file:///tmp/a b", "file:///tmp/a%20b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        auto url = parse_web_address(c.in);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
    }
}

TEST(WebAddress, RefusesWhatBrowsersRefuse)
{
    constexpr std::string_view kCases[] = {
        "",
        "example.com/path",
        "//example.com",
        "1http://x",
        "https://",
        "https://exa mple.com/",
        "https://example.com:99999/",
        "https://example.com:8o/",
        "http://[::1/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://256.1.1.1/",
        "https://ex%00ample.com/",
        "https://user@/x",
    };
    for (auto in : kCases) {
        SCOPED_TRACE(in);
        EXPECT_FALSE(parse_web_address(in));
    }
}

TEST(WebAddress, GivesHostPathSegmentsAndFormDecodedQuery)
{
    auto url =
        parse_web_address("https://www.Example.com//live/x%20y/?v=a+b&t=1%3A30&&flag&v=2#t=9");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "www.example.com");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"live", "x%20y"}));
    EXPECT_EQ(url->query_pairs(),
              (QueryPairs{{"v", "a b"}, {"t", "1:30"}, {"flag", ""}, {"v", "2"}}));
    EXPECT_EQ(url->fragment, "t=9");

    auto opaque = parse_web_address("mailto:x");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->has_host());
    EXPECT_TRUE(opaque->path_segments().empty());

    EXPECT_EQ(parse_form_data("a=%ZZ&b=%E2%82%AC&c=%FF"),
              (QueryPairs{{"a", "%ZZ"}, {"b", "€"}, {"c", "\xEF\xBF\xBD"}}));
}

TEST(Redaction, HidesUserInfoAndQueryOfEveryAddress)
{
    struct Case {
        std::string_view in, out;
    };
    constexpr Case kCases[] = {
        {"https://u:p@host/x?token=1#f", "https://***@host/x?***#f"},
        {"https://host/path", "https://host/path"},
        {"error sending request for url (https://host/x?sig=abc): connection refused",
         "error sending request for url (https://host/x?***): connection refused"},
        {"HTTP status client error (403 Forbidden) for url (http://a:b@127.0.0.1:9/x?y=1)",
         "HTTP status client error (403 Forbidden) for url (http://***@127.0.0.1:9/x?***)"},
        {"two: https://a/?1 and hls://b/c?2.", "two: https://a/?*** and hls://b/c?***."},
        {"no address here?really", "no address here?really"},
        {"://nothing", "://nothing"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(redact_addresses(c.in), c.out);
    }
    EXPECT_EQ(redact_address("https://example.com/live?sig=1"), "https://example.com/live?***");
}

TEST(WebAddress, ResolvesReferencesAgainstABase)
{
    const auto base = parse_web_address("https://u:p@h.example:8443/vod/v/index.m3u8?t=1#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        std::string_view reference;
        std::optional<std::string> href;
    };
    const Case cases[] = {
        {"seg0.ts", "https://u:p@h.example:8443/vod/v/seg0.ts"},
        {"../keys/k.bin?x=2", "https://u:p@h.example:8443/vod/keys/k.bin?x=2"},
        {"../../../../a", "https://u:p@h.example:8443/a"},
        {"/root.ts", "https://u:p@h.example:8443/root.ts"},
        {"//cdn.example/s.ts", "https://cdn.example/s.ts"},
        {"\\\\cdn.example\\s.ts", "https://cdn.example/s.ts"},
        {"?q=2", "https://u:p@h.example:8443/vod/v/index.m3u8?q=2"},
        {"#g", "https://u:p@h.example:8443/vod/v/index.m3u8?t=1#g"},
        {"", "https://u:p@h.example:8443/vod/v/index.m3u8?t=1"},
        {"  seg 1.ts\n", "https://u:p@h.example:8443/vod/v/seg%201.ts"},
        {"HTTP://Other.example/x", "http://other.example/x"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"//[bad", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = resolve_web_address(*base, c.reference);
        EXPECT_EQ(got ? std::optional<std::string>(got->href()) : std::nullopt, c.href)
            << c.reference;
    }
    const auto opaque = parse_web_address("mailto:x@example.com");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(resolve_web_address(*opaque, "a.ts"), std::nullopt);
}

} // namespace
} // namespace kavre
