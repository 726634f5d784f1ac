#pragma once
// The pitch of a video's sound, heard by Debian's ffmpeg: what tells sound played at its own
// speed from sound played at another rate's.

#include <filesystem>

namespace kavre::test {

// The pitch of the first sound track of `media` over [from, from + secs), in Hz: its rises
// through zero counted. A failed decode is a test failure, and 0.
[[nodiscard]] double tone_at(const std::filesystem::path& media, double from, double secs);

} // namespace kavre::test
