#pragma once
// The length an MP4 file's movie header declares, read straight from the file: a cheap first
// guess at what ffprobe will measure, never a replacement for it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavre {

// The "mvhd" duration over its time scale, found through the top-level boxes to "moov". None
// when the boxes don't lead there (cut short, no "moov", a broken size) or the time scale is 0.
[[nodiscard]] std::optional<double> mp4_declared_length_of(std::string_view bytes);

// The same read from a file on disk, touching only the box headers on the way. Blocks.
[[nodiscard]] std::optional<double> mp4_declared_length(const std::filesystem::path& file);

} // namespace kavre
