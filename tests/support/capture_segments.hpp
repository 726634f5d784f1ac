#pragma once
// ffmpeg's arguments for one-second MPEG-TS segments as a site's segmenter writes them, with a
// keyframe only every fourth second (0 s, 4 s, ...): 640x360 H.264 at 25 pictures a second and
// AAC sound, `secs` long. A capture that reconnects between two keyframes leaves a part without
// one. The output pattern ("s%03d.ts") comes after them.

#include <string>
#include <vector>

namespace kavre::test {

inline std::vector<std::string> sparse_keyframe_segment_args(int secs)
{
    const std::string length = std::to_string(secs);
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=s=640x360:r=25:d=" + length,
            "-f",
            "lavfi",
            "-i",
            "sine=d=" + length,
            "-c:v",
            "libx264",
            "-pix_fmt",
            "yuv420p",
            "-g",
            "100",
            "-keyint_min",
            "100",
            "-sc_threshold",
            "0",
            "-bf",
            "0",
            "-c:a",
            "aac",
            "-f",
            "segment",
            "-segment_time",
            "1",
            "-break_non_keyframes",
            "1",
            "-segment_format",
            "mpegts"};
}

} // namespace kavre::test
