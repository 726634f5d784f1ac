/*
 * Runs HttpClient over real sockets against a LocalHttpServer, and for TLS against an `openssl
 * s_server` child process. A typical test registers routes, builds a client with quick_client,
 * drives one task at a time to its end with run(), then compares the answer or the error's full
 * text with what the server recorded. The handlers shape each ServedResponse (delays, stalls,
 * framing, resets) to provoke one behaviour of the client. Routes must be registered before the
 * request that needs them. The server's counters grow over a whole test, so later checks expect
 * totals, not differences.
 */
#include "app/http.hpp"

#include "app/process.hpp"
#include "app/timeout.hpp"
#include "http_run.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;
using Framing = ServedResponse::Framing;
using test::big_body;
using test::get_request;
using test::quick_client;
using test::run;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer)
{
    LocalHttpServer server;
    server.route("POST", "/echo", [](const ServedRequest& r) {
        return ServedResponse::text(201, "got " + r.body).header("X-Reply", "yes");
    });
    // Called with no body and no headers of its own, to show that nothing of the POST leaks into
    // the next request of the same client.
    server.route("GET", "/plain",
                 [](const ServedRequest&) { return ServedResponse::text(200, "plain"); });
    HttpClient client = quick_client();

    HttpRequest post;
    post.method = "POST";
    // The route is registered as "/echo" alone: the server matches on the path and reports
    // "a=1&b=two" separately as the query.
    post.url = server.url("/echo?a=1&b=two");
    post.headers = {{"X-Test", "42"}, {"Content-Type", "application/json"}};
    post.body = R"({"k":"v"})";
    auto posted = run(client.send(post));
    ASSERT_TRUE(posted) << posted.error().full_text();
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, R"(got {"k":"v"})");
    // Looked up in lower case although the server sent "X-Reply": header names compare without
    // regard to case. An absent header gives nullopt, not an empty string.
    EXPECT_EQ(posted->header("x-reply"), "yes");
    EXPECT_EQ(posted->header("content-type"), "text/plain");
    EXPECT_EQ(posted->header("missing"), std::nullopt);
    EXPECT_EQ(posted->final_url, post.url);

    auto got = run(client.get(server.url("/plain")));
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->body, "plain");

    // run() finishes one request before the next starts, so the order is fixed: index 0 is the
    // POST, index 1 the GET.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/echo");
    EXPECT_EQ(seen[0].query, "a=1&b=two");
    EXPECT_EQ(seen[0].header("X-Test"), "42");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Kavre/0.3.0-beta.1");
    // With "Expect: 100-continue" a client may hold back the body until the server sends an
    // interim answer, so the header must not appear by itself.
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    EXPECT_EQ(seen[0].body, R"({"k":"v"})");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
}

// A 4xx or 5xx still makes a successful result with its body readable; error_for_status is the
// separate step that turns it into an error. The phrase in the text comes from the client's own
// table, and a code without one, such as 599, shows the bare number.
TEST(HttpClient, ErrorStatusIsAResponseAndErrorForStatusNamesItCanonically)
{
    struct Case {
        int status;
        std::string_view text;
    };
    constexpr Case kCases[] = {
        {404, "HTTP status client error (404 Not Found) for url (URL)"},
        {410, "HTTP status client error (410 Gone) for url (URL)"},
        {429, "HTTP status client error (429 Too Many Requests) for url (URL)"},
        {500, "HTTP status server error (500 Internal Server Error) for url (URL)"},
        {503, "HTTP status server error (503 Service Unavailable) for url (URL)"},
        {599, "HTTP status server error (599) for url (URL)"},
    };
    LocalHttpServer server;
    HttpClient client = quick_client();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/status/" + std::to_string(c.status);
        // `c` is captured by reference, which holds because kCases is declared before the server
        // and outlives it. Each status has a path of its own, so routes left from earlier rounds
        // don't interfere.
        server.route("GET", path, [&](const ServedRequest&) {
            ServedResponse r = ServedResponse::text(c.status, "body of the error");
            r.reason = "Whatever The Peer Says"; // never used in the text
            return r;
        });
        auto answer = run(client.get(server.url(path)));
        ASSERT_TRUE(answer) << answer.error().full_text();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, "body of the error");

        // The response is moved away here, so its status and body have to be checked before this
        // line.
        auto checked = error_for_status(std::move(*answer));
        ASSERT_FALSE(checked);
        std::string expected(c.text);
        // The port is known only at run time, hence the placeholder. The search is case-sensitive
        // and passes over the lower-case "url" in front of it, so only the part in parentheses is
        // replaced.
        expected.replace(expected.find("URL"), 3, server.url(path));
        EXPECT_EQ(checked.error().full_text(), expected);
        // A status error has a single link, with no cause beneath it, unlike the transport errors
        // further down, which have two.
        ASSERT_EQ(checked.error().links().size(), 1u);
        EXPECT_EQ(checked.error().head().kind, ErrorKind::Http);
        EXPECT_EQ(checked.error().head().http_status, c.status);
    }

    // Built by hand, without a request or an address: a 204 passes through as a success.
    HttpResponse fine;
    fine.status = 204;
    EXPECT_TRUE(error_for_status(std::move(fine)));
    EXPECT_EQ(http_reason_phrase(418), "I'm a teapot");
    // An unknown code yields an empty phrase.
    EXPECT_EQ(http_reason_phrase(299), "");
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t refused_port()
{
    asio::io_context io;
    // Port 0 lets the system pick a free port, and the constructor binds and listens at once, so
    // the number is real. Nothing reserves it after the return, so callers should use it soon.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port(); // closed again when `a` goes
}

// The wording tells how far the exchange got. A failure before the head arrives reads "error
// sending request", one in the body "request or response body error", and a body that ends early
// "error decoding response body". Each text names the address and then the cause.
TEST(HttpClient, TransportFailuresHaveFixedTexts)
{
    LocalHttpServer server;
    server.route("GET", "/slow-head", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, "late");
        // Far beyond both 300 ms limits used below, so the same route serves the whole-request
        // case and the idle case.
        r.head_delay = 5s;
        return r;
    });
    server.route("GET", "/slow-body", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(100));
        // Ten pieces of 10 bytes. The head and the first pieces arrive before 300 ms are over, so
        // the failure counts as one of the body. The 100 ms gaps alone would not trip an idle
        // limit of 300 ms.
        r.piece_size = 10;
        r.piece_delay = 100ms; // steady, but 1 s in all
        return r;
    });
    server.route("GET", "/stall", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(100));
        // The head and 10 bytes arrive, then silence for longer than the idle limit.
        r.stall_after = 10;
        r.stall_for = 5s;
        return r;
    });
    server.route("GET", "/short", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(10));
        // Announces 100 bytes but has only 10 to send, so the connection ends with 90 still owed.
        r.announced_length = 100;
        return r;
    });
    server.route("GET", "/reset", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(1000));
        // The reset comes after 10 of 1000 bytes, when the client already has the head.
        r.reset_after = 10;
        return r;
    });
    server.route("GET", "/empty-reply", [](const ServedRequest&) {
        ServedResponse r;
        // No head is sent at all, so this ends as a failure to send the request, not as an empty
        // body.
        r.hang_up = true;
        return r;
    });

    // Two separate limits: `total` bounds the request from start to end, `idle` only the time
    // without any data.
    HttpClientOptions total;
    total.total_timeout = 300ms;
    HttpClientOptions idle;
    idle.idle_timeout = 300ms;
    const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/x";

    struct Case {
        std::string name;
        HttpClientOptions options;
        std::string url;
        std::string text; // the full text, or its start when `prefix`
        // Set where the end of the text isn't pinned down; the comparison then stops at the length
        // of `text`.
        bool prefix = false;
    };
    const Case kCases[] = {
        {"refused",
         {},
         refused,
         "error sending request for url (" + refused + "): connection refused"},
        {"head after the whole-request limit", total, server.url("/slow-head"),
         "error sending request for url (" + server.url("/slow-head") + "): operation timed out"},
        {"body after the whole-request limit", total, server.url("/slow-body"),
         "request or response body error for url (" + server.url("/slow-body") +
             "): operation timed out"},
        {"head after the idle limit", idle, server.url("/slow-head"),
         "error sending request for url (" + server.url("/slow-head") + "): operation timed out"},
        {"body stalled past the idle limit", idle, server.url("/stall"),
         "request or response body error for url (" + server.url("/stall") +
             "): operation timed out"},
        {"body shorter than announced",
         {},
         server.url("/short"),
         "error decoding response body for url (" + server.url("/short") +
             "): connection closed before the body ended: ",
         true},
        {"connection reset in the body",
         {},
         server.url("/reset"),
         "request or response body error for url (" + server.url("/reset") + "): connection reset"},
        {"connection closed without an answer",
         {},
         server.url("/empty-reply"),
         "error sending request for url (" + server.url("/empty-reply") +
             "): connection closed before message completed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The options differ per case, so each gets its own client; quick_client overwrites only
        // the user agent and the connect timeout. The temporary client lives until the full
        // expression ends, and so until run() has returned.
        auto answer = run(quick_client(c.options).get(c.url));
        ASSERT_FALSE(answer) << "status " << answer->status;
        const std::string text = answer.error().full_text();
        if (c.prefix)
            EXPECT_EQ(text.substr(0, c.text.size()), c.text);
        else
            EXPECT_EQ(text, c.text);
        // One link for what failed and at which address, one for the cause.
        EXPECT_EQ(answer.error().links().size(), 2u);
        EXPECT_EQ(answer.error().head().kind, ErrorKind::Http);
        // Stays empty even for cases such as "/short", where a 200 had arrived: the status belongs
        // to status errors, not to transport failures.
        EXPECT_EQ(answer.error().http_status(), std::nullopt);
    }
}

// Six pieces of 10 bytes, 100 ms apart, take about 500 ms, longer than the 300 ms limit, while
// each gap stays below it. The request passes only if arriving data restarts the idle clock.
TEST(HttpClient, SlowButSteadyBodyPassesTheIdleLimit)
{
    LocalHttpServer server;
    server.route("GET", "/steady", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(60));
        r.piece_size = 10;
        r.piece_delay = 100ms;
        return r;
    });
    HttpClientOptions options;
    options.idle_timeout = 300ms;
    auto answer = run(quick_client(options).get(server.url("/steady")));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->body, big_body(60));
}

TEST(HttpClient, FollowsUpToTenRedirectsAndRefusesMore)
{
    LocalHttpServer server;
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    for (int n = 0; n <= 11; ++n) {
        // `n` is captured by value because the handler runs after the loop variable has moved on;
        // the server is captured by reference and outlives its own handlers' use here.
        server.route("GET", "/hop/" + std::to_string(n), [n, &server](const ServedRequest&) {
            if (n == 0)
                return ServedResponse::text(200, "arrived");
            // Even hops answer 302 and odd ones 307, so both codes occur along one chain.
            const int status = n % 2 == 0 ? 302 : 307;
            // Relative and absolute locations alike.
            std::string next = "/hop/" + std::to_string(n - 1);
            // For example, /hop/9 sends the absolute address of /hop/8, while /hop/10 sends just
            // "/hop/9".
            return ServedResponse::redirect(status, n % 3 == 0 ? server.url(next) : next);
        });
    }
    HttpClient client = quick_client();

    // Starting at 10 takes exactly ten redirects to reach /hop/0, the most the default allows.
    auto ten = run(client.get(server.url("/hop/10")));
    ASSERT_TRUE(ten) << ten.error().full_text();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->final_url, server.url("/hop/0"));
    EXPECT_EQ(ten->header("Location"), std::nullopt); // headers of the final answer only

    auto eleven = run(client.get(server.url("/hop/11")));
    ASSERT_FALSE(eleven);
    // The error names the address first asked for, not the hop at which the client gave up.
    EXPECT_EQ(eleven.error().full_text(), "error following redirect for url (" +
                                              server.url("/hop/11") + "): too many redirects");

    // A status error after redirects names the address the answer came from.
    server.route("GET", "/gone",
                 [](const ServedRequest&) { return ServedResponse::redirect(301, "/hop/404"); });
    // No route exists for /hop/404, so the server answers 404 by itself. The redirect is followed
    // first, and the later error must carry the second address, not /gone.
    auto moved = run(client.get(server.url("/gone")));
    ASSERT_TRUE(moved);
    auto checked = error_for_status(std::move(*moved));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().full_text(),
              "HTTP status client error (404 Not Found) for url (" + server.url("/hop/404") + ")");

    HttpClientOptions no_follow;
    // Zero means "don't follow", not "fail at the first redirect": the 307 itself comes back as
    // the answer, with its relative Location untouched.
    no_follow.max_redirects = 0;
    auto kept = run(quick_client(no_follow).get(server.url("/hop/1")));
    ASSERT_TRUE(kept) << kept.error().full_text();
    EXPECT_EQ(kept->status, 307);
    EXPECT_EQ(kept->header("location"), "/hop/0");
}

// A copy of a client shares its state, so the cookies from /login go out with the copy's request.
// A client built anew starts with no cookies and opens its own connection.
TEST(HttpClient, CopiesShareCookiesAndConnectionsAndSeparateClientsDont)
{
    LocalHttpServer server;
    server.route("GET", "/login", [](const ServedRequest&) {
        return ServedResponse::text(200, "hello")
            .header("Set-Cookie", "session=abc123; Path=/")
            .header("Set-Cookie", "theme=dark; Path=/");
    });
    server.route("GET", "/page",
                 [](const ServedRequest&) { return ServedResponse::text(200, "page"); });
    HttpClient first = quick_client();
    HttpClient copy = first;
    HttpClient other = quick_client();
    HttpClientOptions no_cookies;
    no_cookies.cookies = false;
    HttpClient forgetful = quick_client(no_cookies);

    ASSERT_TRUE(run(first.get(server.url("/login"))));
    ASSERT_TRUE(run(copy.get(server.url("/page"))));
    // Still one connection after two requests, so the copy reused the one `first` had opened. This
    // is checked before `other` sends anything, because the counter never goes back.
    EXPECT_EQ(server.connections(), 1u);
    ASSERT_TRUE(run(other.get(server.url("/page"))));
    EXPECT_EQ(server.connections(), 2u);
    ASSERT_TRUE(run(forgetful.get(server.url("/login"))));
    ASSERT_TRUE(run(forgetful.get(server.url("/page"))));

    auto seen = server.requests();
    // In order: login by `first`, page by `copy`, page by `other`, then login and page by
    // `forgetful`.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
    auto sent = seen[1].header("Cookie");
    ASSERT_TRUE(sent);
    // Each cookie is searched for separately, so their order within the one Cookie header doesn't
    // matter.
    EXPECT_NE(sent->find("session=abc123"), std::string::npos) << *sent;
    EXPECT_NE(sent->find("theme=dark"), std::string::npos) << *sent;
    EXPECT_EQ(seen[2].header("Cookie"), std::nullopt);
    // `forgetful` had been given the same cookies by its own login just before, so only the
    // switched-off option explains their absence.
    EXPECT_EQ(seen[4].header("Cookie"), std::nullopt);
}

TEST(HttpClient, ReadsBodiesWithoutLengthAndChunked)
{
    LocalHttpServer server;
    const std::string body = big_body(200'000);
    server.route("GET", "/close", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        // Neither a length nor chunks: the closing of the connection is what marks the end of the
        // body, and must not be taken for a failure.
        r.framing = Framing::Close;
        r.piece_size = 50'000;
        return r;
    });
    server.route("GET", "/chunked", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body);
        r.framing = Framing::Chunked;
        // 200'000 isn't a multiple of 7'000: there are 28 full pieces and a last one of 4'000, so
        // a short final piece is covered too.
        r.piece_size = 7'000;
        return r;
    });
    HttpClient client = quick_client();
    for (std::string path : {"/close", "/chunked"}) {
        SCOPED_TRACE(path);
        auto answer = run(client.get(server.url(path)));
        ASSERT_TRUE(answer) << answer.error().full_text();
        // Compared apart from the content so that a truncated body shows up as two plain numbers.
        EXPECT_EQ(answer->body.size(), body.size());
        EXPECT_EQ(answer->body, body);
    }
}

TEST(HttpClient, RefusesBadHeadersAndAddressesWithoutSending)
{
    LocalHttpServer server;
    HttpClient client = quick_client();
    struct Case {
        std::string url;
        HttpHeaders headers;
        ErrorKind kind;
    };
    // Each case must fail with its own kind. A raw CR LF in a value would end the header line and
    // begin a second header. The ftp address is well formed but has the wrong scheme, while the
    // last one is no address at all.
    const Case kCases[] = {
        {server.url("/"), {{"Bad Name", "x"}}, ErrorKind::HeaderName},
        {server.url("/"), {{"X-Split", "a\r\nInjected: yes"}}, ErrorKind::HeaderValue},
        {"ftp://127.0.0.1/file", {}, ErrorKind::Url},
        {"not an address", {}, ErrorKind::Url},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        request.headers = c.headers;
        auto answer = run(client.send(request));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().head().kind, c.kind) << answer.error().full_text();
    }
    // The two header cases point at this server, so an empty list proves that they failed before
    // anything was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, DownloadStreamsToTheSinkWithProgress)
{
    LocalHttpServer server;
    const std::string body = big_body(1'000'000);
    server.route("GET", "/file", [&](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, body, "application/octet-stream");
        // Ten pieces with nine gaps of 60 ms between them, which gives the 540 ms counted on
        // below.
        r.piece_size = 100'000;
        r.piece_delay = 60ms; // about 0.6 s in all: a few progress reports
        return r;
    });
    HttpClient client = quick_client();

    std::string received;
    std::atomic<int> pieces = 0;
    std::vector<HttpProgress> reports;
    // Taken before the call and compared after it, so the measured time is never shorter than the
    // download, and the limit on the number of reports derived from it is never too strict.
    const auto started = std::chrono::steady_clock::now();
    auto answer = run(client.download(
        get_request(server.url("/file")),
        [&](std::string_view piece) {
            received += piece;
            ++pieces;
            return Status();
        },
        [&](const HttpProgress& p) { reports.push_back(p); }));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->status, 200);
    // The bytes went to the sink; the response carries only the head.
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(received, body);
    // A lower bound only, since one served piece may reach the sink in several parts.
    EXPECT_GE(pieces.load(), 10);

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The pieces come 60 ms apart over at least 540 ms: two reports or more before the last,
    // and never more than one per 150 ms.
    ASSERT_GE(reports.size(), 3u);
    // The final report is exempt from the spacing, hence the minus one. With 600 ms elapsed, at
    // most four others are allowed.
    EXPECT_LE(reports.size() - 1, static_cast<std::size_t>(elapsed / 150ms));
    // Equal neighbours are accepted: the final report may repeat the count of the one before it.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_LE(reports[i - 1].received, reports[i].received);
    for (const auto& p : reports)
        EXPECT_EQ(p.total, body.size());
    EXPECT_EQ(reports.back().received, body.size());
}

TEST(HttpClient, DownloadsAServedFileWhole)
{
    test::TempDir dir;
    const std::string bytes = big_body(3'000'000);
    test::write_text(dir / "tools" / "tool.tar.gz", bytes);
    LocalHttpServer server;
    server.serve_folder("/releases/", dir / "tools");
    HttpClient client = quick_client();

    std::string received;
    auto answer = run(client.download(get_request(server.url("/releases/tool.tar.gz")),
                                      [&](std::string_view piece) {
                                          received += piece;
                                          return Status();
                                      }));
    ASSERT_TRUE(answer) << answer.error().full_text();
    // Compared with == inside EXPECT_TRUE so that a mismatch doesn't print two strings of 3 MB.
    EXPECT_TRUE(received == bytes);

    HttpRequest head = get_request(server.url("/releases/tool.tar.gz"));
    head.method = "HEAD";
    auto headed = run(client.send(head));
    ASSERT_TRUE(headed) << headed.error().full_text();
    // The answer to HEAD announces 3'000'000 bytes that never follow; the client must finish
    // without waiting for them.
    EXPECT_EQ(headed->header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_TRUE(headed->body.empty());

    auto missing = run(client.get(server.url("/releases/none.zip")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// Unlike get(), download() treats an error status as a failure itself. Both an error from the sink
// and an exception from the progress callback end the transfer and close the connection.
TEST(HttpClient, DownloadStopsAtAnErrorStatusOrASinkError)
{
    LocalHttpServer server;
    server.route("GET", "/missing", [](const ServedRequest&) {
        return ServedResponse::text(404, "no such file, and a long page about it");
    });
    server.route("GET", "/big", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(4'000'000));
        r.piece_size = 100'000;
        r.piece_delay = 20ms;
        return r;
    });
    HttpClient client = quick_client();

    int calls = 0;
    auto missing = run(client.download(get_request(server.url("/missing")), [&](std::string_view) {
        ++calls;
        return Status();
    }));
    ASSERT_FALSE(missing);
    // The error page must not reach the sink, or a caller would write it into the target file.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(missing.error().full_text(),
              "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");
    EXPECT_EQ(missing.error().http_status(), 404);

    std::size_t taken = 0;
    auto refused =
        run(client.download(get_request(server.url("/big")), [&](std::string_view piece) -> Status {
            taken += piece.size();
            // With pieces of 100'000 bytes this fails at about the fourth, long before the
            // 4'000'000 are through.
            if (taken > 300'000)
                return box_io_error_with_context("writing", ENOSPC);
            return {};
        }));
    ASSERT_FALSE(refused);
    // The sink's own error comes back unchanged, with no address or transfer text wrapped around
    // it, so the caller can still read its os_code.
    EXPECT_EQ(refused.error().full_text(), "writing: No space left on device (os error 28)");
    EXPECT_EQ(refused.error().os_code(), ENOSPC);
    // Leaves room for data already under way when the sink refused, yet is only a quarter of the
    // body.
    EXPECT_LT(taken, 1'000'000u);
    // The server saw the client hang up. The count is cumulative, so the next abandoned download
    // is awaited as 2.
    EXPECT_TRUE(server.wait_for_abandoned(1, 5s));

    // A progress callback that throws ends the download the same way.
    std::atomic<bool> returned = false;
    // Set if the sink is called once run() has returned, when a real caller's captured objects
    // might be gone.
    std::atomic<bool> sink_after_return = false;
    auto thrown = run(client.download(
        get_request(server.url("/big")),
        [&](std::string_view) {
            if (returned)
                sink_after_return = true;
            return Status();
        },
        [](const HttpProgress&) { throw std::runtime_error("page went away"); }));
    returned = true;
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().full_text(), "download progress callback failed: page went away");
    // Waiting for the hang-up before reading the flag also gives a late call to the sink time to
    // show itself.
    EXPECT_TRUE(server.wait_for_abandoned(2, 5s));
    EXPECT_FALSE(sink_after_return);
}

TEST(HttpClient, CancelledRequestIsRemovedAndItsConnectionClosed)
{
    LocalHttpServer server;
    server.route("GET", "/never", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, "too late");
        // Much longer than the 5 s waits below, so the server can see an abandoned request only if
        // the cancelled task really closed its connection.
        r.head_delay = 30s;
        return r;
    });
    server.route("GET", "/stalled-download", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, big_body(1000));
        // 100 of 1000 bytes arrive first, so the cancellation hits a download whose sink is
        // already in use.
        r.stall_after = 100;
        r.stall_for = 30s;
        return r;
    });
    HttpClient client = quick_client();

    // When the limit passes, with_timeout gives an empty result and drops the request; there is no
    // HTTP error to look at.
    auto timed_out = run(with_timeout(client.get(server.url("/never")), 200ms));
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(server.wait_for_abandoned(1, 5s));

    std::atomic<bool> sink_after_return = false;
    std::atomic<bool> returned = false;
    auto dropped = run(with_timeout(client.download(get_request(server.url("/stalled-download")),
                                                    [&](std::string_view) {
                                                        if (returned)
                                                            sink_after_return = true;
                                                        return Status();
                                                    }),
                                    300ms));
    returned = true;
    EXPECT_FALSE(dropped.has_value());
    EXPECT_TRUE(server.wait_for_abandoned(2, 5s));
    EXPECT_FALSE(sink_after_return);

    // The client is still fine afterwards.
    server.route("GET", "/ok",
                 [](const ServedRequest&) { return ServedResponse::text(200, "ok"); });
    auto after = run(client.get(server.url("/ok")));
    ASSERT_TRUE(after) << after.error().full_text();
}

TEST(HttpClient, AStoppingRunTimeDropsTheRequestsItsTasksWaitFor)
{
    // A quit while the watch loop waits for a site: the run time's stop cancels the request and
    // returns once the transfer thread has let go of the task, so the loop can go at once.
    LocalHttpServer server;
    server.route("GET", "/never", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, "too late");
        r.head_delay = 30s;
        return r;
    });
    HttpClient client = quick_client();
    auto runtime = std::make_unique<Runtime>(1);
    // Client and address are passed as parameters, which are kept in the coroutine's frame.
    // Captures would live in the lambda object, a temporary that is gone at the end of this
    // statement while the task still runs.
    spawn_detached(runtime->executor(), "request", [](HttpClient c, std::string url) -> Task<void> {
        (void)co_await c.get(std::move(url));
        ADD_FAILURE() << "the request ended before the stop";
    }(client, server.url("/never")));
    // Without this wait the stop could come before the request was sent, and nothing in flight
    // would be tested.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    runtime->stop();
    EXPECT_TRUE(server.wait_for_abandoned(1, 5s));
    // Destroyed only after stop() has returned and the server has seen the connection close, with
    // `client` still alive.
    runtime.reset();
}

TEST(HttpClient, ManyConcurrentRequestsOnAMultiThreadedRunTime)
{
    LocalHttpServer server;
    server.route("GET", "/n", [](const ServedRequest& r) {
        ServedResponse answer = ServedResponse::text(200, "n=" + r.query);
        // Even the shortest answer, "n=0", takes two pieces with a pause between, so the requests
        // overlap instead of finishing one by one.
        answer.piece_size = 2;
        answer.piece_delay = 5ms;
        return answer;
    });
    HttpClient client = quick_client();
    static Runtime runtime(2); // outlives every post into it, like the program's own
    constexpr int kRequests = 50;
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < kRequests; ++i) {
        answers.push_back(asio::co_spawn(
            runtime.executor(),
            [client, url = server.url("/n?" + std::to_string(i))]() -> Task<std::string> {
                auto r = co_await client.get(url);
                // A failure is returned as its text, so the comparison below shows the reason.
                co_return r ? r->body : r.error().full_text();
            },
            asio::use_future));
    }
    for (int i = 0; i < kRequests; ++i) {
        // Bounded, because get() on a future that never becomes ready would hang the whole test
        // program.
        ASSERT_EQ(answers[i].wait_for(20s), std::future_status::ready) << i;
        // Every answer carries its own number, so a response handed to the wrong task is noticed.
        EXPECT_EQ(answers[i].get(), "n=" + std::to_string(i));
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kRequests));
}

// ---------------------------------------------------------------------------------------------
// TLS against `openssl s_server`, with a certificate authority made for the test.

// A test certificate authority and a server certificate for 127.0.0.1 signed by it, in `dir`:
// ca.pem, server.pem and server.key.
Status make_test_certificates(const std::filesystem::path& dir)
{
    test::write_text(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                         "extendedKeyUsage=serverAuth\n");
    const std::string key = "ec_paramgen_curve:prime256v1";
    // The order matters: first the self-signed authority, then the server's key and signing
    // request, then the signature, which needs the files of both earlier steps.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", key, "-nodes", "-keyout", "ca.key", "-out",
         "ca.pem", "-days", "2", "-subj", "/CN=Kavre Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", key, "-nodes", "-keyout", "server.key", "-out",
         "server.csr", "-subj", "/CN=127.0.0.1"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
    };
    for (const auto& args : steps) {
        Command cmd("openssl", args);
        // The steps use bare file names, so they must run inside `dir`.
        cmd.cwd = dir;
        auto out = run_output_blocking(std::move(cmd), 30s);
        if (!out)
            return std::move(out).error();
        // Two ways to fail: above, the program could not be run to its end; here it ran but
        // reported failure, and its error output goes into the text.
        if (!out->status.success())
            return box_formatted_error("openssl " + args[0] + " failed: " + out->err);
    }
    return {};
}

// `openssl s_server -WWW` serving the files of `dir` on `port`, once it accepts connections;
// with `mode` "-HTTP" each file holds the whole answer, head included.
Task<Result<Child>> start_tls_server(std::filesystem::path dir, std::uint16_t port,
                                     std::string mode = "-WWW")
{
    Command cmd("openssl", {"s_server", mode, "-accept", "127.0.0.1:" + std::to_string(port),
                            "-cert", "server.pem", "-key", "server.key"});
    cmd.cwd = dir;
    cmd.err = Stdio::Null;
    auto child = co_await spawn(std::move(cmd));
    if (!child)
        co_return child;
    for (;;) {
        // The 10 s apply to each line, not to the whole start. An empty outer value means the time
        // ran out, an empty inner one that no line could be read; both count as a failed start.
        auto line = co_await with_timeout(child->stdout_pipe().read_line(), 10s);
        if (!line || !*line)
            co_return box_text_error("openssl s_server did not start");
        // The server prints this once it listens, so a caller that connects after the return
        // doesn't race its start.
        if ((*line)->find("ACCEPT") != std::string::npos)
            co_return child;
    }
}

// Sets or removes an environment variable for the length of a scope and then puts back what was
// there. The change holds for the whole process, so the clients meant to see it are created and
// used inside that scope.
class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value) : name_(name)
    {
        // Copied before the change, because the pointer from getenv may not survive a setenv or
        // unsetenv of the same name.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~EnvOverride()
    {
        // An empty `old_` means the variable did not exist, which differs from an empty value, so
        // it is removed again.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClient, VerifiesTlsAgainstTheTrustStoreNamedBySslCertFile)
{
    test::TempDir dir;
    const auto& d = dir.path();
    test::write_text(dir / "hello.txt", "hello over tls\n");
    Status made = make_test_certificates(d);
    ASSERT_TRUE(made) << made.error().full_text();
    const std::uint16_t port = refused_port();
    auto server = run(start_tls_server(d, port)); // killed and reaped when dropped
    ASSERT_TRUE(server) << server.error().full_text();

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello.txt";
    {
        // Both variables are cleared so that a setting of the machine can't influence the outcome.
        // The default trust store doesn't know the authority just made, so the handshake must
        // fail.
        EnvOverride no_file("SSL_CERT_FILE", std::nullopt);
        EnvOverride no_dir("SSL_CERT_DIR", std::nullopt);
        auto refused = run(quick_client().get(url));
        ASSERT_FALSE(refused);
        // Only the start is compared, because the rest is the TLS library's own wording.
        const std::string head = "error sending request for url (" + url + "): tls error: ";
        EXPECT_EQ(refused.error().full_text().substr(0, head.size()), head)
            << refused.error().full_text();
    }
    {
        // The same server and address as before; only the trusted file changes, so it alone
        // accounts for the success.
        EnvOverride test_ca("SSL_CERT_FILE", (d / "ca.pem").string());
        auto answer = run(quick_client().get(url));
        ASSERT_TRUE(answer) << answer.error().full_text();
        EXPECT_EQ(answer->body, "hello over tls\n");
    }
}

TEST(HttpClient, RefusesARedirectFromHttpsToHttp)
{
    test::TempDir dir;
    const auto& d = dir.path();
    Status made = make_test_certificates(d);
    ASSERT_TRUE(made) << made.error().full_text();
    LocalHttpServer plain;
    plain.route("GET", "/x", [](const ServedRequest&) { return ServedResponse::text(200, "x"); });
    // In "-HTTP" mode the file is sent as it stands, so it has to hold a complete head. The plain
    // server must already run, since its address goes into the Location line.
    test::write_text(dir / "down.txt",
                     "HTTP/1.0 302 Found\r\nLocation: " + plain.url("/x") + "\r\n\r\n");
    test::write_text(dir / "up.txt", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsafe\n");
    // The counterpart: a relative Location stays on https and must be followed, so the refusal
    // concerns the change of scheme and not redirects from https as such.
    test::write_text(dir / "same.txt", "HTTP/1.0 301 Moved\r\nLocation: /up.txt\r\n\r\n");
    const std::uint16_t port = refused_port();
    auto server = run(start_tls_server(d, port, "-HTTP"));
    ASSERT_TRUE(server) << server.error().full_text();
    // Must be in place before the clients below, or they would fail at the certificate and never
    // see a redirect.
    EnvOverride test_ca("SSL_CERT_FILE", (d / "ca.pem").string());

    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    auto down = run(quick_client().get(base + "/down.txt"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().full_text(), "error following redirect for url (" + base +
                                            "/down.txt): redirect from https to http refused");
    // The refusal came before any request went out in the clear.
    EXPECT_TRUE(plain.requests().empty());

    auto same = run(quick_client().get(base + "/same.txt"));
    ASSERT_TRUE(same) << same.error().full_text();
    EXPECT_EQ(same->body, "safe\n");
}

} // namespace
} // namespace kavre
