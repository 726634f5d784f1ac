#pragma once
// File services every subsystem uses: whole-file reads, the atomic writer, free space, and the
// text that explains why a save folder can't be used. All block: call them from the blocking
// pool (`co_await blocking(...)`) or from threads that may block, never from the event loop.

#include "app/error.hpp"
#include "os/spawn.hpp"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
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

// Makes `path` a new, empty regular file and opens it for writing (O_WRONLY | O_CLOEXEC and
// `flags`, such as O_APPEND): always a file this call made, never an entry found at the name, so
// nothing is written through a link or into a FIFO or device. What stands at the name is cleared
// without being opened: a link goes (never what it points to), and so does a FIFO, socket, device
// or an old file; a folder is moved aside as "<name>.broken" (".broken-2" to ".broken-100", then
// a name with a random part). Whatever is cleared is logged as a warning. Blocks.
[[nodiscard]] Result<os::UniqueFd> create_fresh_file(const std::filesystem::path& path,
                                                     int flags = 0, mode_t mode = 0644);

// A stdio stream, closed with fclose.
using FileStream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A buffered stream ("wb") on a new file of its own at `path` (create_fresh_file). Blocks.
[[nodiscard]] Result<FileStream> create_fresh_stream(const std::filesystem::path& path);

// `bytes` written into a new file of its own at `path` (create_fresh_file), not flushed to disk:
// for lists and temporaries that the next step reads or renames. Blocks.
[[nodiscard]] Status write_fresh_file(const std::filesystem::path& path, std::string_view bytes);

// A file opened for appending by open_own_file_for_append, with its size when opened.
struct AppendFile {
    os::UniqueFd fd;
    std::uint64_t size = 0;
};

// Receives, one sentence each, what a file opener did to what stood at the name ("a link stood
// at …; moved it aside as …", "removed a FIFO that stood at …"); without one, they are logged.
using EntryNotes = std::function<void(std::string)>;

// Opens the file at `path` for appending and reading back (O_RDWR | O_APPEND | O_CLOEXEC),
// creating it when absent. The opened descriptor, never the name, decides: it is kept only as a
// regular file of the program's own user with one name, so no append ever lands in another
// user's file or shows under another name, and the name stays in place all along (a reader that
// looks at it meanwhile always finds it). A link, FIFO, device or folder at the name is cleared as
// create_fresh_file clears it and a new file takes its place; another user's file is moved aside
// whole as "<name>.not-mine" (".not-mine-2" to ".not-mine-100", then a name with a random part,
// so taken names never stop it), whether this user may open it or not; a file of the program's
// own with further names (a hard link) is moved aside as "<name>.linked", its bytes never copied,
// and a new file takes the name. Only the program's own file with one name that this user may not
// write is refused (EACCES). A new file gets `mode`. Each entry moved or cleared is told to
// `notes` (the log without it). Blocks.
[[nodiscard]] Result<AppendFile> open_own_file_for_append(const std::filesystem::path& path,
                                                          mode_t mode = 0644,
                                                          const EntryNotes& notes = {});

// Replaces the target's content as one step: creates the folder, writes "<target>.tmp" (a file
// of its own, create_fresh_file), flushes it to disk, renames it over the target and flushes the
// folder. Writes of one target are serialised inside the process, so two writers never share the
// temporary file. On failure the old target is untouched and the error is the first failing
// step's operating-system failure.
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

// Removes the entry `name` of the open folder `dir` (AT_FDCWD: `name` is a path) and, for a
// folder, everything in it, each folder reached through its own descriptor and no link ever
// followed: a link goes, never what it points to. 0 (also when nothing stood there) or the first
// errno met; what couldn't go stays. Blocks.
[[nodiscard]] int remove_tree_at(int dir, const char* name);

// A path to what the program's descriptor `fd` holds, through the program's own /proc entry
// ("/proc/<pid>/fd/<fd>"): the program and its children (of the same user) reach the file or
// folder by it wherever its name went and whatever stands at the name now.
[[nodiscard]] std::filesystem::path descriptor_path(int fd);

// Empties the folder held open as `held` through its descriptor (remove_tree_at for each entry),
// then removes `path`, its name, while that is still the folder held. 0 or the first errno met.
// Blocks.
[[nodiscard]] int remove_held_folder(const std::filesystem::path& path, int held);

// Removes `path` while it is still the folder held open as `held` and only when it is empty; a
// failure is ignored. Blocks.
void remove_empty_held_folder(const std::filesystem::path& path, int held);

// Whether users other than the program's (and root) can rename or remove what `folder` holds, or
// put a folder of their own at its name: another user owns it or a folder on the way to it, or
// others may write in one of those without the sticky bit (world-writable; group-writable by a
// group other than the user's own, or by the user's own group where other users are in it: its
// listed members, or users whose primary group it is; or a user or such a group its POSIX ACL
// gives write), or the folder's default ACL gives such a user or group write to the files made
// in it. False for a folder that can't be looked at. Blocks (a stat and an ACL read per folder on
// the way, and the user and group lists for a group-writable one).
[[nodiscard]] bool others_can_change_folder(const std::filesystem::path& folder);
// The same, answering which folder others can change: `folder` itself, or the first folder on
// the way to it (its real path) whose entries they can rename.
[[nodiscard]] std::optional<std::filesystem::path>
folder_others_can_change(const std::filesystem::path& folder);

// What the page says beside a save folder others_can_change_folder holds true of: there other
// users can rename any of the program's files after it looked at them, which no name-by-name
// care can rule out.
inline constexpr std::string_view kSharedFolderText =
    "Other users can change files in this folder, so they could replace or remove your "
    "recordings. Choose a folder only you can write to.";
// What it says when the folder others can change is one the save folder is in, which it names.
[[nodiscard]] std::string shared_parent_warning_text(const std::filesystem::path& parent);
// kSharedFolderText (or shared_parent_warning_text) for such a folder, logged once per folder for
// the run; nothing for any other folder, or one that can't be looked at. Blocks
// (others_can_change_folder).
[[nodiscard]] std::optional<std::string> shared_folder_warning(const std::filesystem::path& folder);

// Removes a file, ignoring any failure (a temporary that may not exist). Blocks.
void remove_quietly(const std::filesystem::path& path);

// A path for messages: its bytes, invalid UTF-8 shown as U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace kavre
