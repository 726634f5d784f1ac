#pragma once
// The page's commands by family, each registered from src/commands/ with what it reaches
// (`CommandDeps`), and the one list that registers them all.

#include "app/app_context.hpp"
#include "app/autostart.hpp"
#include "app/clock.hpp"
#include "app/file_scope.hpp"
#include "app/shell_port.hpp"
#include "commands/library_commands.hpp"
#include "commands/open_link.hpp"
#include "commands/router.hpp"
#include "cuts/clip_job.hpp"
#include "recorder/manager.hpp"
#include "watcher/watcher.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace kavre {

class ArchiveChecks;

// The replaceable pieces behind the commands: the desktop's opener, the start of a recording
// from a link (the Core installs link_recording_starter), the clip download and the clocks.
// Set before the first call; read at each call.
struct PageCommandSeams {
    os::Opener* opener = &os::desktop_opener();
    StartFromLink start_from_link;
    ClipTask run_clip = run_clip_job;
    // The clock of the waiting-cuts task that start() spawns; the real clock when null.
    const Clock* waiting_cuts_clock = nullptr;
    // The clock of live cuts (the wait for the latest chunk) and of plan_cut's archive cache;
    // the real clock when null.
    const Clock* cut_clock = nullptr;
};

// What the commands reach. Pointers and shared objects outlive the router.
struct CommandDeps {
    AppContext app;
    Manager recordings;
    Watcher watcher;
    // The one job list: the cut commands fill it, get_state reads it, clear_jobs empties it.
    std::shared_ptr<JobList> jobs{};
    Executor runtime{};
    ShellPort* shell = nullptr;
    AutostartService* autostart = nullptr;
    FileScope* scope = nullptr;
    std::shared_ptr<PickedFolders> picked{};
    std::shared_ptr<PageCommandSeams> seams{};
    // plan_cut's archive lookups, by recording id.
    std::shared_ptr<ArchiveChecks> archive_checks{};
    std::filesystem::path pending_file{};
    std::function<void()> start_auto_delete_pass{};
    std::function<void()> begin_quit{};
};

// open_link, start_recording, stop_recording, set_chat, finish_again, mark_recording, note_mark,
// save_last_minutes.
void register_recording_commands(Router& router, const CommandDeps& deps);
// fill_from_archive.
void register_fill_commands(Router& router, const CommandDeps& deps);
// cut_past, cut_recording, plan_cut, clear_jobs.
void register_cut_commands(Router& router, const CommandDeps& deps);
// recording_moments, save_moment_clip.
void register_moment_commands(Router& router, const CommandDeps& deps);
// add_channel, update_channel, remove_channel, check_now, site_status.
void register_channel_commands(Router& router, const CommandDeps& deps);
// save_folder, set_save_folder, forget_folder, preview_name, trash_recording, set_keep,
// play_recording, cancel_pending, cleanup_preview; reveal as a bridge call.
void register_library_commands(Router& router, const CommandDeps& deps);
// update_settings, set_start_with_computer, pick_folder.
void register_settings_commands(Router& router, const CommandDeps& deps);
// get_state, install_tools, frontend_log, quit_app.
void register_app_commands(Router& router, const CommandDeps& deps);

// Every page command: each family above.
void register_page_commands(Router& router, const CommandDeps& deps);

} // namespace kavre
