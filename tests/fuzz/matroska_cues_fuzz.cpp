// A Matroska file's keyframe index on arbitrary bytes: no crash, no hang, and an index that reads
// lists finite times, earliest first, for the fast cut to pick its keyframe from.
#include "cuts/matroska_cues.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto times = kavre::matroska_keyframes_of(bytes);
    if (!times)
        return 0;
    if (times->empty() || !std::is_sorted(times->begin(), times->end()))
        std::abort();
    for (double t : *times)
        if (!std::isfinite(t) || t < 0)
            std::abort();
    return 0;
}
