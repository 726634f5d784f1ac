#include "platforms/generic.hpp"

#include "platforms/site_fixtures.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

const ChannelRef kLink{Platform::Other, "https://www.video.example.org/live/studio9",
                       "https://www.video.example.org/live/studio9"};

TEST(YtdlpCommand, PutsTheAddressLastBehindDoubleDash)
{
    EXPECT_EQ(ytdlp_probe_args("-A", {}),
              (std::vector<std::string>{"-J", "--no-warnings", "--no-playlist", "--socket-timeout",
                                        "15", "--", "-A"}));
    EXPECT_EQ(
        ytdlp_probe_args("https://x/v", {"--user-agent", "Kavre/0.3.0-beta.1"}),
        (std::vector<std::string>{"-J", "--no-warnings", "--no-playlist", "--socket-timeout", "15",
                                  "--user-agent", "Kavre/0.3.0-beta.1", "--", "https://x/v"}));
}

TEST(YtdlpFailure, TakesTheLastErrorLineElseTheTrimmedOutput)
{
    struct Case {
        std::string_view err, message;
    };
    constexpr Case kCases[] = {
        {"WARNING: slow\nERROR: [generic] x: Unable to download\n",
         "ERROR: [generic] x: Unable to download"},
        {"ERROR: first\nERROR: second\nnote\n", "ERROR: second"},
        {"ERROR: with carriage return\r\n", "ERROR: with carriage return"},
        {"  ERROR inside  \r\n", "  ERROR inside  "},
        {"error: lower case only\n  \n", "error: lower case only"},
        {" \n\t\n", ""},
        {"", ""},
        {"bad \xff byte ERROR", "bad \xEF\xBF\xBD byte ERROR"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(ytdlp_failure_message(c.err), c.message);
    }
}

TEST(YtdlpFailure, WordListsTurnFailuresIntoAnswers)
{
    struct Case {
        std::string_view text;
        std::optional<LiveCheck> check;
    };
    const Case kCases[] = {
        {"ERROR: [youtube] x: This live event will begin in 3 hours.", LiveCheck::offline("name")},
        {"ERROR: HTTP Error 404: Not Found, but the stream has ended", LiveCheck::offline("name")},
        {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found",
         LiveCheck::not_found()},
        {"ERROR: Unsupported URL: https://x.org/", LiveCheck::unsupported_link()},
        {"ERROR: [youtube] abcdefghijk: Video unavailable", LiveCheck::not_found()},
        {"ERROR: requested format is not available", std::nullopt},
        {"yt-dlp took too long", std::nullopt},
        // An id or address that holds "404" is not the failure's word.
        {"ERROR: [youtube] ab404cdefgh: Sign in to confirm your age", std::nullopt},
        {"ERROR: Unable to download https://x.org/live/404room: timed out", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        auto got = ytdlp_failure_status(box_formatted_error(std::string(c.text)), "name");
        EXPECT_EQ(got.ok(), c.check.has_value());
        if (got && c.check) {
            EXPECT_EQ(*got, *c.check);
        } else if (!got) {
            EXPECT_EQ(got.error().full_text(), c.text);
        }
    }
    EXPECT_TRUE(is_offline_text("CHANNEL IS OFFLINE"));
    EXPECT_FALSE(is_not_found_text("status 4040"));
}

TEST(YtdlpAnswer, OtherSiteLiveStream)
{
    auto got = generic_status_from_answer(
        test::read_text(std::filesystem::path(KAVRE_TEST_DATA_DIR) / "platforms/ytdlp-live.json"),
        kLink);
    ASSERT_TRUE(got) << got.error().full_text();
    LiveInfo expected;
    expected.record_from =
        StreamSource::hls("https://cdn.example.org/live/studio9/master.m3u8?token=abc");
    expected.stream_id = "stream-8841";
    expected.title = "Morning show – live";
    expected.display_name = "Studio Nine";
    expected.channel_key = kLink.login;
    expected.channel_link = kLink.url;
    expected.channel_id = "ch-9";
    expected.started_at = UtcTime{std::chrono::seconds{1797145135}};
    EXPECT_EQ(*got, LiveCheck::live(expected)) << describe_live_check(*got);
}

TEST(YtdlpAnswer, OtherSiteRules)
{
    struct Case {
        std::string_view answer;
        std::string_view result; // the HLS address, or the failure text
    };
    constexpr std::string_view kNotLive =
        "That's not a live stream (or video.example.org doesn't say it is). Only live streams "
        "can be recorded for now.";
    constexpr std::string_view kUnsafe =
        "video.example.org streams in a format that can't be recorded safely yet";
    constexpr Case kCases[] = {
        {R"({"is_live":false,"manifest_url":"https://a/x.m3u8"})", kNotLive},
        {R"({"live_status":"is_live","manifest_url":"https://a/x.m3u8"})", kNotLive},
        {R"({"is_live":"true","manifest_url":"https://a/x.m3u8"})", kNotLive},
        {R"([1,2])", kNotLive},
        {R"({"is_live":true,"manifest_url":"https://a/x.M3U8"})", kUnsafe},
        {R"({"is_live":true,"url":"https://a/x","protocol":"m3u8_native"})", "https://a/x"},
        {R"({"is_live":true,"url":"https://a/x","protocol":"https"})", kUnsafe},
        {R"({"is_live":true,"manifest_url":"https://a/x.m3u8","url":"https://b/y","protocol":"m3u8"})",
         "https://a/x.m3u8"},
        {R"({"is_live":true,"manifest_url":"file:///x.m3u8"})", kUnsafe},
        {R"({"is_live":true,"manifest_url":"https://a/x.m3u8 --exec rm"})", kUnsafe},
        {R"({"is_live":true,"manifest_url":"https://a/x.m3u8\n"})", kUnsafe},
        {R"({"is_live":true,"manifest_url":"-https://a/x.m3u8"})", kUnsafe},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.answer);
        auto got = generic_status_from_answer(c.answer, kLink);
        if (got) {
            ASSERT_TRUE(got->live_info());
            EXPECT_EQ(got->live_info()->record_from.address, c.result);
            EXPECT_EQ(got->live_info()->stream_id, "live");
            EXPECT_EQ(got->live_info()->display_name, "video.example.org");
        } else {
            EXPECT_EQ(got.error().full_text(), c.result);
        }
    }
}

TEST(YtdlpAnswer, StartTimes)
{
    struct Case {
        std::string_view answer;
        std::optional<std::string_view> started;
    };
    constexpr Case kCases[] = {
        {R"("release_timestamp":86400)", "1970-01-02T00:00:00Z"},
        {R"("release_timestamp":-1)", "1969-12-31T23:59:59Z"},
        {R"("release_timestamp":86400.5,"timestamp":60)", "1970-01-01T00:01:00Z"},
        {R"("release_timestamp":"86400","timestamp":60.0)", "1970-01-01T00:01:00Z"},
        {R"("timestamp":99999999999999)", std::nullopt},
        {R"("x":1)", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.answer);
        std::string answer =
            R"({"is_live":true,"manifest_url":"https://a/x.m3u8",)" + std::string(c.answer) + "}";
        auto got = generic_status_from_answer(answer, kLink);
        ASSERT_TRUE(got && got->live_info()) << (got ? "" : got.error().full_text());
        EXPECT_EQ(got->live_info()->started_at,
                  c.started ? parse_rfc3339(*c.started) : std::nullopt);
    }
}

TEST(YtdlpAnswer, YoutubeRoadReadsLiveStatusOnly)
{
    EXPECT_EQ(youtube_status_from_answer(R"({"is_live":true,"uploader":"U"})", "@h"),
              LiveCheck::offline("U"));
    EXPECT_EQ(youtube_status_from_answer(R"({"live_status":"was_live"})", "@h"),
              LiveCheck::offline("@h"));
    EXPECT_EQ(youtube_status_from_answer("not json", "video:abcdefghijk"),
              LiveCheck::offline("video:abcdefghijk"));

    auto live = youtube_status_from_answer(
        R"({"live_status":"is_live","id":"abcdefghijk","title":"T","channel":"C","uploader":"U",
            "uploader_url":"https://www.youtube.com/@Chan","channel_id":"UC1",
            "channel_url":"https://www.youtube.com/channel/UC1","categories":["Gaming","x"],
            "release_timestamp":1797145135})",
        "@h");
    LiveInfo expected;
    expected.record_from = StreamSource::page("https://www.youtube.com/watch?v=abcdefghijk");
    expected.stream_id = "abcdefghijk";
    expected.title = "T";
    expected.display_name = "C";
    expected.channel_key = "@chan";
    expected.channel_link = "https://www.youtube.com/channel/UC1";
    expected.channel_id = "UC1";
    expected.category = "Gaming";
    expected.chat_target.value = ChatTarget::Youtube{"abcdefghijk"};
    expected.started_at = UtcTime{std::chrono::seconds{1797145135}};
    EXPECT_EQ(live, LiveCheck::live(expected)) << describe_live_check(live);

    auto bare = youtube_status_from_answer(R"({"live_status":"is_live","categories":[1]})", "@h");
    ASSERT_TRUE(bare.live_info());
    EXPECT_EQ(bare.live_info()->channel_key, "@h");
    EXPECT_EQ(bare.live_info()->channel_link, "");
    EXPECT_EQ(bare.live_info()->category, std::nullopt);
    EXPECT_EQ(bare.live_info()->stream_id, "");

    EXPECT_EQ(ytdlp_channel_url(R"({"channel_url":"https://rumble.com/c/X"})"),
              "https://rumble.com/c/X");
    EXPECT_EQ(ytdlp_channel_url(R"({"channel_url":5})"), std::nullopt);
}

} // namespace
} // namespace kavre
