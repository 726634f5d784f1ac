/*
 * Applies a channel's rules during a watch pass: builds the request for a watch-list recording,
 * says why a live stream is held back, and reacts when the stream's title or category no longer
 * matches its running recording. A stop caused by such a change is kept in the channel's status
 * with the stream id, where the hold-back check finds it on later passes. A split starts a second
 * recording and leaves a detached task to stop the first once the second has its first segment.
 */
#include "watcher/rule_changes.hpp"

#include "app/log.hpp"
#include "chat/chat_control.hpp"
#include "library/recording_info.hpp"
#include "watcher/channel_rules.hpp"
#include "watcher/watch_loop.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace kavre {

namespace {

struct RuleRunning {
    RecordingHandle handle;
    std::string id;
    std::string title;
    std::optional<std::string> category;
};

// The channel's newest running watch-list recording that no stop was asked of yet: while a split
// hands over, the second recording, which already has the new title.
std::optional<RuleRunning> rule_running_recording(const Manager& mgr, const Channel& channel,
                                                  const std::string& rec_key)
{
    // The ids are taken to run oldest first, so the reversed walk can return its first match as
    // the newest.
    auto ids = mgr.running_recording_ids();
    std::reverse(ids.begin(), ids.end());
    for (const auto& id : ids) {
        auto handle = mgr.find_recording(id);
        if (!handle || handle->stop.is_set())
            continue;
        // The handle stays empty in here and is filled in below once there is a match. A recording
        // may name its channel by the listed login or by the site's channel key, so both are
        // accepted.
        auto found = handle->record->with_record([&](const LiveRecord& r) {
            const RecordingInfo& i = r.info;
            if (i.platform != channel.platform || i.trigger != kTriggerWatchList ||
                (i.channel != channel.login && i.channel != rec_key))
                return std::optional<RuleRunning>();
            return std::optional<RuleRunning>(RuleRunning{{}, id, i.title, i.category});
        });
        if (found) {
            found->handle = *handle;
            return found;
        }
    }
    return std::nullopt;
}

constexpr std::chrono::seconds kSplitHandOverLimit{120};
constexpr std::chrono::milliseconds kSplitHandOverLook{250};

// A split's hand-over: the first recording goes on until the second holds its first segment, so
// the two share the seconds between and none is lost. A second that ends without one, or has
// none within kSplitHandOverLimit, leaves the first recording going (and is stopped itself).
Task<void> hand_over_split(Manager mgr, RecordingHandle first, std::string second_id,
                           std::string key)
{
    // Steady time keeps the limit at 120 s even if the system clock is set; with a look every 250
    // ms that is about 480 looks.
    const auto until = std::chrono::steady_clock::now() + kSplitHandOverLimit;
    while (true) {
        std::optional<RecordingHandle> second = mgr.find_recording(second_id);
        const bool recorded = second && second->record->with_record([](const LiveRecord& r) {
            return r.info.sync_clock.has_value();
        });
        if (recorded) {
            log_info("watch: {}: the split's second recording has its first segment; stopping "
                     "the first",
                     key);
            first.stop.set();
            co_return;
        }
        if (!second || second->finished->load(std::memory_order_acquire) || first.stop.is_set()) {
            // The first keeps all of its chat again.
            first.chat->join_split(nullptr, false);
            log_warn("watch: {}: the split's second recording ended before its first segment; "
                     "the first goes on",
                     key);
            co_return;
        }
        if (std::chrono::steady_clock::now() >= until) {
            log_warn("watch: {}: the split's second recording had no segment in {} s; it is "
                     "stopped and the first goes on",
                     key, kSplitHandOverLimit.count());
            second->stop.set();
            first.chat->join_split(nullptr, false);
            co_return;
        }
        co_await sleep_for(kSplitHandOverLook);
    }
}

} // namespace

BeginRequest watch_begin_request(const Channel& channel, const LiveInfo& info)
{
    BeginRequest request;
    request.platform = platform_of_key(channel.platform);
    request.live = info;
    request.quality = channel.quality;
    request.save_chat = channel.save_chat;
    request.buffer_minutes = channel.buffer_minutes;
    request.trigger = RecordingTrigger::WatchList;
    return request;
}

// The remembered stop is asked before the rules, so it holds even when the rules would now let the
// stream through. It compares stream ids: a stop stored for stream 41 no longer applies once the
// channel is live as 42.
std::optional<std::string> rule_hold_back(const Channel& channel, const ChannelStatus& status,
                                          const LiveInfo& info)
{
    if (status.rule_stopped_for && *status.rule_stopped_for == info.stream_id)
        return status.rule_stopped_why;
    if (rules_empty(channel.rules))
        return std::nullopt;
    return rules_hold_back(channel.rules, info.title, info.category);
}

Task<std::optional<std::string>> follow_stream_change(Watcher watcher, Channel channel,
                                                      std::string key, LiveInfo info,
                                                      WatchSeams seams)
{
    if (channel.rules.on_change == RuleChange::Keep)
        co_return std::nullopt;
    const Manager& mgr = watcher.manager();
    const std::string rec_key = info.channel_key.empty() ? channel.login : info.channel_key;
    auto running = rule_running_recording(mgr, channel, rec_key);
    if (!running)
        co_return std::nullopt;
    // The new title and category are compared with those of the running recording, not with the
    // last pass's answer. After a split the newest recording already has the new ones, so the same
    // change doesn't split it again.
    auto change = stream_change(running->title, running->category, info.title, info.category);
    if (!change)
        co_return std::nullopt;
    const std::string what =
        change == StreamChange::Category ? "the category changed" : "the title changed";
    const std::optional<std::string> held =
        rules_hold_back(channel.rules, info.title, info.category);

    // A change the rules now hold back stops the recording even when on_change asks for a split.
    if (channel.rules.on_change == RuleChange::Stop || held) {
        log_info("watch: {}: {}; stopping its recording", key, held ? *held : what);
        running->handle.stop.set();
        // A hold by the rules needs no entry in the status, because rule_hold_back asks them again
        // and a later title may pass. A plain change must be stored, or nothing would hold the
        // same stream back on the next pass.
        if (!held) {
            watcher.change_status(key, [&](ChannelStatus& s) {
                s.rule_stopped_for = info.stream_id;
                s.rule_stopped_why = what;
            });
        }
        co_return held ? *held : what;
    }

    // The second recording starts first; the first stops once the second holds a segment.
    log_info("watch: {}: {}; splitting its recording", key, what);
    BeginRequest request = watch_begin_request(channel, info);
    request.split_from = running->id;
    auto begin = seams.begin(mgr, std::move(request));
    Result<std::string> started = co_await std::move(begin);
    if (started) {
        log_info("watch: started recording {} after a split", key);
        const Executor ex = co_await asio::this_coro::executor;
        // Detached because the hand-over can take up to 120 s, which would hold up the pass. The
        // task gets its own copies of the manager, handle, id and key, since it can outlive this
        // coroutine.
        spawn_detached(ex, "split hand-over", hand_over_split(mgr, running->handle, *started, key));
        co_return std::nullopt;
    }
    const AppError& e = started.error();
    log_warn("watch: couldn't start {} after a split, so its recording goes on: {}", key,
             e.full_text());
    std::string problem = "Couldn't start recording: " + e.short_text();
    watcher.change_status(key, [&](ChannelStatus& s) { s.problem = problem; });
    co_return std::nullopt;
}

} // namespace kavre
