/*
 * Lays the recording's video seconds over its part files. part_stretches does the work: it splits
 * each part at the long jumps in its clock, so that within one stretch a file offset is the video
 * time plus a fixed distance. part_file_at and part_slices_for_range build those stretches afresh
 * on each call and only add that distance.
 */
#include "cuts/part_clock.hpp"

#include "library/names.hpp"
#include "library/timeline_fill.hpp"

#include <algorithm>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A slice this short or shorter is rounding between the chunks' lengths, not video.
constexpr double kMinSliceSecs = 0.05;
// How far before a part's start a time still counts as in it.
constexpr double kPartStartSlack = 0.01;

// Whether part `index` has a stretch after a jump.
bool part_jumps(const std::vector<PartStretch>& stretches, std::size_t index)
{
    return std::any_of(stretches.begin(), stretches.end(),
                       [&](const PartStretch& s) { return s.part == index && s.after_jump; });
}

} // namespace

std::vector<PartStretch> part_stretches(const RecordingInfo& info)
{
    std::vector<PartStretch> stretches;
    for (std::size_t i = 0; i < info.parts.size(); ++i) {
        const Part& part = info.parts[i];
        const double begin = part.video_offset_secs;
        const double end = begin + part.video_secs;
        PartStretch stretch{i, begin, end, 0, false};
        // Gaps are in video order; a reconnect's lies on a part's start, never inside it.
        for (const Gap& gap : info.gaps) {
            if (!(gap.video_secs > begin && gap.video_secs < end) || !gap.stream_secs ||
                !(*gap.stream_secs > kVideoHeldJumpSecs))
                continue;
            // Suppose a part starts at video 100 and a 30 s jump, long enough to count, lies at
            // video 160: the first stretch ends 60 s into the file, and the next starts at video
            // 160 but 90 s into the file.
            const double file_to = stretch.file_from + (gap.video_secs - stretch.video_from);
            stretch.video_to = gap.video_secs;
            stretches.push_back(stretch);
            stretch = PartStretch{i, gap.video_secs, end, file_to + *gap.stream_secs, true};
        }
        stretches.push_back(stretch);
    }
    return stretches;
}

std::optional<LocalSource> part_file_at(const RecordingInfo& info, const RecordingPlace& place,
                                        double video_at)
{
    const std::vector<PartStretch> stretches = part_stretches(info);
    for (const PartStretch& s : stretches) {
        // The slack catches a time rounded to just below a part's start; the offset answered can
        // then be as low as -0.01.
        const double slack = s.after_jump ? 0.0 : kPartStartSlack;
        if (s.video_from - slack <= video_at && video_at < s.video_to)
            return LocalSource{place.part_path(info.parts[s.part]),
                               s.file_from + (video_at - s.video_from),
                               part_jumps(stretches, s.part)};
    }
    return std::nullopt;
}

std::vector<PartSlice> part_slices_for_range(const RecordingInfo& info, const RecordingPlace& place,
                                             double start, double end)
{
    std::vector<PartSlice> slices;
    const std::vector<PartStretch> stretches = part_stretches(info);
    for (const PartStretch& s : stretches) {
        const double from = std::max(start, s.video_from);
        const double to = std::min(end, s.video_to);
        // A range whose end lies before its start gives negative lengths here, so it yields no
        // slices.
        if (to - from > kMinSliceSecs)
            slices.push_back({place.part_path(info.parts[s.part]),
                              s.file_from + (from - s.video_from), to - from,
                              part_jumps(stretches, s.part)});
    }
    return slices;
}

} // namespace kavre
