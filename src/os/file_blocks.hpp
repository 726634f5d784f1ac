#pragma once
// Moving a file's bytes further in: by the file system shifting its blocks where it can, else
// by reading and writing them in place.

#include <cstddef>
#include <cstdint>

namespace kavre::os {

// `count` bytes of the open file `fd` at `offset`, all of them, read into `out`. 0, or the errno
// (EIO when the file ends first). Blocks.
[[nodiscard]] int read_all_at(int fd, char* out, std::size_t count, std::uint64_t offset);

// All `count` bytes written to `fd` at `offset`. 0 or the errno. Blocks.
[[nodiscard]] int write_all_at(int fd, const char* bytes, std::size_t count, std::uint64_t offset);

// The block size of the file system that holds `fd`: what `insert_room_at_start` counts in.
// 0 when it can't be asked.
[[nodiscard]] std::uint64_t file_block_size(int fd);

// Makes room for `length` bytes at the start of the open file `fd`: every byte moves `length`
// further in and the first `length` read as zeros. The file system moves its blocks (ext4 and
// XFS can), so no data is copied; it writes the file's cached pages out first. `length` must be
// a multiple of `file_block_size(fd)`. 0 when done; EOPNOTSUPP when the file system can't and
// EINVAL when it refuses the length, both leaving the file as it was; else the errno. Blocks.
[[nodiscard]] int insert_room_at_start(int fd, std::uint64_t length);

// Moves the first `length` bytes of the open file `fd` `shift` bytes further in by reading and
// writing them, the last bytes first, so that nothing is overwritten before it is read and the
// file needs no room beyond its new end. The first `shift` bytes keep what they held. 0, or the
// errno of a read or a write (EIO when the file ends early). Blocks.
[[nodiscard]] int shift_bytes_up(int fd, std::uint64_t length, std::uint64_t shift);

} // namespace kavre::os
