#pragma once
// The box headers MP4 files are made of, read from bytes in memory.

#include <cstdint>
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

} // namespace kavre
