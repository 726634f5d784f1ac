#include "cuts/stream_spans.hpp"

#include "cuts/part_clock.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace kavre {

namespace {

// Shorter stretches are not worth a piece of their own.
constexpr double kMinSpanSecs = 0.5;
// Holes and tails up to this size are rounding between chunk lengths and stream dates.
constexpr double kHoleSlackSecs = 0.05;

} // namespace

std::vector<StreamSpan> local_stream_spans(const RecordingInfo& info,
                                           std::optional<double> buffer_reach)
{
    double floor = 0;
    if (info.buffer_minutes && buffer_reach && std::isfinite(*buffer_reach))
        floor = std::max(total_video_secs(info.parts) - *buffer_reach, 0.0);

    std::vector<StreamSpan> spans;
    // A part's stretches, not the part: the stream time its video leaves out at a jump of the
    // stream's clock was never recorded.
    for (const PartStretch& stretch : part_stretches(info)) {
        double begin = std::max(stretch.video_from, floor);
        double length = stretch.video_to - begin;
        if (!(length >= kMinSpanSecs))
            continue;
        auto s = video_to_stream_secs(info, begin);
        if (!s)
            continue;
        spans.push_back({*s, *s + length, begin});
    }
    return spans;
}

std::vector<RangePiece> split_range_by_spans(double start, double end,
                                             const std::vector<StreamSpan>& spans)
{
    std::vector<StreamSpan> sorted = spans;
    std::stable_sort(sorted.begin(), sorted.end(), [](const StreamSpan& a, const StreamSpan& b) {
        // IEEE 754 total order: NaNs sort to the ends instead of breaking the ordering.
        return std::strong_order(a.stream_from, b.stream_from) < 0;
    });

    std::vector<RangePiece> pieces;
    double cursor = start;
    for (const StreamSpan& span : sorted) {
        const double f = span.stream_from;
        const double g = span.stream_to;
        if (f >= end || cursor >= g)
            continue;
        if (f > cursor + kHoleSlackSecs)
            pieces.push_back({cursor, std::min(f, end), false});
        pieces.push_back({std::max(f, cursor), std::min(g, end), true});
        cursor = std::min(g, end);
        if (cursor >= end)
            break;
    }
    if (end - cursor > kHoleSlackSecs)
        pieces.push_back({cursor, end, false});
    return pieces;
}

} // namespace kavre
