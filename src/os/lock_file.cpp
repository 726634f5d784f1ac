#include "os/lock_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre::os {

namespace {

// A holder that removes its file does so while holding the lock; two rounds are enough unless
// something keeps making and removing the name.
constexpr int kLockRounds = 8;

int open_flags(LockOpen open)
{
    // Read-only is enough for flock; O_NONBLOCK keeps a FIFO in its place from blocking.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (open == LockOpen::Create)
        flags |= O_CREAT;
    else if (open == LockOpen::CreateNew)
        flags |= O_CREAT | O_EXCL;
    return flags;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void LockFile::release()
{
    fd_.reset();
    path_.clear();
}

void LockFile::remove_and_release()
{
    if (fd_.valid())
        (void)::unlink(path_.c_str());
    release();
}

int try_lock_file(const std::filesystem::path& path, LockOpen open, LockFile& out)
{
    for (int round = 0; round < kLockRounds; ++round) {
        UniqueFd fd(::open(path.c_str(), open_flags(open), 0644));
        if (!fd.valid())
            return errno;
        // A file made here that can't be locked goes again: unlocked, it would look abandoned.
        auto fail = [&](int err) {
            if (open == LockOpen::CreateNew)
                (void)::unlink(path.c_str());
            return err;
        };
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0)
            return fail(errno);
        if (!S_ISREG(held.st_mode))
            return fail(EINVAL);
        int locked = 0;
        do {
            locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0)
            return fail(errno == EAGAIN ? EWOULDBLOCK : errno);
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
            out.fd_ = std::move(fd);
            out.path_ = path;
            return 0;
        }
        // The file was removed (or replaced) by the holder before this lock was taken.
        if (open == LockOpen::CreateNew)
            return ENOENT;
    }
    return EWOULDBLOCK;
}

} // namespace kavre::os
