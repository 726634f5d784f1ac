/*
 * MP4 files are made with ffmpeg or assembled byte by byte, then read through read_mp4_index and
 * the sample readers. For real files the answers are compared with what ffprobe and ffmpeg report
 * about the same file, so no expected numbers are stored here. The index has to be read first,
 * because its tracks are what the sample readers take along with an open descriptor. The
 * hand-built file covers claims that ffmpeg wouldn't write, and there the sample reads must fail
 * although the index itself reads well.
 */
#include "tools/mp4_index.hpp"

#include "app/process.hpp"
#include "os/spawn.hpp"
#include "support/mp4_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/sha256.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// A tool that fails or can't start marks the test as failed but doesn't stop it: the caller goes
// on with whatever output there was, or with an empty string. The run is limited to 60 seconds.
std::string run_tool(std::string_view tool, std::vector<std::string> args)
{
    auto ran = run_output_blocking(Command(test::debian_tool(tool), std::move(args)),
                                   std::chrono::seconds(60));
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : "not started");
    return ran ? ran->out : std::string();
}

void make(const fs::path& out, std::vector<std::string> args)
{
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(out.string());
    run_tool("ffmpeg", std::move(all));
}

// The descriptor is closed on return, so a caller that wants samples afterwards has to open the
// file again.
Result<Mp4Index> index_of(const fs::path& file)
{
    os::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    return read_mp4_index(fd.get());
}

// ffprobe's "key=value" lines of `entries` for each stream, and the format's length.
std::vector<std::string> probed(const fs::path& file, const std::string& entries)
{
    // nw=1 drops the section header and footer lines, so what remains can be compared line by
    // line.
    std::istringstream lines(run_tool("ffprobe", {"-v", "error", "-show_entries", entries, "-of",
                                                  "default=nw=1", file.string()}));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

// The index of ffmpeg's own MP4s, held against what ffprobe reads of them: each track's kind,
// codec, picture size and samples, and the length ffprobe reports.
TEST(Mp4Index, ReadsWhatFfprobeReadsOfTheIndex)
{
    test::TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string picture_codec;
    };
    // +faststart moves the index in front of the media data; without it ffmpeg writes the index at
    // the end, so both positions are covered. The sound-only case leaves picture_codec empty, and
    // it is never compared because that file has no picture track.
    const std::vector<Case> cases = {
        {"H.264 and AAC, the index in front",
         {"-f",        "lavfi",      "-i",   "testsrc2=size=320x240:rate=30",
          "-f",        "lavfi",      "-i",   "sine",
          "-t",        "3",          "-c:v", "libx264",
          "-bf",       "2",          "-c:a", "aac",
          "-movflags", "+faststart", "-f",   "mp4"},
         "h264"},
        {"MPEG-2 and mp2, the index last",
         {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine", "-t",
          "2", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mp4"},
         "mpeg2video"},
        {"sound alone", {"-f", "lavfi", "-i", "sine", "-t", "2", "-c:a", "aac", "-f", "mp4"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "v.mp4";
        make(file, c.args);
        auto index = index_of(file);
        ASSERT_TRUE(index) << index.error().full_text();
        EXPECT_FALSE(index->fragmented);
        std::vector<std::string> mine;
        // These lines must follow ffprobe's order of tracks and of fields within a track, since
        // the two lists are compared as a whole. The first case starts with codec_type=video,
        // width=320, height=240 and nb_frames=90, from 3 seconds at 30 pictures each.
        for (const auto& track : index->tracks) {
            mine.push_back(track.pictures() ? "codec_type=video" : "codec_type=audio");
            if (track.pictures()) {
                EXPECT_EQ(track.codec, c.picture_codec);
                mine.push_back("width=" + std::to_string(track.width));
                mine.push_back("height=" + std::to_string(track.height));
            }
            mine.push_back("nb_frames=" + std::to_string(track.samples));
        }
        std::vector<std::string> theirs;
        // Sound tracks add no size lines above, so sizes that ffprobe gives as N/A are left out
        // here as well.
        for (const auto& line : probed(file, "stream=codec_type,width,height,nb_frames"))
            if (line != "width=N/A" && line != "height=N/A")
                theirs.push_back(line);
        EXPECT_EQ(mine, theirs);
        ASSERT_TRUE(index->length_secs);
        // The length is compared as text with six decimals, the way ffprobe prints it: 2 seconds
        // become "duration=2.000000". at(0) throws if ffprobe printed nothing, which fails the
        // test.
        EXPECT_EQ(fmt::format("duration={:.6f}", *index->length_secs),
                  probed(file, "format=duration").at(0));
    }
}

// A track's first samples are the packets ffmpeg reads from it, byte for byte.
TEST(Mp4Index, ReadsATracksFirstSamples)
{
    test::TempDir dir;
    const fs::path file = dir / "v.mp4";
    make(file, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i", "sine",
                "-t", "3", "-c:v", "libx264", "-c:a", "aac", "-f", "mp4"});
    auto index = index_of(file);
    ASSERT_TRUE(index);
    os::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    // The position in index->tracks also serves as ffmpeg's stream number in -map 0:t, so the
    // index has to list tracks in file order.
    for (std::size_t t = 0; t < index->tracks.size(); ++t) {
        SCOPED_TRACE(t);
        auto samples = read_mp4_samples(fd.get(), index->tracks[t], 6);
        ASSERT_TRUE(samples) << samples.error().full_text();
        ASSERT_EQ(samples->size(), 6u);
        // -c copy passes the packets through undecoded, so each hash covers the stored bytes.
        // -frames 6 matches the count asked of read_mp4_samples.
        std::istringstream lines(
            run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", file.string(), "-map",
                                fmt::format("0:{}", t), "-c", "copy", "-frames", "6", "-f",
                                "framehash", "-hash", "sha256", "-"}));
        std::vector<std::string> theirs;
        // "stream, dts, pts, duration, size, hash[, side data]"
        for (std::string line; std::getline(lines, line);) {
            // Lines starting with # are the header that framehash writes before the packet lines.
            if (line.starts_with("#"))
                continue;
            std::istringstream fields(line);
            std::string field;
            // Each getline overwrites the field before it, so after six rounds the hash is left,
            // and side data that may follow stays unread.
            for (int i = 0; i < 6; ++i)
                std::getline(fields, field, ',');
            // The columns are padded with spaces, which would make equal hashes differ.
            theirs.push_back(field.substr(field.find_first_not_of(' ')));
        }
        std::vector<std::string> mine;
        for (const auto& sample : *samples)
            mine.push_back(sha256_hex(sample));
        EXPECT_EQ(mine, theirs);
    }
}

// What isn't a whole index reads as none; samples listed outside the index are told.
TEST(Mp4Index, RefusesWhatHoldsNoIndexAndTellsFragments)
{
    test::TempDir dir;
    const fs::path file = dir / "v.mp4";
    make(file, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v",
                "mpeg2video", "-f", "mp4"});
    const std::string whole = test::read_text(file);
    // The index is at the end of this file, as +faststart isn't given, so cutting the last 100
    // bytes damages the index and not the media data. The other two inputs hold no boxes at all:
    // 4096 letters and an empty file.
    for (const std::string& bytes :
         {whole.substr(0, whole.size() - 100), std::string(4096, 'z'), std::string()}) {
        test::write_text(file, bytes);
        EXPECT_FALSE(index_of(file));
    }
    // empty_moov writes an index without samples and puts their tables in the fragments that
    // follow. Such a file has to read without error and be marked as fragmented.
    make(file, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v",
                "mpeg2video", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4"});
    auto fragmented = index_of(file);
    ASSERT_TRUE(fragmented);
    EXPECT_TRUE(fragmented->fragmented);
}

// A file whose tables claim samples of any size: samples larger than the file or than a sample
// can be, and samples that together claim more than a read gathers, are an error found before
// their bytes are read. The file is sparse, so it is as large as the claims need at no cost.
TEST(Mp4Index, AHostileFilesClaimsNeverSizeARead)
{
    using test::big_endian_bytes;
    using test::mp4_box;
    // A full box starts with one version byte and three flag bytes, all zero here.
    const auto full = [](const std::string& body) { return std::string(4, '\0') + body; };
    // One picture track of `samples` samples of `size` bytes each, one a chunk, all at `offset`.
    const auto hostile = [&](std::uint32_t samples, std::uint64_t size, std::uint64_t offset) {
        std::string offsets;
        for (std::uint32_t i = 0; i < samples; ++i)
            offsets += big_endian_bytes(offset, 4);
        // A nonzero size in stsz applies to all samples, so no table of sizes follows. The single
        // stsc entry says that from chunk 1 on each chunk holds one sample, which is why stco
        // needs one offset per sample.
        const std::string stbl = mp4_box(
            "stbl",
            mp4_box("stsz", full(big_endian_bytes(size, 4) + big_endian_bytes(samples, 4))) +
                mp4_box("stsc", full(big_endian_bytes(1, 4) + big_endian_bytes(1, 4) +
                                     big_endian_bytes(1, 4) + big_endian_bytes(1, 4))) +
                mp4_box("stco", full(big_endian_bytes(samples, 4) + offsets)));
        // The handler type "vide" is what makes this a picture track. It follows four zero bytes
        // and is followed by twelve reserved ones and an empty, zero-terminated name.
        const std::string mdia = mp4_box(
            "mdia",
            mp4_box("hdlr", full(std::string(4, '\0') + "vide" + std::string(12, '\0') + '\0')) +
                mp4_box("minf", stbl));
        // In version 0 of mvhd the two times take eight bytes, then come the time scale and the
        // length: 1000 units at 1000 per second, so one second.
        const std::string mvhd =
            mp4_box("mvhd", full(std::string(8, '\0') + big_endian_bytes(1000, 4) +
                                 big_endian_bytes(1000, 4) + std::string(80, '\0')));
        return mp4_box("moov", mvhd + mp4_box("trak", mdia));
    };
    struct Case {
        std::string name;
        std::uint64_t sample_size;
        std::uint64_t file_size;
    };
    constexpr std::uint64_t kMB = 1 << 20;
    // Each case fails for a reason of its own. A 60 MB sample at offset 0 fits in 80 MB, so the
    // file's size can't refuse it. Samples of 1 MB fit too, but 256 of them claim 256 MB together.
    // A 2 MB sample runs past the end of a 1 MB file.
    const Case cases[] = {
        {"samples of 60 MB in a file of 80 MB", 60 * kMB, 80 * kMB},
        {"samples of 1 MB, 256 of them", kMB, 80 * kMB},
        {"samples larger than the file", 2 * kMB, kMB},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "hostile.mp4";
        test::write_text(file, hostile(1000, c.sample_size, 0));
        {
            os::UniqueFd out{::open(file.c_str(), O_WRONLY | O_CLOEXEC)};
            // This only ever lengthens the file: the offsets take 4000 bytes and the other boxes
            // little more, well below the smallest size of 1 MB. The added part is a hole that
            // reads as zeros.
            ASSERT_EQ(::ftruncate(out.get(), static_cast<off_t>(c.file_size)), 0);
        }
        auto index = index_of(file);
        ASSERT_TRUE(index) << index.error().full_text();
        ASSERT_EQ(index->tracks.size(), 1u);
        // The index reports the count as the tables claim it, so the refusal has to come from the
        // sample read.
        EXPECT_EQ(index->tracks[0].samples, 1000u);
        os::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
        // Both ranges lie within the 1000 samples, as 500 + 256 is 756, so a failure can't come
        // from asking past the end of the track.
        for (const std::uint64_t first : {0u, 500u}) {
            auto samples = read_mp4_samples_at(fd.get(), index->tracks[0], first, 256);
            EXPECT_FALSE(samples);
        }
    }
}

} // namespace
} // namespace kavre
