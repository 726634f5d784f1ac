#pragma once
// The process-wide cache of parsed recording-information files that lets repeated library
// listings skip files that have not changed. Any thread.
//
// A cached record is reused only while its file's identity (device and inode), size,
// modification time and change time are those seen when it was read, and only when that
// modification time was at least kRacyWindow older than the moment it was examined: a file
// rewritten within the file system's timestamp resolution would otherwise look unchanged.

#include "app/error.hpp"
#include "library/recording_info.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace kavre {

// What identifies one version of a file: stat's answer, links followed.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// Files modified this recently are read afresh every time.
inline constexpr std::chrono::seconds kRacyWindow{2};

// A file time in nanoseconds since the epoch.
[[nodiscard]] std::int64_t timespec_ns(const struct timespec& t);

// The stamp of the file at `path`, or nullopt when it can't be examined or isn't a regular file.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir_fd` (AT_FDCWD: a path).
[[nodiscard]] std::optional<FileStamp> file_stamp_at(int dir_fd, const char* name);

// A parsed record as the cache and the listing hand it out: shared and never changed; a caller
// that wants to change it takes a copy.
using SharedInfo = Result<std::shared_ptr<const RecordingInfo>>;

// read_recording_info through the cache. `stamp` is the file's stamp taken just before (the
// record stored is then never older than its key). A file that isn't a recording-information
// file is remembered as such; I/O failures are not remembered. Never gives a null pointer.
// Blocks.
[[nodiscard]] SharedInfo read_recording_info_cached(const std::filesystem::path& path,
                                                    const FileStamp& stamp);
// The same, taking the stamp itself.
[[nodiscard]] SharedInfo read_recording_info_cached(const std::filesystem::path& path);

// Many lookups under one lock, for a listing that has nothing new to read: out[i] becomes the
// cached record of paths[i] when its stamp is stamps[i], else stays null (read those with
// read_recording_info_cached). The records found count as used in this pass. The three spans
// have one length.
void find_cached_infos(std::span<const std::filesystem::path* const> paths,
                       std::span<const FileStamp> stamps,
                       std::span<std::shared_ptr<const RecordingInfo>> out);

// A listing brackets its scan with these. At the end, once the cache holds more than twice the
// files this listing read (plus room for 1,024), records no listing used since the pass began
// are dropped, so recordings that left the library don't stay in memory.
[[nodiscard]] std::uint64_t begin_info_cache_pass();
void end_info_cache_pass(std::uint64_t pass, std::size_t files_read);

struct InfoCacheStats {
    std::uint64_t parses = 0; // files read and parsed
    std::uint64_t hits = 0;   // records reused
    std::size_t entries = 0;
};
[[nodiscard]] InfoCacheStats info_cache_stats();
void clear_info_cache();

} // namespace kavre
