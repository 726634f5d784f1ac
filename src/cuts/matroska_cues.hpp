#pragma once
// The keyframe times a Matroska file lists in its index (its cues), read from the file itself: a
// copy learns the keyframe it starts on without running ffprobe, whose start alone costs about
// half a stream copy of ten minutes. Only the file's front and its cues are read.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavre {

// The times of the cues of a Matroska (or WebM) file's first video track, in seconds of the
// file's own clock (the times ffmpeg and ffprobe give its packets), ascending. ffmpeg writes a
// cue for every keyframe of a video track. None when the file isn't Matroska, has no video track
// or lists no cue for it, or its front or its cues don't read whole (a file cut short, one
// written to a pipe). Blocks.
[[nodiscard]] std::optional<std::vector<double>>
read_matroska_keyframes(const std::filesystem::path& file);

// The same out of a whole file in memory.
[[nodiscard]] std::optional<std::vector<double>> matroska_keyframes_of(std::string_view bytes);

} // namespace kavre
