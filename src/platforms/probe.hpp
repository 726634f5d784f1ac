#pragma once
// The live-status probe: is this channel or video live now, and what is the stream. One road per
// site (Twitch GraphQL, Kick's channel API, YouTube pages with yt-dlp behind them, Rumble's
// livestreams page, yt-dlp for other sites), and its polite wrapper that every live check of a
// channel goes through.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/http.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"
#include "platforms/twitch.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kavre {

class PacingGate;
class SiteHealthBook;

// Runs yt-dlp on one address (program: ytdlp_path of the tools folder) and gives the JSON text
// it printed. Fails with "yt-dlp took too long" after `limit` (the child's group is ended), with
// the start failure, with the JSON parser's message, or, for a non-zero exit, with yt-dlp's own
// ERROR line (ytdlp_failure_message).
[[nodiscard]] Task<Result<std::string>> run_ytdlp_probe(
    std::filesystem::path tools_folder, std::string address, std::vector<std::string> extras,
    std::chrono::steady_clock::duration limit = std::chrono::seconds{60});

// yt-dlp on a link of another site: Live with its HLS address, or Offline (named by the link's
// host) / NotFound from the failure's words.
[[nodiscard]] Task<Result<LiveCheck>> generic_live_status(std::filesystem::path tools_folder,
                                                          ChannelRef link);
// yt-dlp on the YouTube page the probe couldn't read.
[[nodiscard]] Task<Result<LiveCheck>> youtube_ytdlp_status(std::filesystem::path tools_folder,
                                                           std::string page_url,
                                                           ChannelRef link);

// One probe, without pacing or records: Live, Offline or NotFound, or the failure (HTTP client
// errors unchanged, so the classifiers can read their status). Keeps no state.
[[nodiscard]] Task<Result<LiveCheck>> probe_live_status(std::filesystem::path tools_folder,
                                                        HttpClient client, ChannelRef link);

// The watch loop's batched Twitch query (at most kTwitchBatchSize logins). The caller takes the
// gate's turn and records the outcome.
[[nodiscard]] Task<Result<std::vector<TwitchBatchEntry>>> query_twitch_users(
    HttpClient client, std::vector<std::string> logins);

// The gate and the health book a live check reports to; the process-wide ones by default.
// Both must outlive the checks.
struct SiteGuards {
    PacingGate* gate = nullptr;
    SiteHealthBook* health = nullptr;
};
[[nodiscard]] SiteGuards default_site_guards();

// The site's turn at the gate (a paused site refuses with pause_message at once, and nothing
// is sent or recorded), the "request: <site> <channel>" log line when KAVRE_LOG_REQUESTS is set,
// the probe, then the outcome to the gate and to the site's live_check health.
[[nodiscard]] Task<Result<LiveCheck>> check_live_politely(SiteGuards guards,
                                                          std::filesystem::path tools_folder,
                                                          HttpClient client, ChannelRef link);
[[nodiscard]] Task<Result<LiveCheck>> check_live_politely(std::filesystem::path tools_folder,
                                                          HttpClient client, ChannelRef link);

}  // namespace kavre
