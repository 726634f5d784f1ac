/*
 * Decides what a recording does while its stream is away, and words the result for logs and notes.
 * decide_outage_step combines one check's outcome with the time elapsed and the outage's own
 * state, and answers reconnect, wait or finish. The state carries the place in the wait schedule
 * and whether the stream was ever seen offline, so the same OutageState must be passed through all
 * checks of one outage.
 */
#include "recorder/outage.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kavre {

using std::chrono::seconds;

OutagePolicy outage_policy(std::uint32_t offline_secs, std::uint32_t network_secs)
{
    OutagePolicy p;
    p.offline_grace = seconds(offline_secs);
    p.network_grace = seconds(network_secs);
    return p;
}

std::string_view finish_reason_name(FinishReason r)
{
    switch (r) {
    case FinishReason::StreamEnded:
        return "StreamEnded";
    case FinishReason::NetworkLost:
        return "NetworkLost";
    case FinishReason::Stopped:
        return "Stopped";
    case FinishReason::DiskFull:
        return "DiskFull";
    case FinishReason::KeepsFailing:
        return "KeepsFailing";
    }
    return "StreamEnded";
}

std::string_view live_state_name(LiveState s)
{
    switch (s) {
    case LiveState::Live:
        return "Live";
    case LiveState::Offline:
        return "Offline";
    case LiveState::Unreachable:
        return "Unreachable";
    }
    return "Unreachable";
}

std::string next_step_text(const NextStep& step)
{
    switch (step.kind) {
    case NextStep::Kind::Reconnect:
        return "Reconnect";
    case NextStep::Kind::CheckAgainIn:
        return fmt::format("CheckAgainIn({}s)", step.wait.count());
    case NextStep::Kind::Finish:
        return fmt::format("Finish({})", finish_reason_name(step.reason));
    }
    return {};
}

namespace {

NextStep finish(FinishReason r)
{
    return {NextStep::Kind::Finish, seconds(0), r};
}

// Takes the next wait and moves on; past the end the index is clamped to the last entry. With 2,
// 5, 10, 15 the fifth call has position 4, clamped to 3, and waits 15 s again. An empty schedule
// is handled apart, since size() - 1 would wrap around, and gives 10 s.
NextStep check_again(OutageState& state)
{
    const auto& schedule = state.policy.schedule;
    seconds wait(10);
    if (!schedule.empty())
        wait = schedule[std::min(state.position, schedule.size() - 1)];
    ++state.position;
    return {NextStep::Kind::CheckAgainIn, wait, {}};
}

} // namespace

NextStep decide_outage_step(OutageState& state, LiveState outcome,
                            std::chrono::steady_clock::duration elapsed, bool stop_requested)
{
    // Tested before the outcome, so a stop wins even over a stream that is live again.
    if (stop_requested)
        return finish(FinishReason::Stopped);
    switch (outcome) {
    case LiveState::Live:
        state.position = 0;
        return {NextStep::Kind::Reconnect, seconds(0), {}};
    case LiveState::Offline:
        // Stays set for the rest of the outage: later unreachable checks are then judged by the
        // offline grace, not the network grace.
        state.went_offline = true;
        if (elapsed >= state.policy.offline_grace)
            return finish(FinishReason::StreamEnded);
        return check_again(state);
    case LiveState::Unreachable:
        // The floor of 60 s gives a failing check time to recover. With an offline grace of 30 s,
        // a stream seen offline at 10 s and unreachable at 45 s is checked again; at 60 s it ends
        // as StreamEnded.
        if (state.went_offline && elapsed >= std::max<std::chrono::steady_clock::duration>(
                                                 state.policy.offline_grace, seconds(60)))
            return finish(FinishReason::StreamEnded);
        if (!state.went_offline && elapsed >= state.policy.network_grace)
            return finish(FinishReason::NetworkLost);
        return check_again(state);
    }
    return check_again(state);
}

seconds reconnect_wait(std::uint32_t consecutive_empties)
{
    switch (consecutive_empties) {
    case 0:
        return seconds(0);
    case 1:
        return seconds(2);
    case 2:
        return seconds(5);
    case 3:
        return seconds(10);
    default:
        return seconds(20);
    }
}

std::string minutes_seconds_text(std::int64_t secs)
{
    // Negative input shows as "0:00". Minutes don't roll over into hours: 3725 gives "62:05".
    secs = std::max<std::int64_t>(secs, 0);
    return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

std::string offline_wait_note(std::int64_t elapsed_secs)
{
    return "Stream went offline, waiting in case it comes back · " +
           minutes_seconds_text(elapsed_secs);
}

std::string unreachable_wait_note(std::string_view site_name, std::int64_t elapsed_secs)
{
    return fmt::format("Can't reach {}, retrying · {}", site_name,
                       minutes_seconds_text(elapsed_secs));
}

} // namespace kavre
