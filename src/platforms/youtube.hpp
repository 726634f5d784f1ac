#pragma once
// YouTube's live status from its web pages: which page to fetch for a channel or video, and
// what the page's player data says. Pure; the page is scanned in place, never copied.

#include "platforms/live_check.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The page to fetch for a YouTube login: the watch page of "video:<id>", the "/live" page of a
// "@handle" or of a channel id. `origin` is the scheme and host ("https://www.youtube.com").
[[nodiscard]] std::string youtube_page_url(std::string_view login, std::string_view origin);
[[nodiscard]] std::string youtube_page_url(std::string_view login);

// Live, Offline (also for a scheduled stream), or nullopt when the page can't be read (no
// player data and no og:title, or live flags without a video id). `fallback_key` is the probed
// login; it names the channel when the page doesn't.
[[nodiscard]] std::optional<LiveCheck> parse_youtube_page(std::string_view page,
                                                          std::string_view fallback_key);

// The channel key: the "@handle" ending the owner's profile link (lower-cased), else the
// channel id, else the fallback key.
[[nodiscard]] std::string youtube_channel_key(std::optional<std::string_view> owner_profile_url,
                                              std::optional<std::string_view> channel_id,
                                              std::string_view fallback_key);

// "https://www.youtube.com/@handle" for a handle key, ".../channel/<key>" for any other.
[[nodiscard]] std::string youtube_channel_link(std::string_view channel_key);
// "https://www.youtube.com/watch?v=<id>".
[[nodiscard]] std::string youtube_watch_url(std::string_view video_id);

} // namespace kavre
