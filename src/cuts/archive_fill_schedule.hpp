#pragma once
// When the holes of finished recordings are filled from the site's archive (cuts/archive_fill.hpp):
// once a recording of this run is done, then again on a bounded schedule while the archive
// isn't there yet or doesn't reach the holes, also after a restart (the record keeps the next
// try), and when the user asks ("Fill from the archive" on a finished card). One fill runs at a
// time. What each try ended with is kept in the record's `archive_fill`.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "cuts/archive_fill.hpp"
#include "recorder/manager.hpp"

#include <chrono>
#include <filesystem>

namespace kavre {

// How often the schedule looks for a fill that is due.
inline constexpr std::chrono::seconds kFillScheduleEvery{60};

// The record after one try that ended with `outcome`: the try counted; the next one set while
// the schedule runs and the archive may still come (the last try's sentence kept as its note),
// or why it stopped. A fill that filled carries its own record; one with nothing to do leaves
// no trace of the schedule.
[[nodiscard]] RecordingInfo record_fill_try(RecordingInfo info, const FillOutcome& outcome,
                                            UtcTime now);

// Whether `info` is a finished recording the schedule should try now: done, a site with
// archives, its next try due; or, with `fresh`, a recording of this run that has holes and no
// fill yet.
[[nodiscard]] bool fill_is_due(const RecordingInfo& info, UtcTime now, bool fresh);

// One fill of the recording whose information file is `info_path`, its outcome kept in the
// record. The save folder is opened first and held: the record is read and kept, and the video
// filled, in that folder, whatever is put at its name meanwhile. Refused with a sentence while
// another fill runs, when the save folder can't be opened (the record then left as it was), or
// when the recording isn't a finished one with holes. `progress` may be empty.
[[nodiscard]] Task<Result<FillOutcome>> fill_recording_now(std::filesystem::path tools,
                                                           std::filesystem::path info_path,
                                                           UtcTime now, FillProgress progress);

// The fills a kill cut short in the libraries of `settings` settled (settle_fill_work), as the
// schedule does once at its start. Blocks.
void settle_cut_short_fills(const Settings& settings);

// The schedule: every `every`, the recordings of this run that just finished and every library
// recording whose next try is due, one at a time, while the Settings switch is on. Runs for the
// program's life.
[[nodiscard]] Task<void> run_archive_fill_schedule(Manager manager, const Clock& clock,
                                                   std::chrono::steady_clock::duration every);

} // namespace kavre
