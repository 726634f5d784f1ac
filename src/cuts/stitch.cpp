/*
 * Turns a list of pieces on the stream's clock into one finished video. stitch_with_archive drives
 * the run in a fixed order: the buffer and the archive's offset, the pieces two at a time, the
 * format match, the join, the chat, the notes and tags, then the finishing. One StitchState
 * gathers the results of the early steps, and take_piece is where a made piece enters it. The
 * later steps read only the pieces kept there, so a piece without a picture has no part in them.
 * An error returned by one of these steps ends the run there.
 */
#include "cuts/stitch.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/utf8.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/media_source.hpp"
#include "cuts/own_video.hpp"
#include "cuts/part_clock.hpp"
#include "cuts/part_cut.hpp"
#include "cuts/save_cut.hpp"
#include "cuts/side_by_side.hpp"
#include "cuts/stitch_chat.hpp"
#include "cuts/stitch_pieces.hpp"
#include "cuts/window_fetch.hpp"
#include "library/names.hpp"
#include "library/timeline.hpp"
#include "recorder/rewind_buffer.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/number_text.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBufferUnreadable = "plain: Couldn't read the rewind buffer.";
// The limit applies to the sum over all kept pieces and the test is a strict greater-than, so
// exactly 0.5 s of muted audio brings neither the note nor the tag.
constexpr double kMutedNoteSecs = 0.5;

// Everything the pieces loop fills, in piece order.
struct StitchState {
    // Whole sentences for the user in reading order, since the result joins them with a space and
    // nothing else.
    std::vector<std::string> notes;
    // Set only for a recording with buffer_minutes.
    std::optional<BufferSource> buffer;
    // The archive lookup's estimate at first, then the aligned value when there is a held stretch
    // to compare. It stays 0 in a run without an archive.
    double offset = 0;
    std::optional<MediaSource> media;
    // Where the next kept piece starts in the cut, in seconds: the lengths of the pieces kept so
    // far, added up.
    double position = 0;
    // Seconds of muted audio, counted from kept pieces only.
    double muted = 0;
    // The pieces that hold a picture, with their files and formats (none when the probe
    // failed); a piece without one is left out.
    std::vector<RangePiece> kept;
    // Shares its index with kept and formats: match_formats finds a piece's file and format by the
    // piece's place in kept, so all three must grow together.
    std::vector<fs::path> piece_files;
    std::vector<std::optional<Fmt>> formats;
    // Has an entry only for a kept piece that came with a video_at, so its index does not follow
    // kept.
    std::vector<LocalRange> local_ranges;
    // Where the cut's first picture, and the first from the recording, are on the stream's clock.
    std::optional<double> first_picture;
    // Later than first_picture when the cut opens with an archive piece; the chat note gives this
    // time.
    std::optional<double> first_held;
};

// A failure is dropped because match_formats, which calls this, is already returning the error of
// the run that left the file.
Task<void> remove_file(fs::path path)
{
    auto remove = [path] {
        std::error_code ignored;
        fs::remove(path, ignored);
    };
    co_await blocking(std::move(remove));
}

// The error_code form of rename gives a failure back as a Status, not as an exception. An existing
// target is replaced, and match_formats relies on that to put a re-encoded piece over the fetched
// one.
Task<Status> rename_file(fs::path from, fs::path to)
{
    auto rename = [from, to]() -> Status {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec)
            return box_io_error_with_context("moving " + file_name_string(from) + " into place",
                                             ec);
        return {};
    };
    co_return co_await blocking(std::move(rename));
}

// Step 1: the joined rewind buffer and where it starts in the recording's video.
Task<Status> prepare_buffer(StitchState& state, fs::path tools, RecordingInfo info,
                            RecordingPlace place, fs::path work)
{
    // Success with state.buffer left empty: there is nothing to join or measure.
    if (!info.buffer_minutes)
        co_return Status{};
    const double recorded = total_video_secs(info.parts);
    // The 0.0 has no effect here: with buffer_minutes set, buffer_piece_for_range joins every
    // segment whatever time it is asked for.
    auto join = [info, place, work] { return buffer_piece_for_range(info, place, 0.0, work); };
    auto joined = co_await blocking(std::move(join));
    if (!joined)
        co_return std::move(joined).error();
    fs::path ffprobe = ffprobe_path(tools);
    auto length = co_await probe_duration(std::move(ffprobe), joined->path);
    // Without its length the buffer can't be placed on the recording's timeline: every held
    // piece would come from the wrong place.
    if (!length)
        co_return box_text_error(kBufferUnreadable);
    // The buffer holds the end of the recording, so it starts at the recorded length less its own:
    // 3600 s recorded with a 600 s buffer puts its start at 3000. The clamp is for a buffer that
    // measures longer than the recorded total: 600 s against 598 s gives 0, not -2.
    state.buffer = BufferSource{joined->path, std::max(recorded - *length, 0.0)};
    co_return Status{};
}

// The recording's side of steps 1 and 2: the buffer prepared, then the frames at the first held
// stretch. `local` holds the error of finding that stretch's file, reported after the media's.
struct RecordingSide {
    // When this holds an error, the fields below keep their starting values and must not be read
    // as results.
    Status prepared;
    std::optional<BufferSource> buffer;
    Status local = Status{};
    // Starts as an error because each early return in recording_side leaves it unfilled, and an
    // unfilled value must not pass for frames that were read.
    Result<GrayFrames> frames = box_text_error("not read");
};

// Fills a StitchState of its own and hands the buffer back by value, because archive_side runs at
// the same time. The caller's state is written only after both sides have ended.
Task<RecordingSide> recording_side(std::vector<StreamSpan> spans, fs::path tools,
                                   RecordingInfo info, RecordingPlace place, fs::path work,
                                   JobHandle job)
{
    RecordingSide out;
    StitchState buffered;
    out.prepared = co_await prepare_buffer(buffered, tools, info, place, work);
    if (!out.prepared)
        co_return out;
    out.buffer = buffered.buffer;
    // 0.05 lies below the 0.1 at which piece_step begins, so the progress shown doesn't go back
    // when the pieces start.
    set_job_step(job, "Lining up the archive…", 0.05);
    // With no held stretch there are no pictures of the recording to compare, and
    // prepare_and_line_up keeps the estimate.
    if (spans.empty())
        co_return out;
    auto local = co_await local_source_at(out.buffer, std::move(info), place,
                                          spans.front().video_from, work);
    if (!local) {
        out.local = std::move(local).error();
        co_return out;
    }
    // A failed read is not checked here: the Result goes on as it is to alignment_from.
    out.frames = co_await recording_frames(std::move(tools), std::move(*local));
    co_return out;
}

// The archive's side of step 2: its media, then its frames around the first held stretch.
struct ArchiveSide {
    // Starts as an error so that it can't be taken for resolved media before resolve_media_urls
    // has answered.
    Result<MediaSource> media = box_text_error("not resolved");
    std::optional<ArchiveFrames> frames;
};

// The frames are looked for with the lookup's own offset, because the refined one is worked out
// from these very frames. They stay empty when the media can't be resolved or nothing is held.
Task<ArchiveSide> archive_side(std::vector<StreamSpan> spans, ArchiveFound archive, fs::path tools,
                               std::string quality, fs::path work)
{
    ArchiveSide out;
    out.media = co_await resolve_media_urls(tools, archive.video, std::move(quality));
    if (!out.media || spans.empty())
        co_return out;
    out.frames = co_await archive_frames(std::move(tools), *out.media, std::move(work),
                                         archive.offset, spans.front().stream_from);
    co_return out;
}

// Steps 1 and 2 with an archive: the buffer, the archive's media and the offset, refined by the
// pictures when the recording holds any stretch. The two sides touch different files and run
// at once; their failures are reported in the order the steps come.
Task<Status> prepare_and_line_up(StitchState& state, const std::vector<StreamSpan>& spans,
                                 ArchiveFound archive, fs::path tools, RecordingInfo info,
                                 RecordingPlace place, fs::path work, JobHandle job)
{
    // The offset and, below it, the quality are copied out first, because archive and info are
    // moved into the two runs.
    const double estimate = archive.offset;
    std::string quality = info.quality;
    // The call only stores its arguments in the coroutine's frame; the work starts when
    // side_by_side is awaited. That is why spans, tools, place and work are passed as copies to
    // both runs.
    auto recording_run = recording_side(spans, tools, std::move(info), place, work, job);
    auto archive_run = archive_side(spans, std::move(archive), tools, std::move(quality), work);
    auto both = side_by_side(std::move(recording_run), std::move(archive_run));
    auto [recording, found] = co_await std::move(both);
    if (!recording.prepared)
        co_return std::move(recording.prepared);
    state.buffer = recording.buffer;
    if (!found.media)
        co_return std::move(found.media).error();
    state.media = *found.media;
    state.offset = estimate;
    // Nothing held means nothing to line up, so the estimate stands and the empty recording.local
    // and frames are not looked at.
    if (spans.empty())
        co_return Status{};
    if (!recording.local)
        co_return std::move(recording.local);
    // recording.frames may hold an error. It goes in as a Result, so a failed read does not end
    // the run: the offset and the note are then whatever alignment_from makes of it.
    const Alignment aligned =
        alignment_from(recording.frames, found.frames.value_or(ArchiveFrames{}), estimate,
                       spans.front().stream_from);
    state.offset = aligned.offset;
    if (aligned.note)
        state.notes.push_back(*aligned.note);
    co_return Status{};
}

// Step 4: archive pieces whose codec or height differs from the first held piece's are
// re-encoded to match it.
Task<Status> match_formats(const std::vector<RangePiece>& pieces,
                           const std::vector<fs::path>& files,
                           const std::vector<std::optional<Fmt>>& formats, fs::path tools)
{
    // The first held piece sets the format because held pieces are skipped in the loop below and
    // go into the join as they were cut.
    auto reference_at =
        std::find_if(pieces.begin(), pieces.end(), [](const RangePiece& p) { return p.local; });
    // A cut made of archive pieces alone has no reference and is joined as fetched.
    if (reference_at == pieces.end())
        co_return Status{};
    const fs::path reference_file = files[static_cast<std::size_t>(reference_at - pieces.begin())];
    const std::optional<Fmt>& reference =
        formats[static_cast<std::size_t>(reference_at - pieces.begin())];
    // Without a format for the reference there is nothing to compare with, so no piece is
    // re-encoded.
    if (!reference)
        co_return Status{};
    // Measured once, and only when a piece needs it.
    std::optional<std::string> rate_text;
    const fs::path ffmpeg = ffmpeg_path(tools);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].local)
            continue;
        const std::optional<Fmt>& format = formats[i];
        // A piece whose own format is unknown is left as it is. Codec and height must both be
        // equal: h264 at 720 against h264 at 1080 is re-encoded, and a missing value equals only
        // another missing value.
        if (!format || *format == *reference)
            continue;
        if (!rate_text) {
            auto rate = co_await measure_frame_rate(tools, reference_file);
            // A rate that can't be measured doesn't end the cut; 30/1 takes its place. The value
            // then serves for all later pieces too.
            rate_text = rate ? rate->text : std::string("30/1");
        }
        log_info("re-encoding an archive piece to match the recording: {} -> {}",
                 fmt_debug_text(*format), fmt_debug_text(*reference));
        // A reference that has a codec but no height gives 1080.
        const std::uint64_t height = reference->height.value_or(1080);
        std::string bit_rate = "8000000";
        auto encoder = co_await h264_encoder_args(ffmpeg, std::move(bit_rate));
        if (!encoder)
            co_return std::move(encoder).error();
        // ffmpeg reads files[i] while it writes, so the output needs a name of its own: piece3.ts
        // is re-encoded into piece3.ts.match.ts.
        const fs::path matched = path_with_suffix(files[i], ".match.ts");
        std::vector<std::string> args =
            match_piece_args(files[i], height, *rate_text, *encoder, fs::path(kFd3Output));
        CutProgress no_progress;
        auto run = co_await run_ffmpeg_into_own(ffmpeg, std::move(args), std::move(no_progress), 0,
                                                matched);
        // The fetched piece still has its own name at this point; only the unfinished output is
        // removed.
        if (!run) {
            co_await remove_file(matched);
            co_return std::move(run).error();
        }
        // The new file takes over the old path, so piece_files stays right for the join and for
        // the output's sources.
        if (auto moved = co_await rename_file(matched, files[i]); !moved)
            co_return std::move(moved).error();
    }
    co_return Status{};
}

// Steps 6 to 8: the pieces, made as MPEG-TS, joined by one stream copy into the video: a file
// made for the join and written through its descriptor, put in place only as that file.
Task<Result<PlacedVideo>> join_pieces(const std::vector<fs::path>& files, fs::path tools,
                                      fs::path work, fs::path stem)
{
    auto list_text = write_ffconcat(files);
    if (!list_text)
        co_return std::move(list_text).error();
    const fs::path list_file = work / "join.txt";
    // The text is moved into the closure and the path copied, so the write doesn't depend on this
    // frame's variables while it runs elsewhere.
    auto write_list = [list_file, text = std::move(*list_text)]() -> Status {
        if (auto written = write_fresh_file(list_file, text); !written)
            return std::move(written).error().context("writing the join list");
        return {};
    };
    auto written = co_await blocking(std::move(write_list));
    if (!written)
        co_return std::move(written).error();

    const fs::path video = video_path_for(stem);
    const fs::path temporary = path_with_suffix(video, ".part.mp4");
    std::vector<std::string> args = concat_join_args(list_file, fs::path(kFd3Output));
    CutProgress no_progress;
    auto joined = co_await run_ffmpeg_into_own(ffmpeg_path(tools), std::move(args),
                                               std::move(no_progress), 0, temporary);
    // Takes a copy of what the run returned, because the Result itself is still needed afterwards
    // for its error. rename_own_video gets that value along with the two paths.
    auto place = [joined = joined ? std::optional(*joined) : std::nullopt, temporary,
                  video]() -> Result<PlacedVideo> {
        // This also runs after a failed join, where it does nothing but remove the temporary. The
        // text "not joined" doesn't reach the caller then, as the join's own error is returned
        // first.
        Result<PlacedVideo> placed = box_text_error("not joined");
        if (joined)
            placed = rename_own_video(temporary, video, *joined);
        if (!placed)
            remove_quietly(temporary);
        return placed;
    };
    Result<PlacedVideo> placed = co_await blocking(std::move(place));
    // Looked at only after the closure has run, so that a failed join has its temporary removed
    // before the error goes up.
    if (!joined)
        co_return box_error_with_formatted_context("joining", std::move(joined).error());
    co_return std::move(placed);
}

// progress is a share of the whole job, from 0 to 1.
struct PieceStep {
    std::string text;
    double progress = 0;
};

// The step the job shows while piece `i` is made; none for an archive piece without media.
std::optional<PieceStep> piece_step(const StitchState& state, const std::vector<RangePiece>& pieces,
                                    std::size_t i)
{
    const double count = static_cast<double>(std::max<std::size_t>(pieces.size(), 1));
    // The pieces share the stretch from 0.1 to 0.95. Four of them start at 0.1, 0.3125, 0.525 and
    // 0.7375, and the join then shows 0.95.
    const double progress = static_cast<double>(i) / count * 0.85 + 0.1;
    const RangePiece& piece = pieces[i];
    if (piece.local)
        return PieceStep{"Cutting your recording…", progress};
    if (!state.media)
        return std::nullopt;
    return PieceStep{fmt::format("Fetching {}–{} from the archive…", format_clock(piece.from),
                                 format_clock(piece.to)),
                     progress};
}

// No step means no change: the job goes on showing the last one.
void show_step(const JobHandle& job, const std::optional<PieceStep>& step)
{
    if (step)
        set_job_step(job, step->text, step->progress);
}

// A plain function, not a coroutine: it picks the maker by where the piece comes from and hands on
// its Task. make_all_pieces builds the same "piece{}.ts" name again for take_piece, so the two
// places must change together.
Task<PieceOutcome> make_piece(const StitchState& state, const std::vector<StreamSpan>& spans,
                              RangePiece piece, std::size_t index, const fs::path& work,
                              const fs::path& tools, const RecordingInfo& info,
                              const RecordingPlace& place)
{
    const fs::path piece_file = work / fmt::format("piece{}.ts", index);
    if (piece.local)
        return make_held_piece(state.buffer, spans, piece, piece_file, tools, info, place, work);
    return make_archive_piece(state.media, state.offset, piece, index, piece_file, tools, work);
}

// Piece `i`, then the next piece's step once it is made.
Task<PieceOutcome> piece_then_step(Task<PieceOutcome> making, JobHandle job,
                                   std::optional<PieceStep> next)
{
    PieceOutcome out = co_await std::move(making);
    // After a failure the step on show stays that of the piece that failed.
    if (out.status)
        show_step(job, next);
    co_return out;
}

// Folds a made piece into the state; its error when it failed. A piece without a picture adds
// only its notes: the cut's timeline runs on from the piece before it.
Status take_piece(StitchState& state, PieceOutcome outcome, const RangePiece& piece,
                  const fs::path& piece_file)
{
    // Returns before anything is written, so a failed piece leaves the state as it was.
    if (!outcome.status)
        return std::move(outcome.status);
    state.notes.insert(state.notes.end(), outcome.notes.begin(), outcome.notes.end());
    // Returning here keeps the file out of the join and the format match, and its muted seconds
    // out of the sum.
    if (!outcome.pictures)
        return {};
    state.muted += outcome.muted;
    // What the piece holds, from its first picture.
    const double from = piece.from + outcome.first_picture;
    // A piece from 100 to 110 whose first picture comes 0.4 s in holds 100.4 to 110, which is 9.6
    // s. The clamp gives 0 when the first picture lies past the piece's end.
    const double held = std::max(piece.to - from, 0.0);
    if (!state.first_picture)
        state.first_picture = from;
    if (outcome.video_at) {
        // Must come before position moves on, since output_start is where this piece begins: after
        // one kept piece of 10 s, the next one gets 10.
        state.local_ranges.push_back(LocalRange{state.position, *outcome.video_at, held});
        if (!state.first_held)
            state.first_held = from;
    }
    // The length given with the piece goes before the planned one, because the join lays the files
    // end to end by what they hold. Small differences would otherwise add up and shift the sync
    // points of later pieces.
    state.position += outcome.length ? *outcome.length : held;
    state.kept.push_back(piece);
    state.piece_files.push_back(piece_file);
    state.formats.push_back(outcome.format);
    return {};
}

// Step 3: every piece as MPEG-TS in `work`, two at a time (they touch different files), folded
// in piece order; the job's steps come in piece order too.
Task<Status> make_all_pieces(StitchState& state, const std::vector<StreamSpan>& spans,
                             const std::vector<RangePiece>& pieces, fs::path work, fs::path tools,
                             RecordingInfo info, RecordingPlace place, JobHandle job)
{
    // Five pieces run as 0 with 1, 2 with 3, and 4 alone. The tasks get the state as const, and
    // take_piece writes to it only once the tasks of the round have ended.
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
        show_step(job, piece_step(state, pieces, i));
        const fs::path first_file = work / fmt::format("piece{}.ts", i);
        if (i + 1 == pieces.size()) {
            auto only = make_piece(state, spans, pieces[i], i, work, tools, info, place);
            PieceOutcome outcome = co_await std::move(only);
            if (auto taken = take_piece(state, std::move(outcome), pieces[i], first_file); !taken)
                co_return taken;
            continue;
        }
        auto first = make_piece(state, spans, pieces[i], i, work, tools, info, place);
        // The step for the second piece is worked out now and shown when the first is done,
        // although the second has been running all along. It depends on state.media, which making
        // pieces doesn't change.
        auto first_then = piece_then_step(std::move(first), job, piece_step(state, pieces, i + 1));
        auto second = make_piece(state, spans, pieces[i + 1], i + 1, work, tools, info, place);
        auto both = side_by_side(std::move(first_then), std::move(second));
        auto [one, two] = co_await std::move(both);
        // position is a running sum, so the first piece must be folded before the second,
        // whichever finished first. If the first failed, the second's outcome is dropped with it.
        if (auto taken = take_piece(state, std::move(one), pieces[i], first_file); !taken)
            co_return taken;
        const fs::path second_file = work / fmt::format("piece{}.ts", i + 1);
        if (auto taken = take_piece(state, std::move(two), pieces[i + 1], second_file); !taken)
            co_return taken;
    }
    co_return Status{};
}

std::string stitch_site_display(const RecordingInfo& info)
{
    return std::string(platform_display_name(recording_platform(info.platform)));
}

} // namespace

// Used for the log line in match_formats. It gives text such as {codec: h264, height: 1080}, with
// none for a missing value; the doubled braces are fmt's way to print one.
std::string fmt_debug_text(const Fmt& format)
{
    return fmt::format("{{codec: {}, height: {}}}", format.codec.value_or("none"),
                       format.height ? std::to_string(*format.height) : std::string("none"));
}

std::string last_error_line(std::string_view error_output)
{
    std::string text = utf8_lossy(error_output);
    // Every trailing newline has to go before the search for the last one, or the line found would
    // be empty: "one\ntwo\r\n" becomes "one\ntwo\r", then "two\r", and at the end "two".
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const auto start = text.rfind('\n');
    std::string line = start == std::string::npos ? text : text.substr(start + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

Result<LocalSource> buffer_piece_for_range(const RecordingInfo& info, const RecordingPlace& place,
                                           double video_at, const fs::path& work)
{
    if (info.buffer_minutes) {
        std::vector<BufferSegment> segments;
        // Nothing sorts the segments here: they are joined in the order of the folders and of each
        // folder's listing, so both must follow the time of recording.
        for (const fs::path& folder : place.buffer_folders()) {
            auto listed = list_buffer_segments(folder);
            segments.insert(segments.end(), listed.begin(), listed.end());
        }
        const fs::path joined = work / "buffer.ts";
        auto made = join_files(segments, joined);
        if (!made)
            return std::move(made).error();
        // The join can succeed and still have made nothing. That is told to the user as an empty
        // buffer, apart from a join that failed.
        if (!*made)
            return box_text_error("plain: The rewind buffer is empty right now.");
        return LocalSource{joined, 0.0};
    }
    if (auto held = part_file_at(info, place, video_at))
        return std::move(*held);
    return no_part_error(video_at);
}

// Streams of other kinds ahead of the video are passed over. A Fmt with missing fields still takes
// part in the comparison in match_formats, while no Fmt at all makes it skip the piece.
std::optional<Fmt> piece_format(const Probe& probe)
{
    for (const ProbeStream& stream : probe.streams) {
        if (stream.codec_type == "video")
            return Fmt{stream.codec_name, stream.height};
    }
    return std::nullopt;
}

Task<std::optional<Fmt>> probe_piece_format(fs::path tools, fs::path piece)
{
    auto probe = co_await probe_media(std::move(tools), std::move(piece));
    if (!probe)
        co_return std::nullopt;
    co_return piece_format(*probe);
}

Task<Result<StitchResult>> stitch_with_archive(std::vector<StreamSpan> spans,
                                               std::vector<RangePiece> pieces, fs::path work,
                                               std::optional<ArchiveFound> archive, fs::path tools,
                                               RecordingInfo info, RecordingPlace place,
                                               fs::path stem, JobHandle job,
                                               ChatSubtitlesSetting subtitles)
{
    // Lives in this coroutine's frame to the end; the steps that take it by reference are awaited
    // before the next one starts.
    StitchState state;
    // Without an archive only the buffer is prepared: media stays empty and the offset 0, and a
    // piece that isn't held goes to make_archive_piece like that.
    if (archive) {
        auto lined = co_await prepare_and_line_up(state, spans, std::move(*archive), tools, info,
                                                  place, work, job);
        if (!lined)
            co_return std::move(lined).error();
    } else if (auto prepared = co_await prepare_buffer(state, tools, info, place, work);
               !prepared) {
        co_return std::move(prepared).error();
    }

    auto made = co_await make_all_pieces(state, spans, pieces, work, tools, info, place, job);
    if (!made)
        co_return std::move(made).error();
    // first_picture is set with the first kept piece. Past this check the join has at least one
    // file, and pieces.front() and pieces.back() are valid.
    if (!state.first_picture)
        co_return box_text_error(kNoPictureInSpanText);
    // A cut whose first picture comes late says so first, and its card counts from there.
    if (*state.first_picture - pieces.front().from >= kLateStartSecs) {
        // Goes to the front because the notes of the alignment and of the pieces are already in
        // the list.
        state.notes.insert(state.notes.begin(), late_start_note(*state.first_picture));
        // Pieces that run from 100 to 160 with a first picture at 108 show 52 s, provided that 8 s
        // reaches kLateStartSecs.
        set_job_secs(job, pieces.back().to - *state.first_picture);
    }

    // Has to come before the join, which copies the streams without re-encoding and so can't even
    // out a different codec or height. It gets kept, not pieces, because only kept lines up with
    // the files and formats.
    if (auto matched = co_await match_formats(state.kept, state.piece_files, state.formats, tools);
        !matched)
        co_return std::move(matched).error();

    set_job_step(job, "Joining…", 0.95);
    Result<PlacedVideo> joined = co_await join_pieces(state.piece_files, tools, work, stem);
    if (!joined)
        co_return std::move(joined).error();

    std::optional<std::uint64_t> chat_messages;
    std::vector<SyncPoint> sync_points;
    // Read through the descriptor that opened it, and only when it is the program's own file.
    auto open_chat = [place] { return open_recording_chat(place); };
    // Must stay alive until the write below has ended: source_chat is only a path to this open
    // descriptor.
    const std::shared_ptr<const os::UniqueFd> chat_file = co_await blocking(std::move(open_chat));
    // Without a chat file or a held range chat_messages stays empty, which is not the same as 0
    // messages, and the output gets no sync points.
    if (chat_file && !state.local_ranges.empty()) {
        const fs::path source_chat = descriptor_path(chat_file->get());
        chat::Header header;
        header.platform = info.platform;
        header.channel = info.channel;
        header.channel_id = info.channel_id;
        // The chat file belongs to the cut, so it carries the job's id and the present time;
        // platform and channel are the recording's.
        header.recording_id = job.id;
        header.created_at = utc_now();
        auto write = [source_chat, info, ranges = state.local_ranges, out = chat_path_for(stem),
                      header] { return write_range_chat(source_chat, info, ranges, out, header); };
        auto written = co_await blocking(std::move(write));
        if (!written)
            co_return std::move(written).error();
        chat_messages = *written;
        sync_points = sync_points_for_ranges(info.sync_points, state.local_ranges);
    }

    // Looks at kept, so an archive piece that was left out brings no chat note and no "archive"
    // tag.
    const bool any_archive = std::any_of(state.kept.begin(), state.kept.end(),
                                         [](const RangePiece& p) { return !p.local; });
    if (any_archive) {
        if (!state.local_ranges.empty() && state.first_held)
            state.notes.push_back(fmt::format("Chat only from {}, where Kavre was recording.",
                                              format_clock(*state.first_held)));
        else
            state.notes.push_back(fmt::format(
                "No chat: {} past broadcasts have no chat replay yet.", stitch_site_display(info)));
    }
    const bool muted = state.muted > kMutedNoteSecs;
    if (muted)
        state.notes.push_back(fmt::format("Twitch muted the audio for {} of this part.",
                                          format_duration_words(state.muted)));
    std::vector<std::string> tags{"cut"};
    if (any_archive)
        tags.emplace_back("archive");
    if (muted)
        tags.emplace_back("muted");

    CutOutputInfo output;
    output.chat = chat_messages;
    output.platform = info.platform;
    output.channel = info.channel;
    output.channel_display = info.channel_display;
    output.url = info.url;
    output.title = info.title;
    output.tags = std::move(tags);
    output.trigger = "cut";
    output.sync_points = std::move(sync_points);
    output.quality_actual = info.quality_actual;
    output.stream_started_at = info.stream_started_at;
    // The pieces, and the recording's parts the held ones were cut from.
    output.sources = state.piece_files;
    // All the recording's parts are listed, also those that no piece was cut from.
    for (const Part& part : info.parts)
        output.sources.push_back(place.part_path(part));
    // The handle is captured by value because the callback moves away inside output.
    output.kept_as = [job](const fs::path& kept) { set_job_kept_video(job, kept.string()); };
    output.subtitles = std::move(subtitles);
    auto finished = co_await finish_cut_output(tools, stem, std::move(*joined), std::move(output));
    if (!finished)
        co_return std::move(finished).error();
    // Replaces the length that came from the planned times. A missing or zero duration leaves the
    // job's length as it is.
    if (finished->duration_secs.value_or(0) > 0)
        set_job_secs(job, *finished->duration_secs);

    StitchResult result;
    result.chat_messages = chat_messages;
    // Without notes the field stays none and doesn't become an empty string.
    if (!state.notes.empty())
        result.note = fmt::format("{}", fmt::join(state.notes, " "));
    co_return result;
}

} // namespace kavre
