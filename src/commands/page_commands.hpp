#pragma once
// Registers the page's commands of the paste box, the state answer and the Library and
// Settings pages with the router, and the bridge's reveal call.

#include "app/clock.hpp"
#include "commands/library_commands.hpp"
#include "commands/open_link.hpp"
#include "commands/router.hpp"
#include "cuts/clip_job.hpp"
#include "recorder/manager.hpp"
#include "watcher/watcher.hpp"

#include <filesystem>
#include <memory>

namespace kavre {

// The replaceable pieces behind the commands: the desktop's opener, the recorder's start (the
// Core installs start_recording_from_link) and the clip download. Set before the first call.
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

struct PageCommandsSetup {
    Manager manager;
    Watcher watcher;
    FileScope* scope = nullptr;
    std::shared_ptr<PickedFolders> picked;
    std::shared_ptr<PageCommandSeams> seams;
    Executor runtime;
    std::filesystem::path pending_file;
};

// open_link, get_state, save_folder, set_save_folder, forget_folder, preview_name,
// trash_recording, set_keep, play_recording, cancel_pending and clear_jobs; reveal as a bridge
// call.
void register_page_commands(Router& router, const PageCommandsSetup& setup);

} // namespace kavre
