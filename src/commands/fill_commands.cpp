// "Fill from the archive" on a finished recording's card: one fill of its holes from the site's
// archive now, its steps shown on the card as "archive-fill" events, and its end as the
// library's change. Answers the card's sentence of how it ended.

#include "app/desktop.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "cuts/archive_fill_schedule.hpp"
#include "library/listing.hpp"

namespace kavre {

namespace {

// {"id":…,"step":…,"progress":…}; without a step once the fill has ended.
std::string fill_event_payload(std::string_view id, std::optional<std::string_view> step,
                               double progress)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("id");
    w.string(id);
    if (step) {
        w.key("step");
        w.string(*step);
        w.key("progress");
        w.number(progress);
    }
    w.end_object();
    return out;
}

Task<Answer> run_fill_from_archive(AppContext app, CallArgs a)
{
    ArgReader in(a);
    std::string id = in.text("id");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    auto find = [settings = app.settings_snapshot(), id] {
        return find_library_recording(settings, id);
    };
    std::optional<LibraryEntry> entry = co_await blocking(std::move(find));
    if (!entry)
        co_return box_text_error("That recording is no longer in the library.");
    log_info("fill from the archive asked: {}", entry->info_path.string());
    FillProgress progress = [app, id](std::string_view step, double fraction) {
        app.desktop().emit("archive-fill", fill_event_payload(id, step, fraction));
    };
    auto run = fill_recording_now(app.tools_dir(), entry->info_path, utc_now(), progress);
    Result<FillOutcome> outcome = co_await std::move(run);
    app.desktop().emit("archive-fill", fill_event_payload(id, std::nullopt, 1));
    app.desktop().emit("library-changed", "null");
    if (!outcome)
        co_return std::move(outcome).error();
    const std::string said =
        outcome->result == FillResult::Filled
            ? outcome->sentence.value_or("")
            : outcome->info.archive_fill.stopped.value_or(
                  outcome->info.archive_fill.note.value_or(outcome->sentence.value_or("")));
    co_return quoted_answer(said);
}

} // namespace

void register_fill_commands(Router& router, const CommandDeps& deps)
{
    router.add_task("fill_from_archive", [app = deps.app](CallArgs a) {
        return run_fill_from_archive(app, std::move(a));
    });
}

} // namespace kavre
