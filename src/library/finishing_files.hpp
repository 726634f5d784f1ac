#pragma once
// The files finishing writes and the names it looks at, without trusting what is found there:
// every file it writes is one it has just made itself (never through a link, never into a FIFO
// or a device), a name it reads is looked at without following a link, and the finished video
// is flushed to the disk before it is called done. All block: call them on the pool.

#include "app/error.hpp"
#include "library/recording_info.hpp"
#include "os/spawn.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kavre::finishing {

// A file this finish made: its device and inode.
struct OwnFile {
    dev_t device = 0;
    ino_t inode = 0;
};

// Makes `path` an empty regular file of this finish's own, as create_fresh_file makes one:
// whatever entry was at that name is cleared without being opened (a link itself, not what it
// points to; a FIFO or a device without a wait; a folder moved aside), and the file is created
// where nothing may have come meanwhile.
[[nodiscard]] Result<OwnFile> create_own_file(const std::filesystem::path& path);

// The same, kept open for writing: a child writes it through this descriptor (its descriptor
// 3), so nothing put at the name after it was made is ever written.
struct OpenOwnFile {
    os::UniqueFd fd;
    OwnFile identity;
};
[[nodiscard]] Result<OpenOwnFile> open_own_file(const std::filesystem::path& path);

// Whether `path` is still that file: not a link, nor another file put in its place.
[[nodiscard]] bool is_own_file(const std::filesystem::path& path, OwnFile file);

// `text` written into a file of this finish's own at `path` (as create_own_file).
[[nodiscard]] Status write_own_file(const std::filesystem::path& path, std::string_view text);

// What stands at a name, looked at without following a link.
enum class EntryKind { None, Regular, Link, Other };
[[nodiscard]] EntryKind entry_kind(const std::filesystem::path& path);

// The regular file at `path` (a link isn't followed) flushed to the disk, then the folder that
// holds it, so that its bytes and its name both survive a power cut.
[[nodiscard]] Status flush_file(const std::filesystem::path& path);
[[nodiscard]] Status flush_folder_of(const std::filesystem::path& path);

// What a finished MP4 at `path` is, for the record (MadeVideo): its size and the SHA-256 of its
// index, every top-level box but the media data ("mdat") whole and the media data's header
// alone. The index lists every sample's size and place, the codecs' set-up and the lengths, so
// another video (another source, a splice, the same recording cut or made again) has another,
// while reading it costs what the index weighs, not the whole file. A link isn't followed and a
// FIFO never waited on; a file without an index ("moov") is an error. Where `size` is given and
// the file is of another size, nothing more is read: the answer holds that size and no hash.
[[nodiscard]] Result<MadeVideo>
describe_made_video(const std::filesystem::path& path,
                    std::optional<std::uint64_t> size = std::nullopt);

} // namespace kavre::finishing
