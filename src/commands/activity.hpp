#pragma once
// The Activity view's lines: what Kavre did and why over the last days, newest first, each
// linking to its recording's card where it has one.

#include "app/activity_events.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"
#include "commands/router.hpp"
#include "watcher/watchlist.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kavre {

struct CommandDeps;

// The days the Activity view looks back, and the most lines it shows.
inline constexpr int kActivityDays = 7;
inline constexpr std::size_t kActivityLines = 300;

// kind: "recording", "finished", "failed", "not_recorded", "cut", "clip", and those of the
// activity file ("tools", "tools_failed", "auto_delete", "cut_failed").
using ActivityLine = ActivityEvent;

// The lines of the last kActivityDays before `now`, newest first, at most kActivityLines: the
// library's recordings (started, finished, failed and why; a cut or clip as the one line of its
// saving), the broadcasts of the listed channels' histories that weren't recorded (and why), and
// the events of the activity file `events` (and its older one). Blocks.
[[nodiscard]] std::vector<ActivityLine> gather_activity(const Settings& settings,
                                                        const WatchList& list,
                                                        const std::filesystem::path& history_dir,
                                                        const std::filesystem::path& events,
                                                        UtcTime now);
// The compact JSON array of the lines: the "activity" command's answer.
[[nodiscard]] std::string activity_json(const std::vector<ActivityLine>& lines);

// record_channel, channel_history, activity.
void register_activity_commands(Router& router, const CommandDeps& deps);

} // namespace kavre
