#pragma once
// What finishing asks of the video it made before the parts may go, and how its failures read:
// each failure has its technical text (the error, the log) and a plain one for the recording's
// card, which names no path and no error code.

#include "app/error.hpp"
#include "finishing/finishing_tally.hpp"
#include "os/spawn.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// One part as its copy carried it into the video.
struct CarriedPart {
    std::filesystem::path path; // its name, "<base>.parts/part001.ts": for messages and the record
    PartTally tally;
    // The streams the copy carried, by index; none: every picture and sound stream.
    std::optional<std::vector<std::size_t>> streams;
    // Sound frames the copy's AAC conversion refused (too broken to convert), as ffmpeg reported.
    std::uint64_t refused_sound = 0;
    // Why the copy left the part's sound out (the AAC conversion refused every frame of it).
    std::optional<std::string> sound_left_out = std::nullopt;
    // Why a stream of the copy was converted to the recording's format. The tally's converted
    // streams then tell what the conversion made: its codec, rate and channels, and its frames.
    std::optional<std::string> converted = std::nullopt;
    // How the program reads it ("/proc/self/fd/<n>", finishing_parts_folder.hpp), and the
    // descriptor that path goes through, held while the part is; empty: `path`.
    std::filesystem::path reach = {};
    std::shared_ptr<const os::UniqueFd> file = nullptr;

    [[nodiscard]] const std::filesystem::path& read_at() const
    {
        return reach.empty() ? path : reach;
    }
    [[nodiscard]] bool carries(const TalliedStream& stream) const;
    [[nodiscard]] bool carries_pictures() const;
    [[nodiscard]] bool carries_sound() const;
};

// What the carried parts hold together, for the check of the finished video.
struct PartsHold {
    // The pictures a copy keeps: from each picture stream's first keyframe where `heads_read`,
    // otherwise every picture read (a bound the video needn't reach when it falls short only by
    // pictures before a keyframe).
    std::uint64_t pictures = 0;
    bool heads_read = true;
    std::uint64_t sound = 0; // every sound frame, less those the AAC conversion refused
    // The first carried picture stream, which the joined video's picture stream takes its codec
    // and size from; none when the parts hold sound alone.
    std::optional<PictureFormat> format;
};
[[nodiscard]] PartsHold parts_hold(const std::vector<CarriedPart>& parts);

// A finishing failure in both its forms.
struct FinishFailure {
    std::string why;   // lower case, technical: the head of the error
    std::string plain; // complete sentences for the user
    // What the video is, as far as the check goes: one that doesn't hold everything asked of it,
    // or one that can't be read.
    enum Kind { Partial, Unreadable } kind = Partial;
};

// The slack of a length against what was recorded: the recorded seconds come from the chunks'
// durations, which a probe of the joined file reads a little differently (and a crash cuts the
// last part short), so a length may fall short by 3% or 10 s, whichever is more.
inline constexpr double kRecordedShare = 0.97;
inline constexpr double kRecordedSlackSecs = 10;
// Whether `length` falls short of `reference` by more than both 100% - `share` and `slack`
// seconds. A reference of 0 or less asks nothing.
[[nodiscard]] bool falls_short(double length, double reference, double share, double slack);

// Judges the video against what went into it: none when it may stand in for its parts. It needs
// a length that reaches `recorded_secs` (0 when unknown) and, with `parts` (what a demux of the
// parts counted), every picture and every sound frame the parts hold, by the counts in the
// video's index, then pictures of the parts' codec and size (another video of the same length and
// pictures is no video of the parts); parts of sound alone make a video of sound alone. The
// pictures are never held against the video's own length: where a source's sound outruns its
// pictures, the parts hold no more pictures than that. Without `parts` (none are left) a video is
// judged by itself: its pictures, when it has any, must run as long as the recording, within the
// slack of a length.
[[nodiscard]] std::optional<FinishFailure>
judge_finished_video(const VideoCheck& check, double recorded_secs,
                     const std::optional<PartsHold>& parts);

// What the video file at `video` shows of itself, read from its own index (tools/mp4_index.hpp):
// its length (the movie header's, as ffprobe reports it), its picture tracks' codec, size, count
// and end, its sound frames, and whether its boxes run to its last byte. A file that isn't a
// regular file or holds no index gives an empty check. Blocks.
[[nodiscard]] VideoCheck check_video_file(const std::filesystem::path& video);

// The plain sentence of a failed ffmpeg run or of a file step around it (the list of parts, the
// rename into place): what went wrong in words, never the system's text; a failure that carries
// its own sentence for the user (ErrorKind::Sentence, a part's conversion) says that one.
[[nodiscard]] std::string plain_join_failure(const AppError& error);
[[nodiscard]] std::string plain_rename_failure(const AppError& error);
// The plain sentence when the parts couldn't be counted, so no video can be judged against them:
// the parts aren't blamed where a time limit ended the count (kTimedOutPlain) or its program
// couldn't start.
[[nodiscard]] std::string plain_count_failure(const AppError& error);
// The plain sentence of a finish a time limit ended: a step made no progress, which is the
// machine's doing, not the parts'.
inline constexpr std::string_view kTimedOutPlain =
    "A step of turning it into an MP4 made no progress for too long, so Kavre stopped it: the "
    "computer was stuck or too busy. The recorded parts aren't at fault, and nothing recorded is "
    "lost.";
// The plain sentence when the finished video couldn't be flushed to the disk.
[[nodiscard]] std::string plain_flush_failure(const AppError& error);

} // namespace kavre
