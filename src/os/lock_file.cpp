#include "os/lock_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre::os {

namespace fs = std::filesystem;

namespace {

// A holder that removes its file does so while holding the lock; two rounds are enough unless
// something keeps making and removing the name.
constexpr int kLockRounds = 8;
// Names tried for a thing moved aside: "<name>.broken", then "<name>.broken-2", ...
constexpr int kLockAsideNames = 20;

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

// Something that can't hold a lock stands at `name`: a folder, a link (to anything), a FIFO, a
// socket or a device.
bool unlockable_thing_at(int folder, const std::string& name)
{
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
}

// Renames `name` (the link itself, never what it leads to) to the first free aside name in the
// same folder. 0 or the errno.
int move_lock_aside(int folder, const std::string& name, std::string& aside)
{
    for (int n = 1; n <= kLockAsideNames; ++n) {
        aside = name + ".broken";
        if (n > 1)
            aside += "-" + std::to_string(n);
        if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Opens the folder a lock is taken in. O_NOFOLLOW on the folder itself: a link in its place is
// refused (ELOOP), never its target opened. 0 or the errno.
int open_lock_folder(const fs::path& folder, UniqueFd& dir)
{
    dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid())
        return 0;
    const int err = errno;
    // With O_DIRECTORY a link says ENOTDIR, as a file would: told apart here.
    struct stat st {};
    if (err == ENOTDIR && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

} // namespace

void LockFile::release()
{
    fd_.reset();
    folder_.reset();
    name_.clear();
    path_.clear();
}

void LockFile::remove_and_release()
{
    if (fd_.valid()) {
        if (folder_.valid())
            (void)::unlinkat(folder_.get(), name_.c_str(), 0);
        else
            (void)::unlink(path_.c_str());
    }
    release();
}

int LockFile::lock_at(int folder, const std::string& name, const fs::path& path, LockOpen open,
                      LockFile& out)
{
    for (int round = 0; round < kLockRounds; ++round) {
        // Readable by its user alone: flock needs no more than a read descriptor, so anyone who
        // could open the file could hold its lock.
        UniqueFd fd(::openat(folder, name.c_str(), open_flags(open), 0600));
        if (!fd.valid())
            return errno;
        // A file made here that can't be locked goes again: unlocked, it would look abandoned.
        auto fail = [&](int err) {
            if (open == LockOpen::CreateNew)
                (void)::unlinkat(folder, name.c_str(), 0);
            return err;
        };
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0)
            return fail(errno);
        if (!S_ISREG(held.st_mode))
            return fail(EINVAL);
        if (held.st_uid == ::geteuid() && (held.st_mode & 077) != 0)
            (void)::fchmod(fd.get(), 0600); // a file made by an earlier version
        int locked = 0;
        do {
            locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0)
            return fail(errno == EAGAIN ? EWOULDBLOCK : errno);
        struct stat named {};
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(held, named)) {
            out.release();
            out.fd_ = std::move(fd);
            out.path_ = path;
            if (folder != AT_FDCWD) {
                out.folder_ = UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
                out.name_ = name;
            }
            return 0;
        }
        // The file was removed (or replaced) by the holder before this lock was taken.
        if (open == LockOpen::CreateNew)
            return ENOENT;
    }
    return EWOULDBLOCK;
}

int try_lock_file(const fs::path& path, LockOpen open, LockFile& out)
{
    return LockFile::lock_at(AT_FDCWD, path.native(), path, open, out);
}

int try_lock_in_folder(const fs::path& folder, std::string_view name, LockOpen open, LockFile& out)
{
    UniqueFd dir;
    if (const int err = open_lock_folder(folder, dir))
        return err;
    const std::string file(name);
    return LockFile::lock_at(dir.get(), file, folder / file, open, out);
}

int lock_in_folder(const fs::path& folder, std::string_view name, LockFile& out,
                   fs::path* moved_aside)
{
    UniqueFd dir;
    if (const int err = open_lock_folder(folder, dir))
        return err;
    return lock_in_held_folder(dir.get(), folder, name, out, moved_aside);
}

int lock_in_held_folder(int dir, const fs::path& folder, std::string_view name, LockFile& out,
                        fs::path* moved_aside)
{
    const std::string file(name);
    const fs::path path = folder / file;
    int err = LockFile::lock_at(dir, file, path, LockOpen::Create, out);
    if (err == 0 || err == EWOULDBLOCK || !unlockable_thing_at(dir, file))
        return err;
    // The repair runs under a lock of its own, so two takers never move each other's fresh
    // lock file aside: the second finds the repair under way and reads as refused.
    LockFile guard;
    const std::string guard_name = file + ".repair";
    err = LockFile::lock_at(dir, guard_name, folder / guard_name, LockOpen::Create, guard);
    if (err != 0)
        return err;
    if (unlockable_thing_at(dir, file)) {
        std::string aside;
        err = move_lock_aside(dir, file, aside);
        if (err == 0 && moved_aside != nullptr)
            *moved_aside = folder / aside;
    }
    if (err == 0)
        err = LockFile::lock_at(dir, file, path, LockOpen::Create, out);
    guard.remove_and_release();
    return err;
}

} // namespace kavre::os
