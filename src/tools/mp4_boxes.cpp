/*
 * Checks MP4 structure from box headers alone, never loading payloads. The big-endian reader feeds
 * the header parser, which checks each size against the room left. The file walk then hops from
 * header to header by those sizes until it reaches the end or a header fails.
 */
#include "tools/mp4_boxes.hpp"

#include "os/file_blocks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    // Keeps a walk moving forward and inside its room: size 5 fails against header 8, size 200
    // against room 100.
    if (head.size < head.header || head.size > room)
        return std::nullopt;
    return head;
}

bool mp4_boxes_fill_file(const std::filesystem::path& file)
{
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer; S_ISREG then refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    const auto size = static_cast<std::uint64_t>(whole ? st.st_size : 0);
    std::uint64_t at = 0;
    while (whole && at < size) {
        char head[16];
        const std::uint64_t room = size - at;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof head));
        const int got = os::read_all_at(fd, head, wanted, at);
        const std::string_view bytes(head, wanted);
        // Zero is caught here because mp4_box_head would turn it into the whole room; a 3-byte
        // tail stops before mp4_number reads past it.
        const bool sized = got == 0 && wanted >= 4 && mp4_number(bytes, 0, 4) != 0;
        const auto box = sized ? mp4_box_head(bytes, room) : std::nullopt;
        whole = box.has_value();
        if (box)
            at += box->size;
    }
    ::close(fd);
    return whole && at == size;
}

} // namespace kavre
