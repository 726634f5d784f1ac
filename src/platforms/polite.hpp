#pragma once
// Politeness towards the sites: the failure classifiers, and the pacing gate that spaces the
// requests to each site and pauses a site, with growing back-off, when it refuses or fails.
// The four named sites are paced each as a whole; any other site by its host, so one host's
// refusal never stops the links of another. The gate's state lives in memory only; a restart
// forgets every pause.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The class of a finished site request.
enum class RequestOutcome : std::uint8_t { Ok, Blocked, ServerError, Other };

// "Ok", "Blocked", "ServerError", "Other".
[[nodiscard]] std::string_view outcome_name(RequestOutcome outcome);

// Blocked for the slow-down words ("429", "too many requests", "http error 403", ...),
// ServerError for the trouble words ("http error 502", "503 service", ...), else Other. Only the
// failure's own words count: addresses and yt-dlp's "[site] id:" prefix are not read.
[[nodiscard]] RequestOutcome classify_failure_text(std::string_view text);
// The first HTTP status in the chain decides (403 and 429 Blocked, 5xx ServerError, any other
// Other); without one, a reader's sentence for the user (ErrorKind::Sentence) is Other, since its
// words are the program's own and the site answered; else the words of the full text decide.
[[nodiscard]] RequestOutcome classify_request_failure(const AppError& error);
// True when the text is a refusal of the address itself ("http error 403", "403 forbidden"),
// not a request to slow down.
[[nodiscard]] bool classify_refusal_text(std::string_view text);
// True when the text names a lost or unreachable network ("connection refused", "timed out",
// "dns", ...).
[[nodiscard]] bool classify_network_error(std::string_view text);

// The spacing between two requests to a site: 1 s Twitch, 2 s Kick, 3 s YouTube, 4 s Rumble,
// 10 s other sites.
[[nodiscard]] std::chrono::seconds site_spacing(Platform site);

// What the gate paces by: the site, and for another site the link's host (lower case). A named
// site converts to its key; `Platform::Other` alone (no host) is a key no link shares.
struct PaceKey {
    PaceKey(Platform site_in) : site(site_in) {} // NOLINT: implicit
    PaceKey(Platform site_in, std::string host_in) : site(site_in), host(std::move(host_in)) {}

    Platform site;
    std::string host; // empty for the named sites
};

// The key of a link: its site, and for another site its address's host.
[[nodiscard]] PaceKey pace_key(const ChannelRef& link);

// A refusal: how long the site stays paused and why.
struct SitePause {
    std::chrono::steady_clock::duration left{};
    std::string reason;
    // Another site refused the link itself (a 403), rather than asking for fewer requests.
    bool refused = false;
};

// "Paused checking Kick for 2 min (Kick asked us to slow down).": the minutes are the whole
// seconds left divided by 60, rounded up, at least 1.
[[nodiscard]] std::string pause_message(Platform site, std::chrono::steady_clock::duration left,
                                        std::string_view reason);
// The text every place shows for a pause: pause_message, or for a refused link the refusal
// first, "This site refused the link, so Kavre paused checking it for 1 min.".
[[nodiscard]] std::string pause_message(Platform site, const SitePause& pause);
// The text for a request the pause kept from being sent: pause_message, but a link that was never
// sent wasn't refused: "Kavre paused checking this site for 1 min after it refused a link. Try
// this one again then.".
[[nodiscard]] std::string unsent_pause_message(Platform site, const SitePause& pause);

// The pacing gate. Any thread; the lock is held only while one entry changes (and while the
// pause warning is logged), never while anybody waits. Sites never wait for each other.
class PacingGate {
public:
    // `clock` must outlive the gate.
    explicit PacingGate(const Clock& clock);

    // Resolves when the caller may send one request to the site, or to the pause that refuses
    // it. Concurrent callers get slots one spacing apart. Cancellable.
    [[nodiscard]] Task<std::optional<SitePause>> wait_for_turn(PaceKey key);
    // The pause while the site is paused. Never waits, never adds an entry.
    [[nodiscard]] std::optional<SitePause> pause_left(const PaceKey& key) const;
    // Applies a finished request: Ok clears the strikes and any pause; Blocked and ServerError
    // pause the site for 60/120/300/600 s or 30/60/120/300 s by the strikes so far (one counter
    // for both) and log a warning with `detail`; Other changes nothing. Another site's 403
    // (classify_refusal_text) pauses as Blocked but is a refused link ("this site refused the
    // link", SitePause::refused).
    void note_outcome(const PaceKey& key, RequestOutcome outcome, std::string_view detail);

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct SitePace {
        bool exists = false;
        std::optional<TimePoint> paused_until;
        std::optional<TimePoint> next_allowed;
        std::optional<std::string> reason;
        bool refused = false; // the pause is a refused link
        std::uint64_t strikes = 0;
    };

    // The entry of `key`, made when missing. Under the lock.
    SitePace& entry(const PaceKey& key);
    // The entry of `key`, or null. Under the lock.
    const SitePace* find(const PaceKey& key) const;

    const Clock& clock_;
    mutable std::mutex mutex_;
    std::array<SitePace, kAllPlatforms.size()> table_{};
    // Other sites by host. Hosts come from links the user opens, so the map stays small; past
    // kMaxHosts entries the ones neither paused nor struck are forgotten.
    std::map<std::string, SitePace, std::less<>> hosts_;
};

// The user's message after a failed check: the reader's own sentence for the user
// (ErrorKind::Sentence) as it stands, else the pause (pause_message), "Couldn't reach ...", or
// "... gave an unexpected answer ..." for a raw failure. Logs one warning. Never fails.
[[nodiscard]] std::string describe_check_failure(const PaceKey& key, const AppError& failure,
                                                 const PacingGate& gate);
[[nodiscard]] std::string describe_check_failure(const PaceKey& key, const AppError& failure);

// The process-wide gate on the real clock.
[[nodiscard]] PacingGate& pacing_gate();

// The process-wide gate's operations by their usual names.
[[nodiscard]] Task<std::optional<SitePause>> wait_for_site_turn(PaceKey key);
[[nodiscard]] std::optional<SitePause> site_pause_left(const PaceKey& key);
void note_site_outcome(const PaceKey& key, RequestOutcome outcome, std::string_view detail);

} // namespace kavre
