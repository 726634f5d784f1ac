#pragma once
// Auto-delete: which finished recordings the age and size rules would move to the Trash (the
// selection, also the settings page's preview), the pass that moves them, and the background
// task that runs a pass and tells the page and the user.

#include "app/async.hpp"
#include "app/desktop.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The reasons of a CleanupItem.
inline constexpr std::string_view kCleanupReasonAge = "age";
inline constexpr std::string_view kCleanupReasonSpace = "space";

// One recording the rules select. `bytes` is what its existing family files take on disk
// (work folder included), not the recorded `size_bytes`.
struct CleanupItem {
    std::string id;
    std::string title;
    std::string channel_display;
    UtcTime record_started_at{};
    std::uint64_t bytes = 0;
    std::string reason;

    bool operator==(const CleanupItem&) const = default;
};

// The selected recordings (age selections in listing order, then space selections oldest
// first), their bytes, and the whole library's bytes and number of recordings.
struct CleanupPreview {
    std::vector<CleanupItem> items;
    std::uint64_t bytes = 0;
    std::uint64_t library_bytes = 0;
    std::uint64_t library_count = 0;

    bool operator==(const CleanupPreview&) const = default;
};

// The compact JSON answer of cleanup_preview, keys in record order.
[[nodiscard]] std::string cleanup_preview_json(const CleanupPreview& preview);

// What `rules` would move at `now` from the library of `settings`; `enabled` is not looked at.
// Eligible are "done" and "failed" recordings not kept, not among `running_ids` and whose
// work-folder lock nobody holds (a finish runs or is about to; one that can't be taken counts
// as held). The age rule takes those started strictly before now - max_age_days; the space rule
// then takes the oldest of the rest while everything not taken by age exceeds max_total_gb ×
// 10^9 bytes. Fails only when max_age_days reaches back before the earliest representable time.
// Blocks; reads only.
[[nodiscard]] Result<CleanupPreview> select_auto_delete(const Settings& settings,
                                                        const AutoDelete& rules,
                                                        std::span<const std::string> running_ids,
                                                        UtcTime now);

struct AutoDeleteOutcome {
    std::uint64_t moved = 0; // recordings moved to the Trash
    std::uint64_t bytes = 0; // their bytes as the selection measured them

    bool operator==(const AutoDeleteOutcome&) const = default;
};

// One pass with the stored rules (nothing when they are not enabled): selects, then for each
// item takes its work-folder lock, reads its information file again and moves it unless the
// lock is held, it is gone, is now kept or running, or can't be moved (a warning
// "auto-delete: ..."), pruning the folders it leaves empty. The lock is held while it moves.
// Logs a summary when it moved anything. Blocks.
[[nodiscard]] AutoDeleteOutcome
run_auto_delete(const Settings& settings, std::span<const std::string> running_ids, UtcTime now);

// "Moved 1 old recording (1.5 GB) to the Trash."
[[nodiscard]] std::string auto_delete_notification_body(const AutoDeleteOutcome& outcome);

// The body of the cleanup_preview command: the selection on the blocking pool at the current
// time, with the rules as the page sent them (not normalised).
[[nodiscard]] Task<Result<CleanupPreview>> cleanup_preview(Settings settings, AutoDelete rules,
                                                           std::vector<std::string> running_ids);

// What an auto-delete pass uses of the application. The store and the desktop outlive the task.
struct AutoDeleteContext {
    const SettingsStore* settings = nullptr;
    Desktop* desktop = nullptr;
    // The ids of the recordings still running, asked once when the pass starts.
    std::function<std::vector<std::string>()> running_ids;
};

// Runs one pass on the blocking pool with a snapshot of the settings; when it moved anything,
// emits library-changed and shows the "Auto-delete" notification (when notifications are on).
// A pass that doesn't complete (cancelled) ends quietly.
[[nodiscard]] Task<void> auto_delete_task(AutoDeleteContext context);

} // namespace kavre
