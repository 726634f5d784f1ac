// The ffmpeg unpacker on arbitrary tar.xz archives, in a temporary folder: no crash, no hang,
// nothing written outside the destination. Input that is not xz data is compressed first, so the
// tar reader sees the fuzzer's own bytes.
#include "tools/unpack.hpp"
#include "unpack_fuzz.hpp"

#include <lzma.h>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::string_view kName = "ffmpeg.tar.xz";
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string packed;
    if (!bytes.starts_with(std::string_view("\xfd"
                                            "7zXZ\0",
                                            6))) {
        packed.resize(lzma_stream_buffer_bound(size));
        std::size_t written = 0;
        if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, data, size,
                                    reinterpret_cast<std::uint8_t*>(packed.data()), &written,
                                    packed.size()) != LZMA_OK)
            return 0;
        packed.resize(written);
        bytes = packed;
    }
    const auto archive = kavre::fuzz::write_archive(kName, bytes);
    (void)kavre::unpack_ffmpeg_archive(archive, kavre::fuzz::fresh_destination(), 1 << 20);
    kavre::fuzz::check_contained(kName);
    return 0;
}
