#pragma once
// The filled video's check by its decoded pictures: each span the archive gave is decoded with a
// little of the recording's own video around it (never the whole video), and each must begin with
// a keyframe at its place, hold the pictures planned and end where the recording's keyframe it
// goes before follows, every picture of it at the recording's size. The picture count of the
// video's index can't tell a picture of another size, nor a picture that doesn't decode, nor a
// picture too many in one span and one too few in another.

#include "app/async.hpp"
#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

// One decoded picture: its time on the video's clock, whether it is a keyframe, its size.
struct FillSeenPicture {
    double time = 0;
    bool key = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One filled span as planned: where it begins in the filled video and how many pictures it holds.
struct FillSpanPlan {
    double video_secs = 0;
    std::uint64_t pictures = 0;
};

// ffprobe's compact lines of frames ("key_frame=1|best_effort_timestamp_time=1.5|width=320|
// height=180", any order, other keys skipped) as pictures in time order; a line without a time
// is skipped, one repeated by overlapping reads is kept once.
[[nodiscard]] std::vector<FillSeenPicture> parse_fill_pictures(std::string_view output);

// The stretches of the filled video to decode: each span with a second of the recording on
// either side, joined where they meet.
[[nodiscard]] std::vector<std::pair<double, double>>
fill_check_windows(const std::vector<FillSpanPlan>& spans, double frame_secs);

// ffprobe: every picture of the first video stream in `windows` decoded, as compact lines.
[[nodiscard]] std::vector<std::string>
fill_check_probe_args(const std::filesystem::path& video,
                      const std::vector<std::pair<double, double>>& windows);

// What is wrong with the decoded pictures of the filled video for the spans planned (in order),
// as a line for the log; none when each span's pictures are as planned. A span begins at a
// keyframe within a quarter second of its place (the joins shift the places a little, which is
// carried on to the next span) and its pictures end at a keyframe, the recording's, after
// exactly the pictures planned; each picture of it is `width` by `height` (0: not checked).
[[nodiscard]] std::optional<std::string>
fill_pictures_mismatch(const std::vector<FillSeenPicture>& pictures,
                       const std::vector<FillSpanPlan>& spans, std::uint32_t width,
                       std::uint32_t height, double frame_secs);

// The check on the filled video `video`, by one ffprobe run. Fails only when ffprobe can't run.
[[nodiscard]] Task<Result<std::optional<std::string>>>
check_filled_pictures(std::filesystem::path tools, std::filesystem::path video,
                      std::vector<FillSpanPlan> spans, std::uint32_t width, std::uint32_t height,
                      double frame_secs);

} // namespace kavre
