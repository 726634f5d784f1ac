#include "cuts/archive_fill_plan.hpp"

#include "cuts/cut_names.hpp"
#include "cuts/stream_spans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kavre {

namespace {

// Rounding between chunk lengths and the sync points' dates.
constexpr double kFillJoinSlackSecs = 0.05;

// Where the video's stretch that ends at `video_end` stops on the stream's clock: read through
// the sync points of that stretch, which take the ad breaks its video leaves out into account.
std::optional<double> fill_stretch_end(const RecordingInfo& info, const StreamSpan& span,
                                       double video_end)
{
    const double probe = std::max(video_end - 0.01, span.video_from);
    auto at = video_to_stream_secs(info, probe);
    if (!at)
        return std::nullopt;
    return *at + (video_end - probe);
}

} // namespace

std::vector<FillHole> find_fill_holes(const RecordingInfo& info)
{
    std::vector<FillHole> holes;
    if (!info.stream_started_at || info.sync_points.empty() || info.buffer_minutes)
        return holes;
    for (const Part& part : info.parts) {
        if (part.left_out)
            return holes;
    }
    const std::vector<StreamSpan> spans = local_stream_spans(info, std::nullopt);
    if (spans.empty())
        return holes;
    const StreamSpan& first = spans.front();
    if (first.video_from <= kFillJoinSlackSecs && first.stream_from > kFillMinHoleSecs)
        holes.push_back({0, first.stream_from, 0});
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const StreamSpan& before = spans[i - 1];
        const StreamSpan& after = spans[i];
        const double before_end = before.video_from + (before.stream_to - before.stream_from);
        // The video holds the hole as something (a still picture): nothing to put in.
        if (std::fabs(after.video_from - before_end) > kFillJoinSlackSecs)
            continue;
        auto from = fill_stretch_end(info, before, after.video_from);
        if (!from || !std::isfinite(after.stream_from))
            continue;
        if (after.stream_from - *from > kFillMinHoleSecs)
            holes.push_back({*from, after.stream_from, after.video_from});
    }
    return holes;
}

} // namespace kavre
