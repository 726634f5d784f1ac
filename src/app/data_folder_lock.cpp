#include "app/data_folder_lock.hpp"

#include "app/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Names tried for a lock file moved aside: "kavre.lock.broken", then "kavre.lock.broken-2", ...
constexpr int kLockAsideNames = 20;

std::mutex failure_mutex;
std::optional<AppError> last_failure; // guarded by failure_mutex

// True when something that isn't a regular file stands at `file`: a symbolic link (to anything),
// a folder, a FIFO, a socket or a device. No copy of the program holds a lock on such a thing.
bool holds_no_lock_file(const fs::path& file)
{
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Renames `file` (the link itself, never what it leads to) to the first free aside name.
// 0 or the errno.
int move_aside(const fs::path& file, fs::path& aside)
{
    for (int n = 1; n <= kLockAsideNames; ++n) {
        aside = file;
        aside += n == 1 ? std::string(".broken") : fmt::format(".broken-{}", n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Puts a new lock file in place of the thing at `file` and locks it. The repair runs under a
// lock of its own, so two copies starting together never move each other's fresh lock aside:
// the second finds the repair under way and reads as refused. 0, EWOULDBLOCK, or the errno.
int repair_and_lock(const fs::path& file, os::LockFile& out)
{
    fs::path guard_path = file;
    guard_path += ".repair";
    os::LockFile guard;
    if (const int err = os::try_lock_file(guard_path, os::LockOpen::Create, guard); err != 0)
        return err;
    int err = 0;
    if (holds_no_lock_file(file)) {
        fs::path aside;
        err = move_aside(file, aside);
        if (err == 0)
            log_warn("{} wasn't a file; moved it aside as {}", file.string(), aside.string());
    }
    if (err == 0)
        err = os::try_lock_file(file, os::LockOpen::Create, out);
    guard.remove_and_release();
    return err;
}

// Why the lock couldn't be taken, as one sentence for the window. The full error goes to the log.
std::string lock_failure_cause(int code)
{
    switch (code) {
    case EACCES:
    case EPERM:
        return "The folder doesn't let Kavre write in it.";
    case EROFS:
        return "The folder is on a disk that can only be read.";
    case ENOSPC:
    case EDQUOT:
        return "The disk is full.";
    case ENOTDIR:
        return "A file stands where one of the folders on its path should be.";
    case ENOLCK:
    case EOPNOTSUPP:
        return "Its file system can't hold locks.";
    default: {
        char buffer[256];
        // GNU strerror_r returns the message, which may or may not live in `buffer`.
        return fmt::format("The system said: {}.", strerror_r(code, buffer, sizeof buffer));
    }
    }
}

} // namespace

DataFolderClaim claim_data_folder(const fs::path& data)
{
    DataFolderClaim claim;
    std::error_code ec;
    fs::create_directories(data, ec);
    const fs::path file = data / kDataFolderLockName;
    int err = os::try_lock_file(file, os::LockOpen::Create, claim.lock);
    if (err != 0 && err != EWOULDBLOCK && holds_no_lock_file(file))
        err = repair_and_lock(file, claim.lock);
    if (err == EWOULDBLOCK)
        claim.in_use = true;
    else if (err != 0)
        claim.failure = box_io_error_with_context(fmt::format("locking {}", file.string()), err);
    {
        std::lock_guard lock(failure_mutex);
        last_failure.reset();
        if (claim.failure)
            last_failure = claim.failure->clone();
    }
    return claim;
}

std::optional<AppError> data_folder_lock_failure()
{
    std::lock_guard lock(failure_mutex);
    if (!last_failure)
        return std::nullopt;
    return last_failure->clone();
}

std::string data_folder_unlocked_text(const AppError& failure)
{
    std::string text = "Kavre couldn't lock its data folder, so it can't tell whether another "
                       "copy uses it too. Run only one copy until this is fixed.";
    if (const auto code = failure.os_code())
        text += " " + lock_failure_cause(*code);
    return text;
}

} // namespace kavre
