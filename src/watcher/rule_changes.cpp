#include "watcher/rule_changes.hpp"

#include "app/log.hpp"
#include "library/recording_info.hpp"
#include "watcher/channel_rules.hpp"
#include "watcher/watch_loop.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

struct RuleRunning {
    RecordingHandle handle;
    std::string id;
    std::string title;
    std::optional<std::string> category;
};

// The channel's running watch-list recording that no stop was asked of yet.
std::optional<RuleRunning> rule_running_recording(const Manager& mgr, const Channel& channel,
                                                  const std::string& rec_key)
{
    const auto ids = mgr.running_recording_ids();
    for (const auto& id : ids) {
        auto handle = mgr.find_recording(id);
        if (!handle || handle->stop.is_set())
            continue;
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
    auto change = stream_change(running->title, running->category, info.title, info.category);
    if (!change)
        co_return std::nullopt;
    const std::string what =
        change == StreamChange::Category ? "the category changed" : "the title changed";
    const std::optional<std::string> held =
        rules_hold_back(channel.rules, info.title, info.category);

    if (channel.rules.on_change == RuleChange::Stop || held) {
        log_info("watch: {}: {}; stopping its recording", key, held ? *held : what);
        running->handle.stop.set();
        if (!held) {
            watcher.change_status(key, [&](ChannelStatus& s) {
                s.rule_stopped_for = info.stream_id;
                s.rule_stopped_why = what;
            });
        }
        co_return held ? *held : what;
    }

    log_info("watch: {}: {}; splitting its recording", key, what);
    running->handle.stop.set();
    BeginRequest request = watch_begin_request(channel, info);
    request.split_from = running->id;
    auto begin = seams.begin(mgr, std::move(request));
    Result<std::string> started = co_await std::move(begin);
    if (started) {
        log_info("watch: started recording {} after a split", key);
        co_return std::nullopt;
    }
    const AppError& e = started.error();
    log_warn("watch: couldn't start {} after a split: {}", key, e.full_text());
    std::string problem = "Couldn't start recording: " + e.short_text();
    watcher.change_status(key, [&](ChannelStatus& s) { s.problem = problem; });
    co_return std::nullopt;
}

} // namespace kavre
