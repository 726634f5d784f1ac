#pragma once
// Where a past video's media can be read: an HLS playlist, or direct video and audio addresses.
// Twitch asks streamlink, YouTube asks yt-dlp for H.264 and M4A formats, every other site's
// best HLS format comes from the answer yt-dlp already gave.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/video_info.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavre {

struct HlsMedia {
    std::string url;
};
struct DirectMedia {
    std::string video;
    std::string audio; // equal to video when the site has one combined stream
    std::optional<std::string> user_agent;
};
using MediaSource = std::variant<HlsMedia, DirectMedia>;

[[nodiscard]] Task<Result<MediaSource>>
resolve_media_urls(std::filesystem::path tools, const VideoInfo& info, std::string quality);

// "1080p60" gives 1080; texts that don't end with "p" or hold "p30"/"p60" give none.
[[nodiscard]] std::optional<std::uint64_t> quality_height(std::string_view quality);

// The best HLS format with video of yt-dlp's answer, within the height limit when one fits.
[[nodiscard]] Result<MediaSource> pick_hls_format(std::string_view answer,
                                                  std::optional<std::uint64_t> limit);
// YouTube's answer to the format selector: the two requested formats, else the top-level url.
// Both addresses must be absolute http(s).
[[nodiscard]] Result<MediaSource> direct_media_from_answer(std::string_view answer);
// The selector that prefers H.264 video and M4A audio up to `height`.
[[nodiscard]] std::string youtube_format_selector(std::uint64_t height);
// streamlink's result: an http address on exit 0, else "<out> <err>".
[[nodiscard]] Result<MediaSource> streamlink_result(bool success, std::string_view out,
                                                    std::string_view err);

} // namespace kavre
