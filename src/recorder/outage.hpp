#pragma once
// The outage rules of a recording: after an attempt has ended, live checks on a fixed schedule
// decide whether to reconnect, to check again after a pause, or to finish and why. The decision
// itself is a pure function; the loop that runs it lives with the recording task.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// When a lost stream is checked again and how long outages may last (whole seconds, from the
// settings when the recording starts; later changes don't reach a running recording).
struct OutagePolicy {
    // The waits between checks; the last one repeats.
    std::vector<std::chrono::seconds> schedule{std::chrono::seconds(2), std::chrono::seconds(5),
                                               std::chrono::seconds(10), std::chrono::seconds(15)};
    std::chrono::seconds offline_grace{0};
    std::chrono::seconds network_grace{0};
};

[[nodiscard]] OutagePolicy outage_policy(std::uint32_t offline_secs, std::uint32_t network_secs);

// Why a recording stops retrying.
enum class FinishReason : std::uint8_t {
    StreamEnded,
    NetworkLost,
    Stopped,
    DiskFull,
    KeepsFailing
};
[[nodiscard]] std::string_view finish_reason_name(FinishReason r);

// The outcome of one live check during an outage.
enum class LiveState : std::uint8_t { Live, Offline, Unreachable };
[[nodiscard]] std::string_view live_state_name(LiveState s);

struct NextStep {
    enum class Kind : std::uint8_t { Reconnect, CheckAgainIn, Finish };
    Kind kind = Kind::Reconnect;
    std::chrono::seconds wait{0}; // CheckAgainIn
    FinishReason reason{};        // Finish

    bool operator==(const NextStep&) const = default;
};
// "Reconnect", "CheckAgainIn(5s)", "Finish(StreamEnded)".
[[nodiscard]] std::string next_step_text(const NextStep& step);

// One outage's working state: fresh at the start of every outage.
struct OutageState {
    OutagePolicy policy;
    std::size_t position = 0;
    bool went_offline = false;
};

// The decision after one check, first match wins; advances the schedule and sets the
// went-offline flag as the rules say. `elapsed` is measured before the check started.
[[nodiscard]] NextStep decide_outage_step(OutageState& state, LiveState outcome,
                                          std::chrono::steady_clock::duration elapsed,
                                          bool stop_requested);

// The wait before a reconnect, by the count of empty attempts in a row: none, 2, 5, 10, 20 s.
[[nodiscard]] std::chrono::seconds reconnect_wait(std::uint32_t consecutive_empties);

// Whole seconds as minutes, a colon and two-digit seconds: 125 gives "2:05".
[[nodiscard]] std::string minutes_seconds_text(std::int64_t secs);

// The notes of an outage wait.
[[nodiscard]] std::string offline_wait_note(std::int64_t elapsed_secs);
[[nodiscard]] std::string unreachable_wait_note(std::string_view site_name,
                                                std::int64_t elapsed_secs);

} // namespace kavre
