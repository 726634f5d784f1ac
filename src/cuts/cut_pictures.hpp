#pragma once
// Which pictures an exact cut keeps, and how it is laid out in pieces around them: the first
// picture and the one after the last, read from the packets near both ends of the range.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/save_cut.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace kavre {

// The pictures of a range, as times of the file's own timeline: from `first` (the first kept
// picture's time) up to `end` (the time of the first picture after the range, or where the last
// picture of the file stops showing).
struct CutPictures {
    double first = 0;
    double end = 0;
    bool operator==(const CutPictures&) const = default;
};

// A picture belongs to [start, end) when it begins within half a frame of a point of it: the
// first is the earliest at or after start − e, the range stops at the earliest at or after
// end − e. `near_start` and `near_end` are picture times read around either end (any order);
// when none of `near_end` reaches end − e, the file ends inside the range and its last picture
// shows for one frame. None when no picture lies in the range.
[[nodiscard]] std::optional<CutPictures> cut_pictures(const std::vector<double>& near_start,
                                                      const std::vector<double>& near_end,
                                                      double start, double end, double fps);

// The same out of the file: two short reads of packet times, nothing decoded. Fails only when
// ffprobe can't start.
[[nodiscard]] Task<Result<std::optional<CutPictures>>>
find_cut_pictures(std::filesystem::path tools, std::filesystem::path path, double start, double end,
                  double fps);

// The pictures of a range and, when asked, the keyframes an exact cut of it turns on.
struct CutLayout {
    std::optional<CutPictures> pictures;
    CutKeyframes keyframes;
};
// find_cut_pictures and, with `keyframes` and a picture in the range, find_cut_keyframes, giving
// what those give: the windows either reads first are read together (probe_packet_windows).
// Fails only when ffprobe can't start.
[[nodiscard]] Task<Result<CutLayout>> find_cut_layout(std::filesystem::path tools,
                                                      std::filesystem::path path, double start,
                                                      double end, double fps, bool keyframes);

// The pieces of an exact cut that keeps `pictures`, each a span [from, to) of picture times: the
// copied middle runs from K1 to K2 (a range end within half a frame of its keyframe moves onto
// it), the re-encoded head holds the pictures before K1, the tail those from K2 on. Without
// both keyframes, or with K2 not after K1, one re-encoded head holds every picture.
[[nodiscard]] ExactPlan plan_on_pictures(const CutKeyframes& keyframes, const CutPictures& pictures,
                                         double start, double end, double fps);

} // namespace kavre
