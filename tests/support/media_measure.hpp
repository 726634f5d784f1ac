#pragma once
// Parts of a tone and moving pictures made by Debian's ffmpeg in the shapes a live encoder sends,
// and what Debian's ffprobe reads of a media file: its streams' packets or decoded frames, and the
// steps between times (support/cut_media.hpp reads its packets' times and its length). A failed
// run is a test failure.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavre::test {

// `secs` seconds of one MPEG-TS whose clock starts at `from`: 320x180 pictures of `codec` at 25 a
// second (a keyframe each second, B-frames only with `bframes`, as most live encoders send them)
// and a 440 Hz tone in AAC (or `sound`) at `rate` with `channels`, on ffmpeg's program ids
// whatever the codecs (pictures 0x100, sound 0x101), so the bytes of two follow each other as one
// encoder's after another's. Made once, as "<folder>/<name>.ts".
struct ToneSource {
    std::string name;
    double from = 0;
    int secs = 10;
    std::string codec = "libx264";
    int rate = 48000;
    int channels = 1;
    bool bframes = false;
    std::string sound = "aac"; // the sound's encoder: "libmp3lame", "mp2", ...
};
[[nodiscard]] std::filesystem::path make_tone_source(const std::filesystem::path& folder,
                                                     const ToneSource& source);

// The packets of the streams `select` names in `media` ("v", "a:0"), or with `decode` the frames
// ffmpeg's decoders make of them.
[[nodiscard]] std::uint64_t probe_count(const std::filesystem::path& media,
                                        const std::string& select, bool decode);

// The largest step between two times in a row, and where it begins.
[[nodiscard]] std::pair<double, double> largest_step(const std::vector<double>& times);

} // namespace kavre::test
