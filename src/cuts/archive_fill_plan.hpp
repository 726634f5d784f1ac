#pragma once
// Which holes of a finished Twitch or Kick recording the site's archive could fill, and how the
// card says what was filled. Pure: reads only the record it is given.

#include "library/recording_info.hpp"

#include <string>
#include <vector>

namespace kavre {

// A hole shorter than this is the ordinary delay of a capture's start or reconnect: not filled.
inline constexpr double kFillMinHoleSecs = 3.0;

// One hole of the finished video: stream seconds [stream_from, stream_to] that the recording
// never received, which belong at `video_at` of its video (the first picture after the hole).
struct FillHole {
    double stream_from = 0;
    double stream_to = 0;
    double video_at = 0;

    bool operator==(const FillHole&) const = default;
};

// The holes in video order: the stream's start before the first picture, and each outage
// between two stretches the video joins end to end, when longer than kFillMinHoleSecs. None
// without the stream's start or sync points, for a recording with a rewind buffer, and for one
// whose video leaves a part out (its video positions are no longer the parts'). A stretch that
// overlaps the one before on the stream's clock (another broadcast) makes no hole.
[[nodiscard]] std::vector<FillHole> find_fill_holes(const RecordingInfo& info);

} // namespace kavre
