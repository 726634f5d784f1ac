#include "tools/folder_swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace kavre {

namespace {

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

class DirFd {
public:
    explicit DirFd(int fd) : fd_(fd) {}
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Opens a folder below `parent` for listing, giving its owner rwx first when it lacks them.
int open_folder(int parent, const char* name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, 0) == 0)
        fd = ::openat(parent, name, flags);
    if (fd >= 0)
        ::fchmod(fd, 0700); // entries can be removed; a failure shows at the unlink
    return fd;
}

// Empties the folder `name` below `top` (`name` "." for the top itself): files and links are
// unlinked, empty subfolders removed, and any other subfolder moved up into `top` under a fresh
// name that is added to `pending` (the top's own subfolders are added as they are). Below the
// top, passes repeat until a pass finds nothing left.
int empty_folder(int top, const std::string& name, std::vector<std::string>& pending,
                 unsigned long& serial)
{
    const int fd = open_folder(top, name.c_str());
    if (fd < 0)
        return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int code = errno;
        ::close(fd);
        return code;
    }
    const bool is_top = name == ".";
    int failure = 0;
    for (bool found = true; found && failure == 0;) {
        found = false;
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string child = entry->d_name;
            if (child == "." || child == "..")
                continue;
            if (::unlinkat(fd, child.c_str(), 0) == 0 || errno == ENOENT) {
                found = true;
                continue;
            }
            if (errno != EISDIR && errno != EPERM) {
                failure = errno;
                break;
            }
            if (::unlinkat(fd, child.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                found = true;
                continue;
            }
            if (is_top) {
                // Already at the top: emptied from here later, this pass goes on.
                pending.push_back(child);
                continue;
            }
            found = true;
            for (;;) {
                std::string moved = ".kavre-removing-" + std::to_string(serial++);
                if (::renameat2(fd, child.c_str(), top, moved.c_str(), RENAME_NOREPLACE) == 0) {
                    pending.push_back(std::move(moved));
                    break;
                }
                if (errno != EEXIST) {
                    failure = errno;
                    break;
                }
            }
            if (failure != 0)
                break;
        }
        if (is_top)
            break; // one pass: its subfolders are on the list, the top comes again after them
    }
    ::closedir(dir);
    return failure;
}

} // namespace

Status remove_tree(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Status() : Status(box_io_error(errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return box_io_error(errno);
        return {};
    }
    const DirFd top(open_folder(AT_FDCWD, path.c_str()));
    if (top.get() < 0)
        return box_io_error(errno);
    std::vector<std::string> pending{"."};
    unsigned long serial = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        if (int code = empty_folder(top.get(), name, pending, serial); code != 0) {
            if (code == ENOENT && name != ".") { // gone meanwhile
                pending.pop_back();
                continue;
            }
            return box_io_error(code);
        }
        // Emptying may have added folders to the list: they go first, this one after them.
        if (pending.back() != name)
            continue;
        pending.pop_back();
        if (name != "." && ::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR) != 0 &&
            errno != ENOENT)
            return box_io_error(errno);
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return box_io_error(errno);
    return {};
}

namespace {

void flush_folder(const fs::path& folder)
{
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

Status replace_folder_keeping_old(const fs::path& source, const fs::path& destination)
{
    fs::path old = destination;
    old.replace_extension("old");

    if (exists_no_follow(old))
        if (Status st = remove_tree(old); !st)
            return st;

    if (!exists_no_follow(destination)) {
        if (::rename(source.c_str(), destination.c_str()) != 0)
            return box_io_error(errno);
        flush_folder(destination.parent_path());
        return {};
    }

    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
        0) {
        flush_folder(destination.parent_path());
        (void)remove_tree(source); // the old copy; the staging folder goes at the end anyway
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS)
        return box_io_error(errno);

    // No atomic exchange on this file system: move the live copy aside first.
    if (::rename(destination.c_str(), old.c_str()) != 0)
        return box_io_error(errno);
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        const int code = errno;
        (void)::rename(old.c_str(), destination.c_str());
        return box_io_error(code);
    }
    flush_folder(destination.parent_path());
    (void)remove_tree(old);
    return {};
}

} // namespace kavre
