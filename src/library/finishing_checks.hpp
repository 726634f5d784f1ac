#pragma once
// What finishing asks of the video it made before the parts may go, and how its failures read:
// each failure has its technical text (the error, the log) and a plain one for the recording's
// card, which names no path and no error code.

#include "app/error.hpp"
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
// It needs a length that reaches `recorded_secs` (0 when unknown) and, unless the parts hold no
// pictures at all (a source of sound alone; `parts_have_pictures` is read only when the video has
// no picture stream), pictures: every one of the `part_pictures` the runs copied from the parts,
// by the count in the video's index. The pictures are never held against the video's own length:
// where a source's sound outruns its pictures, the parts hold no more pictures than that. Without
// a count of the parts' pictures they must at least run as long as the recording, within the
// slack of a length.
[[nodiscard]] std::optional<FinishFailure>
judge_finished_video(const VideoCheck& check, double recorded_secs, bool parts_have_pictures,
                     std::optional<std::uint64_t> part_pictures = std::nullopt);

// The plain sentence of a failed ffmpeg run or of a file step around it (the list of parts, the
// rename into place): what went wrong in words, never the system's text.
[[nodiscard]] std::string plain_join_failure(const AppError& error);
[[nodiscard]] std::string plain_rename_failure(const AppError& error);

} // namespace kavre
