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

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
// they told. A work folder given is removed once the video passes.
Task<Judged> check_video(fs::path ffprobe, fs::path video, std::vector<fs::path> parts,
                         double recorded, std::optional<std::uint64_t> part_pictures,
                         std::string guessed_seek, Signal unwanted,
                         std::optional<fs::path> work_folder)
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
    if (work_folder && passed) {
        auto remove = [folder = std::move(*work_folder)] {
            std::error_code ec;
            fs::remove_all(folder, ec);
        };
        co_await blocking(std::move(remove));
    }
    co_return judged;
}

// A failure of a video made from the parts: whatever stands at the video's name and the
// converting output go, so no unverified file is taken for the recording's video while the
// parts wait for another try.
Task<void> clear_failed_output(fs::path base, fs::path video)
{
    auto clear = [converting = path_with_suffix(base, ".converting.mp4"), video] {
        std::error_code ec;
        fs::remove(converting, ec);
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
                                  std::optional<std::uint64_t> part_pictures, bool remove_parts)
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
    std::optional<fs::path> work_folder;
    if (remove_parts)
        work_folder = path_with_suffix(base, ".parts");
    auto probing =
        check_video(ffprobe_path(tools), video, std::move(parts), recorded, part_pictures,
                    thumbnail_seek_text(recorded), unwanted, std::move(work_folder));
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
        "Everything recorded is safe. Free up some space and restart Kavre; it will finish it "
        "then.",
        finish_size_text(needed), finish_size_text(free_bytes));
    Joined out{box_formatted_error(text), text, true};
    return out;
}

// The parts into one video at `video`.
Task<Joined> join_parts(fs::path base, fs::path video, fs::path tools, FreeSpaceQuery free_space,
                        Survey survey, double recorded, std::shared_ptr<finishing::ProgressHub> hub)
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

    auto move_into_place = [converting, video]() -> Status {
        std::error_code ec;
        fs::rename(converting, video, ec);
        if (ec)
            return box_io_error(ec);
        return {};
    };
    Status moved = co_await blocking(std::move(move_into_place));
    if (!moved) {
        std::string plain = plain_rename_failure(moved.error());
        co_return join_failure(std::move(moved).error(), std::move(plain));
    }
    co_return Joined{};
}

Task<FinishOutcome> finish_body(FinishRequest r, std::shared_ptr<finishing::ProgressHub> hub)
{
    FinishOutcome out;
    out.info = std::move(r.info);
    RecordingInfo& info = out.info;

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
    const Survey survey = co_await blocking(std::move(survey_disk));

    if (!survey.parts.empty() || !survey.video_exists) {
        auto join =
            join_parts(r.base, r.video, r.tools, r.free_space, survey, recorded_secs(info), hub);
        Joined joined = co_await std::move(join);
        if (!joined.status) {
            if (joined.for_space)
                add_tag(info, kTagNeedsSpace);
            record_failure(out, std::move(joined.status).error(), std::move(joined.plain));
            if (!survey.parts.empty())
                co_await clear_failed_output(r.base, r.video);
            co_return out;
        }
    }

    co_return co_await examine_video(std::move(r.base), std::move(r.video), std::move(r.tools),
                                     std::move(info), survey.parts, hub->part_pictures(),
                                     r.remove_parts_when_verified);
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
