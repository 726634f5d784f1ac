// The finish sequence of a recording and its convert-progress reporter.
#include "app/files.hpp"
#include "app/log.hpp"
#include "chat/chat_subtitles.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "library/names.hpp"
#include "os/lock_file.hpp"
#include "recorder/recorder_seams.hpp"
#include "recorder/recording_task.hpp"
#include "recorder/rewind_buffer.hpp"
#include "tools/tool_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// finish_sequence uses this text for both `error` and `failure` when KeepsFailing left no parts.
// The number of tries is filled in from kWeakAttemptLimit, so the sentence follows the limit.
std::string kept_failing_error(std::string_view site_name)
{
    return fmt::format(
        "No video was recorded: {} kept dropping the connection straight away ({} tries), so "
        "Kavre stopped trying. Try again later; auto-record will try again when the channel "
        "next goes live.",
        site_name, kWeakAttemptLimit);
}

namespace {

// Publishes convert progress at most once per 300 ms (the first report at once).
class ProgressReporter {
public:
    // `last_` starts a second in the past so that the first report passes the 300 ms test.
    ProgressReporter(const Clock& clock, std::shared_ptr<LiveRecord> record, RecordingSink sink,
                     fs::path info_path)
        : clock_(&clock), record_(std::move(record)), sink_(std::move(sink)),
          info_path_(std::move(info_path)), last_(clock.steady_now() - std::chrono::seconds(1))
    {
    }

    void report(double fraction)
    {
        // Held until the sink returns, so reports coming from several threads reach it one at a
        // time and in the order they passed the time test.
        std::lock_guard time(time_mutex_);
        const auto now = clock_->steady_now();
        // Exactly 300 ms is still too soon: after a report at 0 ms, ones at 200 and 300 ms are
        // dropped and one at 301 ms passes. A dropped fraction isn't kept for later, so the last
        // one shown may be below the last one reported.
        if (now - last_ <= std::chrono::milliseconds(300))
            return;
        last_ = now;
        record_->with_record([&](LiveRecord& record) {
            record.info.status = RecordingStatus::Converting;
            record.convert_progress = fraction;
            if (sink_)
                sink_(build_recording_view(record, info_path_, true));
        });
    }

    // The finish began or ended waiting for the machine: told at once.
    void waiting(bool waiting)
    {
        // Takes the same lock as report() but leaves `last_` alone, so a change of waiting neither
        // is held back by the time limit nor delays the next progress report.
        std::lock_guard time(time_mutex_);
        record_->with_record([&](LiveRecord& record) {
            if (waiting)
                record.convert_wait = std::string(kConvertWaitNote);
            else
                record.convert_wait.reset();
            if (sink_)
                sink_(build_recording_view(record, info_path_, true));
        });
    }

private:
    const Clock* clock_;
    std::shared_ptr<LiveRecord> record_;
    RecordingSink sink_;
    fs::path info_path_;
    std::mutex time_mutex_;
    steady_clock::time_point last_;
};

// A used-up disk quota (EDQUOT) counts as a full disk. An error that carries no system code is
// never a space error.
bool space_error(const AppError& e)
{
    const auto code = e.os_code();
    return code && (*code == ENOSPC || *code == EDQUOT);
}

// Called with the record's mutex held, right after the note was set to the plain converting text:
// a stream that ended or was stopped keeps that text, the other reasons replace it. Tags and the
// cleared error are in `info`, so they reach the copy finish_sequence takes next; the note isn't
// part of `info` and doesn't.
void apply_reason(LiveRecord& record, FinishReason reason, Platform site)
{
    switch (reason) {
    case FinishReason::StreamEnded:
    case FinishReason::Stopped:
        break;
    case FinishReason::NetworkLost:
        record.note = "Lost the connection for too long; saving what we have…";
        record.info.error.reset();
        break;
    case FinishReason::DiskFull:
        record.note = "Your disk is almost full, so the recording stopped. Saving what we have…";
        add_tag(record.info, kTagDiskFull);
        break;
    case FinishReason::KeepsFailing:
        record.note = fmt::format("{} kept dropping the connection straight away, so Kavre "
                                  "stopped trying. Saving what we have…",
                                  platform_sentence_name(site));
        add_tag(record.info, kTagKeptFailing);
        break;
    }
}

Task<void> save(const RecordingContext& ctx)
{
    RecordingSaveTarget target = ctx.save_target();
    co_await save_recording_info(std::move(target));
}

// The final record through the recording's own writer, in order with its saves.
Task<Status> write_final(InfoFileWriter& writer, fs::path path, const RecordingInfo& info)
{
    std::string text = recording_info_text(info);
    auto write = writer.write_checked(std::move(path), std::move(text));
    co_return co_await std::move(write);
}

// The record with what the finish made, saved through the recording's own writer before the
// video takes its name. The live record holds it too, so a save that comes after still says it.
Task<Status> save_made_record(std::shared_ptr<LiveRecord> record,
                              std::shared_ptr<InfoFileWriter> writer, fs::path path,
                              RecordingInfo info)
{
    // Only `made` is copied over: the live record's other fields stay as they are until
    // finish_sequence replaces them at its end.
    record->with_record([&info](LiveRecord& live) { live.info.made = info.made; });
    co_return co_await write_final(*writer, std::move(path), info);
}

// A final record the disk refused is logged with its cause; the page still shows it.
void warn_unwritten(std::string_view name, const Status& written)
{
    if (!written)
        log_warn("{}: couldn't write the information file: {}", name, written.error().full_text());
}

} // namespace

// The sentence for people; finish_sequence puts the full technical cause in `error` beside it. The
// disk-space wording goes with the same space_error test that adds kTagNeedsSpace there.
std::string rewind_join_failure_text(const AppError& e)
{
    if (space_error(e))
        return "There isn't enough free disk space to join the rewind buffer. Free up some space, "
               "then choose Try again.";
    return "Kavre couldn't join the rewind buffer into the recording.";
}

// Covers only the single automatic retry. False for a record that needs space doesn't mean it is
// given up: failed_finish_next_text promises that one a try at each start.
bool will_retry_finish(const RecordingInfo& info)
{
    return !has_tag(info, kTagNeedsSpace) && !has_tag(info, kTagFinishRetried);
}

// The order of the tests matters. Needing space comes first because will_retry_finish is false for
// it, and it would otherwise get the last text. A timeout comes before the general case because it
// passes that test too. A record tagged both timed out and retried gets the last text.
std::string_view failed_finish_next_text(const RecordingInfo& info)
{
    if (has_tag(info, kTagNeedsSpace))
        return "Kavre also tries again each time it starts.";
    if (has_tag(info, kTagFinishTimedOut) && !has_tag(info, kTagFinishRetried))
        return "Kavre tries again by itself once the other recordings end.";
    if (will_retry_finish(info))
        return "Kavre tries again the next time it starts.";
    return "Kavre won't try again by itself: choose Try again on its card in the Library.";
}

// Without parts there is nothing to convert again, so the sentence about the next try is left out.
std::string unfinished_recording_text(const RecordingInfo& info)
{
    std::string text = info.failure.value_or(std::string(kUnfinishedPlain));
    if (!info.parts.empty())
        text += " " + std::string(failed_finish_next_text(info));
    return text;
}

// Does nothing while the window is visible. `parts_kept` decides whether the text names the parts
// folder and tells of the next try; the caller finds it out by looking at the disk.
void notify_failed_recording(const AppContext& app, const RecordingInfo& info, const fs::path& base,
                             bool parts_kept)
{
    if (!app.desktop().window_hidden())
        return;
    const std::string& name = info.channel_display.empty() ? info.channel : info.channel_display;
    // Told whatever the Notifications switch says: the background notice must not read as if
    // the recording went well.
    app.tell_failed_out_of_view(name);
    std::string body = info.failure ? *info.failure : std::string(kUnfinishedPlain);
    // The parts folder by its name, as the card gives it: the card's "Show parts in folder"
    // opens it.
    if (parts_kept)
        body += fmt::format(" Everything recorded is kept in \"{}\". {}",
                            display_path(path_with_suffix(base, ".parts").filename()),
                            failed_finish_next_text(info));
    const std::string title = fmt::format("Recording of {} didn't finish", name);
    // Its Open shows the recording's card in the Library, where its Try again is.
    if (info.id.empty())
        notify_opening_window(app.desktop(), app.settings(), title, body);
    else
        notify_opening_recording(app.desktop(), app.settings(), title, body, info.id);
}

// Wipes every trace of earlier failed finishes, tags included, so that a finished record doesn't
// read as one waiting for a retry. An end time already there is kept: it tells when recording
// stopped, not when converting did.
void mark_recording_done(RecordingInfo& info, UtcTime now)
{
    remove_tag(info, kTagNeedsSpace);
    remove_tag(info, kTagFinishRetried);
    remove_tag(info, kTagFinishTimedOut);
    info.status = RecordingStatus::Done;
    info.error.reset();
    info.failure.reset();
    info.failed_at.reset();
    if (!info.record_ended_at)
        info.record_ended_at = now;
}

// Deletes from the folder behind the descriptor `work` what the recording made, and leaves
// anything else. The folder itself goes only if nothing was left, otherwise the log names what
// stayed. `work` remains the caller's to close; `place` serves for the names in the log and for
// removing the folder.
void clear_finished_work_folder(const RecordingPlace& place, int work,
                                const std::vector<Part>& parts)
{
    const fs::path& base = place.base;
    // Only the last component of each part's path is compared. An empty name is skipped because
    // `begins` would then accept any longer name starting with a dot, such as ".notes".
    std::vector<std::string> part_names;
    for (const Part& part : parts)
        if (auto name = fs::path(part.file).filename().native(); !name.empty())
            part_names.push_back(std::move(name));
    // Decides by name alone whether the recording made a file: a part name, a "join….txt" list, or
    // a listed part with something added after a dot. For a listed part "a.ts", "a.ts.tmp"
    // matches, while "a.tsx" and a bare "a.ts." don't match by that rule.
    const auto made_here = [&part_names](const std::string& name) {
        if (finishing::is_part_name(name) || (name.starts_with("join") && name.ends_with(".txt")))
            return true;
        const auto begins = [&name](const std::string& part) {
            return name == part || (name.size() > part.size() + 1 && name.starts_with(part) &&
                                    name[part.size()] == '.');
        };
        // The second half covers side files of parts that aren't listed: the name is cut after its
        // first ".ts", so "x.ts.tmp" is tested as "x.ts".
        return std::any_of(part_names.begin(), part_names.end(), begins) ||
               (name.find(".ts.") != std::string::npos &&
                finishing::is_part_name(name.substr(0, name.find(".ts.") + 3)));
    };
    // Names are gathered before anything is removed, because readdir doesn't promise what it
    // returns for a folder that changes while it is read.
    std::vector<std::string> names;
    // Opens the folder a second time because closedir closes the descriptor it was given, and
    // `work` is still needed for the removals. The new one also has a read position of its own, so
    // the listing starts at the beginning.
    const int listing = ::openat(work, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds, so after its failure the
        // descriptor is closed here.
        if (listing >= 0)
            ::close(listing);
        log_warn("couldn't list {} to clear it: {}", display_path(path_with_suffix(base, ".parts")),
                 os_error_text(errno));
        return;
    }
    while (const dirent* e = ::readdir(dir))
        if (std::string_view name = e->d_name; name != "." && name != "..")
            names.emplace_back(name);
    ::closedir(dir);
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        // The lock's file, its repair guard and what was moved aside from its name are the
        // lock's: they go whatever they are, never followed (listing's rule too).
        if (name.starts_with(kRecordingLockName)) {
            // A lock file that can't be removed counts as kept, which also keeps the folder.
            if (remove_tree_at(work, name.c_str()) != 0)
                kept.push_back(name);
            continue;
        }
        struct stat st {};
        // A name that can't be looked at, for example because it has gone since the listing, is
        // passed over and not counted as kept. Links aren't followed, so a symbolic link is seen
        // as a link and fails the regular-file test below.
        if (::fstatat(work, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A matching name isn't enough: the file must also be a regular one, belong to the user
        // Kavre runs as, and have no second hard link.
        const bool own_file = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
        if (own_file && made_here(name) && ::unlinkat(work, name.c_str(), 0) == 0)
            continue;
        // Reached by files the recording didn't make and also by its own files when unlinkat
        // fails; both keep the folder.
        kept.push_back(name);
    }
    const fs::path shown = path_with_suffix(base, ".parts");
    // readdir gives names in no set order; sorting makes the log line the same for the same
    // leftovers.
    std::sort(kept.begin(), kept.end());
    if (!kept.empty()) {
        std::string list;
        for (const std::string& name : kept)
            list += (list.empty() ? "\"" : ", \"") + name + "\"";
        log_warn("{}: {} left in it that the recording didn't make ({}), so the folder stays",
                 display_path(shown), kept.size(), list);
        return;
    }
    remove_empty_held_folder(path_with_suffix(place.base_reach(), ".parts"), work);
}

// Takes its arguments by value and moves them into the job, since the work runs through blocking()
// and mustn't depend on the caller's objects. A work folder already held is used as it is;
// otherwise it is opened just for this.
Task<void> remove_finished_parts(RecordingPlace place, std::vector<Part> parts)
{
    auto remove = [place = std::move(place), parts = std::move(parts)] {
        if (place.work_folder) {
            clear_finished_work_folder(place, place.work_folder->get(), parts);
            return;
        }
        // A folder that doesn't exist (ENOENT) means there is nothing to clear and is passed over
        // silently. Any other failure, one without a system code included, is logged and the parts
        // stay.
        auto opened = open_work_folder(place.base_reach());
        if (opened)
            clear_finished_work_folder(place, opened->get(), parts);
        else if (opened.error().os_code() != ENOENT)
            log_warn("the parts of {} stay: {}", display_path(place.base),
                     opened.error().full_text());
    };
    co_await blocking(std::move(remove));
}

// Subtitles are an extra: a failure is only logged, and nothing is returned that could change the
// recording's outcome. Subtitles switched off, or a recording without a chat file, count as
// success with zero written.
Task<void> make_recording_subtitles(RecordingPlace place, RecordingInfo info,
                                    ChatSubtitlesSetting look, std::string name)
{
    auto make = [place = std::move(place), info = std::move(info),
                 look = std::move(look)]() -> Result<std::size_t> {
        if (!look.enabled)
            return std::size_t{0};
        // Must stay alive until write_video_subtitles returns, because the path handed to it names
        // this open descriptor.
        const std::shared_ptr<const os::UniqueFd> chat = open_recording_chat(place);
        if (!chat)
            return std::size_t{0};
        return write_video_subtitles(descriptor_path(chat->get()),
                                     subtitle_path_for(place.base_reach()), info, look);
    };
    auto made = co_await blocking(std::move(make));
    if (!made)
        log_warn("{}: couldn't make the chat subtitles: {}", name, made.error().full_text());
}

// Takes a recording from its last chunk to its final state: chat off, end time and reason noted,
// rewind buffer joined if there is one, parts converted, parts removed, subtitles made. It ends in
// one of three ways: a failed join, no parts at all, or a conversion that succeeds or fails. All
// of them meet again at the bottom, where the failure is told, the live record gets the result and
// the work lock is released. Errors are turned into log lines and record fields, not returned.
Task<void> finish_sequence(RecordingContext ctx, FinishReason reason, std::string name)
{
    const RecorderSeams seams = resolve_seams(ctx.seams.get(), ctx.tools_dir);
    const std::string site_name(platform_display_name(ctx.channel.platform));
    // This path goes only into the views sent to the page; writes to the disk use `info_write`.
    const fs::path info_path = info_path_for(ctx.place.base);
    // Written through the save folder the recording holds, whatever stands at its name now.
    const fs::path info_write = info_path_for(ctx.place.base_reach());
    auto& writer = *ctx.info_writer;
    log_info("{}: finishing ({})", name, finish_reason_name(reason));

    RecordingInfo copy;
    {
        // The lock lives in a block of its own so that it is released before the next co_await.
        // Held across it, the mutex could block others for the whole wait and be unlocked on a
        // different thread. The later blocks do the same.
        std::lock_guard lock(ctx.record->mutex);
        copy = clone_recording_info(ctx.record->info);
    }
    ChatTarget no_target; // named: no braced temporary inside a co_await operand
    // The chat is switched off before anything else, so capture has been told to stop before the
    // record is copied for finishing. A failure here doesn't hold up the video.
    Status chat_off = co_await seams.chat_switch(chat_path_for(ctx.place.base_reach()), ctx.chat,
                                                 std::move(copy), std::move(no_target), false);
    if (!chat_off)
        log_warn("{}: couldn't turn the chat off: {}", name, chat_off.error().full_text());
    // Both saves show the page their view at once. Their texts go to the disk with the next
    // write, which follows straight away and holds everything they do; only a rewind-buffer
    // join, which may take a while, waits for them to be written first.
    (void)queue_recording_save(ctx.save_target());

    bool buffered = false;
    {
        std::lock_guard lock(ctx.record->mutex);
        // Taken before joining and converting, so the time they need doesn't count as recording
        // time.
        ctx.record->info.record_ended_at = seams.clock->now();
        ctx.record->note = "Converting to MP4…";
        // Must follow the plain note above, which would otherwise overwrite the reason's own text.
        apply_reason(*ctx.record, reason, ctx.channel.platform);
        buffered = ctx.record->info.buffer_minutes.has_value();
    }
    if (buffered)
        co_await save(ctx);
    else
        (void)queue_recording_save(ctx.save_target());

    RecordingInfo final_info;
    {
        // From here on the sequence works on its own copy, and its last step moves that copy over
        // the live `info`. A change made only to the live one in between is lost then, which is
        // why end time, tags and cleared error had to be set before this point.
        std::lock_guard lock(ctx.record->mutex);
        final_info = clone_recording_info(ctx.record->info);
    }

    // A buffer that couldn't be joined keeps its work folder and makes no MP4 now: finishing
    // would remove the folders that weren't joined with their video.
    bool join_failed = false;
    if (final_info.buffer_minutes) {
        auto join = join_rewind_buffer(ffprobe_path(ctx.tools_dir), ctx.place.base, final_info,
                                       ctx.chat, ctx.place.work_folder);
        BufferJoin joined = co_await std::move(join);
        // Taken whether or not the join worked, so the record written below reflects what the join
        // returned in either case.
        final_info = std::move(joined.info);
        if (!joined.status) {
            const AppError& e = joined.status.error();
            log_error("{}: couldn't join the rewind buffer: {}", name, e.full_text());
            join_failed = true;
            final_info.status = RecordingStatus::Failed;
            final_info.error = "couldn't join the rewind buffer: " + e.full_text();
            final_info.failure = rewind_join_failure_text(e);
            final_info.failed_at = seams.clock->now();
            // The tag makes failed_finish_next_text promise another try at each start, and not the
            // single automatic retry.
            if (space_error(e))
                add_tag(final_info, kTagNeedsSpace);
        }
        Status written = co_await write_final(writer, info_write, final_info);
        warn_unwritten(name, written);
    }

    if (join_failed) {
        // Nothing more: the parts and buffer folders wait for a later start.
    } else if (final_info.parts.empty()) {
        final_info.status = RecordingStatus::Failed;
        // For KeepsFailing the long explanation serves as both `error` and `failure`; for other
        // reasons the two differ only in the full stop.
        final_info.error = reason == FinishReason::KeepsFailing ? kept_failing_error(site_name)
                                                                : "No video was recorded";
        final_info.failure =
            reason == FinishReason::KeepsFailing ? *final_info.error : "No video was recorded.";
        final_info.failed_at = seams.clock->now();
        Status written = co_await write_final(writer, info_write, final_info);
        warn_unwritten(name, written);
        // Runs through blocking() because it works on the disk. The lock's file has to go first:
        // it lies in the folder, which is removed only when empty.
        auto remove = [work = path_with_suffix(ctx.place.base_reach(), ".parts"),
                       lock = ctx.work_lock, held = ctx.place.work_folder] {
            if (lock)
                lock->remove_and_release(); // the folder's own file: it goes when nothing else
            if (held)
                remove_empty_held_folder(work, held->get());
        };
        co_await blocking(std::move(remove));
    } else {
        // Shared by the two callbacks in the request, so it lives as long as either of them does.
        auto reporter = std::make_shared<ProgressReporter>(*seams.clock, ctx.record,
                                                           ctx.recording_sink, info_path);
        // The disk must say Converting before the work begins. If this write fails, no conversion
        // is started and the parts aren't touched.
        final_info.status = RecordingStatus::Converting;
        Status marked = co_await write_final(writer, info_write, final_info);
        if (!marked) {
            log_error("{}: conversion failed: {}", name, marked.error().full_text());
        } else {
            FinishRequest request;
            // The parts are read where the capture wrote them, and the video goes into the save
            // folder the recording started in, whatever is at either name now.
            request.place = ctx.place;
            request.info = clone_recording_info(final_info);
            request.video = video_path_for(ctx.place.base);
            request.tools = ctx.tools_dir;
            request.progress = [reporter](double f) { reporter->report(f); };
            request.waiting = [reporter](bool waiting) { reporter->waiting(waiting); };
            request.free_space = seams.free_space;
            request.save_record = [record = ctx.record, writer = ctx.info_writer,
                                   info_write](RecordingInfo info) {
                return save_made_record(record, writer, info_write, std::move(info));
            };
            auto run = seams.finish(std::move(request));
            FinishOutcome outcome = co_await std::move(run);
            // Taken on failure too, so that tags and a failure text set by the finish survive into
            // the record written below.
            final_info = std::move(outcome.info);
            if (!outcome.status) {
                const std::string text = outcome.status.error().full_text();
                final_info.status = RecordingStatus::Failed;
                final_info.error = text;
                final_info.failed_at = seams.clock->now();
                // A wording the finish chose itself is more exact and is kept; the plain one only
                // fills an empty field.
                if (!final_info.failure)
                    final_info.failure = std::string(kUnfinishedPlain);
                Status written = co_await write_final(writer, info_write, final_info);
                log_error("{}: conversion failed: {}", name,
                          written ? text : written.error().full_text());
            } else {
                // The parts go only once the record on the disk says the video is verified: a
                // kill before leaves a record the next start finishes from the video in place.
                mark_recording_done(final_info, seams.clock->now());
                Status written = co_await write_final(writer, info_write, final_info);
                if (written) {
                    auto remove = remove_finished_parts(ctx.place, final_info.parts);
                    co_await std::move(remove);
                    // Comes after the record is stored as done and the parts are gone, so trouble
                    // with subtitles can't cost the video its finished state.
                    auto subtitles = make_recording_subtitles(
                        ctx.place, clone_recording_info(final_info),
                        ctx.chat_subtitles ? ctx.chat_subtitles() : ChatSubtitlesSetting{}, name);
                    co_await std::move(subtitles);
                } else {
                    log_error("{}: couldn't write the information file, so the parts stay for "
                              "the next start: {}",
                              name, written.error().full_text());
                }
            }
        }
    }

    // Kept apart because `final_info` is moved into the live record before the closing log lines
    // need its status.
    const RecordingStatus final_info_status = final_info.status;
    bool parts_kept = false;
    if (final_info.status != RecordingStatus::Done) {
        // Asks the disk and not the parts list, since a run without video may have removed the
        // folder above. For a finished recording the check is skipped and `parts_kept` stays
        // false.
        auto kept = [work = path_with_suffix(ctx.place.base_reach(), ".parts")] {
            return path_exists(work);
        };
        parts_kept = co_await blocking(std::move(kept));
    }
    // Has to come before the block below, which moves `final_info` away.
    if (final_info.status == RecordingStatus::Failed && ctx.tell_failure)
        ctx.tell_failure(final_info, parts_kept);
    // The result goes in and the passing fields (progress, waiting, notes, chat state) are cleared
    // in one step, before the view is built, so the page never gets a final status beside a
    // leftover converting note.
    ctx.record->with_record([&](LiveRecord& record) {
        record.info = std::move(final_info);
        record.convert_progress.reset();
        record.convert_wait.reset();
        record.buffer_reach_secs.reset();
        record.note.reset();
        record.chat_problem.reset();
        record.chat_connected.reset();
        if (ctx.recording_sink)
            ctx.recording_sink(build_recording_view(record, info_path, false));
    });
    // Finishing is over: a later start may rescue what a failed finish kept.
    if (ctx.work_lock)
        ctx.work_lock->release();
    if (final_info_status == RecordingStatus::Done)
        log_info("{}: done", name);
    else if (parts_kept)
        log_info("{}: finishing failed; the parts are kept", name);
    else
        log_info("{}: ended without a video", name);
}

} // namespace kavre
