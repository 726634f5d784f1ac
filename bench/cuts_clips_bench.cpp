// Clip downloads and waiting cuts beside the same work done by hand: a 200 MB H.264 MP4 served
// on 127.0.0.1 and saved by run_clip_job with Debian's yt-dlp, against yt-dlp's information run,
// the same download, one remux, three ffprobe runs and one thumbnail grab in sequence; an HEVC
// clip kept and converted to H.264 beside one conversion by hand at the same encoder and rate;
// and one pass over 100 waiting cuts that are still live, answered at once by a fake yt-dlp.
// The media is made once in the build folder (bench-media/clips/).

#include "app/async.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "cuts/clip_job.hpp"
#include "cuts/waiting_cuts.hpp"
#include "support/cut_media.hpp"
#include "support/local_http_server.hpp"
#include "support/tools_fixture.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavre {
namespace {

namespace fs = std::filesystem;

const fs::path& media_dir()
{
    // Every path these benchmarks write to hangs off this folder: "served" holds the source clips,
    // "saved" what the jobs store, "hand" the steps by hand, "waiting" the waiting cuts.
    static const fs::path dir = fs::path(KAVRE_BINARY_DIR) / "bench-media" / "clips";
    return dir;
}

using bench::ffmpeg;
using bench::run_quiet;

// Made once: 10 s of 720p H.264 at about 26 Mbit/s joined six times (about 200 MB), and a
// 30-s HEVC clip.
bool ensure_media()
{
    // The lambda runs once per process and its result is kept, failure included, so after a failed
    // ffmpeg run the later benchmarks skip at once instead of trying again.
    static const bool ok = [] {
        const fs::path d = media_dir();
        fs::create_directories(d / "served");
        // The marker outlives the process, so a later run reuses the files. After a change to the
        // recipes below, "ready" has to be deleted or the old media stays in use.
        if (fs::exists(d / "ready"))
            return true;
        std::vector<std::string> ten =
            test::lavfi_stream_args("testsrc2=size=1280x720:rate=30", "10", "26M");
        // Capping the rate at its target with a two-second buffer (52M / 26M) holds the size near
        // the plan: 26 Mbit/s for 10 s is about 32.5 MB, and six copies come to about 195 MB.
        ten.insert(ten.end(),
                   {"-maxrate", "26M", "-bufsize", "52M", "-f", "mpegts", (d / "ten.ts").string()});
        if (!ffmpeg(std::move(ten)))
            return false;
        if (!bench::concat_copies(d / "ten.ts", 6, d / "served" / "big.mp4", "mp4"))
            return false;
        // Neither lavfi source ends by itself; -t stands after both inputs, so it limits the
        // output and stops pictures and sound at 30 s.
        if (!ffmpeg({"-f",
                     "lavfi",
                     "-i",
                     "testsrc2=size=1280x720:rate=30",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=440:sample_rate=48000",
                     "-t",
                     "30",
                     "-c:v",
                     "libx265",
                     "-preset",
                     "ultrafast",
                     "-x265-params",
                     "log-level=error",
                     "-b:v",
                     "3M",
                     "-c:a",
                     "aac",
                     "-tag:v",
                     "hvc1",
                     "-f",
                     "mp4",
                     (d / "served" / "hevc.mp4").string()}))
            return false;
        // Written last, so a run that fails or is interrupted earlier leaves no marker and the
        // next one makes everything again.
        std::ofstream(d / "ready") << "1";
        return true;
    }();
    return ok;
}

test::LocalHttpServer& server()
{
    // Made on first use and never deleted, so it serves until the process exits. Callers run
    // ensure_media() first, which creates the folder served here.
    static test::LocalHttpServer* s = [] {
        auto* made = new test::LocalHttpServer();
        made->serve_folder("/", media_dir() / "served");
        return made;
    }();
    return *s;
}

// Debian's tools through the environment overrides.
fs::path tools()
{
    return bench::debian_tools(media_dir() / "tools", true);
}

// Runs a clip job to its end; the job's final record.
Job clip_job(Runtime& rt, const std::string& link, bool to_h264)
{
    // A new list for each call, with a callback that ignores updates; the outcome is read from the
    // list once the task has ended.
    auto jobs = std::make_shared<JobList>([](const Job&) {});
    Settings settings;
    // The same folder clear_saved() empties; the two have to change together, or files from one
    // iteration would still be there in the next.
    settings.save_folder = media_dir() / "saved";
    settings.naming_pattern = "{channel}/{title}";
    settings.clips_to_h264 = to_h264;
    JobHandle job = new_job(jobs, "clip", "other", "this site", "Clip", 0);
    bench::run_task(rt.executor(), run_clip_job(settings, tools(), Platform::Other, link, job));
    return jobs->newest_first().at(0);
}

void clear_saved()
{
    // The error_code overloads keep remove_all from throwing. A folder that doesn't exist is no
    // error, so either benchmark can call this though it fills only one of the two.
    std::error_code ignored;
    fs::remove_all(media_dir() / "saved", ignored);
    fs::remove_all(media_dir() / "hand", ignored);
}

// Clip jobs for the served file at `path`, each to its end, the saved files cleared between.
void clip_jobs(benchmark::State& state, const std::string& path, bool to_h264)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    // Built before the loop, so starting the runtime isn't part of the measured time.
    Runtime rt(2);
    for (auto _ : state) {
        Job job = clip_job(rt, server().url(path), to_h264);
        // SkipWithError marks the run as failed but doesn't leave the loop body, so the clearing
        // below still happens.
        if (job.status != "done")
            state.SkipWithError(job.error.value_or("failed").c_str());
        state.PauseTiming();
        clear_saved();
        state.ResumeTiming();
    }
}

void BM_Clip_RunClipJob(benchmark::State& state)
{
    clip_jobs(state, "/big.mp4", false);
}

void BM_Clip_ByHand(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    const std::string link = server().url("/big.mp4");
    const fs::path hand = media_dir() / "hand";
    for (auto _ : state) {
        // Needed in each iteration, because clear_saved() removes the whole folder at the end of
        // the one before.
        fs::create_directories(hand);
        const std::string out = (hand / "out.mp4").string();
        // From here each step runs only if the ones before it succeeded, as each needs the file
        // left by an earlier step.
        bool ok =
            run_quiet("/usr/bin/yt-dlp", {"-J", "--no-warnings", "--no-playlist", "--", link});
        // Uses the format constant from the program's own code, so both sides ask for the same
        // streams. The output name is relative and lands in `hand`, where the remux looks for
        // clip.mp4.
        ok = ok && run_quiet("/usr/bin/yt-dlp",
                             {"--no-warnings", "--no-playlist", "--newline", "--progress", "-f",
                              std::string(kClipFormat), "-o", "clip.%(ext)s", "--", link},
                             hand);
        // The "?" lets a stream type be absent without failing the remux. +faststart makes ffmpeg
        // move the index to the front after writing, which costs a second pass over the file.
        ok = ok && ffmpeg({"-i", (hand / "clip.mp4").string(), "-map", "0:v?", "-map", "0:a?", "-c",
                           "copy", "-movflags", "+faststart", "-f", "mp4", out});
        for (int i = 0; i < 3 && ok; ++i)
            ok = run_quiet("/usr/bin/ffprobe", {"-v", "error", "-print_format", "json",
                                                "-show_streams", "-show_format", out});
        // With -ss before -i ffmpeg seeks in the input rather than decoding up to that point. The
        // -2 keeps the shape with an even height: 1280x720 becomes 320x180.
        ok = ok && ffmpeg({"-ss", "1", "-i", out, "-frames:v", "1", "-vf", "scale=320:-2",
                           (hand / "thumb.jpg").string()});
        if (!ok)
            state.SkipWithError("a step failed");
        state.PauseTiming();
        clear_saved();
        state.ResumeTiming();
    }
}

// Registered twice in turn (job, hand, job, hand), so drift or a warming cache shows as a
// difference between the two rounds. Real time is used because much of the work happens in child
// processes, whose CPU time the benchmark thread doesn't see.
BENCHMARK(BM_Clip_RunClipJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Clip_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Clip_RunClipJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Clip_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Hevc_ClipJobKept(benchmark::State& state)
{
    clip_jobs(state, "/hevc.mp4", false);
}
// Differs from the kept run only in the conversion setting, so the gap between the two times is
// what converting adds to the job.
void BM_Hevc_ClipJobConverted(benchmark::State& state)
{
    clip_jobs(state, "/hevc.mp4", true);
}

// The conversion alone by hand, with the encoder and rate the job chooses for this file.
void BM_Hevc_ConvertByHand(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    const fs::path source = media_dir() / "served" / "hevc.mp4";
    // The probe and the encoder choice come before the loop, so only the ffmpeg run is timed.
    auto probe = bench::run_task(rt.executor(), probe_media(tools(), source));
    if (!probe) {
        state.SkipWithError("probe failed");
        return;
    }
    auto encoder = bench::run_task(rt.executor(),
                                   h264_encoder_args("/usr/bin/ffmpeg", clip_h264_rate(*probe, 0)));
    if (!encoder) {
        state.SkipWithError("no encoder");
        return;
    }
    std::vector<std::string> args = {"-i", source.string(), "-map", "0:v:0", "-map", "0:a?"};
    args.insert(args.end(), encoder->begin(), encoder->end());
    for (const char* a : {"-c:a", "copy", "-movflags", "+faststart", "-f", "mp4"})
        args.emplace_back(a);
    args.push_back((media_dir() / "converted.mp4").string());
    // `args` is passed without a move because every iteration needs it again.
    for (auto _ : state)
        if (!ffmpeg(args))
            state.SkipWithError("ffmpeg failed");
    fs::remove(media_dir() / "converted.mp4");
}

BENCHMARK(BM_Hevc_ClipJobKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Hevc_ClipJobConverted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Hevc_ConvertByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One pass over 100 live entries; a fake yt-dlp answers each probe at once.
void BM_WaitingCuts_Pass100Live(benchmark::State& state)
{
    const fs::path d = media_dir() / "waiting";
    fs::create_directories(d);
    const fs::path tools_folder = d / "tools";
    if (!fs::exists(tools_folder / "yt-dlp") && !test::make_tools_folder(tools_folder)) {
        state.SkipWithError("couldn't make the tools folder");
        return;
    }
    {
        // The inner block closes the script before anything runs it: the text is flushed, and
        // Linux refuses to execute a file still open for writing.
        std::ofstream fake(d / "yt-dlp");
        // The script ignores its arguments and gives the same live answer for any link, so no
        // network is involved.
        fake << "#!/bin/sh\necho '{\"title\":\"T\",\"is_live\":true}'\n";
    }
    fs::permissions(d / "yt-dlp", fs::perms::owner_all);
    ::setenv("KAVRE_YTDLP", (d / "yt-dlp").string().c_str(), 1);
    ManualClock clock;
    std::vector<Pending> entries;
    // Ids and links differ by number (entry-7 goes with abc7), so no two entries are the same.
    for (int i = 0; i < 100; ++i) {
        Pending p;
        p.id = "entry-" + std::to_string(i);
        p.url = "https://www.youtube.com/watch?v=abc" + std::to_string(i);
        p.platform = "youtube";
        p.channel_display = "Tube";
        p.title = "Stream";
        p.start = 10;
        p.end = 70;
        p.created_at = clock.now();
        entries.push_back(std::move(p));
    }
    const fs::path file = d / "pending-cuts.json";
    if (!save_pending_cuts(file, entries)) {
        state.SkipWithError("couldn't write the list");
        return;
    }
    WaitingCuts context;
    context.tools = tools_folder;
    context.pending_file = file;
    context.settings = [] { return Settings{}; };
    context.jobs = std::make_shared<JobList>([](const Job&) {});
    // A plain pointer to the local clock, which therefore has to outlive every pass. Nothing here
    // advances it after the entries took their creation time from it.
    context.clock = &clock;
    Runtime rt(2);
    for (auto _ : state) {
        auto pass = bench::run_task(rt.executor(), run_waiting_cuts_pass(context));
        // The passes share one list file, so an entry dropped in one would leave the next with
        // less work and a time that can't be compared.
        if (pass.kept != 100)
            state.SkipWithError("entries weren't all kept");
    }
    // The inverted rate divides time by entries: three passes make 300 entries, so 6 s in total
    // would read as 0.02 s each.
    state.counters["s_per_entry"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 100,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_WaitingCuts_Pass100Live)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
} // namespace kavre

BENCHMARK_MAIN();
