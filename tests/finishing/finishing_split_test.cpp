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
#include "support/ts_map.hpp"
#include "tools/ts_packets.hpp"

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

ToneSource with_sound(ToneSource s, std::string sound)
{
    s.sound = std::move(sound);
    return s;
}

// `bytes` without its program tables: the association (0), the service description (0x11) and
// ffmpeg's program map (0x1000).
std::string without_tables(const std::string& bytes)
{
    std::string out;
    for (std::size_t at = 0; at + kTsPacket <= bytes.size(); at += kTsPacket) {
        const std::string_view packet = std::string_view(bytes).substr(at, kTsPacket);
        const unsigned pid = ts_pid(packet);
        if (pid != 0 && pid != 0x11 && pid != 0x1000)
            out += packet;
    }
    return out;
}

// Pictures of another codec, AAC or MP2 or MP3 sound of another rate or channels, and a sound
// change whose tables were lost (found in the sound's own frame headers, the piece begun at the
// new encoder's first keyframe): no picture is lost and the sound keeps its pitch.
TEST_F(Finishing, APartWhoseFormatChangesInsideItIsJoinedPieceByPiece)
{
    const ToneSource h264 = tone("h264", 0);
    const ToneSource hevc = tone("hevc", 10, 10, "libx265");
    struct Case {
        std::string name;
        std::vector<std::vector<ToneSource>>
            parts;                // each part: its sources' bytes one after another
        std::size_t changed;      // the part whose format changes
        std::string converted;    // that part's record
        bool tables_lost = false; // each source after a part's first comes without its tables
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
        {"MP3 sound from 48 kHz to 44.1 kHz",
         {{with_sound(tone("mp3", 0), "libmp3lame"),
           with_sound(tone("mp3slow", 10, 10, "libx264", 44100), "libmp3lame")}},
         0,
         "from 10.0 s on: its sound is mp3 44100 Hz 1 channel, the recording's mp3 48000 Hz 1 "
         "channel"},
        {"MP3 parts around one whose sound goes from 44.1 kHz to 48 kHz",
         {{with_sound(tone("mp3", 0), "libmp3lame")},
          {with_sound(tone("mp3slowhalf", 10, 5, "libx264", 44100), "libmp3lame"),
           with_sound(tone("mp3half", 15, 5), "libmp3lame")},
          {with_sound(tone("mp3last", 20), "libmp3lame")}},
         1,
         "up to 5.0 s: its sound is mp3 44100 Hz 1 channel, the recording's mp3 48000 Hz 1 "
         "channel"},
        {"MP2 sound from 48 kHz to 44.1 kHz",
         {{with_sound(tone("mp2", 0), "mp2"),
           with_sound(tone("mp2slow", 10, 10, "libx264", 44100), "mp2")}},
         0,
         "from 10.0 s on: its sound is mp2 44100 Hz 1 channel, the recording's mp2 48000 Hz 1 "
         "channel"},
        {"sound from 48 kHz to 44.1 kHz, its tables lost",
         {{h264, tone("slow", 10, 10, "libx264", 44100)}},
         0,
         "from 10.0 s on: its sound is aac 44100 Hz 1 channel, the recording's aac 48000 Hz 1 "
         "channel",
         true},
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
                const std::string read = test::read_text(file);
                bytes += c.tables_lost && !bytes.empty() ? without_tables(read) : read;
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

// A program map packet of ffmpeg's program (1, on 0x1000, its clock on 0x100) giving the pictures'
// stream 0x100 `type` and the sound 0x101 AAC, with its check sum.
std::string flipped_map(unsigned type)
{
    return test::map_packet({{type, 0x100}, {0x0f, 0x101}});
}

// `bytes` with `maps` program maps put in at even steps, each giving the pictures the other of
// HEVC and H.264 in turn (a valid map every time, for pictures that stay H.264), the maps'
// continuity counted on over ffmpeg's own.
std::string with_flipping_map(const std::string& bytes, std::size_t maps)
{
    const std::size_t packets = bytes.size() / kTsPacket;
    const std::size_t every = std::max<std::size_t>(1, packets / (maps + 1));
    std::string out;
    unsigned continuity = 0;
    std::size_t put = 0;
    const auto add = [&](std::string packet) {
        if (ts_pid(packet) == 0x1000)
            packet[3] = static_cast<char>((packet[3] & 0xf0) | (continuity++ & 0x0f));
        out += packet;
    };
    for (std::size_t i = 0; i < packets; ++i) {
        add(bytes.substr(i * kTsPacket, kTsPacket));
        if ((i + 1) % every == 0 && put < maps) {
            add(flipped_map(put % 2 == 0 ? 0x24 : 0x1b));
            ++put;
        }
    }
    return out;
}

// A part whose program map keeps giving its H.264 pictures another type (a broken or hostile
// sender) loses nothing to it: every picture is in the video and nothing of it is left out. A map
// that changes more often than an encoder set up anew would is taken to say nothing (the part is
// read with the map most of it is sent under); a few such changes make pieces the map calls HEVC
// that hold H.264, which hold nothing a copy can carry, and that part is joined as it is.
TEST_F(Finishing, APartWhoseMapKeepsChangingKeepsEveryPicture)
{
    const fs::path source = test::make_tone_source(dir_ / "sources", tone("flipped", 0, 20));
    const std::string bytes = test::read_text(source);
    const std::uint64_t pictures = probe_count(source, "v:0", false);
    struct Case {
        std::size_t maps;
        bool too_many; // more changes than a part is read as pieces for
    };
    for (const Case c : {Case{1977, true}, Case{60, true}, Case{6, false}}) {
        SCOPED_TRACE(c.maps);
        test::LogToTemp log;
        start_over();
        add_part_bytes(1, with_flipping_map(bytes, c.maps), 20);
        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        const fs::path video = video_path_for(base_);
        const std::uint64_t decoded = probe_count(video, "v", true);
        std::cout << fmt::format("{} maps: {} of {} pictures decoded\n", c.maps, decoded, pictures);
        EXPECT_EQ(decoded, pictures);
        EXPECT_NEAR(test::tone_at(video, 2, 16), 440, 3);
        ASSERT_EQ(out.info.parts.size(), 1u);
        EXPECT_EQ(out.info.parts[0].left_out, std::nullopt);
        EXPECT_EQ(out.info.parts[0].converted, std::nullopt);
        const std::string part = (dir_ / out.info.parts[0].file).string();
        EXPECT_THAT(
            log.text(),
            HasSubstr("\"" + part +
                      (c.too_many ? "\" is read with the program map most of it is sent under: "
                                  : "\" is joined as it is: ")));
        EXPECT_EQ(log.text().find("\"" + part + "\" is read as pieces") == std::string::npos,
                  c.too_many);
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

// Cutting a part into pieces moves the bar before the first copy begins: reading the part for
// changes and writing its pieces take the bar's first share, and the copies, counts and join the
// rest, never going back into it.
TEST_F(Finishing, CuttingAPartIntoPiecesMovesTheBar)
{
    const TempDir made;
    const fs::path sources = made.path();
    const std::string bytes =
        test::read_text(test::make_tone_source(sources, tone("h264", 0))) +
        test::read_text(test::make_tone_source(sources, tone("hevc", 10, 10, "libx265")));
    add_part_bytes(1, bytes, 20);
    const fs::path work = dir_ / "Chan - Rec.parts";
    std::vector<double> before_copies;
    std::vector<double> all;
    request_.progress = [&](double f) {
        bool copying = fs::exists(path_with_suffix(base_, ".converting.mp4"));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work, ec))
            copying = copying || e.path().filename().string().find(".clean") != std::string::npos;
        std::lock_guard lock(mutex_);
        all.push_back(f);
        if (!copying)
            before_copies.push_back(f);
    };
    auto out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(before_copies.empty());
    EXPECT_DOUBLE_EQ(*std::max_element(before_copies.begin(), before_copies.end()), kCutShare)
        << "the bar stood at " << before_copies.back() << " while the part was cut into pieces";
    const auto cut = std::find(all.begin(), all.end(), kCutShare);
    ASSERT_NE(cut, all.end());
    EXPECT_GE(*std::min_element(cut, all.end()), kCutShare) << ::testing::PrintToString(all);
}

} // namespace
} // namespace kavre::finishing_test
