#include "recorder/rewind_buffer.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "recorder/manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The number after `prefix` and before `suffix`, when only digits lie between.
std::optional<std::uint64_t> number_in(std::string_view name, std::string_view prefix,
                                       std::string_view suffix)
{
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

struct Entry {
    std::string name;
    std::optional<std::uint64_t> number;
    struct stat st {};
};

constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The folder `name` in `dir` (AT_FDCWD: `name` is a path), opened without following a link.
os::UniqueFd open_folder_at(int dir, const char* name)
{
    return os::UniqueFd(::openat(dir, name, kFolderOpen));
}

// The entries of the open folder `folder` whose names start with `prefix` and end with
// `suffix`, each measured with one fstatat (links not followed), ordered by number; names
// without one come first.
std::vector<Entry> list_entries(int folder, std::string_view prefix, std::string_view suffix,
                                bool folders)
{
    std::vector<Entry> out;
    // A description of its own, so listings of one held folder never share a position.
    const int listing = ::openat(folder, ".", kFolderOpen);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return out;
    }
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        Entry entry{std::string(name), number_in(name, prefix, suffix), {}};
        if (::fstatat(dfd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (folders ? !S_ISDIR(entry.st.st_mode) : !S_ISREG(entry.st.st_mode))
            continue;
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        if (a.number.has_value() != b.number.has_value())
            return !a.number.has_value();
        if (a.number && *a.number != *b.number)
            return *a.number < *b.number;
        return a.name < b.name;
    });
    return out;
}

std::vector<Entry> list_entries(const fs::path& folder, std::string_view prefix,
                                std::string_view suffix, bool folders)
{
    const os::UniqueFd fd = open_folder_at(AT_FDCWD, folder.c_str());
    if (!fd.valid())
        return {};
    return list_entries(fd.get(), prefix, suffix, folders);
}

UtcTime modified_time(const struct stat& st)
{
    const auto ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    return UtcTime{std::chrono::nanoseconds{ns}};
}

// Folders a buffer folder found at its name can be moved aside to.
constexpr int kAsideNames = 100;

// Takes away what stands at `name` in `dir` (AT_FDCWD: `name` is a path), without following it:
// a folder is moved aside as ".<name>.old" (".old-2", ...) beside it, anything else is removed.
// 0 or the errno.
int clear_folder_name(int dir, const fs::path& name)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return errno;
        log_warn("removed {} that stood at {}", S_ISLNK(st.st_mode) ? "a link" : "a file",
                 display_path(name));
        return 0;
    }
    for (int n = 1; n <= kAsideNames; ++n) {
        const std::string leaf = name.filename().native();
        const fs::path aside = name.parent_path() / (n == 1 ? fmt::format(".{}.old", leaf)
                                                            : fmt::format(".{}.old-{}", leaf, n));
        if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
            log_warn("a folder stood at {}; moved it aside as {}", display_path(name),
                     display_path(aside.filename()));
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Rounds of clearing a name before making a folder there gives up: in each, something was put
// at the name again in between.
constexpr int kMakeRounds = 8;

// Opens the folder `name` in `dir` (AT_FDCWD: `name` is a path), never through a link. With
// `fresh` the folder is one this call made; otherwise one found there is taken as it stands.
Result<os::UniqueFd> make_folder_at(int dir, const fs::path& name, bool fresh, mode_t mode)
{
    for (int round = 0; round < kMakeRounds; ++round) {
        const bool made = ::mkdirat(dir, name.c_str(), mode) == 0;
        if (!made && errno != EEXIST)
            return box_io_error(errno);
        if (made || !fresh) {
            os::UniqueFd fd(::openat(dir, name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (fd.valid() && ::fstat(fd.get(), &st) != 0)
                return box_io_error(errno);
            // A folder found there is taken only when it is the program's user's; one put in
            // place of the one made passes for it only when that user made it and it lets no
            // one else do more than `mode` does.
            const bool own = st.st_uid == ::geteuid();
            if (fd.valid() && own && (!made || (st.st_mode & 077 & ~mode) == 0))
                return fd;
            if (fd.valid())
                errno = ENOENT; // another folder: moved aside and made again
            if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT)
                return box_io_error(errno);
        }
        // A link, a file or, for a fresh folder, one found there.
        if (const int cleared = clear_folder_name(dir, name); cleared != 0)
            return box_io_error(cleared);
    }
    return box_io_error(EEXIST);
}

double age_secs(UtcTime now, UtcTime modified)
{
    if (modified >= now)
        return 0.0;
    return std::chrono::duration<double>(now - modified).count();
}

} // namespace

fs::path buffer_folder_path(const fs::path& base, std::uint32_t index)
{
    return fs::path(base.native() + ".parts") / buffer_folder_name(index);
}

std::string buffer_folder_name(std::uint32_t index)
{
    return fmt::format("buf{:03}", index);
}

Result<os::UniqueFd> make_work_folder(const fs::path& base)
{
    const fs::path work(base.native() + ".parts");
    std::error_code ec;
    if (base.has_parent_path())
        fs::create_directories(base.parent_path(), ec);
    if (ec)
        return box_io_error(ec);
    // Private: what the recording keeps there (its parts, buffer and lock) is its user's alone.
    auto work_fd = make_folder_at(AT_FDCWD, work, false, 0700);
    if (!work_fd)
        return std::move(work_fd).error().context(display_path(work));
    return work_fd;
}

Result<os::UniqueFd> make_work_folder_in(int save, const fs::path& base)
{
    const fs::path work(base.native() + ".parts");
    auto work_fd = make_folder_at(save, work.filename(), false, 0700);
    if (!work_fd)
        return std::move(work_fd).error().context(display_path(work));
    return work_fd;
}

Result<os::UniqueFd> open_work_folder(const fs::path& base)
{
    const fs::path work(base.native() + ".parts");
    os::UniqueFd fd = open_folder_at(AT_FDCWD, work.c_str());
    if (!fd.valid())
        return box_io_error(errno).context(display_path(work));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return box_io_error(errno).context(display_path(work));
    if (st.st_uid != ::geteuid())
        return box_io_error_text("the folder belongs to another user", EPERM)
            .context(display_path(work));
    return fd;
}

Result<os::UniqueFd> make_buffer_folder(int work, std::uint32_t index)
{
    return make_folder_at(work, buffer_folder_name(index), true, 0700);
}

Result<os::UniqueFd> make_buffer_folder(const fs::path& base, std::uint32_t index)
{
    auto work_fd = make_work_folder(base);
    if (!work_fd)
        return std::move(work_fd).error();
    auto folder_fd = make_buffer_folder(work_fd->get(), index);
    if (!folder_fd)
        return std::move(folder_fd).error().context(display_path(buffer_folder_path(base, index)));
    return folder_fd;
}

std::vector<fs::path> list_buffer_folders(const fs::path& base)
{
    const fs::path work(base.native() + ".parts");
    std::vector<fs::path> out;
    for (auto& e : list_entries(work, "buf", "", true))
        out.push_back(work / e.name);
    return out;
}

std::vector<BufferSegment> list_buffer_segments(const fs::path& folder)
{
    std::vector<BufferSegment> out;
    for (auto& e : list_entries(folder, "seg", ".ts", false))
        out.push_back(BufferSegment{folder / e.name, static_cast<std::uint64_t>(e.st.st_size),
                                    modified_time(e.st)});
    return out;
}

std::vector<std::string> list_buffer_folder_names(int work)
{
    std::vector<std::string> out;
    for (auto& e : list_entries(work, "buf", "", true))
        out.push_back(std::move(e.name));
    return out;
}

std::vector<BufferSegment> list_buffer_segments_at(int folder)
{
    std::vector<BufferSegment> out;
    for (auto& e : list_entries(folder, "seg", ".ts", false))
        out.push_back(
            BufferSegment{e.name, static_cast<std::uint64_t>(e.st.st_size), modified_time(e.st)});
    return out;
}

std::optional<std::uint32_t> buffer_folder_index(const fs::path& folder)
{
    auto n = number_in(folder.filename().native(), "buf", "");
    if (!n || *n > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

BufferSegmentWalk::BufferSegmentWalk(std::vector<fs::path> folders) : folders_(std::move(folders))
{
}

std::optional<BufferSegment> BufferSegmentWalk::next()
{
    while (at_ >= current_.size()) {
        if (folder_ >= folders_.size())
            return std::nullopt;
        current_ = list_buffer_segments(folders_[folder_++]);
        at_ = 0;
    }
    return std::move(current_[at_++]);
}

BufferUpkeep prune_buffer_files(int work, std::uint32_t minutes, UtcTime now)
{
    const double max_age = static_cast<double>(minutes) * 60.0;
    const std::uint64_t cap = buffer_cap_bytes(minutes);

    // Each folder is opened once and every segment is reached through it, so nothing is
    // removed through a link put at a folder's name meanwhile.
    struct Folder {
        os::UniqueFd fd;
        std::optional<std::uint32_t> index;
    };
    struct Segment {
        std::size_t folder = 0;
        BufferSegment segment;
    };
    std::vector<Folder> folders;
    std::vector<Segment> all;
    for (const std::string& name : list_buffer_folder_names(work)) {
        os::UniqueFd fd = open_folder_at(work, name.c_str());
        if (!fd.valid())
            continue;
        for (BufferSegment& s : list_buffer_segments_at(fd.get()))
            all.push_back({folders.size(), std::move(s)});
        folders.push_back({std::move(fd), buffer_folder_index(name)});
    }

    std::vector<bool> remove(all.size(), false);
    std::uint64_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The newest segment is the one being written: never taken.
        remove[i] = i + 1 < all.size() && age_secs(now, all[i].segment.modified) > max_age;
        if (!remove[i])
            kept += all[i].segment.bytes;
    }
    for (std::size_t i = 0; i + 1 < all.size() && kept > cap; ++i) {
        if (remove[i])
            continue;
        remove[i] = true;
        kept -= all[i].segment.bytes;
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        if (remove[i]) // a segment that won't go is measured again below
            ::unlinkat(folders[all[i].folder].fd.get(), all[i].segment.path.c_str(), 0);

    BufferUpkeep upkeep;
    std::optional<UtcTime> oldest;
    for (const Folder& folder : folders) {
        std::uint64_t bytes = 0;
        for (const BufferSegment& s : list_buffer_segments_at(folder.fd.get())) {
            bytes += s.bytes;
            if (!oldest)
                oldest = s.modified;
        }
        upkeep.kept_bytes += bytes;
        if (folder.index)
            upkeep.folder_bytes.emplace_back(*folder.index, bytes);
    }
    if (oldest)
        upkeep.reach_secs = std::min(10.0 + age_secs(now, *oldest), max_age + 20.0);
    return upkeep;
}

BufferUpkeep prune_buffer_files(const fs::path& base, std::uint32_t minutes, UtcTime now)
{
    const os::UniqueFd work = open_folder_at(AT_FDCWD, (base.native() + ".parts").c_str());
    if (!work.valid())
        return {};
    return prune_buffer_files(work.get(), minutes, now);
}

void remove_work_folder(const fs::path& base, const os::UniqueFd* held)
{
    const fs::path work(base.native() + ".parts");
    os::UniqueFd opened;
    if (held == nullptr) {
        opened = open_folder_at(AT_FDCWD, work.c_str());
        held = &opened;
    }
    if (!held->valid())
        return;
    if (const int err = remove_held_folder(work, held->get()); err != 0)
        log_warn("couldn't remove all of {}: {}", display_path(work),
                 box_io_error(err).full_text());
}

void store_buffer_upkeep(LiveRecord& record, const BufferUpkeep& upkeep)
{
    std::lock_guard lock(record.mutex);
    record.buffer_reach_secs = upkeep.reach_secs;
    for (Part& part : record.info.parts) {
        auto it = std::find_if(upkeep.folder_bytes.begin(), upkeep.folder_bytes.end(),
                               [&](const auto& f) { return f.first == part.index; });
        part.bytes = it == upkeep.folder_bytes.end() ? 0 : it->second;
    }
}

std::uint64_t prune_rewind_buffer(const fs::path& base, std::uint32_t minutes, LiveRecord& record,
                                  UtcTime now)
{
    BufferUpkeep upkeep = prune_buffer_files(base, minutes, now);
    store_buffer_upkeep(record, upkeep);
    return upkeep.kept_bytes;
}

AppError no_part_error(double t)
{
    return box_formatted_error(fmt::format("no part at {}", t));
}

} // namespace kavre
