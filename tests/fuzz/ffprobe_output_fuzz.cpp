// ffprobe's duration output on arbitrary bytes: no crash, no hang, and a length that reads is a
// number the thumbnail seek can be written for.
#include "tools/ffmpeg_runs.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto length = kavre::parse_probe_duration(text);
    if (!length)
        return 0;
    if (kavre::thumbnail_seek_text(*length).empty())
        std::abort();
    return 0;
}
