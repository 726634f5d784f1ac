#pragma once
// Which stretches of its stream a running recording holds, on the stream's clock, and how a
// wanted range splits into held and missing pieces. Pure: reads only what it is given.

#include "library/recording_info.hpp"

#include <optional>
#include <vector>

namespace kavre {

// One stretch the recording holds. `stream_to` is `stream_from` plus the stretch's length in
// recorded video; `video_from` is where it starts in the recording's video (its parts joined).
struct StreamSpan {
    double stream_from = 0;
    double stream_to = 0;
    double video_from = 0;

    bool operator==(const StreamSpan&) const = default;
};

// One piece of a wanted range, in seconds on the stream's clock; `local` when the recording
// holds it.
struct RangePiece {
    double from = 0;
    double to = 0;
    bool local = false;

    bool operator==(const RangePiece&) const = default;
};

// The held stretches in video order: each part's, split where its video leaves out a jump of
// the stream's clock (part_stretches), since the skipped stream time was never recorded. With a
// rewind buffer (`buffer_minutes` set) and a known `buffer_reach` (seconds), video older than
// the buffer's reach counts as let go. Stretches under half a second, and those that can't be
// placed on the stream's clock, are left out.
[[nodiscard]] std::vector<StreamSpan> local_stream_spans(const RecordingInfo& info,
                                                         std::optional<double> buffer_reach);

// [start, end] as held and missing pieces in order. Holes of 0.05 s or less between the spans
// count as neither, and an uncovered tail of 0.05 s or less is dropped.
[[nodiscard]] std::vector<RangePiece> split_range_by_spans(double start, double end,
                                                           const std::vector<StreamSpan>& spans);

} // namespace kavre
