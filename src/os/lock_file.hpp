#pragma once
// Locks between processes: an exclusive flock(2) on a file, held while its LockFile lives. A lock
// file is made readable and writable by its user alone (0600; one of the user's found wider is
// narrowed), since flock needs only a read descriptor: anyone who can open it can hold it. The
// descriptor is close-on-exec, so no child ever holds a lock, and the kernel lets go when the
// process ends in any way (a crash, SIGKILL, a power loss), which is what makes a lock a sign
// of life: a lock that can be taken belongs to nobody running.

#include "os/spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavre::os {

enum class LockOpen : std::uint8_t {
    Existing,  // the file must be there already (ENOENT otherwise)
    Create,    // made when missing
    CreateNew, // made here and now (EEXIST when it is there)
};

// A held lock. Move-only; releasing it (or dropping it) closes the descriptor.
class LockFile {
public:
    LockFile() = default;
    LockFile(LockFile&&) noexcept = default;
    LockFile& operator=(LockFile&&) noexcept = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() = default;

    [[nodiscard]] bool held() const { return fd_.valid(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Lets go; the file stays.
    void release();
    // Removes the file while still holding it, then lets go, so nobody can take the lock of a
    // file that is about to go. A lock taken in a folder (lock_in_folder) removes its name in
    // that same folder. A failure to remove is ignored.
    void remove_and_release();

private:
    friend int try_lock_file(const std::filesystem::path& path, LockOpen open, LockFile& out);
    friend int lock_in_folder(const std::filesystem::path& folder, std::string_view name,
                              LockFile& out, std::filesystem::path* moved_aside);
    friend int lock_in_held_folder(int dir, const std::filesystem::path& folder,
                                   std::string_view name, LockFile& out,
                                   std::filesystem::path* moved_aside);
    friend int try_lock_in_folder(const std::filesystem::path& folder, std::string_view name,
                                  LockOpen open, LockFile& out);
    // `name` opened relative to the folder descriptor `folder` (AT_FDCWD: the working folder),
    // recorded as `path`.
    static int lock_at(int folder, const std::string& name, const std::filesystem::path& path,
                       LockOpen open, LockFile& out);

    UniqueFd fd_;
    std::filesystem::path path_;
    UniqueFd folder_;  // the folder it was taken in, for lock_in_folder
    std::string name_; // its name in `folder_`
};

// Opens `path` (never through a symbolic link; a regular file only) and takes its lock without
// waiting. 0 with `out` holding the lock; EWOULDBLOCK when another open file holds it; else the
// errno of the open (ENOENT, EEXIST as `open` asks, ELOOP for a link). After the lock is taken
// the name must still lead to the locked file: a holder that removed it meanwhile makes
// Create and Existing look again (Existing then gives ENOENT) and CreateNew give ENOENT. A file
// that CreateNew made and couldn't lock is removed again. Never waits. Any thread.
[[nodiscard]] int try_lock_file(const std::filesystem::path& path, LockOpen open, LockFile& out);

// try_lock_file for the file `name` in `folder`, the folder itself opened never through a
// symbolic link (ELOOP when it is one; ENOENT when it is missing), so nothing is made, locked or
// removed in a link's target. Nothing at the name is moved aside: anything but a regular file
// there gives the errno of try_lock_file (ELOOP, EINVAL, ...). Never waits. Any thread.
[[nodiscard]] int try_lock_in_folder(const std::filesystem::path& folder, std::string_view name,
                                     LockOpen open, LockFile& out);

// Takes the lock of the file `name` in `folder`, made when missing, for whoever owns the folder.
// The folder itself is never entered through a symbolic link (ELOOP when it is one), so the file
// is never made, locked or removed outside it. Anything but a regular file at the name (a
// folder, a link, a FIFO, a socket) holds no lock: it is moved aside within the folder, as
// "<name>.broken", "<name>.broken-2", ... (its path in `moved_aside` when given), under the lock
// "<name>.repair", and a new file is made and locked in its place. 0 with `out` holding the
// lock; EWOULDBLOCK when another open file holds it or another taker is repairing it; else the
// errno. Never waits. Any thread.
[[nodiscard]] int lock_in_folder(const std::filesystem::path& folder, std::string_view name,
                                 LockFile& out, std::filesystem::path* moved_aside = nullptr);

// lock_in_folder in the folder held open as `dir` (shown as `folder`): whatever stands at the
// folder's name, the lock is taken in the folder the caller works in. A lock file only processes
// of other users hold (they opened it while an earlier version left it readable by all) is
// replaced, under the repair lock: a new file of the user's own is made beside it, locked and
// renamed over its name. Never waits. Any thread.
[[nodiscard]] int lock_in_held_folder(int dir, const std::filesystem::path& folder,
                                      std::string_view name, LockFile& out,
                                      std::filesystem::path* moved_aside = nullptr);

} // namespace kavre::os
