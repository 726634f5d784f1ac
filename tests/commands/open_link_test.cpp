/*
 * Checks where a pasted link ends up: as a past video's details, a clip job, a recording id or an
 * error sentence. The first tests call recognize_link and host_key directly; the others send
 * commands through a router and compare the answer text. In the fixture a scripted yt-dlp says
 * what a link holds, and a replaced start_from_link notes recording starts instead of making them,
 * so a test can tell which of the two a link reached. The tools folder has to exist first, since
 * its absence is refused ahead of any look at the link.
 */
#include "commands/open_link.hpp"

#include "commands/page_fixture.hpp"
#include "support/cut_media.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gmock/gmock.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using Kind = RecognizedLink::Kind;
using test::js;

TEST(RecognizeLink, TheLinkTableWithCanonicalLinks)
{
    struct Case {
        std::string_view in;
        std::optional<RecognizedLink> out;
    };
    auto clip = [](Platform p, std::string url) {
        return std::optional<RecognizedLink>(RecognizedLink{Kind::Clip, p, std::move(url)});
    };
    auto past = [](Platform p, std::string url) {
        return std::optional<RecognizedLink>(RecognizedLink{Kind::PastVideo, p, std::move(url)});
    };
    // A clip named in a Kick query wins over the past video in the path, so
    // /chan/videos/0f3c?clip=clip_01ABC is a clip of chan. A slug from the embed query must stay
    // one path segment: the fragment #d is cut off and a/b?c becomes a%2Fb%3Fc, while a slug that
    // arrives escaped isn't escaped twice into %252F.
    const Case kCases[] = {
        {"m.twitch.tv/videos/123?t=1h2m",
         past(Platform::Twitch, "https://www.twitch.tv/videos/123")},
        {"https://go.twitch.tv/videos/9", past(Platform::Twitch, "https://www.twitch.tv/videos/9")},
        {"twitch.tv/videos/12a", std::nullopt},
        {"twitch.tv/videos/", std::nullopt},
        {"https://www.twitch.tv/chan/clip/Slug-Name_1?x=1",
         clip(Platform::Twitch, "https://www.twitch.tv/chan/clip/Slug-Name_1")},
        {"twitch.tv//clip/slug", std::nullopt},
        {"twitch.tv/chan/clip/", std::nullopt},
        {"https://clips.twitch.tv/FunnySlug",
         clip(Platform::Twitch, "https://clips.twitch.tv/FunnySlug")},
        {"https://clips.twitch.tv/embed?clip=EmbedSlug&parent=x",
         clip(Platform::Twitch, "https://clips.twitch.tv/EmbedSlug")},
        {"https://clips.twitch.tv/embed", std::nullopt},
        {"https://clips.twitch.tv/embed?clip=a/b?c#d",
         clip(Platform::Twitch, "https://clips.twitch.tv/a%2Fb%3Fc")},
        {"https://clips.twitch.tv/embed?clip=a%2F..%2F..%3Fx%23y",
         clip(Platform::Twitch, "https://clips.twitch.tv/a%2F..%2F..%3Fx%23y")},
        {"https://kick.com/chan/videos/0f3c?clip=clip_01ABC",
         clip(Platform::Kick, "https://kick.com/chan/clips/clip_01ABC")},
        {"kick.com/?clip=clip_1", std::nullopt},
        {"kick.com/chan?clip=", std::nullopt},
        {"https://www.kick.com/chan/videos/abc-123",
         past(Platform::Kick, "https://kick.com/chan/videos/abc-123")},
        {"kick.com//videos/1", std::nullopt},
        {"kick.com/chan/videos/", std::nullopt},
        {"kick.com/video/abc", past(Platform::Kick, "https://kick.com/video/abc")},
        {"kick.com/video/", std::nullopt},
        {"kick.com/chan/clips/clip_XYZ",
         clip(Platform::Kick, "https://kick.com/chan/clips/clip_XYZ")},
        {"kick.com/chan/clips/other", std::nullopt},
        {"https://www.youtube.com/clip/UgkxAbc",
         clip(Platform::Youtube, "https://www.youtube.com/clip/UgkxAbc")},
        {"https://youtube.com/clip/", std::nullopt},
        {"https://youtu.be/clip/x", std::nullopt},
        {"https://www.www.m.KICK.com/video/1", past(Platform::Kick, "https://kick.com/video/1")},
        {"https://twitch.tv/someone", std::nullopt},
        {"not a link at all", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(recognize_link(c.in), c.out);
    }
}

TEST(RecognizeLink, HostKeyDropsEveryLeadingWwwThenEveryLeadingM)
{
    EXPECT_EQ(host_key("www.www.m.kick.com"), "kick.com");
    EXPECT_EQ(host_key("m.www.kick.com"), "www.kick.com");
    EXPECT_EQ(host_key("Clips.Twitch.TV"), "clips.twitch.tv");
    EXPECT_EQ(host_key(""), "");
}

// open_link through the router, with a ready tools folder whose yt-dlp is a scripted fake and
// a recorder seam that records what it was asked.
class OpenLinkTest : public test::PageTest {
protected:
    // Runs before the first SetUp, so the core is made with its tools in place. The local static
    // builds the folder once per process, even if the suite is set up again.
    static void SetUpTestSuite()
    {
        static bool made = test::make_tools_folder(tools_dir());
        ASSERT_TRUE(made);
    }

    void SetUp() override
    {
        PageTest::SetUp();
        // The parameters are taken by value because this is a coroutine, whose frame must own what
        // it uses. An attempt is noted before refuse_start_ is looked at, so starts_ counts
        // refused starts too.
        core_->seams().start_from_link =
            [this](std::string url, std::optional<std::string> quality,
                   std::optional<bool> chat) -> Task<Result<std::string>> {
            starts_.push_back({url, quality, chat});
            if (refuse_start_)
                co_return box_text_error("Already recording someone");
            co_return std::string("rec-1");
        };
    }

    // `more` is spliced in right after the url value, so it must be empty or begin with a comma.
    std::string open(std::string_view url, std::string_view more = "")
    {
        return call("open_link", R"({"url":)" + js(url) + std::string(more) + "}");
    }

    struct Start {
        std::string url;
        std::optional<std::string> quality;
        std::optional<bool> chat;
    };
    std::vector<Start> starts_;
    bool refuse_start_ = false;
    test::FakeYtdlp ytdlp_;
};

// The link given to yt-dlp has lost its query, so the start hint must come from the pasted text:
// the first t wins, and 1h2m is 3600 + 120 = 3720 seconds, not 5. A 404 from yt-dlp reaches the
// page as a plain sentence.
TEST_F(OpenLinkTest, APastVideoIsProbedAtItsCanonicalLinkWithTheStartHint)
{
    ytdlp_.answer(
        R"({"title":"Long stream","channel":"Chan","duration":7200,"timestamp":1700000000})");
    const std::string answer = open("  m.twitch.tv/videos/123?t=1h2m&t=5 ");
    EXPECT_THAT(answer, ::testing::StartsWith(
                            R"({"kind":"past","info":{"url":"https://www.twitch.tv/videos/123",)"
                            R"("platform":"twitch","title":"Long stream","channel_display":"Chan",)"
                            R"("duration":7200.0,"started_at":"2023-11-14T22:13:20Z",)"));
    EXPECT_THAT(answer, ::testing::HasSubstr(R"("start_hint":3720.0,"expiry_note":")"));
    EXPECT_EQ(ytdlp_.last_args().back(), "https://www.twitch.tv/videos/123");
    EXPECT_TRUE(starts_.empty());

    ytdlp_.fail("ERROR: [twitch:vod] 123: HTTP Error 404: Not Found");
    EXPECT_EQ(open("twitch.tv/videos/123"),
              "err:That broadcast or clip isn't available any more. It may have been deleted or "
              "expired.");
}

TEST_F(OpenLinkTest, AClipAnswersWithItsJobAtOnceAndIsSavedIntoTheLibrary)
{
    // yt-dlp for the clip: the information run answers, the download copies a local file.
    test::TempDir fake;
    ASSERT_TRUE(test::make_source(fake / "source.mp4", 2));
    // The script tells the runs apart by their first argument: -J prints the information, and
    // otherwise the source is copied to clip.mp4 in the working folder, where the saving code has
    // to find it. Arguments are appended one per line, so the file holds those of both runs.
    test::write_text(fake / "yt-dlp", "#!/bin/sh\nd='" + fake.path().string() + "'\n" + R"(
printf '%s\n' "$@" >> "$d/args"
if [ "$1" = "-J" ]; then echo '{"title":"Big play","channel":"Chan","duration":2}'; exit 0; fi
echo '[download]  50.0% of 1.00MiB'
cp "$d/source.mp4" clip.mp4
)");
    fs::permissions(fake / "yt-dlp", fs::perms::owner_all);
    test::ScopedEnv ytdlp("KAVRE_YTDLP", (fake / "yt-dlp").string());

    const std::string answer = open("https://clips.twitch.tv/embed?clip=Slug");
    ASSERT_THAT(answer, ::testing::StartsWith(R"({"kind":"clip","job":")"));
    // The text before the id is 22 characters long, and the id itself is 36.
    const std::string id = answer.substr(22, 36);
    // The clip task runs on the run time; wait until the job has ended.
    for (int i = 0; i < 3000 && core_->jobs()->newest_first()[0].status == "working"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait gives up after about 30 seconds (3000 turns of 10 ms); a job still working by then
    // fails the status check below.
    auto jobs = core_->jobs()->newest_first();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, id);
    EXPECT_EQ(jobs[0].kind, "clip");
    ASSERT_EQ(jobs[0].status, "done") << jobs[0].error.value_or("");
    EXPECT_EQ(jobs[0].title, "Big play");
    EXPECT_EQ(jobs[0].channel_display, "Chan");
    EXPECT_THAT(test::read_text(fake / "args"),
                ::testing::HasSubstr("--\nhttps://clips.twitch.tv/Slug\n"));

    // The number of progress events isn't fixed, so the checks count from both ends: Saved is
    // reported before library-changed.
    auto events = desktop_.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_THAT(events.front().payload, ::testing::HasSubstr(R"("step":"Starting…")"));
    EXPECT_THAT(events[events.size() - 2].payload, ::testing::HasSubstr(R"("step":"Saved")"));
    EXPECT_EQ(events.back().name, "library-changed");
    EXPECT_THAT(call("get_state"), ::testing::HasSubstr(R"("Big play")"));

    EXPECT_EQ(call("clear_jobs"), "null");
    EXPECT_TRUE(core_->jobs()->newest_first().empty());
}

// The recorder gets the link as pasted, with its &t=90, while yt-dlp is asked about the canonical
// one without it. Only the is_live answer starts a recording, so starts_ stays at one; for
// was_live the same t=90 becomes the start hint.
TEST_F(OpenLinkTest, AYoutubeVideoIsRecordedWhenLiveRefusedWhenUpcomingAndCutOtherwise)
{
    const std::string watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=90";
    ytdlp_.answer(R"({"live_status":"is_live","title":"Now"})");
    EXPECT_EQ(open(watch, R"(,"quality":"720p","saveChat":true)"),
              R"({"kind":"recording","id":"rec-1"})");
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].url, watch);
    EXPECT_EQ(starts_[0].quality, "720p");
    EXPECT_EQ(starts_[0].chat, true);
    EXPECT_EQ(ytdlp_.last_args().back(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");

    ytdlp_.answer(R"({"live_status":"is_upcoming"})");
    EXPECT_EQ(open(watch), "err:That stream hasn't started yet.");
    ytdlp_.answer(R"({"live_status":"was_live","title":"Earlier"})");
    EXPECT_THAT(open(watch), ::testing::HasSubstr(R"("start_hint":90.0,)"));
    EXPECT_EQ(starts_.size(), 1u);
}

// The spaces around the pasted link reach the recorder untouched, and an absent quality or chat
// choice arrives as an empty optional, not as a default. yt-dlp must not have run for these links
// before the start.
TEST_F(OpenLinkTest, ChannelsAndOtherSitesGoToTheRecorderAsPasted)
{
    const std::string pasted = "  https://www.twitch.tv/someone ";
    EXPECT_EQ(open(pasted), R"({"kind":"recording","id":"rec-1"})");
    EXPECT_EQ(open("https://example.com/live/stream"), R"({"kind":"recording","id":"rec-1"})");
    ASSERT_EQ(starts_.size(), 2u);
    EXPECT_EQ(starts_[0].url, pasted);
    EXPECT_FALSE(starts_[0].quality);
    EXPECT_FALSE(starts_[0].chat);
    refuse_start_ = true;
    EXPECT_EQ(open("kick.com/someone"), "err:Already recording someone");
    EXPECT_FALSE(ytdlp_.ran());
}

// The answer here is the bare id as a JSON string, not the object that open_link gives. A missing
// url is rejected before the start is reached, so starts_ holds just the accepted and the refused
// attempt.
TEST_F(OpenLinkTest, StartRecordingGoesThroughTheSameStartAsThePasteBox)
{
    EXPECT_EQ(
        call("start_recording", R"({"url":"twitch.tv/someone","quality":"720p","saveChat":true})"),
        R"("rec-1")");
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].url, "twitch.tv/someone");
    EXPECT_EQ(starts_[0].quality, "720p");
    EXPECT_EQ(starts_[0].chat, true);
    refuse_start_ = true;
    EXPECT_EQ(call("start_recording", R"({"url":"twitch.tv/someone"})"),
              "err:Already recording someone");
    EXPECT_EQ(call("start_recording", R"({"quality":"best"})"),
              "err:invalid args `url` for command `start_recording`: command start_recording "
              "missing required key url");
    EXPECT_EQ(starts_.size(), 2u);
}

// recognize_link takes only digits as a Twitch video id, so videos/abc gives nullopt there. It
// must still be refused as a past video and not fall through to the recorder.
TEST_F(OpenLinkTest, RejectionsInTheirOrder)
{
    EXPECT_EQ(open(" \t\u3000"), "err:That doesn't look like a channel or stream link");
    EXPECT_EQ(open("twitch.tv/videos/abc"),
              "err:Kavre records live streams, and that's a past video or a clip. Paste the "
              "channel's link instead.");
    EXPECT_EQ(call("open_link", "{}"),
              "err:invalid args `url` for command `open_link`: command open_link missing required "
              "key url");
    EXPECT_TRUE(starts_.empty());
}

// The data folder is switched before the second core is made, so that core finds no tools. A clip,
// a past video, a blank and a non-link all get the same sentence, which shows that the tools check
// precedes the reading of the link.
TEST_F(OpenLinkTest, WithoutToolsEveryLinkIsRefusedFirst)
{
    test::TempDir empty;
    test::ScopedEnv data("KAVRE_DATA_DIR", empty.path().string());
    Core bare(CorePorts{desktop_, shell_, autostart_}, rt_.executor(), commands_.executor());
    for (const char* url : {"https://clips.twitch.tv/Slug", "twitch.tv/videos/1", " ", "x"}) {
        SCOPED_TRACE(url);
        Signal done;
        std::string out;
        bare.router().dispatch("open_link", R"({"url":)" + js(url) + "}", [&](Answer a) {
            out = a ? *a : a.error().full_text();
            done.set();
        });
        test::run_until(rt_.executor(), done.wait());
        EXPECT_EQ(out, "The recording tools aren't installed yet");
    }
    EXPECT_TRUE(bare.jobs()->newest_first().empty());
    EXPECT_FALSE(ytdlp_.ran());
}

// Both answers are the commands' own refusals; an unregistered name would answer that the command
// was not found. Waiting for each call before the next keeps the answers in call order.
TEST_F(OpenLinkTest, TheRecordersCommandsAreRegistered)
{
    test::TempDir empty;
    test::ScopedEnv data("KAVRE_DATA_DIR", empty.path().string());
    Core bare(CorePorts{desktop_, shell_, autostart_}, rt_.executor(), commands_.executor());
    const std::pair<const char*, const char*> calls[] = {
        {"start_recording", R"({"url":"twitch.tv/someone"})"},
        {"set_chat", R"({"id":"nope","on":true})"},
    };
    std::vector<std::string> answers;
    for (auto [name, args] : calls) {
        Signal done;
        bare.router().dispatch(name, args, [&](Answer a) {
            answers.push_back(a ? *a : a.error().full_text());
            done.set();
        });
        test::run_until(rt_.executor(), done.wait());
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"The recording tools aren't installed yet",
                                                 "That recording isn't running"}));
}

} // namespace
} // namespace kavre
