// The cut commands: a past broadcast's cut, a running recording's cut and its plan, and the
// job list's sweep. Every job lands in the one job list the program set up.

#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "cuts/cut_plan.hpp"
#include "cuts/jobs.hpp"
#include "cuts/live_cut.hpp"
#include "cuts/past_cut.hpp"

namespace kavre {

namespace {

// Every argument comes by value because the coroutine can suspend while the plan is made, after
// the handler that started it has returned. Only `clock` is a bare pointer, so what it points to
// must outlive the task.
Task<Answer> run_plan_cut(AppContext app, Manager recordings, std::shared_ptr<ArchiveChecks> checks,
                          const Clock* clock, CallArgs a)
{
    auto span = read_id_span(a);
    if (!span)
        co_return std::move(span).error();
    auto plan = plan_cut(std::move(app), std::move(recordings), std::move(checks), clock,
                         std::move(span->id), span->start, span->end);
    Result<CutPlan> planned = co_await std::move(plan);
    if (!planned)
        co_return std::move(planned).error();
    co_return cut_plan_json(*planned);
}

// Lets a handler answer a new cut in one step: the id becomes a JSON string, a failure passes on
// unchanged as the command's rejection.
Answer quoted_or_failure(Result<std::string> id)
{
    if (!id)
        return std::move(id).error();
    return quoted_answer(*id);
}

} // namespace

// The handlers copy what they need out of `deps`, so the reference needs to live only as long as
// this call.
void register_cut_commands(Router& router, const CommandDeps& deps)
{
    router.add("cut_past", [deps](const CallArgs& a) -> Answer {
        auto req = a.required<PastCut>("req", read_past_cut);
        if (!req)
            return std::move(req).error();
        return quoted_or_failure(cut_past(deps.runtime, deps.jobs, deps.app.tools_dir(),
                                          deps.app.settings_snapshot(), std::move(req).value()));
    });
    router.add("cut_recording", [deps](const CallArgs& a) -> Answer {
        ArgReader in(a);
        std::string id = in.text("id");
        LiveCut req = in.required<LiveCut>("req", read_live_cut);
        // One check covers both reads above, so neither `id` nor `req` may be used before it.
        if (auto bad = in.take_failure())
            return std::move(*bad);
        // `cut_clock` is read through `seams` on each call, so a clock put there after
        // registration still counts for the next cut.
        LiveCutContext context{deps.runtime,    deps.app,          deps.jobs,
                               deps.recordings, deps.pending_file, deps.seams->cut_clock};
        return quoted_or_failure(cut_recording(context, id, std::move(req)));
    });
    router.add_task("plan_cut", [deps](CallArgs a) {
        return run_plan_cut(deps.app, deps.recordings, deps.archive_checks, deps.seams->cut_clock,
                            std::move(a));
    });
    router.add("clear_jobs", [jobs = deps.jobs](const CallArgs&) -> Answer {
        clear_jobs(*jobs);
        return null_answer();
    });
}

} // namespace kavre
