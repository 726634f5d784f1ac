/*
 * Feeds GraphQL answers, written inline or read from fixture files, through a JSON reader and then
 * through the step that turns parsed users into live checks. An answer about one user goes through
 * read_gql_resp and twitch_user_status, and an answer about several goes through
 * read_gql_many_resp and twitch_batch_statuses. The second step takes its input by move, so a
 * parsed answer is used once. Malformed text must fail in the reader, while absent optional pieces
 * pass it and get their defaults later. The last test compares request bodies as plain strings.
 */
#include "platforms/twitch.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// The two answers too long to write inline are files in the "platforms" folder under
// KAVRE_TEST_DATA_DIR, which has to be defined when this is compiled.
std::string fixture(std::string_view name)
{
    return test::read_text(std::filesystem::path(KAVRE_TEST_DATA_DIR) / "platforms" / name);
}

// Compares the whole LiveCheck at once, so a field lost anywhere between the reader and the status
// shows up as a mismatch, with the actual check printed.
TEST(TwitchAnswer, LiveUserFillsEveryField)
{
    auto resp = read_gql_resp(fixture("twitch-live.json"));
    ASSERT_TRUE(resp) << resp.error().full_text();
    // Both levels can be empty, and the next step dereferences both, so the test has to stop here
    // if either is.
    ASSERT_TRUE(resp->data && resp->data->user);
    // The login is given with its capital S, and the expected key and page link keep that case.
    // The batch path further down reports logins in lower case instead.
    LiveCheck check = twitch_user_status(std::move(*resp->data->user), "Streamer_1");
    LiveInfo expected;
    expected.record_from = StreamSource::page("https://www.twitch.tv/Streamer_1");
    expected.stream_id = "41237568990";
    expected.title = "Late night é speedruns";
    expected.display_name = "Streamer";
    expected.channel_key = "Streamer_1";
    expected.channel_link = "https://www.twitch.tv/Streamer_1";
    expected.channel_id = "12826";
    expected.category = "Just Chatting";
    expected.chat_target.value = ChatTarget::Twitch{};
    expected.started_at = parse_rfc3339("2024-05-01T16:00:00Z");
    EXPECT_EQ(check, LiveCheck::live(expected)) << describe_live_check(check);
}

// Absent and null are treated alike for the display name: both fall back to the login passed in,
// "foo". An empty name is a value of its own and stays empty. Without a stream the user is
// offline, while a stream that has no more than an id already counts as live.
TEST(TwitchAnswer, MissingPiecesTakeTheirDefaults)
{
    struct Case {
        std::string_view body;
        LiveCheck check;
    };
    // Takes just the parts that vary between the live cases. The rest has to follow from the login
    // "foo", the stream id "s" and the display name "Foo". With `started` false the start time
    // stays unset.
    auto live = [](std::string title, std::optional<std::string> category,
                   std::optional<std::string> id, bool started) {
        LiveInfo info;
        info.record_from = StreamSource::page("https://www.twitch.tv/foo");
        info.stream_id = "s";
        info.title = std::move(title);
        info.display_name = "Foo";
        info.channel_key = "foo";
        info.channel_link = "https://www.twitch.tv/foo";
        info.channel_id = std::move(id);
        info.category = std::move(category);
        info.chat_target.value = ChatTarget::Twitch{};
        if (started)
            info.started_at = parse_rfc3339("2024-05-01T16:00:00Z");
        return LiveCheck::live(std::move(info));
    };
    // An object may also arrive as an array read by position:
    // ["1","foo","Foo",["t"],["s",null,["Cat"]]] gives id 1, name Foo, title t and a live stream s
    // with no start time in category Cat. White space around the answer and an error list beside
    // usable data don't make it fail.
    const Case kCases[] = {
        {R"({"data":{"user":{"displayName":"Foo"}}})", LiveCheck::offline("Foo")},
        {R"({"data":{"user":{"displayName":"Foo","stream":null}}})", LiveCheck::offline("Foo")},
        {R"({"data":{"user":{"displayName":null}}})", LiveCheck::offline("foo")},
        {R"({"data":{"user":{}}})", LiveCheck::offline("foo")},
        {R"({"data":{"user":{"displayName":""}}})", LiveCheck::offline("")},
        {R"({"data":{"user":{"id":"1","displayName":"Foo","broadcastSettings":null,
             "stream":{"id":"s","game":null}}}})",
         live("", std::nullopt, "1", false)},
        {R"({"data":{"user":{"displayName":"Foo","broadcastSettings":{"title":null},
             "stream":{"id":"s","createdAt":"2024-05-01T16:00:00Z","game":{}}}}})",
         live("", std::nullopt, std::nullopt, true)},
        {R"([{"user":["1","foo","Foo",null,null]}])", LiveCheck::offline("Foo")},
        {R"({"data":{"user":["1","foo","Foo",["t"],["s",null,["Cat"]]]}})",
         live("t", "Cat", "1", false)},
        {" \r\n{\"errors\":[{\"message\":\"x\"}],\"data\":{\"user\":{\"displayName\":\"Foo\"}}}\n",
         LiveCheck::offline("Foo")},
    };
    for (const auto& c : kCases) {
        // Names the body in failure messages. The assertions below leave the whole test, so the
        // cases after a body that can't be read don't run.
        SCOPED_TRACE(c.body);
        auto resp = read_gql_resp(c.body);
        ASSERT_TRUE(resp) << resp.error().full_text();
        ASSERT_TRUE(resp->data && resp->data->user);
        LiveCheck got = twitch_user_status(std::move(*resp->data->user), "foo");
        EXPECT_EQ(got, c.check) << describe_live_check(got);
    }
}

// A null user and a missing user both leave a data part without a user, while null data and a
// missing "data" both leave no data part. These reads all succeed, even with an error listed, so a
// caller has to look at both levels.
TEST(TwitchAnswer, AbsentDataOrUserAreToldApart)
{
    auto null_user = read_gql_resp(R"({"data":{"user":null}})");
    ASSERT_TRUE(null_user);
    EXPECT_TRUE(null_user->data && !null_user->data->user);
    auto no_user = read_gql_resp(R"({"data":{}})");
    ASSERT_TRUE(no_user);
    EXPECT_TRUE(no_user->data && !no_user->data->user);
    auto null_data = read_gql_resp(R"({"data":null,"errors":[{"message":"boom"}]})");
    ASSERT_TRUE(null_data);
    EXPECT_FALSE(null_data->data);
    auto empty = read_gql_resp("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->data);
}

// One bad piece at any depth fails the whole read; no half-filled user comes back. A stream's id
// is required and can't be null, unlike the user's own fields, and a start time that can't be
// parsed isn't dropped quietly.
TEST(TwitchAnswer, MalformedAnswersFailWhole)
{
    struct Case {
        std::string_view body, message;
    };
    // The array form needs its exact length: a stream of 2 or 4 elements is refused because it has
    // 3 fields, and a user of 3 because it has 5. Text after a complete answer is refused as well.
    const Case kCases[] = {
        {R"({"data":{"user":{"stream":{"createdAt":"2024-05-01T16:00:00Z"}}}})",
         "missing field `id`"},
        {R"({"data":{"user":{"stream":{"id":null}}}})", "invalid type: null, expected a string"},
        {R"({"data":{"user":null,"user":null}})", "duplicate field `user`"},
        {R"({"data":{"user":{"id":5}}})", "invalid type: number, expected a string"},
        {R"({"data":{"user":5}})", "invalid type: number, expected struct GqlUser"},
        {R"({"data":{"user":{"stream":"live"}}})",
         "invalid type: string, expected struct GqlStream"},
        {R"({"data":{"user":{"stream":{"id":"1","createdAt":"yesterday"}}}})",
         "invalid date-time `yesterday`"},
        {R"({"data":{"user":{"stream":["1",null]}}})",
         "invalid length 2, expected struct GqlStream with 3 elements"},
        {R"({"data":{"user":{"stream":["1",null,null,null]}}})",
         "invalid length 4, expected struct GqlStream with 3 elements"},
        {R"({"data":{"user":["1","foo","Foo"]}})",
         "invalid length 3, expected struct GqlUser with 5 elements"},
        {"null", "invalid type: null, expected struct GqlResp"},
        {R"({"data":{}} x)", "trailing characters"},
        {R"({"data":{"user":{"displayName":"a)", "EOF while parsing a string"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        auto resp = read_gql_resp(c.body);
        ASSERT_FALSE(resp);
        // Looks for the message inside the full text, so the error may say more around it.
        EXPECT_NE(resp.error().full_text().find(c.message), std::string::npos)
            << resp.error().full_text();
    }
}

TEST(TwitchBatch, OnlyTheUsersTheAnswerNamesUnderTheirLowerCaseLogin)
{
    auto answer = read_gql_many_resp(fixture("twitch-batch.json"));
    ASSERT_TRUE(answer) << answer.error().full_text();
    auto entries = twitch_batch_statuses(std::move(*answer));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u); // the null user has no entry
    EXPECT_EQ((*entries)[0].login, "foo");
    EXPECT_EQ((*entries)[0].check, LiveCheck::offline("Foo"));
    ASSERT_TRUE((*entries)[1].check.is_live());
    EXPECT_EQ((*entries)[1].check.live_info()->channel_key, "baz");

    // "A" and "a" are the same login once lowered, so they share one entry, and the later user
    // replaces the earlier: the name left is "2".
    auto later_wins = read_gql_many_resp(
        R"({"data":{"users":[{"login":"A","displayName":"1"},{"login":"a","displayName":"2"}]}})");
    ASSERT_TRUE(later_wins);
    auto a = twitch_batch_statuses(std::move(*later_wins));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(a->at(0).check, LiveCheck::offline("2"));

    // The list of users is required and can't be null, unlike the single user of the other answer,
    // where both are accepted.
    for (std::string_view body : {R"({"data":{"users":null}})", R"({"data":{}})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(read_gql_many_resp(body));
    }
    // Without "data" the reader fails; only "data": null is Twitch's unexpected answer.
    auto missing = read_gql_many_resp(R"({"errors":[{"message":"x"}]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().full_text().find("missing field `data`"), std::string::npos)
        << missing.error().full_text();
    // The read succeeds here and the failure comes one step later, so a caller has to check both
    // results.
    auto no_data = read_gql_many_resp(R"({"data":null,"errors":[]})");
    ASSERT_TRUE(no_data);
    auto failed = twitch_batch_statuses(std::move(*no_data));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_text(), "unexpected answer from Twitch");
}

TEST(TwitchRequest, BodiesAreCompactWithQueryFirst)
{
    // Pins the query's length, because the comparisons below are built from the same constants and
    // would still pass if its text changed by accident.
    EXPECT_EQ(kTwitchUserQuery.size(), 123u);
    // The query is pasted in raw, which gives valid JSON only while it holds no quote, backslash
    // or line break. The login keeps its case.
    EXPECT_EQ(twitch_user_request_body("MiXed"), std::string(R"({"query":")") +
                                                     std::string(kTwitchUserQuery) +
                                                     R"(","variables":{"l":"MiXed"}})");
    // Here the variable "l" is a list of logins, where the request for one user sends a plain
    // string.
    EXPECT_EQ(twitch_users_request_body({"a", "b"}), std::string(R"({"query":")") +
                                                         std::string(kTwitchUsersQuery) +
                                                         R"(","variables":{"l":["a","b"]}})");
}

} // namespace
} // namespace kavre
