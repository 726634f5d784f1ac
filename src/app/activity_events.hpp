#pragma once
// The activity file, activity.jsonl in the data folder: what Kavre did that leaves no record of
// its own (tools installed or updated, auto-delete passes, cuts and clips that failed, clips
// saved beside a recording), for the Activity view.
//
// One JSON object a line, each line in one write to a file opened with O_APPEND, after a line
// feed when the file's last byte isn't one, so a kill loses at most the line being written and a
// cut line stays one bad line that reading skips. Lines are written as the log writes its own
// (small, not flushed to disk), from any thread. The file is bounded: once it reaches
// kActivityFileBytes it is renamed to activity.old.jsonl, replacing the older one, so the two
// never hold more than twice that.

#include "app/error.hpp"
#include "app/time.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The size at which the activity file is set aside as the older one.
inline constexpr std::uint64_t kActivityFileBytes = 128 * 1024;

// One thing Kavre did, as the Activity view shows it.
struct ActivityEvent {
    UtcTime at{};
    std::string kind;      // "finished", "failed", "tools", "auto_delete", "cut_failed", ...
    std::string text;      // "Finished recording Name"
    std::string detail;    // the broadcast's title, or why it failed; empty for none
    std::string recording; // the card it links to; empty for none

    bool operator==(const ActivityEvent&) const = default;
};

// data_dir()/activity.jsonl
[[nodiscard]] std::filesystem::path activity_file();
// The older file beside `file`: "activity.old.jsonl".
[[nodiscard]] std::filesystem::path older_activity_file(const std::filesystem::path& file);

// One event as its line, line feed included; empty detail and recording are left out.
[[nodiscard]] std::string activity_event_line(const ActivityEvent& e);
// The line's event, or nullopt for a broken line (cut, not JSON, no kind or time). Pure.
[[nodiscard]] std::optional<ActivityEvent> parse_activity_event(std::string_view line);

// Appends `line`, which ends in a line feed, to `file` (the program's own, made when missing):
// a line a kill cut short before it stays one bad line, as this one starts on a line of its
// own. `flush` waits for the disk. The care of every append-only file of lines. Blocks.
[[nodiscard]] Status append_whole_line(const std::filesystem::path& file, std::string line,
                                       bool flush);
// Appends the event to `file` (creating it and its folder), first setting the file aside as the
// older one when it has reached kActivityFileBytes. Blocks briefly.
[[nodiscard]] Status append_activity_event(const std::filesystem::path& file,
                                           const ActivityEvent& e);
// The events of the older file, then of `file`, in the order written; broken lines are skipped
// and missing or unreadable files have none. Blocks.
[[nodiscard]] std::vector<ActivityEvent> read_activity_events(const std::filesystem::path& file);

// Appends the event to activity_file(); a failure is logged and dropped, as the Activity view
// never holds up what it tells. Any thread; writes as the log does.
void note_activity(const ActivityEvent& e);
// As note_activity, on the blocking pool, one event after another in the order given: for a
// caller on an event-loop thread, which never waits on the disk. Any thread; never waits.
void note_activity_later(ActivityEvent e);

} // namespace kavre
