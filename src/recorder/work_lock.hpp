#pragma once
// The work-folder lock of a recording ("<base>.parts/.kavre-recording.lock"): held by the
// recording from its start to the end of its finish, and by the start-up rescue or a Try again
// while it finishes the recording. A lock that can't be taken is never taken as free. Only the
// program's user can reach it: the work folder is made private (0700) and the lock file 0600, so
// no other user can open the file, let alone hold its lock.

#include "os/lock_file.hpp"

#include <filesystem>

namespace kavre {

// Takes the lock in the work folder held open as `work` (shown as "<base>.parts" in the log),
// whatever stands at the folder's name, so the lock is always in the folder the caller works in.
// The folder, the program's user's own, is made private first when it isn't. 0 with `out`
// holding it; EWOULDBLOCK while a recording, rescue or Try again of any copy of the program holds
// it; else the errno. A folder, link or FIFO at the lock's name is moved aside first (logged).
// Blocks briefly.
[[nodiscard]] int take_work_lock(int work, const std::filesystem::path& base, os::LockFile& out);

// The same in the work folder at "<base>.parts", opened never through a link (ELOOP when it is
// one; ENOENT: no work folder; EPERM: another user's).
[[nodiscard]] int take_work_lock(const std::filesystem::path& base, os::LockFile& out);

} // namespace kavre
