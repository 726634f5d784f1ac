#include "recorder/work_lock.hpp"

#include "app/log.hpp"
#include "library/names.hpp"

namespace kavre {

namespace fs = std::filesystem;

int take_work_lock(const fs::path& base, os::LockFile& out)
{
    fs::path aside;
    const int err =
        os::lock_in_folder(path_with_suffix(base, ".parts"), kRecordingLockName, out, &aside);
    if (!aside.empty())
        log_warn("the lock file of {} wasn't a file; moved it aside as {}",
                 path_with_suffix(base, ".parts").string(), aside.string());
    return err;
}

} // namespace kavre
