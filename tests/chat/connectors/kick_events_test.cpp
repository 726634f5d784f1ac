/*
 * Feeds event names and JSON bodies straight to the Kick event parser, without a network, and
 * compares the chat lines it returns. Most tests are tables of cases that go through event(),
 * which parses the JSON and supplies a fixed receive time, and as(), which takes the expected kind
 * of line out of the result. Emote markup and the naming of unknown events are also tested on
 * their own. The last test runs webhook files through the parser and on through writing and
 * reading back.
 */
#include "chat/connectors/kick_events.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace kavre {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Differs from the times in the test bodies, so a line that carries it shows that the parser fell
// back to the receive time.
const UtcTime kKickRecv{std::chrono::seconds{1'700'000'000}};

std::optional<ChatLine> event(std::string_view name, std::string_view data)
{
    // Bad JSON in a table throws here and fails the test. An empty result means that the event
    // brings out no line.
    return parse_kick_event(name, Json::parse(data), kKickRecv);
}

template <class T> T as(const std::optional<ChatLine>& line)
{
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. A
    // wrong or missing line fails the test and yields an empty T, so the checks after it still run
    // without reading a variant that holds something else.
    EXPECT_TRUE(line && std::holds_alternative<T>(*line));
    if (!line || !std::holds_alternative<T>(*line))
        return {};
    return std::get<T>(*line);
}

TEST(KickEvents, ReplacesEmoteMarkup)
{
    // The id goes into the address just as it was written, without escaping.
    auto url = [](std::string_view id) {
        return std::optional<std::string>("https://files.kick.com/emotes/" + std::string(id) +
                                          "/fullsize");
    };
    struct Case {
        std::string_view content, text;
        std::vector<chat::EmoteRef> emotes;
    };
    const Case cases[] = {
        {"hi [emote:12:abc] x", "hi abc x", {{"12", "abc", 3, 6, url("12")}}},
        {"[emote:1:a][emote:2:bc]",
         "abc",
         {{"1", "a", 0, 1, url("1")}, {"2", "bc", 1, 3, url("2")}}},
        {"\xC3\xA9 [emote:7:x]", "\xC3\xA9 x", {{"7", "x", 2, 3, url("7")}}},
        {"[emote:x1:abc] [emote:5:abc", "[emote:x1:abc] [emote:5:abc", {}},
        // Unclosed markup after a good emote stays as it was written.
        {"[emote:4:ok] [emote:5:a [emote:6:b",
         "ok [emote:5:a [emote:6:b",
         {{"4", "ok", 0, 2, url("4")}}},
        {"[emote:5:]", "", {{"5", "", 0, 0, url("5")}}},
        // Arabic-Indic digits are decimal digits; the id keeps them as written.
        {"[emote:\xD9\xA3:y]", "y", {{"\xD9\xA3", "y", 0, 1, url("\xD9\xA3")}}},
        {"[emote:[emote:9:n]", "[emote:n", {{"9", "n", 7, 8, url("9")}}},
        {"[emote:1:a\nb]", "a\nb", {{"1", "a\nb", 0, 3, url("1")}}},
        {"plain", "plain", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        auto got = replace_kick_emote_markup(c.content);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.emotes, c.emotes);
    }
}

TEST(KickEvents, NamesKindsOfEventsWithoutARule)
{
    struct Case {
        std::string_view name, kind;
    };
    // The ending "Event" is cut off, repeatedly if need be, and each later capital starts a new
    // part: "ABEvent" becomes "AB" and then "a_b". Letters outside ASCII are lowered and split in
    // the same way.
    const Case cases[] = {
        {"AbcDefEvent", "abc_def"},
        {"AbEvent", "ab"},
        {"ABEvent", "a_b"},
        {"AbcDefEventEvent", "abc_def"},
        {"Event", ""},
        {"lower_case9", "lower_case9"},
        {"\xC3\x89t\xC3\xA9Grand", "\xC3\xA9t\xC3\xA9_grand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(derive_kick_event_kind(c.name), c.kind);
    }
    // The part up to the last backslash is dropped first, which leaves nothing here. Names are
    // matched with their case: the lower-case one isn't read as a message, and its "event" isn't
    // cut off.
    EXPECT_EQ(as<chat::Event>(event("App\\Events\\", "{}")).kind, "");
    EXPECT_EQ(as<chat::Event>(event("chatmessageevent", "{}")).kind, "chatmessageevent");
}

TEST(KickEvents, ReadsChatMessages)
{
    auto m = as<chat::Message>(event("App\\Events\\ChatMessageEvent", R"({
        "id": "m1", "content": "hi [emote:3:wave]", "type": "reply",
        "created_at": "2024-05-01T10:00:00+02:00",
        "sender": {"id": 123, "username": "AbC", "identity": {"color": "#fff",
            "badges": [{"type": "subscriber", "count": 12}, {"type": "moderator"}, 5]}},
        "metadata": {"original_sender": {"username": "ÖTHER"},
                     "original_message": {"id": "o1", "content": "first"}}})"));
    EXPECT_EQ(m.id, "m1");
    // 10:00 at +02:00 is 08:00 in UTC, so the offset has to be applied and not dropped.
    EXPECT_EQ(m.ts, *parse_rfc3339("2024-05-01T08:00:00Z"));
    EXPECT_EQ(m.recv, kKickRecv);
    EXPECT_EQ(m.text, "hi wave");
    EXPECT_EQ(m.user.id, "123");
    EXPECT_EQ(m.user.login, "abc");
    EXPECT_EQ(m.user.name, "AbC");
    EXPECT_EQ(m.user.color, "#fff");
    // A badge without a count gets "1", and an entry that is no object still gives a badge, with
    // an empty name. The subscriber badge's count of 12 is also the source of sub_months.
    EXPECT_EQ(m.user.badges,
              (std::vector<chat::Badge>{{"subscriber", "12"}, {"moderator", "1"}, {"", "1"}}));
    EXPECT_EQ(m.user.sub_months, 12u);
    EXPECT_EQ(m.reply_to, (chat::Reply{"o1", "öther", "first"}));

    auto plain = as<chat::Message>(event("ChatMessageEvent", R"({"type": "message",
        "sender": {"id": "123", "slug": "abc-d", "username": "X",
                   "identity": {"badges": [{"type": "subscriber"}, {"type": "subscriber", "count": 3}]}},
        "metadata": {"original_message": {"id": "o1"}}, "created_at": "not a time"})"));
    // A sender id given as a string is not taken, while the number 123 above was. The slug wins
    // over the lowered username. The first subscriber badge has no count and settles sub_months,
    // so the 3 of the second isn't used. A quoted original message makes no reply unless the type
    // is "reply".
    EXPECT_EQ(plain.user.id, std::nullopt);
    EXPECT_EQ(plain.user.login, "abc-d");
    EXPECT_EQ(plain.user.sub_months, std::nullopt);
    EXPECT_EQ(plain.reply_to, std::nullopt);
    EXPECT_EQ(plain.ts, kKickRecv);

    // The type alone makes a reply; its missing parts become empty strings. Data that is no object
    // gives a message with empty text and the receive time.
    auto bare_reply = as<chat::Message>(event("ChatMessageEvent", R"({"type": "reply"})"));
    EXPECT_EQ(bare_reply.reply_to, (chat::Reply{"", "", ""}));
    auto not_object = as<chat::Message>(event("ChatMessageEvent", R"("text")"));
    EXPECT_EQ(not_object.text, "");
    EXPECT_EQ(not_object.ts, kKickRecv);
}

TEST(KickEvents, ReadsModeration)
{
    struct Case {
        std::string_view name, data;
        chat::Moderation expected;
    };
    // Both times are the receive time, even in the first case, whose body has a created_at. A ban
    // is a timeout when "permanent" is present and false; if it is missing or true, it is a ban
    // and the duration is ignored. Durations come in minutes: 10 gives 600 s. 307445734561825861
    // is the smallest number of minutes whose seconds pass 64 bits, since one less gives
    // 18446744073709551600.
    const Case cases[] = {
        {"UserBannedEvent",
         R"({"permanent": false, "duration": 10, "user": {"username": "SomeOne", "id": 5},
                               "created_at": "2024-05-01T10:00:00Z"})",
         {kKickRecv, kKickRecv, "timeout", "someone", "5", {}, 600u}},
        {"UserBannedEvent",
         R"({"permanent": false})",
         {kKickRecv, kKickRecv, "timeout", {}, {}, {}, {}}},
        {"UserBannedEvent",
         R"({"permanent": true, "duration": 10})",
         {kKickRecv, kKickRecv, "ban", {}, {}, {}, {}}},
        {"UserBannedEvent", R"({"duration": 10})", {kKickRecv, kKickRecv, "ban", {}, {}, {}, {}}},
        // Minutes whose seconds don't fit give no duration.
        {"UserBannedEvent",
         R"({"permanent": false, "duration": 307445734561825861})",
         {kKickRecv, kKickRecv, "timeout", {}, {}, {}, {}}},
        {"MessageDeletedEvent",
         R"({"message": {"id": "m9"}})",
         {kKickRecv, kKickRecv, "delete", {}, {}, "m9", {}}},
        {"MessageDeletedEvent", R"({})", {kKickRecv, kKickRecv, "delete", {}, {}, {}, {}}},
        {"ChatroomClearEvent", R"(null)", {kKickRecv, kKickRecv, "clear", {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(as<chat::Moderation>(event(c.name, c.data)), c.expected);
    }
}

TEST(KickEvents, ReadsChannelEvents)
{
    struct Case {
        std::string_view name, data, kind, login, system_text;
    };
    // A missing user becomes "someone" and missing months become 1, but a given 0 is kept. The
    // singular is used for exactly 1. Gifts are counted by the length of the list of names. The
    // viewer count is printed as JSON, so a string keeps its quotes and a missing one reads
    // "null".
    const Case cases[] = {
        {"SubscriptionEvent", "{}", "sub", "someone", "someone subscribed for 1 month"},
        {"SubscriptionEvent", R"({"username": "Ann", "months": 2})", "sub", "ann",
         "Ann subscribed for 2 months"},
        {"SubscriptionEvent", R"({"months": 0})", "sub", "someone",
         "someone subscribed for 0 months"},
        {"GiftedSubscriptionsEvent", R"({"gifter_username": "G", "gifted_usernames": ["x"]})",
         "subgift", "g", "G gifted 1 sub"},
        {"GiftedSubscriptionsEvent", "{}", "subgift", "someone", "someone gifted 0 subs"},
        {"StreamHostedEvent", R"({"host_username": "H", "number_viewers": 5})", "host", "h",
         "H is hosting with 5 viewers"},
        {"StreamHostedEvent", R"({"number_viewers": "5"})", "host", "someone",
         "someone is hosting with \"5\" viewers"},
        {"StreamHostedEvent", "{}", "host", "someone", "someone is hosting with null viewers"},
        {"RewardRedeemedEvent", R"({"sender": {"username": "S"}, "username": "U"})",
         "reward_redeemed", "s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto e = as<chat::Event>(event(c.name, c.data));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.user.login, c.login);
        EXPECT_EQ(e.system_text, c.system_text);
    }
    auto e = as<chat::Event>(event("SubscriptionEvent",
                                   R"({"months": 3, "username": "a", "flag": true, "id": "e1",
                                       "message": "", "x": {"b": [1, 2.5]}})"));
    EXPECT_EQ(e.id, "e1");
    EXPECT_EQ(e.text, "");
    // The top-level fields are kept as text: strings without quotes, other values as compact JSON.
    // Fields that also fill a member of the event, such as "id", stay in the map.
    EXPECT_EQ(e.params, (std::map<std::string, std::string>{{"flag", "true"},
                                                            {"id", "e1"},
                                                            {"message", ""},
                                                            {"months", "3"},
                                                            {"username", "a"},
                                                            {"x", R"({"b":[1,2.5]})"}}));
    // These names are known and dropped on purpose, unlike unknown names, which give an Event. The
    // last one shows that a prefix other than "App\\Events\\" is cut off too.
    for (std::string_view silent :
         {"UserUnbannedEvent", "ChatroomUpdatedEvent", "PinnedMessageCreatedEvent",
          "PinnedMessageDeletedEvent", "PollUpdateEvent", "PollDeleteEvent",
          "ChatMoveToSupportedChannelEvent", "X\\PollDeleteEvent"}) {
        SCOPED_TRACE(silent);
        EXPECT_FALSE(event(silent, R"({"id": "x"})"));
    }
}

// Kick's documented webhook bodies, shaped unlike chat events, read leniently into lines that
// write and read back equal.
TEST(KickEvents, ReadsOtherShapesLeniently)
{
    const fs::path dir = fs::path(KAVRE_TEST_DATA_DIR) / "chat" / "kick-webhooks";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".json")
            continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        const Json data = Json::parse(test::read_text(entry.path()), nullptr, true, true);
        // The files go through names they don't belong to, so fields are missing or of another
        // type. None of these six names is a dropped one, so a line must come back each time: 12
        // files make 72 round trips.
        for (std::string_view name :
             {"ChatMessageEvent", "UserBannedEvent", "SubscriptionEvent",
              "GiftedSubscriptionsEvent", "StreamHostedEvent", "SomethingNewEvent"}) {
            auto line = parse_kick_event(name, data, kKickRecv);
            ASSERT_TRUE(line);
            std::string written = serialize_chat_line(*line);
            // Takes off the line end that the writer adds, since the reader gets the bare line.
            written.pop_back();
            auto back = deserialize_chat_line(written);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(*back, *line);
        }
    }
    // Keeps the loop from passing on an empty folder. Adding or removing a webhook file means
    // changing this number.
    EXPECT_EQ(files, 12u);
    auto m = as<chat::Message>(parse_kick_event(
        "ChatMessageEvent",
        Json::parse(test::read_text(dir / "ChatMessageSentEventPayload.json"), nullptr, true, true),
        kKickRecv));
    // Checks the content of one real body: three emotes were found and no markup was left in the
    // text.
    EXPECT_EQ(m.emotes.size(), 3u);
    EXPECT_EQ(m.text.find("[emote:"), std::string::npos);
}

} // namespace
} // namespace kavre
