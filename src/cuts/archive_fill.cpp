#include "cuts/archive_fill.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "cuts/archive_fill_check.hpp"
#include "cuts/archive_lookup.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/frame_align.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/media_source.hpp"
#include "cuts/save_cut.hpp"
#include "cuts/save_failure.hpp"
#include "cuts/side_by_side.hpp"
#include "cuts/stitch.hpp"
#include "cuts/stream_spans.hpp"
#include "cuts/window_fetch.hpp"
#include "finishing/finishing_checks.hpp"
#include "library/finishing_files.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/mp4_index.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A filled span may differ from its plan by this much beside two pictures: the archive's and the
// recording's clocks are lined up to the picture, their lengths to the sound frame.
constexpr double kFillLengthSlackSecs = 0.1;
// How far from the record's place for a hole the video's keyframe after it may lie.
constexpr double kFillKeyframeReachSecs = 1.5;
// Muted seconds worth saying.
constexpr double kFillMutedNoteSecs = 0.5;
// The filled video in the work folder, until it takes the video's name.
constexpr const char* kFillVideoName = "filled.mp4";

std::mutex& fill_hook_mutex()
{
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& fill_hook()
{
    static std::function<void(std::string_view)> hook;
    return hook;
}

void fill_passed(std::string_view step)
{
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(fill_hook_mutex());
        hook = fill_hook();
    }
    if (hook)
        hook(step);
}

// The record a fill is about to put beside the filled video, noted in the work folder `work`
// under the record's own name (its file names are read as the record's).
fs::path fill_noted_record(const fs::path& work, const fs::path& base)
{
    return work / info_path_for(base).filename();
}

// One hole as the fill makes it: the stream span the archive gives, where it goes in the
// recording's video (at the keyframe `cut_at`), and its piece.
struct FillPiece {
    FillHole hole;
    double stream_from = 0; // the hole's start, or the archive's where it starts later
    double cut_at = 0;      // the recording's keyframe the span goes before
    fs::path file;          // the piece as MPEG-TS, ready for the join
    double secs = 0;        // its length as measured
    std::uint64_t pictures = 0;
    double muted = 0;
};

FillOutcome fill_end(FillResult result, std::string sentence, RecordingInfo info)
{
    return FillOutcome{result, std::move(sentence), std::move(info)};
}

void fill_report(const FillProgress& progress, std::string_view step, double value)
{
    if (progress)
        progress(step, value);
}

using FillHeldFd = std::shared_ptr<const os::UniqueFd>;

// The recording's video opened to be read, through the held save folder: only the program's own
// regular file with one name at the video's name (never through a link, never a FIFO). Null with
// the card's sentence otherwise. Blocks.
std::pair<FillHeldFd, std::string> open_fill_video(const RecordingPlace& place)
{
    const fs::path shown = video_path_for(place.base);
    OwnFileOpening opened = open_own_recording_file(AT_FDCWD, place.beside_reach(shown));
    switch (opened.kind) {
    case OwnFileOpening::Opened:
        return {std::make_shared<const os::UniqueFd>(std::move(opened.fd)), ""};
    case OwnFileOpening::Missing:
        return {nullptr,
                fmt::format("The recording's video \"{}\" isn't there.", display_path(shown))};
    case OwnFileOpening::Unopenable:
        return {nullptr, fmt::format("Kavre couldn't open the recording's video \"{}\": {}.",
                                     display_path(shown), os_error_text(opened.error))};
    case OwnFileOpening::Link:
    case OwnFileOpening::Folder:
    case OwnFileOpening::NotAFile:
    case OwnFileOpening::OtherUsers:
    case OwnFileOpening::FurtherName:
        break;
    }
    log_warn("archive fill: \"{}\" isn't read: {}", display_path(shown),
             own_file_refusal(opened.kind, opened.error));
    return {nullptr,
            fmt::format("Something other than the recording's own video stands at the video's "
                        "name \"{}\", so Kavre left the recording as it was.",
                        display_path(shown))};
}

// The work folder "<base>.fill" made afresh in the held save folder (`reach`, as the place
// reaches it) and held open: whatever a fill a kill cut short left there goes first, a link or
// anything else at the name without being followed. The fill's files are reached through the
// held folder. Blocks.
Result<FillHeldFd> make_fill_folder(const fs::path& reach)
{
    if (const int err = remove_tree_at(AT_FDCWD, reach.c_str()); err != 0)
        return box_io_error_with_context("clearing the fill's work folder", err);
    if (::mkdir(reach.c_str(), 0700) != 0)
        return box_io_error_with_context("making the fill's work folder", errno);
    os::UniqueFd opened(::open(reach.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0)
        return box_io_error_with_context("opening the fill's work folder", errno);
    if (st.st_uid != ::geteuid())
        return box_io_error_with_context("opening the fill's work folder", EPERM);
    // Above 3: a child's standard streams and its output (descriptor 3) never shadow it.
    os::UniqueFd above(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 4));
    if (!above.valid())
        return box_io_error_with_context("holding the fill's work folder", errno);
    return std::make_shared<const os::UniqueFd>(std::move(above));
}

// The recording's keyframe nearest `video_at` within reach: where the record's part begins in
// the finished video.
Task<std::optional<double>> fill_keyframe_near(fs::path tools, fs::path video, double video_at)
{
    const double from = std::max(video_at - kFillKeyframeReachSecs, 0.0);
    auto packets = co_await probe_packet_window(std::move(tools), std::move(video), from,
                                                video_at + kFillKeyframeReachSecs);
    if (!packets)
        co_return std::nullopt;
    std::optional<double> best;
    for (const VideoPacket& p : *packets) {
        if (!p.key || std::fabs(p.time - video_at) > kFillKeyframeReachSecs)
            continue;
        if (!best || std::fabs(p.time - video_at) < std::fabs(*best - video_at))
            best = p.time;
    }
    co_return best;
}

// The pictures an MP4 holds and its length, from its own index.
struct FillCount {
    std::uint64_t pictures = 0;
    double secs = 0;
    std::optional<Fmt> format; // its first picture track's codec and height, from the same index
    std::uint32_t width = 0;   // its first picture track's picture size (0: not said)
    std::uint32_t height = 0;
};
Task<std::optional<FillCount>> fill_count_pictures(fs::path video)
{
    auto check = [video] { return check_video_file(video); };
    const VideoCheck seen = co_await blocking(std::move(check));
    if (!seen.picture_count)
        co_return std::nullopt;
    FillCount count{*seen.picture_count, seen.video_end_secs.value_or(seen.length_secs.value_or(0)),
                    std::nullopt};
    if (seen.picture_format && !seen.picture_format->codec.empty() &&
        seen.picture_format->height > 0)
        count.format = Fmt{seen.picture_format->codec, seen.picture_format->height};
    co_return count;
}

// The same for the recording's video held open as `video`, from its index. Blocks.
std::optional<FillCount> fill_count_held_pictures(int video)
{
    auto index = read_mp4_index(video);
    if (!index || index->fragmented)
        return std::nullopt;
    FillCount count;
    std::optional<double> end;
    bool pictures = false;
    for (const Mp4Track& track : index->tracks) {
        if (!track.pictures())
            continue;
        if (!pictures) {
            count.width = track.width;
            count.height = track.height;
        }
        pictures = true;
        count.pictures += track.samples;
        if (track.length_secs)
            end = std::max(end.value_or(0), track.start_secs + *track.length_secs);
    }
    if (!pictures)
        return std::nullopt;
    count.secs = end.value_or(index->length_secs.value_or(0));
    return count;
}

Task<Status> fill_quiet_ffmpeg(fs::path tools, std::vector<std::string> args)
{
    // Every argument named: GCC 12 destroys a temporary of a co_await expression twice.
    CutProgress none;
    fs::path ffmpeg = ffmpeg_path(tools);
    co_return co_await run_ffmpeg_with_progress(std::move(ffmpeg), std::move(args), std::move(none),
                                                0);
}

// The recording's video cut by stream copy at the keyframes `cuts` (each the first picture of a
// piece after the first) into MPEG-TS pieces "own<N>.ts", in order.
Task<Result<std::vector<fs::path>>> split_own_video(fs::path tools, fs::path video,
                                                    std::vector<double> cuts, fs::path work)
{
    std::string times;
    for (double at : cuts) {
        if (!times.empty())
            times += ",";
        // The segmenter splits at the first keyframe at or after the time.
        times += secs3(std::max(at - 0.01, 0.0));
    }
    FfmpegArgs args;
    args.local_input(video).map_all().stream_copy();
    if (!times.empty())
        args.add({"-segment_times"}).arg(times);
    args.add({"-f", "segment", "-segment_format", "mpegts", "-reset_timestamps", "1"})
        .output(work / "own%d.ts");
    std::vector<std::string> split_args = args.take();
    if (auto run = co_await fill_quiet_ffmpeg(tools, std::move(split_args)); !run)
        co_return box_error_with_formatted_context("cutting the recording's video",
                                                   std::move(run).error());
    std::vector<fs::path> pieces;
    for (std::size_t i = 0; i <= cuts.size(); ++i)
        pieces.push_back(work / fmt::format("own{}.ts", i));
    auto all_there = [pieces] {
        return std::all_of(pieces.begin(), pieces.end(), [](const fs::path& p) {
            std::error_code ec;
            return fs::is_regular_file(p, ec);
        });
    };
    if (!co_await blocking(std::move(all_there)))
        co_return box_text_error("plain: Kavre couldn't cut the recording's video where the "
                                 "archive goes.");
    co_return pieces;
}

// The archive's span of `piece` fetched, cut to the picture and made MPEG-TS in the
// recording's picture format. An archive that doesn't reach the span's end yet (it still grows
// on the site) gives a piece shorter than planned: the caller tells.
Task<Status> make_fill_piece(FillPiece& piece, std::size_t index, const MediaSource& media,
                             double offset, const std::optional<Fmt>& own_format,
                             std::string rate_text, double rate_value, fs::path tools,
                             fs::path work)
{
    const double a = piece.stream_from - offset;
    const double b = piece.hole.stream_to - offset;
    const fs::path fetched = work / fmt::format("fetch{}.mkv", index);
    CutProgress none;
    auto window = co_await fetch_window(tools, media, fetched, std::move(none), a, b);
    if (!window)
        co_return std::move(window).error();
    piece.muted = window->muted_secs;
    // Cut by its pictures: the first whose time reaches the span's start (less half a picture,
    // as the file's pictures may sit a little after the archive's clock), and as many as the
    // span holds at the recording's rate, made anew with the sound of the same seconds. A cut by
    // times alone can lose or repeat the picture at an edge.
    const double fps = rate_value > 0 ? rate_value : 30.0;
    const double frame = 1.0 / fps;
    const long pictures = std::lround((b - a) * fps);
    const fs::path exact = work / fmt::format("fill{}.mp4", index);
    fs::path ffmpeg_for_cut = ffmpeg_path(tools);
    std::string cut_rate = "8000000";
    auto cut_encoder = co_await h264_encoder_args(std::move(ffmpeg_for_cut), std::move(cut_rate));
    if (!cut_encoder)
        co_return std::move(cut_encoder).error();
    // The span is made anew at a high rate: x264's slower presets spend their time on a
    // smaller file, which a rate this high doesn't need.
    if (std::find(cut_encoder->begin(), cut_encoder->end(), "libx264") != cut_encoder->end())
        cut_encoder->insert(cut_encoder->end(), {"-preset", "veryfast"});
    std::vector<std::string> cut_args =
        FfmpegArgs()
            .seek(std::max(a - window->window_start - frame / 2, 0.0))
            .local_input(fetched)
            .add({"-map", "0:v:0", "-map", "0:a?", "-frames:v"})
            .arg(std::to_string(pictures))
            .append(*cut_encoder)
            .add({"-c:a", "aac", "-ar", "48000", "-shortest"})
            .add({"-fps_mode", "passthrough", "-movflags", "+faststart", "-f", "mp4"})
            .output(exact)
            .take();
    if (auto run = co_await fill_quiet_ffmpeg(tools, std::move(cut_args)); !run)
        co_return std::move(run).error();
    auto counted = co_await fill_count_pictures(exact);
    if (!counted)
        co_return box_text_error("plain: Kavre couldn't count the pictures it fetched.");
    // Its length on the recording's clock: its pictures at the rate (the file's own clock may
    // begin a little after its first picture's place).
    piece.secs = static_cast<double>(counted->pictures) * frame;
    piece.pictures = counted->pictures;

    piece.file = work / fmt::format("fill{}.ts", index);
    const std::optional<Fmt> format = counted->format;
    std::vector<std::string> args;
    if (own_format && format && *format != *own_format) {
        log_info("re-encoding a filled span to match the recording: {} -> {}",
                 fmt_debug_text(*format), fmt_debug_text(*own_format));
        fs::path ffmpeg = ffmpeg_path(tools);
        std::string bit_rate = "8000000";
        auto encoder = co_await h264_encoder_args(std::move(ffmpeg), std::move(bit_rate));
        if (!encoder)
            co_return std::move(encoder).error();
        args = match_piece_args(exact, own_format->height.value_or(1080), rate_text, *encoder,
                                piece.file);
    } else {
        args = FfmpegArgs().local_input(exact).ts_copy_to(piece.file).take();
    }
    if (auto run = co_await fill_quiet_ffmpeg(tools, std::move(args)); !run)
        co_return std::move(run).error();
    auto remove = [fetched, exact] {
        std::error_code ignored;
        fs::remove(fetched, ignored);
        fs::remove(exact, ignored);
    };
    co_await blocking(std::move(remove));
    co_return Status{};
}

// The record of the filled video: each span said, the sync points, gaps and ad breaks after a
// span moved by its length, and a sync point at each span's start on the stream's clock.
RecordingInfo filled_record(RecordingInfo info, const std::vector<FillPiece>& pieces)
{
    double moved = 0;
    std::vector<std::pair<double, double>> shifts; // (own video second, seconds put before it)
    for (const FillPiece& piece : pieces) {
        ArchiveFilledSpan span;
        span.video_secs = piece.cut_at + moved;
        span.secs = piece.secs;
        span.stream_secs = piece.stream_from;
        span.muted_secs = piece.muted;
        info.archive_fill.spans.push_back(span);
        moved += piece.secs;
        shifts.emplace_back(piece.cut_at, moved);
    }
    auto moved_by = [&shifts](double video_secs) {
        double by = 0;
        for (const auto& [at, total] : shifts) {
            if (video_secs >= at - 0.01)
                by = total;
        }
        return by;
    };
    // The point where the stream resumed after a hole ties the clock to the picture the span
    // goes before, as the video shows it.
    for (const FillPiece& piece : pieces) {
        for (SyncPoint& point : info.sync_points) {
            if (piece.cut_at > 0 && std::fabs(point.video_secs - piece.hole.video_at) < 0.5)
                point.video_secs = piece.cut_at;
        }
    }
    for (SyncPoint& point : info.sync_points)
        point.video_secs += moved_by(point.video_secs);
    for (Gap& gap : info.gaps)
        gap.video_secs += moved_by(gap.video_secs);
    for (AdBreak& ad : info.ad_breaks)
        ad.video_secs += moved_by(ad.video_secs);
    if (info.stream_started_at) {
        for (const ArchiveFilledSpan& span : info.archive_fill.spans) {
            const UtcTime at = *info.stream_started_at +
                               std::chrono::milliseconds(std::llround(span.stream_secs * 1000));
            info.sync_points.push_back({span.video_secs, at, at});
        }
        std::stable_sort(
            info.sync_points.begin(), info.sync_points.end(),
            [](const SyncPoint& x, const SyncPoint& y) { return x.video_secs < y.video_secs; });
    }
    double muted = 0;
    for (const ArchiveFilledSpan& span : info.archive_fill.spans)
        muted += span.muted_secs;
    add_tag(info, kTagArchive);
    if (muted > kFillMutedNoteSecs)
        add_tag(info, kTagMuted);
    info.archive_fill.next_try_at.reset();
    info.archive_fill.stopped.reset();
    return info;
}

// The checked video takes the recording's video's name (the original goes only with the rename),
// then the record says what it now holds; both in the held save folder (`base` as the place
// reaches it). The new record is noted in the work folder first (fill_noted_record, beside the
// filled video), so that a kill between the rename and the record's write leaves what the record
// must say: settle_fill_work puts it in place on the next try or the next start.
Task<Status> place_filled(fs::path filled, fs::path base, RecordingInfo& info)
{
    auto place = [filled, base, &info]() -> Status {
        const fs::path video = video_path_for(base);
        auto made = finishing::describe_made_video(filled);
        if (!made)
            return std::move(made).error();
        if (auto flushed = finishing::flush_file(filled); !flushed)
            return flushed;
        info.made = *made;
        info.size_bytes = made->size_bytes;
        if (auto noted = write_recording_info(fill_noted_record(filled.parent_path(), base), info);
            !noted)
            return noted;
        fill_passed("noted");
        std::error_code ec;
        fs::rename(filled, video, ec);
        if (ec)
            return box_io_error_with_context("putting the filled video in place", ec);
        if (auto flushed = finishing::flush_folder_of(video); !flushed)
            return flushed;
        fill_passed("placed");
        if (auto kept = write_recording_info(info_path_for(base), info); !kept)
            return kept;
        fill_passed("kept");
        return {};
    };
    co_return co_await blocking(std::move(place));
}

// Why the fetching of the spans stopped; no result when every span came as planned.
struct FillFetchStop {
    std::optional<FillResult> result;
    std::string sentence;
};

// Each span of `pieces` (their places found) fetched and made into its piece, in order.
Task<FillFetchStop> fetch_fill_pieces(std::vector<FillPiece>& pieces, MediaSource media,
                                      double offset, std::optional<Fmt> own_format,
                                      std::optional<FrameRate> rate, FillProgress progress,
                                      fs::path tools, fs::path work)
{
    const std::string rate_text = rate ? rate->text : std::string("30/1");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        FillPiece& piece = pieces[i];
        const double share =
            0.1 + 0.6 * static_cast<double>(i) / static_cast<double>(pieces.size());
        fill_report(progress,
                    fmt::format("Fetching {} from the archive…",
                                fill_length_text(piece.hole.stream_to - piece.stream_from)),
                    share);
        auto made = co_await make_fill_piece(piece, i, media, offset, own_format, rate_text,
                                             rate ? rate->value : 30.0, tools, work);
        if (!made)
            co_return FillFetchStop{FillResult::TryLater, explain_save_failure(made.error())};
        const double planned = piece.hole.stream_to - piece.stream_from;
        const double frame = rate && rate->value > 0 ? 1.0 / rate->value : 1.0 / 30;
        if (std::fabs(piece.secs - planned) > kFillLengthSlackSecs + 2 * frame)
            co_return FillFetchStop{FillResult::TryLater,
                                    fmt::format("The archive held {} of the {} missing at {}.",
                                                fill_length_text(piece.secs),
                                                fill_length_text(planned),
                                                format_clock(piece.hole.video_at))};
    }
    co_return FillFetchStop{};
}

// `held_video` is the recording's video held open, `work` the held work folder's path.
Task<FillOutcome> fill_steps(FillRequest request, FillHeldFd held_video, fs::path work)
{
    RecordingInfo info = request.info;
    const std::vector<FillHole> holes = find_fill_holes(info);
    const Platform site = recording_platform(info.platform);
    if (holes.empty() || !archive_list_address(site, info.channel))
        co_return fill_end(FillResult::NothingToDo, "", std::move(info));
    const fs::path tools = request.tools;
    // The video as the program and its children read it, whatever stands at its name now.
    const fs::path video = descriptor_path(held_video->get());

    fill_report(request.progress, "Finding the archive…", 0.02);
    ArchiveLookup lookup = co_await find_stream_archive(tools, info, site);
    if (auto* unusable = std::get_if<ArchiveUnusable>(&lookup)) {
        const FillResult result =
            fill_reason_may_pass(unusable->reason) ? FillResult::TryLater : FillResult::Stopped;
        co_return fill_end(result, unusable->reason, std::move(info));
    }
    ArchiveFound archive = std::get<ArchiveFound>(std::move(lookup));
    auto media = co_await resolve_media_urls(tools, archive.video, info.quality);
    if (!media)
        co_return fill_end(FillResult::TryLater, explain_save_failure(media.error()),
                           std::move(info));

    // Lined up at the recording's first stretch, as a cut on the stream's clock is.
    fill_report(request.progress, "Lining up the archive…", 0.05);
    const std::vector<StreamSpan> spans = local_stream_spans(info, std::nullopt);
    double offset = archive.offset;
    if (!spans.empty()) {
        LocalSource local{video, spans.front().video_from, false};
        const Alignment aligned = co_await align_archive_offset(
            tools, *media, work, archive.offset, spans.front().stream_from, std::move(local));
        offset = aligned.offset;
        if (aligned.note)
            co_return fill_end(FillResult::TryLater,
                               "Kavre couldn't line the archive up with the recording's pictures.",
                               std::move(info));
    }
    log_info("archive fill: stream = archive + {:.3f}", offset);

    // The spans the archive holds: a hole before the archive's start is filled from there on.
    std::vector<FillPiece> pieces;
    for (const FillHole& hole : holes) {
        const double from = std::max(hole.stream_from, offset);
        if (hole.stream_to - from <= kFillMinHoleSecs)
            continue;
        FillPiece piece;
        piece.hole = hole;
        piece.stream_from = from;
        pieces.push_back(std::move(piece));
    }
    if (pieces.empty())
        co_return fill_end(FillResult::Stopped,
                           "The archive starts after the part the recording misses.",
                           std::move(info));

    // Where each span goes: the recording's keyframe where it resumed.
    for (FillPiece& piece : pieces) {
        if (piece.hole.video_at <= 0.05) {
            piece.cut_at = 0;
            continue;
        }
        auto key = co_await fill_keyframe_near(tools, video, piece.hole.video_at);
        if (!key)
            co_return fill_end(FillResult::Failed,
                               "Kavre couldn't find where the recording resumed.", std::move(info));
        piece.cut_at = *key;
    }
    std::vector<double> cuts;
    for (const FillPiece& piece : pieces) {
        if (piece.cut_at > 0)
            cuts.push_back(piece.cut_at);
    }

    // The recording's own video is cut at those places while the archive's spans are fetched:
    // the two touch different files.
    const std::optional<Fmt> own_format = co_await probe_piece_format(tools, video);
    auto rate = co_await measure_frame_rate(tools, video);
    auto split_run = split_own_video(tools, video, cuts, work);
    auto fetch_run =
        fetch_fill_pieces(pieces, *media, offset, own_format, rate, request.progress, tools, work);
    auto both = side_by_side(std::move(split_run), std::move(fetch_run));
    auto [own, fetched] = co_await std::move(both);
    if (fetched.result)
        co_return fill_end(*fetched.result, std::move(fetched.sentence), std::move(info));
    fill_passed("fetched");

    // Everything joined.
    fill_report(request.progress, "Joining the archive into the recording…", 0.75);
    if (!own)
        co_return fill_end(FillResult::Failed, explain_save_failure(own.error()), std::move(info));
    std::vector<fs::path> order;
    std::size_t next_own = 0;
    for (const FillPiece& piece : pieces) {
        if (piece.cut_at > 0)
            order.push_back((*own)[next_own++]);
        order.push_back(piece.file);
    }
    order.push_back((*own)[next_own]);
    auto list_text = write_ffconcat(order);
    if (!list_text)
        co_return fill_end(FillResult::Failed, explain_save_failure(list_text.error()),
                           std::move(info));
    const fs::path list = work / "join.txt";
    auto write_list = [list, text = std::move(*list_text)] {
        return finishing::write_own_file(list, text);
    };
    if (auto written = co_await blocking(std::move(write_list)); !written)
        co_return fill_end(FillResult::Failed, explain_save_failure(written.error()),
                           std::move(info));
    const fs::path filled = work / kFillVideoName;
    fs::path ffmpeg = ffmpeg_path(tools);
    std::vector<std::string> join_args = concat_join_args(list, fs::path(kFd3Output));
    CutProgress no_progress;
    auto joined = co_await run_ffmpeg_into_own(std::move(ffmpeg), std::move(join_args),
                                               std::move(no_progress), 0, filled);
    if (!joined)
        co_return fill_end(FillResult::Failed, explain_save_failure(joined.error()),
                           std::move(info));
    fill_passed("joined");

    // Checked: every picture of the recording is there, and each span's.
    fill_report(request.progress, "Checking the filled video…", 0.9);
    auto count_original = [held_video] { return fill_count_held_pictures(held_video->get()); };
    auto original = co_await blocking(std::move(count_original));
    auto made = co_await fill_count_pictures(filled);
    std::uint64_t expected = original ? original->pictures : 0;
    double expected_secs = original ? original->secs : 0;
    for (const FillPiece& piece : pieces) {
        expected += piece.pictures;
        expected_secs += piece.secs;
    }
    if (!original || !made || made->pictures != expected ||
        std::fabs(made->secs - expected_secs) > 1.0) {
        log_warn("archive fill: the joined video holds {} pictures and {:.3f} s, {} and {:.3f} s "
                 "expected",
                 made ? made->pictures : 0, made ? made->secs : 0.0, expected, expected_secs);
        co_return fill_end(FillResult::Failed,
                           "The filled video didn't hold every picture of the recording and the "
                           "archive, so the recording was left as it was.",
                           std::move(info));
    }
    // And by its decoded pictures, in and around each span only: the index can't tell a
    // picture of another size, or one that doesn't decode.
    std::vector<FillSpanPlan> plans;
    double moved = 0;
    for (const FillPiece& piece : pieces) {
        plans.push_back({piece.cut_at + moved, piece.pictures});
        moved += piece.secs;
    }
    const double frame = rate && rate->value > 0 ? 1.0 / rate->value : 1.0 / 30;
    auto seen = co_await check_filled_pictures(tools, filled, std::move(plans), original->width,
                                               original->height, frame);
    if (!seen)
        co_return fill_end(FillResult::Failed, explain_save_failure(seen.error()), std::move(info));
    if (*seen) {
        log_warn("archive fill: the joined video's pictures aren't as planned: {}", **seen);
        co_return fill_end(FillResult::Failed,
                           "The filled video's pictures weren't the archive's as planned, so the "
                           "recording was left as it was.",
                           std::move(info));
    }
    fill_passed("checked");

    RecordingInfo updated = filled_record(info, pieces);
    updated.duration_secs = made->secs;
    updated.archive_fill.tries = info.archive_fill.tries;
    if (auto placed = co_await place_filled(filled, request.place.base_reach(), updated); !placed)
        co_return fill_end(FillResult::Failed, explain_save_failure(placed.error()),
                           std::move(info));
    std::string said = archive_fill_card_text(updated.archive_fill.spans);
    co_return fill_end(FillResult::Filled, std::move(said), std::move(updated));
}

} // namespace

std::optional<UtcTime> next_fill_try(std::uint32_t tries, UtcTime now)
{
    if (tries == 0 || tries > kFillRetryDelays.size())
        return std::nullopt;
    return now + kFillRetryDelays[tries - 1];
}

bool fill_reason_may_pass(std::string_view reason)
{
    return reason.find("subscribers only") == std::string_view::npos &&
           reason.find("doesn't know when this stream started") == std::string_view::npos &&
           reason.find("has no archive while live") == std::string_view::npos &&
           reason.find("private") == std::string_view::npos &&
           reason.find("no longer has this archive") == std::string_view::npos;
}

std::string fill_stopped_sentence(std::string_view reason)
{
    std::string text(reason);
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return fmt::format("Kavre couldn't fill the holes from the archive: {}.", text);
}

Result<std::optional<RecordingInfo>> settle_fill_work(const RecordingPlace& place)
{
    const fs::path reach = path_with_suffix(place.base_reach(), ".fill");
    os::UniqueFd held(::open(reach.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Nothing there, or not a folder of the program's: nothing of a fill to settle.
    if (!held.valid() || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid())
        return std::optional<RecordingInfo>{};
    const fs::path work = descriptor_path(held.get());
    auto clear = [&place, &reach, &held] {
        if (const int err = remove_held_folder(reach, held.get()); err != 0)
            log_warn("archive fill: couldn't remove \"{}\": {}",
                     display_path(path_with_suffix(place.base, ".fill")), os_error_text(err));
    };
    // The filled video still in the work folder, or no record noted: the recording's video and
    // record were never touched.
    auto noted = read_recording_info(fill_noted_record(work, place.base));
    if (!noted || !noted->made ||
        finishing::entry_kind(work / kFillVideoName) != finishing::EntryKind::None) {
        clear();
        return std::optional<RecordingInfo>{};
    }
    // The rename happened when the video at its name is the filled one the record describes.
    auto [video, refused] = open_fill_video(place);
    std::optional<MadeVideo> standing;
    if (video) {
        auto made = finishing::describe_made_video(video_path_for(place.base_reach()),
                                                   noted->made->size_bytes);
        if (made)
            standing = *made;
    }
    if (standing != noted->made) {
        log_warn("archive fill: the filled video of {} isn't at the video's name, so its record "
                 "was left as it was",
                 display_path(place.base));
        clear();
        return std::optional<RecordingInfo>{};
    }
    const fs::path info_at = info_path_for(place.base_reach());
    auto current = read_recording_info(info_at);
    if (current && current->made == noted->made) {
        // The record was written already: only the work folder was left.
        clear();
        return std::optional<RecordingInfo>{std::move(*current)};
    }
    if (auto kept = write_recording_info(info_at, *noted); !kept)
        return std::move(kept).error();
    log_info("archive fill: the record of {} now says the filled video put in place before",
             display_path(place.base));
    clear();
    return std::optional<RecordingInfo>{std::move(*noted)};
}

Task<FillOutcome> fill_from_archive(FillRequest request)
{
    // Held here till the end: the work folder's path goes through the save folder it holds.
    const RecordingPlace place = request.place;
    const fs::path reach = path_with_suffix(place.base_reach(), ".fill");
    RecordingInfo before = request.info;
    if (find_fill_holes(before).empty())
        co_return fill_end(FillResult::NothingToDo, "", std::move(before));
    auto open = [place] { return open_fill_video(place); };
    auto [video, refused] = co_await blocking(std::move(open));
    if (!video) {
        log_warn("archive fill of {}: {}", before.id, refused);
        co_return fill_end(FillResult::Failed, std::move(refused), std::move(before));
    }
    // A fill cut short after its video took the video's name: its record put in place, with
    // nothing fetched again.
    auto settle = [place] { return settle_fill_work(place); };
    Result<std::optional<RecordingInfo>> settled = co_await blocking(std::move(settle));
    if (!settled)
        co_return fill_end(FillResult::Failed, explain_save_failure(settled.error()),
                           std::move(before));
    if (*settled && !(*settled)->archive_fill.spans.empty()) {
        std::string said = archive_fill_card_text((*settled)->archive_fill.spans);
        co_return fill_end(FillResult::Filled, std::move(said), std::move(**settled));
    }
    auto make = [reach] { return make_fill_folder(reach); };
    Result<FillHeldFd> work = co_await blocking(std::move(make));
    if (!work)
        co_return fill_end(FillResult::Failed, explain_save_failure(work.error()),
                           std::move(before));
    const fs::path work_path = descriptor_path((*work)->get());
    FillOutcome outcome = co_await fill_steps(std::move(request), video, work_path);
    if (outcome.result == FillResult::Failed) {
        // A record that couldn't be written after the filled video took the video's name is
        // written now, or stays noted in the work folder for the next try or start.
        auto finish = [place] { return settle_fill_work(place); };
        Result<std::optional<RecordingInfo>> after = co_await blocking(std::move(finish));
        if (after && *after && !(*after)->archive_fill.spans.empty()) {
            std::string said = archive_fill_card_text((*after)->archive_fill.spans);
            outcome = fill_end(FillResult::Filled, std::move(said), std::move(**after));
        }
    } else {
        auto remove = [place, reach, held = *work] {
            if (const int err = remove_held_folder(reach, held->get()); err != 0)
                log_warn("archive fill: couldn't remove \"{}\": {}",
                         display_path(path_with_suffix(place.base, ".fill")), os_error_text(err));
        };
        co_await blocking(std::move(remove));
    }
    if (outcome.result != FillResult::Filled && outcome.result != FillResult::NothingToDo)
        log_warn("archive fill of {}: {}", before.id, outcome.sentence.value_or(""));
    co_return outcome;
}

void set_fill_step_hook(std::function<void(std::string_view)> hook)
{
    std::lock_guard lock(fill_hook_mutex());
    fill_hook() = std::move(hook);
}

} // namespace kavre
