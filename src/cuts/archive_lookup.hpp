#pragma once
// Finds the site's archive video of a running Twitch or Kick stream with one yt-dlp listing of
// the channel's videos and at most three probes, and estimates the offset between the stream's
// clock and the archive's own time. Offsets mean: stream time = archive time + offset.

#include "app/async.hpp"
#include "cuts/video_info.hpp"
#include "library/recording_info.hpp"
#include "platforms/live_check.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavre {

struct ArchiveFound {
    VideoInfo video;
    double offset = 0; // seconds, whole milliseconds
};
struct ArchiveUnusable {
    std::string reason; // a sentence for the user
};
using ArchiveLookup = std::variant<ArchiveFound, ArchiveUnusable>;

// The recording's platform text as a Platform: "twitch", "kick", "youtube", "rumble", else Other.
[[nodiscard]] Platform recording_platform(std::string_view key);

// The channel's archive list address: KAVRE_TWITCH_WEB (default "https://www.twitch.tv") +
// "/{login}/videos?filter=archives&sort=time", or KAVRE_KICK_WEB (default "https://kick.com") +
// "/{login}/videos", the login percent-encoded as one path segment. The origins are read on
// every call. None for the other sites.
[[nodiscard]] std::optional<std::string> archive_list_address(Platform site,
                                                              std::string_view login);

// The message of a failed listing: the last line of yt-dlp's error output holding "ERROR",
// without its line break, else "yt-dlp failed". Invalid UTF-8 is replaced.
[[nodiscard]] std::string archive_list_failure_text(std::string_view error_output);

// The archive's start minus the stream's, truncated to whole milliseconds, when it lies within
// 900 s (exclusive) of the stream's start; none otherwise.
[[nodiscard]] std::optional<double> archive_offset(UtcTime video_started, UtcTime stream_started);

// Never fails: every problem is an Unusable reason. Runs no yt-dlp without a stream start or on
// a site without archives. A failed listing is logged at warn with its address redacted.
[[nodiscard]] Task<ArchiveLookup> find_stream_archive(std::filesystem::path tools,
                                                      RecordingInfo info, Platform site);

} // namespace kavre
