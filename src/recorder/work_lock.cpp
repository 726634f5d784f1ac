#include "recorder/work_lock.hpp"

#include "app/log.hpp"
#include "library/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavre {

namespace fs = std::filesystem;

int take_work_lock(int work, const fs::path& base, os::LockFile& out)
{
    const fs::path shown = path_with_suffix(base, ".parts");
    struct stat st {};
    if (::fstat(work, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != ::geteuid())
        return EPERM;
    // A work folder made by an earlier version lets others in; the lock file in it must not.
    if ((st.st_mode & 077) != 0 && ::fchmod(work, st.st_mode & 0700) != 0)
        return errno;
    fs::path aside;
    const int err = os::lock_in_held_folder(work, shown, kRecordingLockName, out, &aside);
    if (!aside.empty())
        log_warn("the lock file of {} wasn't a file; moved it aside as {}", shown.string(),
                 aside.string());
    return err;
}

int take_work_lock(const fs::path& base, os::LockFile& out)
{
    const fs::path work = path_with_suffix(base, ".parts");
    os::UniqueFd fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        // With O_DIRECTORY a link says ENOTDIR, as a file would: told apart here.
        struct stat st {};
        if (err == ENOTDIR && ::lstat(work.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
        return err;
    }
    return take_work_lock(fd.get(), base, out);
}

} // namespace kavre
