#pragma once
// A stream's site archive for the cuts of running recordings: media of one test stream made by
// Debian's ffmpeg from lavfi (every frame's picture tells its place on the stream's clock, and
// never repeats within minutes), the archive as an HLS VOD of 2-s segments with one "-muted"
// segment, and a channel page listing it as an RSS feed that yt-dlp's generic extractor reads.

#include "app/time.hpp"
#include "library/recording_info.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavre::test {

// Frames per second of the test stream; a keyframe every 2 s of each file's own time.
inline constexpr int kStreamFps = 30;

// Writes stream seconds [from, from + secs) of the test stream at `height` pixels (16:9) with a
// sine tone, as "mpegts" or "mp4". Fails the test and returns false when ffmpeg fails.
[[nodiscard]] bool make_stream_media(const std::filesystem::path& out, double from, double secs,
                                     int height, std::string_view container);

// Writes a segmented HLS VOD of stream seconds [from, from + secs) into `folder` (seg000.ts, ...)
// and answers the media playlist's text with segment addresses under `segment_prefix`; the
// segment `muted` (when >= 0) is renamed "seg00N-muted.ts".
[[nodiscard]] bool make_stream_vod(const std::filesystem::path& folder, double from, double secs,
                                   int height, int muted, std::string_view segment_prefix,
                                   std::string& playlist);

// `t` as an HTTP date ("Tue, 15 Dec 2026 00:00:00 GMT"), for Last-Modified.
[[nodiscard]] std::string http_date(UtcTime t);

struct ArchiveSiteOptions {
    std::string channel = "somechannel";
    UtcTime stream_started_at{}; // whole seconds
    double archive_from = 4;     // the stream second where the archive begins (the offset)
    double archive_secs = 60;    // its length
    int height = 180;            // its picture height
    double estimate_error = 2;   // Last-Modified says the archive began this much later
    int muted_segment = 5;       // -1 for none
};

// The site on 127.0.0.1: "/{channel}/videos" lists two archives (an older, unrelated one first),
// "/archive/{id}.m3u8" are the archives' playlists served with their Last-Modified times, and
// "/seg/..." their segments.
class ArchiveSite {
public:
    explicit ArchiveSite(ArchiveSiteOptions options);
    [[nodiscard]] bool ready() const { return ready_; }
    // "http://127.0.0.1:PORT", for KAVRE_TWITCH_WEB and KAVRE_KICK_WEB.
    [[nodiscard]] std::string origin() const;
    // The address of the archive of this stream.
    [[nodiscard]] std::string archive_url() const;
    [[nodiscard]] const ArchiveSiteOptions& options() const { return options_; }
    [[nodiscard]] LocalHttpServer& server() { return server_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path(); }
    // From now on the archive of this stream answers with `status` and the status line's phrase
    // `reason`, as a site answers for an archive gone, private or for subscribers only; 0 serves
    // it again.
    void refuse_archive(int status, std::string reason);

private:
    ArchiveSiteOptions options_;
    TempDir dir_;
    LocalHttpServer server_;
    std::string playlist_;
    bool ready_ = false;
    std::mutex refusal_mutex_;
    int refusal_status_ = 0;
    std::string refusal_reason_;
};

// A running recording's files and record: part files of the test stream, each given as the
// stream second it starts at and its length, with one sync point at each part's start. The
// base is `folder`/"rec"; the record's platform, channel, stream start and quality are set.
struct TestRecording {
    std::filesystem::path base;
    RecordingInfo info;
};
[[nodiscard]] bool make_part_recording(const std::filesystem::path& folder, std::string platform,
                                       std::string channel, UtcTime stream_started_at,
                                       const std::vector<std::pair<double, double>>& parts,
                                       int height, TestRecording& out);

} // namespace kavre::test
