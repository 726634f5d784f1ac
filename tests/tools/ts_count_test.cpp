#include "tools/ts_count.hpp"

#include "app/process.hpp"
#include "support/capture_segments.hpp"
#include "support/cut_media.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// Packets a stream, by packet number: what ffprobe's demux reads of each picture and sound
// stream, or what the program's own count found.
using Counts = std::map<unsigned, std::uint64_t>;

// Runs Debian's ffmpeg quietly with `args`, its output among them.
void make_ts(std::vector<std::string> args)
{
    EXPECT_TRUE(test::run_ffmpeg(std::move(args)));
}

Counts ffprobe_counts(const fs::path& media)
{
    auto ran = run_output_blocking(
        Command(test::debian_tool("ffprobe"), {"-v", "quiet", "-count_packets", "-show_entries",
                                               "stream=id,codec_type,nb_read_packets", "-of",
                                               "compact", "file:" + media.string()}),
        std::chrono::seconds(60));
    Counts counts;
    if (!ran)
        return counts;
    // "stream|codec_type=video|id=0x100|nb_read_packets=125" (a program's list and the streams'
    // own list say the same).
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> field;
        std::istringstream fields(line);
        for (std::string one; std::getline(fields, one, '|');)
            if (const auto equals = one.find('='); equals != std::string::npos)
                field[one.substr(0, equals)] = one.substr(equals + 1);
        const std::string kind = field["codec_type"];
        // "N/A" where the stream had no packet.
        const std::string packets = field["nb_read_packets"];
        if ((kind == "video" || kind == "audio") && field["id"].starts_with("0x"))
            counts[std::stoul(field["id"], nullptr, 16)] =
                packets == "N/A" ? 0 : std::stoull(packets);
    }
    return counts;
}

std::optional<Counts> own_counts(const fs::path& media)
{
    const auto counted = count_ts_packets(media);
    if (!counted)
        return std::nullopt;
    Counts counts;
    for (const TsStreamCount& stream : *counted)
        counts[stream.pid] = stream.packets;
    return counts;
}

bool any_packet(const Counts& counts)
{
    return std::any_of(counts.begin(), counts.end(), [](const auto& c) { return c.second > 0; });
}

// The TS packets of a part made by ffmpeg, to edit: its pictures are on packet number 0x100.
constexpr unsigned kPicturePid = 0x100;

unsigned char byte_at(const std::string& packet, std::size_t at)
{
    return static_cast<unsigned char>(packet[at]);
}

unsigned pid_of(const std::string& packet)
{
    return ((byte_at(packet, 1) & 0x1fu) << 8) | byte_at(packet, 2);
}

bool starts_pes(const std::string& packet)
{
    return (byte_at(packet, 1) & 0x40) != 0;
}

std::vector<std::string> packets_of(const std::string& bytes)
{
    std::vector<std::string> packets;
    for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188)
        packets.push_back(bytes.substr(at, 188));
    return packets;
}

std::string joined(const std::vector<std::string>& packets)
{
    std::string bytes;
    for (const std::string& packet : packets)
        bytes += packet;
    return bytes;
}

// The packets that begin the pictures' PES, by their place among the part's packets.
std::vector<std::size_t> picture_starts(const std::vector<std::string>& packets)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (pid_of(packets[i]) == kPicturePid && starts_pes(packets[i]))
            starts.push_back(i);
    return starts;
}

// `part` with a PES holding an access unit delimiter alone (and no time stamp) put before each
// of the picture PES `picks` (their numbers among the part's picture PES), the pictures'
// continuity counters numbered again so they follow each other.
std::string with_lone_delimiters(const std::string& part, const std::vector<std::size_t>& picks)
{
    std::vector<std::string> packets = packets_of(part);
    const std::vector<std::size_t> starts = picture_starts(packets);
    std::string lone("\x47\x41\x00\x30", 4); // a PES starts, an adaptation field
    // A PES header with no time stamp, then the delimiter ffmpeg writes.
    const std::string pes =
        std::string("\0\0\1\xe0\0\0\x80\0\0", 9) + std::string("\0\0\0\1\x09\xf0", 6);
    const std::size_t field = 188 - 4 - 1 - pes.size(); // adaptation field: its flags, stuffing
    lone += static_cast<char>(field);
    lone += '\0';
    lone += std::string(field - 1, '\xff');
    lone += pes;
    std::vector<std::size_t> before;
    for (std::size_t pick : picks)
        before.push_back(starts.at(pick));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (std::find(before.begin(), before.end(), i) != before.end())
            out.push_back(lone);
        out.push_back(packets[i]);
    }
    unsigned counter = 0;
    bool first = true;
    for (std::string& packet : out) {
        if (pid_of(packet) != kPicturePid)
            continue;
        if (!first)
            counter = (counter + 1) & 0x0f;
        else
            counter = byte_at(packet, 3) & 0x0f;
        first = false;
        packet[3] = static_cast<char>((byte_at(packet, 3) & 0xf0) | counter);
    }
    return joined(out);
}

// `part` with each of the picture PES `picks` run on from the one before: its start flag
// cleared, and its PES header left in the payload or, with `as_stuffing`, turned into
// adaptation field stuffing with the first `also` bytes of its payload.
std::string run_together(const std::string& part, const std::vector<std::size_t>& picks,
                         bool as_stuffing, std::size_t also = 0)
{
    std::vector<std::string> packets = packets_of(part);
    const std::vector<std::size_t> starts = picture_starts(packets);
    for (std::size_t pick : picks) {
        std::string& packet = packets.at(starts.at(pick));
        packet[1] = static_cast<char>(byte_at(packet, 1) & ~0x40u);
        if (!as_stuffing)
            continue;
        const bool has_field = (byte_at(packet, 3) & 0x20) != 0;
        const std::size_t payload = has_field ? 5u + byte_at(packet, 4) : 4u;
        const std::size_t dropped = 9u + byte_at(packet, payload + 8) + also;
        if (has_field) {
            const bool flags = byte_at(packet, 4) > 0;
            packet[4] = static_cast<char>(byte_at(packet, 4) + dropped);
            std::fill_n(packet.begin() + static_cast<std::ptrdiff_t>(payload), dropped, '\xff');
            if (!flags)
                packet[payload] = '\0';
        } else {
            packet[3] = static_cast<char>(byte_at(packet, 3) | 0x20);
            packet[4] = static_cast<char>(dropped - 1);
            packet[5] = '\0';
            std::fill_n(packet.begin() + 6, dropped - 2, '\xff');
        }
    }
    return joined(packets);
}

// Parts of the shapes a capture leaves, made once: 25 pictures a second with a keyframe every
// 4 s in one-second segments whose continuity counters start over (a reconnect between two
// keyframes leaves a part without one), and a part whose first 3 s hold sound alone.
class TsCount : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new test::TempDir;
        const fs::path d = dir_->path();
        auto segments = test::sparse_keyframe_segment_args(13);
        segments.push_back((d / "s%03d.ts").string());
        make_ts(std::move(segments));
        const auto join = [&d](const std::string& name, int from, int to) {
            std::string bytes;
            for (int i = from; i <= to; ++i)
                bytes += test::read_text(d / fmt::format("s{:03}.ts", i));
            test::write_text(d / name, bytes);
        };
        join("whole.ts", 0, 4);
        join("keyless.ts", 5, 7);
        make_ts({"-f",
                 "lavfi",
                 "-i",
                 "sine=d=6",
                 "-itsoffset",
                 "3",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=s=320x240:r=25:d=3",
                 "-map",
                 "1:v",
                 "-map",
                 "0:a",
                 "-c:v",
                 "libx264",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:a",
                 "aac",
                 "-f",
                 "mpegts",
                 (d / "late.ts").string()});
        // Pictures of four slices each, as some encoders write them.
        make_ts({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=3", "-c:v", "libx264", "-pix_fmt",
                 "yuv420p", "-x264-params", "slices=4", "-f", "mpegts",
                 (d / "slices.ts").string()});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path at(const std::string& name) { return dir_->path() / name; }
    fs::path write(const std::string& name, std::string_view bytes)
    {
        test::write_text(scratch_.path() / name, bytes);
        return scratch_.path() / name;
    }

    static test::TempDir* dir_;
    test::TempDir scratch_;
};

test::TempDir* TsCount::dir_ = nullptr;

TEST_F(TsCount, EveryShapeACaptureLeavesIsCountedAsFfmpegCountsIt)
{
    for (const char* name : {"whole.ts", "keyless.ts", "late.ts", "slices.ts"}) {
        SCOPED_TRACE(name);
        const Counts want = ffprobe_counts(at(name));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(own_counts(at(name)), want);
    }
}

// A crash, a kill or a lost connection cuts a part anywhere: in its tables, in a PES header, in
// a picture, in a sound frame's header. Wherever ffprobe finds packets the count finds the same.
TEST_F(TsCount, APartCutShortAnywhereIsCountedAsFfmpegCountsIt)
{
    for (const char* name : {"whole.ts", "late.ts"}) {
        const std::string bytes = test::read_text(at(name));
        std::vector<std::size_t> cuts = {376, 564, 600, 1000, 5000, 20000, 20001, 20002};
        for (std::size_t i = 1; i < 24; ++i)
            cuts.push_back(bytes.size() * i / 24 + i * 7);
        for (std::size_t cut : cuts) {
            SCOPED_TRACE(fmt::format("{} cut at {}", name, cut));
            const fs::path part = write("cut.ts", std::string_view(bytes).substr(0, cut));
            const Counts want = ffprobe_counts(part);
            const auto own = own_counts(part);
            if (!any_packet(want)) {
                EXPECT_TRUE(!own || !any_packet(*own));
                continue;
            }
            EXPECT_EQ(own, want);
        }
    }
}

// Off the road every capture takes the count gives no numbers, and the caller asks ffprobe; where
// it gives them, they are ffprobe's.
TEST_F(TsCount, AShapeOffTheCapturesRoadGivesNoCountOrFfmpegsOwn)
{
    const std::string whole = test::read_text(at("whole.ts"));
    std::string lost_sync = whole;
    lost_sync[188 * 300] = 0x00;
    // One packet of sound left out midway: its frames no longer follow each other.
    std::string lost_sound;
    bool dropped = false;
    for (std::size_t at = 0; at + 188 <= whole.size(); at += 188) {
        const unsigned pid = ((static_cast<unsigned char>(whole[at + 1]) & 0x1f) << 8) |
                             static_cast<unsigned char>(whole[at + 2]);
        if (!dropped && at > whole.size() / 2 && pid == 0x101 && (whole[at + 1] & 0x40) == 0) {
            dropped = true;
            continue;
        }
        lost_sound.append(whole, at, 188);
    }
    ASSERT_TRUE(dropped);
    make_ts({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-c:v", "libx264", "-pix_fmt",
             "yuv420p", "-f", "mpegts", "-mpegts_m2ts_mode", "1",
             (scratch_.path() / "m2ts.ts").string()});

    struct Case {
        std::string name;
        fs::path part;
        bool counted; // whether the count may give numbers at all
    };
    const std::vector<Case> cases = {
        {"a lost sync byte", write("sync.ts", lost_sync), false},
        {"bytes that are no media", write("text.ts", std::string(4000, 'k')), false},
        {"192-byte packets", scratch_.path() / "m2ts.ts", false},
        {"a packet of sound lost midway", write("lost.ts", lost_sound), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own = own_counts(c.part);
        if (!c.counted) {
            EXPECT_EQ(own, std::nullopt);
        } else if (own) {
            EXPECT_EQ(*own, ffprobe_counts(c.part));
        }
    }
}

// ffmpeg's parser makes pictures of the bytes of a stream, not of its PES: a PES holding a
// delimiter alone joins the next picture, and two pictures in one PES, or a PES run on from the
// one before by a cleared start flag, are two pictures. Every picture is read either way; the
// count gives ffmpeg's numbers or none.
TEST_F(TsCount, APesOfNoPictureOrOfTwoIsCountedAsFfmpegCountsIt)
{
    const std::string whole = test::read_text(at("whole.ts"));
    const std::uint64_t pictures = ffprobe_counts(at("whole.ts")).at(kPicturePid);
    // Pictures 10, 30, ...: none of them a keyframe, whose PES begin with the sequence's sets.
    const std::vector<std::size_t> picks = {10, 30, 50, 70, 90};
    const std::size_t delimiter = 6; // 00 00 00 01 09 f0, ffmpeg's own
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a delimiter alone in a PES", with_lone_delimiters(whole, picks)},
        {"a start flag cleared", run_together(whole, picks, false)},
        {"two pictures in a PES", run_together(whole, picks, true)},
        {"two pictures in a PES, no delimiter between",
         run_together(whole, picks, true, delimiter)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path part = write("edited.ts", c.bytes);
        const Counts want = ffprobe_counts(part);
        ASSERT_EQ(want.size(), 2u);
        EXPECT_EQ(want.at(kPicturePid), pictures);
        const auto own = own_counts(part);
        if (own) {
            EXPECT_EQ(*own, want);
        }
    }
}

TEST_F(TsCount, SoundOfAnotherCodecIsLeftForFfprobe)
{
    const fs::path part = scratch_.path() / "mp2.ts";
    make_ts({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "mp2", "-f", "mpegts",
             part.string()});
    const auto own = own_counts(part);
    ASSERT_TRUE(own);
    const Counts want = ffprobe_counts(part);
    ASSERT_EQ(want.size(), 2u);
    // The pictures are counted; the sound's stream is not among the counts.
    EXPECT_EQ(own->size(), 1u);
    EXPECT_EQ(own->at(0x100), want.at(0x100));
}

TEST_F(TsCount, AStopEndsTheCountWithoutNumbers)
{
    TsCountControl control;
    control.stop = true;
    EXPECT_EQ(count_ts_packets(at("whole.ts"), &control), std::nullopt);
    TsCountControl running;
    EXPECT_TRUE(count_ts_packets(at("whole.ts"), &running));
    EXPECT_EQ(running.read.load(), fs::file_size(at("whole.ts")));
}

} // namespace
} // namespace kavre
