/*
 * Checks how the HTML of a YouTube page becomes a live check, and how logins turn into page
 * addresses and channel keys. Pages are built in memory, by page_with around a handwritten piece
 * of player JSON or by the shared page builders, and go to parse_youtube_page with a fallback key.
 * The outcome is live, offline with a display name, or no value when the page gives too little to
 * decide. Damaged player data isn't an error: the parser then falls back to the page's title.
 */
#include "platforms/youtube.hpp"

#include "platforms/page_builders.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// The player text goes in unescaped with more script behind it, so the parser has to find the end
// of the JSON by itself. The default title holds an entity, so a case that falls back to it also
// shows that it was decoded.
std::string page_with(std::string_view player, std::string_view title = "Tom &amp; Jerry")
{
    return "<meta property=\"og:title\" content=\"" + std::string(title) +
           "\"><script>var ytInitialPlayerResponse = " + std::string(player) +
           ";var x = 1;</script>";
}

// Fills what the live cases share; title, category, channel id and start time stay at their
// defaults until a test sets them. The video id appears three times: in the page to record, the
// stream id and the chat target.
LiveInfo youtube_live(std::string display_name, std::string key, std::string link)
{
    LiveInfo info;
    info.record_from = StreamSource::page("https://www.youtube.com/watch?v=abcdefghijk");
    info.stream_id = "abcdefghijk";
    info.display_name = std::move(display_name);
    info.channel_key = std::move(key);
    info.channel_link = std::move(link);
    info.chat_target.value = ChatTarget::Youtube{"abcdefghijk"};
    return info;
}

TEST(YoutubePage, LivePageOfRealisticSize)
{
    const std::string page =
        test::youtube_page(test::youtube_player_json(400'000, true), 1'500'000);
    auto check = parse_youtube_page(page, "@somechannel");
    ASSERT_TRUE(check);
    LiveInfo expected =
        youtube_live("Some Channel", "@somechannel", "https://www.youtube.com/@somechannel");
    // Quotes, braces, brackets and a backslash inside a JSON string must be read as text, not as
    // the structure of the player data.
    expected.title = R"(Late night "live" {with} [brackets] \ and more)";
    expected.channel_id = "UCabcdefghijklmnopqrstuv";
    expected.category = "Gaming";
    expected.started_at = parse_rfc3339("2024-05-01T10:00:05Z");
    EXPECT_EQ(*check, LiveCheck::live(expected)) << describe_live_check(*check);

    const std::string offline =
        test::youtube_page(test::youtube_player_json(50'000, false), 200'000);
    EXPECT_EQ(parse_youtube_page(offline, "@x"), LiveCheck::offline("Some Channel"));
}

// With usable video details, the offline name is the author or the owner's channel name, and
// without either the fallback key "UC1"; the page title isn't used then. The title serves when the
// details can't be read at all.
TEST(YoutubePage, ReadsThePlayerDataLeniently)
{
    // An empty check means that the parser must return no value.
    struct Case {
        std::string name;
        std::string page;
        std::optional<LiveCheck> check;
    };
    // Leaves the object open after a comma, so a case has to add at least one field and close the
    // braces itself.
    const std::string vd = R"("videoDetails":{"videoId":"abcdefghijk",)";
    auto live = [](auto change) {
        LiveInfo info = youtube_live("UC1", "UC1", "https://www.youtube.com/channel/UC1");
        change(info);
        return LiveCheck::live(std::move(info));
    };
    // Either live flag is enough, even when the other is false, but an upcoming stream is offline,
    // and a flag given as text doesn't count. A live flag without a text video id gives no value.
    // In titles a doubly escaped quote ends up as a plain quote, while the nbsp entity stays as
    // written.
    const Case kCases[] = {
        {"isLive", page_with("{" + vd + R"("isLive":true,"isUpcoming":false}})"),
         live([](LiveInfo&) {})},
        {"isLiveNow alone",
         page_with(
             "{" + vd +
             R"("x":1},"microformat":{"playerMicroformatRenderer":{"liveBroadcastDetails":{"isLiveNow":true}}}})"),
         live([](LiveInfo&) {})},
        {"isLive false, isLiveNow true",
         page_with(
             "{" + vd +
             R"("isLive":false},"microformat":{"playerMicroformatRenderer":{"liveBroadcastDetails":{"isLiveNow":true}}}})"),
         live([](LiveInfo&) {})},
        {"both false", page_with("{" + vd + R"("isLive":false,"author":"A"}})"),
         LiveCheck::offline("A")},
        {"scheduled", page_with("{" + vd + R"("isLive":true,"isUpcoming":true,"author":"A"}})"),
         LiveCheck::offline("A")},
        {"live flag as text", page_with("{" + vd + R"("isLive":"true"}})"),
         LiveCheck::offline("UC1")},
        {"no video id", page_with(R"({"videoDetails":{"isLive":true}})"), std::nullopt},
        {"video id a number", page_with(R"({"videoDetails":{"videoId":5,"isLive":true}})"),
         std::nullopt},
        {"videoDetails not an object", page_with(R"({"videoDetails":[1]})"),
         LiveCheck::offline("Tom & Jerry")},
        {"broken JSON", page_with(R"({"videoDetails":{"isLive":tru}})"),
         LiveCheck::offline("Tom & Jerry")},
        {"unclosed JSON",
         "<meta property=\"og:title\" content=\"T\">var ytInitialPlayerResponse = {\"a\":\"}",
         LiveCheck::offline("T")},
        {"no marker, entities",
         "<meta property=\"og:title\" content=\"Tom &amp; Jerry &#39;Live&#39; &amp;quot; &amp;lt; "
         "&nbsp;\">",
         LiveCheck::offline("Tom & Jerry 'Live' \" < &nbsp;")},
        {"empty title", "<meta property=\"og:title\" content=\"\">", LiveCheck::offline("")},
        {"nothing at all", "<html></html>", std::nullopt},
        {"empty author", page_with("{" + vd + R"("isLive":false,"author":""}})"),
         LiveCheck::offline("")},
        {"owner name",
         page_with(
             "{" + vd +
             R"("isLive":false},"microformat":{"playerMicroformatRenderer":{"ownerChannelName":"O"}}})"),
         LiveCheck::offline("O")},
        {"profile link with handle",
         page_with(
             "{" + vd +
             R"("isLive":true,"channelId":"UC9","title":"T"},"microformat":{"playerMicroformatRenderer":{"ownerProfileUrl":"http://www.youtube.com/@SomeName","category":"Music","liveBroadcastDetails":{"startTimestamp":"2026-01-02T03:04:05+01:00"}}}})"),
         live([](LiveInfo& i) {
             i.title = "T";
             // The handle comes from the profile link and is lowered in both the key and the
             // channel link, while the channel id stays UC9.
             i.channel_key = "@somename";
             i.channel_link = "https://www.youtube.com/@somename";
             i.channel_id = "UC9";
             i.category = "Music";
             // 03:04:05 at one hour ahead of UTC is 02:04:05 UTC.
             i.started_at = parse_rfc3339("2026-01-02T02:04:05Z");
         })},
        {"profile link without handle",
         page_with(
             "{" + vd +
             R"("isLive":true},"microformat":{"playerMicroformatRenderer":{"ownerProfileUrl":"http://www.youtube.com/channel/","externalChannelId":"UCx","liveBroadcastDetails":{"startTimestamp":"soon"}}}})"),
         live([](LiveInfo& i) {
             // The profile link ends without a handle, so the external channel id supplies key,
             // link and id. The start time "soon" can't be parsed and is left out, where the
             // Twitch reader would fail the whole answer.
             i.channel_key = "UCx";
             i.channel_link = "https://www.youtube.com/channel/UCx";
             i.channel_id = "UCx";
         })},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto got = parse_youtube_page(c.page, "UC1");
        // Compares presence first, so a value on one side only is reported, and the contents are
        // read just when both exist.
        EXPECT_EQ(got.has_value(), c.check.has_value());
        if (got && c.check) {
            EXPECT_EQ(*got, *c.check) << describe_live_check(*got);
        }
    }
    // The fallback key names a live channel that the page doesn't name.
    auto handle = parse_youtube_page(page_with("{" + vd + R"("isLive":true}})"), "@name");
    ASSERT_TRUE(handle && handle->live_info());
    EXPECT_EQ(handle->live_info()->display_name, "@name");
    EXPECT_EQ(handle->live_info()->channel_link, "https://www.youtube.com/@name");
}

TEST(YoutubePage, PageAddressesAndChannelKeys)
{
    struct Case {
        std::string_view login, url;
    };
    // The start of the login picks the form: "video:" a watch page, "@" a handle, and the rest,
    // even an empty login, a channel id. What follows isn't checked.
    constexpr Case kCases[] = {
        {"video:abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk"},
        {"video:", "https://www.youtube.com/watch?v="},
        {"@name", "https://www.youtube.com/@name/live"},
        {"UC123", "https://www.youtube.com/channel/UC123/live"},
        {"", "https://www.youtube.com/channel//live"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(youtube_page_url(c.login), c.url);
    }
    EXPECT_EQ(youtube_page_url("@x", "http://127.0.0.1:9"), "http://127.0.0.1:9/@x/live");
    // A handle in the link wins over the channel id, which wins over the fallback. Lowering
    // reaches beyond ASCII, and a bare handle works without an address around it.
    EXPECT_EQ(youtube_channel_key("https://www.youtube.com/@ÉMILE", "UC1", "f"), "@émile");
    EXPECT_EQ(youtube_channel_key("@Bare", std::nullopt, "f"), "@bare");
    EXPECT_EQ(youtube_channel_key("https://www.youtube.com/", "UC1", "f"), "UC1");
    EXPECT_EQ(youtube_channel_key(std::nullopt, std::nullopt, "f"), "f");
}

} // namespace
} // namespace kavre
