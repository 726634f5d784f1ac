// The finishing routine and its ffmpeg runs.
#include "library/finishing.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
#include "library/finishing_checks.hpp"
#include "library/finishing_runs.hpp"
#include "library/names.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/mp4_boxes.hpp"
#include "tools/tool_paths.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

double recorded_secs(const RecordingInfo& info)
{
    double sum = 0;
    for (const auto& part : info.parts)
        sum += part.video_secs;
    return sum > 0 ? sum : 0;
}

// What finishing learns from the disk before it starts.
struct Survey {
    std::vector<fs::path> parts;
    std::uint64_t part_bytes = 0;
    bool video_exists = false;
    std::optional<std::uint64_t> free_bytes;
};

fs::path base_folder(const fs::path& base)
{
    fs::path folder = base.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

std::optional<std::uint64_t> query_free(const FreeSpaceQuery& query, const fs::path& folder)
{
    return query ? query(folder) : free_disk_space(folder);
}

bool is_space_error(const AppError& e)
{
    const auto code = e.os_code();
    return code && (*code == ENOSPC || *code == EDQUOT);
}

struct Examined {
    std::optional<std::uint64_t> video_bytes;
    std::optional<std::uint64_t> chat_messages; // set when the chat file is there
};

// The video's check and, when it can't stand in for its parts, why.
struct Judged {
    VideoCheck check;
    std::optional<FinishFailure> failure;
};

// Whether any of the parts holds a picture stream, probed one after the other until one does: a
// recording of sound alone finishes without pictures, any other needs them.
Task<bool> parts_hold_pictures(fs::path ffprobe, std::vector<fs::path> parts)
{
    for (auto& part : parts) {
        const VideoCheck probed = co_await probe_video_check(ffprobe, std::move(part));
        if (probed.has_video)
            co_return true;
    }
    co_return false;
}

// The probe and the judgement, which also tell the thumbnail taken beside them whether its
// picture is wanted: not when the video can't stand in for its parts, nor when the probed length
// seeks elsewhere than the guess did. `part_pictures` is what the runs copied from the parts, when
// they told.
Task<Judged> check_video(fs::path ffprobe, fs::path video, std::vector<fs::path> parts,
                         double recorded, std::optional<std::uint64_t> part_pictures,
                         std::string guessed_seek, Signal unwanted)
{
    Judged judged;
    VideoCheck& check = judged.check;
    check = co_await probe_video_check(ffprobe, video);
    // An index in front tells the whole length even when the file stops short of its end.
    if (check.length_secs) {
        auto whole = [video] { return mp4_boxes_fill_file(video); };
        check.cut_short = !co_await blocking(std::move(whole));
    }
    // Without its parts a video is judged by itself. A count of the parts' pictures tells
    // whether they hold any; without one they are asked.
    bool pictured = !parts.empty();
    if (pictured && part_pictures)
        pictured = *part_pictures > 0;
    else if (pictured && check.length_secs && !check.has_video)
        pictured = co_await parts_hold_pictures(ffprobe, std::move(parts));
    judged.failure = judge_finished_video(check, recorded, pictured, part_pictures);
    const bool passed = !judged.failure;
    if (!passed || thumbnail_seek_text(check.length_secs.value_or(0)) != guessed_seek)
        unwanted.set();
    co_return judged;
}

// A failure of a video made from the parts: this finish's own output goes, the converting output
// and `video` when it is another file of its own. A file at the recording's video name is never
// removed: finishing puts one there only once its check has passed, and one found there may be
// the user's.
Task<void> clear_failed_output(fs::path base, fs::path video)
{
    auto clear = [converting = path_with_suffix(base, ".converting.mp4"), video,
                  named = video_path_for(base)] {
        std::error_code ec;
        fs::remove(converting, ec);
        if (video != named)
            fs::remove(video, ec);
    };
    co_await blocking(std::move(clear));
}

// A failure whose plain sentence goes on the recording's card.
void record_failure(FinishOutcome& out, AppError error, std::string plain)
{
    out.status = std::move(error);
    out.info.failure = std::move(plain);
}

// The thumbnail at the seek the recorded seconds give, made while the length is probed; ended
// (leaving no result) once the probe finds it unwanted.
Task<std::optional<Status>> guess_thumbnail(fs::path ffmpeg, fs::path video, fs::path picture,
                                            double recorded, Signal unwanted)
{
    using namespace asio::experimental::awaitable_operators;
    auto made = make_thumbnail(std::move(ffmpeg), std::move(video), std::move(picture), recorded);
    auto either = co_await (std::move(made) || unwanted.wait());
    if (either.index() == 0)
        co_return std::get<0>(std::move(either));
    co_return std::nullopt;
}

// Length, size, names, chat and thumbnail of the finished video. The thumbnail seeks by the
// probed length; it is taken beside the probe at the seek of the recorded seconds, which nearly
// always gives the same position, and taken again after the probe when it doesn't.
Task<FinishOutcome> examine_video(fs::path base, fs::path video, fs::path tools,
                                  RecordingInfo recording, std::vector<fs::path> parts,
                                  std::optional<std::uint64_t> part_pictures)
{
    using namespace asio::experimental::awaitable_operators;
    FinishOutcome out;
    out.info = std::move(recording);
    RecordingInfo& info = out.info;
    const double recorded = recorded_secs(info);
    const fs::path ffmpeg = ffmpeg_path(tools);
    const fs::path chat = chat_path_for(base);
    const fs::path thumbnail = path_with_suffix(base, ".jpg");
    // Beside the video's own ".converting.mp4": renamed into place only when it is the one.
    const fs::path guess = path_with_suffix(base, ".converting.jpg");
    Signal unwanted;

    auto look = [video, chat] {
        Examined e;
        struct stat st {};
        if (::stat(video.c_str(), &st) == 0)
            e.video_bytes = static_cast<std::uint64_t>(st.st_size);
        if (::stat(chat.c_str(), &st) == 0)
            e.chat_messages = count_chat_messages(chat);
        return e;
    };
    const bool from_parts = !parts.empty();
    auto probing = check_video(ffprobe_path(tools), video, std::move(parts), recorded,
                               part_pictures, thumbnail_seek_text(recorded), unwanted);
    auto guessing = guess_thumbnail(ffmpeg, video, guess, recorded, unwanted);
    auto looking = blocking(std::move(look));
    auto [judged, guessed, seen] =
        co_await (std::move(probing) && std::move(guessing) && std::move(looking));
    const std::optional<double> length = judged.check.length_secs;

    const bool keep_guess = guessed && *guessed && !unwanted.is_set();
    auto place_guess = [guess, thumbnail, keep_guess]() -> bool {
        std::error_code ec;
        if (keep_guess) {
            fs::rename(guess, thumbnail, ec);
            if (!ec)
                return true;
        }
        fs::remove(guess, ec);
        return false;
    };
    const bool placed = co_await blocking(std::move(place_guess));

    info.duration_secs = length;
    if (judged.failure) {
        record_failure(out,
                       box_formatted_error(fmt::format(
                           "{}. The original parts are kept in \"{}\"", judged.failure->why,
                           display_path(path_with_suffix(base, ".parts")))),
                       std::move(judged.failure->plain));
        // A video the parts can make again is no video of the recording's; one that is all
        // there is stays.
        if (from_parts) {
            info.duration_secs.reset();
            co_await clear_failed_output(base, video);
        }
        co_return out;
    }
    info.failure.reset();

    info.size_bytes = seen.video_bytes;
    info.files.video = file_name_string(video);
    if (seen.chat_messages) {
        info.files.chat = file_name_string(chat);
        info.chat_messages = *seen.chat_messages;
    }

    Status made;
    if (!placed) {
        if (guessed && !*guessed && !unwanted.is_set())
            made = std::move(*guessed); // the same run as the one the probe asks for
        else
            made = co_await make_thumbnail(ffmpeg, video, thumbnail, length.value_or(0));
    }
    if (made)
        info.files.thumbnail = file_name_string(thumbnail);
    else
        log_warn("thumbnail: {}", made.error().full_text());
    co_return out;
}

// How the join of the parts ended: the video at its name, or a failure with its plain sentence.
struct Joined {
    Status status;
    std::string plain;
    bool for_space = false; // the disk is too full: "needs_space"
};

Joined join_failure(AppError error, std::string plain)
{
    return Joined{std::move(error), std::move(plain)};
}

// The failure for want of space; its text is the user's sentence already.
Joined space_failure(std::uint64_t needed, std::uint64_t free_bytes)
{
    std::string text = fmt::format(
        "There isn't enough free disk space to turn it into an MP4 (needs about {}, {} free). "
        "Everything recorded is safe. Free up some space, then choose Try again.",
        finish_size_text(needed), finish_size_text(free_bytes));
    Joined out{box_formatted_error(text), text, true};
    return out;
}

// The parts into one video at the converting output (base + ".converting.mp4"), which takes the
// video's name only once it has passed its check.
Task<Joined> join_parts(fs::path base, fs::path tools, FreeSpaceQuery free_space, Survey survey,
                        double recorded, std::shared_ptr<finishing::ProgressHub> hub)
{
    const std::uint64_t needed = finish_space_needed(survey.part_bytes, survey.parts.size());
    if (survey.free_bytes && *survey.free_bytes < needed)
        co_return space_failure(needed, *survey.free_bytes);
    if (survey.parts.empty())
        co_return join_failure(
            box_text_error("no video was recorded"),
            "The recorded parts are missing or empty, so there was nothing to join.");

    const fs::path ffmpeg = ffmpeg_path(tools);
    const fs::path converting = path_with_suffix(base, ".converting.mp4");
    if (recorded > 0)
        hub->report(0); // the start, before ffmpeg's first report half a second in
    Status made;
    if (survey.parts.size() == 1) {
        made = co_await finishing::remux_part(ffmpeg, survey.parts[0], converting, recorded, hub);
    } else {
        made = co_await finishing::clean_and_join(ffmpeg, survey.parts, converting, recorded, hub);
    }
    if (!made && is_space_error(made.error())) {
        // ffmpeg filled the disk: the same road as a failed space check, so the start-up
        // rescue finishes the recording once there is room.
        auto ask = [query = std::move(free_space), folder = base_folder(base)] {
            return query_free(query, folder);
        };
        const auto free_now = co_await blocking(std::move(ask));
        co_return space_failure(needed, free_now.value_or(0));
    }
    if (!made) {
        std::string plain = plain_join_failure(made.error());
        co_return join_failure(std::move(made).error(), std::move(plain));
    }

    auto written = [converting]() -> Status {
        struct stat st {};
        if (::stat(converting.c_str(), &st) != 0)
            return box_io_error(errno);
        return {};
    };
    Status there = co_await blocking(std::move(written));
    if (!there) {
        std::string plain = plain_rename_failure(there.error());
        co_return join_failure(std::move(there).error(), std::move(plain));
    }
    co_return Joined{};
}

// A finish that leaves the file at the video's name as it is: the record as it came, with why.
FinishOutcome refuse_taken_name(RecordingInfo info, const fs::path& video)
{
    FinishOutcome out;
    out.info = std::move(info);
    record_failure(
        out,
        box_formatted_error(
            fmt::format("\"{}\" is already there and can't stand in for the recorded parts; it is "
                        "left as it is",
                        display_path(video))),
        fmt::format("A file named \"{}\" is already where the video goes, and it doesn't "
                    "hold the whole recording, so Kavre left it as it is. Move or "
                    "rename that file, then try again.",
                    file_name_string(video)));
    return out;
}

// A file already at the video's name: the checked video of a finish that a kill stopped before
// the record said "done", or a file the user put there. It is never replaced or removed: when it
// stands in for the parts (or, without them, for what was recorded) it is the recording's video,
// and the parts are left for the caller to remove once the record says so; when it doesn't, the
// finish fails and leaves it as it is.
Task<FinishOutcome> take_video_at_name(FinishRequest r, RecordingInfo info,
                                       std::vector<fs::path> parts)
{
    const bool from_parts = !parts.empty();
    RecordingInfo before = info;
    auto examine =
        examine_video(r.base, r.video, r.tools, std::move(info), std::move(parts), std::nullopt);
    FinishOutcome out = co_await std::move(examine);
    if (out.status || !from_parts)
        co_return out;
    co_return refuse_taken_name(std::move(before), r.video);
}

// Moves the checked converting output to the video's name, never over a file that came there
// meanwhile (EEXIST then).
Status place_video(const fs::path& converting, const fs::path& video)
{
    if (::renameat2(AT_FDCWD, converting.c_str(), AT_FDCWD, video.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int err = errno;
    if (err == EINVAL) {
        // A file system without the flag: a hard link fails on a taken name just as well, and
        // one without hard links is asked whether the name is free just before the rename.
        if (::link(converting.c_str(), video.c_str()) == 0) {
            ::unlink(converting.c_str());
            return {};
        }
        err = errno;
        if (err != EEXIST && !path_exists(video)) {
            if (::rename(converting.c_str(), video.c_str()) == 0)
                return {};
            err = errno;
        }
    }
    return box_io_error(err);
}

// The parts joined into the converting output, which is checked where ffmpeg wrote it and takes
// the video's name only once it passes: a kill at any point leaves at that name either nothing or
// a checked video. Whatever fails, this finish removes only what it wrote itself.
Task<FinishOutcome> make_video(FinishRequest r, RecordingInfo info, Survey survey,
                               std::shared_ptr<finishing::ProgressHub> hub)
{
    const fs::path converting = path_with_suffix(r.base, ".converting.mp4");
    auto join = join_parts(r.base, r.tools, r.free_space, survey, recorded_secs(info), hub);
    Joined joined = co_await std::move(join);
    if (!joined.status) {
        FinishOutcome out;
        out.info = std::move(info);
        if (joined.for_space)
            add_tag(out.info, kTagNeedsSpace);
        record_failure(out, std::move(joined.status).error(), std::move(joined.plain));
        co_await clear_failed_output(r.base, converting);
        co_return out;
    }

    RecordingInfo before = info;
    auto examine = examine_video(r.base, converting, r.tools, std::move(info), survey.parts,
                                 hub->part_pictures());
    FinishOutcome out = co_await std::move(examine);
    if (!out.status)
        co_return out;

    auto place = [converting, video = r.video] { return place_video(converting, video); };
    Status placed = co_await blocking(std::move(place));
    if (!placed) {
        const bool taken = placed.error().os_code() == EEXIST;
        const bool own_thumbnail = out.info.files.thumbnail && !before.files.thumbnail;
        auto clear = [converting, picture = path_with_suffix(r.base, ".jpg"), own_thumbnail] {
            std::error_code ec;
            fs::remove(converting, ec);
            if (own_thumbnail)
                fs::remove(picture, ec);
        };
        co_await blocking(std::move(clear));
        if (taken)
            co_return refuse_taken_name(std::move(before), r.video);
        FinishOutcome failed;
        failed.info = std::move(before);
        std::string plain = plain_rename_failure(placed.error());
        record_failure(failed, std::move(placed).error(), std::move(plain));
        co_return failed;
    }
    out.info.files.video = file_name_string(r.video);
    co_return out;
}

Task<FinishOutcome> finish_body(FinishRequest r, std::shared_ptr<finishing::ProgressHub> hub)
{
    RecordingInfo info = std::move(r.info);
    auto survey_disk = [base = r.base, parts = info.parts, video = r.video, query = r.free_space] {
        Survey s;
        s.parts = list_part_files(base, parts);
        for (const auto& part : s.parts) {
            struct stat st {};
            if (::stat(part.c_str(), &st) == 0)
                s.part_bytes += static_cast<std::uint64_t>(st.st_size);
        }
        s.video_exists = path_exists(video);
        s.free_bytes = query_free(query, base_folder(base));
        return s;
    };
    Survey survey = co_await blocking(std::move(survey_disk));

    if (survey.video_exists) {
        auto take = take_video_at_name(std::move(r), std::move(info), std::move(survey.parts));
        co_return co_await std::move(take);
    }
    auto make = make_video(std::move(r), std::move(info), std::move(survey), std::move(hub));
    co_return co_await std::move(make);
}

Task<FinishOutcome> finish_on_strand(FinishRequest request)
{
    using namespace asio::experimental::awaitable_operators;
    auto hub = std::make_shared<finishing::ProgressHub>(std::move(request.progress));
    auto first = co_await (finish_body(std::move(request), hub) || finishing::heartbeat(hub));
    co_return std::get<0>(std::move(first));
}

} // namespace

Task<FinishOutcome> finish_recording(FinishRequest request)
{
    // Finishing waits on several things at once (error lines and progress, clean runs side by
    // side, the progress beat); all of it runs on one strand, since asio's cancellation slots
    // behind those parallel waits are not safe across the run time's threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto work = finish_on_strand(std::move(request));
    co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

} // namespace kavre
