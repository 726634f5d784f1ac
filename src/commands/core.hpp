#pragma once
// The program's core as the shell sees it: setup builds the context (settings, tools folder,
// desktop), the Manager, the Watcher, the job list, the lifecycle rules, the page's file access
// and the command router, then starts the tray updater and shows the window. Knows nothing of
// GTK: the shell hands in its ports.

#include "app/app_context.hpp"
#include "app/async.hpp"
#include "app/autostart.hpp"
#include "app/desktop.hpp"
#include "app/file_scope.hpp"
#include "app/lifecycle.hpp"
#include "app/shell_port.hpp"
#include "app/tray.hpp"
#include "commands/page_commands.hpp"
#include "commands/router.hpp"
#include "recorder/manager.hpp"
#include "watcher/watcher.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kavre {

class ArchiveChecks;
class JobList;

struct CorePorts {
    Desktop& desktop;
    ShellPort& shell;
    AutostartService& autostart;
};

// One per process. Built before the shell's loop runs (on any thread: the shell builds it on the
// blocking pool while its window is made) and started on the shell's thread.
class Core {
public:
    // Setup up to the Watcher: logs the start line, loads the settings, creates the save
    // folder, opens the library roots to the page, reads the autostart state into the running
    // settings, builds the Manager and the Watcher, and registers the commands. Blocks briefly
    // on the settings and watch-list files.
    Core(CorePorts ports, Executor runtime, Executor command_thread);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The rest of setup, after the shell made its tray: starts the tray updater and shows the
    // window unless `args` (program path first) hold "--hidden".
    void start(const std::vector<std::string>& args);

    [[nodiscard]] const AppContext& app() const { return app_; }
    [[nodiscard]] const Manager& manager() const { return manager_; }
    [[nodiscard]] const std::shared_ptr<JobList>& jobs() const { return jobs_; }
    [[nodiscard]] const Watcher& watcher() const { return watcher_; }
    [[nodiscard]] Lifecycle& lifecycle() { return lifecycle_; }
    [[nodiscard]] const Router& router() const { return router_; }
    [[nodiscard]] const FileScope& file_scope() const { return file_scope_; }
    // Replaces the page's file-access roots with the library roots of `s`.
    void sync_file_scope(const Settings& s);
    // Starts one auto-delete pass on the run time and returns at once.
    void start_auto_delete_pass();
    // The opener, the start of a recording from a link, the clip download and the clocks of
    // the page's commands.
    [[nodiscard]] PageCommandSeams& seams() { return *seams_; }

private:
    void register_commands();
    [[nodiscard]] CoreHooks hooks() const;

    CorePorts ports_;
    Executor runtime_;
    AppContext app_;
    FileScope file_scope_;
    Manager manager_;
    Watcher watcher_;
    // The one job list: the cut commands and the waiting cuts fill it, get_state reads it.
    std::shared_ptr<JobList> jobs_;
    Lifecycle lifecycle_;
    Router router_;
    Executor command_thread_;
    std::shared_ptr<TrayUpdater> tray_;
    std::shared_ptr<PickedFolders> picked_ = std::make_shared<PickedFolders>();
    std::shared_ptr<PageCommandSeams> seams_ = std::make_shared<PageCommandSeams>();
    SignalSender stop_;
};

// The start line: "Kavre 0.3.0-beta.1 started (pid 4242)".
[[nodiscard]] std::string start_line(long pid);

} // namespace kavre
