#pragma once
// The sound tracks of an MPEG-TS part as its program map lists them: which are AAC, in the order
// ffmpeg numbers a file's sound streams. Finishing names AAC's conversion for exactly those
// before its first run over the part (the conversion refuses sound of any other codec).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavre {

// One flag per sound track, in the program map's order: true for AAC (stream types 0x0F and
// 0x1C). None when the bytes hold no whole program map of a single program within their first
// packets. Stream types that aren't sound (pictures, timed metadata, cues) count for nothing;
// ffmpeg may still find sound where the map names an unknown type, so a caller keeps a way back
// (the streams a demux of the whole part reports). Plain bytes: no files.
[[nodiscard]] std::optional<std::vector<bool>> ts_sound_tracks(std::string_view bytes);

// The same from the first bytes of `part` (at most kTsMapBytes). Blocks.
inline constexpr std::size_t kTsMapBytes = 512 * 1024;
[[nodiscard]] std::optional<std::vector<bool>>
read_ts_sound_tracks(const std::filesystem::path& part);

// The numbers (among the sound tracks, from 0) of the AAC ones.
[[nodiscard]] std::vector<std::size_t> aac_track_numbers(const std::vector<bool>& tracks);

} // namespace kavre
