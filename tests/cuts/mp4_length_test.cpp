/*
 * Checks the length and the picture count an MP4 file declares in its own boxes. Small builders
 * put together boxes byte by byte, so one table of cases can cover layouts and damage that a real
 * encoder wouldn't readily produce. Each table is followed by a test on a file made by ffmpeg,
 * where the declared values must agree with those measured from the media. Throughout, an empty
 * optional means the file doesn't tell, which is kept apart from a declared zero.
 */
#include "cuts/mp4_length.hpp"

#include "support/cut_media.hpp"
#include "support/mp4_bytes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// A version 0 or 1 movie header with the given time scale and duration.
std::string mvhd(int version, std::uint32_t scale, std::uint64_t duration)
{
    // The version is the top byte of this 32-bit field; the three flag bytes below it stay zero.
    std::string body = test::big_endian_bytes(static_cast<std::uint64_t>(version) << 24, 4);
    // Version 1 widens both timestamps and the duration to 64 bits, while the time scale keeps its
    // four bytes. The scale therefore sits at a different offset in each version.
    const int width = version == 1 ? 8 : 4;
    body += test::big_endian_bytes(0, width) + test::big_endian_bytes(0, width) +
            test::big_endian_bytes(scale, 4) + test::big_endian_bytes(duration, width);
    body += std::string(80, '\0'); // rate, volume, matrix and the rest
    return test::mp4_box("mvhd", body);
}

TEST(Mp4Length, TheMovieHeaderIsFoundThroughTheBoxes)
{
    const std::string ftyp = test::mp4_box("ftyp", "isomisomavc1");
    const std::string mdat = test::mp4_box("mdat", std::string(100, 'x'));
    // A size field of 1 says that the real size follows the type as 64 bits. That size counts its
    // own 16-byte header, hence 16 + 50.
    const std::string wide_mdat = test::big_endian_bytes(1, 4) + "mdat" +
                                  test::big_endian_bytes(16 + 50, 8) + std::string(50, 'y');
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<double> length;
    };
    // The length is duration over time scale: 240022 / 1000 gives 240.022 and 5400000 / 90000
    // gives 60. A size of 0 lets a box run to the end of the file, and a version 0 duration of all
    // ones means unknown. In the cut case `substr` applies to the moov box alone, so ftyp stays
    // whole.
    const Case cases[] = {
        {"index first", ftyp + test::mp4_box("moov", mvhd(0, 1000, 240022)) + mdat, 240.022},
        {"index last, 64-bit header",
         ftyp + mdat + test::mp4_box("moov", test::mp4_box("trak", "") + mvhd(1, 90000, 5400000)),
         60.0},
        {"a box with a 64-bit size", ftyp + wide_mdat + test::mp4_box("moov", mvhd(0, 600, 300)),
         0.5},
        {"moov to the end of the file",
         ftyp + test::big_endian_bytes(0, 4) + "moov" + mvhd(0, 1, 7), 7.0},
        {"no moov", ftyp + mdat, std::nullopt},
        {"no time scale", ftyp + test::mp4_box("moov", mvhd(0, 0, 10)), std::nullopt},
        {"unknown duration", ftyp + test::mp4_box("moov", mvhd(0, 1000, 0xffffffff)), std::nullopt},
        {"header cut short", ftyp + test::mp4_box("moov", mvhd(0, 1000, 5000)).substr(0, 20),
         std::nullopt},
        {"a size past the end",
         test::big_endian_bytes(4000, 4) + "ftyp" + test::mp4_box("moov", mvhd(0, 1, 1)),
         std::nullopt},
        {"a size under its header",
         test::big_endian_bytes(3, 4) + "ftyp" + test::mp4_box("moov", mvhd(0, 1, 1)),
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = mp4_declared_length_of(c.bytes);
        // Ends the test on a mismatch, so `*c.length` below is read only when it holds a value.
        ASSERT_EQ(got.has_value(), c.length.has_value()) << c.what;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.length) << c.what;
        }
    }
}

TEST(Mp4Length, AFileFromFfmpegDeclaresWhatFfprobeMeasures)
{
    test::TempDir dir;
    const fs::path video = dir / "cut.mp4";
    ASSERT_TRUE(test::make_source(video, 4));
    auto declared = mp4_declared_length(video);
    ASSERT_TRUE(declared.has_value());
    EXPECT_NEAR(*declared, test::media_length(video), 0.001);
    EXPECT_EQ(mp4_declared_length(dir / "missing.mp4"), std::nullopt);
}

// A track of `handler` whose sample sizes list `samples`, as "stsz" or as "stz2".
std::string trak(const std::string& handler, std::uint32_t samples, const std::string& sizes)
{
    const std::string hdlr =
        test::mp4_box("hdlr", std::string(8, '\0') + handler + std::string(13, '\0'));
    // Both table kinds keep the sample count after eight bytes, so one layout serves for either
    // name. Only eight bytes follow it, too few for 60 entries of "stsz", so the expected 60 has
    // to come from the count field.
    const std::string table = test::mp4_box(
        sizes, std::string(8, '\0') + test::big_endian_bytes(samples, 4) + std::string(8, '\0'));
    const std::string stbl = test::mp4_box("stbl", test::mp4_box("stsd", "") + table);
    const std::string minf = test::mp4_box("minf", stbl);
    return test::mp4_box("trak", test::mp4_box("mdia", test::mp4_box("mdhd", "") + hdlr + minf));
}

TEST(Mp4Length, ThePicturesOfEveryVideoTrackAreCounted)
{
    const std::string ftyp = test::mp4_box("ftyp", "isomisomavc1");
    const std::string head = mvhd(0, 1000, 2000);
    struct Case {
        const char* what;
        std::string moov_body;
        std::optional<std::uint64_t> pictures;
    };
    // Sound samples are left out, and video tracks add up: 60 + 5 = 65. With "mvex" the samples
    // may lie in later fragments, so a count of 0 in moov proves nothing and the result is empty.
    const Case cases[] = {
        {"a video and a sound track", head + trak("vide", 60, "stsz") + trak("soun", 94, "stsz"),
         60},
        {"two video tracks, one compact", trak("vide", 60, "stsz") + trak("vide", 5, "stz2"), 65},
        {"no track at all", head, 0},
        {"sound alone", head + trak("soun", 94, "stsz"), 0},
        {"an empty video track", head + trak("vide", 0, "stsz"), 0},
        {"fragmented", head + trak("vide", 0, "stsz") + test::mp4_box("mvex", ""), std::nullopt},
        {"a track without sample sizes", head + trak("vide", 60, "stco"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mp4_declared_of(ftyp + test::mp4_box("moov", c.moov_body)).pictures, c.pictures);
    }
    EXPECT_EQ(mp4_declared_of(ftyp).pictures, std::nullopt);
    // The last ten bytes are the table's eight trailing zeros and the low two bytes of its count,
    // so the cut goes through the count itself.
    const std::string whole = ftyp + test::mp4_box("moov", head + trak("vide", 60, "stsz"));
    EXPECT_EQ(mp4_declared_of(whole.substr(0, whole.size() - 10)).pictures, std::nullopt);
}

TEST(Mp4Length, AFileFromFfmpegDeclaresThePicturesFfprobeCounts)
{
    test::TempDir dir;
    const fs::path video = dir / "cut.mp4";
    const fs::path sound = dir / "sound.mp4";
    ASSERT_TRUE(test::make_source(video, 4));
    // Copies the sound alone, giving a real file without a video track: its count must be 0, not
    // empty.
    ASSERT_TRUE(test::run_ffmpeg(
        {"-i", video.string(), "-map", "0:a", "-c", "copy", "-f", "mp4", sound.string()}));
    EXPECT_EQ(mp4_declared(video).pictures, static_cast<std::uint64_t>(test::frame_count(video)));
    EXPECT_EQ(mp4_declared(sound).pictures, 0u);
    EXPECT_EQ(mp4_declared(dir / "missing.mp4"), Mp4Declared{});
}

} // namespace
} // namespace kavre
