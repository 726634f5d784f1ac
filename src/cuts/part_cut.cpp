/*
 * Cuts a span of a recording out of its part files into one MP4, with the matching chat and sync
 * points. In cut_recording_range, locate_part_copies first finds the keyframe each slice can be
 * copied from, then a name is reserved, and cut_into_stem makes the video through
 * cut_located_parts, writes the chat and hands both to finish_cut_output. PartCopies carries the
 * kept slices, their spans and the distance of the first picture from the asked start.
 * cut_from_parts and cut_slice_to_ts run the same locating and copying without reserving a name or
 * writing chat.
 */
#include "cuts/part_cut.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "chat/chat_reader.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/own_video.hpp"
#include "cuts/part_slice.hpp"
#include "cuts/save_failure.hpp"
#include "library/names.hpp"
#include "library/recording_place.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Decides for both write_chat_slice and chat_lines_for_range, so the two keep the same lines.
// Emotes lines stay whatever their time. The three timed kinds need a time that wall_to_video can
// place in the video, and both ends of the range count as inside. Other kinds are dropped.
bool kept_in_range(ChatLineKind kind, std::optional<UtcTime> time, const RecordingInfo& source,
                   double start, double end)
{
    switch (kind) {
    case ChatLineKind::Emotes:
        return true;
    case ChatLineKind::Msg:
    case ChatLineKind::Event:
    case ChatLineKind::Moderation: {
        if (!time)
            return false;
        auto v = wall_to_video(source, *time);
        return v && start <= *v && *v <= end;
    }
    default:
        return false;
    }
}

// None means the line is of a kind that carries no time here; kept_in_range then drops it unless
// its kind is kept without one.
std::optional<UtcTime> line_time(const ChatLine& line)
{
    if (const auto* m = std::get_if<chat::Message>(&line))
        return m->ts;
    if (const auto* e = std::get_if<chat::Event>(&line))
        return e->ts;
    if (const auto* d = std::get_if<chat::Moderation>(&line))
        return d->ts;
    return std::nullopt;
}

// Cuts towards zero to whole milliseconds: 1.2345 s adds 1234 ms. The bound is checked before the
// cast because converting a NaN, an infinity or a number too large for long long is undefined
// behaviour.
std::optional<UtcTime> plus_millis(UtcTime t, double secs)
{
    const double ms = std::trunc(secs * 1000);
    if (!std::isfinite(ms) || std::fabs(ms) > 1e15)
        return std::nullopt;
    return t + std::chrono::milliseconds(static_cast<long long>(ms));
}

// Steps after the stem is reserved; any error leaves the removal to the caller. `start` is
// where the cut's pictures begin.
Task<Result<std::optional<std::uint64_t>>>
cut_into_stem(PartCopies copies, fs::path tools, RecordingInfo source, RecordingPlace place,
              std::string kind, JobHandle job, double start, double end, fs::path stem, int work_fd,
              ChatSubtitlesSetting subtitles)
{
    set_job_step(job, "Cutting…", 0.3);
    // The pieces and their list are made and read through the work folder held, never through
    // its name.
    const fs::path work = descriptor_path(work_fd);
    const fs::path video = video_path_for(stem);
    // Each file once, in the order of the slices: a part with a clock jump can give several slices
    // of the same file. Collected here because `copies` is moved away in the call below.
    std::vector<fs::path> sources;
    for (const PartSlice& slice : copies.slices)
        if (std::find(sources.begin(), sources.end(), slice.file) == sources.end())
            sources.push_back(slice.file);
    Result<PlacedVideo> cut = co_await cut_located_parts(tools, std::move(copies), video, work);
    if (!cut)
        co_return std::move(cut).error();

    // Stays empty when there is no chat file to read, which differs from a count of 0 for a chat
    // without messages in the range.
    std::optional<std::uint64_t> chat_count;
    // Opened in the save folder the recording holds, whatever stands at its name, read through
    // the descriptor that opened it, and only when it is the program's own file.
    auto open_chat = [place] { return open_recording_chat(place); };
    const std::shared_ptr<const os::UniqueFd> chat_file = co_await blocking(std::move(open_chat));
    if (chat_file) {
        // This path leads through the descriptor in `chat_file`, so that pointer must outlive the
        // write below.
        const fs::path source_chat = descriptor_path(chat_file->get());
        set_job_step(job, "Saving chat…", 0.8);
        // The cut's chat gets a header of its own: platform and channel come from the recording,
        // while the id is this job's and the creation time is now.
        chat::Header header;
        header.platform = source.platform;
        header.channel = source.channel;
        header.channel_id = source.channel_id;
        header.recording_id = job.id;
        header.created_at = utc_now();
        auto write = [source_chat, source, header, start, end, out = chat_path_for(stem)] {
            return write_chat_slice(source_chat, source, header, start, end, out);
        };
        auto written = co_await blocking(std::move(write));
        if (!written)
            co_return std::move(written).error();
        chat_count = *written;
    }

    CutOutputInfo output;
    output.chat = chat_count;
    output.platform = source.platform;
    output.channel = source.channel;
    output.channel_display = source.channel_display;
    output.url = source.url;
    output.title = source.title;
    output.tags = {kind};
    output.trigger = kind;
    // Shifted so that second 0 is `start`, the cut's first picture, just as the chat lines are
    // chosen from it.
    output.sync_points = sync_points_for_range(source.sync_points, start, end);
    output.quality_actual = source.quality_actual;
    output.stream_started_at = source.stream_started_at;
    output.sources = std::move(sources);
    output.kept_as = [job](const fs::path& kept) { set_job_kept_video(job, kept.string()); };
    output.subtitles = std::move(subtitles);
    auto finished = co_await finish_cut_output(tools, stem, std::move(*cut), std::move(output));
    if (!finished)
        co_return std::move(finished).error();
    // The card says what the video holds, as the library will.
    if (finished->duration_secs.value_or(0) > 0)
        set_job_secs(job, *finished->duration_secs);
    co_return chat_count;
}

// What the piece runs made, and whether the single piece went straight into the MP4: then
// `temp` is the file ffmpeg wrote.
struct PieceRun {
    Status status;
    // The TS pieces in join order. A piece whose run failed is listed too, so that
    // cut_located_parts removes what it left.
    std::vector<fs::path> made;
    std::optional<finishing::OwnFile> temp;
};

// Where one piece's copy reads: from the keyframe at or before the slice's start when the file
// shows one (see part_slice.hpp). `tail` cuts the slice's file from its end.
Task<Result<std::optional<CopySpan>>> locate_piece(fs::path tools, std::optional<TailSlice> tail,
                                                   PartSlice slice)
{
    auto span = tail ? co_await locate_tail_copy(std::move(tools), std::move(slice.file),
                                                 tail->take, tail->back)
                     : co_await locate_copy(std::move(tools), std::move(slice.file), slice.offset,
                                            slice.duration);
    // Only the slice's file was moved from above, so `clock_jumps` still holds its value. It must
    // be passed on here because copy_piece works from the span and never looks at the slice's
    // flag.
    if (span && *span)
        (*span)->keep_clock = slice.clock_jumps;
    co_return span;
}

// One piece's ffmpeg run over its located span; without one, from the slice's start itself.
// It writes a file made for it at `output`, through the descriptor that made it.
Task<Result<finishing::OwnFile>> copy_piece(fs::path tools, std::optional<TailSlice> tail,
                                            PartSlice slice, std::optional<CopySpan> span,
                                            CopyInto into, fs::path output)
{
    const fs::path through(kFd3Output);
    std::vector<std::string> args;
    double length = tail ? tail->take : slice.duration;
    if (span) {
        // A located span wins over the tail and the plain slice, since it already says where in
        // the file the copy starts and ends. Its own length then replaces the asked one, as
        // starting at an earlier keyframe makes the copy longer.
        args = copy_span_args(slice.file, *span, into, through);
        length = span->to - span->from;
    } else if (tail) {
        args = tail_piece_args(slice.file, tail->take, tail->back, through);
    } else if (into == CopyInto::Mp4) {
        args = slice_to_mp4_args(slice.file, slice.offset, slice.duration, through);
    } else {
        args = slice_to_ts_args(slice.file, slice.offset, slice.duration, through);
    }
    CutProgress no_progress = [](double) {};
    co_return co_await run_ffmpeg_into_own(ffmpeg_path(tools), std::move(args),
                                           std::move(no_progress), length, std::move(output));
}

// Picks one of three ways: a tail becomes tail.ts, a single slice goes straight to `temp`, and
// several slices become piece0.ts, piece1.ts and so on. Expects `copies.spans` to have one entry
// for each slice, at the same index. The first failed piece ends the run.
Task<PieceRun> make_pieces(fs::path tools, PartCopies copies, fs::path work, fs::path temp)
{
    PieceRun run;
    std::vector<PartSlice>& slices = copies.slices;
    if (slices.empty()) {
        run.status = box_text_error("nothing recorded in that range");
        co_return run;
    }
    if (copies.tail) {
        const fs::path piece = work / "tail.ts";
        auto copied = co_await copy_piece(tools, copies.tail, slices.back(), copies.spans.back(),
                                          CopyInto::MpegTs, piece);
        // Listed before the result is looked at, so a failed run's file is cleaned up as well.
        run.made.push_back(piece);
        if (!copied)
            run.status = std::move(copied).error();
        co_return run;
    }
    // `made` stays empty on this path and `temp` is set, which tells cut_located_parts that there
    // is nothing to join.
    if (slices.size() == 1) {
        // One piece: straight into the temporary MP4, with the same streams, first keyframe and
        // length as through a TS piece.
        auto copied = co_await copy_piece(tools, std::nullopt, slices.front(), copies.spans.front(),
                                          CopyInto::Mp4, temp);
        if (copied)
            run.temp = *copied;
        else
            run.status = std::move(copied).error();
        co_return run;
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const fs::path piece = work / fmt::format("piece{}.ts", i);
        auto copied = co_await copy_piece(tools, std::nullopt, slices[i], copies.spans[i],
                                          CopyInto::MpegTs, piece);
        run.made.push_back(piece);
        if (!copied) {
            run.status = std::move(copied).error();
            co_return run;
        }
    }
    co_return run;
}

// The cut's first picture is the keyframe the first kept slice's copy starts on, after the
// slices left out before it.
void place_first_picture(PartCopies& copies, const CopySpan& span)
{
    // With 12 asked and a keyframe at 10 the shift is -2 and the cut starts 2 s early; with a
    // keyframe at 13.5 it starts 1.5 s late, on top of the slices left out. An early start is
    // noted only when nothing was left out before it, so a cut is never marked both early and
    // late.
    const double shift = span.from - span.asked;
    if (shift > 0)
        copies.late_secs += shift;
    else if (copies.late_secs == 0)
        copies.early_secs = -shift;
}

// Writes to disk, so cut_located_parts runs it on the pool.
Status write_join_list(const fs::path& list, const std::vector<fs::path>& pieces)
{
    auto text = write_ffconcat(pieces);
    if (!text)
        return std::move(text).error();
    if (auto written = write_fresh_file(list, *text); !written)
        return std::move(written).error().context("writing the join list");
    return {};
}

} // namespace

// Finds where each slice's copy starts and leaves out slices that show no picture before their
// end. Slices and spans are pushed in pairs, so an index means the same piece in both. An empty
// span is no failure: copy_piece then copies from the slice's own start. Empty input gives empty
// copies without `no_picture`, which callers must tell apart or let make_pieces refuse.
Task<Result<PartCopies>> locate_part_copies(std::optional<TailSlice> tail, fs::path tools,
                                            std::vector<PartSlice> slices)
{
    PartCopies copies;
    copies.tail = tail;
    if (slices.empty())
        co_return copies;
    if (tail) {
        // The tail piece alone, from the last slice's file.
        PartSlice last = std::move(slices.back());
        auto span = co_await locate_piece(tools, tail, last);
        if (!span)
            co_return std::move(span).error();
        if (*span && starts_past_its_end(**span)) {
            // The tail piece's slice has no offset of its own to look on from.
            copies.no_picture = true;
            co_return copies;
        }
        if (*span)
            place_first_picture(copies, **span);
        copies.slices.push_back(std::move(last));
        copies.spans.push_back(*span);
        co_return copies;
    }
    double before_last = 0; // seconds of the slices before the one looked at
    double skipped = 0;
    for (PartSlice& slice : slices) {
        before_last = skipped;
        skipped += slice.duration;
        auto span = co_await locate_piece(tools, std::nullopt, slice);
        if (!span)
            co_return std::move(span).error();
        if (*span && starts_past_its_end(**span)) {
            log_info("{} shows no picture before {:.3f}: its slice is left out",
                     slice.file.filename().string(), (*span)->from);
            // Only slices missing before the first kept one delay the first picture. One left out
            // later shortens the video but leaves `late_secs` alone.
            if (copies.slices.empty())
                copies.late_secs += slice.duration;
            continue;
        }
        // Asked only for the first kept slice, so it has to run before the slice is pushed.
        if (copies.slices.empty() && *span)
            place_first_picture(copies, **span);
        copies.slices.push_back(std::move(slice));
        copies.spans.push_back(*span);
    }
    // No slice was kept, so none was moved out of `slices` and its last entry is still whole.
    if (copies.slices.empty()) {
        copies.no_picture = true;
        // The first picture comes after the last slice, in its file or none.
        const PartSlice& last = slices.back();
        auto key = co_await first_keyframe_from(tools, last.file, last.offset + last.duration);
        if (!key)
            co_return std::move(key).error();
        // Counted in seconds from the start of the range. With slices of 10 s and 5 s, the last at
        // offset 100, the search starts at 105; a keyframe at 108 gives 10 + (108 - 100) = 18.
        if (*key)
            copies.first_picture_after = before_last + (**key - last.offset);
    }
    co_return copies;
}

// Locates and cuts in one go, for callers that don't need to know beforehand how late or early the
// first picture is. A span without a picture is an error here, and nothing has been written by
// then.
Task<Result<PlacedVideo>> cut_from_parts(std::optional<TailSlice> tail, fs::path tools,
                                         std::vector<PartSlice> slices, fs::path out, fs::path work)
{
    auto copies = co_await locate_part_copies(tail, tools, std::move(slices));
    if (!copies)
        co_return std::move(copies).error();
    if (copies->no_picture)
        co_return box_text_error(kNoPictureInSpanText);
    co_return co_await cut_located_parts(std::move(tools), std::move(copies).value(),
                                         std::move(out), std::move(work));
}

Task<Result<PlacedVideo>> cut_located_parts(fs::path tools, PartCopies copies, fs::path out,
                                            fs::path work)
{
    // The MP4 is built at this name and renamed to `out` only once complete, so a run that fails
    // halfway leaves no partial video at `out`.
    const fs::path temp = path_with_suffix(out, ".part.mp4");
    const fs::path ffmpeg = ffmpeg_path(tools);
    const fs::path list = work / "pieces.txt";

    PieceRun run = co_await make_pieces(tools, std::move(copies), work, temp);
    Status done = std::move(run.status);
    if (done && !run.temp) {
        std::vector<std::string> args;
        // A lone piece at this point is the tail's, which only needs its container changed.
        // Several pieces are joined through a list file, and if that can't be written, `done`
        // turns into the failure and ffmpeg isn't started.
        if (run.made.size() == 1) {
            args = remux_to_mp4_args(run.made.front(), fs::path(kFd3Output));
        } else {
            auto write = [list, pieces = run.made] { return write_join_list(list, pieces); };
            done = co_await blocking(std::move(write));
            args = concat_join_args(list, fs::path(kFd3Output));
        }
        if (done) {
            CutProgress no_progress = [](double) {};
            auto joined =
                co_await run_ffmpeg_into_own(ffmpeg, std::move(args), no_progress, 0, temp);
            if (joined)
                run.temp = *joined;
            else
                done = std::move(joined).error();
        }
    }
    // The video is called made only as the file ffmpeg wrote, with a length, at `out`.
    auto finish = [made = run.made, list, temp, out, file = run.temp,
                   ran = done.ok()]() -> Result<PlacedVideo> {
        Result<PlacedVideo> placed = box_text_error("not made");
        // `ran` implies that `file` is set: `done` stays good only if make_pieces filled
        // `run.temp` or the join did.
        if (ran)
            placed = rename_own_video(temp, out, *file);
        for (const fs::path& p : made)
            remove_quietly(p);
        remove_quietly(list);
        // A failed rename leaves the temporary file where it was, so it is removed here.
        if (!placed)
            remove_quietly(temp);
        return placed;
    };
    Result<PlacedVideo> placed = co_await blocking(std::move(finish));
    if (!done)
        co_return std::move(done).error();
    co_return std::move(placed);
}

// Copies one slice to a TS file at `out`. A slice without a picture before its end isn't an error:
// the answer is a default SliceCopy and no file is made.
Task<Result<SliceCopy>> cut_slice_to_ts(fs::path tools, PartSlice slice, fs::path out)
{
    auto span = co_await locate_piece(tools, std::nullopt, slice);
    if (!span)
        co_return std::move(span).error();
    if (*span && starts_past_its_end(**span)) {
        log_info("{} shows no picture before {:.3f}: its slice holds no whole picture",
                 slice.file.filename().string(), (*span)->from);
        co_return SliceCopy{};
    }
    // Relative to the slice's start, and negative when the keyframe lies before it: with 30 asked
    // and a keyframe at 28 it is -2. Without a span it is taken as 0.
    const double first_picture = *span ? (*span)->from - (*span)->asked : 0;
    auto copied = co_await copy_piece(std::move(tools), std::nullopt, std::move(slice), *span,
                                      CopyInto::MpegTs, std::move(out));
    if (!copied)
        co_return std::move(copied).error();
    co_return SliceCopy{true, first_picture};
}

// Locating comes before reserving, so a span with no picture in it ends without a reserved name to
// clean up. From the reservation on, a failure in cut_into_stem goes through remove_cut_files.
Task<Result<fs::path>> cut_recording_range(std::optional<TailSlice> tail,
                                           std::vector<PartSlice> slices, fs::path tools,
                                           Settings settings, RecordingInfo source,
                                           RecordingPlace place, std::string kind, JobHandle job,
                                           double start, double end)
{
    if (slices.empty())
        co_return box_text_error("plain: Nothing has been recorded in that part yet.");
    // The recording's own path stands in until a name is reserved; the stem replaces it below.
    remember_job_path(job, place.base.string());
    auto located = co_await locate_part_copies(tail, tools, std::move(slices));
    if (!located)
        co_return std::move(located).error();
    if (located->no_picture) {
        // Named on the timeline the span was picked on, as the late note is.
        std::optional<double> first_picture;
        if (located->first_picture_after) {
            const double video_at = start + *located->first_picture_after;
            // Falls back to the video second when the record can't place it on the stream's clock.
            first_picture = video_to_stream_secs(source, video_at).value_or(video_at);
        }
        co_return box_formatted_error(no_picture_in_span_text(first_picture));
    }
    // The chat and sync points are timed from the cut's first picture. A cut that starts late
    // holds the span from it: named so, and told so.
    const double first_picture =
        std::clamp(start + located->late_secs - located->early_secs, 0.0, end);
    // A smaller delay leaves the label and the job's length as asked. The chat and sync points use
    // `first_picture` either way.
    const bool late = located->late_secs >= kLateStartSecs;
    if (late) {
        start = first_picture;
        set_job_secs(job, end - start);
    }

    auto stream_start = video_to_stream_secs(source, start);
    auto stream_end = video_to_stream_secs(source, end);
    // Both ends are shown on the stream's clock or neither is, so a label never mixes the two
    // clocks.
    const bool on_stream = stream_start && stream_end;
    const double shown_start = on_stream ? *stream_start : start;
    const std::string label = cut_label(kind, shown_start, on_stream ? *stream_end : end);
    std::optional<std::string> note;
    if (late)
        note = late_start_note(shown_start);
    // Named by the recording's own time, so its cuts sort with it.
    const UtcTime start_time = source.record_started_at;
    auto reserve = [settings, source, start_time, label] {
        return reserve_cut_output(settings, source.channel_display, source.platform, source.title,
                                  start_time, label);
    };
    auto reserved = co_await blocking(std::move(reserve));
    if (!reserved)
        co_return box_formatted_error(
            save_folder_error_text(settings.save_folder, reserved.error()));
    // Held until the job is over: the start-up sweep of another copy leaves the folder alone.
    const CutReservation reservation = std::move(reserved).value();
    const fs::path stem = reservation.stem;
    remember_job_path(job, stem.string());

    auto cut = co_await cut_into_stem(std::move(located).value(), tools, std::move(source),
                                      std::move(place), std::move(kind), job, first_picture, end,
                                      stem, reservation.folder.get(), settings.chat_subtitles);
    if (!cut) {
        // This also covers a failure after the video was put in place, such as chat that couldn't
        // be written. The folder's descriptor is still held by `reservation` at this point.
        co_await remove_cut_files(stem, reservation.folder.get());
        co_return std::move(cut).error();
    }
    const fs::path video = video_path_for(stem);
    // The job is finished before the work folder is swept, and the sweep's result is dropped, so
    // leftover pieces can't turn a saved cut into a failed one.
    finish_job(job, video.string(), *cut, std::move(note));
    auto sweep = [work = path_with_suffix(stem, ".parts"), fd = reservation.folder.get()] {
        (void)remove_held_folder(work, fd);
    };
    co_await blocking(std::move(sweep));
    co_return video;
}

// The in-memory counterpart of write_chat_slice: the kept lines are copied in their order with
// times unchanged, and no header is added.
std::vector<ChatLine> chat_lines_for_range(const RecordingInfo& source,
                                           const std::vector<ChatLine>& lines, double start,
                                           double end)
{
    std::vector<ChatLine> out;
    for (const ChatLine& line : lines) {
        if (kept_in_range(chat_line_kind(line), line_time(line), source, start, end))
            out.push_back(line);
    }
    return out;
}

// Writes the header and the kept lines to a temporary file and renames it to `out` at the end, so
// `out` never shows a half-written chat. Returns the number of messages alone; events, moderation
// and emotes lines are written but not counted. Each failure after the file is created removes it
// again.
Result<std::uint64_t> write_chat_slice(const fs::path& source_chat, const RecordingInfo& source,
                                       const chat::Header& header, double start, double end,
                                       const fs::path& out)
{
    const fs::path temp = path_with_suffix(out, ".part");
    auto created = create_fresh_stream(temp);
    if (!created)
        return std::move(created).error().context("creating the chat file");
    FileStream file = std::move(*created);
    const std::string head = serialize_chat_line(ChatLine{header}); // ends with its line feed
    bool write_ok = std::fwrite(head.data(), 1, head.size(), file.get()) == head.size();
    // Saved at once, since later calls may overwrite errno.
    int write_errno = write_ok ? 0 : errno;
    std::uint64_t messages = 0;
    // Kept lines go out byte for byte; a line that doesn't read is skipped.
    auto keep = [&](ChatLineInfo& line) {
        // After a failed write the scan still runs on, but nothing more is written and the first
        // error number is kept.
        if (!write_ok || line.reads != true || !line.kind)
            return;
        if (!kept_in_range(*line.kind, line.time, source, start, end))
            return;
        if (*line.kind == ChatLineKind::Msg)
            ++messages;
        write_ok =
            std::fwrite(line.text.data(), 1, line.text.size(), file.get()) == line.text.size() &&
            std::fputc('\n', file.get()) != EOF;
        if (!write_ok)
            write_errno = errno;
    };
    Result<ChatScanTotals> scanned = scan_chat_file(source_chat, true, keep);
    // Buffered bytes may reach the disk only at the close, so a full disk can first show here.
    // release() gives up ownership so that the stream isn't closed twice; after an earlier write
    // error the reset below closes it instead.
    if (write_ok && std::fclose(file.release()) != 0) {
        write_ok = false;
        write_errno = errno;
    }
    file.reset();
    // Looked at before the write result, so when both went wrong the reading error is the one
    // reported.
    if (!scanned) {
        remove_quietly(temp);
        return box_error_with_formatted_context("reading the recording's chat",
                                                std::move(scanned).error());
    }
    if (!write_ok) {
        remove_quietly(temp);
        return box_io_error_with_context("writing the chat file", write_errno);
    }
    if (::rename(temp.c_str(), out.c_str()) != 0) {
        const int e = errno;
        remove_quietly(temp);
        return box_io_error_with_context("renaming the chat file", e);
    }
    return messages;
}

// Gives the cut its own sync points, timed from its start. `points` must be in video order,
// because the search from the back stops at the first one at or before `start`.
std::vector<SyncPoint> sync_points_for_range(const std::vector<SyncPoint>& points, double start,
                                             double end)
{
    std::vector<SyncPoint> out;
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        if (it->video_secs <= start) {
            // That point is carried forward to second 0: one at video 40 with a start of 100 has
            // both its times moved on by 60 s. If either sum is refused by plus_millis, the cut
            // has no point at 0.
            const double d = start - it->video_secs;
            auto pdt = plus_millis(it->pdt, d);
            auto wall = plus_millis(it->wall, d);
            if (pdt && wall)
                out.push_back({0, *pdt, *wall});
            break;
        }
    }
    for (const SyncPoint& p : points) {
        // Strict at `start`, because a point exactly there was already taken by the loop above and
        // would appear twice. With a start of 100, a point at 130 lands at 30 with its times
        // unchanged.
        if (start < p.video_secs && p.video_secs < end)
            out.push_back({p.video_secs - start, p.pdt, p.wall});
    }
    return out;
}

} // namespace kavre
