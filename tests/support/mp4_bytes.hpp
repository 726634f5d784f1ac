#pragma once
// MP4 boxes made by hand for the tests of the code that reads them.

#include <cstdint>
#include <string>

namespace kavre::test {

// `v` as `width` big-endian bytes.
inline std::string big_endian_bytes(std::uint64_t v, int width)
{
    std::string out;
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// A box of `type` holding `body`, with a 32-bit size.
inline std::string mp4_box(const std::string& type, const std::string& body)
{
    return big_endian_bytes(body.size() + 8, 4) + type + body;
}

} // namespace kavre::test
