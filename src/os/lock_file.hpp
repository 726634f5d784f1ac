#pragma once
// Locks between processes: an exclusive flock(2) on a file, held while its LockFile lives. The
// descriptor is close-on-exec, so no child ever holds a lock, and the kernel lets go when the
// process ends in any way (a crash, SIGKILL, a power loss), which is what makes a lock a sign
// of life: a lock that can be taken belongs to nobody running.

#include "os/spawn.hpp"

#include <cstdint>
#include <filesystem>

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
    // file that is about to go. A failure to remove is ignored.
    void remove_and_release();

private:
    friend int try_lock_file(const std::filesystem::path& path, LockOpen open, LockFile& out);
    UniqueFd fd_;
    std::filesystem::path path_;
};

// Opens `path` (never through a symbolic link; a regular file only) and takes its lock without
// waiting. 0 with `out` holding the lock; EWOULDBLOCK when another open file holds it; else the
// errno of the open (ENOENT, EEXIST as `open` asks, ELOOP for a link). After the lock is taken
// the name must still lead to the locked file: a holder that removed it meanwhile makes
// Create and Existing look again (Existing then gives ENOENT) and CreateNew give ENOENT. A file
// that CreateNew made and couldn't lock is removed again. Never waits. Any thread.
[[nodiscard]] int try_lock_file(const std::filesystem::path& path, LockOpen open, LockFile& out);

} // namespace kavre::os
