// Moment clips: a stretch of a finished recording's video copied with ffmpeg into a plain MP4
// beside it. The clip's name is reserved by creating its ".part" file exclusively, ffmpeg writes
// that file through the descriptor that made it, and it is moved onto a clip name that no file
// holds, never over one. The clip is saved only as that file, with a length, at its name.
#include "app/activity_events.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "chat/chat_subtitles.hpp"
#include "cuts/own_video.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "moments/moments.hpp"
#include "tools/ffmpeg_runner.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr double kMaxClipSecs = 600.0;
constexpr std::size_t kMaxStemChars = 120;

bool name_taken(const fs::path& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

fs::path part_of(const fs::path& clip)
{
    return path_with_suffix(clip, ".part");
}

// Where the clip of one save goes: its folder, its name without ".mp4", and the number of the
// name in use (1 for the plain name).
struct ClipName {
    fs::path folder;
    std::string name;
    std::uint64_t k = 1;

    [[nodiscard]] fs::path path() const
    {
        return folder / (k == 1 ? name + ".mp4" : fmt::format("{} {}.mp4", name, k));
    }
};

// Takes the first name from `name.k` on whose clip and ".part" are both free, creating the
// ".part" exclusively (never through a link): two saves of one moment never share a name or a
// part file. Gives the part, open.
Result<OwnOutput> reserve(ClipName& name)
{
    for (;; ++name.k) {
        const fs::path clip = name.path();
        if (name_taken(clip))
            continue;
        os::UniqueFd fd(::open(part_of(clip).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.valid()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                return box_io_error(errno).context("couldn't save the clip");
            return OwnOutput{std::move(fd), finishing::OwnFile{st.st_dev, st.st_ino}};
        }
        if (errno != EEXIST)
            return box_io_error(errno).context("couldn't save the clip");
    }
}

// Moves `part` onto `name` without replacing anything: when the name is taken by then, the next
// free one is reserved and tried. Gives the clip's path; on a failure `part` stays.
Result<fs::path> move_into_place(const fs::path& part, ClipName name)
{
    for (;;) {
        const fs::path clip = name.path();
        auto release = [&] {
            if (part_of(clip) != part)
                ::unlink(part_of(clip).c_str());
        };
        int err = 0;
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, clip.c_str(), RENAME_NOREPLACE) == 0) {
            release();
            return clip;
        }
        err = errno;
        if (err == EINVAL) {
            // A file system without the flag: a hard link fails on an existing name just as well.
            if (::link(part.c_str(), clip.c_str()) == 0) {
                ::unlink(part.c_str());
                release();
                return clip;
            }
            err = errno;
            if (err != EEXIST && !name_taken(clip)) {
                if (::rename(part.c_str(), clip.c_str()) == 0) {
                    release();
                    return clip;
                }
                return box_io_error(errno).context("couldn't save the clip");
            }
            err = EEXIST;
        }
        if (err != EEXIST)
            return box_io_error(err).context("couldn't save the clip");
        release();
        ++name.k;
        if (auto reserved = reserve(name); !reserved)
            return std::move(reserved).error();
    }
}

// What the save needs from the library, found on the blocking pool.
struct ClipPlan {
    fs::path video;
    fs::path base;                               // the recording's
    std::shared_ptr<const RecordingInfo> record; // the recording's
    ClipName name;
    OwnOutput part; // ffmpeg's output: the reserved ".part", written through its descriptor
};

Result<ClipPlan> plan_clip(const Settings& settings, const std::string& id, double start)
{
    auto entry = find_library_recording(settings, id);
    if (!entry)
        return box_text_error("Couldn't find that recording");
    const std::string& text = entry->info_path.native();
    if (text.size() <= 5 || !text.ends_with(".json") || !is_valid_utf8(text))
        return box_text_error("Couldn't find that recording");
    const fs::path base = text.substr(0, text.size() - 5);
    ClipPlan plan;
    plan.video = video_path_for(base);
    plan.base = base;
    plan.record = entry->info;
    struct stat st {};
    if (::stat(plan.video.c_str(), &st) != 0)
        return box_text_error("The video file is missing");

    const std::string file_name = file_name_string(base);
    std::string_view stem = first_chars(file_name, kMaxStemChars);
    const std::string_view trimmed = trim_unicode(stem);
    stem = stem.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - stem.data()));
    plan.name.folder = base.has_parent_path() ? base.parent_path() : fs::path(".");
    plan.name.name = fmt::format("{} (clip {})", stem, format_clip_offset(start));
    auto reserved = reserve(plan.name);
    if (!reserved)
        return std::move(reserved).error();
    plan.part = std::move(reserved).value();
    return plan;
}

// ffmpeg's part file, when it finished and wrote the file made for it with a length, moved onto a
// free clip name and found there; otherwise the part (or what the move put at the clip's name in
// its place) is removed. A part without a length is a clip that ffmpeg didn't cut.
Result<fs::path> finish_clip(const ClipName& name, finishing::OwnFile file, bool succeeded,
                             const std::string& collected)
{
    const fs::path part = part_of(name.path());
    if (!succeeded) {
        ::unlink(part.c_str());
        return box_formatted_error("ffmpeg couldn't cut the clip: " +
                                   ffmpeg_failure_reason(collected));
    }
    if (Status own = check_own_output(part, file); !own) {
        ::unlink(part.c_str());
        return std::move(own).error().context("couldn't save the clip");
    }
    if (Status made = check_own_video(part, file); !made) {
        ::unlink(part.c_str());
        return box_formatted_error("ffmpeg couldn't cut the clip: " +
                                   ffmpeg_failure_reason(collected));
    }
    auto placed = move_into_place(part, name);
    if (!placed)
        return placed;
    if (Status kept = check_own_video(*placed, file); !kept) {
        ::unlink(placed->c_str());
        return std::move(kept).error().context("couldn't save the clip");
    }
    return placed;
}

// The recording's chat beside its clip, "<clip name>.ass", on the clip's clock: the clip's
// second 0 is the recording's `start`. Nothing without a chat file.
Result<std::size_t> write_moment_clip_subtitles(const fs::path& base, const RecordingInfo& info,
                                                const fs::path& clip, double start, double end,
                                                const ChatSubtitlesSetting& look)
{
    const fs::path chat = chat_path_for(base);
    struct stat st {};
    if (::stat(chat.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::size_t{0};
    const std::string& text = clip.native();
    const fs::path out = path_with_suffix(text.substr(0, text.size() - 4), kSubtitleSuffix);
    double length = info.duration_secs.value_or(0.0);
    if (!std::isfinite(length) || length <= 0)
        length = total_video_secs(info.parts);
    return write_chat_subtitles(chat, out, info.sync_points, length,
                                SubtitleSpan{start, end - start}, look);
}

// The Activity view's line of a clip saved from a recording, or of one that failed: it links
// to the recording's card, as the clip lies beside its video.
ActivityEvent moment_clip_activity(const RecordingInfo& r, const AppError* failure)
{
    const std::string who = r.channel_display.empty() ? r.channel : r.channel_display;
    if (failure)
        return {utc_now(), "cut_failed", "Clip of " + who + " failed", failure->full_text(), r.id};
    return {utc_now(), "clip", "Saved a clip of " + who, r.title, r.id};
}

} // namespace

std::string format_clip_offset(double seconds)
{
    const double rounded = seconds > 0 ? std::round(seconds) : 0.0;
    const std::uint64_t total =
        rounded >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
    return fmt::format("{}-{:02}-{:02}", total / 3600, total / 60 % 60, total % 60);
}

Task<Result<std::string>> save_moment_clip(Settings settings, fs::path tools_dir, std::string id,
                                           double start, double end)
{
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || end <= start ||
        end - start > kMaxClipSecs)
        co_return box_text_error("A clip has to be between a moment and 10 minutes long");

    const ChatSubtitlesSetting look = settings.chat_subtitles;
    auto find = [settings = std::move(settings), id = std::move(id), start] {
        return plan_clip(settings, id, start);
    };
    Result<ClipPlan> plan = co_await blocking(std::move(find));
    if (!plan)
        co_return std::move(plan).error();
    const fs::path part = part_of(plan->name.path());

    FfmpegRun run{ffmpeg_path(tools_dir),
                  moment_clip_args(plan->video, fs::path(kFd3Output), start, end)};
    run.fd3 = plan->part.fd.get();
    run.out = Stdio::Null;
    run.tag_parent = true;
    // A clip gives way to the captures of running recordings.
    run.priority = ChildPriority::Background;
    FfmpegWatch watch;
    auto ran = co_await run_ffmpeg_watched(std::move(run), std::move(watch));
    if (!ran) {
        auto release = [part, told = moment_clip_activity(*plan->record, &ran.error())] {
            ::unlink(part.c_str());
            note_activity(told);
        };
        co_await blocking(std::move(release));
        co_return std::move(ran).error();
    }

    plan->part.fd.reset();
    auto finish = [name = plan->name, file = plan->part.file, record = plan->record,
                   ok = ran->exit && ran->exit->success(), collected = std::move(ran->collected)] {
        Result<fs::path> made = finish_clip(name, file, ok, collected);
        note_activity(moment_clip_activity(*record, made ? nullptr : &made.error()));
        return made;
    };
    Result<fs::path> clip = co_await blocking(std::move(finish));
    if (!clip)
        co_return std::move(clip).error();
    const std::string shown = utf8_lossy(clip->native());
    log_info("saved clip {}", shown);
    if (look.enabled) {
        auto subtitles = [base = plan->base, record = plan->record, clip = *clip, start, end,
                          look] {
            return write_moment_clip_subtitles(base, *record, clip, start, end, look);
        };
        auto made = co_await blocking(std::move(subtitles));
        if (!made)
            log_warn("couldn't make the chat subtitles of {}: {}", shown, made.error().full_text());
    }
    std::string answer;
    json::append_quoted(answer, shown);
    co_return answer;
}

} // namespace kavre
