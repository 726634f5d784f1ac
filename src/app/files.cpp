#include "app/files.hpp"

#include "app/ids.hpp"
#include "app/log.hpp"
#include "app/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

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

// Names tried for an entry moved aside: "<name>.broken", then "<name>.broken-2" and on, then names
// with a random part ("<name>.broken-<8 hex>"): another user who takes every numbered name can't
// stop the name being cleared.
constexpr int kAsideNames = 100;
constexpr int kRandomAsideNames = 16;
// Rounds of clearing a name before a create gives up: in each, something was put at the name
// again between the clearing and the create.
constexpr int kClearNameRounds = 8;

// Says what was done to an entry at a name: through `notes` when given, else in the log.
void tell_entry(const EntryNotes& notes, std::string text)
{
    if (notes)
        notes(std::move(text));
    else
        log_warn("{}", text);
}

std::string entry_text(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (st.st_nlink > 1)
        return "a further name of another file";
    if (st.st_uid != ::geteuid())
        return fmt::format("a file of another user (uid {})", st.st_uid);
    return "a file";
}

// Renames what stands at `path` (`what`, never reached through a link) to the first free name
// "<name><suffix>", then "<name><suffix>-2" and on, then a name with a random part. 0 or the
// errno.
int move_entry_aside(const fs::path& path, std::string_view suffix, std::string_view what,
                     const EntryNotes& notes)
{
    for (int n = 1; n <= kAsideNames + kRandomAsideNames; ++n) {
        fs::path aside = path;
        if (n == 1)
            aside += std::string(suffix);
        else if (n <= kAsideNames)
            aside += fmt::format("{}-{}", suffix, n);
        else
            aside += fmt::format("{}-{}", suffix, new_uuid().substr(0, 8));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            tell_entry(notes, fmt::format("{} stood at {}; moved it aside as {}{}", what,
                                          display_path(path), display_path(aside),
                                          n > kAsideNames
                                              ? fmt::format(" (the names {}{} to "
                                                            "{}{}-{} were all taken)",
                                                            display_path(path), suffix,
                                                            display_path(path), suffix, kAsideNames)
                                              : std::string()));
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int move_folder_aside(const fs::path& path, const EntryNotes& notes)
{
    return move_entry_aside(path, ".broken", "a folder", notes);
}

// Another user's file found at `path` (`seen`) keeps its bytes and its owner under a name
// beside. 0 or the errno.
int move_file_aside(const fs::path& path, const struct stat& seen, const EntryNotes& notes)
{
    return move_entry_aside(path, ".not-mine",
                            fmt::format("a file of another user (uid {})", seen.st_uid), notes);
}

// Takes away whatever stands at `path` without opening it, and says what it took. 0 or the
// errno.
int clear_name(const fs::path& path, const EntryNotes& notes)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode))
        return move_folder_aside(path, notes);
    if (::unlink(path.c_str()) != 0)
        return errno == ENOENT ? 0 : errno;
    // An old file of the program's own (a temporary a crash left) is told too: the user may have
    // put a file of theirs at the name.
    tell_entry(notes,
               fmt::format("removed {} that stood at {}", entry_text(st), display_path(path)));
    return 0;
}

// A file of the program's own user found at `path` with further names keeps every name: the one
// at `path` moves aside as "<name>.linked" and a new file takes it. Its bytes are never copied: a
// further name may be another user's, put there to have a file they can't read copied into one
// they can. 0 or the errno.
int move_linked_file_aside(const fs::path& path, const EntryNotes& notes)
{
    return move_entry_aside(path, ".linked", "a further name of another file", notes);
}

// What stands at `path` when opening it for appending was refused (EACCES): another user's file
// moves aside as one they let the program open does, a further name of the program's own file
// moves aside too, and anything but a regular file is cleared. The program's own file with one
// name stays, and the refusal with it. 0 when the name was cleared, else the errno.
int clear_refused_name(const fs::path& path, const EntryNotes& notes)
{
    struct stat at {};
    if (::lstat(path.c_str(), &at) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(at.st_mode))
        return clear_name(path, notes);
    if (at.st_uid != ::geteuid())
        return move_file_aside(path, at, notes);
    if (at.st_nlink != 1)
        return move_linked_file_aside(path, notes);
    return EACCES;
}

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
        auto created = create_fresh_file(tmp);
        if (!created)
            return std::move(created).error();
        Fd file{created->release()};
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

Result<os::UniqueFd> create_fresh_file(const fs::path& path, int flags, mode_t mode)
{
    for (int round = 0; round < kClearNameRounds; ++round) {
        // O_EXCL refuses every entry at the name, a link included, so nothing is followed.
        os::UniqueFd fd(::open(path.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, mode));
        if (fd.valid())
            return fd;
        if (errno != EEXIST)
            return box_io_error(errno);
        if (const int err = clear_name(path, {}); err != 0)
            return box_io_error(err);
    }
    return box_io_error(EEXIST);
}

Result<FileStream> create_fresh_stream(const fs::path& path)
{
    auto created = create_fresh_file(path);
    if (!created)
        return std::move(created).error();
    FileStream stream(::fdopen(created->get(), "wb"), &std::fclose);
    if (!stream)
        return box_io_error(errno); // the descriptor closes with `created`
    (void)created->release();       // the stream owns it
    return stream;
}

Status write_fresh_file(const fs::path& path, std::string_view bytes)
{
    auto created = create_fresh_file(path);
    if (!created)
        return std::move(created).error();
    if (auto st = write_all(created->get(), bytes); !st)
        return st;
    if (::close(created->release()) != 0 && errno != EINTR)
        return box_io_error(errno);
    return {};
}

Result<AppendFile> open_own_file_for_append(const fs::path& path, mode_t mode,
                                            const EntryNotes& notes)
{
    constexpr int kAppend = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int round = 0; round < kClearNameRounds; ++round) {
        // O_NOFOLLOW refuses a link (ELOOP); O_NONBLOCK opens a FIFO without waiting for the
        // other end, and fstat then refuses it.
        os::UniqueFd fd(::open(path.c_str(), kAppend | O_NONBLOCK));
        if (!fd.valid()) {
            const int err = errno;
            if (err == ENOENT) {
                fd.reset(::open(path.c_str(), kAppend | O_CREAT | O_EXCL, mode));
                if (fd.valid())
                    return AppendFile{std::move(fd), 0};
                if (errno == EEXIST)
                    continue; // made meanwhile: looked at again
                return box_io_error(errno);
            }
            if (err == EACCES) {
                if (const int cleared = clear_refused_name(path, notes); cleared != 0)
                    return box_io_error(cleared);
                continue;
            }
            if (err != ELOOP && err != ENXIO && err != EISDIR)
                return box_io_error(err);
            if (const int cleared = clear_name(path, notes); cleared != 0)
                return box_io_error(cleared);
            continue;
        }
        // What counts is the file the descriptor holds, whatever the name shows by now.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return box_io_error(errno);
        if (!S_ISREG(st.st_mode)) {
            fd.reset(); // a FIFO with a reader, or a device
            if (const int cleared = clear_name(path, notes); cleared != 0)
                return box_io_error(cleared);
            continue;
        }
        if (st.st_uid != ::geteuid()) {
            // Another user's file is never written: it keeps its bytes under a name beside.
            fd.reset();
            if (const int err = move_file_aside(path, st, notes); err != 0)
                return box_io_error(err);
            continue;
        }
        if (st.st_nlink != 1) {
            fd.reset();
            if (const int err = move_linked_file_aside(path, notes); err != 0)
                return box_io_error(err);
            continue;
        }
        // Only regular files are kept, whose writes never wait: the flag can stay.
        return AppendFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
    }
    return box_io_error(EEXIST);
}

int remove_tree_at(int dir, const char* name)
{
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR && errno != EPERM)
        return errno;
    // A folder: emptied through its own descriptor, entry by entry, then removed.
    const int fd =
        ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int first_error = 0;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == "..")
            continue;
        if (const int err = remove_tree_at(::dirfd(listing), e->d_name); err != 0 && !first_error)
            first_error = err;
    }
    ::closedir(listing);
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first_error)
        first_error = errno;
    return first_error;
}

fs::path descriptor_path(int fd)
{
    return fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
}

int remove_held_folder(const fs::path& path, int held)
{
    int first_error = 0;
    const int listing = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        first_error = errno;
        if (listing >= 0)
            ::close(listing);
    } else {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names)
            if (const int err = remove_tree_at(held, name.c_str()); err != 0 && !first_error)
                first_error = err;
    }
    // The name goes only while it is still the folder held, and only empty.
    struct stat held_st {};
    struct stat at {};
    if (::fstat(held, &held_st) == 0 &&
        ::fstatat(AT_FDCWD, path.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        at.st_dev == held_st.st_dev && at.st_ino == held_st.st_ino &&
        ::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first_error)
        first_error = errno;
    return first_error;
}

void remove_empty_held_folder(const fs::path& path, int held)
{
    struct stat held_st {};
    struct stat at {};
    if (::fstat(held, &held_st) == 0 &&
        ::fstatat(AT_FDCWD, path.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        at.st_dev == held_st.st_dev && at.st_ino == held_st.st_ino)
        (void)::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR);
}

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
        if (n == 0)
            return box_io_error(EIO); // no progress: never spin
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

namespace {

// The user and group lists are walked one caller at a time: getpwent keeps one place in the
// list for the whole process.
std::mutex user_list_mutex;

// The lookups' buffers start here and double on ERANGE up to the cap: a group whose line in
// /etc/group is long (thousands of members), or a lookup that passes such a line on its way,
// needs more than any fixed size.
constexpr std::size_t kLookupBufferStart = 16384;
constexpr std::size_t kLookupBufferCap = std::size_t{1} << 28;

std::optional<std::string> user_name(uid_t uid)
{
    for (std::size_t size = kLookupBufferStart; size <= kLookupBufferCap; size *= 2) {
        std::vector<char> buffer(size);
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE)
            continue;
        if (err != 0 || found == nullptr)
            return std::nullopt;
        return std::string(found->pw_name);
    }
    return std::nullopt;
}

// The members listed for the group `gid`; nullopt when the group can't be looked up.
std::optional<std::vector<std::string>> group_members(gid_t gid)
{
    for (std::size_t size = kLookupBufferStart; size <= kLookupBufferCap; size *= 2) {
        std::vector<char> buffer(size);
        struct group entry {};
        struct group* found = nullptr;
        const int err = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (err == ERANGE)
            continue;
        if (err != 0 || found == nullptr)
            return std::nullopt;
        std::vector<std::string> members;
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
            members.emplace_back(*member);
        return members;
    }
    log_warn("the members of group {} couldn't be read: its entry is too long", gid);
    return std::nullopt;
}

// Whether a user other than `uid` is in the group `gid`: listed as its member, or holding it as
// their primary group.
bool group_has_other_users(gid_t gid, uid_t uid)
{
    const std::optional<std::string> own = user_name(uid);
    std::lock_guard lock(user_list_mutex);
    if (const auto members = group_members(gid))
        for (const std::string& member : *members)
            if (!own || *own != member)
                return true;
    bool shared = false;
    ::setpwent();
    while (const struct passwd* user = ::getpwent())
        if (user->pw_gid == gid && user->pw_uid != uid) {
            shared = true;
            break;
        }
    ::endpwent();
    return shared;
}

// Whether users in the group `group` other than `uid` (and root) may use what it is given:
// another group's members may be anyone; the user's own group only when others are in it.
bool group_holds_others(gid_t group, uid_t uid, gid_t gid)
{
    return group != gid || group_has_other_users(gid, uid);
}

// One entry of a POSIX ACL as the kernel keeps it in "system.posix_acl_access" (and
// "_default"): after a 4-byte version (2), entries of a tag, permissions (both 16 bits) and an
// id (32 bits), little-endian.
struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr std::uint32_t kAclVersion = 2;

std::uint32_t little_endian_at(const unsigned char* at, std::size_t bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i > 0; --i)
        value = (value << 8) | at[i - 1];
    return value;
}

// The entries of the ACL kept in the attribute `name` of `path`; none for a folder without one
// (its mode says everything), or one whose form isn't known.
std::vector<AclEntry> read_folder_acl(const fs::path& path, const char* name)
{
    std::vector<AclEntry> entries;
    std::vector<unsigned char> bytes(4 + 8 * 64);
    ssize_t got = ::getxattr(path.c_str(), name, bytes.data(), bytes.size());
    if (got < 0 && errno == ERANGE) {
        got = ::getxattr(path.c_str(), name, nullptr, 0);
        if (got > 0) {
            bytes.resize(static_cast<std::size_t>(got));
            got = ::getxattr(path.c_str(), name, bytes.data(), bytes.size());
        }
    }
    if (got < 4 || (got - 4) % 8 != 0 || little_endian_at(bytes.data(), 4) != kAclVersion)
        return entries;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(got); at += 8)
        entries.push_back(
            AclEntry{static_cast<std::uint16_t>(little_endian_at(bytes.data() + at, 2)),
                     static_cast<std::uint16_t>(little_endian_at(bytes.data() + at + 2, 2)),
                     little_endian_at(bytes.data() + at + 4, 4)});
    return entries;
}

// Whether an ACL gives write to a user other than `uid` and root: a named user, a named group
// that holds others, or (`with_owning_group`) the owning group `owning` when it holds others.
// The mask, when there is one, limits all three.
bool acl_lets_others_write(const std::vector<AclEntry>& acl, uid_t uid, gid_t gid,
                           std::optional<gid_t> owning)
{
    std::uint16_t mask = 0x07;
    for (const AclEntry& e : acl)
        if (e.tag == kAclMask)
            mask = e.perm;
    if ((mask & kAclWrite) == 0)
        return false;
    for (const AclEntry& e : acl) {
        if ((e.perm & kAclWrite) == 0)
            continue;
        if (e.tag == kAclUser && e.id != uid && e.id != 0)
            return true;
        if (e.tag == kAclGroup && group_holds_others(static_cast<gid_t>(e.id), uid, gid))
            return true;
        if (e.tag == kAclGroupObj && owning && group_holds_others(*owning, uid, gid))
            return true;
    }
    return false;
}

// Whether users other than `uid` and root can rename or remove the entries of the folder at
// `path`, which `st` describes: they own it, or they may write in it without the sticky bit
// stopping them at entries that aren't theirs (everyone may, or a group they are in, or a user
// or group its ACL names).
bool others_can_change_entries(const fs::path& path, const struct stat& st, uid_t uid, gid_t gid)
{
    if (st.st_uid != uid && st.st_uid != 0)
        return true;
    if ((st.st_mode & S_ISVTX) != 0)
        return false;
    if ((st.st_mode & S_IWOTH) != 0)
        return true;
    const std::vector<AclEntry> acl = read_folder_acl(path, "system.posix_acl_access");
    // With an extended ACL the mode's group bits are its mask: its entries say who writes.
    bool extended = false;
    for (const AclEntry& e : acl)
        extended = extended || e.tag == kAclMask || e.tag == kAclUser || e.tag == kAclGroup;
    if (extended)
        return acl_lets_others_write(acl, uid, gid, st.st_gid);
    if ((st.st_mode & S_IWGRP) == 0)
        return false;
    return group_holds_others(st.st_gid, uid, gid);
}

// Whether files made in the folder at `path` are given to other users to write: its default ACL
// (which the umask doesn't narrow) gives everyone write, or names a user or a group that holds
// others with write its mask lets through.
bool others_get_new_files(const fs::path& path, uid_t uid, gid_t gid)
{
    const std::vector<AclEntry> acl = read_folder_acl(path, "system.posix_acl_default");
    for (const AclEntry& e : acl)
        if (e.tag == kAclOther && (e.perm & kAclWrite) != 0)
            return true;
    return acl_lets_others_write(acl, uid, gid, std::nullopt);
}

} // namespace

std::optional<fs::path> folder_others_can_change(const fs::path& folder)
{
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (others_can_change_entries(folder, st, uid, gid) || others_get_new_files(folder, uid, gid))
        return folder;
    // Whoever can rename the folder itself, or a folder on the way to it, can put a folder of
    // their own at its name.
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    while (real.has_relative_path()) {
        real = real.parent_path();
        if (::stat(real.c_str(), &st) != 0)
            return std::nullopt;
        if (others_can_change_entries(real, st, uid, gid))
            return real;
    }
    return std::nullopt;
}

bool others_can_change_folder(const fs::path& folder)
{
    return folder_others_can_change(folder).has_value();
}

std::optional<std::string> shared_folder_warning(const fs::path& folder)
{
    const std::optional<fs::path> shared = folder_others_can_change(folder);
    if (!shared)
        return std::nullopt;
    const bool itself = *shared == folder;
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard lock(mutex);
        if (told.insert(folder.native()).second) {
            if (itself)
                log_warn("other users can change files in the save folder {}; choose a folder "
                         "only you can write to",
                         display_path(folder));
            else
                log_warn("other users can change files in {}, on the way to the save folder {}; "
                         "choose a folder only you can write to",
                         display_path(*shared), display_path(folder));
        }
    }
    if (itself)
        return std::string(kSharedFolderText);
    return shared_parent_warning_text(*shared);
}

std::string shared_parent_warning_text(const fs::path& parent)
{
    return fmt::format("Other users can change files in \"{}\", a folder this one is in, so they "
                       "could replace this folder and remove your recordings. Choose a folder "
                       "only you can write to.",
                       display_path(parent));
}

std::string display_path(const fs::path& path)
{
    return utf8_lossy(path.native());
}

} // namespace kavre
