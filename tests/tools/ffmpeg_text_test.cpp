/*
 * Checks the text side of the ffmpeg and ffprobe runs without starting either program: the seek
 * position made from a length, the numbers read from ffprobe's output, and the concat lists
 * written for ffmpeg. Most tests walk a table of inputs and expected results, with a trace that
 * names the failing row. The parsers are held to whole, finite numbers, and what can't be read
 * ends as an error or an empty optional. The list writers are compared to their exact output,
 * since quoting and line order decide what ffmpeg opens.
 */
#include "tools/ffmpeg_runs.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string_view>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// Up to 20 seconds the seek is zero; above that it is a tenth of the length, capped at 120
// seconds, which is reached at 1200.
TEST(ThumbnailSeek, TakesATenthOfLongVideosUpToTwoMinutes)
{
    struct Case {
        double length;
        const char* seek;
    };
    // 20.0 still gives zero while 20.5 gives 2.05, so the limit itself belongs to the short
    // videos. A negative length and NaN fall back to zero, and infinity takes the cap. The last
    // three rows fix the rounding to two places: a tenth of 33.336 is 3.3336 and gives 3.33, a
    // tenth of 33.35 is 3.335 and gives 3.34.
    const Case cases[] = {
        {0.0, "0.00"},
        {20.0, "0.00"},
        {20.5, "2.05"},
        {30.0, "3.00"},
        {600.0, "60.00"},
        {1200.0, "120.00"},
        {1500.0, "120.00"},
        {-5.0, "0.00"},
        {std::numeric_limits<double>::quiet_NaN(), "0.00"},
        {std::numeric_limits<double>::infinity(), "120.00"},
        {33.333, "3.33"},
        {33.336, "3.33"},
        {33.35, "3.34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(thumbnail_seek_text(c.length), c.seek);
    }
}

TEST(ProbeDuration, ParsesFfprobesNumber)
{
    struct Case {
        const char* output;
        double seconds;
    };
    // Blanks and line ends around the number are ignored, a plus sign and an exponent are read
    // (1.5e2 is 150), and digits may be missing on one side of the point. A negative value is
    // passed on as it is, not refused.
    const Case cases[] = {
        {"12.345000\n", 12.345}, {"  7\r\n", 7.0}, {"+1.5e2", 150.0},
        {"-0.25", -0.25},        {".5", 0.5},      {"5.", 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto seconds = parse_probe_duration(c.output);
        ASSERT_TRUE(seconds) << seconds.error().full_text();
        // DOUBLE_EQ allows a difference of a few units in the last place, no more.
        EXPECT_DOUBLE_EQ(*seconds, c.seconds);
    }
}

TEST(ProbeDuration, AnythingButANumberIsTheLengthError)
{
    // The whole output has to be one finite decimal number. "12.3 s" and "12\n13" start with a
    // number but go on after it, "1e" lacks the digits of its exponent, and "nan", "inf" and
    // "0x10" are forms that strtod would accept.
    for (const char* output :
         {"", "\n", "N/A\n", "nan", "inf", "12.3 s", "1e", ".", "12\n13", "0x10"}) {
        SCOPED_TRACE(output);
        auto seconds = parse_probe_duration(output);
        ASSERT_FALSE(seconds);
        EXPECT_EQ(seconds.error().short_text(), "couldn't read the video length");
        // The error has to carry its kind as well as its text; find gives a null pointer when the
        // kind isn't there.
        EXPECT_NE(seconds.error().find(ErrorKind::VideoLength), nullptr);
    }
}

// ffprobe's "flat" lines: the length, whether a picture stream is there (a cover picture isn't
// one), where the pictures end and how many there are.
TEST(VideoCheck, ReadsTheLengthThePicturesAndWhereTheyEnd)
{
    // One row of ffprobe output and what has to be read from it. An empty optional means the
    // output doesn't tell, which is kept apart from zero.
    struct Case {
        const char* name;
        const char* output;
        // Comes from the "format.duration" line alone; the streams' own lengths don't stand in for
        // it, as the row with two picture streams shows.
        std::optional<double> length;
        bool has_video;
        // The start plus the duration of a picture stream, and the latest such end when there are
        // several.
        std::optional<double> video_end;
        // Has a default so that rows without any nb_frames line can leave it out; they then expect
        // no count.
        std::optional<std::uint64_t> pictures = std::nullopt;
    };
    // In the first row the pictures end at 0.5 + 2.0 = 2.5 though the sound runs to 2.6. A missing
    // start counts as zero, so a duration of 7 ends at 7. 1e308 + 1.7e308 is more than a double
    // holds, so there is no end, yet the stream still counts as video. The counts add up to 600 +
    // 7 = 607 without the cover's 1 and the sound's 937. One unknown count makes the sum unknown,
    // and so does a sum beyond 18446744073709551615, the largest 64-bit number.
    const Case cases[] = {
        {"pictures and sound",
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.start_time=\"0.500000\"\n"
         "streams.stream.0.duration=\"2.000000\"\nstreams.stream.0.disposition.attached_pic=0\n"
         "streams.stream.1.codec_type=\"audio\"\nstreams.stream.1.duration=\"2.6\"\n"
         "format.duration=\"2.600000\"\n",
         2.6, true, 2.5},
        {"one picture beside the sound",
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.start_time=\"0.000000\"\n"
         "streams.stream.0.duration=\"0.100000\"\nstreams.stream.0.disposition.attached_pic=0\n"
         "streams.stream.1.codec_type=\"audio\"\nstreams.stream.1.duration=\"4.000000\"\n"
         "format.duration=\"4.000000\"\n",
         4.0, true, 0.1},
        {"sound with a cover picture",
         "streams.stream.0.codec_type=\"audio\"\r\nstreams.stream.0.duration=\"4.02\"\r\n"
         "streams.stream.1.codec_type=\"video\"\r\nstreams.stream.1.duration=\"4.023\"\r\n"
         "streams.stream.1.disposition.attached_pic=1\r\nformat.duration=\"4.023000\"\r\n",
         4.023, false, std::nullopt},
        {"programs' copies count for nothing",
         "programs.program.0.streams.stream.0.codec_type=\"video\"\n"
         "programs.program.0.streams.stream.0.duration=\"9\"\n"
         "streams.stream.0.codec_type=\"audio\"\nformat.duration=\"3\"\n",
         3.0, false, std::nullopt},
        {"a picture stream without its length, and no start",
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.start_time=\"N/A\"\n"
         "streams.stream.0.duration=\"N/A\"\nformat.duration=\"N/A\"\n",
         std::nullopt, true, std::nullopt},
        {"two picture streams: the later end",
         "streams.stream.1.codec_type=\"video\"\nstreams.stream.1.duration=\"7\"\n"
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.duration=\"3\"\n",
         std::nullopt, true, 7.0},
        {"an index cut short", "streams.stream.0.codec_type=\"data\"\nformat.duration=\"2.1\"\n",
         2.1, false, std::nullopt},
        {"not a number", "format.duration=\"inf\"\n", std::nullopt, false, std::nullopt},
        {"an end past the largest number",
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.start_time=\"1e308\"\n"
         "streams.stream.0.duration=\"1.7e308\"\n",
         std::nullopt, true, std::nullopt},
        {"nothing", "", std::nullopt, false, std::nullopt},
        {"pictures counted, the cover and the sound not",
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.nb_frames=\"600\"\n"
         "streams.stream.1.codec_type=\"audio\"\nstreams.stream.1.nb_frames=\"937\"\n"
         "streams.stream.2.codec_type=\"video\"\nstreams.stream.2.nb_frames=\"1\"\n"
         "streams.stream.2.disposition.attached_pic=1\n"
         "streams.stream.3.codec_type=\"video\"\nstreams.stream.3.nb_frames=7\n",
         std::nullopt, true, std::nullopt, 607},
        {"a picture stream that doesn't tell its count",
         "streams.stream.0.codec_type=\"video\"\nstreams.stream.0.nb_frames=\"600\"\n"
         "streams.stream.1.codec_type=\"video\"\nstreams.stream.1.nb_frames=\"N/A\"\n",
         std::nullopt, true, std::nullopt, std::nullopt},
        {"counts past the largest number",
         "streams.stream.0.codec_type=\"video\"\n"
         "streams.stream.0.nb_frames=\"18446744073709551615\"\n"
         "streams.stream.1.codec_type=\"video\"\nstreams.stream.1.nb_frames=\"1\"\n"
         "streams.stream.2.codec_type=\"video\"\n"
         "streams.stream.2.nb_frames=\"18446744073709551616\"\n",
         std::nullopt, true, std::nullopt, std::nullopt},
        {"lines of another form",
         "codec_type=video\nduration=4\nstreams.stream.x.codec_type=\"video\"\n"
         "streams.stream.99999999999999999999.codec_type=\"video\"\n"
         "streams.stream.0.codec_type=\"videos\"\nformat.durations=\"4\"\n",
         std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoCheck check = parse_video_check(c.output);
        // Exact comparison works for these rows: sums such as 0.5 + 2.0 and 0.0 + 0.1 lose nothing
        // in a double.
        EXPECT_EQ(check.length_secs, c.length);
        EXPECT_EQ(check.has_video, c.has_video);
        EXPECT_EQ(check.video_end_secs, c.video_end);
        EXPECT_EQ(check.picture_count, c.pictures);
    }
    // Output that ends right after a stream's number is read no further than it goes.
    const std::string_view whole = "streams.stream.0.codec_type=\"video\"";
    // The first 16 characters are "streams.stream.0". The view has no terminator and the rest of
    // the line follows right behind it in memory, so a parser that ran past the end would find
    // "video" and report a picture stream.
    EXPECT_FALSE(parse_video_check(whole.substr(0, 16)).has_video);
}

TEST(Ffconcat, ListsEachPathQuoted)
{
    // No paths is not an error: the list is then just its header line.
    auto empty = write_ffconcat({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "ffconcat version 1.0\n");

    // An apostrophe closes the quotes, follows as \' and opens them again, while the backslash is
    // written as it is. The relative path gets the working folder in front. Its byte FF goes
    // through unchanged, since the list has to name the file by its real bytes.
    auto list = write_ffconcat({"/rec/part1.ts", "/rec/it's a \\ name/part 2.ts", "rel/\xff.ts"});
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "ffconcat version 1.0\n"
                     "file 'file:/rec/part1.ts'\n"
                     "file 'file:/rec/it'\\''s a \\ name/part 2.ts'\n"
                     "file 'file:" +
                         (std::filesystem::current_path() / "rel/\xff.ts").string() + "'\n");
}

TEST(Ffconcat, RefusesPathsWithLineBreaks)
{
    // A list is read line by line, so a line break inside a name would end its entry and let the
    // rest act as a directive: the first path would add a second file. No quoting is tried; the
    // path is refused.
    for (const char* path : {"/rec/a\nfile '/etc/passwd'", "/rec/b\r.ts"}) {
        SCOPED_TRACE(path);
        // A good path comes first, so the refusal has to cover the whole list and not just leave
        // out the bad entry.
        auto list = write_ffconcat({"/rec/ok.ts", path});
        ASSERT_FALSE(list);
        EXPECT_NE(list.error().short_text().find("line break"), std::string::npos);
        auto entries = write_ffconcat_entries({{path, 1.0, 2.0, std::nullopt}});
        ASSERT_FALSE(entries);
        EXPECT_NE(entries.error().short_text().find("line break"), std::string::npos);
    }
}

TEST(Ffconcat, EntriesKeepTheirDirectivesInOrder)
{
    // Each entry is a path, inpoint, outpoint and duration. An empty optional leaves its line out,
    // but 0.0 is a value and is written. Numbers have six decimals and no exponent, so 1e9 becomes
    // 1000000000.000000. An outpoint before the inpoint is passed on unchanged, and one file may
    // appear more than once.
    auto list = write_ffconcat_entries({{"/w/it's work.mkv", 1e9, -1000.0, 0.0104},
                                        {"/w/head.mp4", std::nullopt, std::nullopt, 0.0},
                                        {"/w/it's work.mkv", 10.0221, 24.021, std::nullopt},
                                        {"/w/tail.mp4", std::nullopt, std::nullopt, std::nullopt}});
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "ffconcat version 1.0\n"
                     "file 'file:/w/it'\\''s work.mkv'\n"
                     "inpoint 1000000000.000000\noutpoint -1000.000000\nduration 0.010400\n"
                     "file 'file:/w/head.mp4'\nduration 0.000000\n"
                     "file 'file:/w/it'\\''s work.mkv'\n"
                     "inpoint 10.022100\noutpoint 24.021000\n"
                     "file 'file:/w/tail.mp4'\n");
}

TEST(FileNameString, GivesTheLastPieceOrNothing)
{
    struct Case {
        const char* path;
        const char* name;
    };
    // A trailing slash or "/." is dropped before the last piece is taken, where fs::path::filename
    // would give "" and ".". The root, "." and ".." name no file of their own and give an empty
    // string, even behind a folder as in "/rec/..". Bytes that aren't UTF-8 become U+FFFD.
    const Case cases[] = {
        {"/rec/Show.parts/part3.ts", "part3.ts"},
        {"part3.ts", "part3.ts"},
        {"/rec/Show.parts/", "Show.parts"},
        {"/rec/Show.parts/.", "Show.parts"},
        {"/", ""},
        {"", ""},
        {".", ""},
        {"/rec/..", ""},
        {"..", ""},
        {"/rec/bad\xff.ts", "bad\xEF\xBF\xBD.ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_string_owned(fs::path(c.path)), c.name);
    }
}

} // namespace
} // namespace kavre
