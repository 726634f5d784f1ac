/*
 * Sends real requests from the sites' shared HTTP client to a local server and checks its limits:
 * cookies per client, plain HTTP only for overridden origins, the body size cap and the total
 * timeout. Each test registers its routes, sends through get(), then looks at the response or
 * error and at the requests the server recorded. The timeout test runs in real time and takes
 * about 15 seconds.
 */
#include "platforms/site_client.hpp"

#include "platforms/site_fixtures.hpp"
#include "support/local_http_server.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::ServedRequest;
using test::ServedResponse;

class SiteClientTest : public ::testing::Test {
protected:
    // overridden defaults to true because the local server speaks plain HTTP, which is refused
    // otherwise. As in the probe tests, a coroutine that didn't finish turns into an ordinary
    // error.
    Result<HttpResponse> get(const HttpClient& c, std::string url, bool overridden = true)
    {
        HttpRequest request;
        request.url = std::move(url);
        auto result =
            test::run_result(rt.executor(), send_site_request(c, std::move(request), overridden));
        if (!result)
            return box_text_error("the request didn't finish");
        return std::move(*result);
    }

    // Declared before the runtime and so destroyed after it: the server is still there while the
    // runtime shuts down.
    test::LocalHttpServer server;
    Runtime rt{2};
};

TEST_F(SiteClientTest, NamesItselfAndKeepsCookiesPerClient)
{
    server.route("GET", "/set", [](const ServedRequest&) {
        return ServedResponse::text(200, "ok").header("Set-Cookie", "session=abc; Path=/");
    });
    server.route("GET", "/check",
                 [](const ServedRequest&) { return ServedResponse::text(200, "ok"); });
    const HttpClient first = build_site_http_client();
    const HttpClient second = build_site_http_client();
    ASSERT_TRUE(get(first, server.url("/set")));
    ASSERT_TRUE(get(HttpClient(first), server.url("/check"))); // a copy shares the store
    ASSERT_TRUE(get(second, server.url("/check")));

    auto requests = server.requests();
    // get() blocks until its answer is in, so the recorded order is the call order: /set, then
    // /check from the copy, then /check from the second client.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Kavre/0.3.0-beta.1");
    EXPECT_EQ(requests[1].header("Cookie"), "session=abc");
    EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);

    EXPECT_EQ(first.options().connect_timeout, 8s);
    EXPECT_EQ(first.options().total_timeout, 15s);
}

TEST_F(SiteClientTest, OnlyOverriddenOriginsMayUsePlainHttp)
{
    server.route("GET", "/x", [](const ServedRequest&) { return ServedResponse::text(200, "ok"); });
    const HttpClient client = build_site_http_client();
    // false marks the origin as not overridden, so the http address is refused before sending. The
    // error may name the address but not its query.
    auto refused = get(client, server.url("/x?token=1"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().head().kind, ErrorKind::Url);
    EXPECT_EQ(refused.error().full_text().find("token=1"), std::string::npos);
    // These go out with overridden left at true: an override admits plain HTTP, but neither
    // another scheme nor an address without a host.
    for (std::string_view address : {"/v2/channels/x", "file:///etc/passwd", "ftp://x/y"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(get(client, std::string(address)));
    }
    // Has to come before the next line, which sends the first request that gets through.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(get(client, server.url("/x")));

    {
        test::ScopedEnv unset("KAVRE_RUMBLE_WEB", std::nullopt);
        EXPECT_EQ(rumble_web_origin().address, "https://rumble.com");
        EXPECT_FALSE(rumble_web_origin().overridden);
    }
    // Nothing connects to this address; only the origin read from the variable is compared.
    test::ScopedEnv set("KAVRE_RUMBLE_WEB", "http://127.0.0.1:1");
    EXPECT_EQ(rumble_web_origin().address, "http://127.0.0.1:1");
    EXPECT_TRUE(rumble_web_origin().overridden);
}

// Site answers are capped at 16 MiB decoded: an endless answer ends with the user's sentence
// over the HTTP body error, which the classifiers still find.
TEST_F(SiteClientTest, EndlessAnswerIsTooLargeFromItsHost)
{
    server.route("GET", "/endless", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, std::string(256 * 1024, 'x'));
        // Chunked framing announces no total length, so the client can find the excess only by
        // counting what arrives: 64 times 256 KiB is the 16 MiB limit.
        r.framing = ServedResponse::Framing::Chunked;
        r.endless = true;
        return r;
    });
    // Exactly at the limit, which still has to pass: only a larger body is an error.
    server.route("GET", "/full", [](const ServedRequest&) {
        return ServedResponse::text(200, std::string(kSiteBodyLimit, 'x'));
    });
    const HttpClient client = build_site_http_client();
    EXPECT_EQ(client.options().body_limit, 16u * 1024 * 1024);
    auto endless = get(client, server.url("/endless"));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().short_text(), "answer too large from 127.0.0.1");
    EXPECT_EQ(endless.error().full_text(),
              "answer too large from 127.0.0.1: request or response body error for url (" +
                  server.url("/endless") + "): body larger than the limit of 16777216 bytes");
    // Link 0 is the sentence for the user, and link 1 is the HTTP error it was put over.
    EXPECT_EQ(endless.error().links()[1].kind, ErrorKind::Http);
    EXPECT_TRUE(exceeded_body_limit(endless.error()));

    auto full = get(client, server.url("/full"));
    ASSERT_TRUE(full) << full.error().full_text();
    EXPECT_EQ(full->body.size(), kSiteBodyLimit);
}

// The whole request, body included, is limited to 15 s: a body that stalls after its first
// bytes fails as timed out although the head came at once.
TEST_F(SiteClientTest, StalledBodyFailsAfterFifteenSeconds)
{
    server.route("GET", "/stall", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, std::string(4096, 'x'));
        r.stall_after = 100;
        // Far longer than the 15 s limit, so the client's own timeout is what ends the request.
        r.stall_for = 40s;
        return r;
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = get(build_site_http_client(), server.url("/stall"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full_text().find("timed out"), std::string::npos)
        << result.error().full_text();
    // The lower bound rules out an early failure, such as the 8 s connect limit, and the upper one
    // a wait for the whole 40 s stall.
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 19s);
}

} // namespace
} // namespace kavre
