#include "tools/folder_swap.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kavre {

namespace {

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes a folder tree or a file; a missing path is no failure.
std::error_code remove_tree(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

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
        if (std::error_code ec = remove_tree(old))
            return box_io_error(ec);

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
