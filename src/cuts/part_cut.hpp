#pragma once
// Cutting a running recording's own files without re-encoding: pieces copied out of its part
// files (or out of one file joined from its rewind buffer) and joined into one MP4, the chat
// slice and the re-timed sync points, finished into a library recording.
//
// Every ffmpeg run reads only the files it is given ("-protocol_whitelist file"). Outputs are
// written under temporary names and renamed into place when complete.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "chat/chat_line.hpp"
#include "cuts/jobs.hpp"
#include "cuts/own_video.hpp"
#include "cuts/part_slice.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// One piece to copy: `duration` seconds from `offset` seconds into `file`. `clock_jumps` when
// the file's clock jumps where the recording's video runs on (part_stretches): its copy keeps
// the file's clock (CopySpan).
struct PartSlice {
    std::filesystem::path file;
    double offset = 0;
    double duration = 0;
    bool clock_jumps = false;

    bool operator==(const PartSlice&) const = default;
};

// One piece cut from the end of the last slice's file, for a file that is still growing:
// `take` seconds ending `back` seconds before the end the file has when ffmpeg opens it.
struct TailSlice {
    double take = 0;
    double back = 0;

    bool operator==(const TailSlice&) const = default;
};

// The pieces of a cut from parts, found before any is copied: the slices whose copy shows a
// picture of them, each with where its copy reads (none: from its offset, in a file without
// pictures), and where the cut's first picture lies against the start asked: `late_secs` after
// it (a part whose first keyframe comes later, slices left out), or `early_secs` before it (the
// copy starts on the keyframe at or before it).
// When no slice holds a picture, `no_picture` is set and `first_picture_after` says how far
// after the first slice's start the first picture comes, when the last slice's file shows one
// after that slice.
struct PartCopies {
    std::optional<TailSlice> tail;
    std::vector<PartSlice> slices;
    std::vector<std::optional<CopySpan>> spans; // one per slice
    double late_secs = 0;
    double early_secs = 0;
    bool no_picture = false;
    std::optional<double> first_picture_after;
};

// Finds where each slice's copy reads (with a tail, only the tail piece's, from the last slice's
// file). A slice whose file shows its first keyframe only at or after the slice's end holds no
// picture of it and is left out, its seconds counted as late when no slice before it is kept;
// when that leaves none, the copies say so (no_picture), and where the first picture is, looked
// for in the last slice's file up to its end. No slices give no pieces. Fails only when ffprobe
// can't start.
[[nodiscard]] Task<Result<PartCopies>> locate_part_copies(std::optional<TailSlice> tail,
                                                          std::filesystem::path tools,
                                                          std::vector<PartSlice> slices);

// Copies one piece per located slice (or only the tail piece) into `work` as MPEG-TS and joins
// them into `out` through "<out>.part.mp4". A single piece without a tail is copied straight
// into the temporary MP4. Each piece starts on the keyframe at or before its start, its sound
// with its first picture, and keeps its end (locate_copy). The pieces and the join list are
// deleted in every case, the temporary output on failure. No piece to make: "nothing recorded
// in that range". The video as it was found at `out`.
[[nodiscard]] Task<Result<PlacedVideo>> cut_located_parts(std::filesystem::path tools,
                                                          PartCopies copies,
                                                          std::filesystem::path out,
                                                          std::filesystem::path work);

// locate_part_copies, then cut_located_parts; kNoPictureInSpanText when no slice holds a picture.
[[nodiscard]] Task<Result<PlacedVideo>> cut_from_parts(std::optional<TailSlice> tail,
                                                       std::filesystem::path tools,
                                                       std::vector<PartSlice> slices,
                                                       std::filesystem::path out,
                                                       std::filesystem::path work);

// What a slice's copy holds: no whole picture (nothing was written), or pictures from
// `first_picture` seconds after the slice's offset on (below 0: a keyframe before it).
struct SliceCopy {
    bool pictures = false;
    double first_picture = 0;
    bool operator==(const SliceCopy&) const = default;
};

// One slice copied into `out` as MPEG-TS, as each piece of a join above is: from the keyframe
// at or before its offset, or from its file's first keyframe when that comes later. A slice
// that holds no whole picture by that rule (starts_past_its_end) is not copied.
[[nodiscard]] Task<Result<SliceCopy>> cut_slice_to_ts(std::filesystem::path tools, PartSlice slice,
                                                      std::filesystem::path out);

// The live cut's worker once the slices are known: locates the pieces, reserves the output stem
// (label `kind` and the span the cut holds, on the stream's clock, or in video seconds when it
// can't be placed), cuts, writes the chat slice from "<base>.chat.jsonl" when there is one (opened
// in the save folder `place` holds, whatever stands at its name; messages name `place.base`),
// moves the sync points onto the cut's own timeline, finishes the output and the job. `start` and
// `end` are video seconds of `source`. The chat and sync points are timed from the cut's first
// picture, wherever the copy finds it. A cut whose first picture comes kLateStartSecs or more
// after `start` holds the span from that picture on: its name follows it too and its job's note
// says so. On failure nothing of the cut is left and the job is the caller's to fail; no slice at
// all is "plain: Nothing has been recorded in that part yet.", a span without a picture
// no_picture_in_span_text, naming where the first picture is (on the stream's clock when the span
// can be placed on it) when the part shows one.
[[nodiscard]] Task<Result<std::filesystem::path>>
cut_recording_range(std::optional<TailSlice> tail, std::vector<PartSlice> slices,
                    std::filesystem::path tools, Settings settings, RecordingInfo source,
                    RecordingPlace place, std::string kind, JobHandle job, double start,
                    double end);

// The chat lines of [start, end] in video seconds (both ends included), unchanged: header,
// connected and disconnected lines dropped, emote lines always kept, message, event and
// moderation lines kept when their time maps into the range.
[[nodiscard]] std::vector<ChatLine> chat_lines_for_range(const RecordingInfo& source,
                                                         const std::vector<ChatLine>& lines,
                                                         double start, double end);

// Streams the source chat file into `out` (through "<out>.part"): `header` first, then the
// lines chat_lines_for_range keeps, copied byte for byte; lines that don't read are skipped.
// Gives the number of message lines written. Fails, leaving nothing at `out`, when the source
// can't be read or the output can't be written. Blocks.
[[nodiscard]] Result<std::uint64_t> write_chat_slice(const std::filesystem::path& source_chat,
                                                     const RecordingInfo& source,
                                                     const chat::Header& header, double start,
                                                     double end, const std::filesystem::path& out);

// The sync points of a cut starting at video second `start`: the last point at or before it
// moved to 0, then those strictly inside (start, end) shifted by -start.
[[nodiscard]] std::vector<SyncPoint> sync_points_for_range(const std::vector<SyncPoint>& points,
                                                           double start, double end);

} // namespace kavre
