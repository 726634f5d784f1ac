#pragma once
// Numbers as ffmpeg, ffprobe and yt-dlp print them.

#include <optional>
#include <string_view>

namespace kavre {

// The whole text as a decimal floating-point number (sign, fraction, exponent, "inf" and "nan"
// as the standard reader takes them; a leading "+" too); nullopt for anything else or nothing.
[[nodiscard]] std::optional<double> read_decimal(std::string_view text);

} // namespace kavre
