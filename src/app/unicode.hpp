#pragma once
// Unicode text helpers on UTF-8: trimming white space, lower-casing, cutting by characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavre {

// The White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t cp);
// The code point starting at `pos` of valid UTF-8 text, its length in `len` (a cut sequence
// gives U+FFFD with length 1).
[[nodiscard]] char32_t decode_utf8_at(std::string_view s, std::size_t pos, std::size_t& len);

// `text` without Unicode white space (the White_Space property) at both ends.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
// True when every character is Unicode white space, an empty text too: exactly the texts that
// trim_unicode leaves empty (a cut sequence counts as a character, not as space).
[[nodiscard]] bool is_unicode_blank(std::string_view text);
// True when every byte is ASCII white space (space, \t, \n, \v, \f, \r), an empty text too.
[[nodiscard]] bool is_ascii_blank(std::string_view text);
// Only A-Z change.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Full Unicode lower case (ICU, root locale); invalid UTF-8 is replaced first.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// The first `max_chars` characters of UTF-8 text, never splitting a character.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars);

} // namespace kavre
