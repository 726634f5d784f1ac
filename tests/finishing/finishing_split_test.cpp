// A part whose format changes inside it, as an encoder set up anew without a reconnect writes it
// (the same program ids, the clock running on): every picture of it decodes in the video, its
// sound plays at its own pitch on both sides of the change, and the record says which stretch
// of it was converted and why.
#include "finishing/finishing.hpp"

#include "finishing/finishing_fixture.hpp"
#include "finishing/finishing_formats.hpp"
#include "support/log_to_temp.hpp"
#include "support/marked_media.hpp"
#include "support/media_measure.hpp"
#include "support/tone.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace kavre::finishing_test {
namespace {

using test::probe_count;
using ::testing::HasSubstr;

using test::ToneSource;

ToneSource tone(std::string name, double from, int secs = 10, std::string codec = "libx264",
                int rate = 48000, int channels = 1)
{
    ToneSource s;
    s.name = std::move(name);
    s.from = from;
    s.secs = secs;
    s.codec = std::move(codec);
    s.rate = rate;
    s.channels = channels;
    return s;
}

TEST_F(Finishing, APartWhoseFormatChangesInsideItIsJoinedPieceByPiece)
{
    const ToneSource h264 = tone("h264", 0);
    const ToneSource hevc = tone("hevc", 10, 10, "libx265");
    struct Case {
        std::string name;
        std::vector<std::vector<ToneSource>>
            parts;             // each part: its sources' bytes one after another
        std::size_t changed;   // the part whose format changes
        std::string converted; // that part's record
    };
    const std::vector<Case> cases{
        {"H.264, then HEVC, alone",
         {{h264, hevc}},
         0,
         "from 10.0 s on: its pictures are hevc, the recording's h264"},
        {"H.264 parts around one that turns HEVC halfway",
         {{{"first", 0}}, {{"half", 10, 5}, {"hevchalf", 15, 5, "libx265"}}, {{"last", 20}}},
         1,
         "from 5.0 s on: its pictures are hevc, the recording's h264"},
        {"sound from 48 kHz to 44.1 kHz",
         {{h264, tone("slow", 10, 10, "libx264", 44100)}},
         0,
         "from 10.0 s on: its sound is aac 44100 Hz 1 channel, the recording's aac 48000 Hz 1 "
         "channel"},
        {"sound from one channel to two",
         {{h264, tone("stereo", 10, 10, "libx264", 48000, 2)}},
         0,
         "from 10.0 s on: its sound is aac 48000 Hz 2 channels, the recording's aac 48000 Hz 1 "
         "channel"},
    };
    const fs::path sources = dir_ / "sources";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogToTemp log;
        start_over();
        std::uint64_t pictures = 0;
        std::vector<std::pair<double, int>> stretches; // where each source lies, how long
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            std::string bytes;
            int secs = 0;
            for (const auto& source : c.parts[i]) {
                const fs::path file = test::make_tone_source(sources, source);
                bytes += test::read_text(file);
                pictures += probe_count(file, "v:0", false);
                stretches.emplace_back(source.from, source.secs);
                secs += source.secs;
            }
            add_part_bytes(static_cast<std::uint32_t>(i + 1), bytes, secs);
        }

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const fs::path video = video_path_for(base_);
        const std::uint64_t decoded = probe_count(video, "v", true);
        std::cout << fmt::format("{}: {} of {} pictures decoded\n", c.name, decoded, pictures);
        const std::string errors = test::decode_errors(video);
        EXPECT_TRUE(errors.empty())
            << std::count(errors.begin(), errors.end(), '\n')
            << " lines of decode errors, the first: " << errors.substr(0, errors.find('\n'));
        EXPECT_EQ(decoded, pictures);
        for (const auto& [from, secs] : stretches) {
            SCOPED_TRACE(from);
            EXPECT_NEAR(test::tone_at(video, from + 1, secs - 2), 440, 3);
        }
        ASSERT_EQ(out.info.parts.size(), c.parts.size());
        for (std::size_t i = 0; i < c.parts.size(); ++i)
            EXPECT_EQ(out.info.parts[i].converted,
                      i == c.changed ? std::optional(c.converted) : std::nullopt)
                << i;
        const std::string changed = (dir_ / out.info.parts[c.changed].file).string();
        EXPECT_THAT(log.text(), HasSubstr("\"" + changed + "\" is read as pieces from byte "));
        // The pieces and their copies are gone; the parts stay for the caller to remove.
        for (const auto& e : fs::directory_iterator(dir_ / "Chan - Rec.parts"))
            EXPECT_EQ(e.path().extension(), ".ts") << e.path();
    }
}

// A part read as pieces needs room for its pieces too: on a disk where the part, its copy and the
// video fit but its pieces don't as well, the finish fails for want of space before it writes
// anything, and says how much it needs.
TEST_F(Finishing, TheSpaceCheckCountsThePiecesOfASplitPart)
{
    const TempDir made;
    const fs::path sources = made.path();
    const std::string bytes =
        test::read_text(test::make_tone_source(sources, tone("h264", 0))) +
        test::read_text(test::make_tone_source(sources, tone("hevc", 10, 10, "libx265")));
    add_part_bytes(1, bytes, 20);
    const std::uint64_t part = bytes.size();
    const std::uint64_t needed = 3 * part + kFinishHeadroomBytes;
    request_.free_space = [needed](const fs::path&) {
        return std::optional<std::uint64_t>(needed - 1);
    };
    auto out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(),
              "There isn't enough free disk space to turn it into an MP4 (needs about " +
                  finish_size_text(needed) + ", " + finish_size_text(needed - 1) +
                  " free). Everything recorded is safe. Free up some space, then choose Try "
                  "again.");
    EXPECT_TRUE(has_tag(out.info, kTagNeedsSpace));
    EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.parts/part001.ts"));

    request_.free_space = [needed](const fs::path&) {
        return std::optional<std::uint64_t>(needed);
    };
    out = finish();
    EXPECT_TRUE(out.status.ok()) << out.status.error().full_text();
}

} // namespace
} // namespace kavre::finishing_test
