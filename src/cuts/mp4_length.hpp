#pragma once
// What an MP4 file's index declares, read straight from the file: its length, a cheap first
// guess at what ffprobe will measure, never a replacement for it, and how many pictures it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavre {

// The "mvhd" duration over its time scale, found through the top-level boxes to "moov". None
// when the boxes don't lead there (cut short, no "moov", a broken size) or the time scale is 0.
[[nodiscard]] std::optional<double> mp4_declared_length_of(std::string_view bytes);

// The same read from a file on disk, touching only the box headers on the way. Blocks.
[[nodiscard]] std::optional<double> mp4_declared_length(const std::filesystem::path& file);

struct Mp4Declared {
    std::optional<double> length;
    // The samples of every video track ("vide" handler) summed: 0 for an index without a video
    // track or with empty ones. None when the boxes don't lead to every track's sample sizes, or
    // the file is fragmented (its samples are listed outside the index).
    std::optional<std::uint64_t> pictures;
    bool operator==(const Mp4Declared&) const = default;
};

// Both at once, from bytes in memory and from a file on disk (which blocks).
[[nodiscard]] Mp4Declared mp4_declared_of(std::string_view bytes);
[[nodiscard]] Mp4Declared mp4_declared(const std::filesystem::path& file);

} // namespace kavre
