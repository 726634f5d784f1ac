/*
 * Checks parse_youtube_chat_actions and parse_paid_amount, first against recorded answers in the
 * test data folder and then against small actions built in place. A corpus file goes through
 * corpus_text and corpus_actions, which strip its wrappers down to single actions as JSON text;
 * parse_all runs the parser on them and joins the lines it returns. kinds and expect_round_trip
 * then judge those lines as a whole, while msg opens one of them. The parse calls share one fixed
 * receive time, so results don't depend on the real clock.
 */
#include "chat/connectors/youtube_actions.hpp"

#include "chat/chat_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavre {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The receive time handed to the parser throughout, so a line whose own time is missing or
// unreadable shows exactly this value in ts.
const UtcTime kYoutubeRecv{std::chrono::seconds{1'700'000'000}};

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string here;
// Json::parse in the callers then throws, which fails the test.
std::string corpus_text(const std::string& name)
{
    std::ifstream in(std::string(KAVRE_TEST_DATA_DIR) + "/chat/youtube/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The actions of a corpus file, as the site sends them: a bare list, a replay line's inner
// actions, or a whole get_live_chat answer (possibly wrapped as {"response": ...}), whose replay
// actions are unwrapped too.
std::vector<std::string> corpus_actions(const std::string& name)
{
    Json doc = Json::parse(corpus_text(name));
    // contains is false for anything but an object, so a bare list passes through to the is_array
    // branch.
    if (doc.contains("response"))
        doc = doc["response"];
    Json list = Json::array();
    if (doc.is_array())
        list = doc;
    else if (doc.contains("replayChatItemAction"))
        list = doc["replayChatItemAction"]["actions"];
    else if (doc.contains("continuationContents"))
        list = doc["continuationContents"]["liveChatContinuation"].value("actions", Json::array());
    std::vector<std::string> actions;
    for (const Json& action : list) {
        // A replay wrapper can hold several actions; each inner one is pushed by itself, in order,
        // because the parser takes one action a call.
        if (action.contains("replayChatItemAction"))
            for (const Json& inner : action["replayChatItemAction"]["actions"])
                actions.push_back(inner.dump());
        else
            actions.push_back(action.dump());
    }
    return actions;
}

// An action may yield no line or several, so an index in the result doesn't tell which action a
// line came from.
std::vector<ChatLine> parse_all(const std::vector<std::string>& actions)
{
    std::vector<ChatLine> lines;
    for (const auto& action : actions)
        for (auto& line : parse_youtube_chat_actions(action, kYoutubeRecv))
            lines.push_back(std::move(line));
    return lines;
}

// Joins the tags with commas, so one comparison covers kinds, order and count: two lines read as
// "msg,event", no lines as an empty string.
std::string kinds(const std::vector<ChatLine>& lines)
{
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty())
            out += ",";
        out += chat_line_tag(chat_line_kind(line));
    }
    return out;
}

// Writes each line out, drops the last character of the text and reads the rest back. The text is
// first asserted to be non-empty, as pop_back is undefined on an empty string. A failed ASSERT
// leaves only this helper; the calling test goes on.
void expect_round_trip(const std::vector<ChatLine>& lines, const std::string& where)
{
    for (const auto& line : lines) {
        std::string text = serialize_chat_line(line);
        ASSERT_FALSE(text.empty());
        text.pop_back();
        auto back = deserialize_chat_line(text);
        ASSERT_TRUE(back.ok()) << where << ": " << text;
        EXPECT_TRUE(*back == line) << where << ": " << text;
    }
}

// Throws std::bad_variant_access when the line is of another kind, which fails the test. The
// reference points into the line, so the line must outlive it.
const chat::Message& msg(const ChatLine& line)
{
    return std::get<chat::Message>(line);
}

TEST(YoutubeActions, EachCorpusRendererGivesItsKindOfLine)
{
    // An empty string means that none of the file's actions may give a line, as with tickers,
    // banners, polls and placeholders.
    const struct {
        const char* file;
        const char* kinds;
    } cases[] = {
        // text, engagement, membership, donation, sticker, mode change, ticker, delete, ban,
        // replace, tooltip, ticker, ticker, replace, banner, banner removal, panel, poll, close
        {"chat-downloader-youtube_actions.json", "msg,event,msg,moderation,moderation"},
        {"yt-tool-formatted.json", "msg"},
        {"yt-tool-live_chat_text_message_renderer.json", "msg"},
        {"yt-tool-live_chat_text_message_renderer5.json", "msg"},
        {"yt-tool-live_chat_paid_message_renderer2.json", "msg"},
        {"yt-tool-replay_chat_item_action.json", "msg"},
        {"yt-tool-live_chat_membership_item_renderer.json", "event"},
        {"yt-tool-live_chat_membership_item_renderer6.json", "event"},
        {"yt-tool-live_chat_sponsorships_gift_purchase_announcement_renderer.json", "event"},
        {"yt-tool-live_chat_sponsorships_gift_redemption_announcement_renderer.json", "event"},
        {"yt-tool-live_chat_placeholder_item_renderer.json", ""},
        {"yt-tool-live_chat_viewer_engagement_message_renderer.json", ""},
        {"yt-tool-live_chat_ticker_paid_message_item_renderer.json", ""},
        {"yt-tool-add_banner_to_live_chat_command.json", ""},
        {"yt-tool-remove_chat_item_action.json", ""},
        {"yt-tool-replace_chat_item_action.json", ""},
        {"yt-tool-update_live_chat_poll_action.json", ""},
        {"pytchat-default-textmessage.json", "msg"},
        {"pytchat-default-supersticker.json", "msg"},
        {"pytchat-default-newSponsor_current.json", "event"},
        {"pytchat-default-newSponsor_lagacy.json", ""},
        {"pytchat-speed-speedtest_undefined.json", ""},
        {"pytchat-calculator-replay_end.json", ""},
    };
    for (const auto& c : cases) {
        const auto lines = parse_all(corpus_actions(c.file));
        EXPECT_EQ(kinds(lines), c.kinds) << c.file;
        expect_round_trip(lines, c.file);
    }
}

TEST(YoutubeActions, CorpusPaidAmountsReadAsDisplayed)
{
    // Whole amounts such as 5000 have an exact double, so plain equality is enough. The text stays
    // as displayed, "¥5,000" next to 5000 and "¥", and the two widths of the yen sign are kept
    // apart.
    const struct {
        const char* file;
        double amount;
        const char* currency;
        const char* text;
    } cases[] = {
        {"yt-tool-live_chat_paid_message_renderer.json", 5000, "¥", "¥5,000"},
        {"yt-tool-live_chat_paid_message_renderer2.json", 5555, "¥", "¥5,555"},
        {"pytchat-default-superchat.json", 800, "￥", "￥800"},
        {"pytchat-default-supersticker.json", 200, "￥", "￥200"},
        {"pytchat-unregistered_currency.json", 10800, "[UNREGISTERD]", "[UNREGISTERD]10,800"},
    };
    for (const auto& c : cases) {
        const auto lines = parse_all(corpus_actions(c.file));
        ASSERT_FALSE(lines.empty()) << c.file;
        const auto& m = msg(lines.front());
        ASSERT_TRUE(m.paid) << c.file;
        EXPECT_EQ(m.paid->amount, c.amount) << c.file;
        EXPECT_EQ(m.paid->currency, c.currency) << c.file;
        EXPECT_EQ(m.paid->text, c.text) << c.file;
        EXPECT_FALSE(m.paid->level) << c.file;
    }

    // Every paid message of a replay with euros and yen.
    std::vector<std::pair<double, std::string>> paid;
    for (const auto& line : parse_all(corpus_actions("pytchat-calculator-superchat_0.json")))
        if (const auto* m = std::get_if<chat::Message>(&line); m && m->paid)
            paid.emplace_back(m->paid->amount, m->paid->currency);
    EXPECT_NE(std::find(paid.begin(), paid.end(), std::pair<double, std::string>{2, "€"}),
              paid.end());
    EXPECT_NE(std::find(paid.begin(), paid.end(), std::pair<double, std::string>{6000, "￥"}),
              paid.end());

    // A$: the paid sticker inside a ticker item, fed as an added item.
    const Json line =
        Json::parse(corpus_text("yt-tool-live_chat_ticker_paid_sticker_item_renderer2.json"));
    // Walks down to the sticker renderer nested in the ticker item. operator[] on a const Json is
    // undefined for a missing key, so this path has to match the data file.
    const Json sticker = line["replayChatItemAction"]["actions"][0]["addLiveChatTickerItemAction"]
                             ["item"]["liveChatTickerPaidStickerItemRenderer"]["showItemEndpoint"]
                             ["showLiveChatItemEndpoint"]["renderer"];
    const Json action = {{"addChatItemAction", {{"item", sticker}}}};
    const auto lines = parse_youtube_chat_actions(action.dump(), kYoutubeRecv);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(msg(lines[0]).paid);
    EXPECT_EQ(msg(lines[0]).paid->amount, 5.0);
    EXPECT_EQ(msg(lines[0]).paid->currency, "A$");
    EXPECT_TRUE(msg(lines[0]).text.starts_with("[")) << msg(lines[0]).text;
}

TEST(YoutubeActions, PaidAmountReadings)
{
    // What follows the last separator decides in these cases: two digits in "1.234,56 €" make it a
    // decimal point and give 1234.56, three in "₩10.000" make it a thousands mark and give 10000.
    // The currency is what stands before or after the number, without the space between, and is
    // empty for "5.".
    const struct {
        const char* display;
        std::optional<double> amount;
        const char* currency;
    } cases[] = {
        {"$5.00", 5, "$"},
        {"€5,00", 5, "€"},
        {"¥1,000", 1000, "¥"},
        {"1.234,56 €", 1234.56, "€"},
        {"CA$1,234.5", 1234.5, "CA$"},
        {"₩10.000", 10000, "₩"},
        {"5.", 5, ""},
        {".5 €", 0.5, "€"},
        {"no digits", std::nullopt, ""},
        {".", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto paid = parse_paid_amount(c.display);
        ASSERT_EQ(paid.has_value(), c.amount.has_value()) << c.display;
        if (paid) {
            EXPECT_DOUBLE_EQ(paid->amount, *c.amount) << c.display;
            EXPECT_EQ(paid->currency, c.currency) << c.display;
            EXPECT_EQ(paid->text, c.display);
        }
    }
    // Hundreds of digits overflow to infinity, which would be written as null: no Paid then.
    EXPECT_FALSE(parse_paid_amount("$" + std::string(400, '9')));
}

// An action adding one item with the given renderer.
std::string add_item(const std::string& renderer, const Json& body)
{
    return Json{{"addChatItemAction", {{"item", {{renderer, body}}}}}}.dump();
}

// Positions count from the start of the whole text, and end is exclusive. "Hi " takes 0 to 3 and
// ":wave:" 3 to 9; " there" runs to 15, the smiley is one code point up to 16, and ":emoji:" takes
// 16 to 23.
TEST(YoutubeActions, RunsEmojiAndPositionsInCodePoints)
{
    // One run for each path. A custom emoji uses its first shortcut and last thumbnail, or
    // ":emoji:" and no image when it has neither; one that isn't custom puts its emojiId in the
    // text and makes no EmoteRef. Text wins over an emoji in the same run, and a run with neither
    // adds nothing.
    const Json runs = Json::parse(R"([
        {"text":"Hi "},
        {"emoji":{"emojiId":"UC/wave","isCustomEmoji":true,"shortcuts":[":wave:",":hi:"],
                  "image":{"thumbnails":[{"url":"small"},{"url":"large"}]}}},
        {"text":" there"},
        {"emoji":{"emojiId":"🙂","shortcuts":[":slight:"]}},
        {"emoji":{"emojiId":"x","isCustomEmoji":true}},
        {"text":"t","emoji":{"emojiId":"ignored","isCustomEmoji":true}},
        {"other":1}
    ])");
    const auto lines = parse_youtube_chat_actions(
        add_item("liveChatTextMessageRenderer", {{"id", "m1"}, {"message", {{"runs", runs}}}}),
        kYoutubeRecv);
    ASSERT_EQ(lines.size(), 1u);
    const auto& m = msg(lines[0]);
    EXPECT_EQ(m.text, "Hi :wave: there🙂:emoji:t");
    ASSERT_EQ(m.emotes.size(), 2u);
    EXPECT_EQ(m.emotes[0], (chat::EmoteRef{"UC/wave", ":wave:", 3, 9, "large"}));
    EXPECT_EQ(m.emotes[1], (chat::EmoteRef{"x", ":emoji:", 16, 23, std::nullopt}));

    // "é🙂" is 2 code points but 6 bytes in UTF-8 and 3 units in UTF-16, so a start of 2 can come
    // only from counting code points. ":e:" then ends at 5.
    const Json accents = Json::parse(R"([{"text":"é🙂"},
        {"emoji":{"emojiId":"e","isCustomEmoji":true,"shortcuts":[":e:"]}}])");
    const auto more = parse_youtube_chat_actions(
        add_item("liveChatTextMessageRenderer", {{"message", {{"runs", accents}}}}), kYoutubeRecv);
    EXPECT_EQ(msg(more[0]).emotes.at(0).start, 2u);
    EXPECT_EQ(msg(more[0]).emotes.at(0).end, 5u);
    EXPECT_EQ(msg(more[0]).id, "");
}

TEST(YoutubeActions, TimesAuthorsAndBadges)
{
    // A moderator icon gives a badge of value 1, a custom thumbnail a member badge whose value is
    // the tooltip. A badge with neither, and an entry of another type, add nothing.
    const Json badges = Json::parse(R"js([
        {"liveChatAuthorBadgeRenderer":{"icon":{"iconType":"MODERATOR"},"tooltip":"Moderator"}},
        {"liveChatAuthorBadgeRenderer":{"customThumbnail":{},"tooltip":"Member (2 years)"}},
        {"liveChatAuthorBadgeRenderer":{"tooltip":"nothing"}},
        {"notABadge":{}}
    ])js");
    const Json renderer = {{"id", "m"},
                           {"timestampUsec", "1700000000123456"},
                           {"authorName", {{"simpleText", "@@SomeÖne"}}},
                           {"authorExternalChannelId", "UC1"},
                           {"authorBadges", badges}};
    const auto lines =
        parse_youtube_chat_actions(add_item("liveChatTextMessageRenderer", renderer), kYoutubeRecv);
    const auto& m = msg(lines.at(0));
    EXPECT_EQ(m.ts, UtcTime{std::chrono::microseconds{1700000000123456}});
    EXPECT_EQ(m.recv, kYoutubeRecv);
    EXPECT_EQ(m.user.name, "@@SomeÖne");
    // login loses both leading at signs and is lower-cased past ASCII, Ö to ö, while name keeps
    // the displayed form.
    EXPECT_EQ(m.user.login, "someöne");
    EXPECT_EQ(m.user.id, "UC1");
    EXPECT_FALSE(m.user.color);
    EXPECT_EQ(m.user.badges,
              (std::vector<chat::Badge>{{"moderator", "1"}, {"member", "Member (2 years)"}}));
    EXPECT_EQ(m.user.sub_months, 24u);

    // A timestamp counts only as a string of digits with an optional sign; the bare number is
    // refused although its value is in range. The upper limit is tested one microsecond apart:
    // 9214646399999999 is kept, 9214646400000000 is not. An empty optional here means that ts
    // falls back to the receive time.
    const struct {
        Json timestamp;
        std::optional<UtcTime> ts;
    } times[] = {
        {"+5", UtcTime{5us}},
        {"-5", UtcTime{-5us}},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {1700000000123456, std::nullopt},
        {"99999999999999999", std::nullopt}, // past the years a time can hold
        {"9214646400000000", std::nullopt},  // 2262-01-01
        {"9214646399999999", UtcTime{std::chrono::microseconds{9214646399999999}}},
        {"-9214560000000001", std::nullopt}, // before 1678
    };
    for (const auto& t : times) {
        const auto got = parse_youtube_chat_actions(
            add_item("liveChatTextMessageRenderer", {{"timestampUsec", t.timestamp}}),
            kYoutubeRecv);
        EXPECT_EQ(msg(got.at(0)).ts, t.ts.value_or(kYoutubeRecv)) << t.timestamp.dump();
    }

    // The number is read as months, or times 12 when "year" follows. 4294967295 is the largest
    // 32-bit value and is kept; 400000000 years would be 4800000000 months, which is past it. A
    // number too large leaves sub_months empty instead of wrapping.
    const struct {
        const char* tooltip;
        std::optional<std::uint32_t> months;
    } tooltips[] = {
        {"Member (6 months)", 6u},
        {"New member", std::nullopt},
        {"", std::nullopt},
        {"Member (4294967295 months)", 4294967295u},
        {"Member (4294967296 months)", std::nullopt},
        {"Member (400000000 years)", std::nullopt}, // times 12 overflows 32 bits
        {"Member (1 Year)", 1u},                    // "year" is matched case-sensitively
    };
    for (const auto& t : tooltips) {
        const Json one = {{{"liveChatAuthorBadgeRenderer",
                            {{"customThumbnail", Json::object()}, {"tooltip", t.tooltip}}}}};
        const auto got = parse_youtube_chat_actions(
            add_item("liveChatTextMessageRenderer", {{"authorBadges", one}}), kYoutubeRecv);
        EXPECT_EQ(msg(got.at(0)).user.sub_months, t.months) << t.tooltip;
    }
}

TEST(YoutubeActions, PaidItemsMembershipsAndGifts)
{
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. at throws on
    // an empty result, so a missing line still ends the test.
    auto one = [](const std::string& renderer, const Json& body) {
        auto lines = parse_youtube_chat_actions(add_item(renderer, body), kYoutubeRecv);
        EXPECT_EQ(lines.size(), 1u);
        return lines.at(0);
    };
    const auto paid =
        one("liveChatPaidMessageRenderer", {{"purchaseAmountText", {{"simpleText", "$5.00"}}}});
    EXPECT_EQ(msg(paid).text, "");
    EXPECT_EQ(msg(paid).paid->amount, 5.0);

    const auto unreadable =
        one("liveChatPaidMessageRenderer", {{"purchaseAmountText", {{"simpleText", "free"}}}});
    EXPECT_FALSE(msg(unreadable).paid);

    const auto sticker =
        one("liveChatPaidStickerRenderer", {{"purchaseAmountText", {{"simpleText", "$1"}}},
                                            {"message", {{"runs", {{{"text", "kept?"}}}}}}});
    EXPECT_EQ(msg(sticker).text, "[Super Sticker]");

    // headerPrimaryText makes this a milestone and fills system_text, while message becomes text.
    // The custom emoji appears there as ":emoji:", but emotes stays empty, unlike in a chat
    // message.
    const auto milestone = one(
        "liveChatMembershipItemRenderer",
        {{"id", "e1"},
         {"headerPrimaryText", {{"runs", {{{"text", "Member for 6 months"}}}}}},
         {"message",
          {{"runs",
            {{{"text", "hello "}}, {{"emoji", {{"emojiId", "x"}, {"isCustomEmoji", true}}}}}}}}});
    const auto& ev = std::get<chat::Event>(milestone);
    EXPECT_EQ(ev.kind, "membership_milestone");
    EXPECT_EQ(ev.system_text, "Member for 6 months");
    EXPECT_EQ(ev.text, "hello :emoji:");
    EXPECT_TRUE(ev.emotes.empty());
    EXPECT_TRUE(ev.params.empty());

    // Without headerPrimaryText the kind is plain membership. The subtext is trimmed, and with no
    // message the text is unset rather than empty.
    const auto joined = one("liveChatMembershipItemRenderer",
                            {{"headerSubtext", {{"simpleText", "  Welcome!  "}}}});
    EXPECT_EQ(std::get<chat::Event>(joined).kind, "membership");
    EXPECT_EQ(std::get<chat::Event>(joined).system_text, "Welcome!");
    EXPECT_FALSE(std::get<chat::Event>(joined).text);

    // The author in the inner header wins over the outer one, while id and time come from the
    // outer renderer: 1000000 µs is 1 s. An amount text that is present but empty still makes an
    // "amount" entry in params.
    const auto gift =
        one("liveChatSponsorshipsGiftPurchaseAnnouncementRenderer",
            {{"id", "g1"},
             {"timestampUsec", "1000000"},
             {"authorName", {{"simpleText", "outer"}}},
             {"purchaseAmountText", {{"simpleText", ""}}},
             {"header",
              {{"liveChatSponsorshipsHeaderRenderer",
                {{"authorName", {{"simpleText", "Giver"}}},
                 {"primaryText",
                  {{"runs", {{{"text", "Gifted "}}, {{"text", "5 memberships"}}}}}}}}}}});
    const auto& g = std::get<chat::Event>(gift);
    EXPECT_EQ(g.kind, "membership_gift");
    EXPECT_EQ(g.id, "g1");
    EXPECT_EQ(g.ts, UtcTime{1s});
    EXPECT_EQ(g.user.name, "Giver");
    EXPECT_EQ(g.system_text, "Gifted 5 memberships");
    EXPECT_EQ(g.params, (std::map<std::string, std::string>{{"amount", ""}}));

    const auto received = one("liveChatSponsorshipsGiftRedemptionAnnouncementRenderer",
                              {{"message", {{"runs", {{{"text", " was gifted "}}}}}}});
    EXPECT_EQ(std::get<chat::Event>(received).kind, "membership_gift_received");
    EXPECT_EQ(std::get<chat::Event>(received).system_text, " was gifted ");
}

TEST(YoutubeActions, DispatchOrderDeletionsAndUnknownActions)
{
    // Renderers of one item come in byte order of their keys.
    const std::string both = Json{{"addChatItemAction",
                                   {{"item",
                                     {{"liveChatTextMessageRenderer", {{"id", "t"}}},
                                      {"liveChatMembershipItemRenderer", {{"id", "m"}}},
                                      {"liveChatPlaceholderItemRenderer", {{"id", "p"}}}}}}}}
                                 .dump();
    // M sorts before T, so the event comes first though it is written second above. The
    // placeholder gives no line.
    EXPECT_EQ(kinds(parse_youtube_chat_actions(both, kYoutubeRecv)), "event,msg");

    // An added item hides a deletion of the same action, even when it gives no line.
    const std::string hidden =
        R"({"addChatItemAction":{"item":{"liveChatPlaceholderItemRenderer":{}}},)"
        R"("markChatItemAsDeletedAction":{"targetItemId":"x"}})";
    EXPECT_TRUE(parse_youtube_chat_actions(hidden, kYoutubeRecv).empty());

    // The action carries no time, so both time fields hold the receive time. Comparing the whole
    // struct also checks that the remaining optional fields are unset.
    const auto deleted = parse_youtube_chat_actions(
        R"({"markChatItemAsDeletedAction":{"targetItemId":"msg1"}})", kYoutubeRecv);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(std::get<chat::Moderation>(deleted[0]),
              (chat::Moderation{kYoutubeRecv, kYoutubeRecv, "delete", std::nullopt, std::nullopt,
                                "msg1", std::nullopt}));
    const auto banned = parse_youtube_chat_actions(
        R"({"markChatItemsByAuthorAsDeletedAction":{"externalChannelId":"UC9"}})", kYoutubeRecv);
    EXPECT_EQ(std::get<chat::Moderation>(banned.at(0)).action, "ban");
    EXPECT_EQ(std::get<chat::Moderation>(banned.at(0)).target_user_id, "UC9");

    // Wrong value types, JSON that isn't an object, broken text, an empty string and trailing
    // characters all have to give no lines, and without throwing: an exception would end the loop
    // at that input.
    for (const char* nothing :
         {R"({"markChatItemAsDeletedAction":{"targetItemId":5}})", R"([1,2])", R"("text")", R"({})",
          R"({"addChatItemAction":1})", R"({"broken")", "", "{} trailing"})
        EXPECT_TRUE(parse_youtube_chat_actions(nothing, kYoutubeRecv).empty()) << nothing;
}

} // namespace
} // namespace kavre
