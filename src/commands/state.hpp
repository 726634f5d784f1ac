#pragma once
// The state answer: everything the page shows, gathered in one call (get_state).

#include "app/app_context.hpp"
#include "app/desktop.hpp"
#include "app/error.hpp"
#include "recorder/manager.hpp"
#include "recorder/recording_view.hpp"
#include "watcher/watcher.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kavre {

class JobList;
struct Settings;

// The recordings of the answer, newest first by record_started_at (stable: table entries
// before library entries). A table entry whose task still runs is shown from its live record;
// one whose task has ended is shown as its information file is now (the listing's copy, else a
// fresh read), inactive, and left out when the file is gone. Library recordings that the table
// doesn't hold follow. Blocks on the file system.
[[nodiscard]] std::vector<RecordingView> state_recordings(const Manager& manager,
                                                          const Settings& settings);

// The AppState object, compact, keys in the page's order; paths that aren't valid UTF-8 are
// written with U+FFFD. `desktop` follows "os" (desktop_facts_json). Blocks on the file system
// (tools, library, pending cuts); fails only when the settings can't be written.
[[nodiscard]] Result<std::string> get_state(const AppContext& app, const Manager& recordings,
                                            const Watcher& watcher, const JobList& jobs,
                                            const std::filesystem::path& pending_file,
                                            const DesktopFacts& desktop);

} // namespace kavre
