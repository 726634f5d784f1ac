/*
 * Checks how the channels of one site are picked for a check: those checked too recently are left
 * out, the rest are put in order, and a budget cuts the list. Each test takes one of these steps
 * and compares against a fixed present, so ages come out exact. Logins numbered by position show
 * which candidates were chosen and in what order.
 */
#include "watcher/watch_loop.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;

const UtcTime kStart = *parse_rfc3339("2026-03-01T10:00:00Z");

std::vector<DueCandidate> candidates(std::vector<std::optional<UtcTime>> checked)
{
    std::vector<DueCandidate> out;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        Channel c;
        c.login = "c" + std::to_string(i);
        out.push_back({c, checked[i]});
    }
    return out;
}

std::vector<std::string> logins(const std::vector<DueCandidate>& chosen)
{
    std::vector<std::string> out;
    for (const auto& d : chosen)
        out.push_back(d.channel.login);
    return out;
}

TEST(ChooseDueChannels, SkipRuleInWholeSecondsPerSite)
{
    struct Case {
        Platform site;
        UtcTime checked;
        bool kept;
    };
    // Ages are cut to whole seconds towards zero: 54.999 s counts as 54, one short of the 55
    // needed, and -0.5 s counts as 0, enough for Kick but not for Rumble.
    const Case cases[] = {
        {Platform::Youtube, kStart - 54s, false},
        {Platform::Youtube, kStart - 55s, true},
        {Platform::Rumble, kStart - 54'999ms, false},
        {Platform::Kick, kStart - 1s, true},
        {Platform::Kick, kStart + 500ms, true}, // age 0
        {Platform::Rumble, kStart + 500ms, false},
        {Platform::Kick, kStart + 1s, false}, // age -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(format_rfc3339(c.checked) + " " + std::string(platform_key(c.site)));
        EXPECT_EQ(choose_due_channels(c.site, 30, kStart, candidates({c.checked})).size(),
                  c.kept ? 1u : 0u);
    }
}

TEST(ChooseDueChannels, NeverCheckedFirstThenOldestStably)
{
    auto chosen = choose_due_channels(
        Platform::Kick, 30, kStart,
        candidates({kStart - 1h, std::nullopt, kStart - 2h, std::nullopt, kStart - 1h}));
    // c1 and c3 have no time, and c0 and c4 share one; both pairs keep their input order.
    EXPECT_EQ(logins(chosen), (std::vector<std::string>{"c1", "c3", "c2", "c0", "c4"}));
}

TEST(ChooseDueChannels, BudgetFromIntervalAndSpacing)
{
    struct Case {
        Platform site;
        std::uint64_t interval;
        std::size_t budget;
    };
    // Budgets grow with the interval: Kick's 12 at 30 becomes 240 at 600. The last row shows that
    // at least one channel is chosen.
    const Case cases[] = {
        {Platform::Kick, 30, 12},   {Platform::Youtube, 30, 8},    {Platform::Rumble, 30, 6},
        {Platform::Kick, 600, 240}, {Platform::Youtube, 600, 160}, {Platform::Rumble, 600, 120},
        {Platform::Rumble, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        // 300 candidates exceed the largest budget, 240, so the budget makes the cut.
        auto chosen =
            choose_due_channels(c.site, c.interval, kStart,
                                candidates(std::vector<std::optional<UtcTime>>(300, std::nullopt)));
        ASSERT_EQ(chosen.size(), c.budget);
        EXPECT_EQ(chosen.front().channel.login, "c0");
        EXPECT_EQ(chosen.back().channel.login, "c" + std::to_string(c.budget - 1));
    }
    // The largest interval must not overflow into a small budget; both candidates are chosen.
    EXPECT_EQ(
        choose_due_channels(Platform::Rumble, UINT64_MAX, kStart, candidates({{}, {}})).size(), 2u);
}

} // namespace
} // namespace kavre
