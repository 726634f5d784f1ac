#pragma once
// Readers of YouTube's live chat page and of the continuation tokens of its chat interface.
// Pure: no I/O, no copy of the page.

#include "chat/connectors/youtube_json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The web client version: the value of the first `"INNERTUBE_CONTEXT_CLIENT_VERSION":"..."`
// pair whose value is not empty; nullopt when there is none.
[[nodiscard]] std::optional<std::string_view> read_client_version(std::string_view page);

// The one JSON value that begins right after the first occurrence of `marker` (JSON white
// space skipped), read in place, at most 128 levels deep; the text after it is ignored. nullopt
// when the marker is missing or what follows it is not such a value.
[[nodiscard]] std::optional<ytjson::Value> read_json_after_marker(std::string_view page,
                                                                  std::string_view marker);

inline constexpr std::string_view kYoutubeDataMarker = "window[\"ytInitialData\"] = ";
inline constexpr std::string_view kYoutubeDataMarkerVar = "var ytInitialData = ";

struct YoutubeContinuation {
    std::string token;
    // The site's pause before the next poll; 4000 when it gives none that is a whole number.
    std::uint64_t timeout_ms = 4000;
};

// The continuation of a "continuations" array: the first element that holds one of
// invalidation, timed, reload or live-chat-replay continuation data (in that order of kinds)
// with a string "continuation". nullopt when none does.
[[nodiscard]] std::optional<YoutubeContinuation> pick_continuation(ytjson::Value continuations);

// The pause before the next poll: the site's timeoutMs kept between 1 and 5 seconds.
[[nodiscard]] std::chrono::milliseconds youtube_poll_wait(std::uint64_t timeout_ms);

// The compact body of one poll: {"context":{"client":{"clientName":"WEB","clientVersion":…,
// "hl":"en"}},"continuation":…}.
[[nodiscard]] std::string youtube_poll_body(std::string_view client_version,
                                            std::string_view continuation);

} // namespace kavre
