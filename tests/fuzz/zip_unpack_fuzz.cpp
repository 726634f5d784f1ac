// The ffmpeg unpacker on arbitrary zip archives, in a temporary folder: no crash, no hang,
// nothing written outside the destination.
#include "tools/unpack.hpp"
#include "unpack_fuzz.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::string_view kName = "ffmpeg.zip";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto archive = kavre::fuzz::write_archive(kName, bytes);
    (void)kavre::unpack_ffmpeg_archive(archive, kavre::fuzz::fresh_destination(), 1 << 20);
    kavre::fuzz::check_contained(kName);
    return 0;
}
