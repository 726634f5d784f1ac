/*
 * Compresses whole bodies in memory with zlib, brotli or zstd, chosen by the encoding's name. Each
 * helper allocates the library's worst-case size, compresses in one go and trims the result to its
 * real length; failures throw. The bomb builder uses the same helpers, but repeats a finished
 * frame for large zstd bodies.
 */
#include "support/compressed_body.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace kavre::test {

namespace {

std::string gzip(std::string_view data)
{
    z_stream z{};
    // 15 + 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The bound is asked after deflateInit2 so that it counts the gzip wrapper; with that much
    // room a single Z_FINISH call can end the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked only after deflateEnd, so the stream's memory is freed before a throw too.
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

std::string brotli(std::string_view data)
{
    // `size` goes in as the buffer's capacity and comes back as the compressed length.
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("BrotliEncoderCompress failed");
    out.resize(size);
    return out;
}

std::string zstd(std::string_view data)
{
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // One return value carries either the length or an error code, so it must be tested before it
    // is used as a size.
    if (ZSTD_isError(n))
        throw std::runtime_error("ZSTD_compress failed");
    out.resize(n);
    return out;
}

} // namespace

std::string compress_body(std::string_view encoding, std::string_view data)
{
    if (encoding == "gzip")
        return gzip(data);
    if (encoding == "br")
        return brotli(data);
    if (encoding == "zstd")
        return zstd(data);
    // Names match exactly: "GZIP" or "identity" ends here.
    throw std::invalid_argument("unknown encoding");
}

std::string compression_bomb(std::string_view encoding, std::uint64_t decoded_bytes)
{
    constexpr std::uint64_t kFrameBytes = 16 * 1024 * 1024;
    if (encoding != "zstd" || decoded_bytes <= kFrameBytes)
        return compress_body(encoding, std::string(decoded_bytes, '\0'));
    // A zstd decoder reads concatenated frames as one stream.
    const std::string frame = zstd(std::string(kFrameBytes, '\0'));
    std::string out;
    // Whole frames round the size up: 40 MiB takes three frames and decodes to 48 MiB, while 32
    // MiB takes exactly two. Only one frame's zeros are ever held in memory.
    for (std::uint64_t made = 0; made < decoded_bytes; made += kFrameBytes)
        out += frame;
    return out;
}

} // namespace kavre::test
