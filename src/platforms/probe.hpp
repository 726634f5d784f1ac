#pragma once
// The live-status probe: is this channel or video live now, and what is the stream. One road per
// site (Twitch GraphQL, Kick's channel API, YouTube pages with yt-dlp behind them, Rumble's
// livestreams page, yt-dlp for other sites), and its polite wrapper that every live check of a
// channel goes through.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/http.hpp"
#include "platforms/generic.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"
#include "platforms/twitch.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kavre {

class PacingGate;
class SiteHealthBook;

// One probe, without pacing or records: Live, Offline or NotFound, or the failure (HTTP client
// errors unchanged, so the classifiers can read their status). Keeps no state.
[[nodiscard]] Task<Result<LiveCheck>> probe_live_status(std::filesystem::path tools_folder,
                                                        HttpClient client, ChannelRef link);

// The watch loop's batched Twitch query (at most kTwitchBatchSize logins). The caller takes the
// gate's turn and records the outcome.
[[nodiscard]] Task<Result<std::vector<TwitchBatchEntry>>>
query_twitch_users(HttpClient client, std::vector<std::string> logins);

// The gate and the health book a live check reports to; the process-wide ones by default.
// Both must outlive the checks.
struct SiteGuards {
    PacingGate* gate = nullptr;
    SiteHealthBook* health = nullptr;
};
[[nodiscard]] SiteGuards default_site_guards();

// The site's turn at the gate (a paused site refuses at once with its pause_message as a
// sentence for the user, and nothing is sent or recorded), the "request: <site> <channel>" log line
// when KAVRE_LOG_REQUESTS is set, the probe, then the outcome to the gate and to the site's
// live_check health.
[[nodiscard]] Task<Result<LiveCheck>> check_live_politely(SiteGuards guards,
                                                          std::filesystem::path tools_folder,
                                                          HttpClient client, ChannelRef link);
[[nodiscard]] Task<Result<LiveCheck>> check_live_politely(std::filesystem::path tools_folder,
                                                          HttpClient client, ChannelRef link);

} // namespace kavre
