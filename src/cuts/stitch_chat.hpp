#pragma once
// The chat of a stitched cut: the recording's chat lines of each held piece, copied byte for
// byte in one streaming pass per piece, and the sync points moved onto the cut's own video.

#include "app/error.hpp"
#include "chat/chat_line.hpp"
#include "library/recording_info.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kavre {

// One held piece of the output: where it starts in the output, where in the recording's video,
// and its length (seconds).
struct LocalRange {
    double output_start = 0;
    double video_from = 0;
    double duration = 0;
};

// Writes `header` and then, range by range, the recording's lines that belong to it: emote
// lines always, message, event and moderation lines whose time maps into the range (ends
// included); lines that don't read are skipped. Written through "<out>.part" and renamed into
// place. Gives the number of message lines. The whole file is never held. Blocks.
[[nodiscard]] Result<std::uint64_t> write_range_chat(const std::filesystem::path& source,
                                                     const RecordingInfo& info,
                                                     const std::vector<LocalRange>& ranges,
                                                     const std::filesystem::path& out,
                                                     const chat::Header& header);

// For each range, the recording's sync points of [video_from, video_from + duration] as a cut
// starting at video_from sees them, moved on by the range's output_start.
[[nodiscard]] std::vector<SyncPoint> sync_points_for_ranges(const std::vector<SyncPoint>& points,
                                                            const std::vector<LocalRange>& ranges);

} // namespace kavre
