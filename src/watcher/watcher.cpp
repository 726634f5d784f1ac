/*
 * Keeps the watcher's state behind a handle whose copies all point to the same object. The list,
 * the statuses and the seams have a mutex each; callers get copies or pass a callback that runs
 * under the lock. For the page, the list, the statuses and the running recordings are joined into
 * views, which can be written as JSON or passed to the sink. Saving and publishing work from
 * copies, so neither the file write nor the sink runs under the list or status lock.
 */
#include "watcher/watcher.hpp"

#include "app/files.hpp"
#include "app/log.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace kavre {

namespace fs = std::filesystem;

// `app`, `mgr`, `list_path` and the two sinks are set in the constructor and not replaced
// afterwards, which is why they are read without a lock. Each of the first three mutexes guards
// the member declared right after it.
struct Watcher::State {
    AppContext app;
    Manager mgr;
    fs::path list_path;
    WatchlistSink on_watchlist;
    LiveNoticeSink on_live_notice;
    WakeSignal wake;

    mutable std::mutex list_mutex;
    WatchList list;

    mutable std::mutex status_mutex;
    StatusMap statuses;

    mutable std::mutex seams_mutex;
    std::shared_ptr<const WatchSeams> seams;

    // Held across a whole save, so a later copy never lands before an earlier one.
    std::mutex save_mutex;

    State(AppContext a, Manager m, fs::path p, WatchList l, WatchlistSink w, LiveNoticeSink n)
        : app(std::move(a)), mgr(std::move(m)), list_path(std::move(p)), on_watchlist(std::move(w)),
          on_live_notice(std::move(n)), list(std::move(l))
    {
    }
};

void write_channel_view(json::Writer& w, const ChannelView& v)
{
    const ChannelStatus& s = v.status;
    w.begin_object();
    write_channel_members(w, v.channel);
    w.key("live");
    // Null stands for a channel whose live state isn't known yet, as opposed to false for offline.
    if (s.live)
        w.boolean(*s.live);
    else
        w.null();
    w.key("title");
    w.optional_string(s.title);
    w.key("category");
    w.optional_string(s.category);
    w.key("stream_started_at");
    w.optional_time(s.stream_started_at);
    w.key("stream_id");
    w.optional_string(s.stream_id);
    w.key("last_checked");
    w.optional_time(s.last_checked);
    w.key("problem");
    w.optional_string(s.problem);
    w.key("note");
    w.optional_string(s.note);
    w.key("recording");
    w.boolean(v.recording);
    w.key("recording_key");
    w.optional_string(s.recording_key);
    w.end_object();
}

std::string channel_views_json(const std::vector<ChannelView>& views)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_array();
    for (const auto& v : views)
        write_channel_view(w, v);
    w.end_array();
    return out;
}

std::string channel_key(std::string_view platform, std::string_view login)
{
    std::string key(platform);
    key += ':';
    key += login;
    return key;
}

RunningChannels running_channels(const Manager& mgr)
{
    RunningChannels out;
    for (const auto& h : mgr.recording_handles()) {
        // A finished recording can still have a handle; without this test its channel would go on
        // showing as recording.
        if (h.finished->load(std::memory_order_acquire))
            continue;
        h.record->with_record(
            [&](const LiveRecord& r) { out.insert(channel_key(r.info.platform, r.info.channel)); });
    }
    return out;
}

Watcher::Watcher(AppContext app, Manager mgr, fs::path list_path, WatchList list,
                 WatchlistSink on_watchlist, LiveNoticeSink on_live_notice)
    : state_(std::make_shared<State>(std::move(app), std::move(mgr), std::move(list_path),
                                     std::move(list), std::move(on_watchlist),
                                     std::move(on_live_notice)))
{
}

const AppContext& Watcher::app() const
{
    return state_->app;
}
const Manager& Watcher::manager() const
{
    return state_->mgr;
}
const fs::path& Watcher::list_path() const
{
    return state_->list_path;
}

WatchList Watcher::list() const
{
    std::lock_guard lock(state_->list_mutex);
    return state_->list;
}

std::size_t Watcher::channel_count() const
{
    std::lock_guard lock(state_->list_mutex);
    return state_->list.channels.size();
}

std::optional<std::uint32_t> Watcher::buffer_minutes_for(std::string_view platform,
                                                         std::string_view login) const
{
    std::lock_guard lock(state_->list_mutex);
    for (const Channel& c : state_->list.channels)
        if (c.platform == platform && c.login == login)
            return c.buffer_minutes;
    return std::nullopt;
}

void Watcher::change_list(const std::function<void(WatchList&)>& change) const
{
    std::lock_guard lock(state_->list_mutex);
    // The mutex isn't recursive: a callback that calls list() or another method taking the same
    // lock would deadlock.
    change(state_->list);
}

std::optional<ChannelStatus> Watcher::status(const std::string& key) const
{
    std::lock_guard lock(state_->status_mutex);
    auto it = state_->statuses.find(key);
    if (it == state_->statuses.end())
        return std::nullopt;
    return it->second;
}

void Watcher::change_status(const std::string& key,
                            const std::function<void(ChannelStatus&)>& change) const
{
    std::lock_guard lock(state_->status_mutex);
    // An unknown key gets a new empty status here, so callers need not create one first.
    change(state_->statuses[key]);
}

void Watcher::remove_status(const std::string& key) const
{
    std::lock_guard lock(state_->status_mutex);
    state_->statuses.erase(key);
}

void Watcher::read_statuses(const std::function<void(const StatusMap&)>& read) const
{
    std::lock_guard lock(state_->status_mutex);
    read(state_->statuses);
}

void Watcher::remove_statuses_of_login(std::string_view login) const
{
    std::lock_guard lock(state_->status_mutex);
    std::erase_if(state_->statuses, [&](const auto& entry) {
        const std::string& key = entry.first;
        // For login `bob`, `kick:bob` goes: 8 - 3 - 1 = 4 is the index of its colon. `kick:jimbob`
        // also ends in `bob`, but index 7 holds `m`, so it stays. The size test comes first to
        // keep the subtraction from wrapping below zero.
        return key.size() > login.size() && key.ends_with(login) &&
               key[key.size() - login.size() - 1] == ':';
    });
}

std::vector<ChannelView> Watcher::channel_views() const
{
    // list() has released the list lock by the time the status lock is taken below.
    std::vector<Channel> channels = list().channels;
    std::vector<ChannelView> views;
    views.reserve(channels.size());
    std::string key;
    std::lock_guard lock(state_->status_mutex);
    // Taken once under the status lock (statuses, then the table, then each record).
    const RunningChannels running = running_channels(state_->mgr);
    std::string probe;
    auto is_running = [&](const std::string& platform, const std::string& login) {
        // Builds the same text as channel_key, but in one string reused for every lookup.
        probe.assign(platform).append(1, ':').append(login);
        return running.contains(probe);
    };
    for (auto& c : channels) {
        ChannelView v;
        key.assign(c.platform).append(1, ':').append(c.login);
        if (auto it = state_->statuses.find(key); it != state_->statuses.end())
            v.status = it->second;
        v.recording = is_running(c.platform, c.login) ||
                      (v.status.recording_key && is_running(c.platform, *v.status.recording_key));
        v.channel = std::move(c);
        views.push_back(std::move(v));
    }
    return views;
}

void Watcher::publish_watch_list() const
{
    // The views are complete and the status lock is free before the sink is called, so a sink may
    // call back into the watcher.
    auto views = channel_views();
    if (state_->on_watchlist)
        state_->on_watchlist(std::move(views));
}

void Watcher::save_watch_list() const
{
    std::lock_guard saving(state_->save_mutex);
    // Copied only once the save lock is held, and under the list lock just for the copy, so others
    // can use the list while the file is written.
    std::string text = watch_list_file_text(list());
    // A failed write is only logged; the list in memory stays, and the next save writes it whole
    // again.
    if (auto st = write_file_atomically(state_->list_path, text); !st)
        log_error("couldn't save the watch list: {}", st.error().full_text());
}

void Watcher::wake() const
{
    state_->wake.wake();
}
const WakeSignal& Watcher::wake_signal() const
{
    return state_->wake;
}

void Watcher::live_notice(std::string display_name, std::string text) const
{
    if (state_->on_live_notice)
        state_->on_live_notice(std::move(display_name), std::move(text));
}

void Watcher::set_watch_seams(std::shared_ptr<const WatchSeams> seams) const
{
    std::lock_guard lock(state_->seams_mutex);
    // A caller that already fetched the old seams keeps them alive through its own shared pointer.
    state_->seams = std::move(seams);
}

std::shared_ptr<const WatchSeams> Watcher::watch_seams() const
{
    std::lock_guard lock(state_->seams_mutex);
    return state_->seams;
}

} // namespace kavre
