#pragma once
// UTF-8 checks and lossy decoding for text that comes from files, children and sites.

#include <string>
#include <string_view>

namespace kavre {

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence with U+FFFD, as a lossy decoder does.
[[nodiscard]] std::string utf8_lossy(std::string_view s);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace kavre
