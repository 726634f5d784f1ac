// The finishing routine and its ffmpeg runs.
#include "finishing/finishing.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "finishing/finishing_chapters.hpp"
#include "finishing/finishing_checks.hpp"
#include "finishing/finishing_ffmpeg.hpp"
#include "finishing/finishing_runs.hpp"
#include "finishing/finishing_split.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/finishing_files.hpp"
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
using finishing::EntryKind;

namespace {

// What finishing learns from the disk before it starts.
struct Survey {
    // The held work folder; none when there is none at the name, or it was refused.
    std::optional<finishing::PartsFolder> folder;
    std::shared_ptr<const AppError> folder_refused; // why the folder at the name isn't taken
    std::vector<finishing::OpenedPart> parts;
    std::vector<finishing::RefusedPart> refused;
    std::uint64_t part_bytes = 0;
    std::uint64_t split_bytes = 0;       // of the parts read as pieces, when the space was short
    EntryKind at_name = EntryKind::None; // what stands at the video's name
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

// The seconds recorded in the parts the video holds: every Part's, less those left out.
double recorded_secs(const RecordingInfo& info)
{
    double sum = 0;
    for (const auto& part : info.parts)
        if (!part.left_out)
            sum += part.video_secs;
    return sum > 0 ? sum : 0;
}

// Each part left out is named with why on its Part (a file no Part names is only logged).
void note_left_out(const fs::path& base, RecordingInfo& info,
                   const std::vector<finishing::LeftOut>& left_out)
{
    for (const auto& gone : left_out)
        for (auto& part : info.parts)
            if (same_path(sibling_path(base, part.file), gone.path))
                part.left_out = gone.why;
}

// Each carried part whose sound was left out is named with why on its Part.
void note_sound_left_out(const fs::path& base, RecordingInfo& info,
                         const std::vector<CarriedPart>& carried)
{
    for (const auto& kept : carried)
        if (kept.sound_left_out)
            for (auto& part : info.parts)
                if (same_path(sibling_path(base, part.file), kept.path))
                    part.sound_left_out = kept.sound_left_out;
}

// Each carried part some of whose sound frames the AAC conversion refused: logged, with the
// seconds they held (1024 samples a frame at the part's rate), and named on its Part.
void note_sound_refused(const fs::path& base, RecordingInfo& info,
                        const std::vector<CarriedPart>& carried)
{
    constexpr double kSamplesPerFrame = 1024;
    for (const auto& kept : carried) {
        if (kept.refused_sound == 0 || kept.sound_left_out)
            continue;
        std::uint32_t rate = 0;
        for (const auto& stream : kept.tally.streams)
            if (rate == 0 && stream.sound() && stream.packets > 0 && kept.carries(stream))
                rate = stream.sample_rate;
        const SoundRefused refused{
            kept.refused_sound,
            rate > 0 ? static_cast<double>(kept.refused_sound) * kSamplesPerFrame / rate : 0};
        log_info("the conversion refused {} sound frame{} of \"{}\" ({}), which the video lacks",
                 refused.frames, refused.frames == 1 ? "" : "s", display_path(kept.path),
                 rate > 0 ? fmt::format("{:.2f} s", refused.secs)
                          : std::string("their length unknown"));
        for (auto& part : info.parts)
            if (same_path(sibling_path(base, part.file), kept.path))
                part.sound_refused = refused;
    }
}

// Each carried part converted to the recording's format is named with why on its Part.
void note_converted(const fs::path& base, RecordingInfo& info,
                    const std::vector<CarriedPart>& carried)
{
    for (const auto& kept : carried)
        if (kept.converted)
            for (auto& part : info.parts)
                if (same_path(sibling_path(base, part.file), kept.path))
                    part.converted = kept.converted;
}

// The length of each counted part on its Part where the count found more than the record said:
// a crash leaves the record as its last periodic save had it, behind the parts, and a failed
// card shows what the parts hold.
void note_counted_lengths(const fs::path& base, RecordingInfo& info,
                          const std::vector<CarriedPart>& carried)
{
    for (const auto& counted : carried)
        if (counted.tally.length_secs)
            for (auto& part : info.parts)
                if (same_path(sibling_path(base, part.file), counted.path))
                    part.video_secs = std::max(part.video_secs, *counted.tally.length_secs);
}

// The parts' lengths as their count finds them, noted where no video is made from them: the
// card of a recording whose finish failed shows what its parts hold, not the lengths of a record
// that a kill left behind. A part that can't be counted keeps the length the record gives it.
Task<RecordingInfo> note_parts_lengths(fs::path ffprobe, fs::path base, RecordingInfo info,
                                       std::vector<finishing::OpenedPart> parts)
{
    std::vector<fs::path> reaches;
    std::vector<fs::path> shown;
    for (const auto& part : parts) {
        reaches.push_back(part.reach);
        shown.push_back(part.shown);
    }
    auto counting = tally_parts(std::move(ffprobe), std::move(reaches), std::move(shown));
    Result<std::vector<PartTally>> tallies = co_await std::move(counting);
    if (!tallies) {
        log_warn("couldn't count the parts of \"{}\": {}", display_path(base),
                 tallies.error().full_text());
        co_return info;
    }
    std::vector<CarriedPart> counted;
    for (std::size_t i = 0; i < parts.size() && i < tallies->size(); ++i) {
        CarriedPart part;
        part.path = parts[i].shown;
        part.tally = std::move((*tallies)[i]);
        counted.push_back(std::move(part));
    }
    note_counted_lengths(base, info, counted);
    co_return info;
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

// The heads of the parts whose pictures weren't all kept, read where what the video holds falls
// short of every picture read (a copy leaves out the pictures before a keyframe), or where the
// video must hold just what the parts hold.
Task<Result<std::vector<CarriedPart>>> read_heads_where_short(fs::path ffprobe,
                                                              std::vector<CarriedPart> parts)
{
    for (auto& part : parts) {
        if (part.tally.heads_read())
            continue;
        auto read =
            co_await read_part_heads(ffprobe, part.read_at(), std::move(part.tally), {}, part.path);
        if (!read)
            co_return std::move(read).error();
        part.tally = std::move(*read);
    }
    co_return parts;
}

// Where the video judged comes from.
enum class VideoFrom : std::uint8_t {
    Here, // this finish made it from the parts: judged against them
    // Found at the video's name and the file the record says a finish made, judged then: only
    // read for its length.
    Made,
    // Found at the video's name with no part left and no word in the record of what was made:
    // judged by itself, as all there is.
    Alone,
};

// The video read from its own index and judged: against `parts` when this finish made it, by
// itself when it was found at the video's name.
Task<Judged> judge_video(fs::path tools, fs::path video,
                         std::optional<std::vector<CarriedPart>> parts, double recorded,
                         VideoFrom from)
{
    auto look = [video] { return check_video_file(video); };
    Judged judged;
    judged.check = co_await blocking(std::move(look));
    std::optional<PartsHold> hold;
    if (parts && from == VideoFrom::Here) {
        hold = parts_hold(*parts);
        const auto pictures = judged.check.picture_count;
        if (!hold->heads_read && pictures && *pictures < hold->pictures) {
            auto read = co_await read_heads_where_short(ffprobe_path(tools), std::move(*parts));
            if (!read) {
                judged.failure =
                    FinishFailure{read.error().full_text(), plain_count_failure(read.error())};
                co_return judged;
            }
            parts = std::move(*read);
            hold = parts_hold(*parts);
        }
    }
    judged.failure =
        judge_finished_video(judged.check, from == VideoFrom::Made ? 0 : recorded, hold);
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

// A failure whose plain sentence goes on the recording's card. One that a time limit ended is
// tagged "finish_timed_out": it isn't the parts', and the finish is tried again.
void record_failure(FinishOutcome& out, AppError error, std::string plain)
{
    if (error.os_code() == ETIMEDOUT)
        add_tag(out.info, kTagFinishTimedOut);
    out.status = std::move(error);
    out.info.failure = std::move(plain);
}

// A thumbnail of `video` made into `picture`, a file this finish has just made there (whatever
// stood at that name goes first) and ffmpeg writes through the descriptor that made it, so the
// picture is never written through a link.
Task<Status> make_own_thumbnail(fs::path ffmpeg, fs::path video, fs::path picture, double length)
{
    auto make = [picture] { return finishing::open_own_file(picture); };
    auto own = co_await blocking(std::move(make));
    if (!own)
        co_return std::move(own).error().context("couldn't make a thumbnail");
    Status made =
        co_await make_thumbnail_into(std::move(ffmpeg), std::move(video), own->fd.get(), length);
    if (!made)
        co_return made;
    auto check = [picture, file = own->identity] { return finishing::is_own_file(picture, file); };
    if (!co_await blocking(std::move(check)))
        co_return box_text_error("couldn't make a thumbnail");
    co_return Status{};
}

// The thumbnail of a passed video at the seek of its length, made at the thumbnail's converting
// name and renamed into place.
Task<Status> place_thumbnail(fs::path base, fs::path video, fs::path tools, double length)
{
    const fs::path picture = path_with_suffix(base, ".converting.jpg");
    Status made =
        co_await make_own_thumbnail(ffmpeg_path(tools), std::move(video), picture, length);
    auto place = [picture, thumbnail = path_with_suffix(base, ".jpg"),
                  keep = made.ok()]() -> Status {
        std::error_code ec;
        if (keep) {
            fs::rename(picture, thumbnail, ec);
            if (!ec)
                return {};
        }
        std::error_code ignored;
        fs::remove(picture, ignored);
        if (ec)
            return box_io_error(ec).context("couldn't put the thumbnail in place");
        return {};
    };
    Status placed = co_await blocking(std::move(place));
    if (made && !placed)
        made = std::move(placed);
    co_return made;
}

// The examination of a video: the outcome, and how the check went.
struct Examination {
    FinishOutcome out;
    std::optional<FinishFailure::Kind> refused; // why it can't stand in for its parts
};

// Length, size, names, chat and thumbnail of the finished video, judged against `parts` (none:
// by itself). The thumbnail seeks by the length read from the video's index, and is made only
// once the video passes. `from_parts`: the video was made from the parts here, and goes when it
// fails. `from`: where the video comes from (judge_video).
Task<Examination> examine_video(RecordingPlace place, fs::path video, fs::path tools,
                                RecordingInfo recording,
                                std::optional<std::vector<CarriedPart>> parts, bool from_parts,
                                VideoFrom from)
{
    Examination examination;
    FinishOutcome& out = examination.out;
    out.info = std::move(recording);
    RecordingInfo& info = out.info;
    const double recorded = recorded_secs(info);
    const fs::path base = place.base_reach();
    const fs::path chat = chat_path_for(base);

    auto look = [video, chat] {
        Examined e;
        struct stat st {};
        if (::stat(video.c_str(), &st) == 0)
            e.video_bytes = static_cast<std::uint64_t>(st.st_size);
        if (::stat(chat.c_str(), &st) == 0)
            e.chat_messages = count_chat_messages(chat);
        return e;
    };
    Judged judged = co_await judge_video(tools, video, std::move(parts), recorded, from);
    const std::optional<double> length = judged.check.length_secs;
    if (judged.failure) {
        examination.refused = judged.failure->kind;
        info.duration_secs = length;
        record_failure(
            out,
            box_formatted_error(fmt::format("{}. The original parts are kept in \"{}\"",
                                            judged.failure->why, display_path(place.shown_work()))),
            std::move(judged.failure->plain));
        // A video the parts can make again is no video of the recording's; one that is all
        // there is stays.
        if (from_parts) {
            info.duration_secs.reset();
            co_await clear_failed_output(base, video);
        }
        co_return examination;
    }
    info.failure.reset();
    info.duration_secs = length;
    const Examined seen = co_await blocking(std::move(look));
    Status made = co_await place_thumbnail(base, video, tools, length.value_or(0));
    info.size_bytes = seen.video_bytes;
    info.files.video = file_name_string(video);
    if (seen.chat_messages) {
        info.files.chat = file_name_string(chat);
        info.chat_messages = *seen.chat_messages;
    }
    if (made)
        info.files.thumbnail = file_name_string(path_with_suffix(base, ".jpg"));
    else
        log_warn("thumbnail: {}", made.error().full_text());
    co_return examination;
}

// The finished video at `video` and its folder entry flushed to the disk, so that a power cut
// after the caller's record says "done" finds the video whole where the parts were removed.
Status flush_video(const fs::path& video)
{
    if (Status flushed = finishing::flush_file(video); !flushed)
        return std::move(flushed).error().context(
            fmt::format("couldn't save \"{}\" to the disk", display_path(video)));
    if (Status flushed = finishing::flush_folder_of(video); !flushed)
        return std::move(flushed).error().context(fmt::format(
            "couldn't save the folder entry of \"{}\" to the disk", display_path(video)));
    return {};
}

// How the join of the parts ended: the video at its converting name, or a failure with its plain
// sentence; what the carried parts hold, and the parts left out.
struct Joined {
    Status status;
    std::string plain;
    bool for_space = false; // the disk is too full: "needs_space"
    std::vector<CarriedPart> carried = {};
    std::vector<finishing::LeftOut> left_out = {};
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
// video's name only once it has passed its check; each part counted beside its copy.
Task<Joined> join_parts(RecordingPlace place, fs::path tools, FreeSpaceQuery free_space,
                        Survey survey, double recorded, std::shared_ptr<finishing::ProgressHub> hub)
{
    const std::uint64_t needed =
        finish_space_needed(survey.part_bytes, survey.parts.size(), survey.split_bytes);
    if (survey.free_bytes && *survey.free_bytes < needed)
        co_return space_failure(needed, *survey.free_bytes);
    if (survey.parts.empty() && !survey.refused.empty())
        co_return join_failure(
            box_formatted_error(fmt::format("no recorded part could be read safely; the parts in "
                                            "\"{}\" are left as they are",
                                            display_path(place.shown_work()))),
            "None of the recorded parts is a file of Kavre's own (each is a link, another "
            "user's file or no plain file), so Kavre left them as they are and made no video.");
    if (survey.parts.empty())
        co_return join_failure(
            box_text_error("no video was recorded"),
            "The recorded parts are missing or empty, so there was nothing to join.");

    const fs::path ffmpeg = ffmpeg_path(tools);
    const fs::path ffprobe = ffprobe_path(tools);
    const fs::path converting = path_with_suffix(place.base_reach(), ".converting.mp4");
    if (recorded > 0)
        hub->report(0); // the start, before ffmpeg's first report half a second in
    finishing::Made made = co_await finishing::make_from_parts(
        ffmpeg, ffprobe, survey.parts, *survey.folder, converting, recorded, hub);
    if (!made.status && is_space_error(made.status.error())) {
        // ffmpeg filled the disk: the same road as a failed space check, so the start-up
        // rescue finishes the recording once there is room.
        auto ask = [query = std::move(free_space), folder = base_folder(place.base_reach())] {
            return query_free(query, folder);
        };
        const auto free_now = co_await blocking(std::move(ask));
        co_return space_failure(needed, free_now.value_or(0));
    }
    if (!made.status) {
        std::string plain =
            made.nothing     ? "None of the recorded parts holds a picture or a sound that can be "
                               "played."
            : made.uncounted ? plain_count_failure(made.status.error())
                             : plain_join_failure(made.status.error());
        Joined failed = join_failure(std::move(made.status).error(), std::move(plain));
        failed.carried = std::move(made.carried);
        failed.left_out = std::move(made.left_out);
        co_return failed;
    }
    Joined joined;
    joined.carried = std::move(made.carried);
    joined.left_out = std::move(made.left_out);
    co_return joined;
}

// Why a file at the video's name is left as it is.
enum class TakenName {
    Partial,    // judged by itself, a video that doesn't hold the whole recording
    Unreadable, // no video that can be read: not a regular file, or no index or length
    Link,       // a link, never followed
    OtherVideo, // not the video the record says a finish made
    Appeared,   // a file put there while this finish made the video, not looked at
};

TakenName taken_name_of(FinishFailure::Kind kind)
{
    return kind == FinishFailure::Unreadable ? TakenName::Unreadable : TakenName::Partial;
}

// A finish that leaves the entry at the video's name as it is: the record as it came, with why.
// `technical`: the head of the error where the file's own sentence doesn't tell enough;
// `parts_left`: recorded parts are there to make the video from once the file is moved.
FinishOutcome refuse_taken_name(RecordingInfo info, const fs::path& video, TakenName why,
                                std::string_view technical = {}, bool parts_left = false)
{
    FinishOutcome out;
    out.info = std::move(info);
    const std::string path = display_path(video);
    const std::string name = file_name_string(video);
    // The file's own fault: what it is, then the way out.
    const auto file_is = [&](std::string_view what, std::string_view plain,
                             std::string_view way_out) {
        record_failure(out,
                       box_formatted_error(fmt::format(
                           "\"{}\" is already there and {}; it is left as it is", path, what)),
                       fmt::format("A file named \"{}\" is already where the video goes, and {}, "
                                   "so Kavre left it as it is. {}",
                                   name, plain, way_out));
    };
    constexpr std::string_view kMoveOrRename = "Move or rename that file, then try again.";
    switch (why) {
    case TakenName::Link:
        record_failure(
            out,
            box_formatted_error(fmt::format(
                "\"{}\" is a link, which is never taken for the video; it is left as it is", path)),
            fmt::format("A link named \"{}\" is already where the video goes, so Kavre left it as "
                        "it is. Move or rename that link, then try again.",
                        name));
        break;
    case TakenName::Unreadable:
        file_is("can't be read as a video", "it can't be read as a video", kMoveOrRename);
        break;
    case TakenName::Partial:
        file_is("can't stand in for the recorded parts", "it doesn't hold the whole recording",
                kMoveOrRename);
        break;
    case TakenName::OtherVideo:
        file_is(technical.empty() ? "isn't the video a finish of this recording made" : technical,
                "it isn't this recording's video",
                !parts_left
                    ? kMoveOrRename
                    : "Move that file out of the folder, then try again: Kavre makes the video "
                      "from the recorded parts.");
        break;
    case TakenName::Appeared:
        record_failure(
            out,
            box_formatted_error(fmt::format(
                "\"{}\" appeared while the video was being made; it is left as it is", path)),
            fmt::format("A file named \"{}\" appeared where the video goes while Kavre "
                        "was making it, so Kavre left it as it is. Move or rename that "
                        "file, then try again.",
                        name));
        break;
    }
    return out;
}

// A file already at the video's name: the checked video of a finish that a kill stopped after it
// took the name and before the record said "done", or a file the user put there. It is never
// replaced or removed, and a link, a FIFO or a device there is never opened. A regular file is
// the recording's video when it is the one the record says a finish made (its size and the hash
// of its index, MadeVideo): that finish checked it against the parts before it took the name, so
// it is taken as it is, whatever is left of the parts, and the parts are left for the caller to
// remove once the record says so. With no `made` in the record and no part left, it is all there
// is and is judged by itself; anything else stays as it is and the finish fails, the parts kept
// for a finish once it is moved away.
Task<FinishOutcome> take_video_at_name(FinishRequest r, RecordingInfo info,
                                       std::vector<finishing::OpenedPart> parts, EntryKind at_name)
{
    if (at_name == EntryKind::Link)
        co_return refuse_taken_name(std::move(info), r.video, TakenName::Link);
    if (at_name != EntryKind::Regular)
        co_return refuse_taken_name(std::move(info), r.video, TakenName::Unreadable);
    const fs::path video_at = r.place.beside_reach(r.video);
    auto describe = [video = video_at, made = info.made] {
        return finishing::describe_made_video(
            video, made ? std::optional<std::uint64_t>(made->size_bytes) : std::nullopt);
    };
    const Result<MadeVideo> found = co_await blocking(std::move(describe));
    if (!found) {
        log_warn("\"{}\": {}", display_path(r.video), found.error().full_text());
        co_return refuse_taken_name(std::move(info), r.video, TakenName::Unreadable);
    }
    VideoFrom from = VideoFrom::Made;
    if (!info.made) {
        if (!parts.empty()) {
            auto noting =
                note_parts_lengths(ffprobe_path(r.tools), r.place.base, std::move(info), parts);
            info = co_await std::move(noting);
            co_return refuse_taken_name(std::move(info), r.video, TakenName::OtherVideo,
                                        "the record doesn't say a finish of this recording made it",
                                        true);
        }
        from = VideoFrom::Alone;
    } else if (*found != *info.made) {
        const std::string why = fmt::format(
            "isn't the video a finish of this recording made ({} bytes where that one had {}{})",
            found->size_bytes, info.made->size_bytes,
            found->size_bytes == info.made->size_bytes ? ", and another index" : "");
        if (!parts.empty()) {
            auto noting =
                note_parts_lengths(ffprobe_path(r.tools), r.place.base, std::move(info), parts);
            info = co_await std::move(noting);
        }
        co_return refuse_taken_name(std::move(info), r.video, TakenName::OtherVideo, why,
                                    !parts.empty());
    }
    RecordingInfo before = info;
    auto examine =
        examine_video(r.place, video_at, r.tools, std::move(info), std::nullopt, false, from);
    Examination examined = co_await std::move(examine);
    if (!examined.out.status) {
        if (from == VideoFrom::Alone)
            co_return std::move(examined.out);
        co_return refuse_taken_name(
            std::move(before), r.video,
            taken_name_of(examined.refused.value_or(FinishFailure::Partial)));
    }
    auto flush = [video = video_at] { return flush_video(video); };
    if (Status flushed = co_await blocking(std::move(flush)); !flushed) {
        FinishOutcome failed;
        failed.info = std::move(before);
        std::string plain = plain_flush_failure(flushed.error());
        record_failure(failed, std::move(flushed).error(), std::move(plain));
        co_return failed;
    }
    co_return std::move(examined.out);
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
        if (err != EEXIST && finishing::entry_kind(video) == EntryKind::None) {
            if (::rename(converting.c_str(), video.c_str()) == 0)
                return {};
            err = errno;
        }
    }
    return box_io_error(err);
}

// The parts joined into the converting output, which is checked where ffmpeg wrote it (and
// flushed to the disk meanwhile) and takes the video's name only once it passes: a kill or a power
// cut at any point leaves at that name either nothing or a whole, checked video. Whatever fails,
// this finish removes only what it wrote itself.
Task<FinishOutcome> make_video(FinishRequest r, RecordingInfo info, Survey survey,
                               std::shared_ptr<finishing::ProgressHub> hub)
{
    using namespace asio::experimental::awaitable_operators;
    const fs::path at = r.place.base_reach();
    const fs::path converting = path_with_suffix(at, ".converting.mp4");
    const fs::path shown_converting = path_with_suffix(r.place.base, ".converting.mp4");
    const fs::path video_at = r.place.beside_reach(r.video);
    auto join = join_parts(r.place, r.tools, r.free_space, survey, recorded_secs(info), hub);
    Joined joined = co_await std::move(join);
    note_left_out(r.place.base, info, joined.left_out);
    note_sound_left_out(r.place.base, info, joined.carried);
    note_sound_refused(r.place.base, info, joined.carried);
    note_converted(r.place.base, info, joined.carried);
    if (!joined.status) {
        FinishOutcome out;
        out.info = std::move(info);
        note_counted_lengths(r.place.base, out.info, joined.carried);
        if (joined.for_space)
            add_tag(out.info, kTagNeedsSpace);
        record_failure(out, std::move(joined.status).error(), std::move(joined.plain));
        co_await clear_failed_output(at, converting);
        co_return out;
    }

    if (!info.marks.empty()) {
        // The marks become the video's chapters; a video without them is still the recording.
        auto chaptering = finishing::add_mark_chapters(ffmpeg_path(r.tools), converting, info.marks,
                                                       recorded_secs(info));
        if (Status chaptered = co_await std::move(chaptering); !chaptered)
            log_warn("{}: the marks couldn't be written as chapters: {}", display_path(r.video),
                     chaptered.error().full_text());
    }

    RecordingInfo before = info;
    const std::vector<CarriedPart> counted = joined.carried;
    auto examine = examine_video(r.place, converting, r.tools, std::move(info),
                                 std::move(joined.carried), true, VideoFrom::Here);
    // The flush runs beside the check: the bytes go to the disk while ffprobe reads them.
    auto flush = [converting] { return finishing::flush_file(converting); };
    auto flushing = blocking(std::move(flush));
    auto [examined, flushed] = co_await (std::move(examine) && std::move(flushing));
    FinishOutcome out = std::move(examined.out);
    if (!out.status) {
        note_counted_lengths(r.place.base, out.info, counted);
        co_return out;
    }

    const bool flushed_ok = flushed.ok();
    Status placed = std::move(flushed);
    std::optional<std::string> plain_unplaced;
    if (placed) {
        // What was made goes into the record on the disk before the video takes its name: the
        // next finish takes the file found there only when it is this one.
        auto describe = [converting] { return finishing::describe_made_video(converting); };
        Result<MadeVideo> made = co_await blocking(std::move(describe));
        if (made) {
            before.made = *made;
            out.info.made = std::move(*made);
            if (r.save_record) {
                auto save = r.save_record(before);
                placed = co_await std::move(save);
                if (!placed) {
                    placed = std::move(placed).error().context(
                        "couldn't save the record of the video made before putting it in place");
                    plain_unplaced = "Kavre couldn't save the recording's information file, so "
                                     "it didn't put the video in place.";
                }
            }
        } else {
            placed = std::move(made).error().context(
                fmt::format("couldn't read the index of \"{}\"", display_path(shown_converting)));
        }
    } else {
        placed = std::move(placed).error().context(
            fmt::format("couldn't save \"{}\" to the disk", display_path(shown_converting)));
    }
    if (placed) {
        auto place = [converting, video = video_at] { return place_video(converting, video); };
        placed = co_await blocking(std::move(place));
    }
    if (placed) {
        auto flush_entry = [video = video_at] { return finishing::flush_folder_of(video); };
        Status entry = co_await blocking(std::move(flush_entry));
        if (entry) {
            out.info.files.video = file_name_string(r.video);
            co_return out;
        }
        // The video stands at its name, checked, but its name may not survive a power cut: the
        // record doesn't say "done", and the next try takes the video found there.
        FinishOutcome failed;
        failed.info = std::move(before);
        std::string plain = plain_flush_failure(entry.error());
        record_failure(
            failed,
            std::move(entry).error().context(fmt::format(
                "couldn't save the folder entry of \"{}\" to the disk", display_path(r.video))),
            std::move(plain));
        co_return failed;
    }
    const bool taken = placed.error().os_code() == EEXIST;
    const bool own_thumbnail = out.info.files.thumbnail && !before.files.thumbnail;
    auto clear = [converting, picture = path_with_suffix(at, ".jpg"), own_thumbnail] {
        std::error_code ec;
        fs::remove(converting, ec);
        if (own_thumbnail)
            fs::remove(picture, ec);
    };
    co_await blocking(std::move(clear));
    if (taken)
        co_return refuse_taken_name(std::move(before), r.video, TakenName::Appeared);
    FinishOutcome failed;
    failed.info = std::move(before);
    std::string plain = plain_unplaced ? std::move(*plain_unplaced)
                        : flushed_ok   ? plain_rename_failure(placed.error())
                                       : plain_flush_failure(placed.error());
    record_failure(failed, std::move(placed).error(), std::move(plain));
    co_return failed;
}

// The work folder as the request holds it, or opened at its name; its parts listed and opened.
Survey survey_parts(const RecordingPlace& place, const std::vector<Part>& parts)
{
    Survey s;
    if (place.work_folder) {
        s.folder.emplace(place.work_folder, place.shown_work());
    } else {
        auto opened = finishing::open_parts_folder(place);
        if (opened)
            s.folder.emplace(std::move(*opened));
        else if (opened.error().os_code() != ENOENT)
            s.folder_refused = std::make_shared<const AppError>(std::move(opened).error());
    }
    if (s.folder) {
        finishing::PartsListing listing = finishing::list_parts(*s.folder, parts);
        s.parts = std::move(listing.parts);
        s.refused = std::move(listing.refused);
        s.part_bytes = listing.bytes;
    }
    return s;
}

// The parts refused before anything read them, named with why on their Parts.
void note_refused(RecordingInfo& info, const fs::path& base,
                  const std::vector<finishing::RefusedPart>& refused)
{
    std::vector<finishing::LeftOut> left_out;
    for (const auto& part : refused)
        left_out.push_back(finishing::LeftOut{part.shown, part.why});
    note_left_out(base, info, left_out);
}

Task<FinishOutcome> finish_body(FinishRequest r, std::shared_ptr<finishing::ProgressHub> hub)
{
    RecordingInfo info = std::move(r.info);
    auto survey_disk = [place = r.place, parts = info.parts, video = r.place.beside_reach(r.video),
                        query = r.free_space] {
        Survey s = survey_parts(place, parts);
        s.at_name = finishing::entry_kind(video);
        s.free_bytes = query_free(query, base_folder(place.base_reach()));
        // Which parts are read as pieces matters only where they could make the space short:
        // the parts are read for it only then.
        if (s.free_bytes &&
            *s.free_bytes < finish_space_needed(s.part_bytes, s.parts.size(), s.part_bytes))
            s.split_bytes = split_part_bytes(s.parts);
        return s;
    };
    Survey survey = co_await blocking(std::move(survey_disk));
    if (survey.folder_refused) {
        // Nothing in it is read, moved or removed: the finish fails and says why.
        FinishOutcome out;
        out.info = std::move(info);
        std::string plain = plain_parts_folder_refusal(*survey.folder_refused);
        record_failure(
            out, survey.folder_refused->clone().context("the work folder is left as it is, unread"),
            std::move(plain));
        co_return out;
    }
    note_refused(info, r.place.base, survey.refused);

    if (survey.at_name != EntryKind::None) {
        auto take = take_video_at_name(std::move(r), std::move(info), std::move(survey.parts),
                                       survey.at_name);
        co_return co_await std::move(take);
    }
    auto make = make_video(std::move(r), std::move(info), std::move(survey), std::move(hub));
    co_return co_await std::move(make);
}

Task<FinishOutcome> finish_on_strand(FinishRequest request)
{
    using namespace asio::experimental::awaitable_operators;
    auto hub = std::make_shared<finishing::ProgressHub>(std::move(request.progress),
                                                        std::move(request.waiting));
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
