// The quality streamlink really opened, kept in the record: a local live stream offered in two
// variants (a master playlist on 127.0.0.1 over the fixture's stream), asked for qualities it has
// and hasn't, and variants that change across a reconnect.
#include "recording_world.hpp"

#include "library/names.hpp"
#include "support/local_http_server.hpp"

#include <mutex>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::live_answer;

// A master playlist over `media` offering the variants given, each as its height ("720p"); the
// offer can change while it is served.
class VariantOffer {
public:
    explicit VariantOffer(std::string media) : media_(std::move(media))
    {
        server_.route("GET", "/master.m3u8", [this](const test::ServedRequest&) {
            std::lock_guard lock(mutex_);
            std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
            for (int height : heights_)
                text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(height * 4000) +
                        ",RESOLUTION=" + std::to_string(height * 16 / 9) + "x" +
                        std::to_string(height) + "\n" + media_ + "?v=" + std::to_string(height) +
                        "\n";
            return test::ServedResponse::text(200, text, "application/vnd.apple.mpegurl");
        });
    }
    void offer(std::vector<int> heights)
    {
        std::lock_guard lock(mutex_);
        heights_ = std::move(heights);
    }
    [[nodiscard]] std::string url() const { return server_.url("/master.m3u8"); }

private:
    std::string media_;
    std::mutex mutex_;
    std::vector<int> heights_{720, 360};
    test::LocalHttpServer server_;
};

class RecordingQualityEndToEnd : public test::RecordingWorld {
protected:
    Result<std::string> start_asking(const std::string& link, std::string quality)
    {
        std::optional<Result<std::string>> started;
        test::run_until(
            runtime_.executor(),
            [](Manager m, std::string url, std::string asked,
               std::optional<Result<std::string>>& out) -> Task<void> {
                auto begin = start_recording_from_link(std::move(m), {}, std::move(url),
                                                       std::move(asked), std::nullopt);
                out.emplace(co_await std::move(begin));
            }(*manager_, link, std::move(quality), started),
            30s);
        if (!started)
            return box_text_error("the start didn't answer");
        return std::move(*started);
    }

    // Waits until the recording receives video, stops it and waits for its finish; the record
    // on the disk.
    std::optional<RecordingInfo> record_and_stop(const std::string& id)
    {
        EXPECT_TRUE(eventually([&] { return total_video_secs(record(id).parts) >= 2.0; }, 90s))
            << "waited 90 s for 2 s of video";
        manager_->request_recording_stop(id);
        auto h = manager_->find_recording(id);
        EXPECT_TRUE(eventually([&] { return h->finished->load(); }, 120s))
            << "waited 120 s for the finish";
        auto read = read_recording_info(h->info_path);
        if (!read)
            return std::nullopt;
        return *read;
    }
};

TEST_F(RecordingQualityEndToEnd, TheRecordKeepsWhatTheStreamGaveForWhatWasAsked)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    VariantOffer offer(stream.playlist_url());
    ytdlp_.answer(live_answer(offer.url()));
    struct Case {
        std::string asked;
        std::string given;
    };
    // 1080p60 isn't offered: streamlink takes the best (the quality argument is "1080p60,best").
    for (const Case& c : {Case{"1080p60", "720p"}, Case{"360p", "360p"}}) {
        SCOPED_TRACE(c.asked);
        Result<std::string> id = start_asking(offer.url(), c.asked);
        ASSERT_TRUE(id) << id.error().full_text();
        auto info = record_and_stop(*id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->quality, c.asked);
        EXPECT_EQ(info->quality_actual, c.given);
        // One quality throughout: the parts say nothing of it, as before.
        EXPECT_EQ(recording_info_text(*info).find("      \"quality\": "), std::string::npos);
    }
}

TEST_F(RecordingQualityEndToEnd, VariantsThatChangeAcrossAReconnectAreKeptPartByPart)
{
    test::LiveHlsStream stream;
    ASSERT_TRUE(stream.start());
    VariantOffer offer(stream.playlist_url());
    ytdlp_.answer(live_answer(offer.url()));
    Result<std::string> id = start_asking(offer.url(), "best");
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(eventually([&] { return total_video_secs(record(*id).parts) >= 2.0; }, 90s));
    EXPECT_EQ(record(*id).quality_actual, "720p");

    // The stream ends and comes back offering 360p alone.
    ytdlp_.fail(test::kSiteDown);
    stream.stop();
    offer.offer({360});
    ASSERT_TRUE(eventually([&] { return note(*id).starts_with("Can't reach this site"); }))
        << note(*id);
    ASSERT_TRUE(stream.restart());
    ytdlp_.answer(live_answer(offer.url()));
    ASSERT_TRUE(eventually(
        [&] {
            const auto info = record(*id);
            return info.parts.size() >= 2 && info.parts.back().video_secs >= 2.0;
        },
        90s))
        << "waited 90 s for a second part with video";

    auto info = record_and_stop(*id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->quality_actual, "360p");
    std::vector<std::string> qualities;
    for (const Part& part : info->parts)
        if (part.video_secs > 0)
            qualities.push_back(part.quality.value_or("(none)"));
    EXPECT_EQ(qualities, (std::vector<std::string>{"720p", "360p"}));
}

} // namespace
} // namespace kavre
