#pragma once
// What pasted text names: a channel or video of a site (ChannelRef), and the small link helpers
// of the paste box (start offsets, the "https://" prefix, the clip query, messages). Pure.

#include "platforms/address.hpp"
#include "platforms/live_check.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The sites' public host names.
inline constexpr std::string_view kTwitchHost = "twitch.tv";
inline constexpr std::string_view kTwitchClipHost = "clips.twitch.tv";
inline constexpr std::string_view kKickHost = "kick.com";
inline constexpr std::string_view kYoutubeHost = "youtube.com";
inline constexpr std::string_view kYoutubeMobileHost = "m.youtube.com";
inline constexpr std::string_view kYoutubeShortHost = "youtu.be";
inline constexpr std::string_view kRumbleHost = "rumble.com";

// A channel, or a single video ("video:" + id in `login`), of a site.
struct ChannelRef {
    Platform platform = Platform::Other;
    // The channel key: Twitch login, Kick slug (both lower case), "@handle" or "UC..." channel
    // id on YouTube, "c/name" or "user/name" on Rumble, "video:<id>" for a video, and the whole
    // normalised link for other sites.
    std::string login;
    // The canonical link of the channel, video or page.
    std::string url;

    friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

// A bare Twitch name or a link of Twitch, Kick, YouTube, Rumble or another http(s) site.
// nullopt for anything else, including links of the known sites that name no channel.
[[nodiscard]] std::optional<ChannelRef> parse_channel_link(std::string_view text);

// A Rumble channel ("/c/name", "/user/name") or video page ("/v...html") link.
[[nodiscard]] std::optional<ChannelRef> parse_rumble_link(std::string_view text);

// Seconds from "90", "12.5s", "1:02:03" or "1h2m3s"; nullopt for anything else or a negative
// or infinite number.
[[nodiscard]] std::optional<double> parse_time_offset(std::string_view text);

// The start offset a link carries in its query ("t" or "start", whichever comes first).
[[nodiscard]] std::optional<double> link_start_offset(std::string_view text);

// `text` when it begins with "http://" or "https://", else "https://" + text.
[[nodiscard]] std::string ensure_https_prefix(std::string_view text);

// True when some character isn't an ASCII digit; false for the empty text.
[[nodiscard]] bool has_non_digit(std::string_view text);

// The value of the first pair whose key is exactly "clip".
[[nodiscard]] std::optional<std::string> find_clip_query_value(const QueryPairs& pairs);

// The message for text that parse_channel_link refused.
[[nodiscard]] std::string describe_unsupported_link(std::string_view text);

// The host of an address without its leading "www." pieces; "" when there is none.
[[nodiscard]] std::string link_host(std::string_view text);

} // namespace kavre
