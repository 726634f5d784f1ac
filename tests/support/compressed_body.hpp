#pragma once
// Bodies compressed the way servers send them, for tests of decoded-size limits: gzip, br and
// zstd, and bombs that expand a small answer into a huge body.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavre::test {

// `data` compressed as the Content-Encoding `encoding` ("gzip", "br" or "zstd") names.
[[nodiscard]] std::string compress_body(std::string_view encoding, std::string_view data);

// A body in that encoding that decodes to at least `decoded_bytes` zero bytes while staying a
// few hundred KiB at most (zstd repeats one frame; gzip and br compress the zeros whole, so keep
// their sizes to a few hundred MiB).
[[nodiscard]] std::string compression_bomb(std::string_view encoding, std::uint64_t decoded_bytes);

} // namespace kavre::test
