#pragma once
// A clip download: the paste box's clip link fetched by yt-dlp as the site's ready-made file,
// remuxed into an MP4 beside the recordings, converted from HEVC to H.264 when the user asked
// for it, and finished as a library recording with the tag "clip".
//
// yt-dlp runs with its working folder set to the clip's work folder and a relative output
// name, so nothing the site says about the clip (its title is part of the stem) can steer
// where the download lands.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"
#include "cuts/jobs.hpp"
#include "cuts/media_probe.hpp"
#include "platforms/live_check.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The job's note, put by the pipeline and taken by the job body when it finishes the job.
class NoteSlot {
public:
    void put(std::string note);
    [[nodiscard]] std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> note_;
};

// What download_clip needs of the job body.
struct ClipDownload {
    std::filesystem::path tools;
    std::vector<std::string> site_args; // the site's extra yt-dlp arguments
    std::filesystem::path work_folder;  // "<stem>.parts", already made
    // The work folder's descriptor (CutReservation::folder): yt-dlp runs in it and its download
    // is found through it, whatever stands at the name. -1: reached by its name.
    int work_fd = -1;
    std::string link;
    std::filesystem::path stem;
    Platform platform = Platform::Other;
    std::string title;
    std::string channel_display;
    double length = 0; // the video's length in seconds as yt-dlp reported it
    std::optional<UtcTime> started_at;
    bool to_h264 = false;
};

// The format choice of the download: an H.264 single file first, else the best single file at
// most 1080 pixels high that isn't a portrait version, else the best single file.
inline constexpr std::string_view kClipFormat =
    "b[vcodec^=avc1]/b[vcodec^=h264]/b[height<=1080][format_id!*=portrait]/b";
inline constexpr std::string_view kHevcKeptNote =
    "Newer format (HEVC): some older players can't play it";
inline constexpr std::string_view kConvertedNote = "Converted to H.264 so it plays everywhere";

// The job's task body: finds the clip, reserves its stem, downloads it and finishes or fails
// the job. The settings are a snapshot taken when the link was pasted.
[[nodiscard]] Task<void> run_clip_job(Settings settings, std::filesystem::path tools,
                                      Platform platform, std::string link, JobHandle job);

// The media pipeline inside the reserved stem: download, remux, HEVC handling, finishing.
[[nodiscard]] Task<Status> download_clip(ClipDownload clip, JobHandle job, NoteSlot& note);

// yt-dlp's download arguments, in order, ending with "--" and the link. The output name is
// relative: yt-dlp runs in the work folder.
[[nodiscard]] std::vector<std::string> clip_download_args(const std::filesystem::path& ffmpeg,
                                                          const std::vector<std::string>& site_args,
                                                          std::string_view link);

// The first file of the listing whose name is "clip" with exactly one extension.
[[nodiscard]] std::optional<std::filesystem::path>
find_downloaded_clip(const std::vector<std::filesystem::path>& listing);

// The percentage of a "[download]  45.0%" progress line, or nullopt.
[[nodiscard]] std::optional<double> download_percent(std::string_view line);

// The remux's share of the job: 0.9 to 1; the conversion's: 0.95 to 1.
void scale_remux_progress(const JobHandle& job, double x);
void scale_h264_progress(const JobHandle& job, double x);

// The conversion's video rate in bits per second as text: 1.5 × the source's rate, within 3
// and 30 Mbit/s. The source's rate is the first video stream's bit_rate, else the file's size
// over its length (`fallback_length` when the probe has none), else 6 Mbit/s.
[[nodiscard]] std::string clip_h264_rate(const Probe& probe, double fallback_length);
// The length the conversion reports its progress against.
[[nodiscard]] double clip_probe_length(const Probe& probe, double fallback_length);

} // namespace kavre
