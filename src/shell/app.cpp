#include "shell/shell.hpp"

#include "app/async.hpp"
#include "app/autostart.hpp"
#include "app/data_folder_lock.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/process.hpp"
#include "commands/core.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/theme_portal.hpp"
#include "shell/x11_errors.hpp"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

namespace {

constexpr const char* kApplicationId = "app.kavre.recorder";

// Everything the program holds for its run; torn down in reverse after the loop ends.
struct Program {
    GtkApplication* app = nullptr;
    os::LockFile data_lock;            // the data folder's, for the whole run
    bool refused = false;              // another copy runs with this data folder
    std::unique_ptr<Runtime> runtime;  // the core's tasks
    std::unique_ptr<Runtime> commands; // the serial command thread
    std::unique_ptr<XdgAutostart> autostart;
    std::unique_ptr<GtkShell> shell;
    std::unique_ptr<Core> core;
    // Why WebKit's sandbox can't run here, or nullopt when it can: checked on the blocking pool
    // from the program's start, while GTK starts and the core is set up.
    std::future<std::optional<std::string>> sandbox_failure;
};

// WebKit starts the page's web process through this bubblewrap with these namespaces and
// mounts. Where bubblewrap can't make them (no unprivileged user namespaces, a container that
// forbids mounting /proc), WebKit ends the whole program as soon as the web process fails to
// report in: the page then runs without the sandbox instead.
std::optional<std::string> web_sandbox_failure()
{
    Command probe("/usr/bin/bwrap", {"--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev",
                                     "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                     "--unshare-net", "--die-with-parent", "/bin/true"});
    auto ran = run_output_blocking(std::move(probe), std::chrono::seconds(5));
    if (ran && ran->status.success())
        return std::nullopt;
    std::string why = ran ? ran->err.substr(0, ran->err.find('\n')) : ran.error().full_text();
    if (why.empty())
        why = ran->status.describe();
    return why;
}

gboolean on_quit_signal(gpointer data)
{
    auto* program = static_cast<Program*>(data);
    log_info("quit requested by the system");
    program->core->lifecycle().begin_quit(QuitOrigin::System);
    return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* app, gpointer data)
{
    auto* p = static_cast<Program*>(data);
    // Only the copy that runs takes the lock: a second launch that hands its command line over
    // never gets here. A refused copy ends before its core starts.
    DataFolderClaim claim = claim_data_folder(data_dir());
    if (claim.in_use) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kDataFolderInUse.size()),
                     kDataFolderInUse.data());
        p->refused = true;
        return;
    }
    if (claim.failure)
        log_warn("couldn't lock the data folder: {}", claim.failure->full_text());
    p->data_lock = std::move(claim.lock);
    // The event loop runs until the program itself ends it: closing the window never does.
    g_application_hold(app);
    // The windows' X11 class is the application id, as Wayland's app id is, and the desktop
    // entry's StartupWMClass; the program name (and WebKit's default folders) stay "kavre".
    // Set here, after GTK's start-up set its own default and before any window exists.
    gdk_set_program_class(kApplicationId);
    tolerate_gone_windows();
    follow_desktop_color_scheme();
    p->runtime = std::make_unique<Runtime>(2);
    p->commands = std::make_unique<Runtime>(1);
    p->autostart = std::make_unique<XdgAutostart>(XdgAutostart::from_environment());
    p->shell = std::make_unique<GtkShell>(p->app);
    // The core is set up on the blocking pool while WebKit starts for the window. Neither is
    // reached from outside before the loop runs, and the core is whole before the loop runs.
    std::packaged_task<std::unique_ptr<Core>()> setup([p] {
        return std::make_unique<Core>(CorePorts{*p->shell, *p->shell, *p->autostart},
                                      p->runtime->executor(), p->commands->executor());
    });
    std::future<std::unique_ptr<Core>> core = setup.get_future();
    asio::post(blocking_pool(), std::move(setup));
    const std::optional<std::string> no_sandbox = p->sandbox_failure.get();
    p->shell->build_window(p->commands->executor(), !no_sandbox);
    p->core = core.get();
    // Said here, after the core's start line.
    if (no_sandbox)
        log_warn("the page runs without WebKit's sandbox: bubblewrap can't start it ({})",
                 *no_sandbox);
    p->shell->build_tray(*p->core);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, on_quit_signal, p);
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data)
{
    auto* p = static_cast<Program*>(data);
    if (p->refused)
        return 1; // the application isn't held: the loop ends with this code
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (g_application_command_line_get_is_remote(line)) {
        p->core->lifecycle().on_second_instance(args);
    } else {
        p->core->start(args);
        // Behind the window's showing: starting the page's web process (and its sandbox)
        // takes a while, and the window needs none of it to appear.
        p->shell->load_page();
    }
    return 0;
}

// A test copy's application id, of its own data folder: a second launch of a test copy on the
// same folder hands its command line to the running one as the installed program's does, while
// copies of other folders (and the installed program) run beside it. The data folder exists at
// this point, so that both launches name it the same way.
std::string test_copy_application_id()
{
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(data_dir(), ec);
    if (ec)
        folder = std::filesystem::absolute(data_dir(), ec).lexically_normal();
    char* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
    std::string id = std::string(kApplicationId) + ".test_" + std::string(sum, 16);
    g_free(sum);
    return id;
}

// The session bus, or nullptr without one: there is then no way to find a running copy, and the
// program runs without the guard and says so. The caller holds the connection for the run, so
// that the application's registration uses it rather than connecting again.
GDBusConnection* session_bus()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log_warn("no session bus ({}); running without the single-instance guard",
                 error != nullptr ? error->message : "unknown");
        if (error != nullptr)
            g_error_free(error);
    }
    return bus;
}

} // namespace

int run_shell(int argc, char** argv)
{
    // A test copy keeps the caches of WebKit and the libraries below it (Mesa, fontconfig, the
    // sandbox's run-time files without XDG_RUNTIME_DIR) in its data folder. Set before any
    // thread starts and before GLib reads it.
    std::string application_id = kApplicationId;
    if (is_test_copy()) {
        const std::filesystem::path cache = data_dir() / "webkit" / "cache";
        std::error_code ec;
        std::filesystem::create_directories(cache, ec); // Mesa makes only its own folder
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        application_id = test_copy_application_id();
    }
    // WebKit's system memory monitor wakes every 5 s in the program's own process and reads
    // /proc/meminfo and /proc/zoneinfo unbuffered, hundreds of reads each time: most of what the
    // program costs while it records hidden. It only passes the system's pressure on to the
    // page's web process, which watches its own memory anyway (new_web_context). A user's own
    // setting of it stands.
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    prepare_child_processes();
    Program program;
    // The sandbox probe runs on the blocking pool from here on, while GTK starts and the core is
    // set up. A copy that hands its command line to a running one never reads its answer.
    std::packaged_task<std::optional<std::string>()> sandbox_check(web_sandbox_failure);
    program.sandbox_failure = sandbox_check.get_future();
    asio::post(blocking_pool(), std::move(sandbox_check));
    int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without a bus the data folder's lock is the last guard: a second copy on a folder in use
    // ends at start-up.
    GDBusConnection* bus = session_bus();
    if (bus == nullptr)
        flags |= G_APPLICATION_NON_UNIQUE;
    program.app =
        gtk_application_new(application_id.c_str(), static_cast<GApplicationFlags>(flags));
    g_signal_connect(program.app, "startup", G_CALLBACK(on_startup), &program);
    g_signal_connect(program.app, "command-line", G_CALLBACK(on_command_line), &program);
    const int status = g_application_run(G_APPLICATION(program.app), argc, argv);

    const bool ran_here = program.core != nullptr;
    const int code = ran_here ? program.shell->exit_code() : status;
    // The core's threads stop first: nothing may reach the shell once it is gone.
    if (program.runtime)
        program.runtime->stop();
    if (program.commands)
        program.commands->stop();
    program.core.reset();
    program.shell.reset();
    g_object_unref(program.app);
    if (bus != nullptr)
        g_object_unref(bus);
    return code;
}

} // namespace kavre
