/*
 * Moves file contents to a higher offset, either by having the kernel insert a range or by copying
 * through a buffer. The copy rests on positional read and write loops that finish partial
 * transfers, so the descriptor's own file position is neither used nor changed.
 */
#include "os/file_blocks.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kavre::os {

namespace {

constexpr std::size_t kShiftStep = 4 << 20; // bytes read and written at a time

} // namespace

int read_all_at(int fd, char* out, std::size_t count, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        // End of file sets no errno, so it needs a code of its own; without this return the loop
        // would spin on zero-byte reads.
        if (got == 0)
            return EIO;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

int write_all_at(int fd, const char* bytes, std::size_t count, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put =
            ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return errno;
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

std::uint64_t file_block_size(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0)
        return 0;
    return static_cast<std::uint64_t>(fs.f_bsize);
}

int insert_room_at_start(int fd, std::uint64_t length)
{
    if (::fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(length)) == 0)
        return 0;
    return errno;
}

int shift_bytes_up(int fd, std::uint64_t length, std::uint64_t shift)
{
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kShiftStep)));
    std::uint64_t end = length;
    // With a length of 10 MiB and a shift of 1 MiB, the blocks starting at 6, 2 and 0 MiB go to 7,
    // 3 and 1 MiB. A block's new place may overlap its old one, but the buffer holds all of it
    // before the write begins.
    while (end > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(end, buffer.size()));
        const std::uint64_t from = end - step;
        if (int e = read_all_at(fd, buffer.data(), step, from); e != 0)
            return e;
        if (int e = write_all_at(fd, buffer.data(), step, from + shift); e != 0)
            return e;
        end = from;
    }
    return 0;
}

} // namespace kavre::os
