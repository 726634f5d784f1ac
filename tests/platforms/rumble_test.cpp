/*
 * Hands HTML strings straight to rumble_channel_status, with no network, and compares what it
 * reads from them. The outcome is live with a full LiveInfo, offline with a display name, or
 * nullopt when the page can't be understood. Small pages are put together from grid_page() and
 * item(), with rumble_live() giving the LiveInfo they should yield; pages of realistic size come
 * from the shared builders.
 */
#include "platforms/rumble.hpp"

#include "platforms/page_builders.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// The channel as the reader gets it: already in lower case, with the "c/" kind in front. It comes
// back as channel_key, forms the end of channel_link, and stands in as the display name when the
// page has no usable title.
constexpr std::string_view kKey = "c/somename";

// Puts the JSON where the reader looks for it, in the script right after the grid tag. The space
// between the two means that whitespace there has to be accepted.
std::string grid_page(std::string_view grid_json, std::string_view title = "Some Name")
{
    return "<html><head><title>" + std::string(title) +
           "</title></head><rum-videos-grid> <script type=\"application/json\">" +
           std::string(grid_json) + "</script></rum-videos-grid></html>";
}

std::string item(std::string_view fields)
{
    // The comma is added only when fields follow, as a trailing one would make the JSON invalid.
    // The start of this string is fixed too: the "id as a string" row replaces the character at
    // index 6, the 7 in {"id":7.
    return R"({"id":7,"live":true,"url":"https://rumble.com/v7-x.html","videos":[{"type":"hls","url":"https://h/7.m3u8"}])" +
           std::string(fields.empty() ? "" : ",") + std::string(fields) + "}";
}

LiveInfo rumble_live(std::uint64_t id, std::string display_name)
{
    LiveInfo info;
    info.record_from = StreamSource::hls("https://h/" + std::to_string(id) + ".m3u8");
    info.stream_id = std::to_string(id);
    info.display_name = std::move(display_name);
    info.channel_key = std::string(kKey);
    info.channel_link = "https://rumble.com/c/somename";
    info.chat_target.value = ChatTarget::Rumble{id};
    return info;
}

TEST(RumblePage, LiveEntryOfARealisticPage)
{
    const std::string page = test::rumble_page(test::rumble_grid(20'000, 2), 200'000);
    auto check = rumble_channel_status(page, kKey, std::nullopt);
    ASSERT_TRUE(check);
    LiveInfo expected;
    expected.record_from = StreamSource::hls("https://rumble.com/live-hls/300000002/playlist.m3u8");
    expected.stream_id = "300000002";
    expected.title = "Stream number 300000002 – late night";
    expected.display_name = "Some Name";
    expected.channel_key = "c/somename";
    expected.channel_link = "https://rumble.com/c/somename";
    expected.channel_id = "_c1234";
    expected.chat_target.value = ChatTarget::Rumble{300000002};
    expected.started_at = parse_rfc3339("2024-05-01T10:00:00Z");
    EXPECT_EQ(*check, LiveCheck::live(expected)) << describe_live_check(*check);

    // With -1 no entry is live. The grid can still be read, so the channel is offline under the
    // name from the page, not unreadable.
    auto offline = rumble_channel_status(test::rumble_page(test::rumble_grid(20'000, -1), 100'000),
                                         kKey, std::nullopt);
    EXPECT_EQ(offline, LiveCheck::offline("Some Name"));
}

TEST(RumblePage, ReadsTheGridAsTheSiteWritesIt)
{
    struct Case {
        std::string name;
        std::string page;
        // Without a link the first live entry is chosen. With one, only the entry of that address
        // counts, compared without its query: v8-y.html?e9s=src matches v8-y.html. No match means
        // offline, even if another entry is live.
        std::optional<std::string_view> video_link;
        // nullopt means the page couldn't be read, which the caller must be able to tell from a
        // channel that is offline.
        std::optional<LiveCheck> check;
    };
    // Starts from the standard LiveInfo and applies the row's one difference. The auto parameter
    // lets each row pass its own lambda.
    auto live = [](std::uint64_t id, std::string name, auto change) {
        LiveInfo info = rumble_live(id, std::move(name));
        change(info);
        return LiveCheck::live(std::move(info));
    };
    auto same = [](LiveInfo&) {};
    // Without a grid, a lower-case "rumble" in the page decides between offline and unreadable;
    // "Rumble" doesn't count. Titles are trimmed, a no-break space included, but entities stay as
    // written. The first item may name the channel even if it isn't the live one. Once an entry is
    // chosen, a missing or unusable HLS address makes the whole page unreadable: the reader
    // doesn't move on to the next live entry. live has to be the boolean true, so the string
    // "true" leaves the channel offline.
    const Case kCases[] = {
        {"no grid and no rumble", "<html><title>X</title>Rumble</html>", std::nullopt,
         std::nullopt},
        {"no grid, rumble in a script",
         "<title> \n T &amp; U\u00a0</title><script src=\"https://rumble.com/a.js\">", std::nullopt,
         LiveCheck::offline("T &amp; U")},
        {"no grid and no title", "<p>rumble</p><title>a<b</title>", std::nullopt,
         LiveCheck::offline("c/somename")},
        {"empty items", grid_page(R"({"items":[]})"), std::nullopt,
         LiveCheck::offline("Some Name")},
        {"items an object", grid_page(R"({"items":{}})"), std::nullopt, std::nullopt},
        {"no items", grid_page(R"({"page":1})"), std::nullopt, std::nullopt},
        {"grid an array", grid_page(R"([{"items":[]}])"), std::nullopt, std::nullopt},
        {"grid not JSON", grid_page(R"({"items":[)"), std::nullopt, std::nullopt},
        {"first item names the channel",
         grid_page(R"({"items":[{"by":{"name":"First"}},)" + item("") + "]}"), std::nullopt,
         live(7, "First", same)},
        {"first item not an object", grid_page(R"({"items":[1,)" + item("") + "]}"), std::nullopt,
         live(7, "Some Name", same)},
        {"video link picks its own entry",
         grid_page(
             R"({"items":[)" + item("") +
             R"(,{"id":8,"live":true,"url":"https://rumble.com/v8-y.html?e9s=src","videos":[{"type":"hls","url":"https://h/8.m3u8"}]}]})"),
         "https://rumble.com/v8-y.html", live(8, "Some Name", same)},
        {"video link matching nothing", grid_page(R"({"items":[)" + item("") + "]}"),
         "https://rumble.com/v9-z.html", LiveCheck::offline("Some Name")},
        {"chosen entry without hls",
         grid_page(
             R"({"items":[{"id":1,"live":true,"videos":[{"type":"mp4","url":"https://h/1"}]},)" +
             item("") + "]}"),
         std::nullopt, std::nullopt},
        {"hls without a url",
         grid_page(R"({"items":[{"id":1,"live":true,"videos":[{"type":"hls"}]}]})"), std::nullopt,
         std::nullopt},
        {"unsafe hls address",
         grid_page(
             R"({"items":[{"id":1,"live":true,"videos":[{"type":"hls","url":"https://h/a b.m3u8"}]}]})"),
         std::nullopt, std::nullopt},
        {"hls address of another scheme",
         grid_page(
             R"({"items":[{"id":1,"live":true,"videos":[{"type":"hls","url":"file:///etc/passwd"}]}]})"),
         std::nullopt, std::nullopt},
        {"id as a string", grid_page(R"({"items":[)" + item("").replace(6, 1, "\"7\"") + "]}"),
         std::nullopt, std::nullopt},
        {"chat disabled", grid_page(R"({"items":[)" + item(R"("is_chat_disabled":true)") + "]}"),
         std::nullopt, live(7, "Some Name", [](LiveInfo& i) { i.chat_target = {}; })},
        {"start without offset",
         grid_page(
             R"({"items":[)" +
             item(R"("live_streamed_on":"2024-05-01 12:00:00","title":"T","by":{"id":"_c9"})") +
             "]}"),
         std::nullopt,
         live(7, "Some Name",
              [](LiveInfo& i) {
                  // started_at stays unset: "2024-05-01 12:00:00" has no offset and so names no
                  // exact moment. The title and channel id beside it are still taken.
                  i.title = "T";
                  i.channel_id = "_c9";
              })},
        {"live as a string", grid_page(R"({"items":[{"id":1,"live":"true"}]})"), std::nullopt,
         LiveCheck::offline("Some Name")},
        {"grid tag without the script first",
         "<rum-videos-grid><div></div></rum-videos-grid>" + grid_page(R"({"items":[]})"),
         std::nullopt, LiveCheck::offline("Some Name")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto got = rumble_channel_status(c.page, kKey, c.video_link);
        // Checked apart from the contents, so that an empty optional is never dereferenced and the
        // remaining rows still run.
        EXPECT_EQ(got.has_value(), c.check.has_value());
        if (got && c.check) {
            EXPECT_EQ(*got, *c.check) << describe_live_check(*got);
        }
    }
}

TEST(RumblePage, HugeGridsAndDeepNestingDontCrash)
{
    const std::string big = test::rumble_page(test::rumble_grid(500'000, 600), 2'000'000);
    auto check = rumble_channel_status(big, kKey, std::nullopt);
    ASSERT_TRUE(check && check->live_info());
    // Entry 600 is the live one, so the reader has to get deep into the grid to find it.
    EXPECT_EQ(check->live_info()->stream_id, "300000600");

    // The brackets balance, so this is well-formed JSON nested 200,000 levels deep. Reading it has
    // to end in nullopt and not exhaust the stack.
    const std::string deep = grid_page(std::string(200'000, '[') + std::string(200'000, ']'));
    EXPECT_EQ(rumble_channel_status(deep, kKey, std::nullopt), std::nullopt);
}

} // namespace
} // namespace kavre
