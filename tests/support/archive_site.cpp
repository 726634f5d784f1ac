/*
 * Makes synthetic stream media with ffmpeg and serves it over HTTP as a channel's past broadcasts,
 * and builds a recording in parts from the same picture source. Each frame's picture depends on
 * its stream time, so archive and part files made for the same seconds show the same frames and
 * can be matched by picture. The site's constructor makes the archive first and then adds the
 * routes: an RSS feed linking two playlists, and the segments they name. A test can make the live
 * playlist refuse requests later on.
 */
#include "support/archive_site.hpp"

#include "app/process.hpp"
#include "library/names.hpp"
#include "support/cut_media.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace kavre::test {

namespace fs = std::filesystem;

namespace {

// Four bands stepping by 41, 37, 29 and 23 grey levels a frame with periods of 220, 219, 217
// and 211 frames: no second of frames comes back, even nearly, within hours.
std::string stream_filter(double from, int height)
{
    // Frame numbers start at the stream time, not at the file's start, so a file from 10 s opens
    // on the picture that a file from 0 s shows after 10 s.
    const std::string n = "(N+" + std::to_string(std::lround(from * kStreamFps)) + ")";
    // With the longest period, 220, the levels run from 16 to 235, the nominal range of 8-bit
    // video luma.
    auto band = [&n](int step, int period) {
        return "16+mod(" + n + "*" + std::to_string(step) + "\\," + std::to_string(period) + ")";
    };
    // The 16:9 width made even, as yuv420p halves the colour planes: height 480 gives 853, then
    // 854.
    const int width = (height * 16 / 9 + 1) / 2 * 2;
    return "color=c=black:s=32x18:r=30,format=yuv420p,geq=lum='if(lt(X\\,8)\\," + band(41, 220) +
           "\\,if(lt(X\\,16)\\," + band(37, 219) + "\\,if(lt(X\\,24)\\," + band(29, 217) + "\\," +
           band(23, 211) + ")))':cb=128:cr=128,scale=" + std::to_string(width) + ":" +
           std::to_string(height) + ":flags=neighbor";
}

// The texts go in unescaped, so they must hold no XML markup characters such as & or <.
std::string rss_item(const std::string& title, const std::string& link, const std::string& id)
{
    return "<item><title>" + title + "</title><link>" + link + "</link><guid>" + id +
           "</guid></item>\n";
}

} // namespace

std::string http_date(UtcTime t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

bool make_stream_media(const fs::path& out, double from, double secs, int height,
                       std::string_view container)
{
    std::vector<std::string> args =
        lavfi_stream_args(stream_filter(from, height), std::to_string(secs), "400k");
    if (container == "mp4")
        args.insert(args.end(), {"-movflags", "+faststart"});
    args.insert(args.end(), {"-f", std::string(container), out.string()});
    return run_ffmpeg(std::move(args));
}

bool make_stream_vod(const fs::path& folder, double from, double secs, int height, int muted,
                     std::string_view segment_prefix, std::string& playlist)
{
    fs::create_directories(folder);
    const fs::path source = folder / "source.mp4";
    if (!make_stream_media(source, from, secs, height, "mp4"))
        return false;
    // The streams are copied, not encoded again, so a segment can only start on a key frame and
    // may last longer than the 2 s asked for.
    if (!run_ffmpeg({"-i", source.string(), "-c", "copy", "-f", "hls", "-hls_time", "2",
                     "-hls_playlist_type", "vod", "-hls_segment_filename",
                     (folder / "seg%03d.ts").string(), (folder / "index.m3u8").string()}))
        return false;
    fs::remove(source);
    std::ifstream in(folder / "index.m3u8");
    std::ostringstream text;
    int segment = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            std::string name = line;
            // Segments count from 0, and a negative number mutes none. With 3, seg003.ts becomes
            // seg003-muted.ts both on disk and in the returned playlist; index.m3u8 in the folder
            // keeps the old name.
            if (segment == muted) {
                name = line.substr(0, line.size() - 3) + "-muted.ts";
                fs::rename(folder / line, folder / name);
            }
            ++segment;
            text << segment_prefix << name << "\n";
        } else {
            text << line << "\n";
        }
    }
    playlist = text.str();
    return true;
}

ArchiveSite::ArchiveSite(ArchiveSiteOptions options) : options_(std::move(options))
{
    ready_ =
        make_stream_vod(dir_ / "seg", options_.archive_from, options_.archive_secs, options_.height,
                        options_.muted_segment, server_.url("/seg/"), playlist_);
    // Without media no route is added.
    if (!ready_)
        return;
    server_.serve_folder("/seg/", dir_ / "seg");
    // The start that the live playlist's Last-Modified implies: with archive_from 5 and
    // estimate_error 1.5 it is 6.5 s after the stream's start, though the header carries whole
    // seconds only.
    const auto started = options_.stream_started_at +
                         std::chrono::milliseconds(
                             std::lround((options_.archive_from + options_.estimate_error) * 1000));
    // Both playlists have the same content and differ only in Last-Modified, so that header and
    // the feed are what tell the streams apart.
    auto archive = [this](UtcTime modified) {
        return [this, modified](const ServedRequest&) {
            return ServedResponse::text(200, playlist_, "application/vnd.apple.mpegurl")
                .header("Last-Modified", http_date(modified));
        };
    };
    server_.route("GET", "/archive/old.m3u8", archive(started - std::chrono::hours(3)));
    server_.route("GET", "/archive/live.m3u8",
                  [this, served = archive(started)](const ServedRequest& request) {
                      // Held for the whole answer, so status and reason come from the same
                      // refuse_archive call.
                      std::lock_guard lock(refusal_mutex_);
                      if (refusal_status_ == 0)
                          return served(request);
                      ServedResponse refused = ServedResponse::text(refusal_status_, "");
                      refused.reason = refusal_reason_;
                      return refused;
                  });
    const std::string feed = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>" +
                             options_.channel + "</title><link>" +
                             server_.url("/" + options_.channel) +
                             "</link><description>Past broadcasts</description>\n" +
                             rss_item("Earlier stream", server_.url("/archive/old.m3u8"), "old") +
                             rss_item("This stream", archive_url(), "live") + "</channel></rss>\n";
    server_.route("GET", "/" + options_.channel + "/videos", [feed](const ServedRequest&) {
        return ServedResponse::text(200, feed, "application/rss+xml");
    });
}

std::string ArchiveSite::origin() const
{
    std::string url = server_.url("/");
    url.pop_back();
    return url;
}

// Affects later requests for the live playlist only; the old one and the segments are still
// served. Status 0 ends the refusal.
void ArchiveSite::refuse_archive(int status, std::string reason)
{
    std::lock_guard lock(refusal_mutex_);
    refusal_status_ = status;
    refusal_reason_ = std::move(reason);
}

std::string ArchiveSite::archive_url() const
{
    return server_.url("/archive/live.m3u8");
}

// Each pair in parts is a start in stream time and a length, in seconds. The offsets run on
// without the gaps: {0, 10} and {15, 5} give a second part that started 15 s into the stream but
// sits at 10 s in the video, and its sync point ties the two together. On failure, out and the
// files made so far stay as they are.
bool make_part_recording(const fs::path& folder, std::string platform, std::string channel,
                         UtcTime stream_started_at,
                         const std::vector<std::pair<double, double>>& parts, int height,
                         TestRecording& out)
{
    out.base = folder / "rec";
    fs::create_directories(path_with_suffix(out.base, ".parts"));
    RecordingInfo& info = out.info;
    info.id = "rec-1";
    info.status = RecordingStatus::Recording;
    info.platform = std::move(platform);
    info.channel = channel;
    // Moved from only after the copy above; the url below therefore reads info.channel.
    info.channel_display = std::move(channel);
    info.url = "https://example.invalid/" + info.channel;
    info.title = "Test stream";
    info.quality = "best";
    info.stream_started_at = stream_started_at;
    double offset = 0;
    std::uint32_t index = 1;
    for (const auto& [from, secs] : parts) {
        Part part;
        part.index = index;
        part.file = part_file_for("rec", index);
        const auto at = stream_started_at + std::chrono::milliseconds(std::lround(from * 1000));
        part.started_at = at;
        part.video_secs = secs;
        part.video_offset_secs = offset;
        if (!make_stream_media(sibling_path(out.base, part.file), from, secs, height, "mpegts"))
            return false;
        info.sync_points.push_back(SyncPoint{offset, at, at});
        if (index == 1)
            info.record_started_at = at;
        info.parts.push_back(std::move(part));
        offset += secs;
        ++index;
    }
    return true;
}

} // namespace kavre::test
