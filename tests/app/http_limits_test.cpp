// Hostile answers: bodies past the body limit (compressed bombs, endless bodies), a bomb against
// the whole-request time limit, and redirects that would leak a request to another host.

#include "app/http.hpp"

#include "http_run.hpp"
#include "support/compressed_body.hpp"
#include "support/local_http_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::big_body;
using test::get_request;
using test::LocalHttpServer;
using test::quick_client;
using test::run;
using test::ServedRequest;
using test::ServedResponse;
using Framing = ServedResponse::Framing;

constexpr std::uint64_t kLimit = 1024 * 1024;

ServedResponse encoded(std::string encoding, std::string body)
{
    ServedResponse r = ServedResponse::text(200, std::move(body));
    r.headers.emplace_back("Content-Encoding", std::move(encoding));
    return r;
}

std::string limit_text(const std::string& url, std::uint64_t limit)
{
    return "request or response body error for url (" + url + "): body larger than the limit of " +
           std::to_string(limit) + " bytes";
}

TEST(HttpBodyLimit, StopsBombsAndEndlessBodiesAtTheLimitOnDecodedBytes)
{
    LocalHttpServer server;
    for (const std::string encoding : {"gzip", "br", "zstd"}) {
        // 64 MiB of zeros in a few KiB.
        const std::string bomb = test::compression_bomb(encoding, 64 * kLimit);
        ASSERT_LT(bomb.size(), kLimit / 4);
        server.route("GET", "/bomb/" + encoding,
                     [bomb, encoding](const ServedRequest&) { return encoded(encoding, bomb); });
    }
    for (const auto framing : {Framing::Close, Framing::Chunked}) {
        const std::string path = framing == Framing::Close ? "/endless" : "/endless-chunked";
        server.route("GET", path, [framing](const ServedRequest&) {
            ServedResponse r = ServedResponse::text(200, big_body(64 * 1024));
            r.framing = framing;
            r.endless = true;
            return r;
        });
    }
    const std::string paths[] = {"/bomb/gzip", "/bomb/br", "/bomb/zstd", "/endless",
                                 "/endless-chunked"};

    HttpClientOptions limited;
    limited.body_limit = kLimit;
    const HttpClient client = quick_client(limited);
    const HttpClient unlimited = quick_client();
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const std::string url = server.url(path);
        auto answer = run(client.get(url));
        ASSERT_FALSE(answer) << answer->body.size();
        EXPECT_EQ(answer.error().full_text(), limit_text(url, kLimit));
        EXPECT_TRUE(exceeded_body_limit(answer.error()));
        EXPECT_EQ(answer.error().head().kind, ErrorKind::Http);

        // A request's own limit overrides the client's, for downloads too: the sink never sees
        // more than the limit.
        HttpRequest request = get_request(url);
        request.body_limit = 4096;
        std::uint64_t streamed = 0;
        auto downloaded = run(unlimited.download(std::move(request), [&](std::string_view piece) {
            streamed += piece.size();
            return Status();
        }));
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().full_text(), limit_text(url, 4096));
        EXPECT_LE(streamed, 4096u);
    }
}

TEST(HttpBodyLimit, BodiesUpToTheLimitArriveWholeAndNoLimitIsTheDefault)
{
    LocalHttpServer server;
    const std::string body = big_body(static_cast<std::size_t>(kLimit));
    server.route("GET", "/exact", [&](const ServedRequest&) {
        return encoded("gzip", test::compress_body("gzip", body));
    });
    HttpClientOptions limited;
    limited.body_limit = kLimit;
    auto exact = run(quick_client(limited).get(server.url("/exact")));
    ASSERT_TRUE(exact) << exact.error().full_text();
    EXPECT_EQ(exact->body, body);

    HttpRequest smaller = get_request(server.url("/exact"));
    smaller.body_limit = kLimit - 1;
    auto refused = run(quick_client(limited).send(smaller));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), limit_text(server.url("/exact"), kLimit - 1));

    EXPECT_EQ(HttpClientOptions{}.body_limit, std::nullopt);
    auto whole = run(quick_client().get(server.url("/exact")));
    ASSERT_TRUE(whole) << whole.error().full_text();
    EXPECT_EQ(whole->body.size(), body.size());
    EXPECT_FALSE(exceeded_body_limit(box_http_error("connection reset")));
}

TEST(HttpBodyLimit, TheWholeRequestLimitHoldsWhileABombDecodes)
{
    LocalHttpServer server;
    // 64 GiB of zeros: far more than decodes within the limit, in about 1 MB of zstd frames.
    const std::string bomb = test::compression_bomb("zstd", std::uint64_t{64} << 30);
    server.route("GET", "/bomb", [&](const ServedRequest&) { return encoded("zstd", bomb); });
    HttpClientOptions options;
    options.total_timeout = 500ms;
    std::uint64_t streamed = 0;
    auto answer = run(quick_client(options).download(get_request(server.url("/bomb")),
                                                     [&](std::string_view piece) {
                                                         streamed += piece.size();
                                                         return Status();
                                                     }),
                      8s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().full_text(), "request or response body error for url (" +
                                              server.url("/bomb") + "): operation timed out");
    EXPECT_GT(streamed, 0u);
}

} // namespace
} // namespace kavre
