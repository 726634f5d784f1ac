#include "library/finishing_files.hpp"

#include "app/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

// A descriptor closed when it goes out of scope.
struct FinishFd {
    int fd = -1;
    ~FinishFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Result<OwnFile> create_own_file(const fs::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return box_io_error(errno); // a folder (EISDIR), or not ours to remove
    // O_EXCL refuses any entry that came meanwhile, a link included, so nothing is followed.
    FinishFd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (file.fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return box_io_error(errno);
    return OwnFile{st.st_dev, st.st_ino};
}

bool is_own_file(const fs::path& path, OwnFile file)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
           st.st_ino == file.inode;
}

Status write_own_file(const fs::path& path, std::string_view text)
{
    auto own = create_own_file(path);
    if (!own)
        return std::move(own).error();
    FinishFd file{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return box_io_error(errno);
    if (st.st_dev != own->device || st.st_ino != own->inode)
        return box_io_error(EEXIST);
    return write_all(file.fd, text);
}

EntryKind entry_kind(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? EntryKind::None : EntryKind::Other;
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

Status flush_file(const fs::path& path)
{
    // O_NONBLOCK: a FIFO put at the name is refused below, not waited on.
    FinishFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return box_io_error(errno);
    if (!S_ISREG(st.st_mode))
        return box_io_error(EINVAL);
    if (::fsync(file.fd) != 0)
        return box_io_error(errno);
    return {};
}

Status flush_folder_of(const fs::path& path)
{
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    FinishFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0)
        return box_io_error(errno);
    if (::fsync(dir.fd) != 0)
        return box_io_error(errno);
    return {};
}

} // namespace kavre::finishing
