// The paste box's live road end to end: open_link through the router on a link of another site
// whose (scripted) yt-dlp answer names a live HLS stream that Debian's ffmpeg makes on
// 127.0.0.1, recorded by Debian's streamlink through the wrapper, stopped through the router,
// finished by Debian's ffmpeg into an MP4 that the library lists.
#include "commands/page_fixture.hpp"

#include "app/process.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/local_http_server.hpp"
#include "support/log_to_temp.hpp"
#include "support/tools_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::js;
using ::testing::HasSubstr;

class OpenLinkEndToEnd : public test::PageTest {
protected:
    // The log's own data folder holds the tools folder too.
    void SetUp() override
    {
        ASSERT_TRUE(test::make_tools_folder(tools_dir(), test::StreamlinkKind::Debian));
        PageTest::SetUp();
        auto seams = std::make_shared<RecorderSeams>();
        seams->keeper = &keeper_;
        core_->manager().set_recorder_seams(seams);
    }

    RecordingInfo record(const std::string& id)
    {
        auto h = core_->manager().find_recording(id);
        return h->record->with_record([](const LiveRecord& r) { return r.info; });
    }

    // Waits (real time, up to `limit`) until `test` holds.
    static bool eventually(const std::function<bool()>& test, std::chrono::seconds limit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!test()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    test::LogToTemp log_;
    test::FakeYtdlp ytdlp_;
    KeepAwake keeper_{[] { return os::InhibitOutcome{nullptr, "", "no bus in tests"}; }};
};

TEST_F(OpenLinkEndToEnd, APastedLinkRecordsAndEndsAsAVideoInTheLibrary)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    ytdlp_.answer(R"({"is_live": true, "id": "s1", "title": "Local stream", "uploader": "Local",
                     "manifest_url": ")" +
                  stream.playlist_url() + R"("})");

    const std::string answer = call("open_link", R"({"url":"https://example.com/live/stream"})");
    const std::string prefix = R"({"kind":"recording","id":")";
    ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer << log_.text();
    const std::string id = answer.substr(prefix.size(), answer.size() - prefix.size() - 2);
    EXPECT_EQ(answer, prefix + id + "\"}");
    // yt-dlp was asked about the pasted link itself, never beyond "--".
    const auto args = ytdlp_.last_args();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), "https://example.com/live/stream");

    // It records: the first part's bytes grow, and the page sees a running recording.
    ASSERT_TRUE(eventually([&] {
        const auto info = record(id);
        return info.status == RecordingStatus::Recording && !info.parts.empty() &&
               info.parts[0].bytes > 0;
    })) << log_.text();
    EXPECT_EQ(record(id).trigger, "manual");
    EXPECT_THAT(call("get_state"),
                HasSubstr(R"({"id":)" + js(id) + R"(,"status":"recording","active":true,)"));

    EXPECT_EQ(call("stop_recording", R"({"id":)" + js(id) + "}"), "null");
    auto h = core_->manager().find_recording(id);
    ASSERT_TRUE(h);
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 120s)) << log_.text();
    EXPECT_EQ(record(id).status, RecordingStatus::Done);

    // The MP4 is in the save folder, the library lists it, and so does the page's state.
    const fs::path video = video_path_for(h->base);
    EXPECT_EQ(video.string().rfind(settings_.save_folder.string() + "/", 0), 0u) << video;
    auto probe = run_output_blocking(
        Command(test::debian_tool("ffprobe"), {"-v", "error", "-show_entries", "format=duration",
                                               "-of", "csv=p=0", video.string()}),
        30s);
    ASSERT_TRUE(probe && probe->status.success()) << video;
    EXPECT_GT(std::stod(probe->out), 0.5);
    auto listed = find_library_recording(core_->app().settings_snapshot(), id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->info->status, RecordingStatus::Done);
    EXPECT_EQ(listed->info->files.video, video.filename().string());
    EXPECT_THAT(call("get_state"),
                HasSubstr(R"({"id":)" + js(id) + R"(,"status":"done","active":false,)"));
}

TEST_F(OpenLinkEndToEnd, ALinkNoReaderTakesIsNotAChannelLink)
{
    // A plain page on 127.0.0.1, read by Debian's yt-dlp from the tools folder: it answers
    // "Unsupported URL".
    test::LocalHttpServer site;
    for (const char* path : {"/not-a-stream", "/videos/1"})
        site.route("GET", path, [](const test::ServedRequest&) {
            return test::ServedResponse::text(200, "<html><title>Hello</title><p>Nothing here</p>",
                                              "text/html");
        });
    test::ScopedEnv real("KAVRE_YTDLP", std::nullopt);
    EXPECT_EQ(call("open_link", R"({"url":)" + js(site.url("/not-a-stream")) + "}"),
              "err:That doesn't look like a channel or stream link")
        << log_.text();
    // The same answer for an address that names a past video keeps its own sentence.
    EXPECT_EQ(call("open_link", R"({"url":)" + js(site.url("/videos/1")) + "}"),
              "err:Kavre records live streams, and that's a past video or a clip. Paste the "
              "channel's link instead.");
    EXPECT_TRUE(core_->manager().running_recording_ids().empty());
}

// Another site's finished broadcast is refused with the site reader's own sentence: from a
// scripted answer of is_live false (Debian's yt-dlp says false only for sites it knows), and
// from Debian's yt-dlp reading a finished broadcast on 127.0.0.1, where it can't say.
TEST_F(OpenLinkEndToEnd, AFinishedBroadcastOfAnotherSiteIsRefusedWithTheReadersSentence)
{
    ytdlp_.answer(R"({"is_live": false, "id": "42", "title": "Yesterday", "uploader": "Studio"})");
    EXPECT_EQ(call("open_link", R"({"url":"https://video.example.com/broadcast/42"})"),
              "err:That's not a live stream (or video.example.com doesn't say it is). Only live "
              "streams can be recorded for now.")
        << log_.text();

    test::LocalHttpServer site;
    site.route("GET", "/broadcast/42.m3u8", [](const test::ServedRequest&) {
        return test::ServedResponse::text(
            200,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXTINF:2.0,\nseg0.ts\n#EXT-X-ENDLIST\n",
            "application/vnd.apple.mpegurl");
    });
    test::ScopedEnv real("KAVRE_YTDLP", std::nullopt);
    EXPECT_EQ(call("open_link", R"({"url":)" + js(site.url("/broadcast/42.m3u8")) + "}"),
              "err:That's not a live stream (or 127.0.0.1 doesn't say it is). Only live streams "
              "can be recorded for now.")
        << log_.text();
    EXPECT_TRUE(core_->manager().running_recording_ids().empty());
}

} // namespace
} // namespace kavre
