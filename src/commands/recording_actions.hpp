#pragma once
// What a running recording offers from the tray and its live card beside Stop: a mark at this
// moment and "Save the last N minutes", a live cut of its last minutes.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/live_cut.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// A cut of the last minutes just started: its job, the seconds it holds, and the sentence that
// says it holds less than asked when less was recorded.
struct LastMinutesCut {
    std::string job;
    double secs = 0;
    std::optional<std::string> said = std::nullopt;
};

// "Save the last N minutes" of the running recording `id` through the live cut; `minutes` from
// 1 to 60 (the setting's). Any thread but the core's, as cut_recording.
[[nodiscard]] Result<LastMinutesCut> save_last_minutes(const LiveCutContext& context,
                                                       std::string_view id, std::uint32_t minutes);

// The answer the page gets: {"job", "secs", "said"} with "said" only when set.
[[nodiscard]] std::string last_minutes_json(const LastMinutesCut& cut);

// The sentence for a cut that holds all there is: "Only 1:23 has been recorded so far, so the
// cut holds all of it."
[[nodiscard]] std::string all_there_is_text(double recorded_secs);

} // namespace kavre
