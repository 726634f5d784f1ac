/*
 * Supplies the watch pass with its outside functions, asks Twitch about many logins in batches,
 * and chooses which channels of a site are due. The choice drops channels checked too recently,
 * puts the longest unchecked first and cuts the list to a budget that fits the poll interval. A
 * channel that is cut keeps its old check time, so it moves toward the front in later passes.
 */
#include "platforms/health.hpp"
#include "platforms/polite.hpp"
#include "tools/tool_paths.hpp"
#include "watcher/watch_loop.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavre {

WatchSeams resolve_watch_seams(const WatchSeams* given)
{
    WatchSeams s = given ? *given : WatchSeams{};
    // The defaults are fetched only when a guard is missing, and a guard the caller gave is kept.
    if (!s.guards.gate || !s.guards.health) {
        SiteGuards d = default_site_guards();
        if (!s.guards.gate)
            s.guards.gate = d.gate;
        if (!s.guards.health)
            s.guards.health = d.health;
    }
    if (!s.clock)
        s.clock = &real_clock();
    if (!s.random_ms) {
        s.random_ms = [] {
            // The UUID's 128 bits read as one unsigned number, modulo 4000.
            boost::uuids::uuid id = boost::uuids::random_generator()();
            // Reducing after each byte gives the same remainder as the whole number would, and the
            // largest step, 3999 × 256 + 255 = 1023999, fits in 32 bits. Bytes 16 and 1 give 16,
            // then 4097 % 4000 = 97.
            std::uint32_t rest = 0;
            for (std::uint8_t byte : id)
                rest = (rest * 256 + byte) % 4000;
            return rest;
        };
    }
    if (!s.begin)
        s.begin = [](Manager m, BeginRequest r) {
            return begin_recording(std::move(m), std::move(r));
        };
    if (!s.check) {
        s.check = [](SiteGuards g, std::filesystem::path tools, HttpClient c, ChannelRef ch) {
            return check_live_politely(g, std::move(tools), std::move(c), std::move(ch));
        };
    }
    if (!s.twitch_batch) {
        s.twitch_batch = [](HttpClient c, std::vector<std::string> logins) {
            return query_twitch_users(std::move(c), std::move(logins));
        };
    }
    if (!s.tools_ready)
        s.tools_ready = [](const std::filesystem::path& tools) {
            return tools_status(tools).ready;
        };
    return s;
}

Platform platform_of_key(std::string_view key)
{
    for (Platform p : {Platform::Twitch, Platform::Kick, Platform::Youtube, Platform::Rumble}) {
        if (platform_key(p) == key)
            return p;
    }
    return Platform::Other;
}

Task<Result<std::unordered_map<std::string, LiveCheck>>>
fetch_twitch_statuses(HttpClient client, std::vector<std::string> logins, TwitchBatchFn batch)
{
    if (!batch)
        batch = resolve_watch_seams(nullptr).twitch_batch;
    std::unordered_map<std::string, LiveCheck> result;
    for (std::size_t start = 0; start < logins.size(); start += kTwitchBatchSize) {
        const std::size_t end = std::min(logins.size(), start + kTwitchBatchSize);
        std::vector<std::string> part(logins.begin() + static_cast<std::ptrdiff_t>(start),
                                      logins.begin() + static_cast<std::ptrdiff_t>(end));
        auto ask = batch(client, std::move(part));
        auto answer = co_await std::move(ask);
        if (!answer)
            co_return std::move(answer).error();
        // A login that comes twice keeps its later entry; one the answers leave out is absent from
        // the map.
        for (auto& entry : *answer)
            result.insert_or_assign(std::move(entry.login), std::move(entry.check));
    }
    co_return result;
}

std::chrono::seconds least_check_age(Platform site)
{
    switch (site) {
    case Platform::Youtube:
    case Platform::Rumble:
        return std::chrono::seconds{55};
    default:
        return std::chrono::seconds{0};
    }
}

std::vector<DueCandidate> choose_due_channels(Platform site, std::uint64_t poll_interval_secs,
                                              UtcTime pass_start,
                                              std::vector<DueCandidate> candidates)
{
    const auto least = least_check_age(site).count();
    std::erase_if(candidates, [&](const DueCandidate& c) {
        if (!c.last_checked)
            return false;
        // Whole seconds, cut toward zero.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(pass_start - *c.last_checked);
        // A YouTube check 54.9 s old counts as 54 and is dropped; at 55 s it is kept.
        return age.count() < least;
    });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DueCandidate& a, const DueCandidate& b) {
                         // Two never-checked channels compare as equal, so the stable sort leaves
                         // them in their given order.
                         if (!a.last_checked || !b.last_checked)
                             return !a.last_checked && b.last_checked;
                         return *a.last_checked < *b.last_checked;
                     });
    // With an interval of 60 and a spacing of 10, 60 / 10 × 0.8 = 4.8 gives a budget of 4. An
    // interval of 5 gives 0.4, and the budget stays at 1 so the site still gets a check.
    const double spacing = static_cast<double>(site_spacing(site).count());
    const double raw = std::floor(static_cast<double>(poll_interval_secs) / spacing * 0.8);
    std::size_t budget = 1;
    // Converting a double too large for size_t is undefined, so such values, including infinity
    // from a zero spacing, are clamped first.
    if (raw >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        budget = std::numeric_limits<std::size_t>::max();
    else if (raw >= 1.0)
        budget = static_cast<std::size_t>(raw);
    if (candidates.size() > budget)
        candidates.resize(budget);
    return candidates;
}

} // namespace kavre
