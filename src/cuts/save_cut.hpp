#pragma once
// Turns a local work file into a cut's finished video: fast by one stream copy, or exact to the
// frame (an H.264 source re-encodes only the partial groups of pictures at both ends; any other
// source is re-encoded whole). Writes "<target>.part.mp4" and renames it onto the target only
// when complete.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/own_video.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavre {

enum class CutMode { Fast, Exact };

struct PieceRange {
    double from = 0;
    double to = 0;
    bool operator==(const PieceRange&) const = default;
};

struct ExactPlan {
    std::optional<PieceRange> head;   // re-encoded
    std::optional<PieceRange> middle; // copied
    std::optional<PieceRange> tail;   // re-encoded
    bool operator==(const ExactPlan&) const = default;
};

struct SavedCut {
    bool reencoded = false; // never in fast mode
    // Where the cut starts, in seconds of the work file, when that is a quarter of a second or
    // more after the start asked for: the work file has no keyframe at or before it, and nothing
    // before its first keyframe can be shown, so the cut starts on that keyframe.
    std::optional<double> late_start;
    PlacedVideo video; // the video at the target's name, as it was found there
};

// Where a cut of a work file begins: its stream copy on `copy_from`, the keyframe at or before
// the start (the first one when none is; the start itself in a file without keyframes), and
// `late_start` as SavedCut has it.
struct CutStart {
    double copy_from = 0;
    std::optional<double> late_start;
    bool operator==(const CutStart&) const = default;
};

// The start of a cut of [start, end] (seconds of the work file). Fails with
// no_picture_in_span_text when the work file's first keyframe lies at or after the end and none
// lies before the start, naming that keyframe at `timeline_start` plus its time: the work file's
// 0 on the timeline the user picked the span on. Runs no ffmpeg; a Matroska work file's
// keyframes come from its cues.
[[nodiscard]] Task<Result<CutStart>> find_cut_start(std::filesystem::path tools,
                                                    std::filesystem::path work_file, double start,
                                                    double end, double timeline_start = 0);

// `start` and `end` are seconds of the work file; `progress` gets this cut's own fraction.
// find_cut_start, then save_cut_from: either mode fails with no_picture_in_span_text, running no
// ffmpeg, when the span holds no whole picture.
[[nodiscard]] Task<Result<SavedCut>> save_cut(std::filesystem::path tools,
                                              std::filesystem::path work_file,
                                              std::filesystem::path target, CutProgress progress,
                                              double start, double end, CutMode mode);
// The cut from a start find_cut_start gave for the same span.
[[nodiscard]] Task<Result<SavedCut>> save_cut_from(std::filesystem::path tools,
                                                   std::filesystem::path work_file,
                                                   std::filesystem::path target,
                                                   CutProgress progress, double start, double end,
                                                   CutMode mode, CutStart from);

// The pieces of an exact cut of [start, end] turning on K1 and K2: the head [start, K1] when K1
// lies more than half a frame after start, the copied middle [K1, K2], the tail [K2, end] when
// K2 lies more than half a frame before end; without both keyframes one re-encoded head.
[[nodiscard]] ExactPlan plan_from_keyframes(const CutKeyframes& keyframes, double start, double end,
                                            double fps);
// The same out of every keyframe time of the source.
[[nodiscard]] ExactPlan plan_exact_pieces(const std::vector<double>& keyframes, double start,
                                          double end, double fps);

// The re-encode rate in bits per second as text: the source's rate × 1.3 within 2 to 40 Mbit/s.
[[nodiscard]] std::string reencode_bit_rate(const Probe& probe);

// The frame rate of an exact cut when the packets gave none: the stream's r_frame_rate, else 30.
[[nodiscard]] FrameRate declared_frame_rate(const Probe& probe);

} // namespace kavre
