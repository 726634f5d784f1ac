/*
 * Keeps parsed recording-information records in one process-wide map, keyed by path text and
 * guarded by one mutex. A lookup reuses an entry whose stamp equals the caller's; otherwise the
 * file is read and parsed with the lock released, and the outcome is stored only if its stamp had
 * settled. A listing takes a number from begin_info_cache_pass, lookups mark the entries they use
 * with the current number, and end_info_cache_pass drops entries with lower marks once the map has
 * outgrown the listing.
 */
#include "library/info_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavre {

namespace fs = std::filesystem;

namespace {

struct CacheEntry {
    FileStamp stamp;
    // One of the two is set: the record, or why the file is not a recording-information file.
    std::shared_ptr<const RecordingInfo> info;
    std::shared_ptr<const AppError> refusal;
    std::uint64_t last_pass = 0;
};

struct InfoCache {
    std::mutex mutex; // guards everything below; never held while reading or parsing
    std::unordered_map<std::string, CacheEntry> entries;
    std::uint64_t pass = 0;
    InfoCacheStats stats;
};

InfoCache& cache()
{
    static InfoCache instance;
    return instance;
}

std::int64_t now_ns()
{
    // The wall clock, since the result is compared with file times, which are wall-clock times
    // too.
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return timespec_ns(t);
}

// A file modified within the racy window may change again without its stamp changing.
bool settled(const FileStamp& stamp, std::int64_t examined_ns)
{
    const auto window = std::chrono::nanoseconds(kRacyWindow).count();
    // With the window of 2 s, a file modified at 10 s and examined at exactly 12 s is not settled
    // yet, because the comparison is strict.
    return stamp.modified_ns < examined_ns - window;
}

} // namespace

std::int64_t timespec_ns(const struct timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<FileStamp> file_stamp(const fs::path& path)
{
    return file_stamp_at(AT_FDCWD, path.c_str());
}

std::optional<FileStamp> file_stamp_at(int dir_fd, const char* name)
{
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileStamp{
        .device = static_cast<std::uint64_t>(st.st_dev),
        .inode = static_cast<std::uint64_t>(st.st_ino),
        .size = static_cast<std::uint64_t>(st.st_size),
        .modified_ns = timespec_ns(st.st_mtim),
        .changed_ns = timespec_ns(st.st_ctim),
    };
}

SharedInfo read_recording_info_cached(const fs::path& path, const FileStamp& stamp)
{
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        auto it = c.entries.find(path.native());
        if (it != c.entries.end() && it->second.stamp == stamp) {
            it->second.last_pass = c.pass;
            ++c.stats.hits;
            if (it->second.info)
                return it->second.info;
            return it->second.refusal->clone();
        }
    }

    // The moment of examination is taken before the read: a stamp that looks settled then was
    // settled when the bytes were read.
    const std::int64_t examined = now_ns();
    auto parsed = read_recording_info(path);
    // A refusal depends on the bytes, which the stamp stands for; an I/O failure may pass while
    // the stamp stays the same, so it must not be stored.
    const bool io_failure = !parsed && parsed.error().head().kind == ErrorKind::Io;
    const bool keep = !io_failure && settled(stamp, examined);
    std::shared_ptr<const RecordingInfo> info;
    if (parsed)
        info = std::make_shared<const RecordingInfo>(std::move(parsed).value());
    CacheEntry entry;
    if (keep) {
        entry.stamp = stamp;
        entry.info = info;
        if (!info)
            entry.refusal = std::make_shared<const AppError>(parsed.error().clone());
    }

    {
        std::lock_guard lock(c.mutex);
        ++c.stats.parses;
        if (keep) {
            entry.last_pass = c.pass;
            c.entries.insert_or_assign(path.native(), std::move(entry));
        } else {
            // An older entry for this path failed the stamp comparison above, so it goes now
            // rather than linger until a pass sweeps it out.
            c.entries.erase(path.native());
        }
    }
    if (info)
        return info;
    return std::move(parsed).error();
}

void find_cached_infos(std::span<const fs::path* const> paths, std::span<const FileStamp> stamps,
                       std::span<std::shared_ptr<const RecordingInfo>> out)
{
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto it = c.entries.find(paths[i]->native());
        // A remembered refusal is passed over as well: its slot stays null, and
        // read_recording_info_cached then answers from the entry.
        if (it == c.entries.end() || it->second.stamp != stamps[i] || !it->second.info)
            continue;
        it->second.last_pass = c.pass;
        ++c.stats.hits;
        out[i] = it->second.info;
    }
}

SharedInfo read_recording_info_cached(const fs::path& path)
{
    auto stamp = file_stamp(path);
    if (!stamp) {
        auto parsed = read_recording_info(path);
        if (!parsed)
            return std::move(parsed).error();
        return std::make_shared<const RecordingInfo>(std::move(parsed).value());
    }
    return read_recording_info_cached(path, *stamp);
}

std::uint64_t begin_info_cache_pass()
{
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return ++c.pass;
}

void end_info_cache_pass(std::uint64_t pass, std::size_t files_read)
{
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    // After a listing of 100 files, up to 1,224 entries stay without a sweep.
    if (c.entries.size() <= 2 * files_read + 1024)
        return;
    // Entries marked by a later pass that overlaps this one carry a higher number and stay.
    std::erase_if(c.entries, [pass](const auto& kv) { return kv.second.last_pass < pass; });
}

InfoCacheStats info_cache_stats()
{
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    InfoCacheStats s = c.stats;
    s.entries = c.entries.size();
    return s;
}

void clear_info_cache()
{
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
    // The pass counter is left running, so a listing under way still holds a number no higher than
    // the marks set from now on.
    c.stats = {};
}

} // namespace kavre
