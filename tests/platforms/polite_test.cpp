/*
 * Checks how failures are sorted into outcomes, how outcomes become pauses of a site or host, and
 * how pauses and failures are worded for the user. The gate tests run on a clock and a loop moved
 * by hand: start a wait, settle the loop, advance the clock, settle again, then look at the
 * result. An outcome noted on the gate sets the pause that later turns, pause_left and
 * describe_check_failure read. Each test gets a new gate, so strikes don't carry over.
 */
#include "platforms/polite.hpp"

#include "platforms/site_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::HandLoop;
using test::is_ready;

// Slow-down words win over server errors: "blocked, and then HTTP Error 502" is Blocked. Case
// doesn't matter, and a code has to stand as a number of its own, so "4290" is not 429.
TEST(FailureClassifier, ReadsTheFailuresOwnWords)
{
    struct Case {
        std::string_view text;
        RequestOutcome outcome;
    };
    // The rows with gamer429 and blockedgamer matter because a Blocked outcome pauses a site: if a
    // channel's name were read as part of the failure, one oddly named channel would hold up
    // checks of the others there.
    const Case kCases[] = {
        {"ERROR: [generic] Unable to download webpage: HTTP Error 429: Too Many Requests",
         RequestOutcome::Blocked},
        {"HTTP Error 403: Forbidden", RequestOutcome::Blocked},
        {"status 429", RequestOutcome::Blocked},
        {"Rate Limit exceeded", RequestOutcome::Blocked},
        {"Rumble blocked the request (\"Just a moment\" challenge)", RequestOutcome::Blocked},
        {"blocked, and then HTTP Error 502", RequestOutcome::Blocked},
        {"ERROR: HTTP Error 503: Service Unavailable", RequestOutcome::ServerError},
        {"upstream said 502 Bad Gateway", RequestOutcome::ServerError},
        {"unexpected answer from Twitch", RequestOutcome::Other},
        {"", RequestOutcome::Other},
        // Names inside addresses and yt-dlp's "[site] id:" prefix are not the failure's words.
        {"error sending request for url (https://kick.com/api/v2/channels/gamer429): operation "
         "timed out",
         RequestOutcome::Other},
        {"ERROR: [kick] gamer429: Unable to download JSON metadata: connection reset",
         RequestOutcome::Other},
        {"ERROR: [twitch:stream] blockedgamer: The channel is not currently live",
         RequestOutcome::Other},
        {"channel id 4290 failed", RequestOutcome::Other},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_failure_text(c.text), c.outcome);
    }
}

// Each error built by the helper says "blocked" in its text, so 404 and 401 can give Other only if
// the status is looked at before the words.
TEST(FailureClassifier, StatusInTheChainDecidesFirst)
{
    // The added context wraps the error, so the status has to be found further down the chain and
    // not just at the top.
    auto status_error = [](int status) {
        return box_http_error(fmt::format("HTTP status error ({}) blocked", status), status)
            .context("checking a channel");
    };
    EXPECT_EQ(classify_request_failure(status_error(404)), RequestOutcome::Other);
    EXPECT_EQ(classify_request_failure(status_error(401)), RequestOutcome::Other);
    EXPECT_EQ(classify_request_failure(status_error(403)), RequestOutcome::Blocked);
    EXPECT_EQ(classify_request_failure(status_error(429)), RequestOutcome::Blocked);
    EXPECT_EQ(classify_request_failure(status_error(503)), RequestOutcome::ServerError);
    // 599 shows that the server-error range reaches its upper end, beyond the codes in common use.
    EXPECT_EQ(classify_request_failure(status_error(599)), RequestOutcome::ServerError);
    // Without a status the whole chain's words decide.
    AppError transport = box_http_error("operation timed out")
                             .context("error sending request for url (https://kick.com/x/gamer429)")
                             .context("429 Too Many Requests");
    // No status was given, so the 429 in the outermost context decides. The innermost text,
    // "operation timed out", would not give Blocked.
    EXPECT_EQ(classify_request_failure(transport), RequestOutcome::Blocked);
    // The "[youtube] x:" prefix is set aside, and the 500 after it still counts.
    EXPECT_EQ(classify_request_failure(box_text_error("ERROR: [youtube] x: HTTP Error 500")),
              RequestOutcome::ServerError);
    // A reader's sentence for the user is the program's own words about an answer the site
    // gave: a host in it that holds a slow-down word pauses nothing.
    const std::string sentence = "That's not a live stream (or blocked.example doesn't say it "
                                 "is). Only live streams can be recorded for now.";
    // The same sentence is boxed in two ways. As a formatted error its words are read, and
    // "blocked" in the host makes it Blocked; as a sentence error it is Other.
    EXPECT_EQ(classify_request_failure(box_formatted_error(sentence)), RequestOutcome::Blocked);
    EXPECT_EQ(classify_request_failure(box_sentence_error(sentence)), RequestOutcome::Other);
    // Context added on top must not hide that the error is a sentence, or a caller that adds some
    // would bring the pause back.
    EXPECT_EQ(classify_request_failure(box_sentence_error(sentence).context("checking")),
              RequestOutcome::Other);
}

TEST(FailureClassifier, NetworkWords)
{
    EXPECT_TRUE(classify_network_error("Connection Reset by peer"));
    EXPECT_TRUE(classify_network_error("xxdnsxx"));
    EXPECT_TRUE(classify_network_error("operation timed out"));
    // The phrase before the address is enough, without a further cause.
    EXPECT_TRUE(classify_network_error("error sending request for url (https://x/)"));
    EXPECT_FALSE(classify_network_error("unexpected answer from https://dns.example/"));
    EXPECT_FALSE(classify_network_error("unexpected answer from Twitch"));
    EXPECT_FALSE(classify_network_error(""));
}

// The time left is cut to whole seconds, then rounded up to minutes, with one minute as the least.
// So 60,900 ms is 60 s and 1 min, 61,000 ms is 2 min, 301 s is 6 min, and 0 ms still says 1 min.
TEST(PauseMessage, RoundsMinutesUpAndNamesTheSite)
{
    // `refused` picks the sentence. When it is set the reason is not quoted in brackets, because
    // the sentence already says it.
    struct Case {
        Platform site;
        std::chrono::milliseconds left;
        std::string_view reason;
        bool refused;
        std::string_view text;
    };
    const Case kCases[] = {
        {Platform::Youtube, 59'600ms, "YouTube is having trouble", false,
         "Paused checking YouTube for 1 min (YouTube is having trouble)."},
        {Platform::Kick, 60'900ms, "r", false, "Paused checking Kick for 1 min (r)."},
        {Platform::Kick, 61'000ms, "r", false, "Paused checking Kick for 2 min (r)."},
        {Platform::Kick, 300ms, "r", false, "Paused checking Kick for 1 min (r)."},
        {Platform::Kick, 0ms, "r", false, "Paused checking Kick for 1 min (r)."},
        {Platform::Other, 600'000ms, "this site asked us to slow down", false,
         "Paused checking this site for 10 min (this site asked us to slow down)."},
        // A refused link leads with the refusal.
        {Platform::Other, 60'000ms, "this site refused the link", true,
         "This site refused the link, so Kavre paused checking it for 1 min."},
        {Platform::Other, 301'000ms, "this site refused the link", true,
         "This site refused the link, so Kavre paused checking it for 6 min."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pause_message(c.site, SitePause{c.left, std::string(c.reason), c.refused}),
                  c.text);
        // For an ordinary pause the three ways of asking must give the same text. A refused one is
        // left out, because its unsent wording differs and is checked after the loop.
        if (!c.refused) {
            EXPECT_EQ(pause_message(c.site, c.left, c.reason), c.text);
            EXPECT_EQ(unsent_pause_message(c.site, SitePause{c.left, std::string(c.reason), false}),
                      c.text);
        }
    }
    // A link the pause kept from being sent was never refused itself.
    EXPECT_EQ(unsent_pause_message(Platform::Other,
                                   SitePause{301'000ms, "this site refused the link", true}),
              "Kavre paused checking this site for 6 min after it refused a link. Try this one "
              "again then.");
}

// Members are built from top to bottom, so the clock exists before the gate that takes it. They go
// in reverse order: the loop, which runs the waits, is destroyed first, while the gate and clock
// are still there. Keep this order when adding members.
class PacingGateTest : public ::testing::Test {
protected:
    test::TestDataDir data; // the warning lines go to its log
    ManualClock clock;
    PacingGate gate{clock};
    HandLoop loop;
};

// Kick's turns are 2 s apart. The three Kick waits start at time 0 and get their turns at 0, 2000
// and 4000 ms, in the order they were started; Twitch's first turn comes at once beside them.
TEST_F(PacingGateTest, TurnsOfOneSiteComeOneSpacingApartAndSitesDontWaitForEachOther)
{
    auto first = loop.start(gate.wait_for_turn(Platform::Kick));
    auto second = loop.start(gate.wait_for_turn(Platform::Kick));
    auto third = loop.start(gate.wait_for_turn(Platform::Kick));
    auto twitch = loop.start(gate.wait_for_turn(Platform::Twitch));
    // Lets the started waits run until they finish or sleep; the checks below depend on it.
    loop.settle();
    ASSERT_TRUE(is_ready(first));
    // An empty result means the turn was granted. A value would be the pause that refused it.
    EXPECT_FALSE(first.get());
    ASSERT_TRUE(is_ready(twitch));
    EXPECT_FALSE(twitch.get());
    EXPECT_FALSE(is_ready(second));
    // The second and third Kick waits sleep at the same time, while the two finished ones hold no
    // sleeper.
    EXPECT_EQ(clock.sleepers(), 2u);

    // 1999 ms and then 1 ms pin the edge: the turn comes at exactly 2 s and not a moment earlier.
    clock.advance(1999ms);
    loop.settle();
    EXPECT_FALSE(is_ready(second));
    clock.advance(1ms);
    loop.settle();
    ASSERT_TRUE(is_ready(second));
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(is_ready(third));
    // Two more seconds, 4 s from the start, because the third turn is spaced from the second and
    // not from the first.
    clock.advance(2s);
    loop.settle();
    ASSERT_TRUE(is_ready(third));
    EXPECT_FALSE(third.get());
}

// YouTube's turns are 3 s apart. The second wait is started 500 ms after the first turn, so 2500
// ms remain: at 500 + 2499 = 2999 ms it still sleeps, and 1 ms later it goes.
TEST_F(PacingGateTest, WaitsOnlyForTheRestOfTheSpacing)
{
    auto first = loop.start(gate.wait_for_turn(Platform::Youtube));
    loop.settle();
    ASSERT_TRUE(is_ready(first));
    clock.advance(500ms);
    auto second = loop.start(gate.wait_for_turn(Platform::Youtube));
    loop.settle();
    clock.advance(2499ms);
    loop.settle();
    EXPECT_FALSE(is_ready(second));
    clock.advance(1ms);
    loop.settle();
    ASSERT_TRUE(is_ready(second));
    EXPECT_FALSE(second.get());

    // Long after the last slot a turn goes at once.
    clock.advance(1h);
    auto third = loop.start(gate.wait_for_turn(Platform::Youtube));
    loop.settle();
    EXPECT_TRUE(is_ready(third));
}

// The clock doesn't move here, so the time left is the full length of the newest pause. A new
// complaint replaces the pause and doesn't add to it: the second gives 120 s, not 180.
TEST_F(PacingGateTest, BackOffGrowsWithEachComplaintAndIsLogged)
{
    // The last length is listed twice to show that the pause stops growing at 600 s.
    const std::chrono::seconds kExpected[] = {60s, 120s, 300s, 600s, 600s};
    for (auto expected : kExpected) {
        // The address has a user part and a query so that the log check below can see both masked.
        gate.note_outcome(Platform::Twitch, RequestOutcome::Blocked,
                          "HTTP Error 429 for https://user:pw@gql.twitch.tv/gql?token=1");
        auto pause = gate.pause_left(Platform::Twitch);
        ASSERT_TRUE(pause);
        EXPECT_EQ(pause->left, expected);
        EXPECT_EQ(pause->reason, "Twitch asked us to slow down");
    }
    const std::string log = data.log();
    // The line is compared whole: what stands before the @ and after the ? becomes ***, while host
    // and path stay readable. Failure texts can carry login data, which must not reach the log.
    EXPECT_NE(log.find("[warn] polite: pausing twitch for 60s after Blocked: HTTP Error 429 for "
                       "https://***@gql.twitch.tv/gql?***\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("polite: pausing twitch for 600s after Blocked"), std::string::npos);
    // Strikes against one site leave the others unpaused.
    EXPECT_EQ(gate.pause_left(Platform::Kick), std::nullopt);
}

// The first server error on a new gate pauses for 30 s, as
// PauseThatBeginsDuringTheWaitRefusesTheWaiter shows. Here it comes after a Blocked, so it counts
// as the second strike and gives 60 s. The kind of outcome picks the table, the shared count picks
// the step, and the reason follows the latest outcome.
TEST_F(PacingGateTest, OneStrikeCounterServesBothTables)
{
    gate.note_outcome(Platform::Rumble, RequestOutcome::Blocked, "blocked");
    EXPECT_EQ(gate.pause_left(Platform::Rumble)->left, 60s);
    gate.note_outcome(Platform::Rumble, RequestOutcome::ServerError, "HTTP Error 503");
    auto pause = gate.pause_left(Platform::Rumble);
    EXPECT_EQ(pause->left, 60s);
    EXPECT_EQ(pause->reason, "Rumble is having trouble");
}

// Two complaints give 120 s. Other leaves both the pause and the count alone, as it says nothing
// about the site's load.
TEST_F(PacingGateTest, OkResetsStrikesAndOtherChangesNothing)
{
    gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "x");
    gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "x");
    gate.note_outcome(Platform::Kick, RequestOutcome::Other, "unexpected answer from Kick");
    EXPECT_EQ(gate.pause_left(Platform::Kick)->left, 120s);
    // A good answer ends the pause at once, before its time is up.
    gate.note_outcome(Platform::Kick, RequestOutcome::Ok, "");
    EXPECT_EQ(gate.pause_left(Platform::Kick), std::nullopt);
    // The count starts again too: 60 s, where a third strike would have given 300 s.
    gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "x");
    EXPECT_EQ(gate.pause_left(Platform::Kick)->left, 60s);
}

// A turn asked for during a pause is answered at once with the time left, 60 - 10 = 50 s, and
// doesn't sleep until the pause ends.
TEST_F(PacingGateTest, PausedSiteRefusesAtOnceAndStrikesOutliveThePause)
{
    gate.note_outcome(Platform::Other, RequestOutcome::Blocked, "x");
    clock.advance(10s);
    auto refused = loop.start(gate.wait_for_turn(Platform::Other));
    loop.settle();
    ASSERT_TRUE(is_ready(refused));
    auto pause = refused.get();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->left, 50s);
    EXPECT_EQ(pause->reason, "this site asked us to slow down");

    // At exactly 60 s the pause is over; the end itself no longer counts as paused.
    clock.advance(50s);
    EXPECT_EQ(gate.pause_left(Platform::Other), std::nullopt);
    auto after = loop.start(gate.wait_for_turn(Platform::Other));
    loop.settle();
    ASSERT_TRUE(is_ready(after));
    EXPECT_FALSE(after.get());
    // A pause that runs out doesn't clear the strikes, only an Ok does, so this second complaint
    // gives 120 s and not 60.
    gate.note_outcome(Platform::Other, RequestOutcome::Blocked, "x");
    EXPECT_EQ(gate.pause_left(Platform::Other)->left, 120s);
}

// Links of other sites are paced by their host: yt-dlp's 403 for one host pauses that host alone,
// as a refusal of the link, while a link of another host gets its turn.
TEST_F(PacingGateTest, OtherSitesArePausedByTheirHost)
{
    // The host is compared in lower case, so "Example.com" and "example.com" share one key.
    const auto refused = parse_channel_link("https://Example.com/video/123");
    const auto same_host = parse_channel_link("https://example.com/live/other");
    const auto other_host = parse_channel_link("https://media.example.org/watch?v=9");
    // The links are dereferenced below, so the test has to stop here if one wasn't read.
    ASSERT_TRUE(refused && same_host && other_host);
    EXPECT_EQ(pace_key(*refused).host, "example.com");
    EXPECT_EQ(pace_key(*other_host).host, "media.example.org");
    // A Twitch link has an empty host in its key, so Twitch links are paced together as one site.
    EXPECT_EQ(pace_key(*parse_channel_link("twitch.tv/foo")).host, "");

    // The caller sorts the failure and hands over the text as well. Both hosts in this test get a
    // Blocked outcome; the 403 in this text makes the pause a refusal of the link, while the 429
    // further down asks to slow down.
    gate.note_outcome(pace_key(*refused),
                      classify_failure_text("ERROR: [generic] HTTP Error 403: "
                                            "Forbidden"),
                      "ERROR: [generic] HTTP Error 403: Forbidden");
    EXPECT_NE(data.log().find("[warn] polite: pausing other example.com for 60s after Blocked"),
              std::string::npos)
        << data.log();

    // 12 s of the 60 s pass, so 48 s are left for the checks below.
    clock.advance(12s);
    auto elsewhere = loop.start(gate.wait_for_turn(pace_key(*other_host)));
    // A different link on the paused host is refused too, because the pause belongs to the host
    // and not to the one address.
    auto again = loop.start(gate.wait_for_turn(pace_key(*same_host)));
    loop.settle();
    ASSERT_TRUE(is_ready(elsewhere));
    EXPECT_FALSE(elsewhere.get());
    ASSERT_TRUE(is_ready(again));
    auto pause = again.get();
    ASSERT_TRUE(pause);
    EXPECT_TRUE(pause->refused);
    EXPECT_EQ(pause->reason, "this site refused the link");
    EXPECT_EQ(pause_message(Platform::Other, *pause),
              "This site refused the link, so Kavre paused checking it for 1 min.");
    // The key without a host is separate from the keys with one, so a paused host doesn't pause
    // the plain Other site.
    EXPECT_EQ(gate.pause_left(Platform::Other), std::nullopt);
    EXPECT_EQ(gate.pause_left(Platform::Twitch), std::nullopt);

    // A 429 of the other host asks it to slow down, and leaves example.com's pause as it is.
    gate.note_outcome(pace_key(*other_host), RequestOutcome::Blocked, "HTTP Error 429");
    EXPECT_EQ(gate.pause_left(pace_key(*other_host))->reason, "this site asked us to slow down");
    EXPECT_FALSE(gate.pause_left(pace_key(*other_host))->refused);
    // Still 48 s: the clock hasn't moved since, and the other host's strike neither restarted nor
    // lengthened this pause.
    EXPECT_EQ(gate.pause_left(pace_key(*refused))->left, 48s);
}

// The second wait is already asleep when the pause begins, so the gate has to look for a pause
// again after the sleep. A check made only before it would send a request to a site that is in
// trouble.
TEST_F(PacingGateTest, PauseThatBeginsDuringTheWaitRefusesTheWaiter)
{
    auto first = loop.start(gate.wait_for_turn(Platform::Rumble));
    auto second = loop.start(gate.wait_for_turn(Platform::Rumble));
    loop.settle();
    ASSERT_TRUE(is_ready(first));
    gate.note_outcome(Platform::Rumble, RequestOutcome::ServerError, "HTTP Error 500");
    // The waiter wakes and finds the 30 s pause with 30 - 4 = 26 s left.
    clock.advance(4s);
    loop.settle();
    ASSERT_TRUE(is_ready(second));
    auto pause = second.get();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->left, 26s);
    EXPECT_EQ(pause->reason, "Rumble is having trouble");
}

// A reader's sentence comes first, ahead of the site's pause; without either, network words give
// the "Couldn't reach" text and the rest gets the "unexpected answer" text. The table runs before
// an outcome is noted, so no pause takes part in its rows.
TEST_F(PacingGateTest, CheckFailureMessages)
{
    // The default value lets the rows for ordinary failures leave out the last field.
    struct Case {
        Platform site;
        std::string failure, message;
        bool sentence = false; // the failure is a reader's sentence for the user
    };
    const std::string unexpected = " gave an unexpected answer, so Kavre couldn't tell if the "
                                   "channel is live. Try again in a minute.";
    // The host contains "connect", which counts as a network word. The text is used twice: as a
    // sentence it reaches the user unchanged, and as a tool's failure it turns into "Couldn't
    // reach this site".
    const std::string not_live = "That's not a live stream (or connect.example.com doesn't say it "
                                 "is). Only live streams can be recorded for now.";
    const Case kCases[] = {
        {Platform::Twitch,
         "error sending request for url (https://gql.twitch.tv/gql): Connection "
         "Refused",
         "Couldn't reach Twitch. Check your internet connection and try again."},
        {Platform::Youtube, "TLS handshake: CONNECT failed",
         "Couldn't reach YouTube. Check your internet connection and try again."},
        {Platform::Twitch, "unexpected answer from Twitch", "Twitch" + unexpected},
        {Platform::Other, "ERROR: something odd", "This site" + unexpected},
        // The reader's own sentence reaches the user as it stands, whatever words it holds; the
        // same words from a tool stay under the general sentences.
        {Platform::Other, not_live, not_live, true},
        {Platform::Other, "x.example streams in a format that can't be recorded safely yet",
         "x.example streams in a format that can't be recorded safely yet", true},
        {Platform::Other, not_live,
         "Couldn't reach this site. Check your internet connection and "
         "try again."},
        {Platform::Other, "ERROR: [generic] 42: Unable to download webpage: HTTP Error 404",
         "This site" + unexpected},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.failure);
        // The text alone can't show who wrote it; the kind of box carries that.
        AppError failure =
            c.sentence ? box_sentence_error(c.failure) : box_formatted_error(c.failure);
        EXPECT_EQ(describe_check_failure(c.site, failure, gate), c.message);
    }
    // The user's message leaves the original failure out, so the log has to keep it.
    EXPECT_NE(data.log().find("[warn] couldn't check this site: ERROR: something odd"),
              std::string::npos);

    // Two strikes, so that the pause is 120 s long and its rounding can be checked on both sides
    // of a minute.
    gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "x");
    gate.note_outcome(Platform::Kick, RequestOutcome::Blocked, "x");
    clock.advance(59s); // 61 s of the 120 s pause are left
    // 61 s round up to 2 min. Describing a failure must not add a strike: a third one here would
    // make the pause 300 s, and the next check would then say 4 min.
    EXPECT_EQ(describe_check_failure(Platform::Kick, box_text_error("HTTP 429"), gate),
              "Paused checking Kick for 2 min (Kick asked us to slow down).");
    // 59 + 60.5 = 119.5 s have passed, so the last half second still reads as 1 min.
    clock.advance(60'500ms);
    EXPECT_EQ(describe_check_failure(Platform::Kick, box_text_error("HTTP 429"), gate),
              "Paused checking Kick for 1 min (Kick asked us to slow down).");
    // A sentence about this very link says more than the site's pause.
    EXPECT_EQ(describe_check_failure(
                  Platform::Kick, box_sentence_error("S.").context("checking kick:someone"), gate),
              "S.");

    // Another host's first 403 leads with the refusal.
    const std::string forbidden =
        "ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden";
    // The key is built by hand from a site and a host, without a link being parsed.
    const PaceKey host(Platform::Other, "video.example.com");
    // The outcome has to be noted before the failure is described, because the refusal sentence
    // comes from the pause that the gate now holds for this host.
    gate.note_outcome(host, classify_failure_text(forbidden), forbidden);
    EXPECT_EQ(describe_check_failure(host, box_formatted_error(forbidden), gate),
              "This site refused the link, so Kavre paused checking it for 1 min.");
}

} // namespace
} // namespace kavre
