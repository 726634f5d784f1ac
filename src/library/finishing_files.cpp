#include "library/finishing_files.hpp"

#include "app/files.hpp"
#include "os/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavre::finishing {

namespace fs = std::filesystem;

namespace {

struct CreatedFile {
    os::UniqueFd fd;
    OwnFile identity;
};

Result<CreatedFile> create_and_open(const fs::path& path)
{
    auto file = create_fresh_file(path, 0, 0666);
    if (!file)
        return std::move(file).error();
    struct stat st {};
    if (::fstat(file->get(), &st) != 0)
        return box_io_error(errno);
    return CreatedFile{std::move(*file), OwnFile{st.st_dev, st.st_ino}};
}

} // namespace

Result<OpenOwnFile> open_own_file(const fs::path& path)
{
    auto created = create_and_open(path);
    if (!created)
        return std::move(created).error();
    return OpenOwnFile{std::move(created->fd), created->identity};
}

Result<OwnFile> create_own_file(const fs::path& path)
{
    auto created = create_and_open(path);
    if (!created)
        return std::move(created).error();
    return created->identity;
}

bool is_own_file(const fs::path& path, OwnFile file)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.device &&
           st.st_ino == file.inode;
}

Status write_own_file(const fs::path& path, std::string_view text)
{
    // Written through the descriptor that made the file, so nothing put at the name since is.
    auto created = create_and_open(path);
    if (!created)
        return std::move(created).error();
    return write_all(created->fd.get(), text);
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
    os::UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (!file.valid())
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return box_io_error(errno);
    if (!S_ISREG(st.st_mode))
        return box_io_error(EINVAL);
    if (::fsync(file.get()) != 0)
        return box_io_error(errno);
    return {};
}

Status flush_folder_of(const fs::path& path)
{
    fs::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    os::UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid())
        return box_io_error(errno);
    if (::fsync(dir.get()) != 0)
        return box_io_error(errno);
    return {};
}

} // namespace kavre::finishing
