/*
 * Makes an output file, has ffmpeg write into it through a descriptor, and checks by device and
 * inode number that a path still leads to that same file. The finished video is renamed into
 * place, opened and checked again, and the open descriptor travels on in PlacedVideo. If the final
 * name later leads elsewhere, that descriptor is the way back to the bytes, which are kept under a
 * spare name beside it. The OwnFile from run_ffmpeg_into_own is what rename_own_video compares
 * against, and its PlacedVideo is what confirm_placed_video needs, so they run in that order.
 */
#include "cuts/own_video.hpp"

#include "app/files.hpp"
#include "app/ids.hpp"
#include "app/log.hpp"
#include "library/names.hpp"
#include "tools/mp4_index.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

AppError replaced_error(const fs::path& path)
{
    return box_formatted_error(
        fmt::format("\"{}\" was replaced while ffmpeg wrote it", display_path(path)));
}

} // namespace

Result<OwnOutput> make_own_output(const fs::path& path)
{
    auto own = finishing::open_own_file(path);
    if (!own)
        return std::move(own).error();
    return OwnOutput{std::move(own->fd), own->identity};
}

Status check_own_output(const fs::path& path, finishing::OwnFile file)
{
    if (!finishing::is_own_file(path, file))
        return replaced_error(path);
    return {};
}

namespace {

// The video at `path` opened without following a link and found to be `file`, with a length.
Result<os::UniqueFd> open_own_video(const fs::path& path, finishing::OwnFile file)
{
    // Never through a link, and a FIFO put there is never waited on.
    os::UniqueFd video{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st {};
    // The identity comes from the open descriptor rather than the path, so the file compared is
    // the one whose index is read next and which the caller receives.
    if (!video.valid() || ::fstat(video.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != file.device || st.st_ino != file.inode)
        return replaced_error(path);
    auto index = read_mp4_index(video.get());
    // An index without a length counts as 0 seconds and is refused like an empty one.
    if (!index || !(index->length_secs.value_or(0) > 0))
        return box_formatted_error(fmt::format("\"{}\" holds no video", display_path(path)));
    return video;
}

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_placed_hook;

void run_placed_hook(const fs::path& path)
{
    std::function<void(const fs::path&)> hook;
    {
        // The hook is copied under the lock and called after its release, so a hook that itself
        // calls set_video_placed_hook doesn't deadlock.
        std::lock_guard lock(g_hook_mutex);
        hook = g_placed_hook;
    }
    if (hook)
        hook(path);
}

// Numbered names tried for a video kept aside, then names with a random part: another user
// who takes every numbered name can't make the video lost.
constexpr int kKeptNumberedNames = 100;
constexpr int kKeptRandomNames = 16;

// "<stem>.kept.mp4", then ".kept-2.mp4" to ".kept-100.mp4", then ".kept-<8 random hex>.mp4",
// beside `video`.
fs::path kept_name(const fs::path& video, int n)
{
    // For "a/clip.mp4" the stem is "a/clip", so 1 gives "a/clip.kept.mp4" and 2 gives
    // "a/clip.kept-2.mp4"; from 101 on, each call draws a new random name.
    fs::path stem = video;
    stem.replace_extension();
    if (n == 1)
        return path_with_suffix(stem, ".kept.mp4");
    if (n <= kKeptNumberedNames)
        return path_with_suffix(stem, fmt::format(".kept-{}.mp4", n));
    return path_with_suffix(stem, fmt::format(".kept-{}.mp4", new_uuid().substr(0, 8)));
}

// Every byte of `from` (read from its start) into `to`.
bool copy_bytes(int from, int to)
{
    std::array<char, 1 << 16> buffer{};
    // The offset is kept here and passed to pread, so the copy starts at byte 0 wherever the
    // descriptor's own position stands, and leaves that position alone.
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))))
            return false;
        at += got;
    }
}

// The placed video under a name of its own: a new name of the file while it has one anywhere,
// else a new file holding its bytes. An error (with its errno) when neither could be made; every
// step past the first free name is logged.
Result<fs::path> keep_placed_video(const PlacedVideo& video)
{
    const fs::path through = video.through();
    for (int n = 1; n <= kKeptNumberedNames + kKeptRandomNames; ++n) {
        if (n == kKeptNumberedNames + 1)
            log_warn("\"{}\" to \"{}\" are all taken: the video is kept under a name with a "
                     "random part",
                     display_path(kept_name(video.path, 1)),
                     display_path(kept_name(video.path, kKeptNumberedNames)));
        const fs::path to = kept_name(video.path, n);
        // With AT_SYMLINK_FOLLOW the new name goes to the file the descriptor holds, not to the
        // link that leads to it. linkat never replaces an existing name, so a taken one is
        // reported as EEXIST and the next is tried.
        if (::linkat(AT_FDCWD, through.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        // A file whose last name went can't be named again: its bytes are.
        os::UniqueFd copy{
            ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        // The name can be taken between linkat and this open; O_EXCL turns that into EEXIST
        // instead of writing into a stranger's file.
        if (!copy.valid() && errno == EEXIST)
            continue;
        if (!copy.valid())
            return box_io_error_with_context(fmt::format("couldn't make \"{}\"", display_path(to)),
                                             errno);
        // The copy counts as kept only once fsync has succeeded, since it may be the only named
        // copy of the video.
        if (copy_bytes(video.fd->get(), copy.get()) && ::fsync(copy.get()) == 0)
            return to;
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        (void)::unlink(to.c_str());
        return box_io_error_with_context(
            fmt::format("couldn't copy the video into \"{}\"", display_path(to)), err);
    }
    return box_io_error_text(
        fmt::format("every name tried beside \"{}\" was taken", display_path(video.path)), EEXIST);
}

} // namespace

Status check_own_video(const fs::path& path, finishing::OwnFile file)
{
    auto opened = open_own_video(path, file);
    if (!opened)
        return std::move(opened).error();
    return {};
}

// The path goes through the open descriptor, so it is good only while some copy of this
// PlacedVideo keeps that descriptor open.
fs::path PlacedVideo::through() const
{
    return descriptor_path(fd->get());
}

Result<PlacedVideo> rename_own_video(const fs::path& from, const fs::path& to,
                                     finishing::OwnFile file)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return box_io_error_with_context("renaming the video into place", errno);
    // Checked after the rename, because only then is it known which file arrived at `to`.
    auto opened = open_own_video(to, file);
    if (!opened) {
        (void)::unlink(to.c_str());
        return std::move(opened).error();
    }
    // The descriptor is shared, so copies of the PlacedVideo hold the same open file, and it
    // closes with the last of them.
    PlacedVideo placed{to, file, std::make_shared<const os::UniqueFd>(std::move(*opened))};
    run_placed_hook(to);
    return placed;
}

// Succeeds only while the name still holds the placed video. Otherwise the result is an error even
// when the video was kept, and `kept_at`, which may be null, is set only in that case.
Status confirm_placed_video(const PlacedVideo& video, std::optional<fs::path>* kept_at)
{
    struct stat st {};
    // lstat doesn't follow links, so a symlink at the path counts as a replacement even if it
    // points to the video.
    if (::lstat(video.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == video.file.device && st.st_ino == video.file.inode)
        return {};
    const std::string name = display_path(video.path.filename());
    Result<fs::path> kept = keep_placed_video(video);
    if (!kept) {
        log_warn("\"{}\" no longer holds the video saved there, and the video couldn't be kept "
                 "beside it: {}",
                 display_path(video.path), kept.error().full_text());
        return box_formatted_error(fmt::format(
            "plain: Something else was put at \"{}\" as the video was saved there, and Kavre "
            "couldn't keep the video it made under another name. The system said: {}.",
            name, os_error_text(kept.error().os_code().value_or(EIO))));
    }
    log_warn("\"{}\" no longer holds the video saved there; the video is kept as \"{}\"",
             display_path(video.path), display_path(*kept));
    if (kept_at != nullptr)
        *kept_at = *kept;
    return box_formatted_error(
        fmt::format("plain: Something else was put at \"{}\" as the video was saved there, so "
                    "Kavre didn't count it as saved. The video it made is kept as \"{}\".",
                    name, display_path(kept->filename())));
}

void set_video_placed_hook(std::function<void(const fs::path&)> hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_placed_hook = std::move(hook);
}

Task<Result<finishing::OwnFile>> run_ffmpeg_into_own(fs::path ffmpeg, std::vector<std::string> args,
                                                     CutProgress on_progress, double total,
                                                     fs::path output)
{
    auto make = [output] { return make_own_output(output); };
    Result<OwnOutput> own = co_await blocking(std::move(make));
    if (!own)
        co_return std::move(own).error();
    // `own` lives in the coroutine's frame, so the descriptor stays open for as long as ffmpeg is
    // awaited.
    Status ran = co_await run_ffmpeg_into_fd3(std::move(ffmpeg), std::move(args),
                                              std::move(on_progress), total, own->fd.get());
    if (!ran)
        co_return std::move(ran).error();
    auto check = [output, file = own->file] { return check_own_output(output, file); };
    if (Status checked = co_await blocking(std::move(check)); !checked)
        co_return std::move(checked).error();
    // Only the identity is handed on: the descriptor closes with `own` here, and rename_own_video
    // opens the file anew.
    co_return own->file;
}

} // namespace kavre
