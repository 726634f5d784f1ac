// The go-live commands: the "Record" of a go-live notice, a channel's last broadcasts for its
// Watch list row, and the Activity view's last days of what Kavre did and why, read from what it
// already writes (the recordings' records, the go-live histories and the activity file).

#include "commands/activity.hpp"

#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"
#include "library/listing.hpp"
#include "watcher/go_live_history.hpp"
#include "watcher/watch_loop.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The broadcasts a row shows.
constexpr std::size_t kRowBroadcasts = 10;

// Keys and values are written in pairs, so a new field needs its key directly before its value.
// The three lists are written even when empty, which gives the page an array for them in any case.
void write_go_live_broadcast(json::Writer& w, const GoLiveBroadcast& b)
{
    w.begin_object();
    w.key("stream_id");
    w.string(b.stream_id);
    w.key("went_live");
    w.time(b.went_live);
    w.key("last_seen");
    w.time(b.last_seen);
    w.key("ended");
    w.boolean(b.ended);
    w.key("titles");
    w.begin_array();
    for (const auto& t : b.titles)
        w.string(t);
    w.end_array();
    w.key("categories");
    w.begin_array();
    for (const auto& c : b.categories)
        w.string(c);
    w.end_array();
    w.key("recordings");
    w.begin_array();
    for (const auto& id : b.recordings)
        w.string(id);
    w.end_array();
    w.key("not_recorded");
    w.optional_string(b.not_recorded);
    w.key("gap");
    w.boolean(b.gap);
    w.end_object();
}

// Both arguments are read before the one failure check, so no path is built from a bad argument.
// The file is then read through `blocking`, and a failed read becomes the command's error.
Task<Answer> run_channel_history(CallArgs a)
{
    ArgReader in(a);
    std::string platform = in.text("platform");
    std::string login = in.text("login");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    // The path is worked out here and stored in the closure, so the read doesn't refer back to
    // `platform` or `login`.
    auto read = [file = go_live_history_path(go_live_history_dir(), platform, login)] {
        return read_go_live_history(file);
    };
    auto broadcasts = co_await blocking(std::move(read));
    if (!broadcasts)
        co_return std::move(broadcasts).error();
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_array();
    std::size_t n = 0;
    // Walks from the back, so the last entry of the history comes first in the answer. With 14
    // broadcasts, indexes 13 down to 4 are written; with 3, all of them.
    for (auto it = broadcasts->rbegin(); it != broadcasts->rend() && n < kRowBroadcasts; ++it, ++n)
        write_go_live_broadcast(w, *it);
    w.end_array();
    co_return out;
}

// `watcher` and `a` are taken by value, so the coroutine's frame owns them while it waits for the
// recording to start.
Task<Answer> run_record_channel(Watcher watcher, CallArgs a)
{
    ArgReader in(a);
    std::string platform = in.text("platform");
    std::string login = in.text("login");
    if (auto bad = in.take_failure())
        co_return std::move(*bad);
    auto record = record_live_channel(watcher, std::move(platform), std::move(login));
    Result<std::string> id = co_await std::move(record);
    if (!id)
        co_return std::move(id).error();
    co_return quoted_answer(*id);
}

// The display names of the listed channels by their history file's name.
std::vector<std::pair<std::string, Channel>> channels_by_history_file(const WatchList& list)
{
    std::vector<std::pair<std::string, Channel>> out;
    // The directory is left empty here because gather_activity puts its own `history_dir` in front
    // of the name.
    for (const auto& c : list.channels)
        out.emplace_back(go_live_history_path({}, c.platform, c.login).string(), c);
    return out;
}

// The one line of a cut's or clip's record, by the trigger its job gave it; nullopt for a
// recording's.
std::optional<std::string> saved_cut_text(std::string_view trigger, const std::string& who)
{
    // A nullopt also tells gather_activity to go on to the started, finished and failed lines, so
    // a new trigger that should have one line must be added here.
    if (trigger == "cut")
        return "Saved a cut of " + who;
    if (trigger == "clip")
        return "Saved a clip of " + who;
    if (trigger == "kept")
        return "Kept the rewind buffer of " + who;
    return std::nullopt;
}

} // namespace

// Gathers from three sources in turn (library, channel histories, activity file), dropping what is
// too old as it goes, and then sorts and shortens the whole list once.
std::vector<ActivityLine> gather_activity(const Settings& settings, const WatchList& list,
                                          const fs::path& history_dir, const fs::path& events,
                                          UtcTime now)
{
    // Seven days is 168 hours back from `now`. The tests below use this as an inclusive limit: a
    // time equal to `since` still counts.
    const UtcTime since = now - std::chrono::hours(24 * kActivityDays);
    std::vector<ActivityLine> out;
    for (const LibraryEntry& e : list_library(settings)) {
        const RecordingInfo& r = *e.info;
        const std::string who = r.channel_display.empty() ? r.channel : r.channel_display;
        if (auto saved = saved_cut_text(r.trigger, who)) {
            // The kind is "clip" for a clip and "cut" for the other two triggers, so a kept rewind
            // buffer is listed as a cut.
            if (r.record_started_at >= since)
                out.push_back({r.record_started_at, r.trigger == "clip" ? "clip" : "cut",
                               std::move(*saved), r.title, r.id});
            // Outside the age test on purpose: an old cut must not fall through and be listed as a
            // recording.
            continue;
        }
        // Start and end are tested separately, so one recording can give two lines, or one:
        // started eight days ago and finished six days ago, it gives just the finished line.
        if (r.record_started_at >= since)
            out.push_back(
                {r.record_started_at, "recording", "Started recording " + who, r.title, r.id});
        if (r.status == RecordingStatus::Done && r.record_ended_at && *r.record_ended_at >= since)
            out.push_back(
                {*r.record_ended_at, "finished", "Finished recording " + who, r.title, r.id});
        // The failure time falls back to the end time. With neither there is nothing to sort by,
        // and the recording gets no failed line.
        const std::optional<UtcTime> failed = r.failed_at ? r.failed_at : r.record_ended_at;
        if (r.status == RecordingStatus::Failed && failed && *failed >= since)
            out.push_back({*failed, "failed", "Recording " + who + " failed",
                           r.failure.value_or(r.error.value_or("")), r.id});
    }
    // A history that can't be read is passed over, so one bad file doesn't cost the view its other
    // lines.
    for (const auto& [file, channel] : channels_by_history_file(list)) {
        auto broadcasts = read_go_live_history(history_dir / file);
        if (!broadcasts)
            continue;
        for (const GoLiveBroadcast& b : *broadcasts) {
            // Age goes by `last_seen`, while the line carries `went_live`. A broadcast that began
            // eight days ago and was last seen six days ago is therefore listed, under its start
            // time.
            if (b.last_seen < since || !b.recordings.empty() || !b.not_recorded)
                continue;
            out.push_back({b.went_live,
                           "not_recorded",
                           channel.display_name + " was live and not recorded: " + *b.not_recorded,
                           b.titles.empty() ? std::string() : b.titles.back(),
                           {}});
        }
    }
    // ActivityLine is another name for ActivityEvent, so the events move over unchanged, with the
    // kind they were stored with.
    for (ActivityEvent& e : read_activity_events(events))
        if (e.at >= since)
            out.push_back(std::move(e));
    // Stable, so lines with the same time keep the order they were gathered in: library,
    // histories, activity file.
    std::stable_sort(out.begin(), out.end(),
                     [](const ActivityLine& a, const ActivityLine& b) { return a.at > b.at; });
    // Must follow the sort, so that the oldest lines are the ones dropped: of 320 lines, the last
    // 20 go.
    if (out.size() > kActivityLines)
        out.resize(kActivityLines);
    return out;
}

std::string activity_json(const std::vector<ActivityLine>& lines)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& l : lines) {
        w.begin_object();
        w.key("at");
        w.time(l.at);
        w.key("kind");
        w.string(l.kind);
        w.key("text");
        w.string(l.text);
        w.key("detail");
        w.string(l.detail);
        w.key("recording");
        // An empty id means the line has no recording to link to, as with the "not_recorded"
        // lines; the page gets null for it.
        if (l.recording.empty())
            w.null();
        else
            w.string(l.recording);
        w.end_object();
    }
    w.end_array();
    return out;
}

void register_activity_commands(Router& router, const CommandDeps& deps)
{
    router.add_task("record_channel", [watcher = deps.watcher](CallArgs a) {
        return run_record_channel(watcher, std::move(a));
    });
    router.add_task("channel_history",
                    [](CallArgs a) { return run_channel_history(std::move(a)); });
    router.add_task("activity", [app = deps.app, watcher = deps.watcher](CallArgs) -> Task<Answer> {
        // Settings and watch list are copied before the work is handed over, so it doesn't touch
        // `app` or `watcher`. These captures belong to the closure, not the coroutine's frame, and
        // aren't used after the wait.
        auto gather = [settings = app.settings_snapshot(), list = watcher.list()] {
            return activity_json(gather_activity(settings, list, go_live_history_dir(),
                                                 activity_file(), real_clock().now()));
        };
        co_return co_await blocking(std::move(gather));
    });
}

} // namespace kavre
