// The finishing routine and its ffmpeg runs.
#include "library/finishing.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "library/finishing_checks.hpp"
#include "library/finishing_files.hpp"
#include "library/finishing_runs.hpp"
#include "library/finishing_tally.hpp"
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
    std::vector<fs::path> parts;
    std::uint64_t part_bytes = 0;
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
        auto read = co_await read_part_heads(ffprobe, part.path, std::move(part.tally));
        if (!read)
            co_return std::move(read).error();
        part.tally = std::move(*read);
    }
    co_return parts;
}

// Whether `video` holds each part's `end` where that part lies in it: the first or the last
// pictures and sound frames of each part, copied beside it ("<part>.end.mp4", removed after) and
// held against the video's samples at the part's place. The heads of the parts must be read.
Task<std::optional<FinishFailure>> compare_part_ends(fs::path ffmpeg, fs::path video,
                                                     std::vector<CarriedPart> parts, PartEnd end)
{
    const std::vector<PartPlace> places = part_places(parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const CarriedPart& part = parts[i];
        const auto plan = finishing::plan_part_copy(part.tally, false);
        if (!plan)
            continue;
        const fs::path copy = path_with_suffix(part.path, ".end.mp4");
        auto make = [copy] { return finishing::create_own_file(copy); };
        auto own = co_await blocking(std::move(make));
        Status copied = own ? Status{} : Status{std::move(own).error()};
        if (copied)
            copied = co_await finishing::copy_part_end(ffmpeg, part.path, *plan, copy, end);
        Result<bool> held = false;
        if (copied) {
            auto compare = [video, copy, end, place = places[i], pictures = part.carries_pictures(),
                            sound = part.carries_sound()] {
                return holds_part_end(video, copy, end, place, pictures, sound);
            };
            held = co_await blocking(std::move(compare));
        } else {
            held = std::move(copied).error();
        }
        auto clear = [copy] {
            std::error_code ec;
            fs::remove(copy, ec);
        };
        co_await blocking(std::move(clear));
        if (!held)
            co_return FinishFailure{held.error().full_text(), plain_count_failure(),
                                    FinishFailure::Unchecked};
        if (!*held)
            co_return FinishFailure{
                fmt::format("it doesn't hold the {} pictures and sound of \"{}\" where that part "
                            "lies in it",
                            end == PartEnd::Head ? "first" : "last", display_path(part.path)),
                "The video there isn't this recording's.", FinishFailure::OtherVideo};
    }
    co_return std::nullopt;
}

// Where the video judged comes from.
enum class VideoFrom : std::uint8_t {
    Here,           // this finish made it from the parts
    BeforeAllParts, // found at the video's name, beside every part the record names
    // Found at the video's name beside some of the parts only: a kill cut short the removal of
    // the work folder after the video was checked, and the gone parts' places are unknown.
    BeforeSomeParts,
};

// The video read from its own index and judged against `parts` (none: by itself). A video found
// at the video's name beside every part is the parts' only when it holds each part's ends where
// that part lies, and just the pictures and sound frames the parts hold; beside some of them,
// when it holds at least what they hold and begins as the first does.
Task<Judged> judge_video(fs::path tools, fs::path video,
                         std::optional<std::vector<CarriedPart>> parts, double recorded,
                         VideoFrom from)
{
    const bool made_before = from != VideoFrom::Here;
    const bool exact = from == VideoFrom::BeforeAllParts;
    const fs::path ffprobe = ffprobe_path(tools);
    auto look = [video] { return check_video_file(video); };
    Judged judged;
    judged.check = co_await blocking(std::move(look));
    std::optional<PartsHold> hold;
    if (parts) {
        hold = parts_hold(*parts);
        const auto pictures = judged.check.picture_count;
        if (!hold->heads_read && (made_before || (pictures && *pictures < hold->pictures))) {
            auto read = co_await read_heads_where_short(ffprobe, std::move(*parts));
            if (!read) {
                judged.failure = FinishFailure{read.error().full_text(), plain_count_failure(),
                                               FinishFailure::Unchecked};
                co_return judged;
            }
            parts = std::move(*read);
            hold = parts_hold(*parts);
        }
        hold->exact = exact;
    }
    judged.failure = judge_finished_video(judged.check, recorded, hold);
    // A video made before is held against where each part begins in it where its counts pass or
    // fall short: one that doesn't begin as the parts do isn't the recording's, whatever its
    // length. One that does and holds all they hold must end each part where it ends too.
    const bool compared = parts && made_before && judged.check.length_secs;
    const bool short_or_whole = !judged.failure || judged.failure->kind == FinishFailure::Partial;
    if (compared && short_or_whole) {
        std::vector<CarriedPart> held = *parts;
        if (!exact)
            held.resize(std::min<std::size_t>(held.size(), 1));
        auto heads =
            co_await compare_part_ends(ffmpeg_path(tools), video, std::move(held), PartEnd::Head);
        if (heads)
            judged.failure = std::move(heads);
    }
    if (compared && exact && !judged.failure)
        judged.failure =
            co_await compare_part_ends(ffmpeg_path(tools), video, *parts, PartEnd::Tail);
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
Task<Examination> examine_video(fs::path base, fs::path video, fs::path tools,
                                RecordingInfo recording,
                                std::optional<std::vector<CarriedPart>> parts, bool from_parts,
                                VideoFrom from)
{
    Examination examination;
    FinishOutcome& out = examination.out;
    out.info = std::move(recording);
    RecordingInfo& info = out.info;
    const double recorded = recorded_secs(info);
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
    const fs::path ffprobe = ffprobe_path(tools);
    const fs::path converting = path_with_suffix(base, ".converting.mp4");
    if (recorded > 0)
        hub->report(0); // the start, before ffmpeg's first report half a second in
    finishing::Made made;
    if (survey.parts.size() == 1) {
        made = co_await finishing::remux_part(ffmpeg, ffprobe, survey.parts[0], converting,
                                              recorded, hub);
    } else {
        made = co_await finishing::clean_and_join(ffmpeg, ffprobe, survey.parts, converting,
                                                  recorded, hub);
    }
    if (!made.status && is_space_error(made.status.error())) {
        // ffmpeg filled the disk: the same road as a failed space check, so the start-up
        // rescue finishes the recording once there is room.
        auto ask = [query = std::move(free_space), folder = base_folder(base)] {
            return query_free(query, folder);
        };
        const auto free_now = co_await blocking(std::move(ask));
        co_return space_failure(needed, free_now.value_or(0));
    }
    if (!made.status) {
        std::string plain =
            made.nothing     ? "None of the recorded parts holds a picture or a sound that can be "
                               "played."
            : made.uncounted ? plain_count_failure()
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
    Partial,    // a video that doesn't hold the whole recording
    Unreadable, // no video that can be read: not a regular file, or no length
    Link,       // a link, never followed
    OtherSize,  // pictures of another size than the recording's
    OtherCodec, // pictures of another codec than the recording's
    OtherVideo, // a video that doesn't begin as the parts do: not the recording's
    Uncounted,  // the parts couldn't be read to check it against them
    Appeared,   // a file put there while this finish made the video, not looked at
};

TakenName taken_name_of(FinishFailure::Kind kind)
{
    switch (kind) {
    case FinishFailure::Unreadable:
        return TakenName::Unreadable;
    case FinishFailure::OtherSize:
        return TakenName::OtherSize;
    case FinishFailure::OtherCodec:
        return TakenName::OtherCodec;
    case FinishFailure::OtherVideo:
        return TakenName::OtherVideo;
    case FinishFailure::Unchecked:
        return TakenName::Uncounted;
    case FinishFailure::Partial:
        break;
    }
    return TakenName::Partial;
}

// A finish that leaves the entry at the video's name as it is: the record as it came, with why.
FinishOutcome refuse_taken_name(RecordingInfo info, const fs::path& video, TakenName why,
                                std::optional<AppError> cause = std::nullopt)
{
    FinishOutcome out;
    out.info = std::move(info);
    const std::string path = display_path(video);
    const std::string name = file_name_string(video);
    // The file's own fault: what it is, then the way out.
    const auto file_is = [&](std::string_view technical, std::string_view plain) {
        record_failure(out,
                       box_formatted_error(fmt::format(
                           "\"{}\" is already there and {}; it is left as it is", path, technical)),
                       fmt::format("A file named \"{}\" is already where the video goes, and {}, "
                                   "so Kavre left it as it is. Move or rename that file, then try "
                                   "again.",
                                   name, plain));
    };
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
        file_is("can't be read as a video", "it can't be read as a video");
        break;
    case TakenName::Partial:
        file_is("can't stand in for the recorded parts", "it doesn't hold the whole recording");
        break;
    case TakenName::OtherSize:
        file_is("its pictures are another size than the recorded parts'",
                "its pictures are another size than the recording's");
        break;
    case TakenName::OtherCodec:
        file_is("its pictures are of another codec than the recorded parts'",
                "its pictures are of another kind than the recording's");
        break;
    case TakenName::OtherVideo:
        file_is("it doesn't begin with the recorded parts' first pictures and sound",
                "it isn't this recording's video");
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
    case TakenName::Uncounted: {
        AppError error = box_formatted_error(fmt::format(
            "\"{}\" is already there and the recorded parts couldn't be read to check it against "
            "them; it is left as it is",
            path));
        if (cause)
            error = std::move(*cause).context(error.full_text());
        record_failure(out, std::move(error),
                       fmt::format("A file named \"{}\" is already where the video goes, but Kavre "
                                   "couldn't read the recorded parts to check it against them, so "
                                   "it left it as it is. Check the recording tools in Settings, "
                                   "then try again.",
                                   name));
        break;
    }
    }
    return out;
}

// The parts as a copy would carry them, for the check of a video made before: each part that
// holds something to carry, its streams as its count says a copy carries them. What the AAC
// conversion refused isn't known here: each part with AAC sound is allowed one refused frame, the
// most a capture leaves (the frame it was cut in).
std::vector<CarriedPart> carried_as_counted(const fs::path& base, RecordingInfo& info,
                                            const std::vector<fs::path>& parts,
                                            std::vector<PartTally> tallies)
{
    std::vector<CarriedPart> carried;
    std::vector<finishing::LeftOut> left_out;
    for (std::size_t i = 0; i < parts.size() && i < tallies.size(); ++i) {
        if (auto nothing = tallies[i].nothing_to_carry()) {
            left_out.push_back(finishing::LeftOut{parts[i], std::move(*nothing)});
            continue;
        }
        const auto plan = finishing::plan_part_copy(tallies[i], true);
        if (!plan)
            continue;
        CarriedPart part{parts[i], std::move(tallies[i]), plan->streams};
        part.refused_sound = plan->aac_tracks.empty() ? 0 : 1;
        carried.push_back(std::move(part));
    }
    note_left_out(base, info, left_out);
    return carried;
}

// A file already at the video's name: the checked video of a finish that a kill stopped before
// the record said "done", or a file the user put there. It is never replaced or removed, and a
// link, a FIFO or a device there is never opened: a regular file that stands in for the parts
// (every picture and sound frame they hold, counted apart from it, in pictures of their codec and
// size, and their length) or, without them, for what was recorded, is the recording's video, and
// the parts are left for the caller to remove once the record says so; anything else stays as it
// is and the finish fails.
Task<FinishOutcome> take_video_at_name(FinishRequest r, RecordingInfo info,
                                       std::vector<fs::path> parts, EntryKind at_name)
{
    if (at_name == EntryKind::Link)
        co_return refuse_taken_name(std::move(info), r.video, TakenName::Link);
    if (at_name != EntryKind::Regular)
        co_return refuse_taken_name(std::move(info), r.video, TakenName::Unreadable);
    const bool from_parts = !parts.empty();
    std::optional<std::vector<CarriedPart>> carried;
    if (from_parts) {
        auto tallies = co_await tally_parts(ffprobe_path(r.tools), parts);
        if (!tallies)
            co_return refuse_taken_name(std::move(info), r.video, TakenName::Uncounted,
                                        std::move(tallies).error());
        RecordingInfo unnoted = info;
        carried = carried_as_counted(r.base, info, parts, std::move(*tallies));
        // Parts that hold nothing a copy can carry make no video: one found at the name was
        // made from something else. Nothing was copied to tell the parts hold no media, so the
        // record says nothing of them.
        if (carried->empty())
            co_return refuse_taken_name(std::move(unnoted), r.video, TakenName::OtherVideo);
    }
    // A part the record names that is gone: the removal of the work folder was cut short.
    auto look = [base = r.base, named = info.parts] {
        return std::any_of(named.begin(), named.end(), [&base](const Part& part) {
            struct stat st {};
            const fs::path file = sibling_path(base, part.file);
            return !part.left_out && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
        });
    };
    const bool some_gone = from_parts && co_await blocking(std::move(look));
    RecordingInfo before = info;
    auto examine =
        examine_video(r.base, r.video, r.tools, std::move(info), std::move(carried), from_parts,
                      some_gone ? VideoFrom::BeforeSomeParts : VideoFrom::BeforeAllParts);
    Examination examined = co_await std::move(examine);
    if (!examined.out.status) {
        if (!from_parts)
            co_return std::move(examined.out);
        co_return refuse_taken_name(
            std::move(before), r.video,
            taken_name_of(examined.refused.value_or(FinishFailure::Partial)));
    }
    auto flush = [video = r.video] { return flush_video(video); };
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
    const fs::path converting = path_with_suffix(r.base, ".converting.mp4");
    auto join = join_parts(r.base, r.tools, r.free_space, survey, recorded_secs(info), hub);
    Joined joined = co_await std::move(join);
    note_left_out(r.base, info, joined.left_out);
    note_sound_left_out(r.base, info, joined.carried);
    note_converted(r.base, info, joined.carried);
    if (!joined.status) {
        FinishOutcome out;
        out.info = std::move(info);
        note_counted_lengths(r.base, out.info, joined.carried);
        if (joined.for_space)
            add_tag(out.info, kTagNeedsSpace);
        record_failure(out, std::move(joined.status).error(), std::move(joined.plain));
        co_await clear_failed_output(r.base, converting);
        co_return out;
    }

    RecordingInfo before = info;
    const std::vector<CarriedPart> counted = joined.carried;
    auto examine = examine_video(r.base, converting, r.tools, std::move(info),
                                 std::move(joined.carried), true, VideoFrom::Here);
    // The flush runs beside the check: the bytes go to the disk while ffprobe reads them.
    auto flush = [converting] { return finishing::flush_file(converting); };
    auto flushing = blocking(std::move(flush));
    auto [examined, flushed] = co_await (std::move(examine) && std::move(flushing));
    FinishOutcome out = std::move(examined.out);
    if (!out.status) {
        note_counted_lengths(r.base, out.info, counted);
        co_return out;
    }

    const bool flushed_ok = flushed.ok();
    Status placed = std::move(flushed);
    if (placed) {
        auto place = [converting, video = r.video] { return place_video(converting, video); };
        placed = co_await blocking(std::move(place));
    } else {
        placed = std::move(placed).error().context(
            fmt::format("couldn't save \"{}\" to the disk", display_path(converting)));
    }
    if (placed) {
        auto flush_entry = [video = r.video] { return finishing::flush_folder_of(video); };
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
    auto clear = [converting, picture = path_with_suffix(r.base, ".jpg"), own_thumbnail] {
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
    std::string plain =
        flushed_ok ? plain_rename_failure(placed.error()) : plain_flush_failure(placed.error());
    record_failure(failed, std::move(placed).error(), std::move(plain));
    co_return failed;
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
        s.at_name = finishing::entry_kind(video);
        s.free_bytes = query_free(query, base_folder(base));
        return s;
    };
    Survey survey = co_await blocking(std::move(survey_disk));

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
