#pragma once
// Moving a file's bytes without reading them through the program: room made at the start by the
// file system shifting its blocks, and copies done inside the kernel.

#include <cstdint>

namespace kavre::os {

// The block size of the file system that holds `fd`: what `insert_room_at_start` counts in.
// 0 when it can't be asked.
[[nodiscard]] std::uint64_t file_block_size(int fd);

// Makes room for `length` bytes at the start of the open file `fd`: every byte moves `length`
// further in and the first `length` read as zeros. The file system moves its blocks (ext4 and
// XFS can), so no data is copied; it writes the file's cached pages out first. `length` must be
// a multiple of `file_block_size(fd)`. 0 when done; EOPNOTSUPP when the file system can't and
// EINVAL when it refuses the length, both leaving the file as it was; else the errno. Blocks.
[[nodiscard]] int insert_room_at_start(int fd, std::uint64_t length);

// Copies `count` bytes of `from` at `from_offset` to `to` at `to_offset` inside the kernel
// (sharing the blocks where the file system can, when the offsets are block-aligned), through a
// buffer where the kernel can't. 0, or the errno of the read or the write (EIO when a file
// ends early). Blocks.
[[nodiscard]] int copy_file_bytes(int from, std::uint64_t from_offset, int to,
                                  std::uint64_t to_offset, std::uint64_t count);

} // namespace kavre::os
