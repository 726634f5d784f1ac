#include "tools/ts_changes.hpp"

#include "app/process.hpp"
#include "support/cut_media.hpp"
#include "support/media_measure.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "support/ts_map.hpp"
#include "tools/ts_packets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// Three seconds of one MPEG-TS by Debian's ffmpeg whose clock starts at `from`: 160x90 pictures
// of `codec` and sound of `sound` (AAC, MP2, MP3) at `rate` with `channels`, on ffmpeg's program
// ids.
fs::path ts_file(const fs::path& folder, const std::string& codec, int rate, int channels,
                 double from, const std::string& sound)
{
    return folder / fmt::format("{}-{}-{}-{}-{}.ts", codec, rate, channels, from, sound);
}

std::string ts_of(const fs::path& folder, const std::string& codec, int rate, int channels,
                  double from, const std::string& sound = "aac")
{
    const fs::path out = ts_file(folder, codec, rate, channels, from, sound);
    std::vector<std::string> args{
        "-f",   "lavfi", "-i",       "testsrc2=s=160x90:r=25:d=3",
        "-f",   "lavfi", "-i",       fmt::format("sine=frequency=440:d=3:sample_rate={}", rate),
        "-c:v", codec,   "-pix_fmt", "yuv420p"};
    if (codec == "libx265")
        args.insert(args.end(), {"-preset", "ultrafast", "-x265-params", "log-level=error"});
    args.insert(args.end(), {"-c:a", sound, "-ac", std::to_string(channels), "-output_ts_offset",
                             fmt::format("{}", from), "-f", "mpegts", out.string()});
    EXPECT_TRUE(test::run_ffmpeg(std::move(args)));
    return test::read_text(out);
}

// What ffprobe reads of the first stream of a kind in `media`: "codec_name,sample_rate,channels"
// or "codec_name".
std::string first_stream(const fs::path& media, const std::string& select,
                         const std::string& entries)
{
    auto ran = run_output_blocking(
        Command(test::debian_tool("ffprobe"),
                {"-v", "error", "-select_streams", select, "-show_entries", "stream=" + entries,
                 "-of", "csv=p=0", "file:" + media.string()}),
        std::chrono::seconds(60));
    EXPECT_TRUE(ran && ran->status.success());
    // The first line: a program lists its streams again after the streams' own section.
    std::string out = ran ? ran->out : std::string();
    out = out.substr(0, out.find('\n'));
    while (!out.empty() && out.back() == ',')
        out.pop_back();
    return out;
}

// Each of `bytes`'s packets whose program id isn't among `pids`, in order.
std::string without_pids(const std::string& bytes, std::vector<unsigned> pids)
{
    std::string out;
    for (std::size_t at = 0; at + kTsPacket <= bytes.size(); at += kTsPacket) {
        const std::string_view packet = std::string_view(bytes).substr(at, kTsPacket);
        if (std::find(pids.begin(), pids.end(), ts_pid(packet)) == pids.end())
            out += packet;
    }
    return out;
}

class TsChanges : public ::testing::Test {
protected:
    test::TempDir dir_;
};

// An encoder set up anew on the same program ids, its tables sent before its first packets: the
// piece after the change begins where its bytes begin, with nothing to add; the same format
// again, or a part of one format, has no change. Fed in slices of any size, the reader finds the
// same.
TEST_F(TsChanges, APartCutWhereItsFormatChanges)
{
    const std::string h264 = ts_of(dir_.path(), "libx264", 48000, 1, 0);
    struct Case {
        std::string name;
        std::string after;
        std::string what; // empty: no change
    };
    const std::vector<Case> cases{
        {"pictures to HEVC", ts_of(dir_.path(), "libx265", 48000, 1, 3),
         "the program map changes: stream 0x100 goes from type 0x1b to 0x24"},
        {"sound to 44.1 kHz", ts_of(dir_.path(), "libx264", 44100, 1, 3),
         "the sound of stream 0x101 goes from profile 1, 48000 Hz, 1 channels to profile 1, "
         "44100 Hz, 1 channels"},
        {"sound to two channels", ts_of(dir_.path(), "libx264", 48000, 2, 3),
         "the sound of stream 0x101 goes from profile 1, 48000 Hz, 1 channels to profile 1, "
         "48000 Hz, 2 channels"},
        {"the same format again", ts_of(dir_.path(), "libx264", 48000, 1, 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = h264 + c.after;
        const auto changes = ts_changes(part);
        if (c.what.empty()) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].byte, h264.size());
        EXPECT_EQ(changes[0].head, "");
        EXPECT_EQ(changes[0].what, c.what);
        for (const std::size_t slice : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
            TsChangeReader reader;
            for (std::size_t at = 0; at < part.size(); at += slice)
                EXPECT_TRUE(reader.feed(std::string_view(part).substr(at, slice)));
            EXPECT_EQ(reader.changes(), changes) << slice;
        }
    }
    EXPECT_TRUE(ts_changes(h264).empty());

    // MPEG audio frames (MP2, MP3) are followed as ADTS frames are.
    for (const std::string sound : {"libmp3lame", "mp2"}) {
        SCOPED_TRACE(sound);
        const std::string before = ts_of(dir_.path(), "libx264", 48000, 1, 0, sound);
        const auto changes = ts_changes(before + ts_of(dir_.path(), "libx264", 44100, 1, 3, sound));
        const std::string name = sound == "mp2" ? "mp2" : "mp3";
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].byte, before.size());
        EXPECT_EQ(changes[0].what,
                  fmt::format("the sound of stream 0x101 goes from {0}, 48000 Hz, 1 channels to "
                              "{0}, 44100 Hz, 1 channels",
                              name));
        EXPECT_TRUE(ts_changes(before + ts_of(dir_.path(), "libx264", 48000, 1, 3, sound)).empty());
    }

    // Through a descriptor, as finishing reads a part.
    const fs::path file = dir_.path() / "part.ts";
    test::write_text(file, h264 + cases[0].after);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = read_ts_changes(fd);
    ::close(fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->changes, ts_changes(h264 + cases[0].after));
    // The maps of one encoder's stretch differ from those of the other's, under which more of
    // the part is sent.
    ASSERT_FALSE(read->other_maps.empty());
    const bool first_left_out = read->other_maps.front() < h264.size();
    for (const std::uint64_t map : read->other_maps)
        EXPECT_EQ(map < h264.size(), first_left_out) << map;
}

// A map sent in the middle of a part that gives the pictures another type cuts it there, the
// program association copied before the piece; one that only adds a stream of timed metadata
// doesn't.
TEST_F(TsChanges, AMapChangeOfPicturesCutsAndOneOfMetadataDoesnt)
{
    const std::string h264 = ts_of(dir_.path(), "libx264", 48000, 1, 0);
    // A packet boundary in the middle with the pictures' packet before it.
    std::size_t mid = (h264.size() / kTsPacket / 2) * kTsPacket;
    while (ts_pid(std::string_view(h264).substr(mid - kTsPacket, kTsPacket)) != 0x100)
        mid += kTsPacket;
    const auto with = [&](const std::string& packet) {
        return h264.substr(0, mid) + packet + h264.substr(mid);
    };
    EXPECT_TRUE(
        ts_changes(with(test::map_packet({{0x1b, 0x100}, {0x0f, 0x101}, {0x15, 0x102}}))).empty());
    const auto changes = ts_changes(with(test::map_packet({{0x24, 0x100}, {0x0f, 0x101}})));
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].byte, mid);
    EXPECT_EQ(changes[0].what, "the program map changes: stream 0x100 goes from type 0x1b to 0x24");
    ASSERT_EQ(changes[0].head.size(), kTsPacket);
    EXPECT_EQ(ts_pid(changes[0].head), 0u);
}

// Sound that changes where no table was sent: the piece begins at the new encoder's first
// keyframe, which comes a few packets before its first sound (a cut at the sound would part the
// pictures between from their keyframe), the program association and map in force copied before
// it, so ffmpeg reads the piece alone in the new format, every picture of it.
TEST_F(TsChanges, APieceThatBeginsWithoutTablesGetsThemCopied)
{
    const std::string first = ts_of(dir_.path(), "libx264", 48000, 1, 0);
    // The second encoder's bytes without its tables (association 0, service 0x11, map 0x1000).
    const std::string second =
        without_pids(ts_of(dir_.path(), "libx264", 44100, 1, 3), {0x0000, 0x0011, 0x1000});
    const std::string part = first + second;
    const auto changes = ts_changes(part);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].byte, first.size());
    ASSERT_EQ(changes[0].head.size(), 2 * kTsPacket);
    EXPECT_EQ(ts_pid(changes[0].head), 0u);
    EXPECT_EQ(ts_pid(std::string_view(changes[0].head).substr(kTsPacket)), 0x1000u);
    const fs::path piece = dir_.path() / "piece.ts";
    test::write_text(piece, changes[0].head + part.substr(changes[0].byte));
    EXPECT_EQ(first_stream(piece, "a:0", "codec_name,sample_rate,channels"), "aac,44100,1");
    EXPECT_EQ(test::probe_count(piece, "v:0", true),
              test::probe_count(ts_file(dir_.path(), "libx264", 44100, 1, 3, "aac"), "v:0", true));
}

// Bytes that aren't MPEG-TS, or lose their packets' sync, give the changes met before.
TEST_F(TsChanges, BytesOffTheRoadGiveTheChangesMetBefore)
{
    EXPECT_TRUE(ts_changes("not a transport stream at all, but long enough to be read").empty());
    const std::string h264 = ts_of(dir_.path(), "libx264", 48000, 1, 0);
    const std::string hevc = ts_of(dir_.path(), "libx265", 48000, 1, 3);
    TsChangeReader reader;
    EXPECT_TRUE(reader.feed(h264 + hevc));
    EXPECT_FALSE(reader.feed(std::string(kTsPacket, 'x')));
    EXPECT_FALSE(reader.feed(h264));
    ASSERT_EQ(reader.changes().size(), 1u);
    EXPECT_EQ(reader.changes()[0].byte, h264.size());
}

} // namespace
} // namespace kavre
