/*
 * Runs live checks end to end: a link is parsed into a ChannelRef, probed against a local HTTP
 * server or a yt-dlp script, and the LiveCheck or error that comes back is compared. The base
 * fixture points four sites at the server through environment variables, so a test first registers
 * its canned answers, then probes, then reads back the recorded requests. The derived fixture
 * sends the same probes through a pacing gate and a health book that share a hand-driven clock, so
 * pauses pass without real waiting. State carries over between probes of one test, which makes the
 * order of steps matter.
 */
#include "platforms/probe.hpp"

#include "app/async.hpp"
#include "platforms/health.hpp"
#include "platforms/page_builders.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "platforms/site_fixtures.hpp"
#include "support/local_http_server.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using test::ServedRequest;
using test::ServedResponse;

std::string fixture(std::string_view name)
{
    return test::read_text(std::filesystem::path(KAVRE_TEST_DATA_DIR) / "platforms" / name);
}

// Every site's requests go to one local server; yt-dlp is the fake script.
class ProbeTest : public ::testing::Test {
protected:
    // Blocks until the probe coroutine ends on the runtime. run_result adds an outer layer that is
    // empty if the coroutine didn't finish; folding it into an ordinary error leaves the tests one
    // Result to check.
    Result<LiveCheck> probe(ChannelRef link)
    {
        auto result =
            test::run_result(rt.executor(), probe_live_status(data.path() / "tools", client, link));
        if (!result)
            return box_text_error("the probe didn't finish");
        return std::move(*result);
    }

    static ChannelRef channel(std::string_view text)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // can't be used in a function that returns one. A link that doesn't parse marks the test
        // failed and goes on as an empty ChannelRef.
        auto link = parse_channel_link(text);
        EXPECT_TRUE(link) << text;
        return link.value_or(ChannelRef{});
    }

    void answer(std::string method, std::string path, int status, std::string body,
                std::string type = "application/json")
    {
        // Captures by copy, since the handler runs after answer() has returned and its parameters
        // are gone. Tests call this again for a path already registered and count on the latest
        // answer being served.
        server.route(std::move(method), std::move(path), [=](const ServedRequest&) {
            return ServedResponse::text(status, body, type);
        });
    }

    test::TestDataDir data;
    // Has to stand before the ScopedEnv members, whose initializers call server.url(). Members are
    // destroyed in reverse, so the client and the runtime are gone before the server is.
    test::LocalHttpServer server;
    test::ScopedEnv twitch_env{"KAVRE_TWITCH_GQL", server.url("/gql")};
    test::ScopedEnv kick_env{"KAVRE_KICK_API", server.url("/api")};
    test::ScopedEnv youtube_env{"KAVRE_YOUTUBE_WEB", server.url("")};
    test::ScopedEnv rumble_env{"KAVRE_RUMBLE_WEB", server.url("")};
    test::FakeYtdlp ytdlp;
    Runtime rt{2};
    HttpClient client = build_site_http_client();
};

TEST_F(ProbeTest, TwitchLiveUserFromOneUserQuery)
{
    answer("POST", "/gql", 200, fixture("twitch-live.json"));
    auto check = probe(channel("Streamer_1"));
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    // The login is lower-cased while parsing: Streamer_1 becomes streamer_1 in the page address,
    // and the request body checked below is built from the same form.
    EXPECT_EQ(check->live_info()->record_from,
              StreamSource::page("https://www.twitch.tv/streamer_1"));
    EXPECT_EQ(check->live_info()->title, "Late night é speedruns");

    auto requests = server.requests();
    // One request has to be enough: the answer to the user query already holds the title and the
    // live state.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Client-ID"), "q4tz8pw2vmr7dkn0xa5cs3jh6ye9lb");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Kavre/0.3.0-beta.1");
    EXPECT_EQ(requests[0].body, twitch_user_request_body("streamer_1"));
}

TEST_F(ProbeTest, TwitchAnswersAndFailures)
{
    struct Case {
        int status;
        std::string_view body;
        std::optional<LiveCheck> check; // else the failure below
        std::string_view failure;
    };
    // A null user and a missing user both mean that the channel doesn't exist, and a user without
    // a stream is offline under its display name. A null or missing data object says nothing about
    // the channel, so it has to be an error and not "not found".
    const Case kCases[] = {
        {200, R"({"data":{"user":null}})", LiveCheck::not_found(), ""},
        {200, R"({"data":{}})", LiveCheck::not_found(), ""},
        {200, R"({"data":{"user":{"displayName":"Foo"}}})", LiveCheck::offline("Foo"), ""},
        {200, R"({"data":null,"errors":[{"message":"x"}]})", std::nullopt,
         "unexpected answer from Twitch"},
        {200, "{}", std::nullopt, "unexpected answer from Twitch"},
        {200, "<html>", std::nullopt, "error decoding response body: expected value"},
        {500, "{}", std::nullopt, "HTTP status server error (500 Internal Server Error) for url"},
        {404, "{}", std::nullopt, "HTTP status client error (404 Not Found) for url"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        answer("POST", "/gql", c.status, std::string(c.body));
        auto got = probe(channel("foo"));
        if (c.check) {
            ASSERT_TRUE(got) << got.error().full_text();
            EXPECT_EQ(*got, *c.check);
        } else {
            ASSERT_FALSE(got);
            // rfind from position 0 is a prefix test. The rest of the text varies: the status
            // errors, for one, go on with the server's address, whose port isn't fixed.
            EXPECT_EQ(got.error().full_text().rfind(c.failure, 0), 0u) << got.error().full_text();
            // In the 200 rows the body is what fails, so just the 404 and 500 rows have an HTTP
            // status to compare.
            if (c.status != 200) {
                EXPECT_EQ(got.error().http_status(), c.status);
            }
        }
    }
}

TEST_F(ProbeTest, TwitchBatchOfTheWatchLoop)
{
    answer("POST", "/gql", 200, fixture("twitch-batch.json"));
    auto entries =
        test::run_result(rt.executor(), query_twitch_users(client, {"foo", "bar", "baz"}));
    // Two layers: the outer one says that the coroutine finished, the inner one that the query
    // succeeded. Both have to hold before the double dereferences below.
    ASSERT_TRUE(entries && *entries);
    // Three logins go out and two entries come back, so an entry's index can't be taken as the
    // index of a login in the query.
    ASSERT_EQ((*entries)->size(), 2u);
    EXPECT_EQ((**entries)[0].check, LiveCheck::offline("Foo"));
    EXPECT_TRUE((**entries)[1].check.is_live());
    EXPECT_EQ(server.requests().at(0).body, twitch_users_request_body({"foo", "bar", "baz"}));
}

TEST_F(ProbeTest, KickChannelThroughTheApiBase)
{
    // The route is in lower case while the link says SomeName, so the probe finds it only if the
    // slug is lower-cased before the request.
    answer("GET", "/api/v2/channels/somename", 200, fixture("kick-live.json"));
    auto check = probe(channel("kick.com/SomeName"));
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    EXPECT_EQ(check->live_info()->channel_link, "https://kick.com/somename");
    EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");

    answer("GET", "/api/v2/channels/gone", 404, "{}");
    // value_or spares an ASSERT: a failed probe is compared as a default LiveCheck instead of
    // being dereferenced.
    EXPECT_EQ(probe(channel("kick.com/gone")).value_or(LiveCheck{}), LiveCheck::not_found());

    // The reply is a 403; the 429 in the path is just part of the login.
    answer("GET", "/api/v2/channels/gamer429", 403, "<html>Forbidden</html>", "text/html");
    auto blocked = probe(channel("kick.com/gamer429"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(classify_request_failure(blocked.error()), RequestOutcome::Blocked);

    answer("GET", "/api/v2/channels/html", 200, "<html>", "text/html");
    auto html = probe(channel("kick.com/html"));
    ASSERT_FALSE(html);
    // short_text() gives the head of the error alone, while full_text() appends the causes after
    // colons, as in "error decoding response body: expected value".
    EXPECT_EQ(html.error().short_text(), "error decoding response body");
}

TEST_F(ProbeTest, KickApiBaseIsUsedAsItStands)
{
    // The base is joined to the path without tidying: "/api/" plus "/v2/channels/somename" gives
    // the double slash of this route.
    answer("GET", "/api//v2/channels/somename", 200, R"({"slug":"somename"})");
    {
        test::ScopedEnv slash("KAVRE_KICK_API", server.url("/api/"));
        EXPECT_EQ(probe(channel("kick.com/somename")).value_or(LiveCheck{}),
                  LiveCheck::offline("somename"));
    }
    test::ScopedEnv empty("KAVRE_KICK_API", "");
    auto refused = probe(channel("kick.com/somename"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().head().kind, ErrorKind::Url);
    // Still the one request from the block above: the second probe failed on its address before
    // anything was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProbeTest, YoutubeLivePageWithItsHeaders)
{
    const std::string page =
        test::youtube_page(test::youtube_player_json(200'000, true), 1'000'000);
    // The handle is lower-cased in the request, @SomeChannel to @somechannel. Channel ids keep
    // their case, as UCabc does in the next test.
    answer("GET", "/@somechannel/live", 200, page, "text/html; charset=utf-8");
    auto check = probe(channel("youtube.com/@SomeChannel"));
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    // What gets recorded is the watch page of the one video, on the public host, although the
    // probe itself went to the local server.
    EXPECT_EQ(check->live_info()->record_from.address,
              "https://www.youtube.com/watch?v=abcdefghijk");
    auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Accept-Language"), "en-US,en;q=0.8");
    EXPECT_EQ(request.header("Cookie"), "SOCS=CAI");
    EXPECT_FALSE(ytdlp.ran());

    answer("GET", "/watch", 404, "gone", "text/html");
    EXPECT_EQ(probe(channel("youtu.be/abcdefghijk")).value_or(LiveCheck{}), LiveCheck::not_found());
    // Routes match on the path alone, so the video id has to be checked in the recorded query.
    EXPECT_EQ(server.requests().back().query, "v=abcdefghijk");
}

TEST_F(ProbeTest, UnreadableYoutubePageAsksYtdlpAboutTheSamePage)
{
    // The page answers 200 but holds no player data, so the fallback is set off by what the page
    // contains and not by its status.
    answer("GET", "/channel/UCabc/live", 200, "<html>consent wall</html>", "text/html");
    ytdlp.answer(R"({"live_status":"is_live","id":"abcdefghijk","channel":"C"})");
    auto check = probe(channel("youtube.com/channel/UCabc"));
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    EXPECT_EQ(check->live_info()->display_name, "C");
    // yt-dlp gets the overridden address, the very page that couldn't be read. The "--" before it
    // ends the options, so an address can't be taken for one.
    EXPECT_EQ(ytdlp.args().back(), server.url("/channel/UCabc/live"));
    EXPECT_EQ(ytdlp.args().at(ytdlp.args().size() - 2), "--");
    EXPECT_NE(data.log().find("[warn] youtube: couldn't read the page for UCabc, asking yt-dlp"),
              std::string::npos);

    // A broadcast announced for later is a failure for yt-dlp but an offline channel here. The
    // error text names no channel, so the id from the link serves as the display name.
    ytdlp.fail("ERROR: [youtube] abcdefghijk: This live event will begin in 3 hours.\n");
    EXPECT_EQ(probe(channel("youtube.com/channel/UCabc")).value_or(LiveCheck{}),
              LiveCheck::offline("UCabc"));
}

TEST_F(ProbeTest, RumbleChannelPage)
{
    answer("GET", "/c/somename/livestreams", 200,
           test::rumble_page(test::rumble_grid(20'000, 3), 300'000), "text/html");
    auto check = probe(channel("rumble.com/c/SomeName"));
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    // The builder's second argument picks the live entry and shows in its id: 3 gives 300000003.
    EXPECT_EQ(check->live_info()->stream_id, "300000003");
    EXPECT_EQ(check->live_info()->channel_link, "https://rumble.com/c/somename");
    EXPECT_FALSE(ytdlp.ran());

    struct Case {
        int status;
        std::string body;
        std::optional<LiveCheck> check;
        std::string_view failure;
    };
    // Both 410 and 404 mean that the channel is gone. The challenge page comes with status 200 and
    // contains "rumble" but no grid, which would otherwise read as an offline channel, so the
    // challenge has to be recognized first. The page without that word can't be told to be
    // Rumble's at all and is an error.
    const Case kCases[] = {
        {410, "gone", LiveCheck::not_found(), ""},
        {404, "missing", LiveCheck::not_found(), ""},
        {200, "<html><title>Just a moment...</title>rumble</html>", std::nullopt,
         "Rumble blocked the request (\"Just a moment\" challenge)"},
        {200, "<html><title>Nothing here</title></html>", std::nullopt,
         "couldn't read the Rumble channel page"},
        {503, "busy", std::nullopt, "HTTP status server error (503 Service Unavailable)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        answer("GET", "/user/x/livestreams", c.status, c.body, "text/html");
        auto got = probe(channel("rumble.com/user/x"));
        if (c.check) {
            ASSERT_TRUE(got) << got.error().full_text();
            EXPECT_EQ(*got, *c.check);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().full_text().rfind(c.failure, 0), 0u) << got.error().full_text();
        }
    }
}

TEST_F(ProbeTest, RumbleVideoFindsItsChannelThroughYtdlp)
{
    // A video link takes two steps: yt-dlp names the channel, then that channel's page is fetched
    // from this route. The stream id therefore comes from the page; the yt-dlp answer holds none.
    answer("GET", "/c/somename/livestreams", 200,
           test::rumble_page(test::rumble_grid(20'000, 5), 100'000), "text/html");
    ytdlp.answer(R"({"channel_url":"https://rumble.com/c/SomeName","title":"x"})");
    auto check = probe(channel("https://rumble.com/v4abc5-stream.html"));
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    EXPECT_EQ(check->live_info()->stream_id, "300000005");
    EXPECT_EQ(ytdlp.args(),
              (std::vector<std::string>{"-J", "--no-warnings", "--no-playlist", "--socket-timeout",
                                        "15", "--user-agent", "Kavre/0.3.0-beta.1", "--",
                                        "https://rumble.com/v4abc5-stream.html"}));

    struct Case {
        std::string_view answer, failure;
    };
    // A channel_url that is missing or isn't a string counts as no answer. One on another host is
    // refused with its address in the message, not fetched.
    constexpr Case kCases[] = {
        {R"({"title":"x"})", "Rumble didn't say whose stream this is"},
        {R"({"channel_url":5})", "Rumble didn't say whose stream this is"},
        {R"({"channel_url":"https://example.org/c/x"})",
         "unexpected Rumble channel link https://example.org/c/x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.answer);
        ytdlp.answer(c.answer);
        auto got = probe(channel("rumble.com/v4abc5-stream.html"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_text(), c.failure);
    }
    // Just the ERROR line becomes the message: the warning before it and the final newline are
    // dropped.
    ytdlp.fail("WARNING: x\nERROR: [rumble] v4abc5: Unable to download webpage: HTTP Error 404\n");
    auto failed = probe(channel("rumble.com/v4abc5-stream.html"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(),
              "ERROR: [rumble] v4abc5: Unable to download webpage: HTTP Error 404");
}

TEST_F(ProbeTest, OtherSitesGoThroughYtdlp)
{
    ytdlp.answer(fixture("ytdlp-live.json"));
    // For a site without its own reader, yt-dlp gets the link's own URL and the login becomes the
    // channel key. The local server must see no request.
    const ChannelRef link = channel("https://www.video.example.org/live/studio9");
    auto check = probe(link);
    ASSERT_TRUE(check) << check.error().full_text();
    ASSERT_TRUE(check->live_info());
    EXPECT_EQ(check->live_info()->channel_key, link.login);
    EXPECT_EQ(ytdlp.args().back(), link.url);
    EXPECT_TRUE(server.requests().empty());

    ytdlp.fail("ERROR: [generic] studio9: this live event will begin in 3 hours\n");
    EXPECT_EQ(probe(link).value_or(LiveCheck{}), LiveCheck::offline("video.example.org"));
    ytdlp.answer("not json");
    auto bad = probe(link);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().full_text().find("parse error"), std::string::npos)
        << bad.error().full_text();
}

// The polite wrapper on its own gate and health file.
class PoliteCheckTest : public ProbeTest {
protected:
    // Same folding as probe(), but through the gate and the health book. They are passed as
    // pointers to fixture members and outlive a single check, so a pause caused by one check meets
    // the next.
    Result<LiveCheck> check(ChannelRef link)
    {
        auto result = test::run_result(
            rt.executor(),
            check_live_politely(SiteGuards{&gate, &health}, data.path() / "tools", client, link));
        if (!result)
            return box_text_error("the check didn't finish");
        return std::move(*result);
    }

    // Declared first because the gate and the health book are built on it; health_dir likewise has
    // to come before health. One advance() moves the time for both.
    ManualClock clock;
    PacingGate gate{clock};
    test::TempDir health_dir;
    SiteHealthBook health{health_dir / "site-status.json", clock};
};

TEST_F(PoliteCheckTest, PausedSiteIsRefusedWithoutARequestOrARecord)
{
    // Puts the pause in place directly, so the check below is the first one and any request on the
    // server would be its own.
    gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "HTTP Error 429");
    test::ScopedEnv log_requests("KAVRE_LOG_REQUESTS", "");
    auto refused = check(channel("kick.com/somename"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              "Paused checking Kick for 1 min (Kick asked us to slow down).");
    EXPECT_TRUE(server.requests().empty());
    // The health file is written in the background. Without this wait, a missing file would prove
    // nothing.
    health.wait_for_writes();
    EXPECT_FALSE(std::filesystem::exists(health_dir / "site-status.json"));
    // With KAVRE_LOG_REQUESTS set, a sent request leaves a "request:" line; its absence shows that
    // the refusal comes before the logging.
    EXPECT_EQ(data.log().find("request:"), std::string::npos);
}

TEST_F(PoliteCheckTest, OutcomesReachTheGateAndTheHealthFile)
{
    test::ScopedEnv log_requests("KAVRE_LOG_REQUESTS", "1");
    answer("GET", "/api/v2/channels/somename", 200, R"({"slug":"somename"})");
    ASSERT_TRUE(check(channel("kick.com/somename")));
    EXPECT_NE(data.log().find("[info] request: kick somename"), std::string::npos);
    EXPECT_TRUE(health.snapshot().at("kick").live_check.ok_at);

    // The manual clock stands still between checks, so the spacing after the first Kick request
    // has to be passed by hand.
    clock.advance(std::chrono::seconds(2));
    answer("GET", "/api/v2/channels/somename", 429, "slow down", "text/plain");
    auto failed = check(channel("kick.com/somename"));
    ASSERT_FALSE(failed);
    auto pause = gate.pause_left(Platform::Kick);
    ASSERT_TRUE(pause);
    // Exactly 60 s, since the clock hasn't moved since the failure.
    EXPECT_EQ(pause->left, std::chrono::seconds(60));
    const Check record = health.snapshot().at("kick").live_check;
    EXPECT_EQ(record.fail_reason, failed.error().full_text());
    EXPECT_NE(data.log().find("polite: pausing kick for 60s after Blocked: HTTP status client "
                              "error (429 Too Many Requests)"),
              std::string::npos);
}

// Debian's yt-dlp on 127.0.0.1: a finished broadcast gets the reader's own sentence, not the
// general one; the first 403 leads with the refusal, and the next link to the paused host, never
// sent, says that checking the host is paused.
TEST_F(PoliteCheckTest, AnotherSitesFinishedBroadcastAndRefusalReadAsThemselves)
{
    // Replaces the fixture's fake script with the installed program, so this test needs yt-dlp at
    // that path.
    test::ScopedEnv real("KAVRE_YTDLP", "/usr/bin/yt-dlp");
    answer("GET", "/broadcast/42.m3u8", 200,
           "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
           "#EXTINF:2.0,\nseg0.ts\n#EXT-X-ENDLIST\n",
           "application/vnd.apple.mpegurl");
    answer("GET", "/private/7", 403, "<html><title>Forbidden</title></html>", "text/html");
    const std::string refused =
        "This site refused the link, so Kavre paused checking it for 1 min.";
    struct Case {
        std::string path, message;
    };
    // The order of the rows matters. The first and the third ask for the same address, and only
    // the pause caused by the second makes their messages differ. By then 10 s of the 60 s pause
    // have passed, and the 50 s left still read as "1 min".
    const Case kCases[] = {
        {"/broadcast/42.m3u8", "That's not a live stream (or 127.0.0.1 doesn't say it is). Only "
                               "live streams can be recorded for now."},
        {"/private/7", refused},
        {"/broadcast/42.m3u8", "Kavre paused checking this site for 1 min after it refused a "
                               "link. Try this one again then."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        const ChannelRef link = channel(server.url(c.path));
        auto failed = check(link);
        ASSERT_FALSE(failed);
        EXPECT_EQ(describe_check_failure(pace_key(link), failed.error(), gate), c.message)
            << failed.error().full_text();
        clock.advance(std::chrono::seconds(10)); // the host's spacing
    }
}

TEST_F(PoliteCheckTest, RequestLineAndStoredReasonsCarryNoTokens)
{
    test::ScopedEnv log_requests("KAVRE_LOG_REQUESTS", "");
    // The same marker enters by two ways, through yt-dlp's error text here and through the link's
    // query below, so both the log and the stored reason have to mask it.
    ytdlp.fail("ERROR: [generic] Unable to download https://cdn.example.org/x?sig=SECRET\n");
    auto failed = check(channel("https://user:pw@video.example.org/live?token=SECRET"));
    ASSERT_FALSE(failed);
    health.wait_for_writes();
    const std::string log = data.log();
    // The user info and the query are each replaced by ***, while the host and path stay readable.
    EXPECT_NE(log.find("[info] request: other https://***@video.example.org/live?***"),
              std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    EXPECT_EQ(test::read_text(health_dir / "site-status.json").find("SECRET"), std::string::npos);
}

} // namespace
} // namespace kavre
