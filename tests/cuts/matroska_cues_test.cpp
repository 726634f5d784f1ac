// The keyframes a Matroska file's cues list: the same times ffprobe gives its keyframes, for files
// Debian's ffmpeg writes in every shape a work file comes in, and none for a file without a whole
// index.
#include "cuts/matroska_cues.hpp"

#include "support/cut_media.hpp"
#include "support/marked_media.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

void expect_times(const std::optional<std::vector<double>>& got, std::vector<double> want)
{
    ASSERT_TRUE(got);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got->size(), want.size()) << ::testing::PrintToString(*got);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR((*got)[i], want[i], 1e-9) << "keyframe " << i;
}

TEST(MatroskaCues, ListEveryKeyframeOfTheVideoTrack)
{
    test::TempDir dir;
    const std::vector<double> keys{0, 1.3, 2.0, 4.7, 5.1, 8.0, 9.9};
    struct Case {
        const char* what;
        test::MarkedForm form;
        std::string fps;
    };
    for (const Case& c :
         {Case{"as x264 writes it", test::MarkedForm::Matroska, "30"},
          Case{"as the window fetch writes it", test::MarkedForm::Fetched, "30000/1001"}}) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "work.mkv";
        ASSERT_TRUE(test::make_marked_source(file, {c.fps, 12, c.form, 2, keys}));
        const std::vector<double> want = test::keyframe_times(file);
        ASSERT_EQ(want.size(), keys.size());
        expect_times(read_matroska_keyframes(file), want);

        // The sound's tracks first: the cues of the video track, the third.
        const fs::path sound_first = dir / "sound-first.mkv";
        ASSERT_TRUE(test::run_ffmpeg({"-i", file.string(), "-map", "0:a", "-map", "0:v", "-c",
                                      "copy", "-f", "matroska", sound_first.string()}));
        expect_times(read_matroska_keyframes(sound_first), test::keyframe_times(sound_first));
    }
}

TEST(MatroskaCues, NoneWithoutAWholeIndexOfAVideoTrack)
{
    test::TempDir dir;
    const fs::path mkv = dir / "work.mkv";
    ASSERT_TRUE(test::make_marked_source(mkv, {"30", 6, test::MarkedForm::Matroska, 1, {}}));
    auto copy_to = [&](const std::string& name, std::vector<std::string> args) {
        const fs::path out = dir / name;
        args.insert(args.begin(), {"-i", mkv.string()});
        args.push_back(out.string());
        EXPECT_TRUE(test::run_ffmpeg(std::move(args)));
        return out;
    };
    const fs::path ts = copy_to("work.ts", {"-map", "0", "-c", "copy", "-f", "mpegts"});
    const fs::path mp4 = copy_to("work.mp4", {"-map", "0", "-c", "copy", "-f", "mp4"});
    const fs::path sound = copy_to("sound.mkv", {"-map", "0:a", "-c", "copy", "-f", "matroska"});
    // Written as it went, to a pipe: no cues, sizes unknown.
    const fs::path streamed = dir / "streamed.mkv";
    auto piped = test::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                           mkv.string(), "-map", "0", "-c", "copy", "-f",
                                           "matroska", "pipe:1"});
    ASSERT_TRUE(piped && piped->status.success());
    std::ofstream(streamed, std::ios::binary) << piped->out;
    // Cut short: the cues at its end are gone, though its front still points at them.
    const fs::path short_file = dir / "short.mkv";
    fs::copy_file(mkv, short_file);
    fs::resize_file(short_file, fs::file_size(mkv) / 2);
    const fs::path empty = dir / "empty.mkv";
    std::ofstream(empty).flush();
    // A FIFO isn't waited on.
    const fs::path fifo = dir / "fifo.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    ASSERT_TRUE(read_matroska_keyframes(mkv));
    for (const fs::path& file :
         {ts, mp4, sound, streamed, short_file, empty, fifo, dir / "missing.mkv"}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(read_matroska_keyframes(file), std::nullopt);
    }
}

// Builds EBML elements: an id's bytes, the size in eight bytes, the data.
std::string ebml_element(std::uint32_t id, const std::string& data)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (const auto byte = static_cast<char>((id >> shift) & 0xFF); byte != 0 || !out.empty())
            out += byte;
    out += '\x01';
    for (int shift = 48; shift >= 0; shift -= 8)
        out += static_cast<char>((data.size() >> shift) & 0xFF);
    return out + data;
}

std::string ebml_uint(std::uint64_t v, int width)
{
    std::string out;
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
    return out;
}

TEST(MatroskaCues, TimesCountInTheFilesTimestampScale)
{
    // Ticks of 0.1 ms; track 1 is sound, track 2 video; the cues come after the tracks, found
    // through the seek head.
    const std::string header = ebml_element(0x1A45DFA3, ebml_element(0x4282, "webm"));
    const std::string info =
        ebml_element(0x1549A966, ebml_element(0x2AD7B1, ebml_uint(100'000, 3)));
    const std::string tracks =
        ebml_element(0x1654AE6B, ebml_element(0xAE, ebml_element(0xD7, ebml_uint(1, 1)) +
                                                        ebml_element(0x83, ebml_uint(2, 1))) +
                                     ebml_element(0xAE, ebml_element(0xD7, ebml_uint(2, 1)) +
                                                            ebml_element(0x83, ebml_uint(1, 1))));
    auto cue = [](std::uint64_t time, std::uint64_t track) {
        return ebml_element(0xBB, ebml_element(0xB3, ebml_uint(time, 4)) +
                                      ebml_element(0xB7, ebml_element(0xF7, ebml_uint(track, 1))));
    };
    const std::string cues =
        ebml_element(0x1C53BB6B, cue(30'000, 2) + cue(20'000, 1) + cue(12'345, 2));
    auto seek_head = [](std::uint64_t cues_at) {
        return ebml_element(0x114D9B74,
                            ebml_element(0x4DBB, ebml_element(0x53AB, ebml_uint(0x1C53BB6B, 4)) +
                                                     ebml_element(0x53AC, ebml_uint(cues_at, 8))));
    };
    // The seek head's own length doesn't depend on where it points.
    const std::string front_of_cues = seek_head(0) + info + tracks;
    const std::string segment =
        ebml_element(0x18538067, seek_head(front_of_cues.size()) + info + tracks + cues);
    expect_times(matroska_keyframes_of(header + segment), {1.2345, 3.0});
    // A document of another kind is no Matroska file.
    EXPECT_EQ(
        matroska_keyframes_of(ebml_element(0x1A45DFA3, ebml_element(0x4282, "other")) + segment),
        std::nullopt);
}

} // namespace
} // namespace kavre
