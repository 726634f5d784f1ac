#pragma once
// UTF-8 checks and lossy decoding for text that comes from files, children and sites, and the
// small character helpers the text readers share.

#include <string>
#include <string_view>

namespace kavre {

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD, as a lossy decoder does.
[[nodiscard]] std::string utf8_lossy(std::string_view s);
// The value of a hexadecimal digit, or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

} // namespace kavre
