#pragma once
// The watch pass's side of a channel's rules: why a live channel is held back, and what a
// running watch-list recording does when its stream's title or category changes (keep, stop,
// or split into two whole recordings).

#include "app/async.hpp"
#include "platforms/live_check.hpp"
#include "recorder/begin_recording.hpp"
#include "watcher/watcher.hpp"

#include <optional>
#include <string>

namespace kavre {

struct WatchSeams;

// The request that starts a watch-list recording of `channel` (trigger "watch_list").
[[nodiscard]] BeginRequest watch_begin_request(const Channel& channel, const LiveInfo& info);

// Why the channel's rules hold this live stream back: the rules' own reason, or the change that
// stopped this stream's recording earlier ("the category changed"); nullopt to record it.
[[nodiscard]] std::optional<std::string>
rule_hold_back(const Channel& channel, const ChannelStatus& status, const LiveInfo& info);

// For a channel that records: when the probe's title or category differs from its running
// watch-list recording's, applies the channel's on_change: stop (or a change the rules now hold
// back) fires the recording's stop, as Stop does but without holding the stream as stopped by
// the user, and answers the channel's note; split fires it and starts the next recording at
// once. Keep, or no change, does nothing.
[[nodiscard]] Task<std::optional<std::string>> follow_stream_change(Watcher watcher,
                                                                    Channel channel,
                                                                    std::string key, LiveInfo info,
                                                                    WatchSeams seams);

} // namespace kavre
