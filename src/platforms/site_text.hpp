#pragma once
// Small text helpers shared by the site readers of this folder (internal to src/platforms).

#include "app/time.hpp"
#include "app/unicode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavre::site_text {

using kavre::trim_unicode;
using kavre::unicode_lower;
[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix);
using kavre::first_chars;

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
