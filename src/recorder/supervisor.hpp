#pragma once
// Start-up work after setup: the rescue of recordings a crash or a full disk left unfinished
// (beside everything else), the first launch's "--record" and "--page", the timed tasks, then the
// watch loop. Also the start of a second launch's "--record" link and the user's "Try again".

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/http.hpp"
#include "app/time.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/manager.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kavre {

// What the supervisor starts that belongs to other parts of the program. Empty functions do
// nothing (the watch loop then isn't run).
struct SupervisorHooks {
    std::function<void()> start_auto_delete_pass;
    std::function<Task<void>()> retry_waiting_cuts;
    // The schedule that fills finished recordings' holes from the site's archive, on `clock`.
    std::function<Task<void>(const Clock& clock)> run_archive_fills;
    // Awaited before the rescue, in the rescue's task: removes what an earlier run's cuts left
    // beside the recordings.
    std::function<Task<void>()> before_rescue;
    std::function<Task<void>(HttpClient client)> run_watch_loop;
    // The start of a "--record" link; without it the link is refused.
    StartFromLink start_from_link;
    const Clock* clock = nullptr; // the real clock when null
};

inline constexpr std::string_view kRescueEndReason = "app closed unexpectedly";

// Try again's refusal once the orderly quit has begun.
inline constexpr std::string_view kQuittingFinishRefusal =
    "Kavre is quitting, so it won't start this now. Choose Try again after Kavre starts again.";

// The supervisor's steps: starts the rescue in a task of its own (the cut leftovers' sweep, the
// rescue, its library-changed, then the hourly task), so that no rescue, however long, holds up
// the rest; then the "--record" start, the "--page" wait, the waiting cuts and the watch loop, in
// that order. Returns only when the watch loop does (never in the program). `args` is the
// command line, program path first.
[[nodiscard]] Task<void> run_startup_supervisor(Manager manager, std::vector<std::string> args,
                                                SupervisorHooks hooks);

// Finishes every recording of the library roots left active, or failed with its work folder kept
// (for want of space at every start, otherwise once), one at a time, each a finish run the quit
// waits for; once the quit has begun it starts no other (they wait for the next start). Answers
// how many it finished. Removes the work folder a kill left beside a recording whose record says
// "done". Information files written at or after `run_started` belong to this run and are left
// alone, as is any recording whose task runs in this run. Those still waiting for space are told
// by one notification while the window is hidden.
[[nodiscard]] Task<std::size_t> rescue_unfinished_recordings(Manager manager, UtcTime run_started,
                                                             const Clock& clock);

// The user's "Try again" on a recording whose finishing failed (also one waiting for space), in
// the run where it failed or a later one: the start-up rescue's road under the work folder's
// lock, its progress and end shown on the card; a finish run the quit waits for (and reports
// when it fails). Refused with a sentence for the page once the quit has begun
// (kQuittingFinishRefusal), while its task still records or finishes, while another finish holds
// the lock, when the lock can't be taken (a work folder that is a link), when it isn't failed or
// its parts are gone; otherwise ok, however the finish ends.
[[nodiscard]] Task<Status> finish_recording_again(Manager manager, std::filesystem::path info_path,
                                                  const Clock& clock);

// How often the retry of finishes a time limit ended looks whether captures still run.
inline constexpr std::chrono::seconds kTimedOutRetryEvery{15};

// Tries again, once each, the finishes of this run's recordings that a time limit ended
// ("finish_timed_out": a step made no progress, the machine stuck or too busy) once no capture
// runs beside them, looking every `every`; through finish_recording_again, so the quit waits for
// such a try and none starts once it has begun. Runs for the program's life.
[[nodiscard]] Task<void> retry_timed_out_finishes(Manager manager, const Clock& clock,
                                                  std::chrono::steady_clock::duration every);

// A second launch's "--record" link: started with chat when any argument is "--chat"; a
// failure is logged as a warning.
[[nodiscard]] Task<void> record_from_command_line(StartFromLink start, std::string link,
                                                  std::vector<std::string> args);

// Starts an auto-delete pass now and every hour after.
[[nodiscard]] Task<void> run_hourly_tasks(std::function<void()> start_auto_delete_pass,
                                          const Clock& clock);

// The argument after the first exact `name`, when there is one.
[[nodiscard]] std::optional<std::string> switch_value(const std::vector<std::string>& args,
                                                      std::string_view name);

} // namespace kavre
