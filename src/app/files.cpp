#include "app/files.hpp"

#include "app/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// One lock per target path while a write of it runs; entries live only while in use.
class TargetLocks {
public:
    void lock(const std::string& key)
    {
        std::unique_lock lock(mutex_);
        auto& entry = entries_[key];
        ++entry.users;
        cv_.wait(lock, [&] { return !entry.busy; });
        entry.busy = true;
    }
    void unlock(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        it->second.busy = false;
        if (--it->second.users == 0)
            entries_.erase(it);
        cv_.notify_all();
    }

private:
    struct Entry {
        int users = 0;
        bool busy = false;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Entry> entries_;
};

TargetLocks& target_locks()
{
    static TargetLocks locks;
    return locks;
}

std::string lock_key(const fs::path& target)
{
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    return (ec ? target : abs).lexically_normal().native();
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// What a write flushes to disk before it answers.
enum class WriteFlush { None, Content, ContentAndFolder };

Status write_atomically(const fs::path& target, std::string_view bytes, WriteFlush flush)
{
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return box_io_error(ec);
    }
    fs::path tmp = target;
    tmp += ".tmp";

    const std::string key = lock_key(target);
    target_locks().lock(key);
    struct Unlock {
        const std::string& key;
        ~Unlock() { target_locks().unlock(key); }
    } unlock{key};

    // A write that fails (a full disk, most often) takes its half-written temporary with it.
    struct DropTemporary {
        const fs::path& tmp;
        bool armed = false;
        ~DropTemporary()
        {
            if (armed)
                (void)::unlink(tmp.c_str());
        }
    } drop{tmp};
    {
        Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0)
            return box_io_error(errno);
        drop.armed = true;
        if (auto st = write_all(file.fd, bytes); !st)
            return st;
        if (flush != WriteFlush::None && ::fsync(file.fd) != 0)
            return box_io_error(errno);
        int fd = std::exchange(file.fd, -1);
        if (::close(fd) != 0 && errno != EINTR)
            return box_io_error(errno);
    }
    // Complete from here on: a failed rename leaves it for the next write to replace.
    drop.armed = false;
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return box_io_error(errno);
    if (flush == WriteFlush::ContentAndFolder) {
        // The rename itself reaches the disk only with its folder.
        Fd dir{::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd >= 0)
            (void)::fsync(dir.fd);
    }
    return {};
}

} // namespace

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

Status write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return box_io_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// The rest of an open file, refused past `max_bytes` ("larger than N bytes").
Result<std::string> read_rest(int fd, std::uint64_t size_hint, std::uint64_t max_bytes)
{
    const auto too_large = [&] {
        return box_io_error_text(fmt::format("larger than {} bytes", max_bytes), EFBIG);
    };
    if (size_hint > max_bytes)
        return too_large();
    std::string out;
    out.reserve(static_cast<std::size_t>(size_hint));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return box_io_error(errno);
        }
        if (n == 0)
            break;
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size())
            return too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace

Result<std::string> read_file(const fs::path& path)
{
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return box_io_error(errno);
    if (S_ISDIR(st.st_mode))
        return box_io_error(EISDIR);
    return read_rest(file.fd, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)),
                     UINT64_MAX);
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes)
{
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0)
        return box_io_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return box_io_error(errno);
    if (!S_ISREG(st.st_mode))
        return box_io_error_text("not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return read_rest(file.fd, static_cast<std::uint64_t>(st.st_size), max_bytes);
}

Status write_file_atomically(const fs::path& target, std::string_view bytes)
{
    return write_atomically(target, bytes, WriteFlush::ContentAndFolder);
}

Status write_file_atomically_unflushed_rename(const fs::path& target, std::string_view bytes)
{
    return write_atomically(target, bytes, WriteFlush::Content);
}

Status write_file_atomically_unsynced(const fs::path& target, std::string_view bytes)
{
    return write_atomically(target, bytes, WriteFlush::None);
}

std::optional<std::uint64_t> free_disk_space(const fs::path& path)
{
    fs::path current = path;
    struct stat st {};
    while (::stat(current.c_str(), &st) != 0) {
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) {
            if (current.is_relative() && current != ".") {
                current = ".";
                continue;
            }
            return std::nullopt;
        }
        current = parent;
    }
    if (!S_ISDIR(st.st_mode))
        return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(current.c_str(), &vfs) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string save_folder_error_text(const fs::path& folder, const AppError& failure)
{
    std::string reason;
    switch (failure.os_code().value_or(0)) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
        reason = "that folder can't be reached (is the drive plugged in?)";
        break;
    case EACCES:
    case EPERM:
        reason = "Kavre doesn't have permission to save files there";
        break;
    case EROFS:
        reason = "that drive is read-only";
        break;
    case ENOSPC:
    case EDQUOT:
        reason = "the disk is full";
        break;
    default:
        reason = failure.full_text();
    }
    return "Can't save recordings in \"" + display_path(folder) + "\": " + reason +
           ". Choose another folder in Settings.";
}

std::string display_path(const fs::path& path)
{
    return utf8_lossy(path.native());
}

} // namespace kavre
