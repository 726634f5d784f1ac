#pragma once
// The waiting-cuts task: every 600 s it looks at the cuts in pending-cuts.json, and each whose
// video the site has published is saved as a past-broadcast cut and dropped from the list.
// Entries older than seven days whose video can't be checked, or whose cut fails, are given
// up. The file is changed only through remove_pending_cut; its lock is never held across a
// probe or a cut.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "cuts/pending.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

namespace kavre {

inline constexpr std::chrono::seconds kWaitingCutsInterval{600};
inline constexpr std::int64_t kWaitingCutMaxAgeSecs = 604'800; // seven days

struct WaitingCuts {
    std::filesystem::path tools;
    std::filesystem::path pending_file;
    std::function<Settings()> settings;
    std::shared_ptr<JobList> jobs;
    std::function<void()> library_changed;
    const Clock* clock = nullptr; // the real clock when null
};

// What one pass did, for the tests and the benchmark.
struct WaitingCutsPass {
    bool ran = false; // entries were found and the tools were ready
    std::size_t saved = 0;
    std::size_t kept = 0;
    std::size_t given_up = 0;
};

// One pass over the list (steps after the sleep).
[[nodiscard]] Task<WaitingCutsPass> run_waiting_cuts_pass(WaitingCuts context);

// The task: sleep 600 s, one pass, and again, for the life of the program.
[[nodiscard]] Task<void> retry_waiting_cuts(WaitingCuts context);

} // namespace kavre
