/*
 * Finds the offset between archive time and stream time by sliding a short run of grey recording
 * frames over a longer run of archive frames and taking the place with the smallest mean
 * difference. The archive side is fetched to a temporary file around the place the estimate
 * predicts, then decoded and measured for its frame rate. Both sides are gathered together and
 * meet in one decision, which turns the matched index into an offset or keeps the estimate with a
 * note. The half-second lead added when reading the recording is taken off again in that
 * conversion, so the two must agree.
 */
#include "cuts/frame_align.hpp"

#include "app/log.hpp"
#include "app/process.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/side_by_side.hpp"
#include "cuts/window_fetch.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr double kRecordingLead = 0.5;    // the recording frames start this far after the join
constexpr double kRecordingSecs = 1.0;    // how much of the recording is compared
constexpr double kArchiveBefore = 10.0;   // the archive window starts this far before the join
constexpr double kArchiveWindow = 20.0;   // and spans this long
// Longer than the window itself, so that the extra stretch before its start doesn't cut off its
// end.
constexpr double kArchiveReadSecs = 30.0; // the whole fetched window, with its keyframe lead
constexpr double kSeekPreroll = 10.0;     // decoded before a grab's start, past any keyframe gap

} // namespace

GrayFrames split_gray_frames(std::string_view raw)
{
    // Whole-number division drops the remainder: 1200 bytes make two frames of 576, and 48 bytes
    // are left out.
    GrayFrames frames(raw.size() / kGrayFrameBytes);
    for (std::size_t i = 0; i < frames.size(); ++i)
        std::memcpy(frames[i].data(), raw.data() + i * kGrayFrameBytes, kGrayFrameBytes);
    return frames;
}

Task<Result<GrayFrames>> grab_gray_frames(fs::path tools, fs::path video, double start,
                                          double duration)
{
    // A seek in an MPEG-TS part lands on a keyframe at or after the asked time, so the input
    // seek stops short and the rest is decoded; frames go out as decoded, none repeated.
    const double coarse = std::max(start - kSeekPreroll, 0.0);
    FfmpegRun grab{ffmpeg_path(tools), gray_frames_args(video, coarse, start, duration)};
    // Decoding for the comparison gives way to other work on the machine.
    grab.priority = ChildPriority::Background;
    // Both streams are read to their ends side by side; the status says nothing useful here.
    auto run = co_await run_ffmpeg_output(std::move(grab));
    if (!run)
        co_return std::move(run).error();
    co_return split_gray_frames(run->out);
}

// Needs at least one recording frame and k + recording.size() <= archive.size(): the first keeps
// the division from being by zero, the second keeps the index in range. match_frames checks both
// before it calls.
double frame_difference(const GrayFrames& archive, const GrayFrames& recording, std::size_t k)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < recording.size(); ++i) {
        const GrayFrame& r = recording[i];
        const GrayFrame& a = archive[k + i];
        // Subtracted as int, since the difference of two bytes can be negative. The mean runs from
        // 0 for equal pictures to 255 for black against white.
        for (std::size_t j = 0; j < kGrayFrameBytes; ++j)
            sum += static_cast<std::uint64_t>(std::abs(int{r[j]} - int{a[j]}));
    }
    return static_cast<double>(sum) / static_cast<double>(recording.size() * kGrayFrameBytes);
}

std::pair<std::size_t, double> select_best_offset(const GrayFrames& archive,
                                                  const GrayFrames& recording,
                                                  std::size_t best_index, double best_mean,
                                                  std::size_t candidate)
{
    const double mean = frame_difference(archive, recording, candidate);
    if (mean < best_mean)
        return {candidate, mean};
    return {best_index, best_mean};
}

std::optional<FrameMatch> match_frames(const GrayFrames& archive, const GrayFrames& recording)
{
    if (recording.empty() || recording.size() > archive.size())
        return std::nullopt;
    std::pair<std::size_t, double> best{0, frame_difference(archive, recording, 0)};
    // The last k lays the recording on the archive's final frames: with 600 archive and 30
    // recording frames, k ends at 570.
    for (std::size_t k = 1; k + recording.size() <= archive.size(); ++k)
        best = select_best_offset(archive, recording, best.first, best.second, k);
    return FrameMatch{best.first, best.second};
}

double matched_offset(const FrameMatch& match, double fps, double window_start, double join_stream)
{
    // Index 315 at 30 fps in a window from 100 s lies at 110.5 s; less the 0.5 s lead, the join is
    // at 110 s of the archive. If the join is at 130 s on the stream's clock, the offset is 20.
    const double archive_at_join =
        static_cast<double>(match.index) / fps + window_start - kRecordingLead;
    return join_stream - archive_at_join;
}

Task<Result<GrayFrames>> recording_frames(fs::path tools, LocalSource local)
{
    return grab_gray_frames(std::move(tools), std::move(local.path), local.offset + kRecordingLead,
                            kRecordingSecs);
}

Task<ArchiveFrames> archive_frames(fs::path tools, MediaSource media, fs::path work,
                                   double estimate, double join_stream)
{
    ArchiveFrames out;
    // Stream time less the offset is archive time: a join at 130 s with an estimate of 22 is
    // expected at 108 s, so the window asked for is 98 to 118 s. Near the archive's start it
    // begins at 0 instead.
    const double expected = join_stream - estimate;
    const double window = std::max(expected - kArchiveBefore, 0.0);
    const fs::path align_file = work / "align.mkv";
    CutProgress no_progress;
    auto fetched = co_await fetch_window(tools, std::move(media), align_file,
                                         std::move(no_progress), window, window + kArchiveWindow);
    if (fetched) {
        // The start the fetch reports, not the one asked for: frame 0 of the file belongs to this
        // time, and any gap between the two would shift the offset by as much.
        out.window_start = fetched->window_start;
        // Read from the file's very start, so that a frame's index counts from window_start.
        auto grab = grab_gray_frames(tools, align_file, 0.0, kArchiveReadSecs);
        auto measure = measure_frame_rate(tools, align_file);
        // Both only read the file, and both results are in before it is removed below.
        auto both = side_by_side(std::move(grab), std::move(measure));
        auto [grabbed, rate] = co_await std::move(both);
        if (grabbed)
            out.frames = std::move(*grabbed);
        // A rate of zero would divide by zero in matched_offset, so the default of 30 stays.
        if (rate && rate->value > 0)
            out.fps = rate->value;
    }
    // Runs after a failed fetch too, which may have left part of a file or none; the error code
    // keeps a missing file from throwing.
    auto remove_align_file = [align_file] {
        std::error_code ignored;
        fs::remove(align_file, ignored);
    };
    co_await blocking(std::move(remove_align_file));
    co_return out;
}

Alignment alignment_from(const Result<GrayFrames>& recording, const ArchiveFrames& archive,
                         double estimate, double join_stream)
{
    // The answer for every way out but the last: a side without frames, too few archive frames, or
    // a best match that is still too different.
    Alignment kept{estimate, std::string(kAlignNote)};
    if (!recording || !archive.frames)
        return kept;
    auto match = match_frames(*archive.frames, *recording);
    if (!match)
        return kept;
    // Logged ahead of the limit check, so that the log shows how far off a rejected match was.
    log_info("archive alignment: frame {} of {}, difference {:.1f}", match->index,
             archive.frames->size(), match->mean);
    // A mean of exactly 12.0 is already rejected.
    if (!(match->mean < kAlignMaxMean))
        return kept;
    const double offset = matched_offset(*match, archive.fps, archive.window_start, join_stream);
    log_info("archive aligned: stream = archive + {:.3f} (estimate was {:.3f})", offset, estimate);
    return Alignment{offset, std::nullopt};
}

Task<Alignment> align_archive_offset(fs::path tools, MediaSource media, fs::path work,
                                     double estimate, double join_stream, LocalSource local)
{
    // The recording's frames and the archive's are read at once: they touch different files.
    auto recording_run = recording_frames(tools, std::move(local));
    // `tools` is copied into both calls because each coroutine needs a path of its own while they
    // overlap.
    auto archive_run = archive_frames(tools, std::move(media), work, estimate, join_stream);
    auto both = side_by_side(std::move(recording_run), std::move(archive_run));
    auto [recording, archive] = co_await std::move(both);
    co_return alignment_from(recording, archive, estimate, join_stream);
}

} // namespace kavre
