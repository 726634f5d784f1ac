#pragma once
// How an exact cut with a copied middle is joined in one read: the list that lays the edges and
// the work file on one clock, and the packet filter that keeps only the middle of the work
// file's pictures.

#include "app/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace kavre {

// Where the pieces lie, as times of the work file's timeline.
struct CopyJoinTimes {
    double origin = 0;                // 0 on the cut's clock: the start or the first picture
    std::optional<double> head_first; // the re-encoded head's first picture, when there is one
    double k1 = 0;                    // the copied middle's first picture
    double k2 = 0;                    // the first picture after the middle
    bool tail = false;                // a re-encoded tail begins at K2
    double end = 0;                   // where reading the work file stops (the range's end)
    double frame = 0;                 // one frame, in seconds
};

// The join list: the head, the work file from the head's first picture (or from the origin) to
// `end`, and the tail. With a head, the list begins with the work file entered at no length: the
// concat demuxer takes its streams (every sound stream among them) from the first entry, and a
// head holds only pictures. The paths are checked as write_ffconcat_entries checks them.
[[nodiscard]] Result<std::string> exact_copy_list(const std::filesystem::path& work,
                                                  const std::optional<std::filesystem::path>& head,
                                                  const std::optional<std::filesystem::path>& tail,
                                                  const CopyJoinTimes& times);

// The join's packet filter of the pictures: it keeps the head's, the work file's from K1 up to
// K2 and the tail's, and drops the rest of what the work file's entry reads (the group before
// K1, everything from K2 on) and the few packets its empty first entry hands on.
[[nodiscard]] std::string exact_copy_picture_filter(const CopyJoinTimes& times);

} // namespace kavre
