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

// 1 MiB, or 1048576 bytes. The tests below use it as the client's limit and derive the bomb's size
// and the off-by-one case from it.
constexpr std::uint64_t kLimit = 1024 * 1024;

// Only adds the header: the body has to be compressed already, in the encoding named, or the
// client couldn't decode it.
ServedResponse encoded(std::string encoding, std::string body)
{
    ServedResponse r = ServedResponse::text(200, std::move(body));
    r.headers.emplace_back("Content-Encoding", std::move(encoding));
    return r;
}

// The expected text names the limit that was in force, so a comparison with it also shows whether
// the client's or the request's own limit stopped the body.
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
        // The compressed body is under 256 KiB, a quarter of the limit. A limit on the bytes
        // received would never stop it, so stopping shows that decoded bytes are counted.
        ASSERT_LT(bomb.size(), kLimit / 4);
        // The handler keeps its own copies, since both strings end with this round of the loop
        // while the server answers later.
        server.route("GET", "/bomb/" + encoding,
                     [bomb, encoding](const ServedRequest&) { return encoded(encoding, bomb); });
    }
    // An endless body has no size to refuse in advance, so the limit can only take effect while
    // the body is being read.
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
    // This client has no limit of its own, so the 4096 in the second half of the loop can come
    // only from the request.
    const HttpClient unlimited = quick_client();
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const std::string url = server.url(path);
        auto answer = run(client.get(url));
        ASSERT_FALSE(answer) << answer->body.size();
        EXPECT_EQ(answer.error().full_text(), limit_text(url, kLimit));
        // Callers can recognize this failure without comparing its text.
        EXPECT_TRUE(exceeded_body_limit(answer.error()));
        EXPECT_EQ(answer.error().head().kind, ErrorKind::Http);

        // A request's own limit overrides the client's, for downloads too: the sink never sees
        // more than the limit.
        HttpRequest request = get_request(url);
        request.body_limit = 4096;
        std::uint64_t streamed = 0;
        // The sink always reports success, so it is never the reason the download ends.
        auto downloaded = run(unlimited.download(std::move(request), [&](std::string_view piece) {
            streamed += piece.size();
            return Status();
        }));
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error().full_text(), limit_text(url, 4096));
        // Holds for a piece that crosses the limit as well: nothing past byte 4096 may reach the
        // sink, even though the download fails afterwards.
        EXPECT_LE(streamed, 4096u);
    }
}

TEST(HttpBodyLimit, BodiesUpToTheLimitArriveWholeAndNoLimitIsTheDefault)
{
    LocalHttpServer server;
    // Exactly as long as the limit once decoded, so one byte decides between the two results
    // below: 1048576 passes a limit of 1048576 and fails one of 1048575.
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
    // The client's limit would let this body through, so the refusal comes from the request's
    // smaller one.
    auto refused = run(quick_client(limited).send(smaller));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), limit_text(server.url("/exact"), kLimit - 1));

    EXPECT_EQ(HttpClientOptions{}.body_limit, std::nullopt);
    auto whole = run(quick_client().get(server.url("/exact")));
    ASSERT_TRUE(whole) << whole.error().full_text();
    EXPECT_EQ(whole->body.size(), body.size());
    // Another HTTP error must not be taken for a body that was too large.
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
    // No body limit is set, so only the 500 ms can end this. The 8 s given to run leave ample room
    // beyond the client's own limit.
    auto answer = run(quick_client(options).download(get_request(server.url("/bomb")),
                                                     [&](std::string_view piece) {
                                                         streamed += piece.size();
                                                         return Status();
                                                     }),
                      8s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().full_text(), "request or response body error for url (" +
                                              server.url("/bomb") + "): operation timed out");
    // Some decoded bytes arrived before the time ran out, so the limit took effect during the body
    // and not while connecting or waiting for the head.
    EXPECT_GT(streamed, 0u);
}

// Two servers that count as two hosts: one addressed as 127.0.0.1, the other as localhost.
std::string other_host_url(const LocalHttpServer& server, std::string_view path)
{
    return "http://localhost:" + std::to_string(server.port()) + std::string(path);
}

TEST(HttpRedirects, AnotherHostGetsNeitherTheSiteHeadersNorTheBody)
{
    LocalHttpServer first;
    LocalHttpServer other;
    first.route("GET", "/login", [](const ServedRequest&) {
        return ServedResponse::text(200, "in").header("Set-Cookie", "session=abc; Path=/");
    });
    first.route("*", "/echo", [](const ServedRequest& r) {
        return ServedResponse::text(200, r.method + " " + r.body);
    });
    // Answers with the method and body as they arrived, so "landed GET " with nothing after the
    // space shows that a POST became a GET and lost its body.
    other.route("*", "/land", [](const ServedRequest& r) {
        return ServedResponse::text(200, "landed " + r.method + " " + r.body);
    });
    const std::string land = other_host_url(other, "/land");
    first.route("*", "/away-302",
                [&](const ServedRequest&) { return ServedResponse::redirect(302, land); });
    first.route("*", "/away-303",
                [&](const ServedRequest&) { return ServedResponse::redirect(303, land); });
    first.route("*", "/away-307",
                [&](const ServedRequest&) { return ServedResponse::redirect(307, land); });
    first.route("*", "/away-308",
                [&](const ServedRequest&) { return ServedResponse::redirect(308, land); });
    first.route("*", "/here-307",
                [](const ServedRequest&) { return ServedResponse::redirect(307, "/echo"); });

    const HttpClient client = quick_client();
    // Puts the session cookie into the client's store before the redirects, so there is a stored
    // cookie besides the manual one that the other host must not get.
    ASSERT_TRUE(run(client.get(first.url("/login"))));
    // Only a POST gets a body. The PUT case below is therefore refused for its method alone, with
    // nothing in its body to protect.
    auto request = [&](std::string method, std::string path) {
        HttpRequest r = get_request(first.url(path));
        r.method = std::move(method);
        if (r.method == "POST")
            r.body = "secret=1";
        r.headers = {{"Client-ID", "kimne78"}, {"Cookie", "manual=1"}, {"Accept", "text/plain"}};
        return r;
    };

    struct Case {
        std::string method, path;
        std::string answer; // the body of the answer, or the error's cause when refused
        bool refused = false;
    };
    // A 302 or 303 turns a POST into a GET, which may go on without its body. A 307 or 308 keeps
    // the method, and so does a 302 for a PUT, so those are refused at another host. A GET passes
    // with any of them.
    const Case kCases[] = {
        {"GET", "/away-302", "landed GET "},
        {"POST", "/away-302", "landed GET "},
        {"POST", "/away-303", "landed GET "},
        {"GET", "/away-307", "landed GET "},
        {"POST", "/away-307", "redirect of a POST to another host refused", true},
        {"POST", "/away-308", "redirect of a POST to another host refused", true},
        {"PUT", "/away-302", "redirect of a PUT to another host refused", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The other server's list of requests grows over all the cases, so each case compares with
        // the count it started from.
        const std::size_t before = other.requests().size();
        auto answer = run(client.send(request(c.method, c.path)));
        if (c.refused) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().full_text(),
                      "error following redirect for url (" + first.url(c.path) + "): " + c.answer);
            EXPECT_EQ(other.requests().size(), before); // nothing reached the other host
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().full_text();
        EXPECT_EQ(answer->body, c.answer);
        EXPECT_EQ(answer->final_url, land);
        const auto seen = other.requests();
        ASSERT_EQ(seen.size(), before + 1);
        // The site's own headers are dropped on the way to another host, while general ones such
        // as Accept and User-Agent still go along.
        EXPECT_EQ(seen.back().header("Client-ID"), std::nullopt);
        EXPECT_EQ(seen.back().header("Cookie"), std::nullopt);
        EXPECT_EQ(seen.back().body, "");
        EXPECT_EQ(seen.back().header("Accept"), "text/plain");
        EXPECT_EQ(seen.back().header("User-Agent"), "Kavre/0.3.0-beta.1");
    }

    // On the same host a 307 keeps the method, the body and the headers, cookies included.
    auto kept = run(client.send(request("POST", "/here-307")));
    ASSERT_TRUE(kept) << kept.error().full_text();
    EXPECT_EQ(kept->body, "POST secret=1");
    const auto echo = first.requests().back();
    EXPECT_EQ(echo.path, "/echo");
    EXPECT_EQ(echo.header("Client-ID"), "kimne78");
    // Joins all Cookie headers, so the check holds whether the manual and the stored cookie arrive
    // in one header or in two.
    std::string cookies;
    for (const auto& [name, value] : echo.headers)
        if (name == "Cookie")
            cookies += value + ";";
    EXPECT_NE(cookies.find("manual=1"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("session=abc"), std::string::npos) << cookies;

    // A cookie set by a redirect reaches the next hop on its host.
    first.route("GET", "/set-and-go", [](const ServedRequest&) {
        return ServedResponse::redirect(302, "/echo").header("Set-Cookie", "late=1; Path=/");
    });
    ASSERT_TRUE(run(client.get(first.url("/set-and-go"))));
    // Without a Cookie header the search runs on an empty string and finds nothing, so a lost
    // cookie fails the check.
    EXPECT_NE(first.requests().back().header("Cookie").value_or("").find("late=1"),
              std::string::npos);
}

TEST(HttpRedirects, RefusesLocationsThatAreNotWebAddressesAndKeepsTheTimeLimitAcrossHops)
{
    LocalHttpServer server;
    server.route("GET", "/ftp", [](const ServedRequest&) {
        return ServedResponse::redirect(302, "ftp://127.0.0.1/file");
    });
    server.route("GET", "/file", [](const ServedRequest&) {
        return ServedResponse::redirect(301, "file:///etc/passwd");
    });
    for (const std::string path : {"/ftp", "/file"}) {
        SCOPED_TRACE(path);
        auto answer = run(quick_client().get(server.url(path)));
        ASSERT_FALSE(answer);
        // The error names the address that sent the redirect, not the one it pointed to.
        EXPECT_EQ(answer.error().full_text(),
                  "error following redirect for url (" + server.url(path) +
                      "): redirect to a scheme other than http or https");
    }

    // Each hop answers after 200 ms: the third can't finish within 500 ms in all.
    for (int n = 0; n < 3; ++n) {
        // A chain from /slow/0 over /slow/1 to /slow/2. The answers are due at about 200, 400 and
        // 600 ms, so a limit started anew for each hop would never be reached, while one for the
        // whole request ends it at 500.
        server.route("GET", "/slow/" + std::to_string(n), [n](const ServedRequest&) {
            ServedResponse r =
                n == 2 ? ServedResponse::text(200, "late")
                       : ServedResponse::redirect(302, "/slow/" + std::to_string(n + 1));
            r.head_delay = 200ms;
            return r;
        });
    }
    HttpClientOptions options;
    options.total_timeout = 500ms;
    auto slow = run(quick_client(options).get(server.url("/slow/0")));
    ASSERT_FALSE(slow);
    // The error gives the address first asked for, although the time runs out at a later hop.
    EXPECT_EQ(slow.error().full_text(),
              "error sending request for url (" + server.url("/slow/0") + "): operation timed out");
}

} // namespace
} // namespace kavre
