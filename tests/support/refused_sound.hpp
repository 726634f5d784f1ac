#pragma once
// MPEG-TS media whose AAC sound frames the AAC conversion of a copy into MP4 refuses: the frames
// stay where they are, with their lengths, but their ADTS headers say they carry a check sum and
// two raw data blocks ("Multiple RDBs per frame with CRC", which the conversion doesn't take).

#include <cstddef>
#include <string>

namespace kavre::test {

// What a decoder makes of a refused frame.
enum class RefusedFrames {
    // Nothing: the bytes after the header are the frame's own, read two bytes late, so no frame
    // tells a probe the sound's sample rate.
    Unreadable,
    // Its first raw data block, a silent one after the two bytes of its check sum (the rest of
    // the frame zeros): a probe finds the sample rate in any of them. For mono sound.
    SilentBlock,
};

// `ts` with the ADTS headers of its sound frames [first, first + count) (in the sound's order,
// from 0; every one from `first` on when `count` is 0) so marked. The sound is on the program id
// 0x101, as ffmpeg's MPEG-TS writer puts it.
[[nodiscard]] std::string with_refused_sound(std::string ts, std::size_t first = 0,
                                             std::size_t count = 0,
                                             RefusedFrames frames = RefusedFrames::Unreadable);

} // namespace kavre::test
