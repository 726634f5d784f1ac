// A recording whose sound can't be carried in one of its parts, end to end in the test process:
// the real Manager, Debian's streamlink through the wrapper, the fixture's live HLS stream on
// 127.0.0.1 behind a server that hands out the segments of one of its runs with every sound frame
// marked as the AAC conversion refuses it, and finishing by Debian's ffmpeg.
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "recording_world.hpp"
#include "support/cut_media.hpp"
#include "support/local_http_server.hpp"
#include "support/refused_sound.hpp"

#include <fmt/format.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kSiteDown;
using test::live_answer;

// The bytes of `file`; empty when it can't be read (a segment the stream has let go).
std::string file_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Serves the live stream's playlist and segments from its folder; the segments numbered from
// `refuse_from` up to (not with) `refuse_to` go out with every sound frame refused, each read by a
// decoder as silence (a probe finds the sound's sample rate).
class RefusingServer {
public:
    explicit RefusingServer(fs::path folder) : folder_(std::move(folder))
    {
        server_.route("GET", "/live.m3u8", [this](const test::ServedRequest&) {
            std::istringstream lines(file_bytes(folder_ / "live.m3u8"));
            std::string playlist;
            for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("seg") && line.ends_with(".ts"))
                    line = "/seg?n=" + line.substr(3, line.size() - 6);
                playlist += line + "\n";
            }
            return test::ServedResponse::text(200, playlist, "application/vnd.apple.mpegurl");
        });
        server_.route("GET", "/seg", [this](const test::ServedRequest& request) {
            const std::string n = request.query.substr(request.query.find('=') + 1);
            std::string bytes = file_bytes(folder_ / ("seg" + n + ".ts"));
            if (bytes.empty())
                return test::ServedResponse::text(404, "no segment\n");
            if (refused(std::stoi(n)))
                bytes = test::with_refused_sound(std::move(bytes), 0, 0,
                                                 test::RefusedFrames::SilentBlock);
            return test::ServedResponse::text(200, std::move(bytes), "video/mp2t");
        });
    }

    [[nodiscard]] std::string playlist_url() const { return server_.url("/live.m3u8"); }

    // The segments written from now on (ffmpeg isn't running) are refused, or no longer are.
    void refuse_from_here() { set_here(refuse_from_); }
    void refuse_no_more() { set_here(refuse_to_); }

private:
    bool refused(int n)
    {
        std::lock_guard lock(mutex_);
        return n >= refuse_from_ && n < refuse_to_;
    }
    void set_here(int& bound)
    {
        int next = 0;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("seg") && name.ends_with(".ts"))
                next = std::max(next, std::stoi(name.substr(3)) + 1);
        }
        std::lock_guard lock(mutex_);
        bound = next;
    }

    fs::path folder_;
    std::mutex mutex_;
    int refuse_from_ = std::numeric_limits<int>::max();
    int refuse_to_ = std::numeric_limits<int>::max();
    test::LocalHttpServer server_;
};

// The times of a file's pictures and sound frames.
struct Times {
    std::vector<double> pictures;
    std::vector<double> sound;
};
Times times_of(const fs::path& media)
{
    return Times{test::packet_times(media, "v:0"), test::packet_times(media, "a:0")};
}

class FinishSoundEndToEnd : public test::RecordingWorld {
protected:
    // Waits until the recording's last part holds `secs` seconds.
    bool part_grows(const std::string& id, std::size_t parts, double secs)
    {
        return eventually([&] {
            const RecordingInfo info = record(id);
            return info.parts.size() == parts && info.status == RecordingStatus::Recording &&
                   info.parts.back().video_secs >= secs;
        });
    }
    // The stream drops and comes back; the recording goes on in a new part.
    bool reconnect(test::LiveHlsStream& stream, const std::function<void()>& between,
                   const std::string& id, const std::string& url)
    {
        ytdlp_.fail(kSiteDown);
        stream.stop();
        between();
        if (!eventually([&] { return note(id).starts_with("Can't reach this site, retrying"); })) {
            ADD_FAILURE() << note(id);
            return false;
        }
        if (!stream.restart())
            return false;
        ytdlp_.answer(live_answer(url));
        return true;
    }
    // A copy of each part under kept/ ("1.ts", ...), made as the finish begins: the parts go
    // when the video is made. (A further name would keep the part out of the video.)
    void keep_parts() { seams_->finish = KeepThenFinish{dir_ / "kept"}; }

private:
    struct KeepThenFinish {
        fs::path kept;
        Task<FinishOutcome> operator()(FinishRequest request) const
        {
            return keep_then_finish(kept, std::move(request));
        }
    };
    static Task<FinishOutcome> keep_then_finish(fs::path kept, FinishRequest request)
    {
        fs::create_directories(kept);
        const fs::path folder(fmt::format("/proc/self/fd/{}", request.place.work_folder->get()));
        for (std::size_t i = 0; i < request.info.parts.size(); ++i)
            fs::copy_file(folder / fs::path(request.info.parts[i].file).filename(),
                          kept / fmt::format("{}.ts", i + 1));
        co_return co_await finish_recording(std::move(request));
    }
};

// Three attempts of a live stream, the middle one's every sound frame refused by the conversion
// though a probe reads them: the video holds every picture of the three in order, and the sound
// of the first and the last where their pictures are; the record says the middle part's sound was
// left out.
TEST_F(FinishSoundEndToEnd, APartWhoseSoundTheConversionRefusesFinishesBetweenTwoOthers)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    RefusingServer server(stream.folder());
    const std::string url = server.playlist_url();
    ytdlp_.answer(live_answer(url));

    Result<std::string> id = start(url);
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(part_grows(*id, 1, 3)) << note(*id);
    ASSERT_TRUE(reconnect(
        stream, [&] { server.refuse_from_here(); }, *id, url));
    ASSERT_TRUE(part_grows(*id, 2, 3)) << note(*id);
    ASSERT_TRUE(reconnect(
        stream, [&] { server.refuse_no_more(); }, *id, url));
    ASSERT_TRUE(part_grows(*id, 3, 3)) << note(*id);
    keep_parts();

    manager_->request_recording_stop(*id);
    auto h = manager_->find_recording(*id);
    ASSERT_TRUE(eventually([&] { return h->finished->load(); }, 180s));

    const RecordingInfo info = record(*id);
    ASSERT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");
    ASSERT_EQ(info.parts.size(), 3u);
    EXPECT_FALSE(info.parts[0].sound_left_out);
    EXPECT_EQ(info.parts[1].sound_left_out, "none of its sound frames could be read");
    EXPECT_FALSE(info.parts[2].sound_left_out);
    for (const auto& part : info.parts)
        EXPECT_FALSE(part.left_out) << part.file;
    EXPECT_FALSE(fs::exists(path_with_suffix(h->base, ".parts")));

    std::vector<Times> parts;
    for (int n = 1; n <= 3; ++n)
        parts.push_back(times_of(dir_ / "kept" / fmt::format("{}.ts", n)));
    const Times video = times_of(video_path_for(h->base));
    const std::size_t first_pictures = parts[0].pictures.size();
    const std::size_t middle_pictures = parts[1].pictures.size();
    const std::size_t first_sound = parts[0].sound.size();
    ASSERT_GT(first_pictures, 0u);
    ASSERT_GT(middle_pictures, 0u);
    ASSERT_GT(first_sound, 0u);
    ASSERT_GT(parts[2].sound.size(), 0u);
    ASSERT_EQ(video.pictures.size(), first_pictures + middle_pictures + parts[2].pictures.size());
    ASSERT_EQ(video.sound.size(), first_sound + parts[2].sound.size());

    // Each sound part lies against its own pictures as it did in its part: its first and its
    // last frame, measured from its part's first picture.
    const auto lies_with = [&](const Times& part, double video_first_picture,
                               double video_first_sound, double video_last_sound) {
        const double from = part.pictures.front();
        EXPECT_NEAR(video_first_sound - video_first_picture, part.sound.front() - from, 0.1);
        EXPECT_NEAR(video_last_sound - video_first_picture, part.sound.back() - from, 0.1);
    };
    {
        SCOPED_TRACE("the first part");
        lies_with(parts[0], video.pictures[0], video.sound[0], video.sound[first_sound - 1]);
    }
    {
        SCOPED_TRACE("the last part");
        lies_with(parts[2], video.pictures[first_pictures + middle_pictures],
                  video.sound[first_sound], video.sound.back());
    }
    // No sound while the middle part's pictures are shown.
    EXPECT_LT(video.sound[first_sound - 1], video.pictures[first_pictures] + 0.1);
    EXPECT_GT(video.sound[first_sound], video.pictures[first_pictures + middle_pictures - 1] - 0.1);

    EXPECT_NE(log_.text().find("the sound of \"" +
                               sibling_path(h->base, info.parts[1].file).string() +
                               "\" is left out of the video: none of its sound frames could be "
                               "read"),
              std::string::npos);
}

} // namespace
} // namespace kavre
