/*
 * Turns a request for part of a past broadcast into a saved recording. The link and range are
 * checked before a job exists, so a bad request is answered directly, while later errors reach the
 * user through the job. The job's task then probes the broadcast, settles the span, reserves an
 * output name with a work folder, fetches the window into that folder, cuts it, and adds chat and
 * details. Errors travel up as results, and cut_past_video removes the reserved files after a
 * failed fetch or cut. Two clocks are in use, broadcast seconds and seconds within the fetched
 * window, and window_start is the difference between them.
 */
#include "cuts/past_cut.hpp"

#include "app/files.hpp"
#include "app/json_reader.hpp"
#include "app/log.hpp"
#include "app/time.hpp"
#include "app/unicode.hpp"
#include "cuts/archive_lookup.hpp"
#include "cuts/chat_replay.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_output.hpp"
#include "cuts/matroska_cues.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/media_source.hpp"
#include "cuts/save_failure.hpp"
#include "cuts/video_info.hpp"
#include "cuts/window_fetch.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "platforms/address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The order matters: read_past_cut switches on these positions, so a field moved here must move
// there too. The flag marks a required key.
constexpr std::array<json::Field, 7> kPastCutFields{{
    {"url", true},
    {"platform", true},
    {"start", true},
    {"end", true},
    {"mode", true},
    {"chat", true},
    {"quality", false},
}};

constexpr std::string_view kFindingStep = "Finding the broadcast…";

bool blank(std::string_view text)
{
    // Empty text counts as blank too. The parameter is an unsigned char because std::isspace is
    // undefined for negative values, which UTF-8 bytes can be in a plain char.
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

// `text` after the notes before it, a space between.
void append_past_cut_note(std::optional<std::string>& note, const std::string& text)
{
    // The first note is taken as it is, so the text never begins with a space.
    note = note ? *note + " " + text : text;
}

// The fetched window and where the cut of it starts.
struct FetchedCut {
    FetchedWindow window;
    // Its late_start counts from the beginning of the window, so window.window_start must be added
    // to get broadcast time.
    CutStart from;
};

// How far past a span's end the playlist road fetches to find the video's first picture.
constexpr double kPastPictureLookAhead = 30;

// The refusal of a span whose playlist window failed for holding no keyframe (ffmpeg can't copy
// pictures whose format only a keyframe carries), naming where the first picture is: the chunks
// from the span's end on are fetched to find it. None when they show no keyframe at or past the
// end, and the window failed for another reason.
Task<std::optional<AppError>> refusal_past_span(fs::path tools, MediaSource media,
                                                fs::path work_folder, double end)
{
    // A name of its own keeps this look-ahead apart from work.mkv in the same folder.
    const fs::path ahead = work_folder / "ahead.mkv";
    CutProgress no_progress;
    auto fetched = co_await fetch_window(tools, std::move(media), ahead, std::move(no_progress),
                                         end, end + kPastPictureLookAhead);
    std::optional<AppError> refusal;
    if (fetched) {
        auto read = [ahead] { return read_matroska_keyframes(ahead); };
        auto keys = co_await blocking(std::move(read));
        // Keyframe times count from the file's beginning, so window_start is added. With an end of
        // 600 and a window from 598, a first keyframe at 5 lies at 603 and gives the refusal; one
        // at 0 lies at 598, inside the span's reach, so the original error stands. The millisecond
        // allows for rounding.
        if (keys && !keys->empty() && fetched->window_start + keys->front() >= end - 0.001)
            refusal =
                box_formatted_error(no_picture_in_span_text(fetched->window_start + keys->front()));
    }
    // Runs whether or not the fetch worked, so that a partly written file doesn't stay in the work
    // folder.
    auto drop = [ahead] { remove_quietly(ahead); };
    co_await blocking(std::move(drop));
    co_return refusal;
}

// Steps 13 and 14 of a cut whose stem and work folder are reserved, and where its pictures
// begin: `work_folder` reaches the work folder held, never its name. Any error leaves the
// removal to the caller.
Task<Result<FetchedCut>> fetch_into_stem(fs::path tools, double start, double end, JobHandle job,
                                         MediaSource media, fs::path work_folder)
{
    // cut_into_stem builds this same name again to find the window, so the two must change
    // together.
    fs::path work_file = work_folder / "work.mkv";
    set_job_step(job, fmt::format("Fetching {}–{}", format_clock(start), format_clock(end)), 0.0);
    // Fetching fills the first 70% of the job's bar: half the window fetched shows as 0.35.
    CutProgress fetch_progress = [job](double x) { set_job_progress(job, 0.7 * x); };
    const bool playlist = std::holds_alternative<HlsMedia>(media);
    // fetch_window takes the media by move, and the look-ahead after a failure needs the same
    // addresses again.
    MediaSource again = media;
    auto fetched = co_await fetch_window(tools, std::move(media), work_file,
                                         std::move(fetch_progress), start, end);
    if (!fetched) {
        // The direct road refuses such a span itself, before fetching anything.
        if (playlist) {
            auto refusal = co_await refusal_past_span(tools, std::move(again), work_folder, end);
            if (refusal) {
                // The refusal replaces the fetch error in what the user sees, so the log is where
                // the original is kept.
                log_info("job {}: the window failed before the first picture: {}", job.id,
                         redact_addresses(fetched.error().full_text()));
                co_return std::move(*refusal);
            }
        }
        co_return std::move(fetched).error();
    }
    const double window_start = fetched->window_start;
    // The span is moved onto the window's clock: a start of 3600 in a window that begins at 3594
    // becomes 6. window_start goes along as the last argument.
    auto from = co_await find_cut_start(tools, work_file, start - window_start, end - window_start,
                                        window_start);
    if (!from)
        co_return std::move(from).error();
    co_return FetchedCut{*fetched, *from};
}

// Steps 15 to 23, in the stem that is named by the span the cut holds, with the work folder
// held as `work_fd`. Any error leaves the removal to the caller.
Task<Result<fs::path>> cut_into_stem(fs::path tools, PastCut req, JobHandle job, VideoInfo info,
                                     FetchedCut fetched_cut, double end, UtcTime start_time,
                                     fs::path stem, int work_fd, ChatSubtitlesSetting subtitles)
{
    const FetchedWindow& window = fetched_cut.window;
    // Chat and sync follow the pictures: from where the cut's first picture is.
    const double start = fetched_cut.from.late_start
                             ? window.window_start + *fetched_cut.from.late_start
                             : req.start;
    const fs::path work_folder = descriptor_path(work_fd);
    fs::path work_file = work_folder / "work.mkv";
    set_job_step(job, req.mode == CutMode::Fast ? "Cutting…" : "Cutting exactly…", 0.7);
    fs::path target = video_path_for(stem);
    // Carries on where the fetch stopped, from 0.7 to 0.95, which is the value the chat step then
    // sets.
    CutProgress cut_progress = [job](double x) { set_job_progress(job, 0.7 + 0.25 * x); };
    // The start passed here is the one asked, not the late one computed above; a late start
    // reaches the cutter through fetched_cut.from.
    auto cut = co_await save_cut_from(tools, work_file, target, std::move(cut_progress),
                                      req.start - window.window_start, end - window.window_start,
                                      req.mode, fetched_cut.from);
    if (!cut)
        co_return std::move(cut).error();

    // Said first: the cut is shorter than asked, and the user is owed the reason.
    std::optional<std::string> note;
    if (cut->late_start)
        note = late_start_note(window.window_start + *cut->late_start);
    std::optional<std::uint64_t> chat_messages;
    std::vector<SyncPoint> sync_points;
    if (req.chat) {
        if (info.chat_available) {
            set_job_step(job, "Saving chat…", 0.95);
            bool writing_failed = false;
            // writing_failed separates the two kinds of failure below. A chat that couldn't be
            // written ends the whole cut with an error, while one that couldn't be fetched costs
            // only the chat and leaves a note on the saved video.
            auto replay = co_await save_chat_replay(tools, work_folder, info, start, end,
                                                    start_time, job.id, stem, &writing_failed);
            if (replay) {
                chat_messages = replay->messages;
                sync_points.push_back(replay->sync);
            } else if (writing_failed) {
                co_return std::move(replay).error();
            } else {
                log_warn("chat replay failed: {}", redact_addresses(replay.error().full_text()));
                append_past_cut_note(
                    note, "The video is saved, but the chat replay couldn't be fetched.");
            }
        } else if (info.chat_note) {
            // With no chat to fetch, the probe's own explanation, if it gave one, is passed on. A
            // request without chat gets no note about it.
            append_past_cut_note(note, *info.chat_note);
        }
    }
    const double muted = window.muted_secs;
    // Half a second or less goes unmentioned. The muted tag below uses the same limit, so note and
    // tag agree.
    if (muted > 0.5) {
        std::string text = fmt::format("Twitch muted the audio for {} of this part.",
                                       format_duration_words(muted));
        append_past_cut_note(note, text);
    }

    CutOutputInfo output;
    output.chat = chat_messages;
    output.platform = info.platform;
    output.channel = unicode_lower(info.channel_display);
    output.channel_display = info.channel_display;
    output.url = info.url;
    output.title = info.title;
    output.tags.emplace_back(kTagCut);
    // Follows what the cutter did, not the mode asked for, so the tag is true of the file itself.
    if (cut->reencoded)
        output.tags.emplace_back(kTagExact);
    if (muted > 0.5)
        output.tags.emplace_back(kTagMuted);
    output.trigger = "cut";
    output.sync_points = std::move(sync_points);
    // A failed probe doesn't fail the cut: resolution_label turns it into an empty quality.
    auto probe = co_await probe_media(tools, cut->video.through());
    output.quality_actual = resolution_label(probe);
    output.stream_started_at = info.started_at;
    output.sources = {work_file};
    output.kept_as = [job](const fs::path& kept) { set_job_kept_video(job, kept.string()); };
    output.subtitles = std::move(subtitles);
    auto finished = co_await finish_cut_output(tools, stem, cut->video, std::move(output));
    if (!finished)
        co_return std::move(finished).error();
    // The card says what the video holds, as the library will.
    if (finished->duration_secs.value_or(0) > 0)
        set_job_secs(job, *finished->duration_secs);

    // The folder is removed by its name together with the descriptor held on it, so the stem must
    // be the current one and the caller's reservation must still be open. The result is dropped
    // because the video is already finished by now, and a leftover folder shouldn't turn it into a
    // failure.
    auto drop_work = [work = path_with_suffix(stem, ".parts"), work_fd] {
        (void)remove_held_folder(work, work_fd);
    };
    co_await blocking(std::move(drop_work));
    // Comes last, so the job is reported done only after the output is complete and the work
    // folder's removal has been tried.
    finish_job(job, target.string(), chat_messages, std::move(note));
    co_return target;
}

} // namespace

std::optional<std::string> resolution_label(const Result<Probe>& probe)
{
    if (!probe)
        return std::nullopt;
    for (const auto& s : probe->streams) {
        // Streams without a height are passed over, so an audio stream listed before a 1080-line
        // picture still gives "1080p".
        if (s.height)
            return fmt::format("{}p", *s.height);
    }
    return std::nullopt;
}

bool is_web_link(std::string_view url)
{
    auto parsed = parse_web_address(url);
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->has_host();
}

PastCut read_past_cut(json::Reader& r)
{
    PastCut cut;
    // Six is the fewest values the array form may hold, since quality, the seventh, can be left
    // out.
    r.record(kPastCutFields, 6, [&](std::size_t i) {
        switch (i) {
        case 0:
            cut.url = r.string();
            break;
        case 1:
            cut.platform = r.string();
            break;
        case 2:
            cut.start = r.number();
            break;
        case 3:
            cut.end = r.number();
            break;
        // An unknown mode fails the reader and leaves cut.mode at its default, so the caller must
        // check the reader before using the result. The r.ok() test keeps an earlier error, such
        // as a value that isn't a string, from being replaced by this one.
        case 4: {
            std::string mode = r.string();
            if (mode == "fast")
                cut.mode = CutMode::Fast;
            else if (mode == "exact")
                cut.mode = CutMode::Exact;
            else if (r.ok())
                r.fail(fmt::format("unknown variant `{}`, expected `fast` or `exact`", mode));
            break;
        }
        case 5:
            cut.chat = r.boolean();
            break;
        case 6:
            cut.quality = r.optional_string();
            break;
        default:
            r.skip();
        }
    });
    return cut;
}

SiteNames past_cut_site(std::string_view platform)
{
    if (platform == "twitch")
        return {"twitch", "Twitch"};
    if (platform == "kick")
        return {"kick", "Kick"};
    if (platform == "youtube")
        return {"youtube", "YouTube"};
    if (platform == "rumble")
        return {"rumble", "Rumble"};
    // An unlisted platform isn't refused; its job just gets a general name. The comparisons are
    // exact, so "Twitch" with a capital ends here too.
    return {"other", "this site"};
}

Result<std::string> cut_past(const Executor& ex, std::shared_ptr<JobList> jobs, fs::path tools,
                             Settings settings, PastCut req)
{
    if (!is_web_link(req.url))
        return box_text_error(
            "invalid args `req` for command `cut_past`: url must be a web address");
    // The broadcast's length isn't known yet, hence the 0. cut_past_video checks the range again
    // once the probe has given a duration.
    if (auto message = check_cut_range(req.start, req.end, 0))
        return box_formatted_error(std::move(*message));
    SiteNames site = past_cut_site(req.platform);
    JobHandle job =
        new_job(jobs, "past", site.key, site.display, "Past broadcast", req.end - req.start);
    // Copied now because the job handle is moved into the task below.
    std::string id = job.id;
    // The task outlives this call, which answers with the id straight away. That is why the task's
    // arguments are passed by value.
    spawn_detached(
        ex, "past cut",
        run_cut_past_job(std::move(settings), std::move(tools), std::move(req), std::move(job)));
    return id;
}

Task<void> run_cut_past_job(Settings settings, fs::path tools, PastCut req, JobHandle job)
{
    // The job is copied, not moved, because fail_job needs it afterwards. Success needs nothing
    // here: cut_into_stem has already finished the job.
    auto saved = co_await run_past_cut(std::move(tools), std::move(settings), std::move(req), job);
    if (!saved)
        fail_job(job, saved.error());
}

Task<Result<fs::path>> run_past_cut(fs::path tools, Settings settings, PastCut req, JobHandle job)
{
    set_job_step(job, std::string(kFindingStep), std::nullopt);
    auto probed =
        co_await probe_past_video(std::nullopt, tools, req.url, recording_platform(req.platform));
    if (!probed)
        co_return std::move(probed).error();
    VideoInfo info = std::move(probed).value();
    auto cut = co_await cut_past_video(std::move(tools), std::move(settings), std::move(req),
                                       std::move(job), std::move(info));
    co_return cut;
}

Task<Result<fs::path>> cut_past_video(fs::path tools, Settings settings, PastCut req, JobHandle job,
                                      VideoInfo info)
{
    // Set again for callers that probed the broadcast themselves and so enter here.
    set_job_step(job, std::string(kFindingStep), std::nullopt);
    if (info.live)
        co_return box_text_error(
            "plain: This stream is live right now. Record it from the paste box instead.");
    const double start = req.start;
    // An end past the broadcast is pulled back: 7300 in a video of 7200 seconds becomes 7200. A
    // duration of 0 means unknown and leaves the end alone. The start isn't adjusted, so the check
    // below must see the corrected end.
    double end = info.duration > 0 && req.end >= info.duration ? info.duration : req.end;
    if (auto message = check_cut_range(start, end, info.duration))
        co_return box_formatted_error(std::string(kPlainPrefix) + *message);
    set_job_titles(job, info.channel_display, info.title);

    // A quality of only spaces counts as not given and falls back to the setting.
    std::string quality =
        req.quality && !blank(*req.quality) ? *req.quality : settings.default_quality;
    // Resolved before anything is reserved, so a failure here leaves no files to remove.
    auto media = co_await resolve_media_urls(tools, info, quality);
    if (!media)
        co_return std::move(media).error();

    // Worked out once, because the reservation, a later rename and the chat replay must all use
    // the same time, also when it is only the current one.
    UtcTime start_time = info.started_at.value_or(utc_now());
    auto reserve = [settings, info, start_time, label = cut_label("cut", start, end)]() {
        return reserve_cut_output(settings, info.channel_display, info.platform, info.title,
                                  start_time, label);
    };
    auto reserved = co_await blocking(std::move(reserve));
    if (!reserved)
        co_return box_formatted_error(
            save_folder_error_text(settings.save_folder, reserved.error()));
    // Held until the job is over: the start-up sweep of another copy leaves the folder alone.
    CutReservation reservation = std::move(reserved).value();
    fs::path stem = reservation.stem;
    remember_job_path(job, stem.string());

    // Everything in the work folder is reached through the folder held since it was made.
    const int work_fd = reservation.folder.get();
    auto fetched = co_await fetch_into_stem(tools, start, end, job, std::move(media).value(),
                                            descriptor_path(work_fd));
    if (!fetched) {
        co_await remove_cut_files(stem, work_fd);
        co_return std::move(fetched).error();
    }
    // A cut that starts late is named by the span it holds, and its card counts only that; the
    // work folder moves with the name.
    const double held =
        fetched->from.late_start ? fetched->window.window_start + *fetched->from.late_start : start;
    // True when the end was pulled back or the start is late. Asking for 100–700 of a 650-second
    // video changes the card from 600 to 550 seconds.
    if (end - held != req.end - req.start)
        set_job_secs(job, end - held);
    // The labels are compared as well, since a small shift may give the same label and then there
    // is nothing to rename.
    if (fetched->from.late_start && cut_label("cut", held, end) != cut_label("cut", start, end)) {
        // The reservation is captured by reference so that the rename updates the one held here.
        // It stays valid because this coroutine waits for the call to end.
        auto rename = [&reservation, settings, info, start_time,
                       label = cut_label("cut", held, end)] {
            return rename_cut_reservation(reservation, settings, info.channel_display,
                                          info.platform, info.title, start_time, label);
        };
        Status renamed = co_await blocking(std::move(rename));
        // A failed rename costs only the better name, so the cut goes on.
        if (!renamed)
            log_warn("job {}: the cut keeps the name of the span asked: {}", job.id,
                     renamed.error().full_text());
        // Read back from the reservation after either outcome; the cut and any removal below must
        // use the name the files have now.
        stem = reservation.stem;
        remember_job_path(job, stem.string());
    }

    auto cut = co_await cut_into_stem(tools, req, job, std::move(info), std::move(fetched).value(),
                                      end, start_time, stem, work_fd, settings.chat_subtitles);
    if (!cut)
        co_await remove_cut_files(stem, work_fd);
    co_return std::move(cut);
}

} // namespace kavre
