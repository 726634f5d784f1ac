#pragma once
// Small text helpers shared by the site readers of this folder (not part of its front header).

#include "app/time.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavre::site_text {

// `text` without Unicode white space (the White_Space property) at both ends.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
// Only A-Z change.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Full Unicode lower case (root locale); invalid UTF-8 is replaced first.
[[nodiscard]] std::string unicode_lower(std::string_view text);
[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix);
// The first `max_chars` characters of UTF-8 text, never splitting a character.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The words of a failure text that the classifiers read: ASCII lower case, with every
// "scheme://..." address and yt-dlp's "[extractor] id:" prefix blanked out, so that a channel
// name or video id inside them ("gamer429") is never read as the failure's own words.
[[nodiscard]] std::string failure_words(std::string_view text);
// True when `words` (from failure_words) holds `word`. A word made only of digits ("429") must
// stand alone: a letter or digit right before or after it doesn't count.
[[nodiscard]] bool has_failure_word(std::string_view words, std::string_view word);

// A site's date-time: RFC 3339 with an offset ("Z", "z", "+02:00", and also the Unicode minus
// sign U+2212 that some sites write), converted to UTC.
[[nodiscard]] std::optional<UtcTime> parse_site_time(std::string_view text);

// An address a recording may be handed: absolute http(s), no white space or control bytes.
[[nodiscard]] bool is_safe_stream_address(std::string_view address);

} // namespace kavre::site_text
