#pragma once
// One capture attempt: streamlink run once through the wrapper for one part of a recording,
// into the part file or, with a rewind buffer, through an ffmpeg segmenter (the chunk writer)
// into the part's buffer folder. Its output becomes the recording's timeline; every 3 s the
// part's size, the buffer upkeep, the free-space watch and a save of the information file run;
// the recording's stop signal and a full disk end it with "stop" and, 10 s later, by force.

#include "app/async.hpp"
#include "recorder/chunk_events.hpp"
#include "recorder/recording_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// Below this many free bytes an attempt stops by itself.
inline constexpr std::uint64_t kMinCaptureFreeBytes = 500'000'000;

struct CaptureResult {
    // None when the attempt was told to stop (the stop signal, or the free-space watch);
    // otherwise streamlink's last error line (addresses redacted), an early failure
    // ("error: ..."), or "stream_ended".
    std::optional<std::string> end_text;
    bool disk_full = false;  // the free-space watch stopped it
    bool hook_error = false; // the wrapper reported "hook_error": chunk reports may be missing
    std::optional<LastChunk> last_chunk; // the recording's last regular chunk, carried on
};

// "best" and "worst" as they are, a text with a comma as it is, anything else q as "q,best".
[[nodiscard]] std::string streamlink_quality_arg(std::string_view quality);
// streamlink reads an argument starting with "@" as a file of arguments, and white space or
// control characters would make more than one; such an argument is not passed.
[[nodiscard]] bool quality_arg_is_safe(std::string_view arg);
// An absolute http(s) address without white space or control characters.
[[nodiscard]] bool stream_address_is_safe(std::string_view address);

// Runs the attempt for part `n` ("<base name>.parts/part001.ts" is `part_file`), the recording's
// last regular chunk carried in and out. Makes the part file (without a rewind buffer) and hands
// it to streamlink as its standard output. Owns both children; a dropped attempt kills them.
// Runs on its task's strand, which the output pump shares: the lines are handled there as they
// come.
[[nodiscard]] Task<CaptureResult> run_capture_attempt(std::string part_file,
                                                      RecordingContext context,
                                                      std::optional<LastChunk> last_chunk,
                                                      std::uint32_t n);

} // namespace kavre
