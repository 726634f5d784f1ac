#include "cuts/cut_names.hpp"

#include "app/files.hpp"
#include "library/names.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

std::uint64_t whole_seconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    double r = std::round(seconds);
    if (r >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(r);
}

std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

std::string trim_end(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
        s.pop_back();
    return s;
}

// mkdir of every missing parent, then of the folder itself; EEXIST on the last step means
// another cut holds the stem.
int make_work_folder(const fs::path& folder)
{
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec)
        return ec.value() != 0 ? ec.value() : EIO;
    if (::mkdir(folder.c_str(), 0777) != 0)
        return errno;
    return 0;
}

// Whether a marker that couldn't be made and locked in a work folder just made means the folder
// is someone else's now: another copy's start-up sweep took it (ENOENT), another taker marked it
// (EEXIST, EWOULDBLOCK), or something that isn't the folder stands at its name (ELOOP for a
// link, ENOTDIR). Other errors are a file system that refuses locks.
bool marker_taken_by_another(int err)
{
    return err == ENOENT || err == EEXIST || err == EWOULDBLOCK || err == ELOOP || err == ENOTDIR;
}

} // namespace

std::optional<std::string> check_cut_range(double start, double end, double length)
{
    if (!std::isfinite(start) || start < 0 || !std::isfinite(end))
        return std::string("Pick a start and an end time.");
    if (start >= end)
        return std::string("The end has to be after the start.");
    if (end - start < kShortestCutSecs - kCutLengthSlack)
        return std::string("A cut has to be at least a second long.");
    if (length > 0 && start >= length)
        return fmt::format("The broadcast is only {} long.", format_clock(length));
    return std::nullopt;
}

fs::path cut_output_name(const Settings& settings, std::string_view channel,
                         std::string_view platform, std::string_view title, UtcTime start_time,
                         std::string_view label)
{
    NameValues values{channel, platform, title, "best", start_time};
    fs::path rendered = render_name_pattern(settings.naming_pattern, values);
    std::size_t n = char_count(fmt::format(" ({})", label));
    std::size_t limit = n + 16 > 240 ? 0 : 224 - n;
    fs::path fitted = fit_name_to_path_limit(settings.save_folder, rendered, limit);
    std::string last = trim_end(file_name_string(fitted));
    std::string tag = sanitize_file_name(fmt::format("({})", label));
    fs::path named = fitted.has_filename() ? fitted.parent_path() : fitted;
    named /= last + " " + tag;
    return unique_recording_base(settings.save_folder, named);
}

Result<CutReservation> reserve_cut_output(const Settings& settings, std::string_view channel,
                                          std::string_view platform, std::string_view title,
                                          UtcTime start_time, std::string_view label)
{
    // Each lost race leaves the other cut's folder behind, so the next choice differs.
    for (int attempt = 0; attempt < 100; ++attempt) {
        CutReservation reserved;
        reserved.stem = cut_output_name(settings, channel, platform, title, start_time, label);
        const fs::path work = path_with_suffix(reserved.stem, ".parts");
        int err = make_work_folder(work);
        if (err == EEXIST)
            continue;
        if (err != 0)
            return box_io_error(err);
        // Made in the folder itself, never through a link put in its place.
        err =
            os::try_lock_in_folder(work, kCutMarkerName, os::LockOpen::CreateNew, reserved.marker);
        if (marker_taken_by_another(err))
            continue;
        reserved.folder.reset(
            ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!reserved.folder.valid() || ::fstat(reserved.folder.get(), &st) != 0 ||
            st.st_uid != ::geteuid())
            continue; // no longer the folder made: another choice
        // Where the file system refuses locks the folder stays unmarked: never swept.
        return reserved;
    }
    return box_io_error(EEXIST);
}

Status rename_cut_reservation(CutReservation& reservation, const Settings& settings,
                              std::string_view channel, std::string_view platform,
                              std::string_view title, UtcTime start_time, std::string_view label)
{
    const fs::path from = path_with_suffix(reservation.stem, ".parts");
    // A stem another cut takes between the choice and the rename makes the next choice differ.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path stem = cut_output_name(settings, channel, platform, title, start_time, label);
        const fs::path to = path_with_suffix(stem, ".parts");
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            reservation.stem = std::move(stem);
            return {};
        }
        if (errno != EEXIST)
            return box_io_error(errno);
    }
    return box_io_error(EEXIST);
}

bool remove_abandoned_cut_folder(const fs::path& work)
{
    const std::string& native = work.native();
    if (!native.ends_with(".parts"))
        return false;
    // Taken in the folder itself: a link at the work folder's name is never followed, and a
    // marker that can't be locked for any reason counts as held.
    os::LockFile marker;
    if (os::try_lock_in_folder(work, kCutMarkerName, os::LockOpen::Existing, marker) != 0)
        return false;
    const fs::path stem(native.substr(0, native.size() - 6));
    struct stat st {};
    if (::lstat(info_path_for(stem).c_str(), &st) == 0 || errno != ENOENT)
        return false;
    std::error_code ec;
    fs::remove_all(work, ec);
    if (ec)
        return false;
    // A temporary that is also another recording's file (its base ends in ".part" or
    // ".mp4.part") stays.
    for (const fs::path& temporary :
         {path_with_suffix(stem, ".mp4.part.mp4"), path_with_suffix(stem, ".part.mp4"),
          path_with_suffix(chat_path_for(stem), ".part"), path_with_suffix(stem, ".part.jpg")}) {
        const std::string& name = temporary.native();
        const fs::path owner_info(name.substr(0, name.rfind('.')) + ".json");
        if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::lstat(owner_info.c_str(), &st) == 0)
            continue;
        fs::remove(temporary, ec);
    }
    return true;
}

std::string format_clock(double seconds)
{
    std::uint64_t s = whole_seconds(seconds);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string format_clock_for_name(double seconds)
{
    std::string text = format_clock(seconds);
    for (char& c : text) {
        if (c == ':')
            c = '.';
    }
    return text;
}

std::string late_start_note(double at)
{
    return fmt::format("The video has no picture before {}, so the cut starts there.",
                       format_clock(at));
}

double first_end_after(double first_picture)
{
    // To the millisecond first: a time carried between clocks may land a hair under the second
    // it stands for, and a picture at 0:00:02 needs an end after it.
    const double at = std::round(first_picture * 1000) / 1000;
    return std::floor(std::max(at, 0.0)) + 1;
}

std::string no_picture_in_span_text(std::optional<double> first_picture)
{
    if (!first_picture)
        return std::string(kNoPictureInSpanText);
    return fmt::format("{} Try an end of {} or later.", kNoPictureInSpanHead,
                       format_clock(first_end_after(*first_picture)));
}

std::string cut_label(std::string_view kind, double start, double end)
{
    return fmt::format("{} {}-{}", kind, format_clock_for_name(start), format_clock_for_name(end));
}

std::string format_duration_words(double seconds)
{
    std::uint64_t s = whole_seconds(seconds);
    if (s <= 59)
        return fmt::format("{} s", s);
    if (s >= 3600)
        return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
    return fmt::format("{} min", (s + 30) / 60);
}

std::vector<std::string> to_owned_args(const std::vector<std::string_view>& args)
{
    return {args.begin(), args.end()};
}

Task<void> remove_cut_files(fs::path stem, int work_fd)
{
    auto sweep = [stem, work_fd] {
        std::error_code ignored;
        if (work_fd >= 0)
            (void)remove_held_folder(path_with_suffix(stem, ".parts"), work_fd);
        else
            fs::remove_all(path_with_suffix(stem, ".parts"), ignored);
        for (const fs::path& p :
             {video_path_for(stem), path_with_suffix(video_path_for(stem), ".part.mp4"),
              chat_path_for(stem), path_with_suffix(chat_path_for(stem), ".part"),
              path_with_suffix(stem, ".jpg"), path_with_suffix(stem, ".part.jpg"),
              path_with_suffix(stem, ".ass"), path_with_suffix(stem, ".ass.tmp"),
              info_path_for(stem)})
            fs::remove(p, ignored);
    };
    co_await blocking(std::move(sweep));
}

} // namespace kavre
