#pragma once
// Copies a time window of a remote broadcast into a local Matroska work file by stream copy:
// HLS through a trimmed local playlist of absolute web addresses, direct media from the last
// keyframe at or before the start. Times count from the broadcast's own start: its first chunk on
// the playlist road, its first timestamp on the direct road (a playlist given as a media address
// may start at 1.4 s). Reports where the work file's time 0 lies on that timeline and how many
// seconds of the window the site muted. The work file is one the fetch makes (whatever stands
// at its name is cleared, never written through) and ffmpeg writes it through the program's
// descriptor of it; a failed fetch leaves no file at its name.

#include "app/async.hpp"
#include "app/error.hpp"
#include "cuts/media_source.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

struct FetchedWindow {
    double window_start = 0; // the broadcast second at the work file's time 0, where it begins
    double muted_secs = 0;
};

// A span whose video shows no picture before its end fails with no_picture_in_span_text on the
// direct road, naming the first picture when one comes within half a minute of the end, and
// with nothing fetched. The playlist road learns that only from the fetched window.
[[nodiscard]] Task<Result<FetchedWindow>>
fetch_window(std::filesystem::path tools, MediaSource media, std::filesystem::path work_file,
             CutProgress progress, double start, double end);

// The segments [first, last] of a media playlist as a local playlist for ffmpeg. Lines are split
// and each tag's attributes read as ffmpeg's HLS reader does (URI quoted or not, any spacing,
// any tag); every address of the playlist, kept or not, is made absolute against
// `playlist_address` and must be http(s): a playlist naming "file:", "data:", "concat:" or any
// other scheme is refused whole with a "plain: " message naming the scheme. An address that
// can't be read gives "couldn't read the chunk list". Kept URI values are written quoted. The
// map and key lines in force at the first kept segment go out before it.
[[nodiscard]] Result<std::string> rewrite_media_playlist(std::string_view text,
                                                         std::string_view playlist_address,
                                                         std::size_t first, std::size_t last);

// The text before the first "," read as a number.
[[nodiscard]] std::optional<double> parse_first_csv_number(std::string_view text);

// The best variant's absolute address of a master playlist (the greatest BANDWIDTH, the first
// of equals), or "no variant in playlist".
[[nodiscard]] Result<std::string> pick_master_variant(std::string_view text,
                                                      std::string_view playlist_address);

// Which segments cover [start, end] of a media playlist.
struct SegmentWindow {
    std::size_t first = 0;
    std::size_t last = 0;
    double window_start = 0;
    double progress_total = 0;
};
[[nodiscard]] Result<SegmentWindow> plan_segment_window(std::string_view media_playlist,
                                                        double start, double end);

// Seconds of [start, end] in segments whose address holds "-muted".
[[nodiscard]] double muted_seconds(std::string_view media_playlist, double start, double end);

// The arguments that make ffmpeg and ffprobe check a web server's certificate.
[[nodiscard]] std::vector<std::string> tls_check_args(std::string_view address);

} // namespace kavre
