#pragma once
// Recordings on disk for the library tests: information files with the family files beside
// them, sparse where a test needs large sizes, and the log captured in a temporary folder.

#include "app/settings.hpp"
#include "app/time.hpp"
#include "library/recording_info.hpp"
#include "support/log_to_temp.hpp"
#include "support/temp_dir.hpp"
#include "support/utc_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavre::test {

inline RecordingInfo recording(std::string id, RecordingStatus status = RecordingStatus::Done,
                               UtcTime started = at("2024-03-05T08:00:00Z"))
{
    RecordingInfo info;
    info.id = std::move(id);
    info.status = status;
    info.platform = "twitch";
    info.channel = "someone";
    info.channel_display = "Someone";
    info.url = "https://www.twitch.tv/someone";
    info.title = "Title of " + info.id;
    info.quality = "best";
    info.record_started_at = started;
    return info;
}

// A file of `bytes` length without writing them: a hole the file system doesn't store.
inline void sparse_file(const std::filesystem::path& path, std::uint64_t bytes)
{
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0) << path;
    ::close(fd);
}

// Writes base + ".json" and, for each (suffix, bytes), a sparse file base + suffix; a suffix
// ending in "/..." (such as ".parts/part001.ts") makes the folder too. Returns the info path.
inline std::filesystem::path
put_recording(const std::filesystem::path& base, const RecordingInfo& info,
              const std::vector<std::pair<std::string, std::uint64_t>>& files = {{".mp4", 1000}})
{
    const std::filesystem::path info_path = base.native() + ".json";
    std::filesystem::create_directories(info_path.parent_path());
    RecordingInfo named = info;
    if (named.files.video.empty())
        named.files.video = base.filename().native() + ".mp4";
    EXPECT_TRUE(write_recording_info(info_path, named).ok()) << info_path;
    for (const auto& [suffix, bytes] : files)
        sparse_file(base.native() + suffix, bytes);
    return info_path;
}

// Sets a file's modification time (not following links).
inline void set_mtime(const std::filesystem::path& path, UtcTime t)
{
    const auto ns = t.time_since_epoch().count();
    struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline Settings library_settings(std::filesystem::path save,
                                 std::vector<std::filesystem::path> more = {})
{
    Settings s;
    s.save_folder = std::move(save);
    s.library_folders = std::move(more);
    return s;
}

// GIO's home Trash for tests, emptied; returns its folder. GLib reads HOME and XDG_DATA_HOME
// once per process, so the home is made on the first call, before any GIO call, inside the test
// run's folder (TempDir's file system, so the home Trash is the one GIO uses).
inline std::filesystem::path empty_test_trash()
{
    struct Home {
        std::filesystem::path path;
        Home()
        {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "kavre-home-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("mkdtemp failed");
            path = pattern;
            std::filesystem::create_directories(path / "share");
            ::setenv("HOME", path.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (path / "share").c_str(), 1);
        }
        ~Home()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Home home;
    const std::filesystem::path trash = home.path / "share/Trash";
    std::error_code ec;
    std::filesystem::remove_all(trash, ec);
    return trash;
}

} // namespace kavre::test
