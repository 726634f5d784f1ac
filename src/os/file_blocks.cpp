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

constexpr std::uint64_t kCopyStep = 1ULL << 30; // bytes one copy_file_range call moves
constexpr std::size_t kBufferBytes = 1 << 20;   // the buffer of the copy the kernel can't do

// The same copy through a buffer.
int copy_through_buffer(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset,
                        std::uint64_t count)
{
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kBufferBytes)));
    while (count > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(from_offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return EIO;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put =
                ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(got) - done,
                         static_cast<off_t>(to_offset + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return errno;
            done += static_cast<std::size_t>(put);
        }
        from_offset += done;
        to_offset += done;
        count -= done;
    }
    return 0;
}

} // namespace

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

int copy_file_bytes(int from, std::uint64_t from_offset, int to, std::uint64_t to_offset,
                    std::uint64_t count)
{
    while (count > 0) {
        auto in = static_cast<loff_t>(from_offset);
        auto out = static_cast<loff_t>(to_offset);
        const ssize_t n = ::copy_file_range(
            from, &in, to, &out, static_cast<std::size_t>(std::min(count, kCopyStep)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kernels and file systems that can't copy between these files leave it to us.
            if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)
                return copy_through_buffer(from, from_offset, to, to_offset, count);
            return errno;
        }
        if (n == 0)
            return EIO;
        from_offset += static_cast<std::uint64_t>(n);
        to_offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace kavre::os
