/*
 * Tests how text from a stream becomes file names and paths: cleaning a name, filling in a naming
 * pattern, shortening the result to a path limit, finding a base name no other recording uses, and
 * adding suffixes to that base. Most tests run a table of cases through one function, with
 * SCOPED_TRACE naming the case that failed. Only the UniqueBase tests touch the disk. The pattern
 * tests depend on the process's time zone, which their fixture sets and puts back.
 */
#include "library/names.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Counts copies, not bytes: 200 copies of a two-byte character make 400 bytes.
std::string repeat(std::string_view s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(FileName, CleansTextIntoAName)
{
    struct Case {
        std::string in, out;
    };
    const std::string e_acute = "\xC3\xA9";
    // Names are cut at 150 bytes, between characters: 75 two-byte characters fit exactly, while
    // one that starts at byte 150 is dropped whole. Dots or spaces left at the cut go too, so 147
    // letters and "..." become 147 letters. The underscore for reserved device names comes after
    // the cut, so "nul." with 146 letters ends up at 151 bytes. Such names match in any case up to
    // the first dot, which leaves "COM10" and "con x" alone.
    const Case cases[] = {
        {"Late night / chill", "Late night _ chill"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"  a  b. . ", "a b"},
        {"\t\t\t", "recording"},
        {"", "recording"},
        {"..", "recording"},
        {"C:", "C_"},
        {"line\nbreak\x7F"
         "end\xC2\x85x",
         "line break end x"},
        {"wide\xE3\x80\x80gap\xE2\x80\xAF"
         "end",
         "wide gap end"},
        {"...dots...", "dots"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"aux", "_aux"},
        {"Com1.part", "_Com1.part"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"lpt9", "_lpt9"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"con x", "con x"},
        {"LPT", "LPT"},
        {"COM\xC2\xB9", "COM\xC2\xB9"},
        {repeat(e_acute, 200), repeat(e_acute, 75)},
        {repeat("a", 149) + e_acute + "xyz", repeat("a", 149)},
        {repeat("a", 147) + "... b", repeat("a", 147)},
        {"nul." + repeat("a", 146), "_nul." + repeat("a", 146)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_file_name(c.in), c.out);
    }
}

// Local time for the placeholders: two hours east of UTC.
class NamePattern : public ::testing::Test {
protected:
    // POSIX counts zones westward, so "-2" means two hours east of UTC. The old value is copied
    // before setenv, which may overwrite the text getenv points to, and tzset makes the change
    // take effect.
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            old_tz_ = tz;
        ::setenv("TZ", "<+02>-2", 1);
        ::tzset();
    }
    // A variable that wasn't set is removed again rather than left empty, because an empty TZ has
    // a meaning of its own.
    void TearDown() override
    {
        if (old_tz_)
            ::setenv("TZ", old_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // The start is 19:07:09 UTC, which the fixture's zone turns into the 21-07-09 the cases
    // expect.
    static NameValues values(std::string_view title = "Speedrun night: any% attempts")
    {
        return NameValues{"SomeStreamer", "twitch", title, "1080p60",
                          parse_rfc3339("2024-03-05T19:07:09Z").value()};
    }

private:
    std::optional<std::string> old_tz_;
};

TEST_F(NamePattern, RendersPiecesAsFolders)
{
    struct Case {
        std::string_view pattern;
        std::string_view title;
        std::string_view name;
    };
    // Slashes of either kind in the pattern divide folders, and empty pieces vanish; slashes in a
    // title become "-" and never make a folder. A ".." piece turns into "recording", so a pattern
    // can't climb out of its folder. Unknown placeholders, or ones in another case, stay as
    // written. Inside a title {date} is still filled in, but {channel} is not.
    const Case cases[] = {
        {kDefaultNamingPattern, "Speedrun night: any% attempts",
         "SomeStreamer - 2024-03-05 21-07-09 - Speedrun night_ any% attempts"},
        {"", "t", "recording"},
        {"/ \\", "t", "recording"},
        {"{channel}/{date}", "t", "SomeStreamer/2024-03-05"},
        {"{channel}\\\\{platform}//{quality}", "t", "SomeStreamer/twitch/1080p60"},
        {"{title}", "AC/DC \\ live", "AC-DC - live"},
        {"{channel}/{title}", "", "SomeStreamer/recording"},
        {"../{title}", "x", "recording/x"},
        {"C:/{title}", "x", "C_/x"},
        {"{Channel} {seconds}", "x", "{Channel} {seconds}"},
        {"{title}", "on {date}", "on 2024-03-05"},
        {"{title}", "by {channel}", "by {channel}"},
        {"{year}.{month}.{day} {hour}h{minute}", "x", "2024.03.05 21h07"},
        {" {channel} ", "x", "SomeStreamer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(render_name_pattern(c.pattern, values(c.title)), fs::path(c.name));
    }
}

TEST(PathFit, ShortensTheLongestPieces)
{
    struct Case {
        const char* name;
        std::string folder;
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const std::string a150 = repeat("a", 150);
    const std::string b150 = repeat("b", 150);
    // The results leave 18 characters of the limit free. With the 13-character folder, 13 + 1 +
    // 150 + 1 + 57 = 222 = 240 - 18, so the second piece loses 93 letters. No piece is cut below
    // 12 characters, even if the path then stays over the limit, as with the 300-character folder
    // or limit 0.
    const Case cases[] = {
        {"fits", "/videos", "Chan/Show", 240, "Chan/Show"},
        {"the example: the later of two equal pieces", "/home/u/Video", a150 + "/" + b150, 240,
         a150 + "/" + repeat("b", 57)},
        {"characters, not bytes",
         "/home/u/Vid\xC3\xA9"
         "o",
         a150 + "/" + b150, 240, a150 + "/" + repeat("b", 57)},
        {"an invalid byte counts as one character", "/home/u/Vid\xFFo", a150 + "/" + b150, 240,
         a150 + "/" + repeat("b", 57)},
        {"cut ends in white space and dots", "/v",
         "Chan/" + repeat("x", 20) + " . " + repeat("y", 30), 48, "Chan/" + repeat("x", 20)},
        {"the folder alone is too long", repeat("f", 300), "abcdefghijklmnop/short/" + b150, 240,
         "abcdefghijkl/short/bbbbbbbbbbbb"},
        {"limit 0", "/v", "abcdefghijklm", 0, "abcdefghijkl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_name_to_path_limit(c.folder, c.in, c.limit), fs::path(c.out));
    }
}

// Leaves the content of an existing file alone, as it opens without truncating. A failed ASSERT
// returns only from this helper, not from the test that called it.
void touch(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

TEST(UniqueBase, CountsUpPastEveryTakenName)
{
    TempDir dir;
    EXPECT_EQ(unique_recording_base(dir.path(), "Clip"), dir / "Clip");

    fs::create_directory(dir / "Clip.parts");
    EXPECT_TRUE(recording_name_taken(dir.path(), "Clip"));
    // The plain name counts as the first, so numbering starts at 2. A parts folder takes a name
    // just as a file does.
    EXPECT_EQ(unique_recording_base(dir.path(), "Clip"), dir / "Clip (2)");

    touch(dir / "Clip (2).chat.jsonl");
    EXPECT_EQ(unique_recording_base(dir.path(), "Clip"), dir / "Clip (3)");
    // A subtitle file left behind would go with the new recording's Trash: its name is taken.
    touch(dir / "Clip (3).ass");
    touch(dir / "Clip (4).ass");
    EXPECT_EQ(unique_recording_base(dir.path(), "Clip"), dir / "Clip (5)");
    fs::remove(dir / "Clip (3).ass");
    // With both subtitle files gone, 3 is the lowest free number again, so only the link below
    // could still take it.
    fs::remove(dir / "Clip (4).ass");

    // A link counts by its target: a dangling one takes nothing.
    fs::create_symlink(dir / "nowhere", dir / "Clip (3).jpg");
    EXPECT_EQ(unique_recording_base(dir.path(), "Clip"), dir / "Clip (3)");

    // Other files of the same stem don't count.
    touch(dir / "Late.txt");
    // A name is taken only by a whole known suffix; ".mp4.part" merely begins with one.
    touch(dir / "Late.mp4.part");
    EXPECT_FALSE(recording_name_taken(dir.path(), "Late"));
}

TEST(UniqueBase, CounterGoesOnTheLastPieceOnly)
{
    TempDir dir;
    fs::create_directory(dir / "Chan");
    touch(dir / "Chan" / "Show.mp4");
    // The folder Chan exists too, but it is meant to be shared, so it gets no number.
    EXPECT_EQ(unique_recording_base(dir.path(), "Chan/Show"), dir / "Chan" / "Show (2)");
}

TEST(UniqueBase, FallsBackToAUuidWhenEveryNumberIsTaken)
{
    TempDir dir;
    touch(dir / "Clip.json");
    // With Clip.json this takes the plain name and all numbers up to 9999, which leaves only the
    // fallback.
    for (int n = 2; n <= 9999; ++n)
        touch(dir / ("Clip (" + std::to_string(n) + ").json"));
    fs::path base = unique_recording_base(dir.path(), "Clip");
    EXPECT_EQ(base.parent_path(), dir.path());
    std::string name = base.filename().native();
    // "Clip " is 5 characters and a UUID in text form 36. Its dashes sit at 8, 13, 18 and 23, so
    // each is found 5 places later in the name.
    ASSERT_EQ(name.size(), 5u + 36u) << name;
    EXPECT_TRUE(name.starts_with("Clip "));
    for (std::size_t i = 5; i < name.size(); ++i) {
        char c = name[i];
        if (i == 13 || i == 18 || i == 23 || i == 28)
            EXPECT_EQ(c, '-') << name;
        else
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << name;
    }
}

TEST(RecordingPaths, AppendSuffixesWithoutReplacingAnything)
{
    // The dot is the point of this name: replacing an extension would take ". Smith" for one and
    // give "Mr.mp4".
    const fs::path base = "/videos/Mr. Smith";
    EXPECT_EQ(video_path_for(base), fs::path("/videos/Mr. Smith.mp4"));
    EXPECT_EQ(info_path_for(base), fs::path("/videos/Mr. Smith.json"));
    EXPECT_EQ(chat_path_for(base), fs::path("/videos/Mr. Smith.chat.jsonl"));
    EXPECT_EQ(path_with_suffix("a.b.c", ".parts"), fs::path("a.b.c.parts"));
    // Compared as raw bytes: a path keeps the invalid byte, or it would no longer lead to the file
    // on disk.
    EXPECT_EQ(info_path_for("/v/Show \xFF").native(), "/v/Show \xFF.json");
}

TEST(RecordingPaths, SiblingsAndFileNames)
{
    struct Sibling {
        const char* path;
        const char* name;
        const char* out;
    };
    // A slash at the end doesn't make Show the folder: the sibling still goes into /v. A path with
    // no file name, empty or "/", falls back to the current folder.
    const Sibling siblings[] = {
        {"/v/Show", "Show.parts/part001.ts", "/v/Show.parts/part001.ts"},
        {"Show", "Show.jpg", "Show.jpg"},
        {"", "x", "./x"},
        {"/", "x", "./x"},
        {"/v/Show/", "x", "/v/x"},
    };
    for (const auto& c : siblings) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sibling_path(c.path, c.name), fs::path(c.out));
    }

    struct Name {
        std::string path;
        std::string out;
    };
    // "/v/.." names no file and gives an empty string, while a "." at the end is skipped. The
    // invalid byte becomes the three-byte replacement character, so the result is valid UTF-8 and
    // no longer a path to open.
    const Name names[] = {
        {"/v/Show.mp4", "Show.mp4"},
        {"/", ""},
        {"", ""},
        {"/v/..", ""},
        {"/v/Show/.", "Show"},
        {"/v/Show \xFF", "Show \xEF\xBF\xBD"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_string(c.path), c.out);
    }
}

} // namespace
} // namespace kavre
