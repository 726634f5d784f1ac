#pragma once
// The packets of an MPEG-TS part counted by the program itself, the way ffmpeg's demuxer and its
// parsers hand them out: one picture per PES of an H.264 stream whose every PES holds one picture
// (what every site's capture holds: an access unit delimiter, then its slices), and one sound
// packet per ADTS frame. Only the TS and PES headers, the pictures' NAL unit headers and the
// sound's frame headers are looked at, so a count costs a read of the file and a search for start
// codes, where ffmpeg parses every byte of every picture.
//
// Anything off that road (another packet size, a lost sync byte or continuity, scrambling, a
// table that changes, another codec, a PES that begins elsewhere, a PES of no slice or of two
// pictures, bytes between sound frames) gives no count: the caller asks ffprobe then, whose
// demuxer handles every shape.
//
// Blocks on the file: call it on the pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace kavre {

// The program map's stream types counted.
inline constexpr std::uint8_t kTsH264Type = 0x1b;
inline constexpr std::uint8_t kTsAdtsType = 0x0f;

// One elementary stream of the part's program, in the order of its map table.
struct TsStreamCount {
    std::uint16_t pid = 0;
    std::uint8_t stream_type = 0; // the map table's stream_type: 0x1B H.264, 0x0F ADTS AAC, ...
    std::uint64_t packets = 0;    // what ffmpeg's demuxer and parser hand out for it
};

// What another thread sees of a count and how it ends one early.
struct TsCountControl {
    std::atomic<bool> stop{false};      // set: the count ends at its next read, with no count
    std::atomic<std::uint64_t> read{0}; // the bytes read so far
};

// Counts `part`: the streams of its program's map that are H.264 or ADTS AAC, each with its
// packets; none where the part is off the road above or can't be read.
[[nodiscard]] std::optional<std::vector<TsStreamCount>>
count_ts_packets(const std::filesystem::path& part, TsCountControl* control = nullptr);

} // namespace kavre
