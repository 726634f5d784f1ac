/*
 * Makes a single piece of a cut as a file for the join, either from what the recording holds or
 * from the site's archive. Both makers turn the piece's stream time into an offset within a source
 * file, copy that slice with `cut_slice_to_ts`, fold the result in through `take_copy`, then probe
 * the finished piece. A failure to find, fetch or copy goes into the outcome's `status` and ends
 * the work early. A copy that succeeds but holds no picture keeps its status and skips the probe.
 */
#include "cuts/stitch_pieces.hpp"

#include "cuts/cut_names.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/part_cut.hpp"
#include "cuts/window_fetch.hpp"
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

// One probe gives the piece's length and its picture format.
Task<void> measure_piece(PieceOutcome& out, fs::path tools, fs::path piece_file)
{
    // A failed probe leaves `length` and `format` unset and doesn't touch `status`, so the piece
    // itself still counts as made.
    auto probe = co_await probe_media(std::move(tools), std::move(piece_file));
    if (!probe)
        co_return;
    if (probe->format.duration)
        out.length = read_decimal(*probe->format.duration);
    out.format = piece_format(*probe);
}

// Folds a piece's copy into its outcome; whether there is a piece file to measure.
bool take_copy(PieceOutcome& out, Result<SliceCopy> copied)
{
    // On an error `pictures` keeps its default of true, so `status` has to be looked at before it.
    if (!copied) {
        out.status = std::move(copied).error();
        return false;
    }
    out.pictures = copied->pictures;
    out.first_picture = copied->first_picture;
    return copied->pictures;
}

} // namespace

Task<Result<LocalSource>> local_source_at(std::optional<BufferSource> buffer, RecordingInfo info,
                                          RecordingPlace place, double video_at, fs::path work)
{
    // With a buffer starting at 600, video time 610 is offset 10; a time just before the buffer,
    // such as 599.9, is held at 0 instead of going negative.
    if (buffer)
        co_return LocalSource{buffer->file, std::max(video_at - buffer->start, 0.0)};
    auto find = [info = std::move(info), place, video_at, work] {
        return buffer_piece_for_range(info, place, video_at, work);
    };
    co_return co_await blocking(std::move(find));
}

Task<PieceOutcome> make_held_piece(std::optional<BufferSource> buffer,
                                   std::vector<StreamSpan> spans, RangePiece piece,
                                   fs::path piece_file, fs::path tools, RecordingInfo info,
                                   RecordingPlace place, fs::path work)
{
    PieceOutcome out;
    // The 0.01 s of slack lets a piece starting at 99.995 match a span from 100. The end is
    // exclusive, so a piece that starts where a span ends belongs to the next one.
    auto span = std::find_if(spans.begin(), spans.end(), [&](const StreamSpan& s) {
        return s.stream_from - 0.01 <= piece.from && piece.from < s.stream_to;
    });
    if (span == spans.end()) {
        out.status = box_formatted_error(fmt::format("no recording at {}", piece.from));
        co_return out;
    }
    // With a span at stream time 100 whose video begins at 40, a piece from 130 lies at video time
    // 70.
    const double video_at = piece.from - span->stream_from + span->video_from;
    auto local =
        co_await local_source_at(std::move(buffer), std::move(info), place, video_at, work);
    if (!local) {
        out.status = std::move(local).error();
        co_return out;
    }
    PartSlice slice{local->path, local->offset, piece.to - piece.from, local->clock_jumps};
    auto copied = co_await cut_slice_to_ts(tools, std::move(slice), piece_file);
    if (!take_copy(out, std::move(copied)))
        co_return out;
    // The copy may start on an earlier keyframe: with `first_picture` at -1.5, a piece asked for
    // at 70 really begins at 68.5.
    out.video_at = video_at + out.first_picture;
    co_await measure_piece(out, std::move(tools), std::move(piece_file));
    co_return out;
}

Task<PieceOutcome> make_archive_piece(std::optional<MediaSource> media, double offset,
                                      RangePiece piece, std::size_t index, fs::path piece_file,
                                      fs::path tools, fs::path work)
{
    PieceOutcome out;
    if (!media) {
        out.status = box_text_error("plain: That part can't be reached.");
        co_return out;
    }
    // The index keeps the fetches of different pieces apart when they share a work folder.
    const fs::path fetch_file = work / fmt::format("archive{}.mkv", index);
    // Stream time becomes archive time. With an offset of 60, a piece from 50 to 70 gives -10 to
    // 10; it is fetched as 0 to 10, with a note about the missing beginning.
    const double a = piece.from - offset;
    const double b = piece.to - offset;
    if (a < 0)
        out.notes.push_back(fmt::format("The archive starts at {}.", format_clock(offset)));
    const double from = std::max(a, 0.0);
    // A piece wholly before the archive, say -30 to -10, still asks for the window 0 to 0.1, so
    // the end stays past the start.
    const double to = std::max(b, 0.1);
    CutProgress fetch_progress;
    auto fetched = co_await fetch_window(tools, std::move(*media), fetch_file,
                                         std::move(fetch_progress), from, to);
    if (!fetched) {
        out.status = std::move(fetched).error();
        co_return out;
    }
    out.muted = fetched->muted_secs;
    // The fetched file counts from its own window start: for 125 to 140 in a window from 120, the
    // trim runs from 5 to 20. `start` is negative when a directly fetched video has its first
    // keyframe after `from`.
    const double t0 = fetched->window_start;
    const double start = from - t0;
    const double end = to - t0;
    // Trimmed by stream copy from the keyframe at or before the start, straight into the
    // join's format, as a held piece is.
    PartSlice trim{fetch_file, start, end - start};
    auto copied = co_await cut_slice_to_ts(tools, std::move(trim), piece_file);
    if (!copied) {
        out.status = std::move(copied).error();
        co_return out;
    }
    // The fetched window has served its purpose once the trim succeeds. A failed removal is
    // ignored, as the piece is already made.
    auto remove = [fetch_file] {
        std::error_code ignored;
        fs::remove(fetch_file, ignored);
    };
    co_await blocking(std::move(remove));
    // Errors have returned above, so false here means the copy held no picture and there is
    // nothing to probe.
    if (take_copy(out, std::move(copied)))
        co_await measure_piece(out, std::move(tools), std::move(piece_file));
    co_return out;
}

} // namespace kavre
