#pragma once
// Where a running recording's video seconds lie in its part files. A part's file keeps the
// stream's own clock, so it holds every jump of that clock the capture met (a stall that skipped
// segments), while the recording's video leaves a jump longer than kVideoHeldJumpSecs out, as
// ffmpeg's copies of the file do. Past such a jump the file's clock runs that much ahead of the
// video's: a part is read in stretches, each at its own distance from the video. Pure: reads
// only the record it is given.

#include "cuts/frame_align.hpp"
#include "cuts/part_cut.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace kavre {

// One stretch of a part whose file runs with the recording's video.
struct PartStretch {
    std::size_t part = 0;  // index into the record's parts
    double video_from = 0; // the recording's video seconds
    double video_to = 0;
    // Where `video_from` lies in the part's file, in seconds after its first picture.
    double file_from = 0;
    // It begins where the stream resumed after a jump: its file holds other minutes just before.
    bool after_jump = false;

    bool operator==(const PartStretch&) const = default;
};

// The stretches of every part in video order: one from each part's start, and one from each
// jump its video leaves out (a gap strictly inside the part whose stream seconds exceed
// kVideoHeldJumpSecs). A part without video seconds still has its one, empty.
[[nodiscard]] std::vector<PartStretch> part_stretches(const RecordingInfo& info);

// The part file holding video second `video_at` and the offset into it (seconds after its first
// picture), from the stretch that holds it; a part's first stretch also takes a time up to
// 0.01 s before it. None when no part holds it.
[[nodiscard]] std::optional<LocalSource> part_file_at(const RecordingInfo& info,
                                                      const RecordingPlace& place, double video_at);

// The copies that make video seconds [start, end]: one slice of each stretch that overlaps the
// range by more than 0.05 s, its file the part as the recording's place holds it
// (RecordingPlace::part_path), in video order.
[[nodiscard]] std::vector<PartSlice> part_slices_for_range(const RecordingInfo& info,
                                                           const RecordingPlace& place,
                                                           double start, double end);

} // namespace kavre
