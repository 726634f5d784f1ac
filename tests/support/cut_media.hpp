#pragma once
// Media for the cut tests, made by Debian's ffmpeg from lavfi: an H.264 source whose picture is
// a grey level stepping each frame (so a frame's level tells its number), HEVC and VP9 copies,
// and HLS VODs of 2-s segments served on 127.0.0.1 in the shapes sites use.

#include "app/process.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre::test {

// Frames per second of every source; a keyframe every 2 s.
inline constexpr int kCutFps = 30;

// The grey level of frame n in the stepping source, as decoded to full-range grey.
[[nodiscard]] double grey_of_frame(int n);

// ffmpeg's inputs and encoders for `secs` seconds (a decimal text) of the lavfi picture `video`
// with a sine tone: H.264 at `video_bitrate` with a keyframe every 2 s, and AAC. The caller
// adds the output.
[[nodiscard]] std::vector<std::string> lavfi_stream_args(const std::string& video,
                                                         const std::string& secs,
                                                         const std::string& video_bitrate);

// Runs a Debian tool from /usr/bin with `args` and collects its outputs; fails the test and
// gives none when it can't run or outlives `limit`.
[[nodiscard]] std::optional<Output>
run_tool(const std::string& program, std::vector<std::string> args,
         std::chrono::seconds limit = std::chrono::seconds{120});

// Runs Debian's ffmpeg quietly with `args` (overwriting its output). Fails the test and returns
// false when ffmpeg fails.
[[nodiscard]] bool run_ffmpeg(std::vector<std::string> args);

// Writes a source of `secs` seconds (video, plus a sine tone): codec "h264", "hevc" or "vp9".
// Fails the test and returns false when ffmpeg fails.
[[nodiscard]] bool make_source(const std::filesystem::path& out, double secs,
                               const std::string& codec = "h264");

// The same stepping source as broadcasts carry H.264 and the window fetch writes its work file:
// x264's default preset (B-frames, so decoding order differs from display order) with a
// keyframe every 2 s, in Matroska. With `open_groups`, x264's open groups of pictures: most
// keyframes are followed by pictures shown before them.
[[nodiscard]] bool make_broadcast_source(const std::filesystem::path& out, double secs,
                                         bool open_groups = false);

// The stepping level of each picture of a file in display order, every picture ffmpeg decodes
// once: frame n of the stepping source has the level 3n modulo kSteppingPeriod (its grey level
// is grey_of_frame(n)); a lossy copy reads within about a level of it.
inline constexpr int kSteppingPeriod = 220;
[[nodiscard]] std::vector<double> picture_levels(const std::filesystem::path& file);

// The mean luma (0-255) of the first frame of a file, decoded by ffmpeg.
[[nodiscard]] std::optional<double> first_frame_grey(const std::filesystem::path& file);

// ffprobe's answers for the checks: stream types in order, the length, the first video
// packet's time, keyframe times.
[[nodiscard]] std::vector<std::string> stream_types(const std::filesystem::path& file);
[[nodiscard]] double media_length(const std::filesystem::path& file);
[[nodiscard]] double video_length(const std::filesystem::path& file);
[[nodiscard]] std::vector<double> keyframe_times(const std::filesystem::path& file);
// The keyframe times among all the first video stream's packets that no later packet in the
// file is shown before (a copy can begin on them), ascending.
[[nodiscard]] std::vector<double>
keyframes_without_leading_pictures(const std::filesystem::path& file);
// The keyframe times of the first video stream as its decoder marks them, every picture decoded
// (so no keyframe is lost to a decoder that skips pictures), in display order.
[[nodiscard]] std::vector<double> decoded_keyframe_times(const std::filesystem::path& file);
[[nodiscard]] int frame_count(const std::filesystem::path& file);
// What one ffprobe run tells of a file, where a check asks several of the answers above: the
// stream types in order, the length, the first video stream's length and, when `count_frames`
// (ffprobe then decodes every stream), its number of pictures, each as the function of its name
// gives it.
struct MediaFacts {
    std::vector<std::string> stream_types;
    double media_length = -1;
    double video_length = -1;
    int frame_count = -1;
};
[[nodiscard]] MediaFacts media_facts(const std::filesystem::path& file, bool count_frames = false);
// The packet times of one stream ("v:0", "a:0"), ascending: the times pictures are shown at, or
// sound starts.
[[nodiscard]] std::vector<double> packet_times(const std::filesystem::path& file,
                                               const std::string& stream);

// packet_times of "v:0" and of "a:0" from one ffprobe run.
struct PictureAndSoundPackets {
    std::vector<double> pictures;
    std::vector<double> sound;
};
[[nodiscard]] PictureAndSoundPackets picture_and_sound_packets(const std::filesystem::path& file);

// A VOD of `secs` seconds cut into 2-s segments under `folder`:
//   v/index.m3u8 + v/seg*.ts            the plain variant
//   master.m3u8                         two variants, "low/index.m3u8" (lower bandwidth) and v
//   v/muted.m3u8                        v's playlist with segment 3 under a "-muted" name
//   fmp4/index.m3u8 + init.mp4          an fMP4 variant with EXT-X-MAP
//   aes/index.m3u8 + key.bin            AES-128 with a relative key address
//   bad.m3u8                            one segment naming a file: address
// and source.mp4 also as "/direct.mp4", served with byte ranges.
[[nodiscard]] bool make_vod(const std::filesystem::path& folder, double secs);

// A served VOD: the server serves the folder at "/".
class ServedVod {
public:
    explicit ServedVod(double secs);
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }
    // "/direct.mp4" on a server of its own (the folder server answers every other path).
    [[nodiscard]] std::string direct_url() const { return direct_.url("/direct.mp4"); }
    [[nodiscard]] LocalHttpServer& direct_server() { return direct_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return dir_.path(); }
    [[nodiscard]] LocalHttpServer& server() { return server_; }
    [[nodiscard]] std::filesystem::path source() const { return dir_ / "source.mp4"; }

private:
    TempDir dir_;
    LocalHttpServer server_;
    LocalHttpServer direct_;
    bool ready_ = false;
};

} // namespace kavre::test
