// Filling a 1-minute outage of a finished 1-hour Kick recording from the site's archive (an HLS
// VOD of 2-s segments served on 127.0.0.1, listed on a stand-in channel page), beside fetching
// that minute by hand with one ffmpeg stream copy of the archive's playlist. The fill's time
// holds the lookup, the alignment, the fetch, the copy of the recording around the minute, the
// check and the swap. The media (low resolution, made fast with lavfi) is made once in the build
// folder; each run fills a fresh copy of the finished recording.
//
// KAVRE_FILL_BENCH_SECS sets the recording's length (default 3600).

#include "app/async.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "cuts/archive_fill.hpp"
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "library/recording_place.hpp"
#include "support/archive_site.hpp"
#include "support/local_http_server.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;

constexpr int kFillBenchHeight = 144;
// Used twice: as the gap left between the recording's two parts, and as the length the by-hand
// fetch asks for.
constexpr double kOutageSecs = 60;

double stream_secs()
{
    const char* secs = std::getenv("KAVRE_FILL_BENCH_SECS");
    return secs ? std::strtod(secs, nullptr) : 3600;
}

// The outage's start: the middle of the stream, on a keyframe (one every 2 s).
double outage_at()
{
    // A quarter of the length, rounded down and doubled, is an even second near the middle: 3600
    // gives 900 and then 1800, and 3606 gives 901.5, 901 and then 1802. A stream copy can only
    // start cleanly on a keyframe, so an odd second would move the cut.
    return std::floor(stream_secs() / 4) * 2;
}

const fs::path& fill_media_dir()
{
    static const fs::path dir = fs::path(KAVRE_BINARY_DIR) / "bench-media-fill";
    return dir;
}

// One fixed midnight serves as the recording's stream start, as the base of its parts' clock times
// and as the archive playlist's Last-Modified, so both sides describe the same broadcast.
UtcTime fill_bench_start()
{
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};
}

fs::path finished_base()
{
    return fill_media_dir() / "finished" / "rec";
}

// The whole stream once, cut into the archive's segments and the recording's two parts around
// the outage, and the recording finished into its MP4.
bool ensure_fill_media()
{
    // The static runs the lambda once per process, so both benchmarks share its answer, a failure
    // included.
    static const bool ok = [] {
        const fs::path d = fill_media_dir();
        // The marker is written last, after every other step has worked. A folder without it is a
        // run that stopped halfway, and it is cleared and made again from the start.
        if (fs::exists(d / "ready"))
            return true;
        fs::remove_all(d);
        fs::create_directories(d / "seg");
        const double total = stream_secs();
        if (!test::make_stream_media(d / "stream.ts", 0, total, kFillBenchHeight, "mpegts"))
            return false;
        // Stream copy cuts only at keyframes, and these come every 2 s, which lets the segments be
        // 2 s long. The vod type keeps every segment in the playlist instead of only the latest
        // few.
        if (!bench::ffmpeg({"-i", (d / "stream.ts").string(), "-c", "copy", "-f", "hls",
                            "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
                            (d / "seg" / "seg%05d.ts").string(),
                            (d / "seg" / "index.m3u8").string()}))
            return false;
        test::TestRecording rec;
        rec.base = finished_base();
        fs::create_directories(path_with_suffix(rec.base, ".parts"));
        RecordingInfo& info = rec.info;
        info.id = "rec-fill";
        info.status = RecordingStatus::Recording;
        info.platform = "kick";
        info.channel = "somechannel";
        info.channel_display = "somechannel";
        info.url = "https://example.invalid/somechannel";
        info.title = "Bench stream";
        info.quality = "best";
        info.stream_started_at = fill_bench_start();
        // Start and length of each part. With 3600 s these are {0, 1800} and {1860, 1740}: 3540 s
        // of video, with the minute from 1800 to 1860 missing.
        const std::vector<std::pair<double, double>> parts = {
            {0, outage_at()}, {outage_at() + kOutageSecs, total - outage_at() - kOutageSecs}};
        double offset = 0;
        std::uint32_t index = 1;
        for (const auto& [from, secs] : parts) {
            Part part;
            part.index = index;
            part.file = part_file_for("rec", index);
            // The clock time counts the outage and `offset` doesn't. For the second part of a 3600
            // s stream, `at` is 1860 s after the start while its video offset is 1800; the 60 s
            // between them is the gap to fill.
            const auto at =
                fill_bench_start() + std::chrono::milliseconds(std::lround(from * 1000));
            part.started_at = at;
            part.video_secs = secs;
            part.video_offset_secs = offset;
            if (!bench::ffmpeg({"-ss", std::to_string(from), "-i", (d / "stream.ts").string(), "-t",
                                std::to_string(secs), "-c", "copy", "-f", "mpegts",
                                sibling_path(rec.base, part.file).string()}))
                return false;
            // Ties a position in the joined video to the clock, one point per part, so the jump at
            // the outage can be read from the recording's info.
            info.sync_points.push_back(SyncPoint{offset, at, at});
            if (index == 1)
                info.record_started_at = at;
            // The part is moved from here, so its fields must be set and used before this line.
            info.parts.push_back(std::move(part));
            offset += secs;
            ++index;
        }
        // The whole stream is needed until both the segments and the parts have been cut from it.
        fs::remove(d / "stream.ts");
        FinishRequest request;
        request.place.base = rec.base;
        request.video = video_path_for(rec.base);
        request.tools = bench::debian_tools(d / "tools", true);
        request.info = info;
        Runtime rt(2);
        FinishOutcome finished = bench::run_task(rt.executor(), finish_recording(request));
        if (!finished.status)
            return false;
        // The info written beside the video is the one finishing gave back, not the one built
        // above, and it is marked Done first.
        finished.info.status = RecordingStatus::Done;
        if (!write_recording_info(info_path_for(rec.base), finished.info))
            return false;
        // Only after finishing, which works from the parts; from here on the MP4 and its info
        // stand for the recording.
        fs::remove_all(path_with_suffix(rec.base, ".parts"));
        std::ofstream(d / "ready") << "1";
        return true;
    }();
    return ok;
}

// The stand-in site: the channel's list of past broadcasts and the archive's playlist.
struct FillSite {
    test::LocalHttpServer server;
    std::string playlist;
    // Reads the playlist from the media folder, so ensure_fill_media must have succeeded before a
    // FillSite is made.
    FillSite()
    {
        server.serve_folder("/seg/", fill_media_dir() / "seg");
        std::ifstream in(fill_media_dir() / "seg" / "index.m3u8");
        // Lines that are neither empty nor tags name a segment and become full addresses on this
        // server, under /seg/; the playlist itself is served from /archive/, where the bare names
        // wouldn't resolve. Tags pass through unchanged.
        for (std::string line; std::getline(in, line);)
            playlist +=
                (!line.empty() && line[0] != '#' ? server.url("/seg/" + line) : line) + "\n";
        // The handler captures its own copy of the text, so it doesn't depend on the struct's
        // member.
        const std::string text = playlist;
        server.route("GET", "/archive/live.m3u8", [text](const test::ServedRequest&) {
            return test::ServedResponse::text(200, text, "application/vnd.apple.mpegurl")
                .header("Last-Modified", test::http_date(fill_bench_start()));
        });
        // A feed with a single item, whose link is the playlist served above.
        const std::string feed =
            "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>somechannel</title>"
            "<link>" +
            server.url("/somechannel") +
            "</link><description>Past broadcasts</description>\n<item><title>This stream</title>"
            "<link>" +
            server.url("/archive/live.m3u8") + "</link><guid>live</guid></item></channel></rss>\n";
        server.route("GET", "/somechannel/videos", [feed](const test::ServedRequest&) {
            return test::ServedResponse::text(200, feed, "application/rss+xml");
        });
        std::string origin = server.url("/");
        // The trailing slash is dropped so that a path beginning with a slash can be added to the
        // origin. The variable has to be set before a fill starts.
        origin.pop_back();
        ::setenv("KAVRE_KICK_WEB", origin.c_str(), 1);
    }
};

void BM_ArchiveFill_OneMinuteOfAnHour(benchmark::State& state)
{
    if (!ensure_fill_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    FillSite site;
    Runtime rt(2);
    const fs::path tools = bench::debian_tools(fill_media_dir() / "tools", true);
    const fs::path copy = fill_media_dir() / "run";
    for (auto _ : state) {
        // A fill changes the recording it is given, so each pass starts from an unfilled copy.
        // Making that copy, reading its info and opening its folder stay out of the time.
        state.PauseTiming();
        fs::remove_all(copy);
        fs::create_directories(copy);
        fs::copy_file(video_path_for(finished_base()), copy / "rec.mp4");
        fs::copy_file(info_path_for(finished_base()), copy / "rec.json");
        auto info = read_recording_info(copy / "rec.json");
        if (!info) {
            // SkipWithError doesn't leave a range-for loop by itself, hence the break after it;
            // the cleanup below the loop still runs.
            state.SkipWithError(info.error().full_text().c_str());
            break;
        }
        // Held as whoever starts a fill holds it.
        auto save = open_save_folder(copy / "rec");
        if (!save) {
            state.SkipWithError(save.error().full_text().c_str());
            break;
        }
        state.ResumeTiming();
        FillRequest request;
        request.place = RecordingPlace(copy / "rec", nullptr, *save);
        request.tools = tools;
        request.info = *info;
        FillOutcome outcome = bench::run_task(rt.executor(), fill_from_archive(request));
        // Any result other than Filled ends the benchmark as an error, so a fill that gave up
        // early can't pass for a fast one.
        if (outcome.result != FillResult::Filled) {
            state.SkipWithError(outcome.sentence.value_or("not filled").c_str());
            break;
        }
    }
    fs::remove_all(copy);
}

void BM_ArchiveFill_TheMinuteByHand(benchmark::State& state)
{
    if (!ensure_fill_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    FillSite site;
    const fs::path hand = fill_media_dir() / "hand";
    for (auto _ : state) {
        fs::remove_all(hand);
        fs::create_directories(hand);
        // With -ss before -i ffmpeg seeks in the playlist instead of reading from its beginning:
        // for 3600 s it starts at 1800 and copies 60 s, about thirty segments. The faststart flag
        // adds a second pass that moves the MP4's index to the front.
        if (!bench::ffmpeg({"-ss", std::to_string(outage_at()), "-i",
                            site.server.url("/archive/live.m3u8"), "-t",
                            std::to_string(kOutageSecs), "-c", "copy", "-movflags", "+faststart",
                            (hand / "minute.mp4").string()})) {
            state.SkipWithError("by hand failed");
            break;
        }
    }
    fs::remove_all(hand);
}

// A fixed count of three, in place of the library's own choice, bounds how many times the long
// recording is copied and filled.
BENCHMARK(BM_ArchiveFill_OneMinuteOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveFill_TheMinuteByHand)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace kavre

// Outside the namespaces, because the macro defines the program's main.
BENCHMARK_MAIN();
