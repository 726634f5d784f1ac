#pragma once
// A Rumble channel's livestreams page as a LiveCheck: the page's <title> and the JSON document
// its video grid embeds. Pure; the page is scanned in place, never copied.

#include "platforms/live_check.hpp"

#include <optional>
#include <string_view>

namespace kavre {

// The text the page carries instead of the channel when Rumble challenges the request.
inline constexpr std::string_view kRumbleBlockedMarker = "<title>Just a moment...</title>";

// Live (the first live grid entry, or with `video_link` the first live entry whose url, cut
// before "?", begins that link) or Offline; nullopt when the page can't be read: no grid and
// no "rumble" in the page, a grid that isn't JSON or has no "items" array, or a chosen entry
// without an HLS format, a safe http(s) address or a numeric id.
[[nodiscard]] std::optional<LiveCheck>
rumble_channel_status(std::string_view page, std::string_view channel_key,
                      std::optional<std::string_view> video_link);

} // namespace kavre
