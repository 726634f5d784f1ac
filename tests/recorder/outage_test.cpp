// The outage decision table, the schedule and the reconnect waits, on plain durations.
#include "recorder/outage.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using Kind = NextStep::Kind;

// One row of the table. The fields offline and network are the graces in seconds given to
// outage_policy, went_offline is the state before the step, elapsed is the time judged against the
// graces, and expect is the step as next_step_text words it.
struct OutageCase {
    const char* what;
    std::uint32_t offline, network;
    bool went_offline;
    LiveState outcome;
    std::chrono::milliseconds elapsed;
    bool stop;
    std::string expect;
};

TEST(OutageRules, DecisionTable)
{
    // Three limits are tried from both sides, because reaching one already ends the recording:
    // 179.9 s of a 180 s grace checks again, 180 s finishes. Once the stream was seen offline, an
    // unreachable site is judged by the offline grace, but by no less than 60 s: a grace of 30 s
    // still waits at 45 s.
    const OutageCase cases[] = {
        {"stop wins over live", 30, 30, false, LiveState::Live, 0ms, true, "Finish(Stopped)"},
        {"live reconnects", 30, 30, true, LiveState::Live, 500s, false, "Reconnect"},
        {"offline before grace", 180, 900, false, LiveState::Offline, 179'900ms, false,
         "CheckAgainIn(2s)"},
        {"offline at grace", 180, 900, false, LiveState::Offline, 180s, false,
         "Finish(StreamEnded)"},
        {"unreachable after offline under 60 s", 30, 900, true, LiveState::Unreachable, 45s, false,
         "CheckAgainIn(2s)"},
        {"unreachable after offline at 60 s", 30, 900, true, LiveState::Unreachable, 60s, false,
         "Finish(StreamEnded)"},
        {"unreachable before network grace", 180, 900, false, LiveState::Unreachable, 899s, false,
         "CheckAgainIn(2s)"},
        {"unreachable at network grace", 180, 900, false, LiveState::Unreachable, 900s, false,
         "Finish(NetworkLost)"},
        {"went offline: the network grace no longer counts", 180, 30, true, LiveState::Unreachable,
         100s, false, "CheckAgainIn(2s)"},
    };
    for (const auto& c : cases) {
        // A fresh state for each row, since the decision changes the state it is given.
        OutageState state{outage_policy(c.offline, c.network), 0, c.went_offline};
        const NextStep step = decide_outage_step(state, c.outcome, c.elapsed, c.stop);
        EXPECT_EQ(next_step_text(step), c.expect) << c.what;
    }
}

TEST(OutageRules, OfflineSetsTheFlagForTheRestOfTheOutage)
{
    OutageState state{outage_policy(30, 900), 0, false};
    EXPECT_EQ(decide_outage_step(state, LiveState::Offline, 1s, false).kind, Kind::CheckAgainIn);
    EXPECT_TRUE(state.went_offline);
    // Unreachable at 61 s is judged by the offline limit (60 s floor), not the 900 s grace.
    EXPECT_EQ(next_step_text(decide_outage_step(state, LiveState::Unreachable, 61s, false)),
              "Finish(StreamEnded)");
}

TEST(OutageRules, ScheduleWaitsAndStartsAgainAfterLive)
{
    // Graces of 1000 s keep the outage open at 1 s elapsed, so each step shows just its wait.
    OutageState state{outage_policy(1000, 1000), 0, false};
    std::vector<std::int64_t> waits;
    for (int i = 0; i < 6; ++i)
        waits.push_back(decide_outage_step(state, LiveState::Offline, 1s, false).wait.count());
    // Each step takes the next wait and the last one, 15 s, repeats. Live starts the schedule
    // again at 2 s.
    EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 5, 10, 15, 15, 15}));
    EXPECT_EQ(decide_outage_step(state, LiveState::Live, 1s, false).kind, Kind::Reconnect);
    EXPECT_EQ(decide_outage_step(state, LiveState::Offline, 1s, false).wait, 2s);

    // A policy without waits falls back to 10 s.
    OutageState empty{OutagePolicy{{}, 1000s, 1000s}, 0, false};
    EXPECT_EQ(decide_outage_step(empty, LiveState::Unreachable, 1s, false).wait, 10s);
}

TEST(OutageRules, ReconnectWaitsAndTimeTexts)
{
    // The wait grows up to 4 and then stays at 20 s.
    const std::pair<std::uint32_t, std::int64_t> waits[] = {{0, 0},  {1, 2},  {2, 5},
                                                            {3, 10}, {4, 20}, {7, 20}};
    for (auto [empties, secs] : waits)
        EXPECT_EQ(reconnect_wait(empties).count(), secs) << empties;
    // Seconds are padded to two digits and minutes are not: 125 is 2 * 60 + 5.
    EXPECT_EQ(minutes_seconds_text(125), "2:05");
    EXPECT_EQ(minutes_seconds_text(7), "0:07");
    EXPECT_EQ(offline_wait_note(12), "Stream went offline, waiting in case it comes back · 0:12");
    EXPECT_EQ(unreachable_wait_note("Twitch", 61), "Can't reach Twitch, retrying · 1:01");
}

} // namespace
} // namespace kavre
