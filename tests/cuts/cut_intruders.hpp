#pragma once
// Another user acting on a cut's names while it runs: at the moment its work folder is reserved
// (the folder holds the cut marker), or at the moment its video was found in place. The user's
// own file that a planted link points at holds 8 bytes, readable by the user alone.

#include "cuts/cut_names.hpp"
#include "cuts/jobs.hpp"
#include "cuts/own_video.hpp"
#include "library/names.hpp"
#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavre::test {

// The uid and gid of "nobody": the other user.
inline constexpr uid_t kIntruderUser = 65534;

// The user's own file, 0600, in `folder`.
inline std::filesystem::path make_users_file(const std::filesystem::path& folder)
{
    const std::filesystem::path file = folder / "notes.txt";
    write_text(file, "my notes");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return file;
}

// The user's file still holds its 8 bytes; otherwise how many it holds now.
inline ::testing::AssertionResult users_file_intact(const std::filesystem::path& file)
{
    const std::string now = read_text(file);
    if (now == "my notes")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the user's file now holds " << now.size() << " bytes";
}

// A link owned by the other user at `at`, to `target`.
inline void plant_link(const std::filesystem::path& target, const std::filesystem::path& at)
{
    std::filesystem::create_symlink(target, at);
    EXPECT_EQ(::lchown(at.c_str(), kIntruderUser, kIntruderUser), 0) << at;
}

// Watches `root` and its sub-folders until a cut's work folder, "<stem>.parts" holding the cut
// marker, appears, and calls `act` with it once, on its own thread. Stops with the object.
class WhenCutFolderAppears {
public:
    WhenCutFolderAppears(std::filesystem::path root,
                         std::function<void(const std::filesystem::path&)> act)
        : root_(std::move(root)), act_(std::move(act)), thread_([this] { watch(); })
    {
    }
    ~WhenCutFolderAppears()
    {
        stop_ = true;
        thread_.join();
    }
    WhenCutFolderAppears(const WhenCutFolderAppears&) = delete;
    WhenCutFolderAppears& operator=(const WhenCutFolderAppears&) = delete;

    // The folder acted on; empty until then.
    [[nodiscard]] std::filesystem::path acted_on() const
    {
        std::lock_guard lock(mutex_);
        return acted_on_;
    }

private:
    void watch()
    {
        namespace fs = std::filesystem;
        while (!stop_) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end;
                 it.increment(ec)) {
                const fs::path& p = it->path();
                std::error_code kind;
                if (!p.native().ends_with(".parts") || !it->is_directory(kind) ||
                    !fs::exists(p / std::string(kCutMarkerName), kind))
                    continue;
                act_(p);
                std::lock_guard lock(mutex_);
                acted_on_ = p;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::filesystem::path root_;
    std::function<void(const std::filesystem::path&)> act_;
    mutable std::mutex mutex_;
    std::filesystem::path acted_on_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The moment a cut's video is found at its name, a link to `target` is renamed over it (once).
// Set for the object's life.
class LinkOverPlacedVideo {
public:
    LinkOverPlacedVideo(std::filesystem::path target, std::filesystem::path scratch)
        : target_(std::move(target)), scratch_(std::move(scratch))
    {
        set_video_placed_hook([this](const std::filesystem::path& video) {
            std::lock_guard lock(mutex_);
            if (!renamed_over_.empty())
                return;
            const std::filesystem::path link = scratch_ / "planted.mp4";
            plant_link(target_, link);
            std::filesystem::rename(link, video);
            renamed_over_ = video;
        });
    }
    ~LinkOverPlacedVideo() { set_video_placed_hook({}); }
    LinkOverPlacedVideo(const LinkOverPlacedVideo&) = delete;
    LinkOverPlacedVideo& operator=(const LinkOverPlacedVideo&) = delete;

    [[nodiscard]] std::filesystem::path renamed_over() const
    {
        std::lock_guard lock(mutex_);
        return renamed_over_;
    }

private:
    std::filesystem::path target_;
    std::filesystem::path scratch_;
    mutable std::mutex mutex_;
    std::filesystem::path renamed_over_;
};

// A job whose video had a link to `notes` renamed over it the moment it was found in place
// (`placed`): it failed in a sentence that names where the video it made is kept, that file
// holds the video, the user's file keeps its bytes and no record of the cut is left.
inline void expect_kept_aside(const Job& job, const LinkOverPlacedVideo& placed,
                              const std::filesystem::path& notes)
{
    const std::filesystem::path video = placed.renamed_over();
    ASSERT_FALSE(video.empty()) << "the video was never placed";
    EXPECT_TRUE(users_file_intact(notes));
    ASSERT_EQ(job.status, "failed") << job.video_path.value_or("") << ", " << job.secs << " s";
    std::filesystem::path stem = video;
    stem.replace_extension();
    const std::filesystem::path kept = path_with_suffix(stem, ".kept.mp4");
    EXPECT_EQ(job.error, fmt::format("Something else was put at \"{}\" as the video was saved "
                                     "there, so Kavre didn't count it as saved. The video it made "
                                     "is kept as \"{}\".",
                                     video.filename().string(), kept.filename().string()));
    EXPECT_TRUE(is_own_regular_file(kept));
    EXPECT_GT(media_length(kept), 1.0) << kept;
    // The card that names it shows it.
    EXPECT_EQ(job.video_path, kept.string());
    EXPECT_FALSE(std::filesystem::exists(info_path_for(stem)));
}

} // namespace kavre::test
