// check_live_politely: the one place where the pacing gate, the probe and site health meet
// around a live check.
#include "platforms/probe.hpp"

#include "app/log.hpp"
#include "platforms/address.hpp"
#include "platforms/health.hpp"
#include "platforms/polite.hpp"

#include <cstdlib>

namespace kavre {

SiteGuards default_site_guards()
{
    return SiteGuards{&pacing_gate(), &site_health()};
}

Task<Result<LiveCheck>> check_live_politely(SiteGuards guards, std::filesystem::path tools_folder,
                                            HttpClient client, ChannelRef link)
{
    // Both values are taken while link is still whole: the probe below moves it away, and the
    // outcome is recorded under them afterwards.
    const Platform site = link.platform;
    const PaceKey key = pace_key(link);
    // Returning before either book is touched keeps a refused turn from counting as a failure of
    // the site.
    if (auto pause = co_await guards.gate->wait_for_turn(key))
        co_return box_sentence_error(unsent_pause_message(site, *pause));
    if (std::getenv("KAVRE_LOG_REQUESTS") != nullptr)
        log_info("request: {} {}", platform_key(site), redact_addresses(link.login));
    // tools_folder, client and link are given up here, so nothing below may read them.
    auto result =
        co_await probe_live_status(std::move(tools_folder), std::move(client), std::move(link));
    if (result) {
        // The gate files the outcome under the pace key, while the health book files it under the
        // platform.
        guards.gate->note_outcome(key, RequestOutcome::Ok, "");
        guards.health->record_ok(site, CheckKind::live_check);
    } else {
        // The error's full text is built once and handed to both books, so the two records carry
        // the same words.
        const std::string detail = result.error().full_text();
        guards.gate->note_outcome(key, classify_request_failure(result.error()), detail);
        guards.health->record_failure(site, CheckKind::live_check, detail);
    }
    co_return result;
}

Task<Result<LiveCheck>> check_live_politely(std::filesystem::path tools_folder, HttpClient client,
                                            ChannelRef link)
{
    return check_live_politely(default_site_guards(), std::move(tools_folder), std::move(client),
                               std::move(link));
}

} // namespace kavre
