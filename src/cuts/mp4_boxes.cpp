/*
 * Decodes the size and type at the front of an MP4 box from bytes in memory, and gives none for a
 * size that can't fit.
 */
#include "cuts/mp4_boxes.hpp"

namespace kavre {

std::uint64_t mp4_number(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::optional<Mp4BoxHead> mp4_box_head(std::string_view bytes, std::uint64_t room)
{
    if (bytes.size() < 8)
        return std::nullopt;
    Mp4BoxHead head{std::string(bytes.substr(4, 4)), mp4_number(bytes, 0, 4), 8};
    if (head.size == 1) {
        if (bytes.size() < 16)
            return std::nullopt;
        head.size = mp4_number(bytes, 8, 8);
        head.header = 16;
    } else if (head.size == 0) {
        head.size = room;
    }
    // A caller that steps on by `size` relies on this: it moves forward by at least the header.
    if (head.size < head.header || head.size > room)
        return std::nullopt;
    return head;
}

} // namespace kavre
