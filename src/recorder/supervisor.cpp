#include "recorder/supervisor.hpp"

#include "app/capture_load.hpp"
#include "app/desktop.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "finishing/finishing.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "os/lock_file.hpp"
#include "platforms/site_client.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/recorder_seams.hpp"
#include "recorder/recording_task.hpp"
#include "recorder/rewind_buffer.hpp"
#include "recorder/work_lock.hpp"
#include "tools/tool_paths.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace kavre {

namespace fs = std::filesystem;

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name)
{
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == name)
            return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

namespace {

std::optional<bool> chat_choice(const std::vector<std::string>& args)
{
    const bool chat = std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(),
                                "--chat") != args.end();
    return chat ? std::optional<bool>(true) : std::nullopt;
}

Task<void> start_from_args(StartFromLink start_from_link, std::string link,
                           std::vector<std::string> args)
{
    if (!start_from_link) {
        log_warn("--record: this copy can't start recordings");
        co_return;
    }
    auto start = start_from_link(std::move(link), std::nullopt, chat_choice(args));
    Result<std::string> started = co_await std::move(start);
    if (!started)
        log_warn("--record: {}", started.error().full_text());
}

std::optional<UtcTime> file_mtime(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return UtcTime{std::chrono::seconds{st.st_mtim.tv_sec} +
                   std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

struct Candidate {
    fs::path info_path;
    // The recording's place: its base, and the save and work folders as the claim opened them
    // (none before): every step reaches the parts and makes the video through them.
    RecordingPlace place;
    RecordingInfo info;
    RescueKind kind = RescueKind::Crash;
};

bool work_folder_exists(const fs::path& base)
{
    std::error_code ec;
    return fs::is_directory(path_with_suffix(base, ".parts"), ec);
}

// Why the recording is to be finished now, if it is: an interrupted one (active or converting),
// or a failed one whose work folder is kept: every time while it failed for want of space, once
// (until "finish_retried" says it was) when it failed otherwise, and whenever the user asks.
// Blocks.
std::optional<RescueKind> rescue_kind(const RecordingInfo& info, const fs::path& base, bool asked)
{
    if (!asked && (is_active(info.status) || info.status == RecordingStatus::Converting))
        return RescueKind::Crash;
    if (info.status != RecordingStatus::Failed || !work_folder_exists(base))
        return std::nullopt;
    if (asked)
        return RescueKind::Asked;
    if (has_tag(info, kTagNeedsSpace))
        return RescueKind::NeedsSpace;
    if (!has_tag(info, kTagFinishRetried))
        return RescueKind::Retry;
    return std::nullopt;
}

// A record that says its video is verified while parts are left beside it: a kill came between
// the record's write and the removal of the work folder. Blocks.
bool has_leftover_parts(const RecordingInfo& info, const fs::path& info_path, const fs::path& base)
{
    return info.status == RecordingStatus::Done && !info.files.video.empty() &&
           work_folder_exists(base) && path_exists(sibling_path(info_path, info.files.video));
}

struct Found {
    std::vector<Candidate> candidates;
    std::vector<Candidate> leftovers; // finished recordings with their work folder still there
};

// Every root scanned before the first candidate is handled, so a recording started meanwhile
// can't turn up in a later root's scan.
Found find_candidates(const Settings& settings, UtcTime run_started)
{
    std::vector<LibraryEntry> found;
    for (const fs::path& root : library_roots(settings))
        scan_recording_infos(root, 0, found);
    Found out;
    std::vector<std::string> seen;
    for (auto& entry : found) {
        const std::string& native = entry.info_path.native();
        if (!native.ends_with(".json") || file_name_string(entry.info_path).empty())
            continue;
        const fs::path base(native.substr(0, native.size() - 5));
        const RecordingInfo& info = *entry.info;
        const std::optional<RescueKind> kind = rescue_kind(info, base, false);
        const bool leftover = !kind && has_leftover_parts(info, entry.info_path, base);
        if (!kind && !leftover)
            continue;
        // A crash leftover is always older than this run.
        if (auto written = file_mtime(entry.info_path); written && *written >= run_started)
            continue;
        if (std::find(seen.begin(), seen.end(), info.id) != seen.end())
            continue;
        seen.push_back(info.id);
        if (kind)
            out.candidates.push_back({entry.info_path, RecordingPlace(base), info, *kind});
        else
            out.leftovers.push_back(
                {entry.info_path, RecordingPlace(base), info, RescueKind::Crash});
    }
    return out;
}

// Each part's size and end as the held work folder has them (a link there isn't followed).
void repair_parts(int folder, RecordingInfo& info)
{
    for (Part& part : info.parts) {
        const fs::path leaf = fs::path(part.file).filename();
        struct stat st {};
        if (leaf.empty() || ::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        part.bytes = static_cast<std::uint64_t>(st.st_size);
        if (!part.ended_at) {
            part.ended_at = UtcTime{std::chrono::seconds{st.st_mtim.tv_sec} +
                                    std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
            part.end_reason = std::string(kRescueEndReason);
        }
    }
    if (!info.record_ended_at)
        info.record_ended_at = parts_last_modified(folder);
}

// Publishes the rescue's progress from its own copy of the record, at most every 300 ms.
struct RescueProgress {
    const Clock* clock;
    RecordingInfo info;
    fs::path info_path;
    RecordingSink sink;
    std::string note;
    std::mutex mutex;
    std::chrono::steady_clock::time_point last{};
    double fraction = 0;
    bool waits = false; // the finish waits for the machine

    void report(double f)
    {
        std::lock_guard lock(mutex);
        const auto now = clock->steady_now();
        if (last != std::chrono::steady_clock::time_point{} &&
            now - last <= std::chrono::milliseconds(300))
            return;
        last = now;
        fraction = f;
        publish();
    }

    // Told at once.
    void waiting(bool w)
    {
        std::lock_guard lock(mutex);
        waits = w;
        publish();
    }

    // With the mutex held.
    void publish()
    {
        RecordingLiveFields live;
        live.note = note;
        live.convert_progress = fraction;
        if (waits)
            live.convert_wait = std::string(kConvertWaitNote);
        if (sink)
            sink(build_recording_view(info, info_path, true, live));
    }
};

Task<Status> write_info(fs::path path, RecordingInfo info)
{
    auto write = [path = std::move(path), info = std::move(info)] {
        return write_recording_info(path, info);
    };
    co_return co_await blocking(std::move(write));
}

Task<Status> write_info_named(const fs::path& path, const RecordingInfo& info)
{
    fs::path target = path;
    RecordingInfo copy = info;
    auto write = write_info(std::move(target), std::move(copy));
    co_return co_await std::move(write);
}

enum class Claim { Taken, Held, Unlockable, Settled, Refused };

// Whether the work folder's name still leads to the folder `held`, not followed if a link.
bool still_at_name(const fs::path& base, int held)
{
    struct stat at_name {};
    struct stat opened {};
    return ::lstat(path_with_suffix(base, ".parts").c_str(), &at_name) == 0 &&
           ::fstat(held, &opened) == 0 && at_name.st_dev == opened.st_dev &&
           at_name.st_ino == opened.st_ino;
}

// Opens the candidate's work folder without following a link (the candidate's `folder`), takes
// its lock for the rescue (`lock`) and reads its information file again under it. Held: a
// running recording, rescue or Try again, of any copy of the program, holds the lock.
// The lock is taken in the folder opened, through its descriptor, so a folder swapped in at the
// name meanwhile is never the one locked while the other is worked in. Unlockable: the lock
// can't be taken (`err` says why), which counts as held: nothing finishes a recording it can't
// lock. Refused: what stands at the name is no folder of the program's own (another user's
// folder, a link, a file), never locked nor read (`refused` says why), while the file still shows
// a candidate. Settled: the file no longer shows a candidate of its kind (`asked`: one the user
// asked to finish again). Blocks.
Claim claim_candidate(Candidate& c, os::LockFile& lock, bool asked, int& err,
                      std::optional<AppError>& refused)
{
    // The save folder is held first: the work folder is opened in it, and the video made into it.
    auto save = open_save_folder(c.place.base);
    if (!save) {
        err = save.error().os_code().value_or(EIO);
        return err == ENOENT ? Claim::Settled : Claim::Unlockable;
    }
    c.place.save_folder = std::move(save).value();
    auto opened = finishing::open_parts_folder(c.place);
    if (!opened) {
        const auto code = opened.error().os_code();
        if (code == ENOENT)
            return Claim::Settled; // the work folder is gone: nothing to finish from
        if (finishing::is_other_users_folder(opened.error()) || code == ELOOP || code == ENOTDIR) {
            Result<RecordingInfo> now = read_recording_info(c.info_path);
            if (!now || now->id != c.info.id || !rescue_kind(*now, c.place.base, asked))
                return Claim::Settled;
            c.info = std::move(now).value();
            refused = std::move(opened).error();
            return Claim::Refused;
        }
        err = code.value_or(EIO);
        return Claim::Unlockable;
    }
    err = take_work_lock(opened->fd(), c.place.base, lock);
    if (err == EWOULDBLOCK)
        return Claim::Held;
    if (err == ENOENT)
        return Claim::Settled; // the work folder is gone: nothing to finish from
    if (err != 0)
        return Claim::Unlockable;
    // The folder locked must still be the recording's, at its name.
    if (!still_at_name(c.place.base_reach(), opened->fd())) {
        lock.release();
        err = EBUSY;
        return Claim::Unlockable;
    }
    c.place.work_folder = opened->held();
    Result<RecordingInfo> now = read_recording_info(c.info_path);
    const std::optional<RescueKind> kind =
        now && now->id == c.info.id ? rescue_kind(*now, c.place.base, asked) : std::nullopt;
    if (!kind)
        return Claim::Settled;
    c.info = std::move(now).value();
    c.kind = *kind;
    return Claim::Taken;
}

// Whether the record on the disk was ended by another finish since this one marked it
// converting: then this finish's end is not written over it. Blocks.
bool ended_meanwhile(const Candidate& c)
{
    Result<RecordingInfo> now = read_recording_info(info_path_for(c.place.base_reach()));
    return now && now->id == c.info.id && now->status != RecordingStatus::Converting;
}

// How one rescue ended.
enum class RescueEnd : std::uint8_t {
    LeftAlone,     // not taken: held, settled, recording in this run, or its record not written
    Finished,      // done
    Failed,        // failed, and told
    WaitsForSpace, // failed for want of space at start-up: told once for all of them
    Quitting,      // not begun: the orderly quit has begun
};

// A finish run for the quit to wait for, ended however the finish's frame goes (done, failed,
// refused, or destroyed with the run time).
class SupervisedFinishRun {
public:
    SupervisedFinishRun(Manager manager, FinishRun run)
        : manager_(std::move(manager)), run_(std::move(run))
    {
    }
    SupervisedFinishRun(const SupervisedFinishRun&) = delete;
    SupervisedFinishRun& operator=(const SupervisedFinishRun&) = delete;
    ~SupervisedFinishRun() { manager_.end_finish_run(run_); }

    [[nodiscard]] const FinishRun& run() const { return run_; }

private:
    Manager manager_;
    FinishRun run_;
};

// What the quit's report says of a finish that failed: why, what comes next, where the parts are
// (none when the folder at their name isn't the recording's own).
void report_unfinished(const FinishRun& run, const RecordingInfo& info, const fs::path& base,
                       bool parts_kept = true)
{
    *run.unfinished =
        UnfinishedRecording{info.channel_display.empty() ? info.channel : info.channel_display,
                            unfinished_recording_text(info),
                            parts_kept ? path_with_suffix(base, ".parts").string() : std::string()};
}

// A rescue that ends failed is told by a notification as well while the window is hidden.
Task<void> tell_failed_rescue(AppContext app, RecordingInfo info, fs::path base)
{
    auto kept = [work = path_with_suffix(base, ".parts")] { return path_exists(work); };
    const bool parts_kept = co_await blocking(std::move(kept));
    notify_failed_recording(app, info, base, parts_kept);
}

// A failed rescue is told (to the quit's report as well), but one that waits for space at
// start-up is told with the others.
Task<RescueEnd> failed_rescue_end(AppContext app, RecordingInfo info, fs::path base, bool at_start,
                                  FinishRun run)
{
    report_unfinished(run, info, base);
    if (at_start && has_tag(info, kTagNeedsSpace))
        co_return RescueEnd::WaitsForSpace;
    auto tell = tell_failed_rescue(std::move(app), std::move(info), std::move(base));
    co_await std::move(tell);
    co_return RescueEnd::Failed;
}

// A finish that failed before and is done now is told where the page can't: while hidden.
void tell_finished_retry(const AppContext& app, const RecordingInfo& info)
{
    if (!app.desktop().window_hidden())
        return;
    const std::string& name = info.channel_display.empty() ? info.channel : info.channel_display;
    notify_opening_recording(app.desktop(), app.settings(),
                             fmt::format("Recording of {} finished", name),
                             fmt::format("It's saved as \"{}\".", info.files.video), info.id);
}

// The log's words for a rescue by its kind: a crash is rescued, a failed finish retried.
void log_rescue_start(const Candidate& c)
{
    const std::string path_text = c.info_path.string();
    switch (c.kind) {
    case RescueKind::Crash:
        log_info("rescuing {}", path_text);
        return;
    case RescueKind::Retry:
        log_info("retrying the finish of {}: it failed ({}); trying once more", path_text,
                 c.info.error.value_or("no reason kept"));
        return;
    case RescueKind::NeedsSpace:
        log_info("retrying the finish of {}: it waits for disk space", path_text);
        return;
    case RescueKind::Asked:
        log_info("retrying the finish of {}, as asked", path_text);
        return;
    }
}

void log_rescue_end(const Candidate& c, bool finished, std::string_view why)
{
    const std::string path_text = c.info_path.string();
    const bool crash = c.kind == RescueKind::Crash;
    if (finished && crash)
        log_info("rescued {}", path_text);
    else if (finished)
        log_info("finished {} on a retry", path_text);
    else if (crash)
        log_error("couldn't rescue {}: {}", path_text, why);
    else
        log_error("retrying the finish of {} failed: {}", path_text, why);
}

// One candidate, claimed by the caller under `lock`, in the finish run `run`. Every finish it
// makes tags the record "finish_retried", so one that fails is tried at no later start (unless
// for want of space).
Task<RescueEnd> rescue_claimed(Manager manager, Candidate c, const Clock& clock,
                               const RecorderSeams& seams, FinishRun run)
{
    const std::string path_text = c.info_path.string();
    // The record is written through the save folder the claim holds, whatever stands at its name.
    const fs::path info_write = info_path_for(c.place.base_reach());
    RecordingInfo& info = c.info;
    log_rescue_start(c);

    for (int i = 0; i < 30; ++i) {
        auto newest_of = [folder = c.place.work_folder] {
            return parts_last_modified(folder->get());
        };
        std::optional<UtcTime> newest = co_await blocking(std::move(newest_of));
        const UtcTime now = clock.now();
        if (!newest || *newest > now || now - *newest > std::chrono::seconds(4))
            break;
        co_await clock.sleep_for(std::chrono::seconds(1));
    }

    auto finish_with_view = [&manager, &c](const RecordingInfo& record) {
        if (const auto& sink = manager.recording_sink())
            sink(build_recording_view(record, c.info_path, false));
    };
    const bool at_start = c.kind != RescueKind::Asked;

    auto has_buffer = [folder = c.place.work_folder] {
        return !list_buffer_folder_names(folder->get()).empty();
    };
    if (info.buffer_minutes && co_await blocking(std::move(has_buffer))) {
        std::shared_ptr<ChatControl> no_chat;
        auto join = join_rewind_buffer(ffprobe_path(manager.app().tools_dir()), c.place.base, info,
                                       std::move(no_chat), c.place.work_folder);
        BufferJoin joined = co_await std::move(join);
        info = std::move(joined.info);
        if (!joined.status) {
            // No MP4 from half a buffer: the folders that weren't joined hold video.
            const AppError& e = joined.status.error();
            log_error("couldn't join the rewind buffer of {}: {}", path_text, e.full_text());
            const auto code = e.os_code();
            info.status = RecordingStatus::Failed;
            info.error = "couldn't join the rewind buffer: " + e.full_text();
            info.failure = rewind_join_failure_text(e);
            info.failed_at = clock.now();
            add_tag(info, kTagFinishRetried);
            if (code && (*code == ENOSPC || *code == EDQUOT))
                add_tag(info, kTagNeedsSpace);
            else
                remove_tag(info, kTagNeedsSpace);
            Status written = co_await write_info_named(info_write, info);
            if (!written)
                log_rescue_end(c, false, written.error().full_text());
            finish_with_view(info);
            auto end = failed_rescue_end(manager.app(), info, c.place.base, at_start, run);
            co_return co_await std::move(end);
        }
    }

    auto repair = [&c] { repair_parts(c.place.work_folder->get(), c.info); };
    co_await blocking(std::move(repair));
    // This try is the one a finish a time limit ended is owed (retry_timed_out_finishes): should
    // it end so too, nothing more is tried by itself.
    const bool owed_try = has_tag(info, kTagFinishTimedOut) && !has_tag(info, kTagFinishRetried);
    if (c.kind == RescueKind::Crash)
        add_tag(info, kTagRescued);
    // Finishing adds "needs_space" again when the space is still missing; any other failure
    // leaves the recording to the user.
    remove_tag(info, kTagNeedsSpace);
    remove_tag(info, kTagFinishTimedOut);
    add_tag(info, kTagFinishRetried);

    // A recording of this run is never finished under its task's feet.
    if (manager.is_running(info.id)) {
        log_info("{} is recording in this run; left alone", path_text);
        co_return RescueEnd::LeftAlone;
    }
    // This finish says why it fails, if it does: not the last one.
    info.error.reset();
    info.failure.reset();
    info.status = RecordingStatus::Converting;
    if (Status marked = co_await write_info_named(info_write, info); !marked) {
        log_rescue_end(c, false, marked.error().full_text());
        finish_with_view(info);
        co_return RescueEnd::LeftAlone;
    }

    auto progress = std::make_shared<RescueProgress>();
    progress->clock = &clock;
    progress->info = clone_recording_info(info);
    progress->info_path = c.info_path;
    progress->sink = manager.recording_sink();
    progress->note = std::string(rescue_progress_note(c.kind));
    progress->report(0); // the card shows the work at once, before ffmpeg's first report
    FinishRequest request;
    request.place = c.place;
    request.info = clone_recording_info(info);
    request.video = video_path_for(c.place.base);
    request.tools = manager.app().tools_dir();
    request.progress = [progress](double f) { progress->report(f); };
    request.waiting = [progress](bool waiting) { progress->waiting(waiting); };
    request.free_space = seams.free_space;
    request.save_record = [path = info_write](RecordingInfo record) {
        return write_info(path, std::move(record));
    };
    auto finishing = seams.finish(std::move(request));
    FinishOutcome outcome = co_await std::move(finishing);
    info = std::move(outcome.info);

    // Under the lock nobody else finishes it; should another finish have ended the record all
    // the same, its end stands and this one's is dropped.
    auto check = [&c] { return ended_meanwhile(c); };
    if (co_await blocking(std::move(check))) {
        log_error("{} was ended by another finish meanwhile; its record is left as it is",
                  path_text);
        co_return RescueEnd::LeftAlone;
    }
    if (outcome.status) {
        // The parts go only once the record on the disk says the video is verified.
        mark_recording_done(info, clock.now());
        if (Status written = co_await write_info_named(info_write, info); !written) {
            log_rescue_end(c, false, written.error().full_text());
            finish_with_view(info);
            co_return RescueEnd::LeftAlone;
        }
        auto remove = remove_finished_parts(c.place, info.parts);
        co_await std::move(remove);
        auto subtitles =
            make_recording_subtitles(c.place, clone_recording_info(info),
                                     manager.app().settings_snapshot().chat_subtitles, path_text);
        co_await std::move(subtitles);
        log_rescue_end(c, true, {});
        finish_with_view(info);
        if (c.kind != RescueKind::Crash)
            tell_finished_retry(manager.app(), info);
        co_return RescueEnd::Finished;
    }
    const std::string text = outcome.status.error().full_text();
    info.status = RecordingStatus::Failed;
    info.error = text;
    info.failed_at = clock.now();
    if (!info.failure)
        info.failure = std::string(kUnfinishedPlain);
    // A time limit ended it (a step made no progress, the machine stuck or too busy): it isn't the
    // parts', and it is tried again by itself once no capture runs, as a recording's own finish is.
    const bool try_again_by_itself = has_tag(info, kTagFinishTimedOut) && !owed_try;
    if (try_again_by_itself)
        remove_tag(info, kTagFinishRetried);
    Status written = co_await write_info_named(info_write, info);
    if (try_again_by_itself && written)
        manager.note_timed_out_finish(c.info_path);
    log_rescue_end(c, false, written ? text : written.error().full_text());
    finish_with_view(info);
    auto end = failed_rescue_end(manager.app(), info, c.place.base, at_start, run);
    co_return co_await std::move(end);
}

// What stands at the candidate's work folder's name is no folder of the program's own (another
// user's folder, a link, a file): it is left as it is, never locked, read or removed, and the
// record, kept, says so on the card; it is tried at no later start.
Task<void> leave_refused_folder(Manager manager, Candidate c, AppError refused, const Clock& clock,
                                FinishRun run)
{
    log_warn("{}: {}; it is left as it is, and so is the recording", c.info_path.string(),
             refused.full_text());
    RecordingInfo& info = c.info;
    info.status = RecordingStatus::Failed;
    info.error = refused.full_text();
    info.failure = plain_parts_folder_refusal(refused);
    info.failed_at = clock.now();
    remove_tag(info, kTagNeedsSpace);
    // Tagged as a finish of the rescue's would be: a crash's record was tried once now, and
    // its card says so, not that it was tried again.
    if (c.kind == RescueKind::Crash)
        add_tag(info, kTagRescued);
    add_tag(info, kTagFinishRetried);
    if (Status written = co_await write_info_named(c.info_path, info); !written)
        log_rescue_end(c, false, written.error().full_text());
    if (const auto& sink = manager.recording_sink())
        sink(build_recording_view(info, c.info_path, false));
    report_unfinished(run, info, c.place.base, false);
    notify_failed_recording(manager.app(), info, c.place.base, false);
}

// One start-up candidate: claimed, then rescued, unless the orderly quit has begun.
Task<RescueEnd> rescue_one(Manager manager, Candidate c, const Clock& clock,
                           const RecorderSeams& seams)
{
    std::optional<FinishRun> begun = manager.begin_finish_run();
    if (!begun)
        co_return RescueEnd::Quitting;
    const SupervisedFinishRun run(manager, std::move(*begun));
    // Held until the rescue is over; finishing removes the folder with the file.
    os::LockFile lock;
    int err = 0;
    std::optional<AppError> refused;
    auto claim = [&c, &lock, &err, &refused] {
        return claim_candidate(c, lock, false, err, refused);
    };
    const Claim claimed = co_await blocking(std::move(claim));
    if (claimed == Claim::Refused) {
        auto leave = leave_refused_folder(std::move(manager), std::move(c), std::move(*refused),
                                          clock, run.run());
        co_await std::move(leave);
        co_return RescueEnd::Failed;
    }
    if (claimed == Claim::Held)
        log_info("{} is held by a running recording or its rescue; left alone",
                 c.info_path.string());
    if (claimed == Claim::Unlockable)
        log_warn("{}: couldn't lock its work folder, so it is left alone: {}", c.info_path.string(),
                 box_io_error(err).full_text());
    if (claimed != Claim::Taken)
        co_return RescueEnd::LeftAlone;
    auto rescue = rescue_claimed(std::move(manager), std::move(c), clock, seams, run.run());
    co_return co_await std::move(rescue);
}

// Removes the work folder a kill left beside a finished recording, under its lock. Blocks.
// Only the program's own folder at the name is emptied, through its descriptor; another user's
// is left as it is.
void clear_leftover_parts(const Candidate& c)
{
    auto opened = finishing::open_parts_folder(c.place.base);
    if (!opened) {
        if (opened.error().os_code() != ENOENT)
            log_warn("{}: {}; the folder is left as it is", c.info_path.string(),
                     opened.error().full_text());
        return;
    }
    os::LockFile lock;
    if (take_work_lock(opened->fd(), c.place.base, lock) != 0 ||
        !still_at_name(c.place.base, opened->fd()))
        return;
    Result<RecordingInfo> now = read_recording_info(c.info_path);
    if (!now || now->id != c.info.id || !has_leftover_parts(*now, c.info_path, c.place.base))
        return;
    clear_finished_work_folder(c.place, opened->fd(), now->parts);
    log_info("removed the parts left beside the finished video of {}", c.info_path.string());
}

// Why a Try again can't lock the work folder, for the page.
std::string unlockable_work_folder_text(int err)
{
    if (err == ELOOP || err == ENOTDIR)
        return "The folder of its recorded parts is a link to another place, so Kavre leaves it "
               "as it is. Put the folder itself in its place, then try again.";
    return fmt::format("Kavre couldn't lock the folder of its recorded parts, so it leaves it as "
                       "it is. The system said: {}.",
                       os_error_text(err));
}

// One notice for every recording that still waits for space at this start.
void tell_waiting_for_space(const AppContext& app, std::size_t waiting)
{
    if (waiting == 0 || !app.desktop().window_hidden())
        return;
    const std::string title = waiting == 1
                                  ? std::string("1 recording waits for disk space")
                                  : fmt::format("{} recordings wait for disk space", waiting);
    notify_opening_window(app.desktop(), app.settings(), title,
                          "There isn't enough free disk space to turn what was recorded into "
                          "MP4s. Everything recorded is safe. Free up some space, then choose "
                          "Try again on the recording's card in the Library.");
}

} // namespace

Task<std::size_t> rescue_unfinished_recordings(Manager manager, UtcTime run_started,
                                               const Clock& clock)
{
    const RecorderSeams seams =
        resolve_seams(manager.recorder_seams().get(), manager.app().tools_dir());
    auto find = [settings = manager.app().settings_snapshot(), run_started] {
        return find_candidates(settings, run_started);
    };
    Found found = co_await blocking(std::move(find));
    std::size_t crashes = 0;
    std::size_t retries = 0;
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < found.candidates.size(); ++i) {
        Candidate& c = found.candidates[i];
        const bool crash = c.kind == RescueKind::Crash;
        auto one = rescue_one(manager, std::move(c), clock, seams);
        const RescueEnd end = co_await std::move(one);
        if (end == RescueEnd::Quitting) {
            log_info("quitting: {} recording(s) left for the next start to finish",
                     found.candidates.size() - i);
            break;
        }
        if (end == RescueEnd::Finished)
            ++(crash ? crashes : retries);
        waiting += end == RescueEnd::WaitsForSpace;
    }
    for (auto& c : found.leftovers) {
        auto clear = [c = std::move(c)] { clear_leftover_parts(c); };
        co_await blocking(std::move(clear));
    }
    if (crashes != 0)
        log_info("rescued {} recording(s) after a crash", crashes);
    if (retries != 0)
        log_info("finished {} recording(s) whose finishing had failed", retries);
    tell_waiting_for_space(manager.app(), waiting);
    co_return crashes + retries;
}

Task<Status> finish_recording_again(Manager manager, fs::path info_path, const Clock& clock)
{
    // The quit waits for this finish from here on; once it has begun, none starts.
    std::optional<FinishRun> begun = manager.begin_finish_run();
    if (!begun)
        co_return box_text_error(kQuittingFinishRefusal);
    const SupervisedFinishRun run(manager, std::move(*begun));
    auto read_file = [path = info_path] { return read_recording_info(path); };
    Result<RecordingInfo> read = co_await blocking(std::move(read_file));
    if (!read)
        co_return box_text_error("Kavre couldn't read this recording's information file.");
    // The table keeps every recording of this run: only one whose task still runs (capturing
    // or finishing) is refused.
    if (manager.is_running(read->id))
        co_return box_text_error("It's still recording. It's finished when it stops.");
    const std::string& native = info_path.native();
    Candidate c{info_path, RecordingPlace(fs::path(native.substr(0, native.size() - 5))),
                std::move(read).value(), RescueKind::Asked};
    os::LockFile lock;
    int err = 0;
    std::optional<AppError> refused;
    auto claim = [&c, &lock, &err, &refused] {
        return claim_candidate(c, lock, true, err, refused);
    };
    const Claim claimed = co_await blocking(std::move(claim));
    if (claimed == Claim::Refused) {
        std::string plain = plain_parts_folder_refusal(*refused);
        auto leave =
            leave_refused_folder(manager, std::move(c), std::move(*refused), clock, run.run());
        co_await std::move(leave);
        co_return box_formatted_error(std::move(plain));
    }
    if (claimed == Claim::Held)
        co_return box_text_error("Kavre is finishing it already.");
    if (claimed == Claim::Unlockable) {
        log_warn("{}: couldn't lock its work folder for another try: {}", info_path.string(),
                 box_io_error(err).full_text());
        co_return box_formatted_error(unlockable_work_folder_text(err));
    }
    if (claimed == Claim::Settled) {
        if (c.info.status != RecordingStatus::Failed)
            co_return box_text_error("There's nothing to finish: it isn't a recording that "
                                     "failed to finish.");
        co_return box_text_error(
            "There's nothing left to finish: its recorded parts are no longer there.");
    }
    const RecorderSeams seams =
        resolve_seams(manager.recorder_seams().get(), manager.app().tools_dir());
    auto rescue = rescue_claimed(manager, std::move(c), clock, seams, run.run());
    const RescueEnd end = co_await std::move(rescue);
    if (end == RescueEnd::Finished)
        manager.app().desktop().emit("library-changed", "null");
    co_return Status{};
}

Task<void> retry_timed_out_finishes(Manager manager, const Clock& clock,
                                    std::chrono::steady_clock::duration every)
{
    // Each recording's finish is tried again once: a try that fails carries "finish_retried".
    std::vector<std::string> tried;
    // The information files of the start-up rescue's and Try again's finishes a time limit ended.
    std::vector<fs::path> waiting;
    for (;;) {
        co_await clock.sleep_for(every);
        for (fs::path& path : manager.take_timed_out_finishes())
            if (std::find(waiting.begin(), waiting.end(), path) == waiting.end())
                waiting.push_back(std::move(path));
        if (captures_running())
            continue;
        for (const fs::path& path : std::exchange(waiting, {})) {
            log_info("trying the finish of {} again: a time limit ended it while other recordings "
                     "ran, and none runs now",
                     path.string());
            auto again = finish_recording_again(manager, path, clock);
            if (Status done = co_await std::move(again); !done)
                log_warn("couldn't try the finish of {} again: {}", path.string(),
                         done.error().full_text());
        }
        for (const RecordingHandle& handle : manager.recording_handles()) {
            if (!handle.finished->load())
                continue;
            const auto [id, waits] = handle.record->with_record([](const LiveRecord& record) {
                return std::pair{record.info.id, record.info.status == RecordingStatus::Failed &&
                                                     has_tag(record.info, kTagFinishTimedOut)};
            });
            if (!waits || std::find(tried.begin(), tried.end(), id) != tried.end())
                continue;
            tried.push_back(id);
            log_info("trying the finish of {} again: a time limit ended it while other recordings "
                     "ran, and none runs now",
                     handle.info_path.string());
            auto again = finish_recording_again(manager, handle.info_path, clock);
            if (Status done = co_await std::move(again); !done)
                log_warn("couldn't try the finish of {} again: {}", handle.info_path.string(),
                         done.error().full_text());
        }
    }
}

Task<void> record_from_command_line(StartFromLink start_from_link, std::string link,
                                    std::vector<std::string> args)
{
    auto start = start_from_args(std::move(start_from_link), std::move(link), std::move(args));
    co_await std::move(start);
}

Task<void> run_hourly_tasks(std::function<void()> start_auto_delete_pass, const Clock& clock)
{
    while (true) {
        if (start_auto_delete_pass)
            start_auto_delete_pass();
        co_await clock.sleep_for(std::chrono::hours(1));
    }
}

namespace {

// The start-up rescue and what must follow it, beside the watch loop: the earlier run's cut
// leftovers go first, then the rescue, its library-changed, and only then the hourly task, so
// no auto-delete pass looks at a recording the rescue is still finishing.
Task<void> rescue_beside_watching(Manager manager, UtcTime run_started, const Clock* clock,
                                  std::function<Task<void>()> before_rescue,
                                  std::function<void()> start_auto_delete_pass)
{
    const Executor ex = co_await asio::this_coro::executor;
    if (before_rescue) {
        auto sweep = before_rescue();
        co_await std::move(sweep);
    }
    auto rescue = rescue_unfinished_recordings(manager, run_started, *clock);
    const std::size_t n = co_await std::move(rescue);
    if (n != 0)
        manager.app().desktop().emit("library-changed", "null");
    spawn_detached(ex, "hourly tasks", run_hourly_tasks(std::move(start_auto_delete_pass), *clock));
}

} // namespace

Task<void> run_startup_supervisor(Manager manager, std::vector<std::string> args,
                                  SupervisorHooks hooks)
{
    const UtcTime run_started = utc_now();
    const Clock& clock = hooks.clock ? *hooks.clock : real_clock();
    const Executor ex = co_await asio::this_coro::executor;

    // A rescue may take minutes (a long recording to join, a slow disk): channels are watched
    // and recorded meanwhile. It leaves alone what this run records, by the time its
    // information file was written and by the recordings table.
    spawn_detached(ex, "start-up rescue",
                   rescue_beside_watching(manager, run_started, &clock,
                                          std::move(hooks.before_rescue),
                                          std::move(hooks.start_auto_delete_pass)));
    if (auto link = switch_value(args, "--record")) {
        auto start = start_from_args(hooks.start_from_link, *link, args);
        co_await std::move(start);
    }
    if (auto page = switch_value(args, "--page")) {
        co_await clock.sleep_for(std::chrono::seconds(2));
        std::string payload;
        json::append_quoted(payload, *page);
        manager.app().desktop().emit("go-page", std::move(payload));
    }
    if (hooks.retry_waiting_cuts)
        spawn_detached(ex, "waiting cuts", hooks.retry_waiting_cuts());
    spawn_detached(ex, "finishes ended by a time limit",
                   retry_timed_out_finishes(manager, clock, kTimedOutRetryEvery));
    if (hooks.run_archive_fills)
        spawn_detached(ex, "archive fills", hooks.run_archive_fills(clock));
    if (hooks.run_watch_loop) {
        auto loop = hooks.run_watch_loop(build_site_http_client());
        co_await std::move(loop);
    }
}

} // namespace kavre
