#include "app/log.hpp"
#include "watcher/watch_loop.hpp"

namespace kavre {

namespace {

// The first rule that holds a live channel back, or nullopt to record it. Rule 2 ("already
// recording") answers an empty text: no note.
std::optional<std::string_view> hold_back_reason(bool auto_record, bool recording, bool stopped,
                                                 bool failing, bool tools_ready)
{
    if (!auto_record)
        return "auto-record is off";
    if (recording)
        return "";
    if (stopped)
        return "stopped by you";
    if (failing)
        return "this stream kept failing; will record the next one";
    if (!tools_ready)
        return "tools not installed";
    return std::nullopt;
}

} // namespace

Task<void> decide_auto_record(Watcher watcher, Channel channel, std::string key, LiveCheck outcome)
{
    const WatchSeams seams = resolve_watch_seams(watcher.watch_seams().get());
    const Manager& mgr = watcher.manager();
    const LiveInfo* info = outcome.live_info();
    if (!info) {
        watcher.change_status(key, [](ChannelStatus& s) { s.note.reset(); });
        co_return;
    }

    // A recording runs under the probe's key (a YouTube "@handle" for a listed "UC..." id), so
    // that key decides; the list login too, for a recording started under it.
    const std::string& rec_key = info->channel_key.empty() ? channel.login : info->channel_key;
    const bool recording = mgr.is_channel_recording(channel.platform, channel.login) ||
                           mgr.is_channel_recording(channel.platform, rec_key);
    const StreamIdentity stream{channel.platform, rec_key, info->stream_id};
    const bool stopped = mgr.was_stopped_by_user(stream);
    const bool failing = mgr.kept_failing(stream);
    auto ask_tools = [ready = seams.tools_ready, tools = watcher.app().tools_dir()] {
        return ready(tools);
    };
    const bool tools_ready = co_await blocking(std::move(ask_tools));

    auto reason = hold_back_reason(channel.auto_record, recording, stopped, failing, tools_ready);
    watcher.change_status(key, [&](ChannelStatus& s) {
        if (reason && !reason->empty())
            s.note = std::string(*reason);
        else
            s.note.reset();
    });
    if (reason)
        co_return;

    BeginRequest request;
    request.platform = platform_of_key(channel.platform);
    request.live = *info;
    request.quality = channel.quality;
    request.save_chat = channel.save_chat;
    request.buffer_minutes = channel.buffer_minutes;
    request.trigger = RecordingTrigger::WatchList;
    auto begin = seams.begin(mgr, std::move(request));
    Result<std::string> started = co_await std::move(begin);
    if (started) {
        log_info("watch: started recording {}", key);
        watcher.live_notice(info->display_name, info->title);
        co_return;
    }
    const AppError& e = started.error();
    log_warn("watch: couldn't start {}: {}", key, e.full_text());
    std::string problem = "Couldn't start recording: " + e.short_text();
    watcher.change_status(key, [&](ChannelStatus& s) { s.problem = std::move(problem); });
}

} // namespace kavre
