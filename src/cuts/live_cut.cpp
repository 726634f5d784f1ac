/*
 * Cuts a video out of a recording that is still running. cut_recording checks the request against
 * a snapshot of the record, turns stream-clock times into video times, lists a job and returns its
 * id while run_buffer_cut works on detached. That task waits for the chunk being written, then
 * either joins rewind buffer segments into a temporary file or slices the recorded parts, and
 * hands the result to cut_recording_range. A stream-clock range the recording doesn't hold
 * entirely becomes an archive cut or a pending entry instead. remove_stale_cut_files clears what
 * interrupted cuts left on disk.
 */
#include "cuts/live_cut.hpp"

#include "app/ids.hpp"
#include "app/json_reader.hpp"
#include "app/log.hpp"
#include "cuts/archive_cut.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/part_clock.hpp"
#include "cuts/part_cut.hpp"
#include "cuts/pending.hpp"
#include "cuts/stream_spans.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "platforms/site_client.hpp"
#include "recorder/rewind_buffer.hpp"
#include "tools/ffmpeg_runs.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A name's position here is its case number in read_live_cut, so the two must change together.
constexpr std::array<json::Field, 6> kLiveCutFields{{
    {"last", false},
    {"start", false},
    {"end", false},
    {"keep_buffer", false},
    {"stream_clock", false},
    {"after_end", false},
}};

// joined_buffer_path builds names from this prefix and suffix, and remove_stale_joined_buffers
// recognises leftovers by them. After a change, files left under the old names would no longer be
// found.
constexpr std::string_view kJoinedPrefix = ".kavre-cut-";
constexpr std::string_view kJoinedSuffix = ".ts";

// The wait for the chunk that was being written when the cut was asked for.
constexpr auto kChunkWait = std::chrono::seconds(20);
// The pause between two looks at the recorded length, so at most about 80 looks fit into the wait.
constexpr auto kChunkLook = std::chrono::milliseconds(250);
// The segment length that segments_to_join reckons with when it turns seconds into a number of
// files.
constexpr double kSegmentSecs = 10.0;

AppError refusal(std::string_view text)
{
    return box_text_error(text);
}

// Unreserved characters stay; every other byte becomes %XX.
std::string percent_encode_value(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned so that a byte from 0x80 up still gives table indexes from 0 to 15. The
    // byte 0x26 splits into 2 and 6 and becomes %26.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string_view live_site_display(std::string_view key)
{
    if (key == "twitch")
        return "Twitch";
    if (key == "kick")
        return "Kick";
    if (key == "youtube")
        return "YouTube";
    if (key == "rumble")
        return "Rumble";
    return "this site";
}

// What a cut needs from the live record, read in one with_record call so that the parts and the
// reach are taken together. The rest of the work uses this copy while the recording goes on.
struct Copied {
    RecordingInfo info;
    std::optional<double> reach;
};

Copied copy_record(const LiveRecord& record)
{
    return record.with_record([](const LiveRecord& r) {
        return Copied{clone_recording_info(r.info), r.buffer_reach_secs};
    });
}

// Reads the length without cloning the whole info, as run_buffer_cut asks for it every 250 ms
// while it waits.
double recorded_length(const LiveRecord& record)
{
    return record.with_record([](const LiveRecord& r) { return total_video_secs(r.info.parts); });
}

// The stream-clock request that the recording doesn't hold entirely.
Result<std::string> cut_beyond_recording(const LiveCutContext& context, const Copied& copy,
                                         const RecordingPlace& place, double s, double e,
                                         bool after_end)
{
    const RecordingInfo& info = copy.info;
    if (info.platform == "twitch" || info.platform == "kick") {
        // The job is listed before its task starts, and its id goes back at once. The whole range
        // from s to e goes to the archive cut, together with the place and reach of what is held
        // locally.
        JobHandle job =
            new_job(context.jobs, "live", info.platform, info.channel_display, info.title, e - s);
        spawn_detached(context.runtime, "archive cut",
                       run_archive_cut(job, context.app.settings_snapshot(), info,
                                       context.app.tools_dir(), place, copy.reach, s, e));
        return job.id;
    }
    if (info.platform == "youtube") {
        // The caller has to ask for the wait explicitly through after_end; without it nothing is
        // stored.
        if (!after_end)
            return refusal("YouTube only allows that part after the stream ends.");
        if (!info.stream_id)
            return refusal("Kavre doesn't know this stream's video");
        const Clock& clock = context.clock ? *context.clock : real_clock();
        Pending entry;
        entry.id = new_uuid();
        entry.url =
            youtube_web_origin().address + "/watch?v=" + percent_encode_value(*info.stream_id);
        entry.platform = info.platform;
        entry.channel_display = info.channel_display;
        entry.title = info.title;
        entry.start = s;
        entry.end = e;
        entry.created_at = clock.now();
        if (Status added = add_pending_cut(context.pending_file, std::move(entry)); !added)
            return box_formatted_error(added.error().full_text());
        // Success without a job: the cut now waits in the pending file, so there is no id to give.
        // Callers must not take the empty string for a job id.
        return std::string();
    }
    return box_formatted_error(
        fmt::format("{}: not available yet.", live_site_display(info.platform)));
}

// Deletes the joined file off the coroutine. A file that is already gone, or was never made
// because the join failed, is no error. The path is taken by value so that it lives as long as the
// task.
Task<void> remove_joined(fs::path path)
{
    auto remove = [path] {
        std::error_code ignored;
        fs::remove(path, ignored);
    };
    co_await blocking(std::move(remove));
}

Task<Result<fs::path>> cut_from_part_files(Settings settings, std::optional<double> last,
                                           std::optional<double> start_req,
                                           std::optional<double> end_req, JobHandle job,
                                           fs::path tools, RecordingPlace place, RecordingInfo copy,
                                           double length, double grown)
{
    // The length now, after the wait, while `length` is the one at the time of the request. With
    // `length` 600, `last` 30 and 608 seconds recorded by now, the cut runs from 570 to 600 and
    // the tail is 30 seconds with 8 grown behind it.
    const double n = total_video_secs(copy.parts);
    double start = 0;
    double end = n;
    std::optional<TailSlice> tail;
    if (last) {
        start = std::max(length - *last, 0.0);
        end = length;
        // A tail piece counts back from the end of the file, which holds every jump of the
        // stream's clock the video leaves out: it serves a range after the last of them only.
        const std::vector<PartStretch> stretches = part_stretches(copy);
        // If the last stretch begins at 400, a start of 570 gets a tail, while a start of 390
        // leaves it empty and the slices alone describe the range.
        if (!stretches.empty() && start >= stretches.back().video_from)
            tail = TailSlice{length - start, grown};
    } else {
        start = start_req.value_or(0.0);
        end = end_req ? std::min(*end_req, n) : n;
    }
    // The parts are read through the work folder the recording holds, never through its name.
    std::vector<PartSlice> slices = part_slices_for_range(copy, place, start, end);
    // The slices had to be worked out before this call, which moves the copy and the place away.
    auto cut = cut_recording_range(tail, std::move(slices), tools, std::move(settings),
                                   std::move(copy), std::move(place), "cut", job, start, end);
    co_return co_await std::move(cut);
}

// The segments a buffer cut joins: all of them, or for the last N seconds only the newest of
// the last folder.
std::vector<BufferSegment> segments_to_join(const RecordingPlace& place, bool whole,
                                            double newest_secs)
{
    const std::vector<fs::path> folders = place.buffer_folders();
    std::vector<BufferSegment> out;
    if (whole) {
        BufferSegmentWalk walk(folders);
        while (auto s = walk.next())
            out.push_back(std::move(*s));
        return out;
    }
    if (folders.empty())
        return out;
    // The list runs from oldest to newest, so the surplus is erased from its front.
    out = list_buffer_segments(folders.back());
    // Rounded up, plus two segments to spare, so the join begins before the wanted stretch. For 38
    // seconds that is 4 + 2 = 6 segments; a shorter list is kept whole.
    const auto keep = static_cast<std::size_t>(std::ceil(newest_secs / kSegmentSecs)) + 2;
    if (out.size() > keep)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
    return out;
}

Task<Result<fs::path>> cut_from_buffer(Settings settings, std::optional<double> last,
                                       std::optional<double> start_req,
                                       std::optional<double> end_req, bool keep_buffer,
                                       JobHandle job, fs::path tools, RecordingPlace place,
                                       RecordingInfo copy, double length, double grown,
                                       fs::path joined)
{
    // Keeping the buffer wins over `last` when both are set, and then every segment is joined.
    const bool last_n = last && !keep_buffer;
    // The seconds recorded since the request stand at the end of the buffer, so they are added to
    // reach back far enough: 8 grown and 30 asked for make 38.
    const double newest = last_n ? grown + *last : 0;
    set_job_step(job, "Collecting the buffer…", 0.1);
    // Everything is captured by value, since the join runs as blocking work outside this
    // coroutine.
    auto join = [place, joined, whole = !last_n, newest] {
        return join_files(segments_to_join(place, whole, newest), joined);
    };
    Result<bool> made = co_await blocking(std::move(join));
    if (!made)
        co_return std::move(made).error();
    // The join itself worked but reported that it had nothing to write, which is told apart from a
    // failed join above.
    if (!*made)
        co_return box_text_error("plain: The buffer is empty right now.");

    const double n = total_video_secs(copy.parts);
    std::optional<TailSlice> tail;
    // For the last N seconds the offset stays 0 and the file isn't measured: the tail counts back
    // from its end, so its start on the video needn't be known.
    PartSlice slice{joined, 0, 0};
    double s = 0;
    double e = 0;
    if (last_n) {
        s = std::max(length - *last, 0.0);
        e = length;
        slice.duration = e - s;
        // L - start, not `last`: a recording shorter than N gives what it has.
        tail = TailSlice{e - s, grown};
    } else {
        // Without a length the buffer can't be placed on the video: a Keep would save a sliver
        // and a range would be cut from the wrong place.
        Result<double> probed = co_await probe_duration(ffprobe_path(tools), joined);
        if (!probed || !std::isfinite(*probed) || *probed <= 0) {
            if (!probed)
                log_warn("job {}: couldn't measure the joined buffer: {}", job.id,
                         probed.error().full_text());
            co_return box_text_error("plain: Couldn't read the rewind buffer.");
        }
        // The buffer ends where the video ends, so its start follows from its length. With 1800
        // seconds recorded and 600 in the file it starts at 1200, and a cut from 1300 gets the
        // offset 100.
        const double buffer_start = std::max(n - *probed, 0.0);
        if (start_req && end_req && !keep_buffer) {
            // Whatever has already dropped out of the buffer is cut away from the front: a start
            // of 1150 becomes 1200.
            s = std::max(*start_req, buffer_start);
            e = std::min(*end_req, n);
            // Also catches a range that lies wholly before the buffer, where the difference is
            // negative: 1000 to 1100 gives 1100 - 1200 = -100.
            if (e - s < kShortestCutSecs - kCutLengthSlack)
                co_return box_formatted_error(fmt::format(
                    "plain: That part isn't in the rewind buffer any more. It keeps the last {} "
                    "minutes.",
                    copy.buffer_minutes.value_or(0)));
            slice.offset = s - buffer_start;
        } else {
            s = buffer_start;
            e = n;
        }
        // A quarter of a second less than the range, but at least half a second, so a slice that
        // runs to the end of the video stops just short of the file's end. 100 seconds become
        // 99.75.
        slice.duration = std::max(e - s - 0.25, 0.5);
    }
    std::vector<PartSlice> slices{slice};
    auto cut =
        cut_recording_range(tail, std::move(slices), tools, std::move(settings), std::move(copy),
                            std::move(place), keep_buffer ? "kept" : "cut", job, s, e);
    co_return co_await std::move(cut);
}

} // namespace

LiveCut read_live_cut(json::Reader& r)
{
    LiveCut cut;
    // Only reads the values. Their ranges and combinations are checked in cut_recording, so a
    // LiveCut fresh from here may still hold nonsense.
    r.record(kLiveCutFields, 0, [&](std::size_t i) {
        switch (i) {
        case 0:
            cut.last = r.optional_number();
            break;
        case 1:
            cut.start = r.optional_number();
            break;
        case 2:
            cut.end = r.optional_number();
            break;
        case 3:
            cut.keep_buffer = r.boolean();
            break;
        case 4:
            cut.stream_clock = r.boolean();
            break;
        case 5:
            cut.after_end = r.boolean();
            break;
        default:
            r.skip();
        }
    });
    return cut;
}

// Returns the new job's id, or an empty string when the cut was put on the pending list. Refusals
// come back as errors before a job exists, whereas failures after that point show on the job.
Result<std::string> cut_recording(const LiveCutContext& context, std::string_view id, LiveCut req)
{
    auto handle = context.recordings.find_recording(id);
    if (!handle || handle->finished->load())
        return refusal("That recording isn't running any more. Cut it from the Library.");
    const Copied copy = copy_record(*handle->record);
    const RecordingInfo& info = copy.info;

    if (req.stream_clock) {
        constexpr std::string_view kNoClock =
            "Kavre doesn't know when this stream started, so it can't use the stream's clock.";
        if (!info.stream_started_at)
            return refusal(kNoClock);
        // A missing bound goes to check_cut_range as a negative number.
        const double s = req.start.value_or(-1);
        const double e = req.end.value_or(-1);
        if (auto message = check_cut_range(s, e, 0))
            return box_formatted_error(*message);
        const auto pieces = split_range_by_spans(s, e, local_stream_spans(info, copy.reach));
        const bool all_held =
            std::all_of(pieces.begin(), pieces.end(), [](const RangePiece& p) { return p.local; });
        // One piece the recording lacks is enough to send the whole range down the other path, not
        // just that piece.
        if (!all_held)
            return cut_beyond_recording(context, copy, place_of(*handle), s, e, req.after_end);
        auto vs = stream_secs_to_video(info, s);
        auto ve = stream_secs_to_video(info, e);
        if (!vs || !ve)
            return refusal(kNoClock);
        // From here on the request is an ordinary range on the video, and the checks below treat
        // it like one.
        req.start = vs;
        req.end = ve;
        req.stream_clock = false;
    }

    // Comes after the stream-clock branch, so a range that reaches beyond the recording can still
    // be taken up while the recording is being finished.
    if (info.status == RecordingStatus::Converting)
        return refusal("This recording is being finished. Cut it from the Library once it's done.");
    const double length = total_video_secs(info.parts);
    // Written as a negated comparison so that a NaN length is refused too.
    if (info.parts.empty() || !(length >= 1.0))
        return refusal("Nothing has been recorded yet.");

    std::string kind = "live";
    double secs = 0;
    if (req.keep_buffer) {
        if (!info.buffer_minutes)
            return refusal("This recording keeps everything already.");
        kind = "keep";
        // A young recording can't fill its buffer yet: with 10 buffer minutes, 240 seconds
        // recorded give 240, and 3600 give 600.
        secs = std::min(length, *info.buffer_minutes * 60.0);
    } else if (req.last) {
        if (!std::isfinite(*req.last) || *req.last < 1.0 || *req.last > 3600.0)
            return refusal("Pick how much to cut");
        secs = std::min(*req.last, length);
    } else {
        const double s = req.start.value_or(-1);
        const double e = req.end.value_or(-1);
        if (auto message = check_cut_range(s, e, length))
            return box_formatted_error(*message);
        // An end past the recorded length doesn't count: 50 to 130 with 120 recorded gives 70
        // seconds.
        secs = std::min(e, length) - s;
    }

    JobHandle job =
        new_job(context.jobs, kind, info.platform, info.channel_display, info.title, secs);
    // The task outlives this call, so it gets copies and a shared record. The clock is passed as a
    // bare pointer and must outlive the task. `length` is fixed here, so "the last N seconds"
    // count back from the moment of the request.
    spawn_detached(context.runtime, "live cut",
                   run_buffer_cut(context.app.settings_snapshot(), req.last, req.start, req.end,
                                  req.keep_buffer, job, context.app.tools_dir(), place_of(*handle),
                                  handle->record, length, context.clock));
    return job.id;
}

Task<void> run_buffer_cut(Settings settings, std::optional<double> last,
                          std::optional<double> start, std::optional<double> end, bool keep_buffer,
                          JobHandle job, fs::path tools, RecordingPlace place,
                          std::shared_ptr<LiveRecord> record, double length, const Clock* clock)
{
    const Clock& time = clock ? *clock : real_clock();
    remember_job_path(job, place.base.string());
    set_job_step(job, "Waiting for the latest chunk…", std::nullopt);
    const auto deadline = time.steady_now() + kChunkWait;
    // Running out of time is no failure: the cut goes on with what is recorded. The 0.01 keeps a
    // rounding difference from passing for a new chunk.
    while (recorded_length(*record) <= length + 0.01 && time.steady_now() < deadline)
        co_await time.sleep_for(kChunkLook);

    // Copied afresh, because the parts have usually changed during the wait.
    Copied copy = copy_record(*record);
    const double grown = std::max(total_video_secs(copy.info.parts) - length, 0.0);

    Result<fs::path> cut = box_text_error("not cut");
    if (copy.info.buffer_minutes) {
        // Remembered by its name (the start-up sweep looks for it there), made, read and removed
        // through the save folder the recording holds, whatever stands at the folder's name.
        const fs::path joined = joined_buffer_path(place.base, job.id);
        remember_job_path(job, joined.string());
        const fs::path joined_reach = place.beside_reach(joined);
        // An error naming the file by its reach is masked as one naming it by its name.
        remember_job_path(job, joined_reach.string());
        auto run = cut_from_buffer(std::move(settings), last, start, end, keep_buffer, job, tools,
                                   place, std::move(copy.info), length, grown, joined_reach);
        cut = co_await std::move(run);
        // Runs after a failed cut as well, since the result is held in `cut` until the file is
        // gone.
        auto remove = remove_joined(joined_reach);
        co_await std::move(remove);
    } else {
        auto run = cut_from_part_files(std::move(settings), last, start, end, job, tools,
                                       std::move(place), std::move(copy.info), length, grown);
        cut = co_await std::move(run);
    }
    if (!cut)
        fail_job(job, cut.error());
}

// Job id 7f gives the name .kavre-cut-7f.ts, so jobs running side by side don't share a file.
fs::path joined_buffer_path(const fs::path& base, std::string_view job_id)
{
    std::string name(kJoinedPrefix);
    name += job_id;
    name += kJoinedSuffix;
    return sibling_path(base, name);
}

// Looks at this one folder, not below it, and gives 0 if it can't be opened. It doesn't check
// whether a job still uses a file, so it has to run while no buffer cut is under way.
std::size_t remove_stale_joined_buffers(const fs::path& folder)
{
    std::size_t removed = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    // Belongs to the directory stream and is closed with it. Checking and deleting relative to it
    // keeps both on the folder that was opened, even if its path is renamed meanwhile.
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kJoinedPrefix) || !name.ends_with(kJoinedSuffix))
            continue;
        struct stat st {};
        // Links aren't followed, so a link with a matching name counts as a link, not a regular
        // file, and stays.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

namespace {

struct SweepCounts {
    std::size_t joined = 0;       // joined buffer files
    std::size_t work_folders = 0; // abandoned cut work folders
};

// The folder, then its sub-folders as deep as the library scan looks, without entering work
// folders, hidden folders or links. With `work_folders` the work folders that killed cuts left
// go too.
void sweep_folder(const fs::path& folder, unsigned depth, bool work_folders, SweepCounts& removed)
{
    // Done before the depth check, so the deepest folders still lose their joined files though
    // their sub-folders aren't visited.
    removed.joined += remove_stale_joined_buffers(folder);
    if (depth >= kLibraryScanDepth)
        return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Kept apart from `ec`, so an entry whose type can't be read is skipped without ending the
        // walk.
        std::error_code type_ec;
        const bool is_folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
        if (name.starts_with('.') || !is_folder)
            continue;
        // Such a folder is passed over even when it isn't removed, so nothing inside it is swept.
        if (name.ends_with(".parts")) {
            if (work_folders && remove_abandoned_cut_folder(it->path()))
                ++removed.work_folders;
            continue;
        }
        sweep_folder(it->path(), depth + 1, work_folders, removed);
    }
}

} // namespace

std::size_t remove_stale_cut_files(const Settings& settings)
{
    SweepCounts removed;
    bool save_folder = true; // library_roots gives the save folder first
    for (const fs::path& root : library_roots(settings)) {
        // The flag is true for the first root alone; the other roots lose joined buffer files but
        // keep their work folders.
        sweep_folder(root, 0, save_folder, removed);
        save_folder = false;
    }
    if (removed.joined != 0)
        log_info("removed {} joined buffer file(s) an earlier run left", removed.joined);
    if (removed.work_folders != 0)
        log_info("removed {} cut work folder(s) an earlier run left", removed.work_folders);
    return removed.joined + removed.work_folders;
}

} // namespace kavre
