#include "library/listing.hpp"

#include "app/file_scope.hpp"
#include "app/settings.hpp"
#include "app/utf8.hpp"
#include "library/info_cache.hpp"
#include "library/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kFamily = {
    ".mp4", ".jpg", kChatSuffix, ".ass", ".td-chat.json", ".converting.mp4", ".parts", ".json",
};

// Owns an open directory stream.
class Dir {
public:
    explicit Dir(DIR* d) : d_(d) {}
    ~Dir()
    {
        if (d_ != nullptr)
            ::closedir(d_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    [[nodiscard]] bool ok() const { return d_ != nullptr; }
    [[nodiscard]] int fd() const { return ::dirfd(d_); }
    // The next entry other than "." and "..", or nullptr at the end (or on a read error).
    dirent* next()
    {
        while (dirent* e = ::readdir(d_)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..")
                return e;
        }
        return nullptr;
    }

private:
    DIR* d_;
};

bool ends_with(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What the scan sees in a folder entry, links not followed. The listing's own type answers
// for most; unknown types are asked about.
enum class EntryType { Folder, Link, Other };

EntryType entry_type(const Dir& dir, const dirent& e)
{
    if (e.d_type == DT_DIR)
        return EntryType::Folder;
    if (e.d_type == DT_LNK)
        return EntryType::Link;
    if (e.d_type != DT_UNKNOWN)
        return EntryType::Other;
    struct stat st {};
    if (::fstatat(dir.fd(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryType::Other;
    if (S_ISDIR(st.st_mode))
        return EntryType::Folder;
    return S_ISLNK(st.st_mode) ? EntryType::Link : EntryType::Other;
}

// The roots with their links resolved, which a linked information file must lie inside.
std::vector<fs::path> resolved_roots(std::span<const fs::path> roots)
{
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        std::error_code ec;
        fs::path resolved = fs::canonical(root, ec);
        if (!ec)
            out.push_back(std::move(resolved));
    }
    return out;
}

// Whether the link at `path` leads to a file inside one of `roots` (resolved).
bool links_inside(const fs::path& path, std::span<const fs::path> roots)
{
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec)
        return false;
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
        return r == root.end() && t != target.end();
    });
}

std::uint64_t size_below(int dir_fd);

// Bytes of one entry of an open folder, links not followed.
std::uint64_t entry_size(int dir_fd, const char* name)
{
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    return size_below(fd);
}

// Takes ownership of `fd`.
std::uint64_t size_below(int fd)
{
    Dir dir(::fdopendir(fd));
    if (!dir.ok()) {
        ::close(fd);
        return 0;
    }
    std::uint64_t total = 0;
    while (dirent* e = dir.next())
        total += entry_size(dir.fd(), e->d_name);
    return total;
}

// An information file met by the scan, with the stamp its record is cached under.
struct Candidate {
    fs::path path;
    FileStamp stamp;
};

// The scan proper: folders depth first in listing order, "*.json" files as candidates. Linked
// folders are never entered (a link to "." or "/" would repeat the library or list the whole
// disk); a linked "*.json" counts only when it leads inside `roots`.
void collect_candidates(const fs::path& folder, unsigned depth, std::span<const fs::path> roots,
                        std::vector<Candidate>& out, FolderNames* names)
{
    Dir dir(::opendir(folder.c_str()));
    if (!dir.ok())
        return;
    auto* seen = names != nullptr ? &names->folder(folder.native()) : nullptr;
    // Names are matched as bytes and paths keep them exactly, so a name that isn't valid UTF-8
    // still leads to its file.
    while (dirent* e = dir.next()) {
        const std::string_view name = e->d_name;
        const EntryType type = entry_type(dir, *e);
        if (seen != nullptr)
            seen->emplace(name, type == EntryType::Link);
        if (type == EntryType::Folder) {
            if (depth < kLibraryScanDepth && !ends_with(name, ".parts") && name[0] != '.')
                collect_candidates(folder / name, depth + 1, roots, out, names);
            continue;
        }
        if (!ends_with(name, ".json"))
            continue;
        fs::path path = folder / name;
        if (type == EntryType::Link && !links_inside(path, roots))
            continue;
        if (auto stamp = file_stamp_at(dir.fd(), e->d_name))
            out.push_back(Candidate{std::move(path), *stamp});
    }
}

// Parsing dominates a first listing (about 250 MB/s of JSON on one core), so many files are
// read by a few threads of their own; the blocking pool is not used for this, since its tasks
// would wait on each other.
constexpr std::size_t kMaxReaders = 4;
constexpr std::size_t kFilesPerReader = 32;

// Appends the candidates that read as recording-information files, in candidate order.
void append_readable(const std::vector<Candidate>& found, std::vector<LibraryEntry>& out)
{
    std::vector<std::shared_ptr<const RecordingInfo>> infos(found.size());
    // What the cache holds comes out under one lock; only the rest is read, by readers that
    // start only when there is enough to read.
    {
        std::vector<const fs::path*> paths;
        std::vector<FileStamp> stamps;
        paths.reserve(found.size());
        stamps.reserve(found.size());
        for (const Candidate& c : found) {
            paths.push_back(&c.path);
            stamps.push_back(c.stamp);
        }
        find_cached_infos(paths, stamps, infos);
    }
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!infos[i])
            missing.push_back(i);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < missing.size();) {
            const std::size_t i = missing[k];
            auto info = read_recording_info_cached(found[i].path, found[i].stamp);
            if (info)
                infos[i] = std::move(info).value();
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t readers = std::min({kMaxReaders, cores, missing.size() / kFilesPerReader});
    {
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < readers; ++i) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break; // no thread to be had: this one reads the rest
            }
        }
        work();
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (infos[i])
            out.push_back(LibraryEntry{found[i].path, std::move(infos[i])});
    }
}

} // namespace

std::span<const std::string_view> recording_file_suffixes()
{
    return kFamily;
}

std::vector<fs::path> library_roots(const Settings& settings)
{
    // The same folders the page may read files from.
    return file_access_roots(settings);
}

void scan_recording_infos(const fs::path& folder, unsigned depth, std::vector<LibraryEntry>& out)
{
    std::vector<Candidate> found;
    const std::vector<fs::path> roots = resolved_roots(std::span(&folder, 1));
    collect_candidates(folder, depth, roots, found, nullptr);
    append_readable(found, out);
}

std::optional<bool> FolderNames::contains(const fs::path& path) const
{
    const std::string& text = path.native();
    const auto slash = text.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string_view view = text;
    auto folder = folders_.find(view.substr(0, slash));
    if (folder == folders_.end())
        return std::nullopt;
    auto entry = folder->second.find(view.substr(slash + 1));
    if (entry == folder->second.end())
        return false;
    if (entry->second)
        return std::nullopt;
    return true;
}

FolderNames::Names& FolderNames::folder(std::string path_text)
{
    // Keyed as `contains` splits a path: without a trailing separator.
    while (path_text.size() > 1 && path_text.back() == '/')
        path_text.pop_back();
    return folders_[std::move(path_text)];
}

std::vector<LibraryEntry> list_library(const Settings& settings, FolderNames* names)
{
    const std::uint64_t pass = begin_info_cache_pass();
    // Every root's files read as one batch, so a first listing spreads them over the readers.
    std::vector<Candidate> found;
    const std::vector<fs::path> roots = library_roots(settings);
    const std::vector<fs::path> resolved = resolved_roots(roots);
    for (const auto& root : roots)
        collect_candidates(root, 0, resolved, found, names);
    std::vector<LibraryEntry> entries;
    append_readable(found, entries);
    end_info_cache_pass(pass, found.size());

    std::vector<LibraryEntry> result;
    result.reserve(entries.size());
    std::unordered_set<std::string> seen;
    for (auto& entry : entries) {
        if (seen.insert(entry.info->id).second)
            result.push_back(std::move(entry));
    }
    return result;
}

std::optional<LibraryEntry> find_library_recording(const Settings& settings, std::string_view id)
{
    for (auto& entry : list_library(settings)) {
        if (entry.info->id == id)
            return std::move(entry);
    }
    return std::nullopt;
}

std::vector<fs::path> existing_recording_files(const fs::path& info_path)
{
    const std::string& text = info_path.native();
    if (!is_valid_utf8(text) || !ends_with(text, ".json"))
        return {};
    const std::string base = text.substr(0, text.size() - 5);
    std::vector<fs::path> found;
    for (std::string_view suffix : kFamily) {
        std::string path = base;
        path += suffix;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            found.emplace_back(std::move(path));
    }
    return found;
}

std::uint64_t path_size(const fs::path& path)
{
    return entry_size(AT_FDCWD, path.c_str());
}

namespace {

// The newest time among the entries of the listing `dir` but the lock's; none when it can't be
// listed or holds nothing else.
std::optional<UtcTime> parts_last_modified_in(Dir& dir)
{
    if (!dir.ok())
        return std::nullopt;
    std::optional<std::int64_t> newest;
    while (dirent* e = dir.next()) {
        // The lock file is made with the folder, or by the rescue itself, and what was moved
        // aside from its name (".broken") or repairs it (".repair") are the lock's too: never the
        // recording.
        if (std::string_view(e->d_name).starts_with(kRecordingLockName))
            continue;
        struct stat st {};
        if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        newest = std::max(newest.value_or(timespec_ns(st.st_mtim)), timespec_ns(st.st_mtim));
    }
    if (!newest)
        return std::nullopt;
    return UtcTime{std::chrono::nanoseconds{*newest}};
}

} // namespace

std::optional<UtcTime> parts_last_modified(const fs::path& base)
{
    const fs::path folder = fs::path(base.native() + ".parts");
    Dir dir(::opendir(folder.c_str()));
    return parts_last_modified_in(dir);
}

std::optional<UtcTime> parts_last_modified(int work)
{
    // A listing of its own, so listings of one held folder never share a position.
    const int listing = ::openat(work, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* opened = listing < 0 ? nullptr : ::fdopendir(listing);
    if (opened == nullptr && listing >= 0)
        ::close(listing);
    Dir dir(opened);
    return parts_last_modified_in(dir);
}

} // namespace kavre
