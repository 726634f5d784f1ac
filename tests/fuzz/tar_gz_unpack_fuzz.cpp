// The runtime unpacker on arbitrary archives, in a temporary folder: no crash, no hang, nothing
// written outside the destination. Input that is not gzip data is gzipped first, so the tar
// reader and the tree writer see the fuzzer's own bytes.
#include "tools/unpack.hpp"
#include "unpack_fuzz.hpp"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::string_view kName = "archive.tar.gz";
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string packed;
    if (!bytes.starts_with("\x1f\x8b")) {
        uLongf length = compressBound(static_cast<uLong>(size)) + 32;
        packed.resize(length);
        z_stream z{};
        deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(length);
        deflate(&z, Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
        bytes = packed;
    }
    const auto archive = kavre::fuzz::write_archive(kName, bytes);
    (void)kavre::unpack_tar_gz(archive, kavre::fuzz::fresh_destination());
    kavre::fuzz::check_contained(kName);
    return 0;
}
