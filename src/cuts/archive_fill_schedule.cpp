/*
 * Decides when a finished recording is filled from its site's archive, runs the fill and keeps its
 * result in the recording's information file. The schedule settles interrupted fills once, then on
 * each wake gathers due paths from this run's recordings and from the libraries, and hands them
 * one after another to fill_recording_now. That call reads the record, fills the video, passes the
 * outcome through record_fill_try and writes the record back, so the next try time on disk drives
 * the later rounds. A process-wide flag refuses a second fill while one runs.
 */
#include "cuts/archive_fill_schedule.hpp"

#include "app/app_context.hpp"
#include "app/desktop.hpp"
#include "app/files.hpp"
#include "app/log.hpp"
#include "cuts/archive_lookup.hpp"
#include "library/finishing_files.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/recording_place.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// One fill at a time, whoever asks.
std::atomic<bool>& fill_running()
{
    static std::atomic<bool> running{false};
    return running;
}

// Owns the flag for the length of a scope. A turn that found the flag already set must leave it
// alone when it ends, or it would free the flag under the fill that holds it; `held_` remembers
// which case this is.
class FillTurn {
public:
    // exchange sets the flag and gives its old value in one atomic step, so of two callers
    // arriving together exactly one sees false and holds the turn.
    FillTurn() : held_(!fill_running().exchange(true)) {}
    ~FillTurn()
    {
        if (held_)
            fill_running().store(false);
    }
    // A copy would clear the flag a second time, perhaps during someone else's turn.
    FillTurn(const FillTurn&) = delete;
    FillTurn& operator=(const FillTurn&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    bool held_;
};

// The address is asked for just to learn whether there is one: Twitch and Kick give one, any other
// platform text gives nullopt and so false.
bool fill_site(const RecordingInfo& info)
{
    return archive_list_address(recording_platform(info.platform), info.channel).has_value();
}

// The base of an information file's path: without its ".json".
fs::path fill_base_of(const fs::path& info_path)
{
    fs::path base = info_path;
    // Removes the last extension alone, so dots in the name before it stay: "a.b.json" gives
    // "a.b".
    base.replace_extension();
    return base;
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended. A failure ends in the log and not in an error, which lets the schedule go on to the
// next path.
Task<void> fill_one(Manager manager, fs::path info_path, UtcTime now)
{
    log_info("filling {} from the archive", info_path.string());
    auto run = fill_recording_now(manager.app().tools_dir(), info_path, now, FillProgress{});
    Result<FillOutcome> outcome = co_await std::move(run);
    if (!outcome) {
        log_warn("couldn't fill {} from the archive: {}", info_path.string(),
                 outcome.error().full_text());
        co_return;
    }
    // Also reached when the outcome is TryLater, Failed or Stopped: the fill brought no video
    // then, but the record's tries and sentences have changed.
    manager.app().desktop().emit("library-changed", "null");
}

} // namespace

void settle_cut_short_fills(const Settings& settings)
{
    std::vector<LibraryEntry> found;
    for (const fs::path& root : library_roots(settings))
        scan_recording_infos(root, 0, found);
    for (const LibraryEntry& entry : found) {
        const fs::path base = fill_base_of(entry.info_path);
        // No ".fill" entry beside the recording means there is no work to settle, which spares
        // opening the folder for it.
        if (finishing::entry_kind(path_with_suffix(base, ".fill")) == finishing::EntryKind::None)
            continue;
        auto save = open_save_folder(base);
        if (!save)
            continue;
        const RecordingPlace place(base, nullptr, *save);
        if (auto settled = settle_fill_work(place); !settled)
            log_warn("archive fill: couldn't settle the fill of {} cut short: {}",
                     display_path(base), settled.error().full_text());
    }
}

RecordingInfo record_fill_try(RecordingInfo info, const FillOutcome& outcome, UtcTime now)
{
    // Taken before the switch because the Filled case replaces `info` with the fill's own record.
    // A record that had 2 tries ends with 3 in every case but NothingToDo, which doesn't count the
    // try.
    const std::uint32_t tries = info.archive_fill.tries + 1;
    switch (outcome.result) {
    case FillResult::NothingToDo:
        info.archive_fill.next_try_at.reset();
        info.archive_fill.note.reset();
        // Spans filled earlier, or a reason for stopping, are worth keeping. With neither, the
        // whole part goes back to its defaults, the count of earlier tries included.
        if (info.archive_fill.spans.empty() && !info.archive_fill.stopped)
            info.archive_fill = ArchiveFill{};
        return info;
    case FillResult::Filled:
        info = outcome.info;
        info.archive_fill.tries = tries;
        info.archive_fill.next_try_at.reset();
        info.archive_fill.note.reset();
        info.archive_fill.stopped.reset();
        return info;
    case FillResult::TryLater:
    case FillResult::Failed:
        info.archive_fill.tries = tries;
        // The next time decides between two exclusive states: with one, the sentence is kept as
        // the note and `stopped` is cleared; without one, the note is cleared and the same
        // sentence goes into `stopped`.
        info.archive_fill.next_try_at = next_fill_try(tries, now);
        if (info.archive_fill.next_try_at) {
            info.archive_fill.note = outcome.sentence;
            info.archive_fill.stopped.reset();
        } else {
            info.archive_fill.note.reset();
            info.archive_fill.stopped = fill_stopped_sentence(outcome.sentence.value_or(""));
        }
        return info;
    case FillResult::Stopped:
        info.archive_fill.tries = tries;
        info.archive_fill.next_try_at.reset();
        info.archive_fill.note.reset();
        info.archive_fill.stopped = fill_stopped_sentence(outcome.sentence.value_or(""));
        return info;
    }
    return info;
}

bool fill_is_due(const RecordingInfo& info, UtcTime now, bool fresh)
{
    if (info.status != RecordingStatus::Done || !fill_site(info))
        return false;
    // A set time decides alone, whatever `fresh` says, and a time equal to `now` is already due.
    if (info.archive_fill.next_try_at)
        return *info.archive_fill.next_try_at <= now;
    // Without a set time, a library scan (`fresh` false) finds nothing due, so a recording enters
    // the schedule through its own run's task or through a try the user asked for.
    return fresh && info.archive_fill.empty() && !find_fill_holes(info).empty();
}

Task<Result<FillOutcome>> fill_recording_now(fs::path tools, fs::path info_path, UtcTime now,
                                             FillProgress progress)
{
    // Lives in the coroutine's frame, so the turn lasts across every co_await below and ends at
    // whichever co_return is reached. It is taken before the record is read, so no other fill
    // going through here can change the record between the read and the write.
    FillTurn turn;
    if (!turn.held())
        co_return box_text_error(
            "plain: Kavre is filling another recording from the archive. Try again when it's "
            "done.");
    // The save folder held from here on: the record is read and kept, and the video filled,
    // in the folder opened now, whatever is put at its name meanwhile.
    const fs::path base = fill_base_of(info_path);
    auto open = [base] { return open_save_folder(base); };
    Result<std::shared_ptr<const os::UniqueFd>> save = co_await blocking(std::move(open));
    if (!save)
        co_return box_sentence_error(fmt::format(
            "Kavre couldn't open the folder \"{}\" to fill the recording from the archive: {}.",
            display_path(base.parent_path()), os_error_text(save.error().os_code().value_or(EIO))));
    const RecordingPlace place(base, nullptr, *save);
    const fs::path info_at = info_path_for(place.base_reach());
    auto read = [info_at] { return read_recording_info(info_at); };
    Result<RecordingInfo> info = co_await blocking(std::move(read));
    if (!info)
        co_return std::move(info).error();
    // These checks use the record just read: a caller can come here without asking fill_is_due,
    // and that function doesn't look for holes when a next try is set. A refusal returns before
    // record_fill_try, so it isn't counted as a try.
    if (info->status != RecordingStatus::Done)
        co_return box_text_error(
            "plain: Only a finished recording can be filled from the archive.");
    if (!fill_site(*info))
        co_return box_text_error("plain: This site keeps no archive Kavre can fill from.");
    if (find_fill_holes(*info).empty())
        co_return box_text_error("plain: This recording has no hole the archive could fill.");

    FillRequest request;
    request.place = place;
    request.tools = std::move(tools);
    // A copy, because the record as read is needed again after the fill to count the try on.
    request.info = *info;
    request.progress = std::move(progress);
    FillOutcome outcome = co_await fill_from_archive(std::move(request));
    // `now` is the caller's time from before the fill, so the next try is reckoned from there and
    // not from the moment the fill ended.
    RecordingInfo kept = record_fill_try(std::move(*info), outcome, now);
    auto write = [info_at, kept] { return write_recording_info(info_at, kept); };
    if (Status written = co_await blocking(std::move(write)); !written)
        log_warn("archive fill: couldn't keep the try in {}: {}", info_path.string(),
                 written.error().full_text());
    outcome.info = std::move(kept);
    co_return outcome;
}

// `clock` is kept by reference across the sleeps and must outlive this task.
Task<void> run_archive_fill_schedule(Manager manager, const Clock& clock,
                                     std::chrono::steady_clock::duration every)
{
    // This run's recordings are each taken once from their tasks: later tries go by the record.
    std::vector<fs::path> taken;
    // A fill the last run's end cut short is settled first, whatever the Settings switch says.
    auto settle = [settings = manager.app().settings_snapshot()] {
        settle_cut_short_fills(settings);
    };
    co_await blocking(std::move(settle));
    for (;;) {
        // Sleeping at the top of the loop also keeps the `continue` below from spinning while the
        // switch is off.
        co_await clock.sleep_for(every);
        // Read anew each round, so a changed switch or library folder counts from the next round
        // without a restart.
        const Settings settings = manager.app().settings_snapshot();
        if (!settings.fill_from_archive)
            continue;
        const UtcTime now = clock.now();
        // The recordings of this run that just finished, as their tasks left them.
        std::vector<fs::path> due;
        for (const RecordingHandle& handle : manager.recording_handles()) {
            if (!handle.finished->load())
                continue;
            const bool fresh = handle.record->with_record(
                [now](const LiveRecord& record) { return fill_is_due(record.info, now, true); });
            // The fill writes its result to the file and not to the task's record, so without
            // `taken` the same recording could look fresh again every round.
            if (fresh && std::find(taken.begin(), taken.end(), handle.info_path) == taken.end()) {
                taken.push_back(handle.info_path);
                due.push_back(handle.info_path);
            }
        }
        // Every library recording whose next try is due, this run's or an earlier one's.
        auto scan = [settings, now] {
            std::vector<LibraryEntry> found;
            for (const fs::path& root : library_roots(settings))
                scan_recording_infos(root, 0, found);
            std::vector<fs::path> paths;
            for (const LibraryEntry& entry : found) {
                if (entry.info && fill_is_due(*entry.info, now, false))
                    paths.push_back(entry.info_path);
            }
            return paths;
        };
        std::vector<fs::path> listed = co_await blocking(std::move(scan));
        for (fs::path& path : listed) {
            // A path can come from both sources; this keeps it to one fill per round.
            if (std::find(due.begin(), due.end(), path) == due.end())
                due.push_back(std::move(path));
        }
        for (const fs::path& path : due) {
            // A fresh recording's record on the disk says the same as its task's.
            auto run = fill_one(manager, path, now);
            co_await std::move(run);
        }
    }
}

} // namespace kavre
