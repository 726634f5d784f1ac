#pragma once
// Puts an MP4 file's index (its "moov" box) in front of the media data, the layout a player or a
// browser needs to start before it has read the whole file. Written after the file is made, the
// index is moved by the file system shifting the data's blocks where it can, so an hour of video
// is neither read nor written again; elsewhere the bytes move in place, as ffmpeg's "+faststart"
// moves them, so no room beyond the file's new end is needed.

#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavre {

// A file's new start: every byte before its old index moves `shift` bytes further in, and
// `header` is written in front of them.
struct FrontIndex {
    std::string header;
    std::uint64_t shift = 0;
};

// The new start of a file whose first box is `ftyp` and whose index is `moov`: the "ftyp" again,
// the index with every chunk offset moved on by the shift (a table of 32-bit offsets that would
// overflow becomes one of 64-bit offsets), and a "free" box that runs over the old "ftyp". The
// shift is the smallest multiple of `block` that holds them. An error for an index whose boxes
// don't add up.
[[nodiscard]] Result<FrontIndex> front_index(std::string_view ftyp, std::string_view moov,
                                             std::uint64_t block);

enum class IndexMove : std::uint8_t {
    Blocks, // the file system shifts the data's blocks; the bytes are moved where it can't
    Bytes,  // the bytes are read and written further in, always
};

// Moves the index of `file`, an MP4 file of boxes "ftyp", media data and "moov" last (as ffmpeg
// writes one without "+faststart"), to its front. A file whose index is in front already is left
// alone. An error names the file; after one the file may be broken. Blocks.
[[nodiscard]] Status move_mp4_index_to_front(const std::filesystem::path& file,
                                             IndexMove way = IndexMove::Blocks);
// The same for the file open as `fd` (any mode), never reached through a name; `shown` names it
// in errors.
[[nodiscard]] Status move_mp4_index_to_front_of(int fd, const std::filesystem::path& shown,
                                                IndexMove way = IndexMove::Blocks);

} // namespace kavre
