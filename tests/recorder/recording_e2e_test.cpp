// A recording end to end in the test process: the real Manager, Debian's streamlink through the
// wrapper, the fixture's live HLS stream on 127.0.0.1 (stopped and restarted to make drops and
// offline spells), yt-dlp's answers scripted by the fake in tests/support, a desktop that keeps
// the events, and finishing by Debian's ffmpeg.
#include "app/folders.hpp"
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "library/timeline.hpp"
#include "recording_world.hpp"
#include "support/cut_media.hpp"
#include "support/local_http_server.hpp"
#include "support/utc_at.hpp"
#include "support/watch_list_entry.hpp"
#include "watcher/watchlist.hpp"

#include <fmt/format.h>

#include <sstream>

#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kSiteDown;
using test::live_answer;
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
    ytdlp_.fail(kSiteDown);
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

// A stream served as one playlist of 2-s segments cut from one encode, with segments left out as
// a capture that stalled past the playlist's window never fetches them: the stream's clock and
// the segments' own times jump together. Each kept segment carries its program date-time on a
// clock that starts at 07:00:00.
class JumpingStream {
public:
    // `skipped`: the numbers of the segments left out.
    bool make(int segments, const std::vector<int>& skipped)
    {
        const fs::path source = dir_ / "source.mp4";
        if (!test::make_source(source, 2.0 * segments) ||
            !test::run_ffmpeg({"-i", source.string(), "-c", "copy", "-f", "hls", "-hls_time", "2",
                               "-hls_playlist_type", "vod", "-hls_segment_filename",
                               (dir_ / "seg%d.ts").string(), (dir_ / "all.m3u8").string()}))
            return false;
        std::istringstream all(test::read_text(dir_ / "all.m3u8"));
        std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                               "#EXT-X-MEDIA-SEQUENCE:0\n";
        double clock = 0;
        int n = 0;
        for (std::string line; std::getline(all, line);) {
            if (!line.starts_with("#EXTINF:"))
                continue;
            const double dur = std::stod(line.substr(8));
            if (std::find(skipped.begin(), skipped.end(), n) == skipped.end())
                playlist += fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\n{}\nseg{}.ts\n",
                                        format_rfc3339(pdt(clock)), line, n);
            clock += dur;
            ++n;
        }
        test::write_text(dir_ / "jump.m3u8", playlist + "#EXT-X-ENDLIST\n");
        server_.serve_folder("/", dir_.path());
        return n == segments;
    }
    [[nodiscard]] std::string url() const { return server_.url("/jump.m3u8"); }
    static UtcTime pdt(double secs)
    {
        return test::at("2025-12-13T07:00:00Z") +
               std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000));
    }

private:
    test::TempDir dir_;
    test::LocalHttpServer server_;
};

// The times of the video's pictures where one follows the one before by more than half a second.
std::vector<std::pair<double, double>> picture_jumps(const fs::path& video)
{
    const std::vector<double> times = test::packet_times(video, "v:0");
    std::vector<std::pair<double, double>> jumps;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > 0.5)
            jumps.emplace_back(times[i - 1], times[i]);
    return jumps;
}

// Segments 5 to 7 (6 s) and 13 to 18 (12 s) never reach the capture: two gaps inside one part.
// The video holds the 6-s jump as a still picture and leaves the 12-s one out, and the record
// says so: the part's seconds, the gaps' places and the sync points after each agree with the
// video, so the stream's clock maps onto the pictures that show it.
TEST_F(RecordingEndToEnd, JumpsOfTheStreamsClockAreGapsWhereTheVideoHasThem)
{
    JumpingStream stream;
    ASSERT_TRUE(stream.make(23, {5, 6, 7, 13, 14, 15, 16, 17, 18}));
    // The playlist ends: the attempt ends with the stream, and the site then says it's offline.
    ytdlp_.fail(kOffline);
    BeginRequest request;
    request.live.record_from = StreamSource::hls(stream.url());
    request.live.stream_id = "s1";
    request.live.channel_key = "local";
    request.live.channel_link = stream.url();
    Result<std::string> id = begin(std::move(request));
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(eventually([&] {
        const auto info = record(*id);
        return !info.parts.empty() && info.parts[0].end_reason;
    })) << note(*id);
    EXPECT_EQ(record(*id).parts[0].end_reason, "stream_ended");
    manager_->request_recording_stop(*id);
    auto h = manager_->find_recording(*id);
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 120s));

    const RecordingInfo info = record(*id);
    ASSERT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");
    ASSERT_EQ(info.parts.size(), 1u);
    ASSERT_EQ(info.gaps.size(), 2u);
    EXPECT_EQ(info.gaps[0].video_secs, 10.0);
    EXPECT_NEAR(info.gaps[0].stream_secs.value_or(-1), 6.0, 0.01);
    EXPECT_EQ(info.gaps[1].video_secs, 26.0);
    EXPECT_NEAR(info.gaps[1].stream_secs.value_or(-1), 12.0, 0.01);
    // 14 segments of 2 s, and the 6 s the video holds still.
    EXPECT_NEAR(total_video_secs(info.parts), 34.0, 0.01);

    const fs::path video = video_path_for(h->base);
    EXPECT_NEAR(video_length(video), 34.0, 0.5);
    const auto jumps = picture_jumps(video);
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_NEAR(jumps[0].first, 10.0, 0.1);
    EXPECT_NEAR(jumps[0].second, 16.0, 0.1);
    for (const double at : {16.0, 38.0, 40.0}) {
        SCOPED_TRACE(at);
        const auto mapped = wall_to_video(info, JumpingStream::pdt(at));
        ASSERT_TRUE(mapped);
        // Stream time 38 s follows the left-out jump: video second 26.
        EXPECT_NEAR(*mapped, at <= 16.0 ? at : at - 12.0, 0.01);
    }
}

// Copies the part at `kept_from` as the finish begins, then finishes: what the recording's own
// part held when its capture ended.
Task<FinishOutcome> keep_then_finish(fs::path kept_from, fs::path kept, FinishRequest request)
{
    fs::copy_file(kept_from, kept);
    co_return co_await finish_recording(std::move(request));
}

// 5 s into a capture, another user renames the work folder aside and puts a folder of their own
// at its name, holding a link to a file only the program's user may read (0600 in a 0700 folder)
// and a video of their own, both named as the parts; then Stop. The video is the recording's own
// part, picture for picture, none of theirs; their folder and files stay as they were.
TEST_F(RecordingEndToEnd, AnotherUsersFolderPutAtThePartsNameIsNeverRead)
{
    constexpr uid_t kTheirUid = 65534;
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    ytdlp_.answer(live_answer(stream.playlist_url()));
    Result<std::string> id = start(stream.playlist_url());
    ASSERT_TRUE(id) << id.error().full_text();
    auto h = manager_->find_recording(*id);
    ASSERT_TRUE(eventually([&] {
        const RecordingInfo info = record(*id);
        return info.status == RecordingStatus::Recording && !info.parts.empty() &&
               info.parts.back().video_secs >= 5;
    })) << note(*id);

    const fs::path secret = dir_ / "private" / "secret.ts";
    const fs::path theirs = dir_ / "theirs.ts";
    for (const fs::path& media : {secret, theirs}) {
        fs::create_directories(media.parent_path());
        auto made =
            run_output_blocking(Command(test::debian_tool("ffmpeg"),
                                        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                         "-i", "testsrc=size=320x240:rate=10:duration=6", "-c:v",
                                         "mpeg2video", "-f", "mpegts", media.string()}),
                                std::chrono::seconds(60));
        ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "not started");
    }
    fs::permissions(secret.parent_path(), fs::perms::owner_all);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path work = path_with_suffix(h->base, ".parts");
    const fs::path aside = path_with_suffix(h->base, ".parts.aside");
    fs::rename(work, aside);
    fs::create_directory(work);
    fs::create_symlink(secret, work / "part001.ts");
    fs::copy_file(theirs, work / "part002.ts");
    for (const fs::path& mine : {work / "part002.ts", work})
        ASSERT_EQ(::lchown(mine.c_str(), kTheirUid, kTheirUid), 0);
    const std::string secret_bytes = test::read_text(secret);
    const std::string their_bytes = test::read_text(theirs);
    const fs::path kept = dir_ / "kept.ts";
    seams_->finish = [from = aside / "part001.ts", kept](FinishRequest request) {
        return keep_then_finish(from, kept, std::move(request));
    };

    manager_->request_recording_stop(*id);
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 120s));
    const RecordingInfo info = record(*id);
    ASSERT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");
    ASSERT_TRUE(fs::exists(kept));
    const fs::path video = video_path_for(h->base);
    const auto pictures = test::packet_times(video, "v:0");
    EXPECT_EQ(pictures.size(), test::packet_times(kept, "v:0").size());
    EXPECT_GT(pictures.size(), 100u);
    EXPECT_EQ(test::packet_times(video, "a:0").size(), test::packet_times(kept, "a:0").size());
    EXPECT_NEAR(video_length(video), total_video_secs(info.parts), 2.0);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"part001.ts", "part002.ts"}));
    EXPECT_TRUE(fs::is_symlink(work / "part001.ts"));
    EXPECT_EQ(test::read_text(work / "part002.ts"), their_bytes);
    EXPECT_EQ(test::read_text(secret), secret_bytes);
}

} // namespace
} // namespace kavre
