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

std::string fill_length_text(double secs)
{
    const long total = std::isfinite(secs) && secs > 0 ? std::lround(secs) : 0;
    const long h = total / 3600;
    const long m = total / 60 % 60;
    const long s = total % 60;
    if (h > 0)
        return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", m, s);
}

std::string archive_fill_card_text(const std::vector<ArchiveFilledSpan>& spans)
{
    std::vector<std::string> items;
    for (const ArchiveFilledSpan& span : spans) {
        const std::string where =
            span.video_secs < 0.5 ? std::string("the start") : format_clock(span.video_secs);
        items.push_back(fmt::format("{} at {}", fill_length_text(span.secs), where));
    }
    if (items.empty())
        return {};
    std::string text = items.front();
    for (std::size_t i = 1; i < items.size(); ++i)
        text += (i + 1 == items.size() ? " and " : ", ") + items[i];
    return text + " filled from the archive";
}

} // namespace kavre
