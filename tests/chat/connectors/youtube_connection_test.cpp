/*
 * Runs run_youtube_chat_connection against a local HTTP server and a clock that the tests move by
 * hand. live_chat_page turns PageParts into a page, YoutubeSite serves it with a scripted list of
 * poll answers and points the client there, and CaptureFixture gathers the lines the connection
 * writes. The tests compare how the connection ended, what it requested and what it wrote. Where a
 * run pauses, a test first waits for a sleeper on the clock and only then advances it or stops.
 */
#include "chat/connectors/youtube.hpp"

#include "support/chat_capture_fixture.hpp"
#include "support/local_http_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::CaptureFixture;
using test::end_text;
using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;

// Written into the page and expected back in the poll bodies, which shows that the client takes
// its version from the page.
constexpr const char* kVersion = "2.20240101.00.00";
constexpr const char* kPagePath = "/live_chat";
constexpr const char* kPollPath = "/youtubei/v1/live_chat/get_live_chat";

std::string data_file(const std::string& name)
{
    std::ifstream in(std::string(KAVRE_TEST_DATA_DIR) + "/chat/youtube/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A whole get_live_chat answer of the corpus ({"response":…} unwrapped).
Json poll_answer(const std::string& name)
{
    Json doc = Json::parse(data_file(name));
    return doc.contains("response") ? doc["response"] : doc;
}

// Works on its own copy of the answer and replaces the whole list, so the recorded tokens are gone
// and the next poll can only carry this one. timeout_ms is the pause the site asks for before that
// poll.
Json with_continuation(Json answer, const std::string& token, Json timeout_ms)
{
    Json& continuations = answer["continuationContents"]["liveChatContinuation"]["continuations"];
    continuations = Json::array(
        {{{"timedContinuationData", {{"continuation", token}, {"timeoutMs", timeout_ms}}}}});
    return answer;
}

// The defaults make a page that works, with nine messages in its data, so a case names only the
// part it changes.
struct PageParts {
    std::optional<std::string> version = kVersion;
    std::string data = data_file("chat-downloader-other-youtube-actions.json");
    bool window_marker = true;
    // Puts a window marker with invalid JSON first; the good data then follows under the var
    // marker, whatever window_marker says.
    bool broken_window_marker = false;
};

// A live_chat page of about 1.5 MB: scripts around the configuration and the initial data.
std::string live_chat_page(const PageParts& parts)
{
    // At least 700,000 bytes, used both before and after the markers, which puts the data deep in
    // the page. The scripts hold objects of their own, so the reader has to look for the markers,
    // not for the first brace.
    std::string filler;
    for (int i = 0; filler.size() < 700'000; ++i)
        filler += "<script nonce=\"n\">var f" + std::to_string(i) + " = {\"a\":\"" +
                  std::string(200, 'x') + "\",\"b\":[1,2,3]};</script>\n";
    std::string page = "<!DOCTYPE html><html><head>" + filler;
    if (parts.version)
        page += "<script>ytcfg.set({\"INNERTUBE_API_KEY\":\"k\","
                "\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"" +
                *parts.version + "\",\"X\":1});</script>";
    if (parts.broken_window_marker)
        page += "<script>window[\"ytInitialData\"] = {\"contents\": oops};</script>";
    page += parts.window_marker && !parts.broken_window_marker
                ? "<script>window[\"ytInitialData\"] = "
                : "<script>var ytInitialData = ";
    // More script and HTML follow the data directly, so its end has to be found from the JSON
    // itself.
    page += parts.data + ";</script>" + filler + "</html>";
    return page;
}

std::string initial_data_with(const Json& contents)
{
    return Json{{"contents", contents}}.dump();
}

// Serves the page and a scripted list of poll answers; polls past the list get a 404.
struct YoutubeSite {
    // Members are built in this order and destroyed in reverse: env needs the server's address,
    // and it is gone before the server is.
    LocalHttpServer server;
    test::ScopedEnv env{"KAVRE_YOUTUBE_WEB", server.url("")};
    // Shared and atomic, because the poll handler keeps its own copy of the pointer and may run on
    // a server thread while a test reads the count.
    std::shared_ptr<std::atomic<std::size_t>> polls = std::make_shared<std::atomic<std::size_t>>(0);

    YoutubeSite(std::string page, std::vector<ServedResponse> answers = {})
    {
        server.route("GET", kPagePath, [page = std::move(page)](const ServedRequest&) {
            return ServedResponse::text(200, page, "text/html; charset=utf-8");
        });
        server.route("POST", kPollPath,
                     [answers = std::move(answers), polls = polls](const ServedRequest&) {
                         // The count rises as a poll arrives, before its answer is sent. A count
                         // of 2 therefore doesn't mean that the client has handled the second
                         // answer, which is why the tests also look for a sleeper.
                         const std::size_t n = (*polls)++;
                         return n < answers.size() ? answers[n] : ServedResponse::text(404, "gone");
                     });
    }
    std::vector<ServedRequest> requests_to(const std::string& path) const
    {
        std::vector<ServedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }
};

ServedResponse json_answer(const Json& answer)
{
    return ServedResponse::text(200, answer.dump(), "application/json");
}

// Uses a fresh state unless one is given. Nothing here moves the clock, so it suits only runs that
// end without a pause. EXPECT is used because ASSERT can't stand in a function that returns a
// value.
Result<ConnectionEnd> run_once(CaptureFixture& f, std::shared_ptr<YoutubeChatState> state = {},
                               std::string video_id = "vid")
{
    if (!state)
        state = std::make_shared<YoutubeChatState>();
    auto done = f.start(
        run_youtube_chat_connection(video_id, "youtube/" + video_id, f.sink(), std::move(state)));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
}

TEST(YoutubeConnection, ReadsThePageThenPollsWithTheSiteTokensAndWaits)
{
    CaptureFixture f(Platform::Youtube);
    const Json first =
        with_continuation(poll_answer("pytchat-default-textmessage.json"), "tok-2", 2500);
    const Json second = with_continuation(poll_answer("pytchat-test_stream.json"), "tok-3", 0);
    YoutubeSite site(live_chat_page({}), {json_answer(first), json_answer(second)});

    auto done = f.start(run_youtube_chat_connection("a b/?&é", "youtube/x", f.sink(),
                                                    std::make_shared<YoutubeChatState>()));
    // The first poll follows the page at once; then the site's 2500 ms pause.
    ASSERT_TRUE(f.sleepers(1));
    EXPECT_EQ(site.polls->load(), 1u);
    f.clock.advance(2499ms);
    EXPECT_EQ(site.polls->load(), 1u);
    f.clock.advance(1ms);
    // timeoutMs 0 waits 1000 ms.
    ASSERT_TRUE(
        test::eventually([&] { return site.polls->load() == 2 && f.clock.sleepers() == 1; }));
    f.clock.advance(999ms);
    EXPECT_EQ(site.polls->load(), 2u);
    f.clock.advance(1ms);
    // Two answers are scripted, so the third poll meets the 404, which the client takes as the end
    // of the chat.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end_text(done.get()), "unavailable: live chat ended");

    const auto pages = site.requests_to(kPagePath);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].query, "v=a%20b%2F%3F%26%C3%A9&is_popout=1");
    EXPECT_EQ(pages[0].header("Accept-Language"), "en-US,en;q=0.8");
    EXPECT_EQ(pages[0].header("Cookie"), "SOCS=CAI");
    EXPECT_EQ(pages[0].header("User-Agent"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/130.0 Safari/537.36");
    const auto polls = site.requests_to(kPollPath);
    ASSERT_EQ(polls.size(), 3u);
    const Json page_data = Json::parse(data_file("chat-downloader-other-youtube-actions.json"));
    // The page gives its token under invalidationContinuationData, the answers under
    // timedContinuationData; the bodies below show that both are read and that each poll carries
    // the newest token.
    const std::string page_token = page_data["contents"]["liveChatRenderer"]["continuations"][0]
                                            ["invalidationContinuationData"]["continuation"];
    EXPECT_EQ(polls[0].method, "POST");
    EXPECT_EQ(polls[0].query, "prettyPrint=false");
    EXPECT_EQ(polls[0].body, youtube_poll_body(kVersion, page_token));
    EXPECT_EQ(polls[1].body, youtube_poll_body(kVersion, "tok-2"));
    EXPECT_EQ(polls[2].body, youtube_poll_body(kVersion, "tok-3"));
    EXPECT_EQ(polls[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(polls[0].header("Cookie"));
    EXPECT_FALSE(polls[0].header("Accept-Language"));

    // Connected first, then the page's nine messages, then each answer's lines.
    const auto lines = f.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(chat_line_kind(lines[0]), ChatLineKind::Connected);
    const auto ids = test::message_ids(lines);
    // The page's nine messages fill 0 to 8, so index 9 is the first one from a poll.
    ASSERT_GE(ids.size(), 10u);
    EXPECT_EQ(ids[9], "dummy_id");
    EXPECT_EQ(f.status->messages.load(), ids.size());
}

TEST(YoutubeConnection, PageOutcomes)
{
    const Json off_with_text = {
        {"messageRenderer", {{"text", {{"runs", {{{"text", "Chat is disabled."}}}}}}}}};
    const Json long_text = {
        {"messageRenderer", {{"text", {{"runs", {{{"text", std::string(300, 'z')}}}}}}}}};
    const Json empty_continuations = {
        {"liveChatRenderer", {{"continuations", Json::array()}, {"actions", Json::array()}}}};
    // No poll answers are scripted, so a page that is read properly leads to a 404 on the first
    // poll and ends with "live chat ended". That text therefore marks the cases where the page was
    // accepted; in the others nothing may be written.
    const struct {
        const char* name;
        PageParts page;
        std::string end;
    } cases[] = {
        {"no client version",
         {.version = std::nullopt},
         "error: couldn't read YouTube's chat page"},
        {"no initial data", {.data = "nonsense"}, "error: couldn't read YouTube's chat page"},
        {"var marker only", {.window_marker = false}, "unavailable: live chat ended"},
        {"broken window marker, good var marker",
         {.broken_window_marker = true},
         "unavailable: live chat ended"},
        {"chat off with the page's text",
         {.data = initial_data_with(off_with_text)},
         "unavailable: Chat is disabled."},
        {"long reasons are cut",
         {.data = initial_data_with(long_text)},
         "unavailable: " + std::string(200, 'z')},
        {"chat off without text",
         {.data = initial_data_with(Json::object())},
         "unavailable: chat is turned off for this stream"},
        {"no continuation",
         {.data = initial_data_with(empty_continuations)},
         "error: no chat to follow"},
    };
    for (const auto& c : cases) {
        CaptureFixture f(Platform::Youtube);
        YoutubeSite site(live_chat_page(c.page));
        EXPECT_EQ(end_text(run_once(f)), c.end) << c.name;
        // Connected only once the page gave a continuation.
        const bool connected = c.end == "unavailable: live chat ended";
        EXPECT_EQ(f.kinds().starts_with("connected"), connected) << c.name;
        if (!connected) {
            EXPECT_EQ(f.kinds(), "") << c.name;
        }
    }

    CaptureFixture f(Platform::Youtube);
    LocalHttpServer server;
    test::ScopedEnv env{"KAVRE_YOUTUBE_WEB", server.url("")};
    // YoutubeSite answers the page with 200, so this case sets up its own server. A failed page
    // request comes back as an error with its status, not as a ConnectionEnd.
    server.route("GET", kPagePath,
                 [](const ServedRequest&) { return ServedResponse::text(503, "busy"); });
    const auto end = run_once(f);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().http_status(), 503);
}

TEST(YoutubeConnection, PollOutcomes)
{
    // The actions stay and only the token goes, to show that an answer's lines are written before
    // its missing continuation ends the run.
    Json no_continuation = poll_answer("pytchat-test_stream.json");
    no_continuation["continuationContents"]["liveChatContinuation"].erase("continuations");
    const struct {
        const char* name;
        ServedResponse answer;
        std::string end;
        std::size_t answer_messages;
    } cases[] = {
        {"server error", ServedResponse::text(500, "oops"),
         "error: HTTP status server error (500 Internal Server Error) for url", 0},
        {"forbidden", ServedResponse::text(403, "no"), "unavailable: live chat ended", 0},
        {"not json", ServedResponse::text(200, "{\"a\":"), "error: error decoding response body",
         0},
        {"no continuation contents", json_answer(Json{{"responseContext", Json::object()}}),
         "unavailable: live chat ended", 0},
        // The corpus gives every item of this answer the id "dummy_id": one is new.
        {"actions without continuation", json_answer(no_continuation),
         "unavailable: live chat ended", 1},
        {"replay end", json_answer(poll_answer("pytchat-calculator-replay_end.json")),
         "unavailable: live chat ended", 0},
    };
    for (const auto& c : cases) {
        CaptureFixture f(Platform::Youtube);
        YoutubeSite site(live_chat_page({}), {c.answer});
        const std::string end = end_text(run_once(f));
        EXPECT_TRUE(end.starts_with(c.end)) << c.name << ": " << end;
        EXPECT_EQ(test::message_ids(f.lines()).size(), 9 + c.answer_messages) << c.name;
        // One poll in every case: the connection doesn't retry by itself, not even after a 500;
        // that is left to the reconnect loop.
        EXPECT_EQ(site.polls->load(), 1u) << c.name;
    }
}

TEST(YoutubeConnection, StopDuringAWaitSendsNoFurtherPoll)
{
    CaptureFixture f(Platform::Youtube);
    YoutubeSite site(live_chat_page({}),
                     {json_answer(with_continuation(poll_answer("pytchat-default-textmessage.json"),
                                                    "t", 5000))});
    auto done = f.start(run_youtube_chat_connection("vid", "youtube/vid", f.sink(),
                                                    std::make_shared<YoutubeChatState>()));
    // The connection must be in its 5000 ms pause before the stop. The clock is never advanced, so
    // the end can come only from the stop waking that wait.
    ASSERT_TRUE(f.sleepers(1));
    f.stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end_text(done.get()), "stopped");
    EXPECT_EQ(site.polls->load(), 1u);
}

TEST(YoutubeConnection, ReconnectsInsideTheLoopWithoutWritingItemsTwice)
{
    CaptureFixture f(Platform::Youtube);
    // First attempt: one answer, then a 500; second attempt: the same page, an answer with a
    // repeat and a new message, then the chat ends.
    Json repeat = poll_answer("pytchat-default-textmessage.json");
    // A copy that differs only in its id, which shows that repeats are told apart by id and not by
    // text.
    Json fresh = repeat;
    fresh["continuationContents"]["liveChatContinuation"]["actions"][0]["addChatItemAction"]["item"]
         ["liveChatTextMessageRenderer"]["id"] = "fresh_id";
    Json both = with_continuation(repeat, "t2", 1000);
    both["continuationContents"]["liveChatContinuation"]["actions"].push_back(
        fresh["continuationContents"]["liveChatContinuation"]["actions"][0]);
    // Polls 1 and 2 belong to the first attempt, poll 3 to the second; poll 4 runs past the list
    // and gets the 404 that ends the chat.
    YoutubeSite site(live_chat_page({}), {json_answer(with_continuation(repeat, "t1", 1000)),
                                          ServedResponse::text(500, "oops"), json_answer(both)});

    // Created outside the connection, so both attempts share it and the second knows the ids
    // already written. With a new state for each attempt the page's nine messages would be written
    // again.
    auto state = std::make_shared<YoutubeChatState>();
    ChatConnection connection = [state](ChatSink sink) {
        return run_youtube_chat_connection("vid", "youtube/vid", std::move(sink), state);
    };
    auto loop = f.start(run_chat_reconnect_loop(f.loop_setup("youtube/vid"), connection));
    ASSERT_TRUE(f.sleepers(1)); // the 1 s pause after the first answer
    f.clock.advance(1s);
    // The 500 ends the attempt; the loop waits 1 s before the next.
    ASSERT_TRUE(
        test::eventually([&] { return site.polls->load() == 2 && f.clock.sleepers() == 1; }));
    f.clock.advance(1s);
    // The second attempt loads the page again and polls at once; the sleeper is now its own 1000
    // ms pause, no longer the loop's.
    ASSERT_TRUE(
        test::eventually([&] { return site.polls->load() == 3 && f.clock.sleepers() == 1; }));
    f.clock.advance(1s);
    // The 404 counts as an unavailable chat, so the loop returns instead of waiting for a third
    // attempt.
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    loop.get();

    EXPECT_EQ(site.requests_to(kPagePath).size(), 2u);
    const auto lines = f.lines();
    auto ids = test::message_ids(lines);
    EXPECT_EQ(ids.size(), 11u); // nine from the page, dummy_id, fresh_id
    // Sorting brings equal ids together, which adjacent_find needs to find a duplicate.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "fresh_id"), ids.end());
    const std::string kinds = f.kinds();
    EXPECT_TRUE(kinds.starts_with("connected,msg")) << kinds;
    EXPECT_TRUE(kinds.ends_with("msg,disconnected")) << kinds;
    const auto& last = std::get<chat::Disconnected>(lines.back());
    EXPECT_EQ(last.reason, "live chat ended");
}

} // namespace
} // namespace kavre
