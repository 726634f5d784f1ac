#pragma once
// What yt-dlp says about a published video or clip: one run in its information mode, and the
// reading of its answer into VideoInfo with the per-site chat-replay texts and, for Twitch, how
// soon the site deletes the video.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
#include "platforms/live_check.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

namespace json {
class Writer;
}

struct VideoInfo {
    std::optional<double> start_hint; // the caller's, passed through
    std::string url;                  // the link as handed in
    std::string platform;             // the platform key
    std::string title;                // "Untitled broadcast" when the answer has none
    std::string channel_display;      // else the site's display name
    std::optional<std::string> thumbnail;
    std::optional<std::string> chat_note;
    std::optional<std::string> expiry_note;
    std::string raw; // yt-dlp's whole answer as JSON text, for the media choice of a cut
    double duration = 0;
    std::optional<UtcTime> started_at;
    bool chat_available = false;
    bool live = false;                      // yt-dlp reports it live right now
    std::optional<std::string> live_status; // the answer's "live_status" text
};

// The page's "info" object: url, platform, title, channel_display, duration, started_at,
// thumbnail, chat_available, chat_note, start_hint, expiry_note; absent values as null.
void write_video_info(json::Writer& w, const VideoInfo& info);

// The extra yt-dlp arguments a site needs: Rumble gets "--user-agent" and the program's
// product stamp, every other site nothing.
[[nodiscard]] std::vector<std::string> ytdlp_site_args(Platform platform);

// Reads yt-dlp's JSON answer. Never fails: a missing or mistyped member takes its default, and
// text that isn't a JSON object gives every default. `now` dates the Twitch expiry note.
[[nodiscard]] VideoInfo parse_video_info(Platform platform, std::string link,
                                         std::string_view answer, std::optional<double> start_hint,
                                         UtcTime now);
[[nodiscard]] VideoInfo parse_video_info(Platform platform, std::string link,
                                         std::string_view answer, std::optional<double> start_hint);

// Runs yt-dlp once on `link` (with the site's arguments, under a 60 s limit) and reads its
// answer. Fails with the start failure, "yt-dlp took too long", yt-dlp's ERROR line or the JSON
// reader's text.
[[nodiscard]] Task<Result<VideoInfo>> probe_past_video(std::optional<double> start_hint,
                                                       std::filesystem::path tools_folder,
                                                       std::string link, Platform platform);

} // namespace kavre
