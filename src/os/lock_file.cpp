#include "os/lock_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Whether the locks the kernel lists on the file `file` (/proc/locks: "1: FLOCK ADVISORY WRITE
// <pid> <major>:<minor>:<inode> 0 EOF") are all held by processes of other users, and there is at
// least one. A holder whose user can't be told (gone, or in another process namespace) counts as
// the program's own. Reads /proc.
bool lock_held_by_other_users_only(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    if (!locks)
        return false;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(file.st_dev),
                  ::minor(file.st_dev), static_cast<unsigned long long>(file.st_ino));
    bool others = false;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pid, where;
        fields >> number >> kind;
        if (kind == "->")
            continue; // a waiter, not a holder
        fields >> advisory >> mode >> pid >> where;
        if (where != wanted)
            continue;
        struct stat proc {};
        const std::string folder = "/proc/" + pid;
        if (pid.empty() || pid[0] == '-' || pid == "0" || ::stat(folder.c_str(), &proc) != 0 ||
            proc.st_uid == ::geteuid())
            return false;
        others = true;
    }
    return others;
}

// Whether what stands at `name` is a regular file whose locks only processes of other users hold.
bool held_by_other_users_only_at(int folder, const std::string& name)
{
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           lock_held_by_other_users_only(st);
}

// A lock file that only processes of other users hold (they opened it while an earlier version
// left it readable by all, and a mode change can't take an open descriptor back): a new file of
// the user's own, made beside it and locked, is renamed over its name, so the lock is the user's
// again and nobody else can open it. Runs under the taker's repair lock. 0 with `made` holding
// the new file, locked, now at the name; or the errno; EWOULDBLOCK when a process of the user's
// holds the old one after all.
int replace_lock_held_by_others(int folder, const std::string& name, UniqueFd& made)
{
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode) ||
        !lock_held_by_other_users_only(old))
        return EWOULDBLOCK;
    std::random_device random;
    std::string made_name;
    for (int tries = 0; tries < kLockAsideNames && !made.valid(); ++tries) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".new-%08x", random());
        made_name = name + suffix;
        made = UniqueFd(::openat(folder, made_name.c_str(),
                                 O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made.valid() && errno != EEXIST)
            return errno;
    }
    if (!made.valid())
        return EEXIST;
    if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(folder, made_name.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        (void)::unlinkat(folder, made_name.c_str(), 0);
        return err;
    }
    return 0;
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
    // Held: by the program's user, or only by others who opened it before it was narrowed, in
    // which case it is replaced.
    const bool replacing = err == EWOULDBLOCK && held_by_other_users_only_at(dir, file);
    if (err == 0 || (err == EWOULDBLOCK && !replacing) ||
        (!replacing && !unlockable_thing_at(dir, file)))
        return err;
    // The repair runs under a lock of its own, so two takers never move each other's fresh
    // lock file aside: the second finds the repair under way and reads as refused.
    LockFile guard;
    const std::string guard_name = file + ".repair";
    err = LockFile::lock_at(dir, guard_name, folder / guard_name, LockOpen::Create, guard);
    if (err != 0)
        return err;
    if (replacing) {
        // Looked at again under the repair lock: another taker may have replaced it meanwhile.
        err = LockFile::lock_at(dir, file, path, LockOpen::Create, out);
        UniqueFd made;
        if (err == EWOULDBLOCK && (err = replace_lock_held_by_others(dir, file, made)) == 0) {
            out.release();
            out.fd_ = std::move(made);
            out.path_ = path;
            out.folder_ = UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
            out.name_ = file;
            if (moved_aside != nullptr)
                moved_aside->clear();
        }
        guard.remove_and_release();
        return err;
    }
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
