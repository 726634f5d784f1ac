#pragma once
// The box headers MP4 files are made of, read from bytes in memory, and whether a file's boxes
// fill it to its last byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The big-endian number of `width` bytes at `at` in `bytes` (which must hold them).
[[nodiscard]] std::uint64_t mp4_number(std::string_view bytes, std::size_t at, std::size_t width);

struct Mp4BoxHead {
    std::string type;         // its four characters
    std::uint64_t size = 0;   // the whole box, header included
    std::uint64_t header = 0; // 8, or 16 with a 64-bit size
};

// The header at the front of `bytes` (8 bytes, 16 with a 64-bit size) of a box that may run for
// `room` bytes, where a size of 0 means to the end of the room. None when the bytes are cut
// short, or the size is smaller than the header or larger than the room.
[[nodiscard]] std::optional<Mp4BoxHead> mp4_box_head(std::string_view bytes, std::uint64_t room);

// Whether the top-level boxes of `file` run one after the other to its last byte, each with its
// size written, as an MP4 that was written to its end does: a file cut short ends inside a box,
// even when its index in front still tells the whole length. A size of 0 ("to the end of the
// file") is refused: it is the placeholder a writer leaves until it comes back at the end to
// write the size, so a file that still holds it was never finished, and it would make any cut
// look whole. Reads only the box headers. Blocking: call it on the pool.
[[nodiscard]] bool mp4_boxes_fill_file(const std::filesystem::path& file);

} // namespace kavre
