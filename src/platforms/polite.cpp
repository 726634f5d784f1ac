/*
 * Spaces requests to each site, pauses a site after refusals or server trouble, and words the
 * resulting messages. A caller takes a turn with wait_for_turn, sends its request, classifies a
 * failure and hands the result to note_outcome, whose strikes and pause decide what the next
 * wait_for_turn or pause_left answers. That state is shared between threads and sits behind one
 * mutex. The free functions near the end forward to a single process-wide gate.
 */
#include "platforms/polite.hpp"

#include "app/log.hpp"
#include "platforms/address.hpp"
#include "platforms/site_text.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

using std::chrono::seconds;

// The 403 phrases stand here as well as in kRefusalWords, so a refusal is first classed as Blocked
// and can then be told apart by classify_refusal_text.
constexpr std::string_view kSlowDownWords[] = {
    "429",           "too many requests", "http error 403", "403 forbidden",
    "just a moment", "rate limit",        "blocked"};
constexpr std::string_view kRefusalWords[] = {"http error 403", "403 forbidden"};
constexpr std::string_view kTroubleWords[] = {"http error 500", "http error 502",  "http error 503",
                                              "http error 504", "502 bad gateway", "503 service"};
constexpr std::string_view kNetworkWords[] = {
    "connection reset",       "connection refused", "error sending request",
    "couldn't reach",         "timed out",          "dns",
    "network is unreachable", "no route to host",   "stopped responding",
    "tunnel error",           "broken pipe",        "connection closed"};

template <std::size_t N> bool holds_any(std::string_view words, const std::string_view (&list)[N])
{
    for (auto word : list)
        if (site_text::has_failure_word(words, word))
            return true;
    return false;
}

// Pauses in seconds, indexed by min(strikes, 3).
constexpr std::array<int, 4> kBlockedPause = {60, 120, 300, 600};
// One failure after a clean record costs 30 s here; the fourth in a row and later ones cost 300 s.
constexpr std::array<int, 4> kServerErrorPause = {30, 60, 120, 300};

// The enum's values run from 0 to 4 in the order of kAllPlatforms, which sizes table_, so the
// result is a valid index. A new platform has to be added to both.
std::size_t slot(Platform site)
{
    return static_cast<std::size_t>(site);
}

// Other sites' entries kept before the idle ones are forgotten.
constexpr std::size_t kMaxHosts = 256;

// The whole seconds left divided by 60, rounded up, at least 1.
std::int64_t minutes_left(std::chrono::steady_clock::duration left)
{
    const auto whole = std::chrono::duration_cast<seconds>(left).count();
    // Adding 59 rounds up: 60 s gives 119 / 60 = 1 and 61 s gives 120 / 60 = 2. Less than a second
    // left truncates to 0 and is shown as 1.
    return whole <= 0 ? 1 : (whole + 59) / 60;
}

} // namespace

std::string_view outcome_name(RequestOutcome outcome)
{
    switch (outcome) {
    case RequestOutcome::Ok:
        return "Ok";
    case RequestOutcome::Blocked:
        return "Blocked";
    case RequestOutcome::ServerError:
        return "ServerError";
    case RequestOutcome::Other:
        break;
    }
    return "Other";
}

RequestOutcome classify_failure_text(std::string_view text)
{
    const std::string words = site_text::failure_words(text);
    // The slow-down words are tried first, so text holding both "429" and "http error 503" is
    // Blocked and gets the longer pauses.
    if (holds_any(words, kSlowDownWords))
        return RequestOutcome::Blocked;
    if (holds_any(words, kTroubleWords))
        return RequestOutcome::ServerError;
    return RequestOutcome::Other;
}

RequestOutcome classify_request_failure(const AppError& error)
{
    // A status settles the matter without reading the text: a 404 whose message contains "blocked"
    // is still Other and causes no pause.
    if (auto status = error.http_status()) {
        if (*status == 403 || *status == 429)
            return RequestOutcome::Blocked;
        if (*status >= 500 && *status <= 599)
            return RequestOutcome::ServerError;
        return RequestOutcome::Other;
    }
    if (error.find(ErrorKind::Sentence) != nullptr)
        return RequestOutcome::Other;
    return classify_failure_text(error.full_text());
}

bool classify_refusal_text(std::string_view text)
{
    return holds_any(site_text::failure_words(text), kRefusalWords);
}

bool classify_network_error(std::string_view text)
{
    return holds_any(site_text::failure_words(text), kNetworkWords);
}

seconds site_spacing(Platform site)
{
    switch (site) {
    case Platform::Twitch:
        return seconds{1};
    case Platform::Kick:
        return seconds{2};
    case Platform::Youtube:
        return seconds{3};
    case Platform::Rumble:
        return seconds{4};
    case Platform::Other:
        break;
    }
    return seconds{10};
}

std::string pause_message(Platform site, std::chrono::steady_clock::duration left,
                          std::string_view reason)
{
    return fmt::format("Paused checking {} for {} min ({}).", platform_display_name(site),
                       minutes_left(left), reason);
}

std::string pause_message(Platform site, const SitePause& pause)
{
    if (pause.refused)
        return fmt::format("{} refused the link, so Kavre paused checking it for {} min.",
                           platform_sentence_name(site), minutes_left(pause.left));
    return pause_message(site, pause.left, pause.reason);
}

std::string unsent_pause_message(Platform site, const SitePause& pause)
{
    if (pause.refused)
        return fmt::format("Kavre paused checking {} for {} min after it refused a link. Try this "
                           "one again then.",
                           platform_display_name(site), minutes_left(pause.left));
    return pause_message(site, pause);
}

PaceKey pace_key(const ChannelRef& link)
{
    // The host is dropped for a named site, so links through its different hosts share one pace.
    if (link.platform != Platform::Other)
        return link.platform;
    // The link's url is tried first, then its login, which for other sites holds the whole
    // normalised link. If neither yields a host, the key has an empty one and falls back to the
    // shared Other slot of table_.
    auto address = parse_web_address(link.url);
    if (!address || !address->has_host())
        address = parse_web_address(link.login);
    return PaceKey(Platform::Other, address && address->host ? *address->host : std::string());
}

PacingGate::PacingGate(const Clock& clock) : clock_(clock) {}

PacingGate::SitePace& PacingGate::entry(const PaceKey& key)
{
    if (key.site != Platform::Other || key.host.empty())
        return table_[slot(key.site)];
    // The sweep runs only when a new host would join a full map. An entry with strikes stays even
    // after its pause has ended, since dropping it would restart the back-off at the shortest
    // pause. If nothing is idle, the map grows past the limit.
    if (hosts_.size() >= kMaxHosts && !hosts_.contains(key.host)) {
        const TimePoint now = clock_.steady_now();
        std::erase_if(hosts_, [now](const auto& kv) {
            const SitePace& pace = kv.second;
            return pace.strikes == 0 && (!pace.paused_until || *pace.paused_until <= now) &&
                   (!pace.next_allowed || *pace.next_allowed <= now);
        });
    }
    return hosts_[key.host];
}

const PacingGate::SitePace* PacingGate::find(const PaceKey& key) const
{
    if (key.site != Platform::Other || key.host.empty())
        return &table_[slot(key.site)];
    // Looking up without inserting lets pause_left stay const and leave unknown hosts out of the
    // map.
    auto it = hosts_.find(key.host);
    return it == hosts_.end() ? nullptr : &it->second;
}

// The key is taken by value because the coroutine uses it again after sleeping, when a caller's
// reference might be gone.
Task<std::optional<SitePause>> PacingGate::wait_for_turn(PaceKey key)
{
    const Platform site = key.site;
    std::chrono::steady_clock::duration wait{};
    {
        // The inner block releases the lock before the co_await below; holding it there would
        // block other callers for the whole sleep, and the coroutine might resume on another
        // thread.
        std::lock_guard lock(mutex_);
        SitePace& pace = entry(key);
        pace.exists = true;
        const TimePoint now = clock_.steady_now();
        // A refused caller returns before next_allowed is touched, so it uses up no slot.
        if (pace.paused_until && *pace.paused_until > now)
            co_return SitePause{*pace.paused_until - now, pace.reason.value_or(""), pace.refused};
        // The pause has run out, but the strikes stay: another failure now gets the next longer
        // pause, until an Ok clears them.
        pace.paused_until.reset();
        const TimePoint turn =
            (pace.next_allowed && *pace.next_allowed > now) ? *pace.next_allowed : now;
        // The slot is booked before the wait, which keeps concurrent callers apart. Three Kick
        // callers arriving together at 0 s on an idle entry get turns at 0, 2 and 4 s, and
        // next_allowed ends at 6 s.
        pace.next_allowed = turn + site_spacing(site);
        wait = turn - now;
    }
    if (wait == std::chrono::steady_clock::duration::zero())
        co_return std::nullopt;
    co_await clock_.sleep_for(wait);
    // Another request may have paused the site during the sleep, so the pause is checked again
    // before the caller may send.
    co_return pause_left(key);
}

std::optional<SitePause> PacingGate::pause_left(const PaceKey& key) const
{
    std::lock_guard lock(mutex_);
    const SitePace* pace = find(key);
    const TimePoint now = clock_.steady_now();
    // A pause is over at the very instant it names, the same boundary wait_for_turn uses.
    if (!pace || !pace->exists || !pace->paused_until || *pace->paused_until <= now)
        return std::nullopt;
    return SitePause{*pace->paused_until - now, pace->reason.value_or(""), pace->refused};
}

void PacingGate::note_outcome(const PaceKey& key, RequestOutcome outcome, std::string_view detail)
{
    const Platform site = key.site;
    std::lock_guard lock(mutex_);
    SitePace& pace = entry(key);
    pace.exists = true;
    switch (outcome) {
    case RequestOutcome::Ok:
        // next_allowed is left alone, so a success lifts the pause but not the spacing.
        pace.strikes = 0;
        pace.paused_until.reset();
        pace.reason.reset();
        pace.refused = false;
        return;
    case RequestOutcome::Other:
        return;
    case RequestOutcome::Blocked:
    case RequestOutcome::ServerError:
        break;
    }
    const bool blocked = outcome == RequestOutcome::Blocked;
    const auto& table = blocked ? kBlockedPause : kServerErrorPause;
    // The strikes are read before they are raised, so the first failure uses index 0. Both kinds
    // share the counter: after two Blocked outcomes (60 and 120 s) a ServerError takes index 2,
    // 120 s. Capping at 3 keeps the index inside the table.
    const int secs = table[static_cast<std::size_t>(std::min<std::uint64_t>(pace.strikes, 3))];
    ++pace.strikes;
    pace.paused_until = clock_.steady_now() + seconds{secs};
    const std::string_view name = platform_display_name(site);
    // Another site's 403 is about the address yt-dlp was given, not about the pace.
    pace.refused = blocked && site == Platform::Other && classify_refusal_text(detail);
    if (pace.refused)
        pace.reason = fmt::format("{} refused the link", name);
    else
        pace.reason = blocked ? fmt::format("{} asked us to slow down", name)
                              : fmt::format("{} is having trouble", name);
    const std::string paced = key.host.empty() ? std::string(platform_key(site))
                                               : fmt::format("{} {}", platform_key(site), key.host);
    // The detail may quote full links, so they are redacted before logging; the host in the paced
    // name is enough to identify the entry.
    log_warn("polite: pausing {} for {}s after {}: {}", paced, secs, outcome_name(outcome),
             redact_addresses(detail));
}

PacingGate& pacing_gate()
{
    // The gate is built on the first call, and the language makes that initialisation happen once
    // even when threads race.
    static PacingGate gate(real_clock());
    return gate;
}

Task<std::optional<SitePause>> wait_for_site_turn(PaceKey key)
{
    return pacing_gate().wait_for_turn(std::move(key));
}

std::optional<SitePause> site_pause_left(const PaceKey& key)
{
    return pacing_gate().pause_left(key);
}

void note_site_outcome(const PaceKey& key, RequestOutcome outcome, std::string_view detail)
{
    pacing_gate().note_outcome(key, outcome, detail);
}

std::string describe_check_failure(const PaceKey& key, const AppError& failure,
                                   const PacingGate& gate)
{
    const Platform site = key.site;
    const std::string detail = failure.full_text();
    const std::string_view name = platform_display_name(site);
    // The raw detail goes to the log, because the messages returned below leave it out.
    log_warn("couldn't check {}: {}", name, redact_addresses(detail));
    // The reader's sentence is about this very link; a pause is the state of the whole site.
    if (const ErrorLink* sentence = failure.find(ErrorKind::Sentence))
        return sentence->text;
    // When the caller has already passed this failure to note_outcome, the pause found here can be
    // the one it caused, so the gate should be told first.
    if (auto pause = gate.pause_left(key))
        return pause_message(site, *pause);
    // Lower-casing A-Z is enough: no other character lower-cases into "connect".
    if (classify_network_error(detail) || ascii_lower(detail).find("connect") != std::string::npos)
        return fmt::format("Couldn't reach {}. Check your internet connection and try again.",
                           name);
    return fmt::format("{} gave an unexpected answer, so Kavre couldn't tell if the channel is "
                       "live. Try again in a minute.",
                       platform_sentence_name(site));
}

std::string describe_check_failure(const PaceKey& key, const AppError& failure)
{
    return describe_check_failure(key, failure, pacing_gate());
}

} // namespace kavre
