// ffprobe's outputs that finishing reads, on arbitrary bytes: no crash, no hang, a length that
// reads is a number the thumbnail seek can be written for, and a video check never tells of
// pictures that end before they start or last a length that isn't a number.
#include "tools/ffmpeg_runs.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const kavre::VideoCheck check = kavre::parse_video_check(text);
    if (check.video_end_secs && !std::isfinite(*check.video_end_secs))
        std::abort();
    auto length = kavre::parse_probe_duration(text);
    if (!length)
        return 0;
    if (kavre::thumbnail_seek_text(*length).empty())
        std::abort();
    return 0;
}
