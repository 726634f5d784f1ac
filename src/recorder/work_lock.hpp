#pragma once
// The work-folder lock of a recording ("<base>.parts/.kavre-recording.lock"): held by the
// recording from its start to the end of its finish, and by the start-up rescue or a Try again
// while it finishes the recording. A lock that can't be taken is never taken as free.

#include "os/lock_file.hpp"

#include <filesystem>

namespace kavre {

// Takes the lock in the work folder itself, never through a link: 0 with `out` holding it;
// EWOULDBLOCK while a recording, rescue or Try again of any copy of the program holds it;
// ELOOP when the work folder is a symbolic link; else the errno (ENOENT: no work folder). A
// folder, link or FIFO at the lock's name is moved aside first (logged). Blocks briefly.
[[nodiscard]] int take_work_lock(const std::filesystem::path& base, os::LockFile& out);

} // namespace kavre
