#pragma once
// The tray updater: every 2 s it compares what is recording, what is being saved, how many
// channels are watched and how many finishes failed unseen with what it last saw, and on a change
// hands the shell new texts and the right icon for the tray and tells whoever else shows those
// counts (the background notice).

#include "app/async.hpp"
#include "app/lifecycle.hpp"
#include "app/shell_port.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace kavre {

// The program's name wherever the tray shows it: the menu's "Open Kavre" and the tooltip.
inline constexpr std::string_view kTrayName = "Kavre";
inline constexpr std::chrono::seconds kTrayInterval{2};

// The texts and icon for the names of the recordings capturing (table order), the watched count,
// how many stopped recordings are still being saved ("Recording Foo; saving 1 recording") and how
// many recordings' finishes failed while the window was hidden ("2 recordings didn't finish").
// Only a capture counts as recording, as on the page's Home. The tooltip is the name, the status
// line once and what didn't finish: "Kavre · Recording Foo · 1 recording didn't finish".
[[nodiscard]] TrayView tray_view(const std::vector<std::string>& names, std::uint64_t watched,
                                 std::uint64_t saving = 0, std::uint64_t unfinished = 0);

// "Save the last 5 minutes", "Save the last minute".
[[nodiscard]] std::string last_minutes_text(std::uint32_t minutes);

// Remembers what the tray last showed. Any thread.
class TrayUpdater {
public:
    // `passed` runs after every pass, tray or no tray, so whatever else shows what runs (the
    // background notice) holds its own text against what runs now: a recording that starts and
    // ends between two passes changes nothing the tray showed, but a notice sent in between may
    // name it. `unfinished` answers how many finishes failed that the window hasn't shown
    // (Lifecycle::unfinished_unseen); none when absent.
    TrayUpdater(CoreHooks hooks, ShellPort& shell, std::function<void()> passed = {},
                std::function<std::size_t()> unfinished = {});
    // One pass: reads the recordings (running_recording_names: those capturing;
    // count_converting_recordings, where set: those being saved), the watch list and the failed
    // finishes unseen, and when anything changed gives the shell the new view and logs "tray:
    // {status}; watching {w}" and, while some didn't finish, "; {n} recording(s) didn't finish"
    // (where there is a tray); then runs `passed`. Returns whether it gave the tray a new view.
    bool pass();

private:
    // The tray's part of a pass: whether it gave the tray a new view.
    bool show_changes();

    CoreHooks hooks_;
    ShellPort* shell_;
    std::function<void()> passed_;
    std::function<std::size_t()> unfinished_count_;
    std::mutex mutex_; // guards the last_shown fields
    std::uint64_t running_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t watched_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t saving_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t unfinished_ = std::numeric_limits<std::uint64_t>::max();
    std::string names_;
    std::vector<TrayRecording> recordings_;
    std::uint32_t last_minutes_ = 0;
};

// Runs a pass every kTrayInterval until `stop` is set.
[[nodiscard]] Task<void> update_tray(std::shared_ptr<TrayUpdater> updater, Signal stop);

} // namespace kavre
