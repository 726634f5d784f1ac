/*
 * Adds marks to a recording and edits their notes. Each coroutine looks the recording up in the
 * manager first and treats it as running only while its finished flag is unset. A change to a
 * running one is made in its record inside with_record and then written out by the info saver. A
 * note for any other recording is a read, change and write of its information file in the library,
 * run through blocking.
 */
#include "recorder/marks.hpp"

#include "app/log.hpp"
#include "library/listing.hpp"
#include "library/recording_info.hpp"
#include "recorder/info_saver.hpp"
#include "recorder/recording_context.hpp"

#include <variant>

namespace kavre {

namespace {

constexpr std::string_view kMarkNotRunning = "That recording isn't running any more.";

// Whether the record is still capturing: a stopped one being saved takes no mark.
bool mark_capturing(const RecordingInfo& info)
{
    return is_active(info.status) && !info.record_ended_at;
}

} // namespace

Task<Result<MadeMark>> mark_running_recording(Manager manager, std::string id, UtcTime now)
{
    std::optional<RecordingHandle> handle = manager.find_recording(id);
    // The acquire load pairs with the release store in run_recording_task, which comes after the
    // finish sequence, so a set flag means the finish has ended.
    if (!handle || handle->finished->load(std::memory_order_acquire))
        co_return box_text_error(kMarkNotRunning);
    // Each path through the lambda below fills this, which is what allows the plain dereference
    // after it.
    std::optional<Result<MadeMark>> made;
    std::string name;
    handle->record->with_record([&](LiveRecord& record) {
        name = record.info.channel_display;
        if (!mark_capturing(record.info)) {
            made = Result<MadeMark>(box_text_error(kMarkNotRunning));
            return;
        }
        auto added = add_mark(record.info, now);
        if (!added) {
            made = Result<MadeMark>(std::move(added).error());
            return;
        }
        made = MadeMark{*added, record.info.marks[*added].video_secs};
    });
    if (!*made)
        co_return std::move(*made);
    log_info("{}: marked at {:.1f} s", name, (*made)->video_secs);
    auto saving = save_recording_info(save_target_of(*handle, manager.recording_sink()));
    co_await std::move(saving);
    co_return std::move(*made);
}

Task<Status> note_recording_mark(Manager manager, Settings settings, std::string id,
                                 std::size_t index, std::string note)
{
    std::optional<RecordingHandle> handle = manager.find_recording(id);
    // A recording whose flag is already set falls through to the library file, even if the manager
    // still lists it.
    if (handle && !handle->finished->load(std::memory_order_acquire)) {
        Status noted = handle->record->with_record(
            [&](LiveRecord& record) { return set_mark_note(record.info, index, note); });
        if (!noted)
            co_return noted;
        auto saving = save_recording_info(save_target_of(*handle, manager.recording_sink()));
        co_await std::move(saving);
        co_return Status{};
    }
    // Captures copies, not references, so the work holds its own data wherever it runs.
    auto rewrite = [settings = std::move(settings), id, index, note]() -> Status {
        auto entry = find_library_recording(settings, id);
        if (!entry)
            return box_text_error("That recording is no longer in the library.");
        auto info = read_recording_info(entry->info_path);
        if (!info)
            return std::move(info).error();
        // An unfinished status in the file means the finish hasn't written its final record yet,
        // so the note is refused instead of competing with that write.
        if (!is_finished(info->status))
            return box_text_error("That recording is being saved. Try again once it's done.");
        if (Status noted = set_mark_note(*info, index, note); !noted)
            return noted;
        return write_recording_info(entry->info_path, *info);
    };
    co_return co_await blocking(std::move(rewrite));
}

} // namespace kavre
