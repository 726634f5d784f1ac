#pragma once
// The Watcher: the watch list in memory, what the watcher knows of each channel, the signal
// that wakes the watch loop, and the callbacks to the page and the desktop.
//
// The list lock and the status lock are never held together. channel_views holds the status
// lock while it asks the Manager about recordings, so the order is: statuses, then the
// recordings table, then a record.

#include "app/app_context.hpp"
#include "app/async.hpp"
#include "app/json_writer.hpp"
#include "recorder/manager.hpp"
#include "watcher/go_live_history.hpp"
#include "watcher/watchlist.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kavre {

struct WatchSeams;

// What the watcher learned of one channel; every field may hold no value.
struct ChannelStatus {
    std::optional<bool> live;
    std::optional<std::string> title;
    std::optional<std::string> category;
    std::optional<std::string> stream_id;
    std::optional<UtcTime> stream_started_at;
    std::optional<UtcTime> last_checked;
    std::optional<std::string> problem;
    std::optional<std::string> note;
    // The channel's key as the site's probe gave it at the last Live outcome (a YouTube channel
    // listed by its id records under its "@handle"); in memory only.
    std::optional<std::string> recording_key;
    // The live session (its stream id, empty when the site gives none) for which the "live but
    // not recording" notification went out; in memory only, cleared when the channel is offline.
    std::optional<std::string> unrecorded_notice_for;
    // When that notification last went out (the watch loop's steady clock). Kept while the
    // channel goes offline, so neither a page that changes its stream id nor a flapping live
    // flag sends it more often than kUnrecordedNoticeGap; it goes with the status when the
    // channel leaves the list.
    std::optional<std::chrono::steady_clock::time_point> unrecorded_notice_at;
    // The live session (its stream id) whose recording the channel's rules stopped at a title or
    // category change, and that change in words ("the category changed"): the session is held
    // back from then on. In memory only, cleared when the channel is offline.
    std::optional<std::string> rule_stopped_for;
    std::string rule_stopped_why;
    // The broadcast open in the channel's go-live history, and whether this run has read the
    // file for it yet; in memory only.
    std::optional<GoLiveTrack> go_live;
    bool go_live_loaded = false;
    // The live check that last found the channel live, for the "Record" of its go-live notice;
    // in memory only, cleared when the channel is offline.
    std::optional<LiveInfo> live_info;
    // The first pass in a row whose site said the channel doesn't exist, and whether the
    // notification that it has said so for a day went out; kept in the channel's gone file
    // across runs, which this run has read (or cleared) once `gone_loaded` is set.
    std::optional<UtcTime> gone_since;
    bool gone_told = false;
    bool gone_loaded = false;
};

// A channel as the page sees it: its fields, its status and whether a recording runs under its
// login or its recording key.
struct ChannelView {
    Channel channel;
    ChannelStatus status;
    bool recording = false;
};

// The compact object of one view (a list of views is an array of these).
void write_channel_view(json::Writer& w, const ChannelView& v);
// The compact JSON array of the views: the payload of the "watchlist" event.
[[nodiscard]] std::string channel_views_json(const std::vector<ChannelView>& views);

// "platform:login", the status map's key.
[[nodiscard]] std::string channel_key(std::string_view platform, std::string_view login);

// channel_key of (platform key, channel) of every running recording, read once.
using RunningChannels = std::unordered_set<std::string>;
[[nodiscard]] RunningChannels running_channels(const Manager& mgr);

using StatusMap = std::unordered_map<std::string, ChannelStatus>;

// Called with no lock held, from any thread.
using WatchlistSink = std::function<void(std::vector<ChannelView>)>;
using LiveNoticeSink = std::function<void(std::string display_name, std::string text)>;

// Copies share the same state. Any thread.
class Watcher {
public:
    Watcher(AppContext app, Manager mgr, std::filesystem::path list_path, WatchList list,
            WatchlistSink on_watchlist, LiveNoticeSink on_live_notice);

    // The tools folder and the settings (the poll interval) the loop and the checks use.
    [[nodiscard]] const AppContext& app() const;
    // The recordings the watcher asks about and starts.
    [[nodiscard]] const Manager& manager() const;
    [[nodiscard]] const std::filesystem::path& list_path() const;

    // A copy of the list, taken under the list lock.
    [[nodiscard]] WatchList list() const;
    [[nodiscard]] std::size_t channel_count() const;
    // The rewind-buffer minutes of the listed channel with exactly this platform key and login,
    // read from the list in memory; nullopt when it isn't listed or has none.
    [[nodiscard]] std::optional<std::uint32_t> buffer_minutes_for(std::string_view platform,
                                                                  std::string_view login) const;
    // Runs `change` on the list under the list lock. Keep it short: no waits, no files.
    void change_list(const std::function<void(WatchList&)>& change) const;

    [[nodiscard]] std::optional<ChannelStatus> status(const std::string& key) const;
    void change_status(const std::string& key,
                       const std::function<void(ChannelStatus&)>& change) const;
    void remove_status(const std::string& key) const;
    // Runs `read` on the whole status map under the status lock. Keep it short.
    void read_statuses(const std::function<void(const StatusMap&)>& read) const;
    // Removes the statuses of `login` on every site ("...:" + login).
    void remove_statuses_of_login(std::string_view login) const;

    // One view per channel, in list order.
    [[nodiscard]] std::vector<ChannelView> channel_views() const;
    // channel_views, then on_watchlist with them.
    void publish_watch_list() const;
    // Writes the list to its file; a failure logs "couldn't save the watch list: {}". Saves are
    // serialised, so the file always ends with the latest copy. Blocks.
    void save_watch_list() const;

    // Wakes the watch loop (one stored permit).
    void wake() const;
    [[nodiscard]] const WakeSignal& wake_signal() const;

    void live_notice(std::string display_name, std::string text) const;

    // What the watch loop and add_channel reach outside themselves (watch_loop.hpp); null means
    // the real things. Set before the loop starts; tests replace them.
    void set_watch_seams(std::shared_ptr<const WatchSeams> seams) const;
    [[nodiscard]] std::shared_ptr<const WatchSeams> watch_seams() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kavre
