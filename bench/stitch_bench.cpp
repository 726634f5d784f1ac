// A 4-minute cut on the stream's clock: 2 minutes from the site's archive (an HLS VOD of 2-s
// segments served on 127.0.0.1) and 2 minutes held in a 10-minute rewind buffer of 10-s
// segments, the formats matching, beside the same work by hand (cat of the buffer's segments,
// one stream-copy fetch of the archive window, a stream-copy cut of the held piece, a concat
// join to MP4). The alignment and the finishing every cut ends with are timed on their own. The
// media is made once in the build folder.

#include "app/async.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/frame_align.hpp"
#include "cuts/own_video.hpp"
#include "cuts/stitch.hpp"
#include "library/names.hpp"
#include "os/spawn.hpp"
#include "support/archive_site.hpp"
#include "support/local_http_server.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The three figures fit together: 120 + 600 = 720, so the buffer ends where the archive ends and
// the archive covers all that the buffer holds.
constexpr double kBufferFrom = 120; // the buffer holds stream seconds 120 to 720
constexpr double kBufferSecs = 600;
constexpr double kArchiveSecs = 720; // the archive holds stream seconds 0 to 720
constexpr double kEstimate = 2;      // the listed start is 2 s late; the true offset is 0
// Both the archive and the buffer are made at this height, because the pieces are joined by stream
// copy and so need matching formats.
constexpr int kHeight = 360;

const fs::path& media_dir()
{
    static const fs::path dir = fs::path(KAVRE_BINARY_DIR) / "bench-media-stitch";
    return dir;
}

using bench::ffmpeg;

fs::path base()
{
    // A path without a suffix: buffer_folder() puts .parts behind it and BM_Stitch_FourMinutes
    // hands it over as the recording's place, so both follow from this one line.
    return media_dir() / "library" / "rec";
}
fs::path buffer_folder()
{
    return path_with_suffix(base(), ".parts") / "buf001";
}

// The archive's playlist text, with segment addresses under "/seg/" of `server`.
std::string archive_playlist(const test::LocalHttpServer& server)
{
    std::ifstream in(media_dir() / "seg" / "index.m3u8");
    std::string text, line;
    // Empty lines and lines starting with # pass unchanged; any other line is a segment's name and
    // gets the full address. The playlist is served as /archive.m3u8, so a bare name would be
    // looked up beside it and not under /seg/.
    while (std::getline(in, line))
        text += (!line.empty() && line[0] != '#' ? server.url("/seg/" + line) : line) + "\n";
    return text;
}

bool ensure_media()
{
    // The work runs once per process and its answer is kept, so after a failure the later
    // benchmarks skip at once and don't try again.
    static const bool ok = [] {
        const fs::path d = media_dir();
        if (fs::exists(d / "ready"))
            return true;
        // Without the ready marker the folder may be half made by an interrupted run, so it is
        // cleared and made from the start.
        fs::remove_all(d);
        std::string unused;
        if (!test::make_stream_vod(d / "seg", 0, kArchiveSecs, kHeight, -1, "", unused))
            return false;
        fs::create_directories(buffer_folder());
        if (!test::make_stream_media(d / "buffer-source.ts", kBufferFrom, kBufferSecs, kHeight,
                                     "mpegts"))
            return false;
        // Stream copy can cut only at key frames, so the 10 s are a target. Numbers start at 0 and
        // are padded to six digits: the first file is the seg000000.ts that the alignment opens,
        // and name order is time order.
        if (!ffmpeg({"-i", (d / "buffer-source.ts").string(), "-map", "0", "-c", "copy", "-f",
                     "segment", "-segment_time", "10", "-segment_format", "mpegts",
                     (buffer_folder() / "seg%06d.ts").string()}))
            return false;
        fs::remove(d / "buffer-source.ts");
        // Written last, so the marker exists only when each step above worked. It records nothing
        // of the constants: after changing a length or the height, delete the folder to have the
        // media made anew.
        std::ofstream(d / "ready") << "1";
        return true;
    }();
    return ok;
}

fs::path tools()
{
    // The tools lie inside the media folder, which ensure_media() may clear, so call this only
    // after ensure_media().
    return bench::debian_tools(media_dir() / "tools");
}

// The running recording: one buffered part of 600 s whose first second is stream second 120.
RecordingInfo recording()
{
    RecordingInfo info;
    info.id = "rec";
    info.platform = "kick";
    info.channel = "somechannel";
    info.channel_display = "somechannel";
    info.title = "Bench stream";
    info.quality = "best";
    // A fixed date keeps the record's times the same in each run. Here the stream starts at
    // 00:00:00 and the part, 120 s later, at 00:02:00.
    const UtcTime start = UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 13}};
    info.stream_started_at = start;
    info.buffer_minutes = 10;
    Part part;
    part.file = part_file_for("rec", 1);
    part.video_secs = kBufferSecs;
    const UtcTime at = start + std::chrono::seconds(static_cast<int>(kBufferFrom));
    part.started_at = at;
    info.record_started_at = at;
    info.parts.push_back(part);
    // One sync point at video second 0 ties the start of the part to 00:02:00, which is stream
    // second 120.
    info.sync_points.push_back(SyncPoint{0, at, at});
    return info;
}

// The archive as a finished search would hand it over, its offset still the estimate of 2 s, so
// that the stitch starts from a wrong value. The address goes into the JSON unescaped, so it must
// hold no quotes or backslashes.
ArchiveFound archive(const std::string& url)
{
    ArchiveFound found;
    found.video.platform = "kick";
    found.video.url = url;
    found.video.raw = R"({"formats":[{"protocol":"m3u8_native","url":")" + url + R"("}]})";
    found.offset = kEstimate;
    return found;
}

// Serves the playlist and its segments for as long as the object lives. The constructor reads the
// playlist from the media folder, so ensure_media() must have succeeded before. The route holds
// its own copy of the text, since the local one ends with the constructor.
struct Served {
    test::LocalHttpServer server;
    Served()
    {
        server.serve_folder("/seg/", media_dir() / "seg");
        std::string playlist = archive_playlist(server);
        server.route("GET", "/archive.m3u8", [playlist](const test::ServedRequest&) {
            return test::ServedResponse::text(200, playlist, "application/vnd.apple.mpegurl");
        });
    }
    std::string url() const { return server.url("/archive.m3u8"); }
};

void BM_Stitch_FourMinutes(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Served served;
    Runtime rt(2);
    auto jobs = std::make_shared<JobList>([](const Job&) {});
    const fs::path saves = media_dir() / "saves";
    // The buffer can serve stream seconds 120 to 720, so the cut of 0 to 240 splits at 120: the
    // first piece comes from the archive, the second from the buffer.
    const std::vector<StreamSpan> spans{{kBufferFrom, kBufferFrom + kBufferSecs, 0}};
    const std::vector<RangePiece> pieces{{0, 120, false}, {120, 240, true}};
    for (auto _ : state) {
        // Each round starts without the last one's output. This and the new folder fall inside the
        // measured time.
        fs::remove_all(saves);
        const fs::path stem = saves / "cut";
        fs::create_directories(path_with_suffix(stem, ".parts"));
        JobHandle job = new_job(jobs, "live", "kick", "somechannel", "Bench", 240);
        auto done = bench::run_task(
            rt.executor(), stitch_with_archive(spans, pieces, path_with_suffix(stem, ".parts"),
                                               archive(served.url()), tools(), recording(),
                                               RecordingPlace{base()}, stem, job));
        if (!done.ok()) {
            // SkipWithError doesn't leave the loop by itself; the break does, and the saves folder
            // is still removed below.
            state.SkipWithError(done.error().full_text().c_str());
            break;
        }
    }
    fs::remove_all(saves);
}

void BM_Stitch_ByHand(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Served served;
    const fs::path hand = media_dir() / "hand";
    for (auto _ : state) {
        fs::remove_all(hand);
        fs::create_directories(hand);
        // With sh -c the first argument after the script becomes $0, here the output file, and the
        // rest become "$@", the segments to join.
        std::vector<std::string> cat{"-c", "cat \"$@\" > \"$0\"", (hand / "buffer.ts").string()};
        for (const auto& e : fs::directory_iterator(buffer_folder()))
            cat.push_back(e.path().string());
        // A directory is listed in no set order. The first three entries (-c, the script and the
        // output) stay put, and the segments behind them are sorted by name, which is their time
        // order.
        std::sort(cat.begin() + 3, cat.end());
        // The steps run in order and stop at the first failure; the last one cuts from the
        // buffer.ts that the first one writes. Both pieces take 120 s from their start, which
        // gives stream seconds 0 to 120 and 120 to 240.
        const bool ok = bench::run_quiet("/bin/sh", cat) &&
                        ffmpeg({"-i", served.url(), "-t", "120", "-c", "copy", "-f", "mpegts",
                                (hand / "archive.ts").string()}) &&
                        ffmpeg({"-ss", "0", "-i", (hand / "buffer.ts").string(), "-t", "120", "-c",
                                "copy", "-f", "mpegts", (hand / "held.ts").string()});
        if (!ok) {
            state.SkipWithError("by hand failed");
            break;
        }
        // The temporary stream closes at the end of this statement, so the list is complete on
        // disk before ffmpeg reads it. Its paths are absolute, which is why the join passes -safe
        // 0.
        std::ofstream(hand / "list.txt") << "file '" << (hand / "archive.ts").string()
                                         << "'\nfile '" << (hand / "held.ts").string() << "'\n";
        if (!ffmpeg({"-f", "concat", "-safe", "0", "-i", (hand / "list.txt").string(), "-c", "copy",
                     "-movflags", "+faststart", (hand / "out.mp4").string()})) {
            state.SkipWithError("join failed");
            break;
        }
    }
    fs::remove_all(hand);
}

void BM_Stitch_AlignmentOnly(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Served served;
    Runtime rt(2);
    const fs::path work = media_dir() / "align-work";
    fs::create_directories(work);
    // The buffer's first segment starts at stream second 120, the kBufferFrom given beside it
    // below.
    const fs::path first = buffer_folder() / "seg000000.ts";
    double offset = 0;
    for (auto _ : state) {
        Alignment a = bench::run_task(
            rt.executor(), align_archive_offset(tools(), HlsMedia{served.url()}, work, kEstimate,
                                                kBufferFrom, LocalSource{first, 0}));
        offset = a.offset;
    }
    // The result of the last round: near 0 when the alignment found the true offset, 2 when it
    // stayed at the estimate.
    state.counters["offset"] = offset;
    fs::remove_all(work);
}

// What every cut ends with and the work by hand leaves out: the output measured, its thumbnail
// and its information file.
void BM_Stitch_FinishingOnly(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Served served;
    Runtime rt(2);
    const fs::path d = media_dir() / "finish";
    fs::create_directories(d);
    // Made once before the loop, so fetching the 240 s video isn't timed.
    if (!ffmpeg({"-i", served.url(), "-t", "240", "-c", "copy", "-movflags", "+faststart",
                 (d / "cut.mp4").string()})) {
        state.SkipWithError("couldn't make the video");
        return;
    }
    for (auto _ : state) {
        CutOutputInfo output;
        output.platform = "kick";
        output.tags = {"cut", "archive"};
        output.trigger = "cut";
        const fs::path video = d / "cut.mp4";
        // Opened anew in each round, because the descriptor is moved into the placed video. The
        // device and inode are read from the open descriptor, so they belong to the very file
        // handed over.
        auto fd = std::make_shared<os::UniqueFd>(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) {
            state.SkipWithError("couldn't open the video");
            break;
        }
        PlacedVideo placed{video, {st.st_dev, st.st_ino}, std::move(fd)};
        auto done = bench::run_task(
            rt.executor(), finish_cut_output(tools(), d / "cut", std::move(placed), output));
        if (!done.ok()) {
            state.SkipWithError(done.error().full_text().c_str());
            break;
        }
    }
    fs::remove_all(d);
}

// Real time is used because much of the work happens in child processes, whose CPU time the
// benchmark's own thread doesn't show. Three fixed rounds keep the run short.
BENCHMARK(BM_Stitch_FourMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Stitch_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Stitch_AlignmentOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Stitch_FinishingOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
} // namespace kavre

BENCHMARK_MAIN();
