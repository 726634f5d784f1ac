/*
 * Checks how yt-dlp's answer about a past video becomes a VideoInfo, and how failures on the way
 * are worded. The ParseVideoInfo tests hand JSON text straight to parse_video_info through one
 * helper with a fixed address and clock, so no process runs. The ProbePastVideo tests go through
 * the whole probe instead, first with a fake yt-dlp whose answer the test sets before each probe,
 * then with Debian's own tool against a local server.
 */
#include "cuts/video_info.hpp"

#include "cuts/save_failure.hpp"

#include "app/json_writer.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/local_http_server.hpp"
#include "support/run.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

// Pinned so that ages come out exact. TwitchExpiryNoteByAge subtracts from the same number written
// out again, so the two have to change together.
const UtcTime kNow{std::chrono::seconds{1'800'000'000}};

std::string info_json(const VideoInfo& info)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    write_video_info(w, info);
    return out;
}

VideoInfo parse(Platform p, const std::string& answer, std::optional<double> hint = {})
{
    return parse_video_info(p, "https://example.com/v", answer, hint, kNow);
}

TEST(ParseVideoInfo, ReadsAYoutubeAnswerIntoThePagesObject)
{
    // Both timestamps are given and release_timestamp wins: 1700000000 is the 2023 date expected
    // below, while 1600000000 falls in 2020. The null live_chat still makes chat_available true,
    // because the key's presence decides and not its value.
    const VideoInfo info = parse(Platform::Youtube, R"({"title":"Night run","channel":"Streamer",
        "duration":3600.5,"release_timestamp":1700000000,"timestamp":1600000000,
        "thumbnail":"https://i.example/x.jpg","subtitles":{"live_chat":null},
        "live_status":"was_live"})",
                                 42.0);
    EXPECT_EQ(info_json(info),
              R"({"url":"https://example.com/v","platform":"youtube","title":"Night run",)"
              R"("channel_display":"Streamer","duration":3600.5,)"
              R"("started_at":"2023-11-14T22:13:20Z","thumbnail":"https://i.example/x.jpg",)"
              R"("chat_available":true,"chat_note":null,"start_hint":42.0,"expiry_note":null})");
    EXPECT_FALSE(info.live);
    EXPECT_EQ(info.live_status, "was_live");
    EXPECT_FALSE(info.raw.empty());
}

TEST(ParseVideoInfo, MissingOrMistypedMembersTakeTheirDefaults)
{
    // Valid JSON that isn't an object is not an error: the fields fall back just as they would for
    // an object without those members.
    const VideoInfo none = parse(Platform::Other, "[1,2]");
    EXPECT_EQ(
        info_json(none),
        R"({"url":"https://example.com/v","platform":"other","title":"Untitled broadcast",)"
        R"("channel_display":"this site","duration":0.0,"started_at":null,)"
        R"("thumbnail":null,"chat_available":false,"chat_note":"No chat replay on this site",)"
        R"("start_hint":null,"expiry_note":null})");

    struct Case {
        std::string answer;
        std::string title, channel;
        double duration;
        std::optional<std::string> thumbnail;
    };
    // A member of the wrong type counts as missing, so the title 5 gives the default and the
    // duration "60" gives 0, but an empty title is kept as it is. Without a usable channel the
    // name comes from uploader or uploader_id, and with none of them from the site, here Kick. A
    // thumbnail address containing 404_processing is dropped.
    const Case kCases[] = {
        {R"({"title":"","uploader":"Up","duration":"60"})", "", "Up", 0, std::nullopt},
        {R"({"title":5,"uploader_id":"@id","duration":90})", "Untitled broadcast", "@id", 90,
         std::nullopt},
        {R"({"thumbnail":"https://x/404_processing/a.jpg"})", "Untitled broadcast", "Kick", 0,
         std::nullopt},
        {R"({"thumbnail":"https://x/a.jpg","channel":null,"uploader":"U"})", "Untitled broadcast",
         "U", 0, "https://x/a.jpg"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.answer);
        const VideoInfo info = parse(Platform::Kick, c.answer);
        EXPECT_EQ(info.title, c.title);
        EXPECT_EQ(info.channel_display, c.channel);
        EXPECT_EQ(info.duration, c.duration);
        EXPECT_EQ(info.thumbnail, c.thumbnail);
        EXPECT_FALSE(info.expiry_note);
    }
}

TEST(ParseVideoInfo, LiveFlagAndStartTimeRules)
{
    struct Case {
        std::string answer;
        bool live;
        std::optional<std::int64_t> started;
    };
    // Either sign of being live is enough, even when the other one contradicts it, but the string
    // "true" is not a boolean and doesn't count. A release_timestamp that is fractional or far too
    // large is passed over for timestamp. When timestamp itself is out of range, as 99999999999999
    // is, the start stays empty.
    const Case kCases[] = {
        {R"({"live_status":"was_live","is_live":true})", true, std::nullopt},
        {R"({"live_status":"is_live","is_live":false})", true, std::nullopt},
        {R"({"is_live":"true"})", false, std::nullopt},
        {R"({"release_timestamp":1700000000.5,"timestamp":1600000000})", false, 1600000000},
        {R"({"release_timestamp":1e300,"timestamp":1600000000})", false, 1600000000},
        {R"({"timestamp":99999999999999})", false, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.answer);
        const VideoInfo info = parse(Platform::Youtube, c.answer);
        EXPECT_EQ(info.live, c.live);
        if (c.started)
            EXPECT_EQ(info.started_at, UtcTime{std::chrono::seconds{*c.started}});
        else
            EXPECT_FALSE(info.started_at);
    }
}

TEST(ParseVideoInfo, ChatReplayTextsBySite)
{
    struct Case {
        Platform platform;
        std::string answer;
        bool available;
        std::optional<std::string> note;
    };
    // Only Youtube's answer is searched for live_chat. Twitch and Rumble get their fixed note even
    // when the key is there, and a subtitles array holding the word "live_chat" is not an object
    // with that key, so it counts as no replay.
    const Case kCases[] = {
        {Platform::Twitch, R"({"subtitles":{"live_chat":[]}})", false,
         "Twitch past broadcasts: no chat replay yet"},
        {Platform::Kick, "{}", false, "Kick past broadcasts: no chat replay yet"},
        {Platform::Youtube, R"({"subtitles":{"en":[]}})", false, "This video has no chat replay"},
        {Platform::Youtube, R"({"subtitles":["live_chat"]})", false,
         "This video has no chat replay"},
        {Platform::Rumble, R"({"subtitles":{"live_chat":1}})", false, "Rumble has no chat replay"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.answer);
        const VideoInfo info = parse(c.platform, c.answer);
        EXPECT_EQ(info.chat_available, c.available);
        EXPECT_EQ(info.chat_note, c.note);
    }
}

TEST(ParseVideoInfo, TwitchExpiryNoteByAge)
{
    struct Case {
        std::int64_t age;
        std::string note;
    };
    const std::string kTail = ". Twitch deletes past broadcasts after 7\u201360 days";
    // Age is counted in whole days of 86,400 seconds, rounded down: 86,399 is still day 0, and
    // 4,319,999 is one second short of 50 days, so it reads 49. The warning starts at exactly 50.
    // A start 5,000 seconds in the future also reads as today.
    const Case kCases[] = {
        {-5000, "From today" + kTail},
        {86'399, "From today" + kTail},
        {86'400, "1 day old" + kTail},
        {4'319'999, "49 days old" + kTail},
        {4'320'000, "50 days old" + kTail + ", so this one may go soon"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.age);
        const std::int64_t started = 1'800'000'000 - c.age;
        const VideoInfo info =
            parse(Platform::Twitch, R"({"timestamp":)" + std::to_string(started) + "}");
        EXPECT_EQ(info.expiry_note, c.note);
    }
}

TEST(YtdlpSiteArgs, OnlyRumbleGetsTheUserAgent)
{
    EXPECT_EQ(ytdlp_site_args(Platform::Rumble),
              (std::vector<std::string>{"--user-agent", "Kavre/0.3.0-beta.1"}));
    for (Platform p : {Platform::Twitch, Platform::Kick, Platform::Youtube, Platform::Other})
        EXPECT_TRUE(ytdlp_site_args(p).empty());
}

class ProbePastVideo : public ::testing::Test {
protected:
    Result<VideoInfo> probe(Platform p, std::string link, std::optional<double> hint = {})
    {
        Runtime rt{1};
        // Empty means the probe hasn't finished, which keeps a timeout apart from a probe that
        // finished with an error.
        std::optional<Result<VideoInfo>> out;
        // The lambda captures nothing and takes the task by value, so the coroutine's frame owns
        // what it awaits. Only the slot for the result is a reference, into this function's own
        // frame.
        auto run = [](Task<Result<VideoInfo>> t,
                      std::optional<Result<VideoInfo>>& o) -> Task<void> {
            o.emplace(co_await std::move(t));
        };
        test::run_until(rt.executor(),
                        run(probe_past_video(hint, dir_.path(), std::move(link), p), out),
                        std::chrono::seconds(30));
        if (!out)
            return box_text_error("the probe didn't end");
        return std::move(*out);
    }
    test::TempDir dir_;
};

TEST_F(ProbePastVideo, RunsYtdlpWithTheSitesArgumentsAndReadsItsAnswer)
{
    test::FakeYtdlp ytdlp;
    ytdlp.answer(R"({"title":"Show","channel":"Host","duration":61,"timestamp":1700000000})");
    auto info = probe(Platform::Rumble, "https://rumble.com/v1abc-show.html", 5.0);
    ASSERT_TRUE(info) << info.error().full_text();
    EXPECT_EQ(info->title, "Show");
    EXPECT_EQ(info->url, "https://rumble.com/v1abc-show.html");
    EXPECT_EQ(info->start_hint, 5.0);
    // The whole list is compared, so order counts too: the site's own arguments come after the
    // common ones, and "--" stands right before the link so that yt-dlp can't take a link for an
    // option.
    EXPECT_EQ(ytdlp.last_args(),
              (std::vector<std::string>{"-J", "--no-warnings", "--no-playlist", "--socket-timeout",
                                        "15", "--user-agent", "Kavre/0.3.0-beta.1", "--",
                                        "https://rumble.com/v1abc-show.html"}));

    // An empty object is enough for a successful probe, since missing members take defaults. This
    // run is here for its arguments, which lack the user agent.
    ytdlp.answer("{}");
    ASSERT_TRUE(probe(Platform::Twitch, "https://www.twitch.tv/videos/1"));
    EXPECT_EQ(ytdlp.last_args(),
              (std::vector<std::string>{"-J", "--no-warnings", "--no-playlist", "--socket-timeout",
                                        "15", "--", "https://www.twitch.tv/videos/1"}));
}

TEST_F(ProbePastVideo, FailuresCarryYtdlpsOwnWords)
{
    test::FakeYtdlp ytdlp;
    // Of the whole error output only the ERROR line is kept: the warning before it and the text
    // after it are dropped.
    ytdlp.fail("WARNING: something\nERROR: [twitch:vod] 123: Video does not exist\nmore\n");
    auto gone = probe(Platform::Twitch, "https://www.twitch.tv/videos/123");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full_text(), "ERROR: [twitch:vod] 123: Video does not exist");

    ytdlp.answer("not json");
    auto broken = probe(Platform::Kick, "https://kick.com/video/1");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().full_text().find("line 1"), std::string::npos)
        << broken.error().full_text();
}

TEST_F(ProbePastVideo, DebiansYtdlpReportsANotFoundPageInItsOwnWords)
{
    // From here the real program runs, so a change in how it words a missing page shows up in this
    // test. The server is local and has nothing at that path.
    test::ScopedEnv env("KAVRE_YTDLP", test::debian_tool("yt-dlp").string());
    test::LocalHttpServer server;
    auto missing = probe(Platform::Other, server.url("/videos/gone.mp4"));
    ASSERT_FALSE(missing);
    const std::string text = missing.error().full_text();
    EXPECT_TRUE(text.starts_with("ERROR:")) << text;
    EXPECT_NE(text.find("404"), std::string::npos) << text;
    // The message for the user is derived from yt-dlp's text, so this ties the tool's actual
    // wording to the sentence shown.
    EXPECT_EQ(explain_save_failure(missing.error()),
              "That broadcast or clip isn't available any more. It may have been deleted or "
              "expired.");
}

} // namespace
} // namespace kavre
