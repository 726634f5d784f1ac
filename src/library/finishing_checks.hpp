#pragma once
// What finishing asks of the video it made before the parts may go, and how its failures read:
// each failure has its technical text (the error, the log) and a plain one for the recording's
// card, which names no path and no error code.

#include "app/error.hpp"
#include "library/finishing_tally.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kavre {

// A finishing failure in both its forms.
struct FinishFailure {
    std::string why;   // lower case, technical: the head of the error
    std::string plain; // complete sentences for the user
};

// The slack of a length against what was recorded: the recorded seconds come from the chunks'
// durations, which a probe of the joined file reads a little differently (and a crash cuts the
// last part short), so a length may fall short by 3% or 10 s, whichever is more.
inline constexpr double kRecordedShare = 0.97;
inline constexpr double kRecordedSlackSecs = 10;
// Whether `length` falls short of `reference` by more than both 100% - `share` and `slack`
// seconds. A reference of 0 or less asks nothing.
[[nodiscard]] bool falls_short(double length, double reference, double share, double slack);

// Judges the probed video against what went into it: none when it may stand in for its parts.
// It needs a length that reaches `recorded_secs` (0 when unknown) and, with `parts` (what a demux
// of the parts counted), every picture the parts hold, by the count in the video's index, then
// pictures of the parts' codec and size (another video of the same length and pictures is no
// video of the parts); parts of sound alone make a video of sound alone. The pictures are never
// held against the video's own length: where a source's sound outruns its pictures, the parts
// hold no more pictures than that. Without `parts` (none are left) a video is judged by itself:
// its pictures, when it has any, must run as long as the recording, within the slack of a length.
[[nodiscard]] std::optional<FinishFailure>
judge_finished_video(const VideoCheck& check, double recorded_secs,
                     const std::optional<PartsPictures>& parts);

// The plain sentence of a failed ffmpeg run or of a file step around it (the list of parts, the
// rename into place): what went wrong in words, never the system's text.
[[nodiscard]] std::string plain_join_failure(const AppError& error);
[[nodiscard]] std::string plain_rename_failure(const AppError& error);
// The plain sentence when the parts couldn't be counted, so no video can be judged against them.
[[nodiscard]] std::string plain_count_failure();
// The plain sentence when the finished video couldn't be flushed to the disk.
[[nodiscard]] std::string plain_flush_failure(const AppError& error);

} // namespace kavre
