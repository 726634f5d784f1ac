// The hot-moment commands: a recording's moments and a clip saved from one.

#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "moments/moments.hpp"

namespace kavre {

namespace {

// Checks the id before any work starts, then passes the moments task's answer or failure on
// unchanged.
Task<Answer> run_recording_moments(AppContext app, CallArgs a)
{
    auto id = a.text("id");
    if (!id)
        co_return std::move(id).error();
    co_return co_await recording_moments(app.settings_snapshot(), std::move(id).value());
}

Task<Answer> run_save_moment_clip(AppContext app, CallArgs a)
{
    auto span = read_id_span(a);
    if (!span)
        co_return std::move(span).error();
    // Settings and tools folder are read once as the save begins, so a later change in the
    // settings doesn't reach a clip already under way.
    co_return co_await save_moment_clip(app.settings_snapshot(), app.tools_dir(),
                                        std::move(span->id), span->start, span->end);
}

} // namespace

// Each handler keeps its own copy of the app context and hands a copy to every task, which may
// outlive the call.
void register_moment_commands(Router& router, const CommandDeps& deps)
{
    router.add_task("recording_moments", [app = deps.app](CallArgs a) {
        return run_recording_moments(app, std::move(a));
    });
    router.add_task("save_moment_clip", [app = deps.app](CallArgs a) {
        return run_save_moment_clip(app, std::move(a));
    });
}

} // namespace kavre
