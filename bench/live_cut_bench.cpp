// Live cuts beside the same work done by hand: 10 minutes out of a 3-hour part (against one
// "ffmpeg -ss … -c copy"), Keep of a 60-minute rewind buffer of 360 segments (against cat and
// one remux), timed from the end of the wait for the latest chunk; and plan_cut on a 12-hour
// record beside 1,500 calls of video_to_stream_secs. The media is made once in the build
// folder (bench-media/live/), at low resolution from lavfi and joined by stream copy.

#include "app/async.hpp"
#include "bench_media.hpp"
#include "bench_support.hpp"
#include "cuts/cut_plan.hpp"
#include "cuts/jobs.hpp"
#include "cuts/live_cut.hpp"
#include "cuts/part_cut.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/cut_media.hpp"
#include "support/fake_shell.hpp"
#include "twelve_hour_record.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The function-local static builds the path once, so the returned reference stays valid for the
// whole run. Everything these benchmarks write goes below this folder.
const fs::path& media_dir()
{
    static const fs::path dir = fs::path(KAVRE_BINARY_DIR) / "bench-media" / "live";
    return dir;
}

using bench::ffmpeg;

// Made once: 10 minutes from lavfi; a 3-hour part and a 1-hour part joined from copies of it;
// the 1-hour part cut into 360 buffer segments of 10 s.
bool ensure_media()
{
    // The static runs the lambda once per process and keeps its answer, failure included: after
    // one failed attempt, each later benchmark in the same run skips with an error at once instead
    // of trying again.
    static const bool ok = [] {
        const fs::path d = media_dir();
        fs::create_directories(d);
        // The marker is written only after every step has succeeded, so a run that stopped halfway
        // makes all the media again. It says nothing about how the media was made: after changing
        // the arguments below, delete the marker or the old files stay in use.
        if (fs::exists(d / "ready"))
            return true;
        std::vector<std::string> ten =
            test::lavfi_stream_args("testsrc2=size=320x180:rate=30", "600", "300k");
        ten.insert(ten.end(), {"-f", "mpegts", (d / "ten.ts").string()});
        if (!ffmpeg(std::move(ten)))
            return false;
        fs::create_directories(d / "rec.parts");
        // 18 copies of 600 s give 10,800 s, the length that BM_PartsRange_CutRecordingRange puts
        // in its record. Change both together.
        if (!bench::concat_copies(d / "ten.ts", 18, d / "rec.parts" / "part001.ts", "mpegts"))
            return false;
        // 6 copies of 600 s give 3,600 s, which splits into 360 segments of 10 s.
        if (!bench::concat_copies(d / "ten.ts", 6, d / "hour.ts", "mpegts"))
            return false;
        // ffmpeg's segment output doesn't create folders, so this one has to exist first.
        fs::create_directories(d / "buf.parts" / "buf001");
        // A stream copy can split only at key frames, so 10 s is a target and not an exact length.
        // Timestamps run on from one segment to the next instead of starting again at zero.
        if (!ffmpeg({"-i", (d / "hour.ts").string(), "-map", "0", "-c", "copy", "-f", "segment",
                     "-segment_time", "10", "-segment_format", "mpegts", "-reset_timestamps", "0",
                     (d / "buf.parts" / "buf001" / "seg%06d.ts").string()}))
            return false;
        std::ofstream(d / "ready") << "1";
        return true;
    }();
    return ok;
}

fs::path tools()
{
    return bench::debian_tools(media_dir() / "tools");
}

// The save folder lies inside the media folder but apart from the media itself, so remove_outputs
// can delete it whole.
Settings bench_settings()
{
    Settings s = settings_default();
    s.save_folder = media_dir() / "out";
    s.naming_pattern = "{channel}/{title}";
    return s;
}

// The part's file is written relative to the folder that holds the recording: "rec" gives
// rec.parts/part001.ts, which ensure_media makes. For "buf" it makes only the segments in
// buf.parts/buf001, and the record's part names a file that isn't there.
RecordingInfo one_part_record(double secs, const std::string& base_name)
{
    RecordingInfo info = new_recording_info(utc_now());
    info.platform = "twitch";
    info.channel_display = "Bench";
    info.title = base_name;
    Part p;
    p.file = base_name + ".parts/part001.ts";
    p.video_secs = secs;
    info.parts = {p};
    return info;
}

// Clears what a cut or a keep saved, so that each iteration starts without the last one's files.
// The source media stays. Errors are ignored.
void remove_outputs()
{
    std::error_code ec;
    fs::remove_all(media_dir() / "out", ec);
}

void BM_PartsRange_CutRecordingRange(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    auto jobs = std::make_shared<JobList>([](const Job&) {});
    const RecordingInfo info = one_part_record(10800, "rec");
    const fs::path part = media_dir() / "rec.parts" / "part001.ts";
    for (auto _ : state) {
        // The job and the slices are made afresh in each iteration, because the slices are moved
        // into the call.
        JobHandle job = new_job(jobs, "live", "twitch", "Bench", "rec", 600);
        // The slice starts at 5,400 s, halfway through the 10,800 s part, and lasts 600 s. The
        // range given to the call below must agree with it: 5400 to 5400 + 600 = 6000.
        std::vector<PartSlice> slices{{part, 5400, 600}};
        auto cut = bench::run_task(
            rt.executor(),
            cut_recording_range(std::nullopt, std::move(slices), tools(), bench_settings(), info,
                                RecordingPlace{media_dir() / "rec"}, "cut", job, 5400, 6000));
        if (!cut.ok())
            state.SkipWithError(cut.error().full_text().c_str());
        // Deleting the saved video isn't part of the cut, so the clock stops for it.
        state.PauseTiming();
        remove_outputs();
        state.ResumeTiming();
    }
}
// The cut alone, without the finishing's measure, thumbnail and information file.
void BM_PartsRange_CutFromParts(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    const fs::path work = media_dir() / "work.parts";
    fs::create_directories(work);
    for (auto _ : state) {
        std::vector<PartSlice> slices{{media_dir() / "rec.parts" / "part001.ts", 5400, 600}};
        auto cut =
            bench::run_task(rt.executor(), cut_from_parts(std::nullopt, tools(), std::move(slices),
                                                          media_dir() / "alone.mp4", work));
        if (!cut.ok())
            state.SkipWithError(cut.error().full_text().c_str());
    }
    fs::remove(media_dir() / "alone.mp4");
}
// With -ss before -i, ffmpeg seeks in the input instead of reading the first 5,400 s, and the copy
// decodes nothing. This is the floor for the two cuts above.
void BM_PartsRange_ByHand(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    for (auto _ : state) {
        if (!ffmpeg({"-ss", "5400.000", "-i", (media_dir() / "rec.parts" / "part001.ts").string(),
                     "-t", "600.000", "-c", "copy", "-f", "mp4",
                     (media_dir() / "hand.mp4").string()}))
            state.SkipWithError("ffmpeg failed");
    }
    fs::remove(media_dir() / "hand.mp4");
}
// Real time is what counts here: the work happens in child processes and on the runtime's threads,
// which the benchmark thread's CPU time would leave out.
BENCHMARK(BM_PartsRange_CutRecordingRange)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_PartsRange_CutFromParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PartsRange_ByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The whole buffer road of a Keep, with the chunk already in (the wait ends at once).
void BM_KeepHourBuffer_RunBufferCut(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    Runtime rt(2);
    // Holds the latest state the job list reported. The keep's result is read from here, since the
    // value of run_task isn't used. The callback shares ownership, so the slot lives as long as
    // the list does.
    auto published = std::make_shared<std::optional<Job>>();
    auto jobs = std::make_shared<JobList>([published](const Job& j) { *published = j; });
    for (auto _ : state) {
        // A new record for each keep, so nothing one run changes in it reaches the next.
        auto record = std::make_shared<LiveRecord>();
        record->info = one_part_record(3600, "buf");
        record->info.buffer_minutes = 60;
        JobHandle job = new_job(jobs, "keep", "twitch", "Bench", "buf", 3600);
        bench::run_task(rt.executor(),
                        run_buffer_cut(bench_settings(), std::nullopt, std::nullopt, std::nullopt,
                                       true, job, tools(), RecordingPlace{media_dir() / "buf"},
                                       record, 3599.0, nullptr));
        if (!*published || (*published)->status != "done")
            state.SkipWithError("the keep failed");
        state.PauseTiming();
        remove_outputs();
        state.ResumeTiming();
    }
}
void BM_KeepHourBuffer_CatAndRemux(benchmark::State& state)
{
    if (!ensure_media()) {
        state.SkipWithError("couldn't make the media");
        return;
    }
    const fs::path joined = media_dir() / "hand.ts";
    for (auto _ : state) {
        // sh -c 'cat "$@" > out' keeps the file names as arguments, never as shell text.
        std::vector<std::string> sh{"-c", "cat \"$@\" > \"$0\"", joined.string()};
        // The segments are joined in the order the listing returns them. Listing them is timed
        // too.
        for (const BufferSegment& s : list_buffer_segments(media_dir() / "buf.parts" / "buf001"))
            sh.push_back(s.path.string());
        if (!bench::run_quiet("/bin/sh", std::move(sh)) ||
            !ffmpeg({"-i", joined.string(), "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f",
                     "mp4", (media_dir() / "hand.mp4").string()}))
            state.SkipWithError("by hand failed");
    }
    fs::remove(joined);
    fs::remove(media_dir() / "hand.mp4");
}
BENCHMARK(BM_KeepHourBuffer_RunBufferCut)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_KeepHourBuffer_CatAndRemux)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A plan that needs no archive lookup: a range the 12-hour record holds.
void BM_PlanCut_TwelveHourRecord(benchmark::State& state)
{
    test::FakeDesktop desktop;
    auto settings = std::make_shared<SettingsStore>(settings_default(), media_dir() / "s.json");
    Manager manager(AppContext(media_dir() / "tools", settings, desktop));
    RecordingHandle handle;
    handle.record->info = bench::twelve_hour_record();
    const std::string id = handle.record->info.id;
    // The plan is asked for by id, so the record has to be in the manager before the loop starts.
    manager.insert_recording(id, handle);
    auto checks = std::make_shared<ArchiveChecks>();
    Runtime rt(1);
    for (auto _ : state) {
        auto plan = bench::run_task(
            rt.executor(), plan_cut(manager.app(), manager, checks, nullptr, id, 20000, 21000));
        // The text is compared to make sure the plan came from the recording itself. Rewording
        // that line in the planner makes this benchmark report an error.
        if (!plan.ok() || plan->line != "From your recording")
            state.SkipWithError("unexpected plan");
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_PlanCut_TwelveHourRecord)->Unit(benchmark::kMicrosecond);

// One iteration is the whole batch of 1,500 calls, so its time can be held directly against one
// plan_cut.
void BM_VideoToStreamSecs_1500Calls(benchmark::State& state)
{
    const RecordingInfo info = bench::twelve_hour_record();
    const double length = total_video_secs(info.parts);
    for (auto _ : state) {
        double sum = 0;
        // Spreads the positions evenly over the record: a length of 43,200 s would give steps of
        // 28.8 s. The end itself is never asked for, and a position without a stream time adds 0.
        for (int i = 0; i < 1500; ++i)
            sum += video_to_stream_secs(info, length * i / 1500).value_or(0);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_VideoToStreamSecs_1500Calls)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kavre

BENCHMARK_MAIN();
