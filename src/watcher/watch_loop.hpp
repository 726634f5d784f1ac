#pragma once
// The watch loop: passes over the watch list that ask the sites politely whether each channel
// is live, write what they learn into the channels' statuses, start recordings of channels that
// went live, and send the list to the page.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "app/http.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"
#include "platforms/probe.hpp"
#include "recorder/begin_recording.hpp"
#include "watcher/watcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavre {

// Kick, YouTube and Rumble checks in flight at once.
inline constexpr std::size_t kWatchChecksInFlight = 8;
// The least wait between two passes; a random 0 to 3999 ms is added to every wait.
inline constexpr std::chrono::seconds kLeastWatchWait{5};
// A live channel's last_live_at this old (or unset) makes the pass save the list.
inline constexpr std::int64_t kLastLiveSaveAgeSecs = 600;
// The least time between two "Not recording {name}" notifications of one channel: a new live
// session within it is not told again.
inline constexpr std::chrono::hours kUnrecordedNoticeGap{1};

using BeginRecordingFn = std::function<Task<Result<std::string>>(Manager, BeginRequest)>;
// One polite live check (the gate's turn, the probe, the outcome to the gate and health book).
using WatchCheckFn = std::function<Task<Result<LiveCheck>>(
    SiteGuards guards, std::filesystem::path tools, HttpClient client, ChannelRef channel)>;
// One Twitch batch of at most kTwitchBatchSize logins.
using TwitchBatchFn = std::function<Task<Result<std::vector<TwitchBatchEntry>>>(
    HttpClient client, std::vector<std::string> logins)>;

// What the loop reaches outside itself. Empty members mean the real thing.
struct WatchSeams {
    SiteGuards guards;                        // null members: the process-wide gate and health book
    const Clock* clock = nullptr;             // the pass's start time and the loop's waits
    std::function<std::uint32_t()> random_ms; // 0 to 3999: a random v4 UUID modulo 4000
    BeginRecordingFn begin;                   // begin_recording
    WatchCheckFn check;                       // check_live_politely
    TwitchBatchFn twitch_batch;               // query_twitch_users
    // tools_status(tools).ready, asked on the blocking pool.
    std::function<bool(const std::filesystem::path& tools)> tools_ready;
};

// The seams with every empty member filled with the real thing.
[[nodiscard]] WatchSeams resolve_watch_seams(const WatchSeams* given);

// The result of one channel in one pass: a probe answer, or the problem of a failed check.
struct CheckOutcome {
    std::optional<LiveCheck> result; // nullopt: Failed
    std::string problem;             // the Failed text
};

// The Platform of a list's platform text ("twitch", "kick", "youtube", "rumble"); anything
// else is Other.
[[nodiscard]] Platform platform_of_key(std::string_view key);

// All watched Twitch logins, kTwitchBatchSize per request, strictly one request after another:
// a map from the answer's lower-cased login to its result, or the first batch's failure (the
// earlier batches' results are dropped). The caller has taken Twitch's turn at the gate.
[[nodiscard]] Task<Result<std::unordered_map<std::string, LiveCheck>>>
fetch_twitch_statuses(HttpClient client, std::vector<std::string> logins, TwitchBatchFn batch = {});

// A channel of one site with its last check.
struct DueCandidate {
    Channel channel;
    std::optional<UtcTime> last_checked;
};
// The site's least age of a last check: 0 s Kick, 55 s YouTube and Rumble.
[[nodiscard]] std::chrono::seconds least_check_age(Platform site);
// The candidates to check this pass, in check order: too recent ones dropped, never checked
// first then the oldest (stable), at most poll_interval ÷ spacing × 0.8 (at least 1). Pure.
[[nodiscard]] std::vector<DueCandidate> choose_due_channels(Platform site,
                                                            std::uint64_t poll_interval_secs,
                                                            UtcTime pass_start,
                                                            std::vector<DueCandidate> candidates);

// The auto-record rules for one channel with a Live, Offline or NotFound outcome: writes its
// note, and for a live channel no rule holds back starts the recording (trigger "watch_list"),
// logs it and calls the live notice; a failed start sets the problem. A live channel held back
// by missing tools or a failed start gets "Not recording {name}" once per live session, and at
// most once per kUnrecordedNoticeGap on the seams' clock.
[[nodiscard]] Task<void> decide_auto_record(Watcher watcher, Channel channel, std::string key,
                                            LiveCheck outcome);

// Starts recording the listed channel that the last pass found live, as its row's button
// would (the channel's quality, chat and rewind): the "Record" of its go-live notice. Gives the
// recording's id, or the sentence for the user (not listed, not live).
[[nodiscard]] Task<Result<std::string>> record_live_channel(Watcher watcher, std::string platform,
                                                            std::string login);

// One pass over the list. Never fails.
[[nodiscard]] Task<void> run_watch_pass(Watcher watcher, HttpClient client);

// A pass at once, then waits of the poll interval less the pass's time, at least 5 s, plus a
// random 0 to 3999 ms, each cut short by the Watcher's wake-up signal. Never returns (cancel
// it to end it).
[[nodiscard]] Task<void> run_watch_loop(Watcher watcher, HttpClient client);

} // namespace kavre
