/*
 * Pins down, as tables of input and expected answer, how pasted text becomes a site, a login and
 * one canonical address, how time offsets are read, and what the small address helpers return.
 * Each table test walks its rows in a loop and tags a failure with the row's input, so one bad row
 * doesn't hide the others. An empty optional in a row means the text must be turned down. The
 * tests share no state and can run in any order.
 */
#include "platforms/links.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// `in` is a view, which works here because the rows are filled from string literals that outlive
// the table.
struct LinkCase {
    std::string_view in;
    std::optional<ChannelRef> out;
};

// Keeps the rows short. For Platform::Other the table passes the same full address as login and
// url, since such a link has no channel name of its own.
ChannelRef ref(Platform p, std::string login, std::string url)
{
    return ChannelRef{p, std::move(login), std::move(url)};
}

TEST(ChannelLink, ReadsChannelsAndVideosOfEverySite)
{
    using P = Platform;
    const LinkCase kCases[] = {
        // Twitch
        {"  Some_Name  ", ref(P::Twitch, "some_name", "https://www.twitch.tv/some_name")},
        {"\u00a0Some_Name\u3000", ref(P::Twitch, "some_name", "https://www.twitch.tv/some_name")},
        {"twitch.tv/Streamer/chat?x=1",
         ref(P::Twitch, "streamer", "https://www.twitch.tv/streamer")},
        {"https://m.twitch.tv/popout/streamer",
         ref(P::Twitch, "streamer", "https://www.twitch.tv/streamer")},
        {"go.twitch.tv/streamer", ref(P::Twitch, "streamer", "https://www.twitch.tv/streamer")},
        {"https://www.twitch.tv/streamer/#x",
         ref(P::Twitch, "streamer", "https://www.twitch.tv/streamer")},
        {"x", std::nullopt},
        {"@name", std::nullopt},
        {"twitch.tv/directory", std::nullopt},
        {"twitch.tv/videos/123", std::nullopt},
        {"https://clips.twitch.tv/SomeClip",
         ref(P::Other, "https://clips.twitch.tv/SomeClip", "https://clips.twitch.tv/SomeClip")},
        // Kick
        {"kick.com/Some-Name/", ref(P::Kick, "some-name", "https://kick.com/some-name")},
        {"https://www.kick.com/gamer429?ref=x",
         ref(P::Kick, "gamer429", "https://kick.com/gamer429")},
        {"kick.com/categories", std::nullopt},
        {"kick.com/name/videos", std::nullopt},
        {"https://m.kick.com/name",
         ref(P::Other, "https://m.kick.com/name", "https://m.kick.com/name")},
        // YouTube
        {"youtube.com/@Name", ref(P::Youtube, "@name", "https://www.youtube.com/@name")},
        {"https://www.youtube.com/@Name/streams",
         ref(P::Youtube, "@name", "https://www.youtube.com/@name")},
        {"m.youtube.com/@Name", ref(P::Youtube, "@name", "https://www.youtube.com/@name")},
        {"https://www.www.m.youtube.com/@Name",
         ref(P::Youtube, "@name", "https://www.youtube.com/@name")},
        {"youtube.com/@", std::nullopt},
        {"youtube.com/channel/UCabc",
         ref(P::Youtube, "UCabc", "https://www.youtube.com/channel/UCabc")},
        {"youtube.com/channel/abc", std::nullopt},
        {"youtube.com/c/Name", std::nullopt},
        {"youtu.be/abcdefghijk?t=30",
         ref(P::Youtube, "video:abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk")},
        {"youtube.com/watch?v=abcdefghijk&t=1",
         ref(P::Youtube, "video:abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk")},
        {"youtube.com/watch?feature=x&v=a-c_efghijk",
         ref(P::Youtube, "video:a-c_efghijk", "https://www.youtube.com/watch?v=a-c_efghijk")},
        {"youtube.com/watch?v=short", std::nullopt},
        {"youtube.com/watch", std::nullopt},
        {"youtube.com/live/abcdefghijk",
         ref(P::Youtube, "video:abcdefghijk", "https://www.youtube.com/watch?v=abcdefghijk")},
        {"https://music.youtube.com/@Name",
         ref(P::Other, "https://music.youtube.com/@Name", "https://music.youtube.com/@Name")},
        // Rumble
        {"rumble.com/c/SomeName", ref(P::Rumble, "c/somename", "https://rumble.com/c/somename")},
        {"https://rumble.com/user/Name/videos",
         ref(P::Rumble, "user/name", "https://rumble.com/user/name")},
        {"rumble.com/v4abc-title.html?x",
         ref(P::Rumble, "video:v4abc-title", "https://rumble.com/v4abc-title.html")},
        {"RUMBLE.COM/c/name", std::nullopt},
        {"https://m.rumble.com/c/name",
         ref(P::Other, "https://m.rumble.com/c/name", "https://m.rumble.com/c/name")},
        // Other sites
        {"https://Example.org/Live",
         ref(P::Other, "https://example.org/Live", "https://example.org/Live")},
        {"http://example.org", ref(P::Other, "http://example.org/", "http://example.org/")},
        {"example.org/live", std::nullopt},
        {"ftp://example.org/live", std::nullopt},
        {"https://www.kick.com/a/b", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        auto got = parse_channel_link(c.in);
        // Compares presence first, so a wrongly accepted or refused link is reported here; the
        // values are compared only when both sides hold one, as reading an empty optional is
        // undefined.
        EXPECT_EQ(got.has_value(), c.out.has_value());
        if (got && c.out) {
            EXPECT_EQ(*got, *c.out) << got->login << " " << got->url;
        }
    }
}

// The Rumble reader is called directly here, without parse_channel_link in front of it.
TEST(ChannelLink, RumbleLinksOfSiteAnswersParseAlone)
{
    // Dots and dashes in the name are kept and only the case changes: "Some.Name-1" becomes
    // "some.name-1".
    auto channel = parse_rumble_link("https://rumble.com/c/Some.Name-1");
    // Stops the test if nothing was read, because the next line dereferences the result.
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->login, "c/some.name-1");
    // Padded text is refused here, while parse_channel_link accepts input such as "  Some_Name  ".
    EXPECT_FALSE(parse_rumble_link(" rumble.com/c/name"));
    EXPECT_FALSE(parse_rumble_link("https://rumble.com/embed/v123"));
}

// Clock fields weigh 3600, 60 and 1, so "1:02:03" is 3600 + 120 + 3 = 3723. A field may pass 59:
// "2:75" is 120 + 75 = 195. In the unit form a last number without a unit counts as seconds, so
// "1h30" is 3630 and not an hour and a half.
TEST(TimeOffset, ReadsSecondsClockAndUnitForms)
{
    struct Case {
        std::string_view in;
        std::optional<double> out;
    };
    // The refusals mark the edges: units must be lower case, in falling order and without blanks
    // between them, and hours take no fraction although seconds do ("1m1.5"). A minus sign is
    // refused unless the value is zero, and "inf" and "nan" are refused so that a result is a
    // finite number.
    const Case kCases[] = {
        {"90", 90},
        {"12.5s", 12.5},
        {"90ss", 90},
        {" 1:30 ", 90},
        {"1:02:03", 3723},
        {"2:75", 195},
        {"1: 30", 90},
        {"5:", std::nullopt},
        {"1::2", std::nullopt},
        {"-5", std::nullopt},
        {"1:-5", std::nullopt},
        {"1e3", 1000},
        {"+7", 7},
        {"-0", 0},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1h2m3s", 3723},
        {"1h30", 3630},
        {"2m", 120},
        {"1h", 3600},
        {"1m1.5", 61.5},
        {"1.5h", std::nullopt},
        {"1h 2m", std::nullopt},
        {"1H", std::nullopt},
        {"2m1h", std::nullopt},
        {"s", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        // Compares whole optionals, so two empty ones match. Exact equality of doubles works
        // because 12.5 and 61.5 have exact binary forms.
        EXPECT_EQ(parse_time_offset(c.in), c.out);
    }
}

// Position decides, not the name: "start=45&t=10" gives 45. The first matching pair is final even
// when its value can't be read, so "t=abc&start=45" gives nothing and not 45.
TEST(TimeOffset, LinkStartOffsetTakesTheFirstStartOrTPair)
{
    struct Case {
        std::string_view in;
        std::optional<double> out;
    };
    // Pair names are case-sensitive and values are percent-decoded: "T=5" is passed over, then
    // "1%3A00" becomes "1:00", which is 60. The fragment after # is not searched.
    const Case kCases[] = {
        {"youtu.be/abcdefghijk?t=1m30s", 90},
        {"https://x.org/v?start=45&t=10", 45},
        {"https://x.org/v?t=abc&start=45", std::nullopt},
        {"https://x.org/v?T=5&t=1%3A00", 60},
        {"https://x.org/v#t=30", std::nullopt},
        {"https://x.org/v", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(link_start_offset(c.in), c.out);
    }
}

TEST(LinkHelpers, SmallAnswers)
{
    EXPECT_EQ(ensure_https_prefix("x.org/a"), "https://x.org/a");
    EXPECT_EQ(ensure_https_prefix("http://x.org"), "http://x.org");
    // The scheme is looked for at the very first character, so a leading blank hides it and a
    // second prefix is added.
    EXPECT_EQ(ensure_https_prefix(" https://x"), "https:// https://x");
    EXPECT_FALSE(has_non_digit("12345"));
    EXPECT_TRUE(has_non_digit("12a45"));
    // An empty string has no non-digit, so false alone doesn't mean that there is a number.
    EXPECT_FALSE(has_non_digit(""));
    // The name must match in case, and the first match wins: "Clip" is passed over and "b" comes
    // before "c".
    EXPECT_EQ(find_clip_query_value({{"Clip", "a"}, {"clip", "b"}, {"clip", "c"}}), "b");
    EXPECT_EQ(find_clip_query_value({{"x", "1"}}), std::nullopt);
    EXPECT_EQ(link_host("https://www.Example.ORG/x"), "example.org");
    EXPECT_EQ(link_host("https://www.www.example.org/x"), "example.org");
    // Stripping can leave nothing, which looks the same as the answer for text that is no address.
    EXPECT_EQ(link_host("https://www./x"), "");
    // An IPv6 host keeps its brackets and loses its port.
    EXPECT_EQ(link_host("http://[::1]:8/x"), "[::1]");
    EXPECT_EQ(link_host("not an address"), "");
}

// The past-video sentence is chosen without regard to case, from the path or from the host.
// "kick.com/name/videos", with nothing after "videos", gets the general sentence.
TEST(LinkHelpers, UnsupportedLinkMessageNamesPastVideosAndClips)
{
    // Both sentences are compared whole, so a change of wording has to be made here too.
    const std::string past = "Kavre records live streams, and that's a past video or a clip. "
                             "Paste the channel's link instead.";
    const std::string generic = "That doesn't look like a channel or stream link";
    EXPECT_EQ(describe_unsupported_link("twitch.tv/videos/123"), past);
    EXPECT_EQ(describe_unsupported_link("https://x.org/CLIPS/9"), past);
    EXPECT_EQ(describe_unsupported_link("CLIPS.TWITCH.TV/abc"), past);
    EXPECT_EQ(describe_unsupported_link("kick.com/name/videos"), generic);
    EXPECT_EQ(describe_unsupported_link("hello"), generic);
}

} // namespace
} // namespace kavre
