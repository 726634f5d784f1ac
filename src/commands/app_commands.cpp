// The program's own commands: the state answer, the tools install, the page's log lines and
// the quit.

#include "app/json_writer.hpp"
#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/state.hpp"
#include "cuts/jobs.hpp"
#include "tools/installer.hpp"

namespace kavre {

namespace {

// Joins the installer to the rest of the program through callbacks. The recordings and watcher
// handles are copied into theirs, but the sink keeps a plain pointer to the desktop, which must
// outlive the install.
InstallToolsContext install_context(const CommandDeps& deps)
{
    InstallToolsContext context;
    context.tools = deps.app.tools_dir();
    context.sink = [desktop = &deps.app.desktop()](const ToolsProgress& progress) {
        std::string payload;
        json::Writer w(payload, json::Writer::Style::Compact);
        write_tools_progress(w, progress);
        desktop->emit("tools-progress", std::move(payload));
    };
    context.running_recordings = [m = deps.recordings] { return m.count_running_recordings(); };
    context.wake_watcher = [w = deps.watcher] { w.wake(); };
    return context;
}

// A bad `update` argument ends the command before anything is installed; a missing one counts as
// false. The context is owned by this coroutine until it is moved into the installer.
Task<Answer> run_install_tools(InstallToolsContext context, CallArgs args)
{
    auto update = args.optional<bool>("update", [](json::Reader& r) { return r.boolean(); });
    if (!update)
        co_return std::move(update).error();
    auto run = install_tools(update->value_or(false), std::move(context));
    Status done = co_await std::move(run);
    if (!done)
        co_return std::move(done).error();
    co_return null_answer();
}

} // namespace

// The handlers capture copies, since `deps` is just a reference here and they run later.
void register_app_commands(Router& router, const CommandDeps& deps)
{
    router.add("get_state", [deps](const CallArgs&) -> Answer {
        // Without a shell the tray counts as not shown; the null test must stay first.
        const DesktopFacts desktop{deps.shell != nullptr && deps.shell->tray_shown(),
                                   deps.app.desktop().notification_server()};
        return get_state(deps.app, deps.recordings, deps.watcher, *deps.jobs, deps.pending_file,
                         desktop);
    });
    // A new context is built for each call, so two installs don't share one.
    router.add_task("install_tools", [deps](CallArgs a) {
        return run_install_tools(install_context(deps), std::move(a));
    });
    // The call inside is to the free function of the same name, and is reached when both texts
    // were read.
    router.add("frontend_log", [](const CallArgs& a) -> Answer {
        ArgReader in(a);
        const std::string level = in.text("level");
        const std::string message = in.text("message");
        if (auto bad = in.take_failure())
            return std::move(*bad);
        frontend_log(level, message);
        return null_answer();
    });
    // `quit` runs before the answer is made, so it has to return for the page to get one.
    router.add("quit_app", [quit = deps.begin_quit](const CallArgs&) -> Answer {
        quit();
        return null_answer();
    });
}

} // namespace kavre
