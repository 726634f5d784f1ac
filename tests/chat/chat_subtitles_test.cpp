/*
 * Checks how saved chat becomes ASS subtitles for a video. subs_message gives each message a
 * stream time, sync points carry that time over to the video's clock, and dialogue_lines and
 * subs_event pick the resulting text apart so that start, end and text can be compared. The first
 * tests work on strings alone. The later ones make a short black video and use ffmpeg and ffprobe
 * to look at the events read back or the pixels libass draws. Chat text that looks like a subtitle
 * instruction is followed through both stages.
 */
#include "chat/chat_subtitles.hpp"

#include "chat/chat_file.hpp"
#include "library/names.hpp"
#include "support/cut_media.hpp"
#include "support/temp_dir.hpp"

#include "chat_test_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace kavre {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stream time the tests count from: message times and sync points are both given relative to
// it.
const UtcTime kSubsT0 = test::chat_time();

// A negative at_secs puts the message before kSubsT0, as if it was sent before the video began.
ChatLine subs_message(double at_secs, std::string name, std::string text,
                      std::optional<std::string> color = std::nullopt)
{
    chat::Message m;
    m.id = "m" + std::to_string(at_secs);
    // The cast cuts off anything below a millisecond; 0.5 gives 500 ms.
    m.ts = kSubsT0 + std::chrono::milliseconds(static_cast<long long>(at_secs * 1000));
    m.recv = m.ts;
    // login copies the name before the next line moves it away. In the other order it would copy a
    // moved-from string.
    m.user.login = name;
    m.user.name = std::move(name);
    m.user.color = std::move(color);
    m.text = std::move(text);
    return m;
}

// The video's clock tied to the stream's from its first second.
std::vector<SyncPoint> subs_plain_clock()
{
    // With this single point a message's at_secs is also its time in the video, so 2 shows as
    // 0:00:02.00.
    return {SyncPoint{0.0, kSubsT0, kSubsT0}};
}

std::vector<std::string> dialogue_lines(const std::string& file)
{
    // The file's order is kept, and the tests rely on it: events[2] is taken to be the third
    // message.
    std::vector<std::string> out;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Dialogue: "))
            out.push_back(line);
    return out;
}

// A Dialogue line's fields: start, end and text.
struct SubsEvent {
    std::string start;
    std::string end;
    std::string text;
};

// An ASS Dialogue line has ten fields with the text last, so just the first nine commas separate
// fields. Later ones belong to the text and must not split it.
SubsEvent subs_event(const std::string& line)
{
    std::vector<std::size_t> commas;
    for (std::size_t i = 0; i < line.size() && commas.size() < 9; ++i)
        if (line[i] == ',')
            commas.push_back(i);
    EXPECT_EQ(commas.size(), 9u) << line;
    // EXPECT_EQ doesn't stop the function, so this return keeps the indexing below from running
    // past the end of commas.
    if (commas.size() < 9)
        return {};
    // commas[0] ends the layer field. The start lies between commas 0 and 1, the end between 1 and
    // 2, and the text runs from comma 8 to the end of the line.
    return {line.substr(commas[0] + 1, commas[1] - commas[0] - 1),
            line.substr(commas[1] + 1, commas[2] - commas[1] - 1), line.substr(commas[8] + 1)};
}

TEST(ChatSubtitles, ShowsChatTextAsTextNeverAsAnInstruction)
{
    const std::string x500(500, 'x');
    const std::string x32(32, 'x');
    struct Case {
        std::string in, out;
    };
    // Braces gain a backslash, and a backslash gains a word joiner (U+2060) so that it can't form
    // \N or \h with the next letter, even at the very end. Tabs and line breaks become spaces,
    // \x01 and the direction controls vanish, and a bad byte becomes U+FFFD. Six words of four
    // letters take 29 columns and a seventh would need 34, so the row breaks there. Of 500 x's, 4
    // rows of 32 are kept and "…" marks the cut.
    const Case cases[] = {
        {"hello", "hello"},
        {"Kappa PogChamp nice", "Kappa PogChamp nice"},
        {"{\\pos(0,0)}boom", "\\{\\\u2060pos(0,0)\\}boom"},
        {"a\\Nb \\h \\n \\", "a\\\u2060Nb \\\u2060h \\\u2060n \\\u2060"},
        {"}{", "\\}\\{"},
        {"a\tb\nc\rd\x01"
         "e\x7f\u0085f",
         "a b c de f"},
        {"a\u202Eb\u2066c", "abc"},
        {"a\xff"
         "b",
         "a\uFFFDb"},
        {"שלום עולם مرحبا", "שלום עולם مرحبا"},
        {"🎉 👍🏽 👨‍👩‍👧", "🎉 👍🏽 👨‍👩‍👧"},
        {"aaaa bbbb cccc dddd eeee ffff gggg hhhh", "aaaa bbbb cccc dddd eeee ffff\\Ngggg hhhh"},
        {x500, x32 + "\\N" + x32 + "\\N" + x32 + "\\N" + x32 + "…"},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // 32 is the row width and 4 the largest number of rows.
        EXPECT_EQ(subtitle_plain_text(c.in, 32, 4), c.out);
    }
}

TEST(ChatSubtitles, GivesEachMessageItsAuthorInTheAuthorsColour)
{
    const ChatLine lines[] = {
        subs_message(1, "Red", "hi", "#FF0000"),
        subs_message(2, "Teal", "Kappa", "#00a0b0"),
        subs_message(3, "Dark", "hello", "#000000"),
        subs_message(4, "Plain", "no colour"),
        subs_message(5, "Brace{\\b1}", "x", "nonsense"),
    };
    const std::string file =
        chat_subtitles_text(lines, subs_plain_clock(), 60, SubtitleSpan{0, 60}, {});
    const auto events = dialogue_lines(file);
    ASSERT_EQ(events.size(), 5u) << file;
    // ASS writes colours as blue, green, red, so #FF0000 becomes 0000FF and #00a0b0 becomes
    // B0A000. ends_with is used because an event also repeats the earlier messages still on show,
    // with the newest last.
    EXPECT_TRUE(subs_event(events[0]).text.ends_with("{\\c&H0000FF&}Red{\\r}: hi")) << events[0];
    EXPECT_TRUE(subs_event(events[1]).text.ends_with("{\\c&HB0A000&}Teal{\\r}: Kappa"))
        << events[1];
    // Black on the black outline would not read: it is mixed halfway with white.
    EXPECT_TRUE(subs_event(events[2]).text.ends_with("{\\c&H7F7F7F&}Dark{\\r}: hello"))
        << events[2];
    // A message without a colour still gets one. The test asks for a colour tag but leaves its
    // value open.
    const std::string plain = subs_event(events[3]).text;
    EXPECT_NE(plain.rfind("{\\c&H"), std::string::npos) << plain;
    EXPECT_TRUE(plain.ends_with("&}Plain{\\r}: no colour")) << plain;
    // "nonsense" is not a colour, yet the name still ends in a coloured tag. The name is escaped
    // just like message text, or its {\b1} would act as a tag for bold.
    EXPECT_TRUE(subs_event(events[4]).text.ends_with("&}Brace\\{\\\u2060b1\\}{\\r}: x"))
        << events[4];
    EXPECT_NE(file.find("Style: Chat,Sans,38,"), std::string::npos);
    // A style line ends with alignment, left, right and vertical margins, and encoding. The left
    // margin of 1240 makes the column stand at the right.
    EXPECT_NE(file.find(",1,1240,40,40,1\n"), std::string::npos) << "the right-hand column";
}

TEST(ChatSubtitles, SideAndSizeComeFromTheSetting)
{
    const ChatLine lines[] = {subs_message(1, "Ann", "hi")};
    ChatSubtitlesSetting look;
    look.side = "left";
    look.size = "large";
    const std::string file =
        chat_subtitles_text(lines, subs_plain_clock(), 10, SubtitleSpan{0, 10}, look);
    EXPECT_NE(file.find("Style: Chat,Sans,48,"), std::string::npos) << file;
    // Only the left margin differs from the right-hand column: 40 in place of 1240.
    EXPECT_NE(file.find(",1,40,40,40,1\n"), std::string::npos) << file;
}

TEST(ChatSubtitles, PlacesMessagesOnTheVideosClockAroundItsGaps)
{
    // 0-10 s of video hold the stream's 0-10 s; the stream's 10-30 s were missed; 10-20 s of
    // video hold its 30-40 s.
    const std::vector<SyncPoint> clock = {
        {0.0, kSubsT0, kSubsT0},
        {10.0, kSubsT0 + 30s, kSubsT0 + 30s},
    };
    // The second sync point takes stream second 30 to video second 10, so 35 lands at 15. The
    // message at -1 is pulled to 0 and the one at 11, a second into the gap, to 10. Those at -5
    // and 20 are too far from any picture, and 41 would land at 21, past the 20 s of video.
    const ChatLine lines[] = {
        subs_message(-1, "early", "just before the first picture"),
        subs_message(-5, "before", "long before"),
        subs_message(2, "a", "at 2"),
        subs_message(11, "b", "a second into the gap"),
        subs_message(20, "gap", "in the gap"),
        subs_message(35, "c", "at 15"),
        subs_message(41, "d", "a second past the end"),
        subs_message(45, "after", "after the end"),
    };
    struct Case {
        SubtitleSpan span;
        std::vector<std::string> starts;
    };
    // A span is a start and a length, and times are counted from its start. {10, 10} turns 10 and
    // 15 into 0 and 5; {1, 5} covers 1 to 6 s, so the message at 2 s starts at 1 s and the rest
    // fall outside.
    const Case cases[] = {
        {{0, 20}, {"0:00:00.00", "0:00:02.00", "0:00:10.00", "0:00:15.00"}},
        // A cut from 10 s to 20 s: its clock starts at its first picture.
        {{10, 10}, {"0:00:00.00", "0:00:05.00"}},
        {{1, 5}, {"0:00:01.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.span.from_secs);
        ChatSubtitleBuilder builder(clock, 20, c.span, {});
        for (const auto& line : lines)
            builder.add(line);
        const auto events = dialogue_lines(builder.text());
        // The count the builder reports has to match the Dialogue lines it wrote, with dropped
        // messages in neither.
        EXPECT_EQ(builder.placed(), c.starts.size());
        std::vector<std::string> starts;
        for (const auto& e : events)
            starts.push_back(subs_event(e).start);
        EXPECT_EQ(starts, c.starts);
    }
}

TEST(ChatSubtitles, ScrollsAFewMessagesInAColumnNewestAtTheBottom)
{
    std::vector<ChatLine> lines;
    for (int i = 0; i < 8; ++i)
        lines.push_back(
            subs_message(1 + i * 0.5, "u" + std::to_string(i), "m" + std::to_string(i)));
    // The eighth message comes at 4.5 s, so this one follows a pause of 25.5 s, far longer than a
    // message stays.
    lines.push_back(subs_message(30, "late", "after a pause"));
    const std::string file =
        chat_subtitles_text(lines, subs_plain_clock(), 40, SubtitleSpan{0, 40}, {});
    const auto events = dialogue_lines(file);
    ASSERT_EQ(events.size(), 9u) << file;
    // Each message's event lasts until the next one's starts.
    EXPECT_EQ(subs_event(events[0]).start, "0:00:01.00");
    // The second message starts at 1.5 s. Each event draws the whole column again, so two at once
    // would show the same messages twice.
    EXPECT_EQ(subs_event(events[0]).end, "0:00:01.50");
    // The eighth message shows with the four before it, oldest first.
    const std::string eighth = subs_event(events[7]).text;
    // It starts at 1 + 7 × 0.5 = 4.5 s and ends 6 s later, since the next message at 30 s is too
    // late to cut it short.
    EXPECT_EQ(subs_event(events[7]).end, "0:00:10.50") << "shown for 6 s";
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The brace opens the {\r} that follows a name, so the search hits the author and not the
        // text. Five messages fit the column, so u3 to u7 remain and u0 to u2 are gone.
        EXPECT_EQ(eighth.find("u" + std::to_string(i) + "{") != std::string::npos, i >= 3);
    }
    // Rows are drawn from the top, so the message found earlier in the text stands higher.
    EXPECT_LT(eighth.find("}u3{"), eighth.find("}u7{"));
    // A message after a pause shows alone; the old ones have gone.
    EXPECT_EQ(subs_event(events[8]).text.find("u7"), std::string::npos);
    // 30 s plus the 6 s on show, which still lies within the 40 s video.
    EXPECT_EQ(subs_event(events[8]).end, "0:00:36.00");
}

// ---- real files: ffmpeg's ASS decoder reads them back and libass renders them -----------------

struct SubsVideo {
    // Members are initialised in the order they are declared, and base needs dir as video needs
    // base, so this order must stay.
    test::TempDir dir;
    fs::path base = dir / "Ann - stream";
    fs::path video = video_path_for(base);

    // A black 640x360 video of `secs` seconds.
    bool make(int secs)
    {
        return test::run_ffmpeg({"-f", "lavfi", "-i",
                                 "color=c=black:s=640x360:r=10:d=" + std::to_string(secs), "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p", video.string()});
    }
};

// The frame at `secs` with the subtitles at `ass` drawn by libass, as 640x360 grey bytes. The
// frame is sought after the filter, so the filter sees the video's own times.
std::string rendered_frame(const fs::path& video, const fs::path& ass, double secs)
{
    auto out =
        test::run_tool("ffmpeg", {"-v", "error", "-i", video.string(), "-vf",
                                  "subtitles=" + ass.string(), "-ss", std::to_string(secs),
                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    // With no result there is no frame to give. bright_pixels counts 0 in an empty one.
    if (!out)
        return {};
    EXPECT_TRUE(out->status.success()) << out->err;
    EXPECT_EQ(out->out.size(), 640u * 360u);
    return out->out;
}

// Pixels brighter than mid-grey in a rectangle of a rendered frame.
int bright_pixels(const std::string& frame, int x0, int y0, int x1, int y1)
{
    // Rows of 640 bytes follow each other, so the pixel (x, y) is at y * 640 + x; x1 and y1 are
    // left out of the rectangle. The size check lets a short frame count as dark. The cast matters
    // where char is signed, as bytes above 127 would be negative there.
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += static_cast<std::size_t>(y * 640 + x) < frame.size() &&
                 static_cast<unsigned char>(frame[y * 640 + x]) > 128;
    return n;
}

TEST(ChatSubtitlesFile, FfmpegReadsEveryEventInsideTheVideoAndLibassRendersIt)
{
    SubsVideo v;
    ASSERT_TRUE(v.make(8));
    const std::string x500(500, 'x');
    // Seven of the eight fall within the 8 s video; Hal at 9 s does not. Gus at 7.99 s leaves room
    // for a single hundredth, the finest step ASS times have, and his event must still have a
    // length above zero.
    std::vector<ChatLine> lines = {
        subs_message(0.5, "Ann", "hello Kappa", "#FF0000"),
        subs_message(1.0, "Bob", "שלום עולם 🎉👍🏽"),
        subs_message(1.7, "Cid", x500),
        subs_message(2.2, "Dee", "{\\pos(0,0)} \\N \\h {\\fs200} }{ a\tb\x01"),
        subs_message(3.0, "Eve", "Kappa PogChamp"),
        subs_message(6.9, "Fay", "near the end"),
        subs_message(7.99, "Gus", "at the last hundredth"),
        subs_message(9.0, "Hal", "after the video"),
    };
    chat::Header header;
    header.platform = "twitch";
    header.channel = "ann";
    header.recording_id = "r1";
    ASSERT_TRUE(write_chat_lines_file(chat_path_for(v.base), header, lines));
    RecordingInfo info;
    info.sync_points = subs_plain_clock();
    info.duration_secs = 8.0;
    auto placed = write_video_subtitles(chat_path_for(v.base), subtitle_path_for(v.base), info, {});
    ASSERT_TRUE(placed) << placed.error().full_text();
    EXPECT_EQ(*placed, 7u);
    const fs::path ass = subtitle_path_for(v.base);
    EXPECT_EQ(ass, v.dir / "Ann - stream.ass");

    // The ASS decoder reads every event back, each inside the video's 8 s.
    auto probe =
        test::run_tool("ffprobe", {"-v", "error", "-show_entries", "packet=pts_time,duration_time",
                                   "-of", "csv=p=0", ass.string()});
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->status.success()) << probe->err;
    std::istringstream rows(probe->out);
    int events = 0;
    for (std::string row; std::getline(rows, row);) {
        double pts = -1, duration = -1;
        // Each row should be a start and a duration, such as "0.500000,0.500000". A field that
        // isn't a number makes sscanf return less than 2.
        ASSERT_EQ(std::sscanf(row.c_str(), "%lf,%lf", &pts, &duration), 2) << row;
        EXPECT_GE(pts, 0.0) << row;
        EXPECT_GT(duration, 0.0) << row;
        // The small allowance is for rounding when the two decimal values are added as doubles.
        EXPECT_LE(pts + duration, 8.0 + 1e-9) << row;
        ++events;
    }
    EXPECT_EQ(events, 7) << probe->out;
    // Decodes the events and writes them out as ASS again, so an event the decoder dropped would
    // be missing from the count.
    auto decoded = test::run_tool(
        "ffmpeg", {"-v", "error", "-i", ass.string(), "-c:s", "ass", "-f", "ass", "-"});
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->status.success()) << decoded->err;
    EXPECT_EQ(dialogue_lines(decoded->out).size(), 7u) << decoded->out;

    // libass draws the whole video with it without an error.
    auto drawn = test::run_tool("ffmpeg", {"-v", "error", "-i", v.video.string(), "-vf",
                                           "subtitles=" + ass.string(), "-f", "null", "-"});
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(drawn->status.success()) << drawn->err;
    // With -v error ffmpeg prints nothing unless something goes wrong, so any output counts as a
    // failure.
    EXPECT_EQ(drawn->err, "");
}

TEST(ChatSubtitlesFile, OverrideBracesInChatDrawNothingWhereTheyPoint)
{
    SubsVideo v;
    ASSERT_TRUE(v.make(3));
    // What the braces would do if they acted: a huge bright block at the top left.
    const std::string hostile = "{\\an7\\pos(10,10)\\fs400\\c&HFFFFFF&}██";
    const fs::path acting = v.dir / "acting.ass";
    {
        const ChatLine lines[] = {subs_message(0.5, "Ann", "x")};
        std::string raw = chat_subtitles_text(lines, subs_plain_clock(), 3, {0, 3}, {});
        // The hostile text goes in after the escaping is done, so its braces reach libass as real
        // tags. rfind finds the message's own ": x", and the 3 bytes replaced leave the line feed
        // in place.
        raw.replace(raw.rfind(": x"), 3, ": " + hostile);
        test::write_text(acting, raw);
    }
    const ChatLine lines[] = {subs_message(0.5, "Ann", hostile)};
    const fs::path escaped = v.dir / "escaped.ass";
    test::write_text(escaped,
                     chat_subtitles_text(lines, subs_plain_clock(), 3, SubtitleSpan{0, 3}, {}));

    // Both frames are taken at 1.0 s, half a second after the message appears.
    const std::string acted = rendered_frame(v.video, acting, 1.0);
    const std::string shown = rendered_frame(v.video, escaped, 1.0);
    // The check itself sees an instruction that acts.
    EXPECT_GT(bright_pixels(acted, 0, 0, 200, 150), 2000);
    // Escaped, the text stays text: nothing at the top left, and it stands in the right-hand
    // column at the bottom.
    EXPECT_EQ(bright_pixels(shown, 0, 0, 320, 200), 0);
    // A frame with no subtitles at all would pass the zero check above, so this one asks for
    // visible text.
    EXPECT_GT(bright_pixels(shown, 400, 250, 640, 360), 50);
}

TEST(ChatSubtitlesFile, NoFileWhenOffOrWithoutChat)
{
    SubsVideo v;
    RecordingInfo info;
    info.sync_points = subs_plain_clock();
    info.duration_secs = 8.0;
    // No chat file: nothing.
    auto none = write_video_subtitles(chat_path_for(v.base), subtitle_path_for(v.base), info, {});
    ASSERT_TRUE(none);
    // Having no chat file is a success with 0 messages placed, not an error.
    EXPECT_EQ(*none, 0u);
    EXPECT_FALSE(fs::exists(subtitle_path_for(v.base)));

    chat::Header header;
    const ChatLine lines[] = {subs_message(1, "Ann", "hi")};
    ASSERT_TRUE(write_chat_lines_file(chat_path_for(v.base), header, lines));
    ChatSubtitlesSetting off;
    // This call has to come before the one that makes the file, as the check after it is that no
    // file exists.
    off.enabled = false;
    auto skipped =
        write_video_subtitles(chat_path_for(v.base), subtitle_path_for(v.base), info, off);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(fs::exists(subtitle_path_for(v.base)));
    // The inputs are the same as for the call with off, so the setting alone accounts for the file
    // appearing now.
    auto made = write_video_subtitles(chat_path_for(v.base), subtitle_path_for(v.base), info, {});
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, 1u);
    EXPECT_TRUE(fs::exists(subtitle_path_for(v.base)));
}

} // namespace
} // namespace kavre
