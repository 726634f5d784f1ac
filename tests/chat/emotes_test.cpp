/*
 * Checks the path of emote lists from provider answers to the one snapshot line in a chat file.
 * The first tests call the parts directly: the readers for 7TV, BTTV and FFZ answers, the building
 * of the six request addresses, and the short wording of HTTP errors. The fixture then runs the
 * whole fetch against a local server, which the KAVRE_ variables put in place of the public
 * services. Its run() gives the chat file away to the fetch and reads it back once it is closed,
 * so a test can call it only once.
 */
#include "chat/emotes.hpp"

#include "app/http.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_reader.hpp"
#include "support/chat_capture_fixture.hpp"
#include "support/compressed_body.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"
#include "support/scripted_ws_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::LocalHttpServer;
using test::ServedRequest;
using test::ServedResponse;

// A captured answer. The counts 837, 36 and 498 expected below belong to exactly this file and
// change if it is replaced.
const fs::path kSevenTv =
    fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "emotes" / "chatterino-seventv-user-twitch-nymn.json";

// Hand-written answers in the services' shapes.
constexpr std::string_view kSevenTvGlobal = R"({"id":"g","emotes":[
  {"id":"a","name":"EZ","flags":1,"data":{"host":{"url":"https://cdn.example/a"},"animated":true}},
  {"id":"b","name":"","data":{}},
  {"id":"c","name":"Wide","flags":0,"data":{"flags":256}}]})";
// The shared emote s2 has no code and must be dropped, so this answer yields two emotes: catJAM,
// then ppL, whose modifier flag makes it zero-width.
constexpr std::string_view kBttvChannel = R"({"id":"u","channelEmotes":[
  {"id":"c1","code":"catJAM","animated":true}],
  "sharedEmotes":[{"id":"s1","code":"ppL","modifier":true},{"id":"s2"}]})";
constexpr std::string_view kBttvGlobal = R"([{"id":"g1","code":"FeelsGoodMan"}])";
// Only set 3 is listed in default_sets, so the emote of set 4 must not show up although the answer
// carries it.
constexpr std::string_view kFfzGlobal = R"({"default_sets":[3],"sets":{
  "3":{"emoticons":[{"id":9,"name":"ZrehplaR","urls":{"1":"https://cdn.ffz/9/1"}}]},
  "4":{"emoticons":[{"id":10,"name":"NotDefault"}]}}})";

std::vector<std::string> names(const std::vector<chat::Emote>& emotes)
{
    std::vector<std::string> out;
    for (const auto& e : emotes)
        out.push_back(e.name);
    return out;
}

TEST(EmoteReaders, FollowEachProvidersRules)
{
    const auto real = read_emote_answer("7tv", "channel", test::read_text(kSevenTv));
    // The size is asserted before the elements are indexed, since a short list would otherwise be
    // read past its end.
    ASSERT_EQ(real.size(), 837u);
    EXPECT_EQ(real[0].name, "PagMan");
    EXPECT_EQ(real[0].id, "60ae9a57ac03cad60771b2d8");
    EXPECT_EQ(real[0].url, "https://cdn.7tv.app/emote/60ae9a57ac03cad60771b2d8/1x.webp");
    EXPECT_EQ(real[0].provider, "7tv");
    EXPECT_EQ(real[0].scope, "channel");
    EXPECT_EQ(std::count_if(real.begin(), real.end(), [](auto& e) { return e.zero_width; }), 36);
    EXPECT_EQ(std::count_if(real.begin(), real.end(), [](auto& e) { return e.animated; }), 498);

    const auto global = read_emote_answer("7tv", "global", kSevenTvGlobal);
    ASSERT_EQ(global.size(), 2u); // the nameless one is left out
    // The address is the host's url with "/1x.webp" added, not the public CDN address built from
    // the id.
    EXPECT_EQ(global[0].url, "https://cdn.example/a/1x.webp");
    EXPECT_TRUE(global[0].zero_width);
    EXPECT_TRUE(global[0].animated);
    EXPECT_TRUE(global[1].zero_width); // element flags 0, data flags 256

    struct Case {
        std::string_view provider;
        std::string_view answer;
        std::vector<std::string> names;
    };
    // A null emote_set falls back to the top-level emotes, but one that is present with an
    // unusable emotes member does not, so "NotTried" stays out. An answer of the wrong shape, or
    // one that isn't JSON, gives an empty list and no error. An empty default_sets is not the same
    // as a missing one: it selects no set at all.
    const Case cases[] = {
        // 7TV: element flags decide before data flags; negative flags count as absent.
        {"7tv",
         R"({"emote_set":null,"emotes":[{"name":"Top","flags":-1,"data":{"flags":1}}]})",
         {"Top"}},
        {"7tv", R"({"emote_set":{"emotes":{}},"emotes":[{"name":"NotTried"}]})", {}},
        {"7tv", R"([1,2])", {}},
        {"bttv", kBttvChannel, {"catJAM", "ppL"}},
        {"bttv", kBttvGlobal, {"FeelsGoodMan"}},
        {"ffz", kFfzGlobal, {"ZrehplaR"}},
        // No default_sets: every set in key byte order, so "10" before "9".
        {"ffz",
         R"({"sets":{"9":{"emoticons":[{"id":1,"name":"Nine"}]},
                    "10":{"emoticons":[{"id":2,"name":"Ten"}]}}})",
         {"Ten", "Nine"}},
        {"ffz", R"({"default_sets":[],"sets":{"1":{"emoticons":[{"name":"X"}]}}})", {}},
        {"ffz", "not json", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(read_emote_answer(c.provider, "channel", c.answer)), c.names) << c.answer;

    const auto bttv = read_emote_answer("bttv", "channel", kBttvChannel);
    EXPECT_EQ(bttv[0].url, "https://cdn.betterttv.net/emote/c1/1x");
    EXPECT_TRUE(bttv[0].animated);
    EXPECT_TRUE(bttv[1].zero_width);
    // Neither emote has urls, so the address is built from the id: 7 gives ".../emote/7/1".
    const auto ffz = read_emote_answer(
        "ffz", "channel",
        R"({"sets":{"1":{"emoticons":[{"id":7,"name":"A","modifier":true},{"name":"B"}]}}})");
    ASSERT_EQ(ffz.size(), 2u);
    EXPECT_EQ(ffz[0].url, "https://cdn.frankerfacez.com/emote/7/1");
    EXPECT_TRUE(ffz[0].zero_width);
    EXPECT_FALSE(ffz[0].animated);
    // An FFZ emote without an id is kept, and its id becomes the text "null".
    EXPECT_EQ(ffz[1].id, "null");
}

TEST(EmoteSources, AddressesComeFromTheVariablesAndTheIdIsOneSegment)
{
    // The slash at the end must not be doubled when the path is added, as the first expected
    // address shows. The other two providers get no override and must use their public addresses.
    test::ScopedEnv a("KAVRE_7TV", "http://127.0.0.1:1/");
    test::ScopedEnv b("KAVRE_BTTV", std::nullopt);
    test::ScopedEnv c("KAVRE_FFZ", std::nullopt);
    // The id holds characters that would change the address if put in as they are: ".." could
    // climb a level, "/" would add a segment and "?" would start a query. Encoded, "../1?x/y"
    // becomes "%2E%2E%2F1%3Fx%2Fy", which stays one segment.
    const auto sources = emote_sources("../1?x/y");
    // Two sources for each provider, channel before global. The fetch tests below expect the same
    // order in the written line.
    ASSERT_EQ(sources.size(), 6u);
    EXPECT_EQ(sources[0].url, "http://127.0.0.1:1/v3/users/twitch/%2E%2E%2F1%3Fx%2Fy");
    EXPECT_TRUE(sources[0].overridden);
    EXPECT_EQ(sources[1].url, "http://127.0.0.1:1/v3/emote-sets/global");
    EXPECT_EQ(sources[2].url, "https://api.betterttv.net/3/cached/users/twitch/%2E%2E%2F1%3Fx%2Fy");
    EXPECT_EQ(sources[3].url, "https://api.betterttv.net/3/cached/emotes/global");
    EXPECT_EQ(sources[4].url, "https://api.frankerfacez.com/v1/room/id/%2E%2E%2F1%3Fx%2Fy");
    EXPECT_EQ(sources[5].url, "https://api.frankerfacez.com/v1/set/global");
    EXPECT_FALSE(sources[5].overridden);
}

TEST(DescribeHttpError, ReadsTheClientsWording)
{
    struct Case {
        // The error chain from the outermost message to the root cause.
        std::vector<std::string> links;
        std::string expected;
    };
    const std::string long_head(200, 'x');
    // A cause that reads as a timeout or a failure to connect is replaced by a short phrase,
    // whatever the outer message says. Any other cause leaves the outermost message, cut to 120
    // characters: the head of 200 comes out as 120.
    const Case cases[] = {
        {{"error sending request for url (U)", "operation timed out"}, "timed out"},
        {{"request or response body error for url (U)", "operation timed out"}, "timed out"},
        {{"error sending request for url (U)", "connection refused"}, "couldn't connect"},
        {{"error sending request for url (U)", "dns error: no such host"}, "couldn't connect"},
        {{"error sending request for url (U)", "tcp connect error: unreachable"},
         "couldn't connect"},
        {{"error sending request for url (U)", "tls error: bad certificate"}, "couldn't connect"},
        {{"error sending request for url (U)", "connection reset"},
         "error sending request for url (U)"},
        {{long_head, "connection reset"}, std::string(120, 'x')},
    };
    for (const Case& c : cases) {
        // The chain is built from the inside out: it starts with the last text, and the loop
        // begins one before it and puts each earlier text in front. The outermost message
        // therefore ends up first.
        AppError error(ErrorLink{ErrorKind::Http, c.links.back()});
        for (auto it = c.links.rbegin() + 1; it != c.links.rend(); ++it)
            error = std::move(error).prepend(ErrorLink{ErrorKind::Http, *it});
        EXPECT_EQ(describe_http_error(error), c.expected) << c.links.back();
    }
    EXPECT_EQ(describe_http_error(http_status_error(503, "http://h/x")),
              "HTTP status server error (503 Service Unavailable) for url (http://h/x)");
}

// A local server stands in for the three services, with a path prefix for each, and an open chat
// file waits for the fetch. Tests replace single routes or variables before they call run().
class EmoteFetchTest : public ::testing::Test {
protected:
    EmoteFetchTest()
    {
        server_.route("GET", "/7tv/v3/users/twitch/62300805", [](const ServedRequest&) {
            return ServedResponse::text(200, test::read_text(kSevenTv), "application/json");
        });
        server_.route("GET", "/7tv/v3/emote-sets/global", [](const ServedRequest&) {
            return ServedResponse::text(200, std::string(kSevenTvGlobal));
        });
        server_.route("GET", "/bttv/3/cached/users/twitch/62300805", [](const ServedRequest&) {
            return ServedResponse::text(200, std::string(kBttvChannel));
        });
        server_.route("GET", "/bttv/3/cached/emotes/global", [](const ServedRequest&) {
            return ServedResponse::text(200, std::string(kBttvGlobal));
        });
        // /ffz/v1/room/id/62300805 is not routed: a 404.
        server_.route("GET", "/ffz/v1/set/global", [](const ServedRequest&) {
            return ServedResponse::text(200, std::string(kFfzGlobal));
        });
        header_.platform = "twitch";
        header_.channel = "nymn";
        header_.channel_id = "62300805";
        auto file = open_chat_file(path(), header_);
        // An EXPECT because the ASSERT macros return from the function, which a constructor does
        // not allow.
        EXPECT_TRUE(file.ok());
        file_ = std::make_shared<SharedChatFile>(std::move(*file));
    }

    [[nodiscard]] fs::path path() const { return dir_ / "rec.chat.jsonl"; }

    // The one emotes line of the file, after the task ended and let go of it.
    chat::Snapshot run(std::chrono::milliseconds limit = kEmoteRequestLimit)
    {
        // The signal has to be fetched before file_ is handed over, because file_ is null from the
        // next statement on.
        const Signal closed = file_->closed();
        // The exchange moves the fixture's reference into the task. If the fixture kept one, the
        // file would stay open and the wait for closed below would fail.
        test::run_until(runtime_.executor(),
                        fetch_emote_lists("62300805", std::exchange(file_, nullptr), limit), 30s);
        EXPECT_TRUE(test::eventually([&] { return closed.is_set(); }));
        auto read = read_chat_file(path());
        EXPECT_TRUE(read.ok());
        chat::Snapshot out;
        int found = 0;
        // Other kinds of line are passed over. The count makes sure the sources were gathered into
        // a single snapshot rather than one line for each.
        for (auto& line : read->lines)
            if (auto* s = std::get_if<chat::Snapshot>(&line)) {
                out = *s;
                ++found;
            }
        EXPECT_EQ(found, 1);
        return out;
    }

    test::LogToTemp log_;
    test::TempDir dir_;
    // Must stay above the three variables, whose initializers ask it for its address; members are
    // initialized in the order they are declared.
    LocalHttpServer server_;
    test::ScopedEnv seventv_{"KAVRE_7TV", server_.url("/7tv")};
    test::ScopedEnv bttv_{"KAVRE_BTTV", server_.url("/bttv")};
    test::ScopedEnv ffz_{"KAVRE_FFZ", server_.url("/ffz")};
    chat::Header header_;
    std::shared_ptr<SharedChatFile> file_;
    // Declared last and so destroyed first, while the server, the variables and the directory that
    // its tasks may use still exist.
    Runtime runtime_{2};
};

// One entry for each source, with the error in brackets only if there is one, such as "7tv global
// 0 (timed out);".
std::string summary(const chat::Snapshot& line)
{
    std::string out;
    for (const auto& s : line.sources)
        out += fmt::format("{} {} {}{};", s.provider, s.scope, s.count,
                           s.error ? " (" + *s.error + ")" : "");
    return out;
}

TEST_F(EmoteFetchTest, OneLineInSourceOrderWithTheSummary)
{
    const chat::Snapshot line = run();
    // The ffz channel route does not exist, and its 404 shows as a count of 0 without an error: a
    // channel unknown to a provider simply has no emotes there.
    EXPECT_EQ(summary(line), "7tv channel 837;7tv global 2;bttv channel 2;bttv global 1;"
                             "ffz channel 0;ffz global 1;");
    // The sum of the counts above: 837 + 2 + 2 + 1 + 0 + 1. The indexes below follow from it: 7tv
    // channel fills 0 to 836, 7tv global 837 and 838, bttv 839 to 841, and ffz global takes 842.
    ASSERT_EQ(line.emotes.size(), 843u);
    EXPECT_EQ(line.emotes[0].name, "PagMan");
    EXPECT_EQ(line.emotes[837].name, "EZ");
    EXPECT_EQ(line.emotes[839].provider, "bttv");
    EXPECT_EQ(line.emotes[842].name, "ZrehplaR");
    EXPECT_NE(log_.text().find("emotes: 7tv channel 837, 7tv global 2, bttv channel 2, "
                               "bttv global 1, ffz channel 0, ffz global 1"),
              std::string::npos);
    for (const auto& request : server_.requests())
        EXPECT_EQ(request.header("User-Agent"), "Kavre/" KAVRE_VERSION);
}

TEST_F(EmoteFetchTest, FailedSourcesCarryTheirErrorAndTheOthersStay)
{
    // Routing a path again replaces the answer set up by the fixture.
    server_.route("GET", "/7tv/v3/emote-sets/global", [](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, std::string(kSevenTvGlobal));
        // Far beyond the 5 s limit given to run() below, so this source can only end by its
        // timeout.
        r.head_delay = 20s;
        return r;
    });
    server_.route("GET", "/bttv/3/cached/emotes/global",
                  [](const ServedRequest&) { return ServedResponse::text(500, "down"); });
    // Over the limit once decoded, in a few KiB: 32 MiB sent as they are could take longer than
    // the stalled source's limit on a busy machine, and read as that source does.
    const std::string bomb = test::compression_bomb("gzip", kEmoteBodyLimit + 1);
    // The handler keeps its own copy of the body, because the server is a fixture member and
    // outlives this local string.
    server_.route("GET", "/bttv/3/cached/users/twitch/62300805", [bomb](const ServedRequest&) {
        ServedResponse r = ServedResponse::text(200, bomb);
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    // Nothing is expected to listen on a free port, so connecting is refused. Both FFZ sources
    // share this base address and fail together.
    test::ScopedEnv closed("KAVRE_FFZ",
                           "http://127.0.0.1:" + std::to_string(test::free_local_port()));
    // Room for the answering sources on a loaded machine; only the stalled one reaches the limit.
    const chat::Snapshot line = run(5s);
    // The four kinds of failure are told apart, each leaves a count of 0, and the one working
    // source keeps its 837 emotes. The oversized body fails while it is read, after a 200 status,
    // so it reports a body error and not a status error.
    EXPECT_EQ(summary(line),
              "7tv channel 837;7tv global 0 (timed out);bttv channel 0 (request or response body "
              "error for url (" +
                  server_.url("/bttv/3/cached/users/twitch/62300805") +
                  "));"
                  "bttv global 0 (HTTP status server error (500 Internal Server Error) for url (" +
                  server_.url("/bttv/3/cached/emotes/global") +
                  "));ffz channel 0 (couldn't connect);ffz global 0 (couldn't connect);");
    EXPECT_NE(log_.text().find("7tv global failed (timed out)"), std::string::npos);
}

} // namespace
} // namespace kavre
