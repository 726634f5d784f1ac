/*
 * Hands JSON events straight to parse_rumble_chat and checks the chat lines that come back, with
 * no network and no clock, as the receive time is an argument. Each call reads and updates a
 * RumbleChatState, which holds the start of the capture, the message ids already seen and the
 * known users. Within a test the order of the calls therefore matters: an earlier event decides
 * which later messages count as repeats and how their authors are named.
 */
#include "chat/connectors/rumble_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kavre {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A fixed start, so that the ages in these tests don't depend on when they run.
const UtcTime kStart{std::chrono::seconds{1'800'000'000}};

std::string iso(UtcTime t)
{
    return format_rfc3339(t);
}

Json event_of(const std::string& type, Json data)
{
    return Json{{"type", type}, {"data", std::move(data)}};
}

Json message_of(const std::string& id, UtcTime at, const std::string& user, const std::string& text)
{
    return Json{{"id", id}, {"time", iso(at)}, {"user_id", user}, {"text", text}};
}

// The result refers into the given line, which has to outlive it. A line of another kind makes
// std::get throw, which fails the test.
const chat::Message& msg(const ChatLine& line)
{
    return std::get<chat::Message>(line);
}

std::vector<std::string> ids(const std::vector<ChatLine>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
        out.push_back(msg(line).id);
    return out;
}

// The age limit applies to the history in an init event alone, while repeated ids are dropped from
// both kinds of event.
TEST(RumbleMessages, HistoryOfInitHoldsTheAgeLimitButLiveMessagesNever)
{
    RumbleChatState state(kStart);
    const UtcTime recv = kStart + 1s;
    const Json init = event_of("init", {{"messages",
                                         {message_of("old", kStart - 10min, "u", "a"),
                                          message_of("edge", kStart - 5s, "u", "b"),
                                          message_of("recent", kStart - 4s, "u", "c"),
                                          message_of("recent", kStart - 4s, "u", "again")}}});
    // A message dated 5 s before the start is still kept and one dated 10 min before is dropped.
    // The second "recent" goes because its id was taken just before, within the same event.
    EXPECT_EQ(ids(parse_rumble_chat(init, state, recv)),
              (std::vector<std::string>{"edge", "recent"}));
    // The dropped old message was not recorded: a live event still brings it.
    // A local clock 10 minutes fast makes live messages look old: they are kept.
    const Json live = event_of("messages", {{"messages",
                                             {message_of("old", kStart - 10min, "u", "a"),
                                              message_of("live", kStart - 9min, "u", "d"),
                                              message_of("recent", kStart, "u", "dup")}}});
    // "recent" is missing although it is now dated at the start itself: the id decides, not the
    // time or the text.
    EXPECT_EQ(ids(parse_rumble_chat(live, state, recv)), (std::vector<std::string>{"old", "live"}));
}

// One event brings the users together with their messages. Odd values in a message cost only the
// field concerned, so all eight messages still give a line.
TEST(RumbleMessages, MessageFieldsAuthorsAndRants)
{
    RumbleChatState state(kStart);
    const UtcTime recv = kStart + 30s;
    // Covers a color without "#", one with it and an empty one, a badge that is no string, a user
    // without a name and one without an id.
    const Json users = Json::parse(R"([
        {"id":"u1","username":"StreamFan","color":"ff0000","badges":["premium",5,"verified"]},
        {"id":"u2","username":"Hash","color":"#00ff00"},
        {"id":"u3","color":""},
        {"username":"no id"}
    ])");
    Json rant_message = message_of("r1", kStart + 1s, "u1", "thanks");
    rant_message["rant"] = {{"price_cents", 500}, {"duration", 60}};
    Json small_rant = message_of("r2", kStart + 2s, "u2", "x");
    small_rant["rant"] = {{"price_cents", 5}};
    Json bad_rants = Json::array();
    // A price counts only as a whole, non-negative JSON number of cents. 1e3 is parsed as floating
    // point, so it is refused too, although its value is whole.
    for (const Json& cents : {Json(-5), Json(5.5), Json("500"), Json(1e3)}) {
        // The price is made part of the id to keep the four ids different; with equal ids, all but
        // the first would be dropped as repeats.
        Json m = message_of("bad" + cents.dump(), kStart + 3s, "u3", "");
        m["rant"] = {{"price_cents", cents}};
        bad_rants.push_back(m);
    }
    Json no_time = message_of("t1", kStart, "ghost", "hi");
    no_time.erase("time");
    Json numeric_time = message_of("t2", kStart, "GhOsT", "hi");
    // A time that is no string is treated like a missing one: both messages take the receive time.
    numeric_time["time"] = 12;
    Json data = {{"users", users}, {"messages", {rant_message, small_rant, no_time, numeric_time}}};
    for (const Json& m : bad_rants)
        data["messages"].push_back(m);
    const auto lines = parse_rumble_chat(event_of("messages", data), state, recv);
    ASSERT_EQ(lines.size(), 8u);

    const auto& rant = msg(lines[0]);
    EXPECT_EQ(rant.ts, kStart + 1s);
    EXPECT_EQ(rant.recv, recv);
    EXPECT_EQ(rant.user.id, "u1");
    EXPECT_EQ(rant.user.name, "StreamFan");
    EXPECT_EQ(rant.user.login, "streamfan");
    EXPECT_EQ(rant.user.color, "#ff0000");
    // The number 5 among the badges is skipped, and the others get "1" as their second value.
    EXPECT_EQ(rant.user.badges, (std::vector<chat::Badge>{{"premium", "1"}, {"verified", "1"}}));
    // 500 cents become 5.0 and "$5.00", and a duration of 60 becomes "60s". The rant of 5 cents
    // below gives "$0.05" and has no duration.
    EXPECT_EQ(rant.paid, (chat::Paid{5.0, "USD", "60s", "$5.00"}));
    EXPECT_EQ(msg(lines[1]).paid, (chat::Paid{0.05, "USD", std::nullopt, "$0.05"}));
    EXPECT_EQ(msg(lines[1]).user.color, "#00ff00");

    EXPECT_EQ(msg(lines[2]).ts, recv);
    EXPECT_EQ(msg(lines[2]).user.name, "ghost");
    EXPECT_FALSE(msg(lines[2]).user.color);
    EXPECT_TRUE(msg(lines[2]).user.badges.empty());
    EXPECT_EQ(msg(lines[3]).ts, recv);
    // An author who isn't among the known users is named by the id, and the login is its
    // lower-case form: "GhOsT" gives "ghost".
    EXPECT_EQ(msg(lines[3]).user.login, "ghost");
    for (std::size_t i = 4; i < 8; ++i) {
        EXPECT_FALSE(msg(lines[i]).paid) << msg(lines[i]).id;
        EXPECT_EQ(msg(lines[i]).user.color, "#");
        EXPECT_EQ(msg(lines[i]).user.name, "u3");
    }
    // u1, u2 and u3 are stored. The entry without an id is not, and writing as "ghost" doesn't add
    // a user.
    EXPECT_EQ(state.user_count(), 3u);
}

TEST(RumbleMessages, MutesDeletionsAndOtherEvents)
{
    RumbleChatState state(kStart);
    const UtcTime recv = kStart + 1min;
    // One event gives one line for each id, in the order listed, and the number 123 becomes the
    // text "123".
    const auto mutes = parse_rumble_chat(
        event_of("mute_users", {{"user_ids", {123, "u7"}}, {"duration", 300}}), state, recv);
    ASSERT_EQ(mutes.size(), 2u);
    // The receive time fills both time fields, as the event carries no time of its own.
    EXPECT_EQ(std::get<chat::Moderation>(mutes[0]),
              (chat::Moderation{recv, recv, "ban", std::nullopt, "123", std::nullopt, 300u}));
    EXPECT_EQ(std::get<chat::Moderation>(mutes[1]).target_user_id, "u7");
    const auto forever =
        parse_rumble_chat(event_of("mute_users", {{"user_ids", {"u8"}}}), state, recv);
    // Without a duration the ban has no end, so the field stays empty instead of holding 0.
    EXPECT_FALSE(std::get<chat::Moderation>(forever.at(0)).duration_secs);

    // Ids that are no strings are written as their JSON text: 7 gives "7" and an empty object
    // gives "{}".
    const auto deletes = parse_rumble_chat(
        event_of("delete_messages", {{"message_ids", {"a", 7, Json::object()}}}), state, recv);
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_EQ(
        std::get<chat::Moderation>(deletes[1]),
        (chat::Moderation{recv, recv, "delete", std::nullopt, std::nullopt, "7", std::nullopt}));
    EXPECT_EQ(std::get<chat::Moderation>(deletes[2]).target_msg_id, "{}");

    // Another type stores its users and writes nothing.
    EXPECT_TRUE(
        parse_rumble_chat(event_of("pinned", {{"users", {{{"id", "p"}, {"username", "P"}}}}}),
                          state, recv)
            .empty());
    const auto by_p = parse_rumble_chat(
        event_of("messages", {{"messages", {message_of("m", recv, "p", "x")}}}), state, recv);
    EXPECT_EQ(msg(by_p.at(0)).user.name, "P");

    // Null, a bare number, a type without data and data without a type give no lines and must not
    // throw.
    for (const Json& nothing : {Json(), Json(5), Json::parse(R"({"type":"messages"})"),
                                Json::parse(R"({"data":{"messages":[{"id":"z"}]}})")})
        EXPECT_TRUE(parse_rumble_chat(nothing, state, recv).empty()) << nothing.dump();
}

TEST(RumbleMessages, SeenIdsAndUsersStayBounded)
{
    RumbleChatState state(kStart);
    const UtcTime recv = kStart + 1s;
    // Two messages without an id: the first is taken, the second is a repeat of the empty id.
    Json no_ids = Json::array({Json{{"text", "a"}}, Json{{"text", "b"}}});
    EXPECT_EQ(parse_rumble_chat(event_of("messages", {{"messages", no_ids}}), state, recv).size(),
              1u);

    Json many = Json::array();
    // Together with the empty id from above, 5002 ids are recorded. The oldest leave first, so the
    // empty id and then id0 make room.
    for (int i = 0; i < 5001; ++i)
        many.push_back(message_of("id" + std::to_string(i), recv, "u", "x"));
    EXPECT_EQ(parse_rumble_chat(event_of("messages", {{"messages", many}}), state, recv).size(),
              5001u);
    // The set answers whether an id is known and the order tells which one leaves next, so both
    // must stay the same size.
    EXPECT_EQ(state.seen_ids.size(), RumbleChatState::kMaxSeenIds);
    EXPECT_EQ(state.seen_order.size(), RumbleChatState::kMaxSeenIds);
    // id0 has left the set: sent again, it is taken again; id5000 is still known.
    const Json again = event_of(
        "messages",
        {{"messages", {message_of("id0", recv, "u", "x"), message_of("id5000", recv, "u", "x")}}});
    EXPECT_EQ(ids(parse_rumble_chat(again, state, recv)), (std::vector<std::string>{"id0"}));

    // Users past the limit: the one stored or replaced longest ago goes first.
    RumbleChatState users(kStart);
    // Fills the users exactly to the limit, with u0 as the oldest.
    for (std::size_t i = 0; i < RumbleChatState::kMaxUsers; ++i)
        users.store_user("u" + std::to_string(i), RumbleUser{"n", std::nullopt, {}});
    // Replacing a user doesn't raise the count but moves it to the end, so u1 is now the oldest
    // and "extra" pushes that one out.
    users.store_user("u0", RumbleUser{"replaced", std::nullopt, {}}); // now the newest
    users.store_user("extra", RumbleUser{"e", std::nullopt, {}});
    EXPECT_EQ(users.user_count(), RumbleChatState::kMaxUsers);
    EXPECT_TRUE(users.find_user("u0"));
    EXPECT_FALSE(users.find_user("u1"));
    // A dropped author is named by its id alone.
    const auto line = parse_rumble_chat(
        event_of("messages", {{"messages", {message_of("m1", recv, "u1", "x")}}}), users, recv);
    EXPECT_EQ(msg(line.at(0)).user.name, "u1");

    // At most 32 badges are kept for a user.
    RumbleChatState badges(kStart);
    // The event of type "x" writes no line, but its users are stored all the same, with the badge
    // list cut to the limit.
    Json lots = Json::array();
    for (int i = 0; i < 100; ++i)
        lots.push_back("b" + std::to_string(i));
    (void)parse_rumble_chat(event_of("x", {{"users", {{{"id", "b"}, {"badges", lots}}}}}), badges,
                            recv);
    EXPECT_EQ(badges.find_user("b")->badges.size(), RumbleChatState::kMaxBadges);
}

} // namespace
} // namespace kavre
