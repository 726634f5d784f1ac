/*
 * Pins down how YouTube chat data is found in a page and turned into the next poll. One half
 * checks the JSON layer: a strict validity check that must agree with nlohmann::json, and a
 * lenient reader that answers a wrong type or missing member with an absent value. The other half
 * checks the steps built on it: reading the client version and the JSON after a marker, choosing a
 * continuation token with its timeout, bounding the wait, and writing the request body. The tests
 * share no state and use no network.
 */
#include "chat/connectors/youtube_json.hpp"
#include "chat/connectors/youtube_page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kavre {
namespace {

using namespace std::chrono_literals;

TEST(YoutubeJson, ChecksValuesAsStrictlyAsAJsonParser)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"a":[1,-2.5e+3,true,false,null,"x\u00e9\ud83d\ude42"],"b":{}})", true},
        {"[]", true},
        {"  \"plain\"  ", true},
        {"0", true},
        {"{\"a\":1,}", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"\"\\ud800\"", false},      // lone high surrogate
        {"\"\\udc00\"", false},      // lone low surrogate
        {"\"\\x\"", false},          // unknown escape
        {"\"a\tb\"", false},         // raw control character
        {"\"\xC3\x28\"", false},     // broken UTF-8
        {"\"\xED\xA0\x80\"", false}, // an encoded surrogate
        {"\"\xF0\x9F\x99\x82\"", true},
        {"[", false},
        {"{\"a\":\"b\"", false},
        {"tru", false},
        {"1e400", false}, // past the largest double, as parsers refuse
        {"-1e323", false},
        {"1e-400", true}, // toward zero is fine
        {"[1.5e308]", true},
        {"1" + std::string(400, '0'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The table is held against nlohmann::json as well, so a row whose expectation is mistaken
        // fails on the second check even if both the row and our scanner agree.
        EXPECT_EQ(ytjson::is_valid_document(c.text), c.valid) << c.text;
        EXPECT_EQ(nlohmann::json::accept(c.text), c.valid) << c.text;
    }
}

TEST(YoutubeJson, DepthLimitCountsContainers)
{
    // The limit is inclusive: 128 open brackets pass with a limit of 128, and one more is refused
    // although the text is balanced.
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    const std::string deep129 = std::string(129, '[') + std::string(129, ']');
    EXPECT_TRUE(ytjson::scan_value(deep128, 0, 128));
    EXPECT_FALSE(ytjson::scan_value(deep129, 0, 128));
    // Without a limit depth costs no stack.
    const std::string very_deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_TRUE(ytjson::is_valid_document(very_deep));
}

TEST(YoutubeJson, ReadsMembersLeniently)
{
    // The number n is 2^64 - 1, the largest that fits, and big is one more, so it must give no
    // value rather than wrap to 0. The last key spells its e as an escape, so it is found as "esc"
    // only if keys are decoded before they are compared.
    const std::string text =
        R"({"a":{"b":"x\"y\\"},"list":[{"k":1},2,"three"],"n":18446744073709551615,)"
        R"("big":18446744073709551616,"neg":-1,"frac":2.5,"dup":1,"dup":2,"\u0065sc":"e"})";
    ASSERT_TRUE(ytjson::is_valid_document(text));
    const ytjson::Value root(text);
    EXPECT_EQ(root["a"]["b"].string(), "x\"y\\");
    // Looking up a member of an absent value gives absent again, so a chain of lookups needs no
    // check between its steps.
    EXPECT_TRUE(root["a"]["missing"]["deeper"].absent());
    // A key looked up on an array is absent; it does not reach into the elements, which take
    // first() or last().
    EXPECT_TRUE(root["list"]["k"].absent());
    EXPECT_EQ(root["list"].first()["k"].whole_unsigned(), 1u);
    EXPECT_EQ(root["list"].last().string(), "three");
    EXPECT_EQ(root["n"].whole_unsigned(), 18446744073709551615u);
    EXPECT_FALSE(root["big"].whole_unsigned());
    EXPECT_FALSE(root["neg"].whole_unsigned());
    EXPECT_FALSE(root["frac"].whole_unsigned());
    EXPECT_EQ(root["dup"].whole_unsigned(), 2u); // the last of a repeated key, as parsers keep
    EXPECT_EQ(root["esc"].string(), "e");
    EXPECT_FALSE(root["a"].string());
}

TEST(YoutubePage, ClientVersionIsTheFirstNonEmptyValue)
{
    EXPECT_EQ(read_client_version(R"(x "INNERTUBE_CONTEXT_CLIENT_VERSION":"2.2024" y)"), "2.2024");
    // An empty value does not end the search: the first match holds "" and is passed over for the
    // "1.0" after it.
    EXPECT_EQ(read_client_version(R"("INNERTUBE_CONTEXT_CLIENT_VERSION":"",)"
                                  R"("INNERTUBE_CONTEXT_CLIENT_VERSION":"1.0")"),
              "1.0");
    // The match is exact, so a space after the colon hides the value, and a value without its
    // closing quote is not returned cut short.
    EXPECT_FALSE(read_client_version(R"("INNERTUBE_CONTEXT_CLIENT_VERSION": "2.0")"));
    EXPECT_FALSE(read_client_version(R"("INNERTUBE_CONTEXT_CLIENT_VERSION":"2.0)"));
    EXPECT_FALSE(read_client_version(""));
}

TEST(YoutubePage, ReadsTheValueAfterAMarkerInPlace)
{
    // The brace inside the string "}" must not close the object, and the script text after the
    // real end must not make the value invalid.
    const std::string page =
        R"(<script>var ytInitialData = {"a":[1,{"b":"}"}]};var other = 1;</script>)";
    const auto value = read_json_after_marker(page, kYoutubeDataMarkerVar);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->text(), R"({"a":[1,{"b":"}"}]})");
    // The view points into the page: nothing was copied.
    EXPECT_GE(value->text().data(), page.data());
    // Because the result lies inside the page's own buffer, the page string has to outlive it.
    EXPECT_LT(value->text().data(), page.data() + page.size());

    EXPECT_FALSE(read_json_after_marker(page, kYoutubeDataMarker));
    EXPECT_FALSE(read_json_after_marker("var ytInitialData = {broken", kYoutubeDataMarkerVar));
    // Balanced brackets 129 levels deep are refused here too, so the depth limit also holds for
    // values taken from a page.
    EXPECT_FALSE(read_json_after_marker("var ytInitialData = " + std::string(129, '[') +
                                            std::string(129, ']'),
                                        kYoutubeDataMarkerVar));
    // Only the first marker counts.
    EXPECT_FALSE(read_json_after_marker("var ytInitialData = x; var ytInitialData = {}",
                                        kYoutubeDataMarkerVar));
}

TEST(YoutubePage, PicksTheContinuationByElementThenKind)
{
    // The timeout is compared only when a token is expected, so rows with std::nullopt leave it at
    // 0.
    struct Case {
        const char* json;
        std::optional<std::string> token;
        std::uint64_t timeout_ms = 0;
    };
    // The first element with a usable token wins. Inside one element the kind decides, not the
    // written order: "I" is taken although "T" stands before it. A token that is the number 5 is
    // passed over and the next element gives "R". A timeout that is missing, negative, fractional
    // or a string becomes 4000.
    const Case cases[] = {
        {R"([{"other":{}},{"timedContinuationData":{"continuation":"T","timeoutMs":2500}}])", "T",
         2500},
        {R"([{"timedContinuationData":{"continuation":"T","timeoutMs":1},)"
         R"("invalidationContinuationData":{"continuation":"I","timeoutMs":10000}}])",
         "I", 10000},
        {R"([{"timedContinuationData":{"continuation":5}},)"
         R"({"reloadContinuationData":{"continuation":"R"}}])",
         "R", 4000},
        {R"([{"liveChatReplayContinuationData":{"continuation":"P","timeoutMs":-5}}])", "P", 4000},
        {R"([{"timedContinuationData":{"continuation":"T","timeoutMs":2500.5}}])", "T", 4000},
        {R"([{"timedContinuationData":{"continuation":"T","timeoutMs":"2500"}}])", "T", 4000},
        {R"([])", std::nullopt},
        {R"({"timedContinuationData":{"continuation":"T"}})", std::nullopt},
        {R"([{"timedContinuationData":"T"}])", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ytjson::is_valid_document(c.json)) << c.json;
        const auto got = pick_continuation(ytjson::Value(c.json));
        // This has to be an ASSERT: if the two sides differed, the code below could dereference an
        // empty c.token.
        ASSERT_EQ(got.has_value(), c.token.has_value()) << c.json;
        if (got) {
            EXPECT_EQ(got->token, *c.token) << c.json;
            EXPECT_EQ(got->timeout_ms, c.timeout_ms) << c.json;
        }
    }
    EXPECT_FALSE(pick_continuation(ytjson::Value()));
}

TEST(YoutubePage, PollWaitStaysBetweenOneAndFiveSeconds)
{
    EXPECT_EQ(youtube_poll_wait(0), 1000ms);
    EXPECT_EQ(youtube_poll_wait(1000), 1000ms);
    EXPECT_EQ(youtube_poll_wait(2500), 2500ms);
    EXPECT_EQ(youtube_poll_wait(4000), 4000ms);
    EXPECT_EQ(youtube_poll_wait(10000), 5000ms);
    // The bound must be applied before the number becomes a signed duration. Converted first,
    // UINT64_MAX would turn into -1 ms and come out as the lower bound of 1000 ms.
    EXPECT_EQ(youtube_poll_wait(UINT64_MAX), 5000ms);
}

TEST(YoutubePage, PollBodyIsCompactInKeyOrder)
{
    // The body is compared as text, so key order and the lack of spaces count, and the quote
    // inside the token must come out escaped.
    EXPECT_EQ(youtube_poll_body("2.2024", "tok\"en"),
              R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.2024","hl":"en"}},)"
              R"("continuation":"tok\"en"})");
}

} // namespace
} // namespace kavre
