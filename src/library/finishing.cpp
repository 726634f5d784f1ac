// The finishing routine and its ffmpeg runs.
#include "library/finishing.hpp"

#include "app/files.hpp"
#include "app/log.hpp"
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

AppError space_failure(RecordingInfo& info, std::uint64_t needed, std::uint64_t free_bytes)
{
    add_tag(info, kTagNeedsSpace);
    return box_formatted_error(fmt::format(
        "There isn't enough free disk space to turn it into an MP4 (needs about {}, {} free). "
        "Everything recorded is safe. Free up some space and restart Kavre; it will finish it "
        "then.",
        finish_size_text(needed), finish_size_text(free_bytes)));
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

// The length the video must reach: under both 97% and 10 s short of the recorded seconds fails.
bool shorter_than_recorded(const std::optional<double>& length, double recorded)
{
    return length && recorded > 0 && *length < std::min(recorded * 0.97, recorded - 10);
}

// Whether the video may stand in for its parts: its length can be read and isn't too short, and
// it holds a video stream. A video that fails this is never taken as finished: the parts stay.
bool stands_in_for_parts(const VideoCheck& check, double recorded)
{
    return check.length_secs && check.has_video && !check.cut_short &&
           !shorter_than_recorded(check.length_secs, recorded);
}

// The probe, which also tells the thumbnail taken beside it whether its picture is wanted: not
// when the video can't stand in for its parts, nor when the probed length seeks elsewhere than
// the guess did. A work folder given is removed once the video passes.
Task<VideoCheck> check_video(fs::path ffprobe, fs::path video, double recorded,
                             std::string guessed_seek, Signal unwanted,
                             std::optional<fs::path> parts)
{
    VideoCheck check = co_await probe_video_check(std::move(ffprobe), video);
    // An index in front tells the whole length even when the file stops short of its end.
    if (check.length_secs && check.has_video) {
        auto whole = [video] { return mp4_boxes_fill_file(video); };
        check.cut_short = !co_await blocking(std::move(whole));
    }
    const bool passed = stands_in_for_parts(check, recorded);
    if (!passed || thumbnail_seek_text(check.length_secs.value_or(0)) != guessed_seek)
        unwanted.set();
    if (parts && passed) {
        auto remove = [folder = std::move(*parts)] {
            std::error_code ec;
            fs::remove_all(folder, ec);
        };
        co_await blocking(std::move(remove));
    }
    co_return check;
}

// Why a video that can't stand in for its parts failed, naming the work folder that keeps them.
AppError unverified_video_error(const VideoCheck& check, double recorded, const fs::path& base)
{
    std::string why;
    if (!check.length_secs)
        why = "couldn't read the length of the joined video";
    else if (!check.has_video)
        why = "the joined video has no video stream";
    else if (check.cut_short)
        why = "the joined video stops short of its end";
    else
        why = fmt::format("the joined video is shorter than what was recorded ({} of {})",
                          finish_length_text(*check.length_secs), finish_length_text(recorded));
    return box_formatted_error(fmt::format("{}. The original parts are kept in \"{}\"", why,
                                           display_path(path_with_suffix(base, ".parts"))));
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
                                  RecordingInfo recording, bool remove_parts)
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
    std::optional<fs::path> parts;
    if (remove_parts)
        parts = path_with_suffix(base, ".parts");
    auto probing = check_video(ffprobe_path(tools), video, recorded, thumbnail_seek_text(recorded),
                               unwanted, std::move(parts));
    auto guessing = guess_thumbnail(ffmpeg, video, guess, recorded, unwanted);
    auto looking = blocking(std::move(look));
    auto [check, guessed, seen] =
        co_await (std::move(probing) && std::move(guessing) && std::move(looking));
    const std::optional<double> length = check.length_secs;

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
    if (!stands_in_for_parts(check, recorded)) {
        out.status = unverified_video_error(check, recorded, base);
        co_return out;
    }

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
        const std::uint64_t needed = finish_space_needed(survey.part_bytes, survey.parts.size());
        if (survey.free_bytes && *survey.free_bytes < needed) {
            out.status = space_failure(info, needed, *survey.free_bytes);
            co_return out;
        }
        if (survey.parts.empty()) {
            out.status = box_text_error("no video was recorded");
            co_return out;
        }

        const fs::path ffmpeg = ffmpeg_path(r.tools);
        const fs::path converting = path_with_suffix(r.base, ".converting.mp4");
        const double recorded = recorded_secs(info);
        if (recorded > 0)
            hub->report(0); // the start, before ffmpeg's first report half a second in
        Status made;
        if (survey.parts.size() == 1) {
            finishing::Run single{survey.parts[0], converting, false, recorded,
                                  [hub](double p) { hub->report(p); }};
            made = co_await finishing::run_ffmpeg(ffmpeg, std::move(single));
        } else {
            made =
                co_await finishing::clean_and_join(ffmpeg, survey.parts, converting, recorded, hub);
        }
        if (!made && is_space_error(made.error())) {
            // ffmpeg filled the disk: the same road as a failed space check, so the start-up
            // rescue finishes the recording once there is room.
            auto ask = [query = r.free_space, folder = base_folder(r.base)] {
                return query_free(query, folder);
            };
            const auto free_now = co_await blocking(std::move(ask));
            out.status = space_failure(info, needed, free_now.value_or(0));
            co_return out;
        }
        if (!made) {
            out.status = std::move(made);
            co_return out;
        }

        auto move_into_place = [converting, video = r.video]() -> Status {
            std::error_code ec;
            fs::rename(converting, video, ec);
            if (ec)
                return box_io_error(ec);
            return {};
        };
        if (auto moved = co_await blocking(std::move(move_into_place)); !moved) {
            out.status = std::move(moved);
            co_return out;
        }
    }

    co_return co_await examine_video(std::move(r.base), std::move(r.video), std::move(r.tools),
                                     std::move(info), r.remove_parts_when_verified);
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
