#include "app/desktop.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "watcher/rule_changes.hpp"
#include "watcher/watch_loop.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

constexpr std::string_view kNoTools = "tools not installed";
constexpr std::string_view kStoppedByYou = "stopped by you";
constexpr std::string_view kKeptFailing = "this stream kept failing; will record the next one";

// The first rule that holds a live channel back, or nullopt to record it. Rule 2 ("already
// recording") answers an empty text: no note.
std::optional<std::string_view> hold_back_reason(bool auto_record, bool recording, bool stopped,
                                                 bool failing, bool tools_ready,
                                                 const std::optional<std::string>& by_rules)
{
    if (!auto_record)
        return "auto-record is off";
    if (recording)
        return "";
    if (stopped)
        return kStoppedByYou;
    if (failing)
        return kKeptFailing;
    if (by_rules)
        return *by_rules;
    if (!tools_ready)
        return kNoTools;
    return std::nullopt;
}

// Whether a notice of this live session may go out now, claiming it when so: one notice per
// live session in all, and a session is told only when kUnrecordedNoticeGap has passed since the
// channel's last notice: a stream id is whatever the site says, and a page may change it every
// pass.
bool claim_unrecorded_notice(const Watcher& watcher, const std::string& key, const LiveInfo& info,
                             std::chrono::steady_clock::time_point now)
{
    bool tell = false;
    watcher.change_status(key, [&](ChannelStatus& s) {
        if (s.unrecorded_notice_for == info.stream_id)
            return;
        if (s.unrecorded_notice_at && now - *s.unrecorded_notice_at < kUnrecordedNoticeGap)
            return;
        tell = true;
        s.unrecorded_notice_for = info.stream_id;
        s.unrecorded_notice_at = now;
    });
    return tell;
}

// Tells the user, once per live session, that a watched channel is live but isn't being
// recorded for a reason they can mend: a hidden window would otherwise miss the stream in
// silence. Clicking the notification opens the window, where the reason shows.
void notice_unrecorded(const Watcher& watcher, const std::string& key, const LiveInfo& info,
                       std::string_view why, std::chrono::steady_clock::time_point now)
{
    if (!claim_unrecorded_notice(watcher, key, info, now))
        return;
    log_info("watch: {} is live but not recording: {}", key, why);
    const AppContext& app = watcher.app();
    notify_opening_window(app.desktop(), app.settings(), "Not recording " + info.display_name,
                          fmt::format("They're live, but {}", why));
}

// A channel the user chose not to record by itself (auto-record off, a rule) is told as live,
// once per live session, with a "Record" that starts the recording as the row's button does.
void notice_go_live(const Watcher& watcher, const Channel& channel, const std::string& key,
                    const LiveInfo& info, std::chrono::steady_clock::time_point now)
{
    if (!claim_unrecorded_notice(watcher, key, info, now))
        return;
    const std::string& name = info.display_name.empty() ? channel.display_name : info.display_name;
    std::string args;
    json::Writer w(args, json::Writer::Style::Compact);
    w.begin_object();
    w.key("platform");
    w.string(channel.platform);
    w.key("login");
    w.string(channel.login);
    w.end_object();
    const AppContext& app = watcher.app();
    notify_offering(app.desktop(), app.settings(), name + " is live",
                    info.title.empty() ? std::string("They just went live.") : info.title,
                    NoticeAction{"Record", "record_channel", std::move(args)});
}

// Reasons the go-live notice offers to mend with its "Record": the user's own choices. The
// others have notices of their own, or need none.
bool offers_record(std::string_view why)
{
    return !why.empty() && why != kNoTools && why != kStoppedByYou && why != kKeptFailing;
}

} // namespace

Task<void> decide_auto_record(Watcher watcher, Channel channel, std::string key, LiveCheck outcome)
{
    const WatchSeams seams = resolve_watch_seams(watcher.watch_seams().get());
    const Manager& mgr = watcher.manager();
    const LiveInfo* info = outcome.live_info();
    if (!info) {
        watcher.change_status(key, [](ChannelStatus& s) {
            s.note.reset();
            s.unrecorded_notice_for.reset();
            s.rule_stopped_for.reset();
            s.live_info.reset();
        });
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
    // A recording the rules stop at a change shows why, as a channel they hold back does.
    std::optional<std::string> change_note;
    if (recording && channel.auto_record) {
        auto follow = follow_stream_change(watcher, channel, key, *info, seams);
        change_note = co_await std::move(follow);
    }
    const std::optional<std::string> by_rules =
        change_note ? change_note
                    : rule_hold_back(channel, watcher.status(key).value_or(ChannelStatus{}), *info);

    auto reason = hold_back_reason(channel.auto_record, recording && !change_note, stopped, failing,
                                   tools_ready, by_rules);
    watcher.change_status(key, [&](ChannelStatus& s) {
        if (reason && !reason->empty())
            s.note = std::string(*reason);
        else
            s.note.reset();
        s.live_info = *info;
    });
    const UtcTime now = seams.clock->now();
    if (reason && !reason->empty() && !recording) {
        auto note = note_go_live_not_recorded(
            watcher, key, channel,
            reason == kNoTools ? "the tools are missing" : std::string(*reason), now);
        co_await std::move(note);
    }
    if (reason && offers_record(*reason) && !recording)
        notice_go_live(watcher, channel, key, *info, seams.clock->steady_now());
    if (reason == kNoTools)
        notice_unrecorded(watcher, key, *info,
                          "the recording tools aren't installed. Open Kavre to install them.",
                          seams.clock->steady_now());
    if (reason)
        co_return;

    auto begin = seams.begin(mgr, watch_begin_request(channel, *info));
    Result<std::string> started = co_await std::move(begin);
    if (started) {
        log_info("watch: started recording {}", key);
        watcher.live_notice(info->display_name, info->title);
        auto note = note_go_live_recorded(watcher, key, channel, *started, now);
        co_await std::move(note);
        co_return;
    }
    const AppError& e = started.error();
    log_warn("watch: couldn't start {}: {}", key, e.full_text());
    std::string problem = "Couldn't start recording: " + e.short_text();
    watcher.change_status(key, [&](ChannelStatus& s) { s.problem = problem; });
    auto note = note_go_live_not_recorded(watcher, key, channel,
                                          "the start failed: " + e.short_text(), now);
    co_await std::move(note);
    notice_unrecorded(watcher, key, *info, "recording couldn't start: " + e.short_text(),
                      seams.clock->steady_now());
}

Task<Result<std::string>> record_live_channel(Watcher watcher, std::string platform,
                                              std::string login)
{
    std::optional<Channel> channel;
    for (auto& c : watcher.list().channels)
        if (c.platform == platform && c.login == login)
            channel = std::move(c);
    if (!channel)
        co_return box_sentence_error("That channel is no longer on the watch list.");
    const std::string key = channel_key(platform, login);
    std::optional<ChannelStatus> status = watcher.status(key);
    if (!status || !status->live_info)
        co_return box_sentence_error(channel->display_name + " isn't live right now.");
    const WatchSeams seams = resolve_watch_seams(watcher.watch_seams().get());
    BeginRequest request;
    request.platform = platform_of_key(platform);
    request.live = *status->live_info;
    request.quality = channel->quality;
    request.save_chat = channel->save_chat;
    request.buffer_minutes = channel->buffer_minutes;
    request.trigger = RecordingTrigger::Manual;
    auto begin = seams.begin(watcher.manager(), std::move(request));
    Result<std::string> started = co_await std::move(begin);
    if (!started)
        co_return std::move(started).error();
    log_info("watch: started recording {} by hand", key);
    watcher.change_status(key, [](ChannelStatus& s) { s.note.reset(); });
    auto note = note_go_live_recorded(watcher, key, *channel, *started, seams.clock->now());
    co_await std::move(note);
    watcher.publish_watch_list();
    co_return started;
}

} // namespace kavre
