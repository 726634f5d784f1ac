/*
 * Keeps the table of this run's recordings, the finish runs under way and the sets of streams to
 * remember, all in one State that copies of a Manager share; that is why const methods can change
 * it. A recording enters through an insert, is looked up or stopped by id, and stays in the table
 * after its finished flag is set. quit_sweep closes the table, after which insert_new_recording
 * and begin_finish_run refuse. Checks and the changes that depend on them are made under one hold
 * of the table lock.
 */
#include "recorder/manager.hpp"

#include <set>
#include <utility>

namespace kavre {

struct Manager::State {
    explicit State(AppContext context) : app(std::move(context)) {}

    AppContext app;
    RecordingSink sink;

    // Guards `table`, `closed` and `finish_runs` together, so that closing and listing what is
    // under way are one step.
    mutable std::mutex table_mutex;
    // Insertion order is the table's order: the tray lists recordings as they started.
    std::vector<std::pair<std::string, RecordingHandle>> table;
    bool closed = false;                // the quit sweep ran: no new recordings or finish runs
    std::vector<FinishRun> finish_runs; // under way, in the order they began

    mutable std::mutex seams_mutex;
    std::shared_ptr<const RecorderSeams> seams;

    // Taken last, under the table's and a record's lock in request_recording_stop, so take neither
    // of those while holding it.
    mutable std::mutex sets_mutex;
    std::set<StreamIdentity> user_stopped;
    std::set<StreamIdentity> kept_failing;
    std::vector<std::filesystem::path> timed_out_finishes; // under sets_mutex
};

namespace {

bool running(const RecordingHandle& h)
{
    // Reads only the atomic flag, so it needs no record lock. A recording that is still finishing
    // counts as running.
    return !h.finished->load(std::memory_order_acquire);
}

// The caller holds the table lock.
bool channel_running_locked(const std::vector<std::pair<std::string, RecordingHandle>>& table,
                            std::string_view platform, std::string_view login,
                            std::string_view stopping_id = {})
{
    for (const auto& entry : table) {
        if (!running(entry.second))
            continue;
        // A split's first recording makes way for its second; it stops once the second holds
        // its first segment.
        if (!stopping_id.empty() && entry.first == stopping_id)
            continue;
        // Locks one record at a time, inside the table lock the caller holds.
        if (entry.second.record->with_record([&](const LiveRecord& r) {
                return r.info.platform == platform && r.info.channel == login;
            }))
            return true;
    }
    return false;
}

} // namespace

Manager::Manager(AppContext app) : state_(std::make_shared<State>(std::move(app)))
{
    state_->sink = desktop_recording_sink(state_->app.desktop());
}

const AppContext& Manager::app() const
{
    return state_->app;
}
const RecordingSink& Manager::recording_sink() const
{
    return state_->sink;
}

std::vector<RecordingHandle> Manager::recording_handles() const
{
    std::lock_guard lock(state_->table_mutex);
    std::vector<RecordingHandle> out;
    // Handles are copied out so that the caller can lock records or wait without holding the
    // table.
    out.reserve(state_->table.size());
    for (const auto& entry : state_->table)
        out.push_back(entry.second);
    return out;
}

void Manager::insert_recording(std::string id, RecordingHandle handle) const
{
    std::lock_guard lock(state_->table_mutex);
    for (auto& [key, value] : state_->table) {
        if (key == id) {
            // A known id keeps its place in the order; only its handle is replaced.
            value = std::move(handle);
            return;
        }
    }
    state_->table.emplace_back(std::move(id), std::move(handle));
}

std::optional<std::string> Manager::insert_new_recording(std::string id, RecordingHandle handle,
                                                         std::string_view platform,
                                                         std::string_view login,
                                                         std::string_view display,
                                                         std::string_view split_from) const
{
    std::lock_guard lock(state_->table_mutex);
    if (state_->closed)
        return std::string(kQuittingRefusal);
    // The check and the insert share the lock, so of two starts for the same channel at the same
    // moment only one gets in.
    if (channel_running_locked(state_->table, platform, login, split_from))
        return "Already recording " + std::string(display);
    state_->table.emplace_back(std::move(id), std::move(handle));
    return std::nullopt;
}

bool Manager::accepts_new_recordings() const
{
    std::lock_guard lock(state_->table_mutex);
    // A true answer can be out of date as soon as the lock is released; insert_new_recording makes
    // the binding check itself.
    return !state_->closed;
}

void Manager::set_recorder_seams(std::shared_ptr<const RecorderSeams> seams) const
{
    std::lock_guard lock(state_->seams_mutex);
    state_->seams = std::move(seams);
}

std::shared_ptr<const RecorderSeams> Manager::recorder_seams() const
{
    std::lock_guard lock(state_->seams_mutex);
    // The caller gets shared ownership, so a set in use stays alive if another replaces it.
    return state_->seams;
}

std::optional<RecordingHandle> Manager::find_recording(std::string_view id) const
{
    std::lock_guard lock(state_->table_mutex);
    for (const auto& [key, value] : state_->table)
        if (key == id)
            return value;
    return std::nullopt;
}

bool Manager::is_running(std::string_view id) const
{
    std::lock_guard lock(state_->table_mutex);
    for (const auto& [key, value] : state_->table)
        if (key == id)
            return running(value);
    return false;
}

void Manager::publish_recording(std::string_view id) const
{
    std::lock_guard lock(state_->table_mutex);
    for (const auto& entry : state_->table) {
        if (entry.first != id)
            continue;
        const auto& value = entry.second; // captured below, so not a structured binding
        value.record->with_record([&](const LiveRecord& r) {
            // The sink runs with the table and the record locked, so it must not call back into
            // the Manager: these mutexes are not recursive.
            state_->sink(build_recording_view(r, value.info_path, true));
        });
        return;
    }
}

std::size_t Manager::count_running_recordings() const
{
    std::lock_guard lock(state_->table_mutex);
    std::size_t n = 0;
    for (const auto& entry : state_->table)
        n += running(entry.second) ? 1 : 0;
    return n;
}

std::vector<std::string> Manager::running_recording_ids() const
{
    std::lock_guard lock(state_->table_mutex);
    std::vector<std::string> ids;
    for (const auto& [key, value] : state_->table)
        if (running(value))
            ids.push_back(key);
    return ids;
}

std::vector<std::string> Manager::running_recording_names() const
{
    std::lock_guard lock(state_->table_mutex);
    std::vector<std::string> names;
    for (const auto& entry : state_->table) {
        if (!running(entry.second))
            continue;
        names.push_back(entry.second.record->with_record(
            [](const LiveRecord& r) { return r.info.channel_display; }));
    }
    return names;
}

bool Manager::is_channel_recording(std::string_view platform, std::string_view login,
                                   std::string_view split_from) const
{
    std::lock_guard lock(state_->table_mutex);
    // Only a snapshot, as with accepts_new_recordings; a start must still go through
    // insert_new_recording.
    return channel_running_locked(state_->table, platform, login, split_from);
}

void Manager::request_recording_stop(std::string_view id) const
{
    std::lock_guard lock(state_->table_mutex);
    for (const auto& [key, value] : state_->table) {
        if (key != id)
            continue;
        value.record->with_record([&](const LiveRecord& r) {
            // A recording without a stream id is stopped but not remembered, as there is nothing
            // to tell its stream from the channel's next one.
            if (r.info.stream_id) {
                std::lock_guard sets(state_->sets_mutex);
                // Remembered before the signal below fires, so a task woken by it already finds
                // was_stopped_by_user true. The stream id is part of the key, so a later stream of
                // the same channel with another id is not affected.
                state_->user_stopped.insert({r.info.platform, r.info.channel, *r.info.stream_id});
            }
        });
        value.stop.set();
        return;
    }
}

std::vector<FinishWait> Manager::quit_sweep() const
{
    std::lock_guard lock(state_->table_mutex);
    // Set under the same lock as the collection below: a recording or finish run either entered
    // earlier and is in `waits`, or is refused.
    state_->closed = true;
    std::vector<FinishWait> waits;
    for (const auto& entry : state_->table) {
        if (!running(entry.second))
            continue;
        // Only the recordings are told to stop; finish runs have no stop signal and are just
        // waited for.
        entry.second.stop.set();
        waits.push_back({entry.second.finished, entry.second.finished_signal});
    }
    for (const FinishRun& run : state_->finish_runs)
        waits.push_back(
            {run.finished, run.finished_signal, [report = run.unfinished] { return *report; }});
    return waits;
}

std::optional<FinishRun> Manager::begin_finish_run() const
{
    std::lock_guard lock(state_->table_mutex);
    if (state_->closed)
        return std::nullopt;
    state_->finish_runs.emplace_back();
    // The returned copy shares its flag, signal and report with the listed one, so a sweep that
    // copies the entry sees this run end.
    return state_->finish_runs.back();
}

void Manager::end_finish_run(const FinishRun& run) const
{
    {
        std::lock_guard lock(state_->table_mutex);
        // Compares the shared pointers, not the flags' values: two runs that both hold false are
        // still told apart.
        std::erase_if(state_->finish_runs,
                      [&run](const FinishRun& r) { return r.finished == run.finished; });
    }
    // The release store makes a report filled before it visible to whoever reads true with an
    // acquire load. The flag comes before the signal, so a woken waiter finds it set.
    run.finished->store(true, std::memory_order_release);
    run.finished_signal.set();
}

std::size_t Manager::count_finish_runs() const
{
    std::lock_guard lock(state_->table_mutex);
    return state_->finish_runs.size();
}

bool Manager::was_stopped_by_user(const StreamIdentity& id) const
{
    std::lock_guard lock(state_->sets_mutex);
    return state_->user_stopped.contains(id);
}

bool Manager::kept_failing(const StreamIdentity& id) const
{
    std::lock_guard lock(state_->sets_mutex);
    return state_->kept_failing.contains(id);
}

void Manager::add_kept_failing(StreamIdentity id) const
{
    std::lock_guard lock(state_->sets_mutex);
    state_->kept_failing.insert(std::move(id));
}

void Manager::note_timed_out_finish(std::filesystem::path info_path) const
{
    std::lock_guard lock(state_->sets_mutex);
    // A path noted twice is listed twice, as this is a plain list and not a set.
    state_->timed_out_finishes.push_back(std::move(info_path));
}

std::vector<std::filesystem::path> Manager::take_timed_out_finishes() const
{
    std::lock_guard lock(state_->sets_mutex);
    // Empties the list in the same step, so each noted path is handed to one caller only.
    return std::exchange(state_->timed_out_finishes, {});
}

} // namespace kavre
