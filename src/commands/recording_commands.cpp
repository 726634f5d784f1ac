// The recording commands: a pasted link, the start and stop of a recording, its chat switch,
// another try at finishing one whose finishing failed, its marks and the notes on them, and
// "Save the last N minutes".
// open_link and start_recording start recordings through the same door, the seams' start.

#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "commands/recording_actions.hpp"
#include "library/listing.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/marks.hpp"
#include "recorder/supervisor.hpp"

namespace kavre {

namespace {

// Built anew for each call, so it carries the seams as they are at that moment. The settings go in
// as a function, which lets open_link take its snapshot when it needs one.
OpenLinkContext open_link_context(const CommandDeps& deps)
{
    OpenLinkContext c;
    c.tools = deps.app.tools_dir();
    c.settings = [app = deps.app] { return app.settings_snapshot(); };
    c.jobs = deps.jobs;
    c.start_recording = deps.seams->start_from_link;
    c.run_clip = deps.seams->run_clip;
    c.runtime = deps.runtime;
    return c;
}

// The arguments open_link and start_recording have in common. An absent quality or saveChat is
// passed on as nullopt, which keeps "not given" apart from false.
struct LinkArgs {
    std::string url;
    std::optional<std::string> quality;
    std::optional<bool> save_chat;
};

Result<LinkArgs> read_link_args(const CallArgs& a)
{
    ArgReader in(a);
    LinkArgs out{in.text("url"), in.optional_text("quality"), in.optional_boolean("saveChat")};
    // The reads don't report failure one by one; the reader is asked once after them, and the
    // values must not be used before that.
    if (auto bad = in.take_failure())
        return std::move(*bad);
    return out;
}

// This coroutine and those below take their parameters by value: the frame then owns them across
// each co_await, when the handler that started it may have returned. The result of open_link is
// passed on as it is, failure included, because its text is already the JSON answer.
Task<Answer> run_open_link(OpenLinkContext context, CallArgs a)
{
    auto args = read_link_args(a);
    if (!args)
        co_return std::move(args).error();
    auto opened = open_link(std::move(context), std::move(args->url), std::move(args->quality),
                            args->save_chat);
    co_return co_await std::move(opened);
}

Task<Answer> run_start_recording(StartFromLink start_from_link, CallArgs a)
{
    auto args = read_link_args(a);
    if (!args)
        co_return std::move(args).error();
    auto start = start_from_link(std::move(args->url), std::move(args->quality), args->save_chat);
    Result<std::string> id = co_await std::move(start);
    if (!id)
        co_return std::move(id).error();
    // The start yields a bare id, which has to be quoted to be a JSON answer.
    co_return quoted_answer(*id);
}

Task<Answer> run_set_chat(Manager recordings, CallArgs a)
{
    ArgReader in(a);
    std::string id = in.text("id");
    const bool on = in.boolean("on");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    auto run = set_recording_chat(std::move(recordings), std::move(id), on);
    // The answer waits for the switch to end, so a failure there reaches the page instead of null.
    Status done = co_await std::move(run);
    if (!done)
        co_return std::move(done).error();
    co_return null_answer();
}

// "Try again" on a failed recording's card: answers once that finish has ended, done or failed
// (the card shows which); refused with the sentence the page shows.
Task<Answer> run_finish_again(Manager recordings, CallArgs a)
{
    ArgReader in(a);
    std::string id = in.text("id");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    // The closure owns a settings snapshot and its own copy of the id, so the lookup doesn't lean
    // on this frame's locals.
    auto find = [settings = recordings.app().settings_snapshot(), id] {
        return find_library_recording(settings, id);
    };
    std::optional<LibraryEntry> entry = co_await blocking(std::move(find));
    // The page may still show a card whose recording has since left the library, so a missing
    // entry gets a sentence of its own.
    if (!entry)
        co_return box_text_error("That recording is no longer in the library.");
    // The path comes from the library entry just found; the page supplies only an id.
    auto again = finish_recording_again(recordings, entry->info_path, real_clock());
    Status done = co_await std::move(again);
    if (!done)
        co_return std::move(done).error();
    co_return null_answer();
}

// A mark on a running recording: {"index", "video_secs"} of the mark made.
Task<Answer> run_mark_recording(Manager recordings, CallArgs a)
{
    ArgReader in(a);
    std::string id = in.text("id");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    // The time is read before the wait, so the mark is given the moment of the request and not the
    // moment the marking ends.
    auto marking = mark_running_recording(recordings, std::move(id), utc_now());
    Result<MadeMark> made = co_await std::move(marking);
    if (!made)
        co_return std::move(made).error();
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("index");
    w.uint(made->index);
    w.key("video_secs");
    w.number(made->video_secs);
    w.end_object();
    co_return out;
}

Task<Answer> run_note_mark(Manager recordings, CallArgs a)
{
    ArgReader in(a);
    std::string id = in.text("id");
    const double index = in.number("index");
    std::string note = in.text("note");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    // The index arrives as a double and must be proven a whole number in range before the cast,
    // which is undefined for values size_t can't hold. Writing !(index >= 0) also refuses NaN, the
    // floor test refuses 1.5, and the largest index let through is kMarkLimit - 1.
    if (!(index >= 0) || index != std::floor(index) || index >= double(kMarkLimit))
        co_return box_text_error("That mark is no longer there.");
    auto noting =
        note_recording_mark(recordings, recordings.app().settings_snapshot(), std::move(id),
                            static_cast<std::size_t>(index), std::move(note));
    Status noted = co_await std::move(noting);
    if (!noted)
        co_return std::move(noted).error();
    co_return null_answer();
}

} // namespace

// The handlers run after this function has returned, so they capture copies and not the deps
// reference. Copying the shared seams pointer, not the functions behind it, is what lets a later
// change to them be seen. Handlers given to add_task return a coroutine; those given to add return
// their answer directly.
void register_recording_commands(Router& router, const CommandDeps& deps)
{
    // The seams are read per call: the Core and tests install them after registration.
    router.add_task("open_link", [deps](CallArgs a) {
        return run_open_link(open_link_context(deps), std::move(a));
    });
    router.add_task("start_recording", [seams = deps.seams](CallArgs a) {
        return run_start_recording(seams->start_from_link, std::move(a));
    });
    // Every Stop the page sends is logged: one that finds nothing running says so.
    router.add("stop_recording", with_text("id", [m = deps.recordings](const std::string& id) {
                   // A handle can still be found after its recording has finished, so the finished
                   // flag is tested too. The branches differ only in what they log.
                   if (auto handle = m.find_recording(id);
                       handle && !handle->finished->load(std::memory_order_acquire)) {
                       // The name is copied out of the record, so the log call works on its own
                       // string.
                       const std::string name = handle->record->with_record(
                           [](const LiveRecord& r) { return r.info.channel_display; });
                       log_info("stop asked: {} ({}){}", name, id,
                                handle->stop.is_set() ? ", which is stopping already" : "");
                   } else {
                       log_info("stop asked: {}, which isn't recording", id);
                   }
                   // Asked for in both cases, and the page gets null either way.
                   m.request_recording_stop(id);
                   return null_answer();
               }));
    router.add_task("set_chat",
                    [m = deps.recordings](CallArgs a) { return run_set_chat(m, std::move(a)); });
    router.add_task("finish_again", [m = deps.recordings](CallArgs a) {
        return run_finish_again(m, std::move(a));
    });
    router.add_task("mark_recording", [m = deps.recordings](CallArgs a) {
        return run_mark_recording(m, std::move(a));
    });
    router.add_task("note_mark",
                    [m = deps.recordings](CallArgs a) { return run_note_mark(m, std::move(a)); });
    // "Save the last N minutes": N from the call, else the setting.
    router.add("save_last_minutes", [deps](const CallArgs& a) -> Answer {
        ArgReader in(a);
        std::string id = in.text("id");
        // Read as a number, not an integer, so that 2.5 reaches the check below and gets the
        // sentence about 1 to 60 minutes.
        auto minutes = in.optional<double>("minutes", [](json::Reader& r) { return r.number(); });
        if (auto bad = in.take_failure())
            return std::move(*bad);
        std::uint32_t asked = deps.app.settings_snapshot().last_minutes;
        if (minutes) {
            // The negated range test also catches NaN, and it comes before the cast to an unsigned
            // integer. A value taken from the setting skips this check but meets the range test in
            // save_last_minutes.
            if (!(*minutes >= kLastMinutesMin && *minutes <= kLastMinutesMax) ||
                *minutes != std::floor(*minutes))
                return box_text_error("Pick from 1 to 60 minutes to save");
            asked = static_cast<std::uint32_t>(*minutes);
        }
        // Assembled per call, like the context of open_link, so a cut_clock installed after
        // registration is used.
        LiveCutContext context{deps.runtime,    deps.app,          deps.jobs,
                               deps.recordings, deps.pending_file, deps.seams->cut_clock};
        auto cut = save_last_minutes(context, id, asked);
        if (!cut)
            return std::move(cut).error();
        return last_minutes_json(*cut);
    });
}

} // namespace kavre
