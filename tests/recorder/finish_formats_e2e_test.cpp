// A recording end to end whose stream comes back from a drop with its sound at another rate, as
// an encoder set up anew after a reconnect sends it: the real Manager, Debian's streamlink
// through the wrapper, the fixture's live HLS stream on 127.0.0.1, and finishing by Debian's
// ffmpeg after the user's Stop.
#include "app/folders.hpp"
#include "library/names.hpp"
#include "library/timeline.hpp"
#include "recording_world.hpp"
#include "support/tone.hpp"

#include <fmt/format.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kSiteDown;
using test::live_answer;

class FinishFormatsEndToEnd : public test::RecordingWorld {};

// The stream's sound is 48 kHz before a drop and 44.1 kHz after it. The Stop finishes the
// recording: the second part's sound is converted to the first's rate, so its 440 Hz tone stays
// 440 Hz, the video decodes without an error, and the record says why that part was converted.
TEST_F(FinishFormatsEndToEnd, ASoundRateChangedAcrossAReconnectIsConvertedAtTheStop)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    ytdlp_.answer(live_answer(stream.playlist_url()));

    Result<std::string> id = start(stream.playlist_url());
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(eventually([&] {
        const auto info = record(*id);
        return info.status == RecordingStatus::Recording && !info.parts.empty() &&
               info.parts[0].video_secs >= 4;
    })) << note(*id);

    // A drop, and the stream comes back from an encoder set up with another sample rate.
    ytdlp_.fail(kSiteDown);
    stream.stop();
    ASSERT_TRUE(eventually([&] {
        return note(*id).starts_with("Can't reach this site, retrying · 0:");
    })) << note(*id);
    stream.encode_next("libx264", 44100);
    ASSERT_TRUE(stream.restart());
    ytdlp_.answer(live_answer(stream.playlist_url()));
    ASSERT_TRUE(eventually([&] {
        const auto info = record(*id);
        return info.parts.size() == 2 && info.parts[1].video_secs >= 4 &&
               info.status == RecordingStatus::Recording;
    })) << note(*id);

    manager_->request_recording_stop(*id);
    auto h = manager_->find_recording(*id);
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 180s));

    const RecordingInfo info = record(*id);
    ASSERT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");
    ASSERT_EQ(info.parts.size(), 2u);
    EXPECT_FALSE(info.parts[0].converted);
    EXPECT_EQ(info.parts[1].converted,
              "its sound is aac 44100 Hz 1 channel, the recording's aac 48000 Hz 1 channel");
    auto on_disk = read_recording_info(h->info_path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->parts[1].converted, info.parts[1].converted);

    const fs::path video = video_path_for(h->base);
    auto decoded = run_output_blocking(
        Command(test::debian_tool("ffmpeg"),
                {"-v", "error", "-nostdin", "-i", "file:" + video.string(), "-f", "null", "-"}),
        120s);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->err, "");
    double at = 0;
    for (const auto& part : info.parts) {
        SCOPED_TRACE(part.file);
        EXPECT_NEAR(test::tone_at(video, at + 1, part.video_secs - 2), 440, 3);
        at += part.video_secs;
    }
    EXPECT_NEAR(video_length(video), total_video_secs(info.parts), 2.0);
}

} // namespace
} // namespace kavre
