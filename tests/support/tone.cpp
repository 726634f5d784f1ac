/*
 * Decodes a stretch of a file's first sound track to one channel of 16-bit samples at 48 kHz and
 * derives its pitch from how often the wave climbs through zero.
 */
#include "support/tone.hpp"

#include "app/process.hpp"
#include "support/tools_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace kavre::test {

double tone_at(const std::filesystem::path& media, double from, double secs)
{
    auto ran = run_output_blocking(
        Command(debian_tool("ffmpeg"),
                {"-v", "error", "-nostdin", "-ss", fmt::format("{:.3f}", from), "-t",
                 fmt::format("{:.3f}", secs), "-i", "file:" + media.string(), "-map", "0:a:0",
                 "-ac", "1", "-ar", "48000", "-f", "s16le", "-"}),
        std::chrono::seconds(60));
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : "not started");
    if (!ran || ran->out.size() < 2)
        return 0;
    std::size_t rises = 0;
    std::int16_t last = 0;
    for (std::size_t at = 0; at + 2 <= ran->out.size(); at += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, ran->out.data() + at, 2);
        if (at > 0 && last < 0 && sample >= 0)
            ++rises;
        last = sample;
    }
    // Divides by the length really decoded, not by `secs`, so a stretch cut short by the file's
    // end still gives the right pitch: 220 rises in 48000 bytes are 24000 samples, 0.5 s, so 440
    // Hz.
    return static_cast<double>(rises) / (static_cast<double>(ran->out.size() / 2) / 48000.0);
}

} // namespace kavre::test
