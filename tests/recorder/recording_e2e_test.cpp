// A recording end to end in the test process: the real Manager, Debian's streamlink through the
// wrapper, the fixture's live HLS stream on 127.0.0.1 (stopped and restarted to make drops and
// offline spells), yt-dlp's answers scripted by the fake in tests/support, a desktop that keeps
// the events, and finishing by Debian's ffmpeg.
#include "app/folders.hpp"
#include "library/names.hpp"
#include "recording_world.hpp"
#include "support/watch_list_entry.hpp"
#include "watcher/watchlist.hpp"

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string live_answer(const std::string& playlist)
{
    return R"({"is_live": true, "id": "s1", "title": "Test stream", "uploader": "Local",
              "manifest_url": ")" +
           playlist + R"("})";
}

constexpr const char* kDown =
    "ERROR: [generic] Unable to download webpage: <urlopen error [Errno 111] Connection refused>";
constexpr const char* kOffline = "ERROR: [generic] this channel is offline";

class RecordingEndToEnd : public test::RecordingWorld {};

TEST_F(RecordingEndToEnd, DropOfflineSpellAndStopMakeOneVideo)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    ytdlp_.answer(live_answer(stream.playlist_url()));

    Result<std::string> id = start(stream.playlist_url());
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(eventually([&] { return record(*id).status == RecordingStatus::Recording; }));
    EXPECT_EQ(record(*id).sync_clock, "program_date_time");
    const fs::path rec_log = logs_dir() / ("rec-" + *id + ".log");
    ASSERT_TRUE(eventually([&] {
        return test::read_text(rec_log).find("Opening stream: live (hls)") != std::string::npos;
    }));

    // A drop: the site can't be reached and the stream is gone.
    ytdlp_.fail(kDown);
    stream.stop();
    ASSERT_TRUE(eventually([&] {
        return note(*id).starts_with("Can't reach this site, retrying · 0:");
    })) << note(*id);
    ASSERT_TRUE(stream.restart());
    ytdlp_.answer(live_answer(stream.playlist_url()));
    ASSERT_TRUE(eventually([&] {
        const auto info = record(*id);
        return info.parts.size() == 2 && info.status == RecordingStatus::Recording;
    }));
    ASSERT_TRUE(eventually([&] { return record(*id).gaps.size() == 1; }));
    EXPECT_TRUE(record(*id).gaps[0].stream_secs);

    // An offline spell shorter than the grace.
    ytdlp_.fail(kOffline);
    stream.stop();
    ASSERT_TRUE(eventually([&] {
        return note(*id).starts_with("Stream went offline, waiting in case it comes back · 0:");
    })) << note(*id);
    ASSERT_TRUE(stream.restart());
    ytdlp_.answer(live_answer(stream.playlist_url()));
    ASSERT_TRUE(eventually([&] {
        const auto info = record(*id);
        return info.parts.size() == 3 && info.gaps.size() == 2 &&
               info.status == RecordingStatus::Recording;
    }));

    manager_->request_recording_stop(*id);
    ASSERT_TRUE(eventually([&] {
        return note(*id) == "Stopping…" || record(*id).status >= RecordingStatus::Converting;
    }));
    auto h = manager_->find_recording(*id);
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 120s));
    EXPECT_TRUE(manager_->was_stopped_by_user({"other", record(*id).channel, "s1"}));

    const RecordingInfo info = record(*id);
    EXPECT_EQ(info.status, RecordingStatus::Done);
    EXPECT_FALSE(info.error);
    EXPECT_EQ(info.parts.size(), 3u);
    EXPECT_EQ(info.gaps.size(), 2u);
    EXPECT_TRUE(info.files.thumbnail);
    EXPECT_FALSE(fs::exists(path_with_suffix(h->base, ".parts")));
    auto on_disk = read_recording_info(h->info_path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->status, RecordingStatus::Done);
    EXPECT_EQ(on_disk->parts.size(), 3u);

    // The video's length matches the parts' seconds within 2 s.
    EXPECT_NEAR(video_length(video_path_for(h->base)), total_video_secs(info.parts), 2.0);

    const std::string log = log_.text();
    EXPECT_NE(log.find("sleep prevention unavailable"), std::string::npos);
    EXPECT_NE(log.find("sleep prevention released"), std::string::npos);
    EXPECT_EQ(keeper_.holders(), 0u);
}

TEST_F(RecordingEndToEnd, ARewindBufferEndsWithTheStreamAndIsJoined)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    ytdlp_.answer(live_answer(stream.playlist_url()));
    // The channel is on the watch list with a five-minute buffer; the start asks after the live
    // check, with the probe's channel key.
    const auto channel = parse_channel_link(stream.playlist_url());
    ASSERT_TRUE(channel);
    std::vector<std::string> asked;
    auto watch_list = [&asked](std::string_view platform, std::string_view login) {
        asked.push_back(std::string(platform) + ":" + std::string(login));
        return std::optional<std::uint32_t>(5);
    };

    Result<std::string> id = start(stream.playlist_url(), watch_list);
    ASSERT_TRUE(id) << id.error().full_text();
    EXPECT_EQ(asked, std::vector<std::string>{"other:" + channel->login});
    auto h = manager_->find_recording(*id);
    EXPECT_EQ(record(*id).buffer_minutes, 5u);

    const fs::path buf = path_with_suffix(h->base, ".parts/buf001");
    ASSERT_TRUE(eventually([&] { return fs::exists(buf / "seg000001.ts"); }));
    auto reach = [&] {
        return h->record->with_record(
            [](const LiveRecord& r) { return r.buffer_reach_secs.value_or(0); });
    };
    ASSERT_TRUE(eventually([&] { return reach() > 0; }));
    const double first_reach = reach();
    ASSERT_TRUE(eventually([&] { return reach() > first_reach; }));

    // The stream goes offline for longer than the grace.
    ytdlp_.fail(kOffline);
    stream.stop();
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 150s));
    EXPECT_NE(log_.text().find("finishing (StreamEnded)"), std::string::npos);

    const RecordingInfo info = record(*id);
    EXPECT_EQ(info.status, RecordingStatus::Done);
    EXPECT_TRUE(has_tag(info, kTagRewind));
    EXPECT_FALSE(fs::exists(path_with_suffix(h->base, ".parts")));
    EXPECT_NEAR(video_length(video_path_for(h->base)), total_video_secs(info.parts), 2.0);
}

} // namespace
} // namespace kavre
