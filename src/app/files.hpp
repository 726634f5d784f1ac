#pragma once
// File services every subsystem uses: whole-file reads, the atomic writer, free space, and the
// text that explains why a save folder can't be used. All block: call them from the blocking
// pool (`co_await blocking(...)`) or from threads that may block, never from the event loop.

#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The whole file as bytes; the I/O failure otherwise.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The size caps of the files the program reads back: settings.json, watchlist.json,
// site-status.json, pending-cuts.json and the tools manifest; recording information files.
inline constexpr std::uint64_t kStateFileLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kRecordingInfoLimit = 64 * 1024 * 1024;

// The whole file as bytes, for files that anyone could have replaced: opened without waiting
// (a FIFO never blocks) and without leaking into children, refused unless it is a regular file
// ("not a regular file", a link to /dev/zero included) or when it holds more than `max_bytes`
// ("larger than N bytes", even when it grows while being read). A missing file fails with
// ENOENT as its Io link's code, like read_file.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

// Writes every byte to the descriptor, retrying short writes and EINTR.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

// Replaces the target's content as one step: creates the folder, writes "<target>.tmp", flushes
// it to disk, renames it over the target and flushes the folder. Writes of one target are
// serialised inside the process, so two writers never share the temporary file. On failure the
// old target is untouched and the error is the first failing step's operating-system failure.
[[nodiscard]] Status write_file_atomically(const std::filesystem::path& target,
                                           std::string_view bytes);

// As above without the folder's flush, for frequent writes of a file that a newer write soon
// replaces: the new content is on disk before its rename, but the rename reaches the disk only
// with the file system's next commit (ext4 commits every 5 s, and at any flush on the volume). A
// power cut before that leaves the target's previous content, whole: it loses this write (and
// others like it since the last commit), never the file.
[[nodiscard]] Status write_file_atomically_unflushed_rename(const std::filesystem::path& target,
                                                            std::string_view bytes);

// As above without the two flushes: for tests and benchmarks of the writers above it.
[[nodiscard]] Status write_file_atomically_unsynced(const std::filesystem::path& target,
                                                    std::string_view bytes);

// Bytes available to this user on the volume of the nearest existing folder among `path` and
// its ancestors; nullopt when that can't be found out.
[[nodiscard]] std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// "Can't save recordings in \"<folder>\": <reason>. Choose another folder in Settings."
[[nodiscard]] std::string save_folder_error_text(const std::filesystem::path& folder,
                                                 const AppError& failure);

// Removes a file, ignoring any failure (a temporary that may not exist). Blocks.
void remove_quietly(const std::filesystem::path& path);

// A path for messages: its bytes, invalid UTF-8 shown as U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace kavre
