/*
 * Covers the way from an HLS playlist to a work file holding only the wanted seconds. The first
 * tests are pure text: choosing segments, adding up muted time, rewriting the playlist with
 * absolute web addresses and picking a variant. The WindowFetch tests then run fetch_window with
 * ffmpeg against a local server and measure the file it leaves. Through both halves runs one rule,
 * that a playlist may not lead to anything but web addresses: the rewrite refuses what it can
 * read, and ffmpeg is held to the web for what it fetches itself.
 */
#include "cuts/window_fetch.hpp"

#include "cuts/save_failure.hpp"
#include "support/archive_site.hpp"
#include "support/cut_media.hpp"
#include "support/run_result.hpp"
#include "support/served_vod_suite.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// Segment i covers the seconds from 10i to 10i + 10, which makes the expected indexes below easy
// to work out.
std::string ten_second_playlist(int count)
{
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
                       "#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < count; ++i)
        text += "#EXTINF:10.000,\nseg" + std::to_string(i) + ".ts\n";
    return text + "#EXT-X-ENDLIST\n";
}

TEST(SegmentWindow, SegmentsThatCoverTheRange)
{
    const std::string playlist = ten_second_playlist(10);
    struct Case {
        double start, end;
        std::size_t first, last;
        double window_start, total;
    };
    // The window is widened to whole segments, so 25 to 47 needs segments 2 to 4, starts at 20 and
    // holds 30 seconds. Edges belong to one side only: a start at 20 doesn't pull in segment 1,
    // and an end at 40 doesn't pull in segment 4. An end beyond the broadcast stops at the last
    // segment, leaving 10 seconds from 90.
    for (const Case& c : std::vector<Case>{{25, 47, 2, 4, 20, 30},
                                           {20, 47, 2, 4, 20, 30},
                                           {25, 40, 2, 3, 20, 20},
                                           {95, 200, 9, 9, 90, 10}}) {
        auto w = plan_segment_window(playlist, c.start, c.end);
        ASSERT_TRUE(w.ok()) << c.start;
        EXPECT_EQ(w->first, c.first) << c.start;
        EXPECT_EQ(w->last, c.last) << c.start;
        EXPECT_EQ(w->window_start, c.window_start);
        EXPECT_EQ(w->progress_total, c.total) << c.start << " " << c.end;
    }
    // The two segments add up to 119.6 seconds, so a start at 120 is just past the end. The
    // message rounds that length to 0:02:00.
    std::string short_list = "#EXTM3U\n#EXTINF:59.8,\na.ts\n#EXTINF:59.8,\nb.ts\n";
    auto after = plan_segment_window(short_list, 120, 130);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().full_text(),
              "plain: That start time is after the end of the broadcast (0:02:00).");
    // Having no segments is reported as its own error, not as a start after the end.
    auto empty = plan_segment_window("#EXTM3U\n", -5, 3);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().full_text(), "empty playlist");
}

TEST(SegmentWindow, MutedSecondsCountOnlyTheOverlap)
{
    std::string playlist = "#EXTM3U\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb-muted.ts\n"
                           "#EXTINF:10,\nc.ts\n#EXTINF:10,\nd-muted.ts\n";
    // Segments with "-muted" in the name are b, from 10 to 20, and d, from 30 to 40. The range 16
    // to 25 meets b for 4 seconds, 0 to 9 meets neither, and 5 to 40 holds both in full.
    EXPECT_DOUBLE_EQ(muted_seconds(playlist, 16, 25), 4);
    EXPECT_DOUBLE_EQ(muted_seconds(playlist, 0, 9), 0);
    EXPECT_DOUBLE_EQ(muted_seconds(playlist, 5, 40), 20);
}

TEST(MediaPlaylistRewrite, KeepsTheWindowWithAbsoluteAddresses)
{
    const std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:10\n"
                             "#EXT-X-MEDIA-SEQUENCE:5\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                             "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
                             "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k.bin\",IV=0x01\n"
                             "#EXTINF:10,\n#EXT-X-DISCONTINUITY\nseg0.ts\n"
                             "#EXTINF:10,\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:10Z\n"
                             "https://cdn.example/abs/seg1.ts\n"
                             "#EXTINF:10,\r\nseg2.ts  \r\n#EXTINF:10,\nseg3.ts\n#EXT-X-ENDLIST\n";
    // Segments 1 and 2 are kept. Tags between an #EXTINF and its address go with that segment, so
    // the discontinuity leaves with seg0 and the date stays with seg1. The map and key lines stand
    // before the dropped seg0 but still apply to what follows, so they are kept. The media
    // sequence is left out, the playlist type moves to the end, and the carriage returns and
    // trailing spaces are gone.
    auto out = rewrite_media_playlist(text, "https://h.example/vod/v/index.m3u8", 1, 2);
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    EXPECT_EQ(*out, "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:10\n"
                    "#EXT-X-MAP:URI=\"https://h.example/vod/v/init.mp4\",BYTERANGE=\"720@0\"\n"
                    "#EXT-X-KEY:METHOD=AES-128,URI=\"https://h.example/vod/keys/k.bin\",IV=0x01\n"
                    "#EXTINF:10,\n#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:10Z\n"
                    "https://cdn.example/abs/seg1.ts\n"
                    "#EXTINF:10,\nhttps://h.example/vod/v/seg2.ts\n"
                    "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-ENDLIST\n");
}

std::string refusal(const std::string& scheme)
{
    // The "plain: " in front is 7 characters long; the test that checks the text shown to the user
    // cuts it off with substr(7).
    return "plain: This video's chunk list points at a \"" + scheme +
           ":\" address instead of the web, so Kavre didn't fetch it.";
}

// Each tag's attributes are read as ffmpeg's HLS reader reads them: quoted or not, apart by
// commas and any white space, "\x" in quotes as x, in any tag; lines end at CR, LF and NUL.
TEST(MediaPlaylistRewrite, EveryAddressAsFfmpegReadsItMustBeOnTheWeb)
{
    const std::string base = "https://h.example/v/index.m3u8";
    // Built from a count and a character, because a "\0" literal would be read as a C string and
    // come out empty.
    const std::string nul(1, '\0');
    struct Case {
        std::string lines;
        std::string scheme;
    };
    // Each entry hides a scheme in its own way. The name is reported in lower case and with its
    // escapes resolved, so FILE and "fi\le" both read as file, and a nested one is given whole, as
    // crypto+file. In the entries with a carriage return or a NUL, that character ends the tag's
    // line, which turns the rest into an address line of its own.
    for (const Case& c : std::vector<Case>{
             {"#EXT-X-MAP:URI=file:///home/u/Videos/x.mp4\n", "file"},
             {"#EXT-X-MAP:URI=\"file:///home/u/Videos/x.mp4\"\n", "file"},
             {"#EXT-X-MAP:BYTERANGE=720@0 ,\t URI=file:///home/u/Videos/x.mp4\n", "file"},
             {"#EXT-X-MAP:URI=\"fi\\le:///home/u/Videos/x.mp4\"\n", "file"},
             {"#EXT-X-MAP:URI=\"data:video/mp4;base64,AAAA\"\n", "data"},
             {"#EXT-X-KEY:METHOD=AES-128,URI=file:///home/u/key.bin\n", "file"},
             {"#EXT-X-KEY:METHOD=AES-128, URI=\"concat:/a.ts|/b.ts\",IV=0x1\n", "concat"},
             {"#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"n\",URI=FILE:///home/u/a.m3u8\n",
              "file"},
             {"#EXT-X-PART:DURATION=2,URI=\"crypto+file:///home/u/x.ts\"\n", "crypto+file"},
             {"#EXT-X-PRELOAD-HINT:TYPE=PART,URI=file:///home/u/x.ts\n", "file"},
             {"#EXT-X-SOMETHING-NEW:URI=fd:3\n", "fd"},
             {"#EXTINF:2,\rfile:///home/u/x.ts\n", "file"},
             {"#EXT-X-PROGRAM-DATE-TIME:2024-01-01T00:00:00Z" + nul + "file:///home/u/x.ts\n",
              "file"},
             {"#EXTINF:2,\nfile:///home/u/x.ts\n", "file"},
         }) {
        // The hostile address comes before the window's one segment: it is refused all the same.
        const std::string text =
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + c.lines + "#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n";
        auto out = rewrite_media_playlist(text, base, 2, 2);
        ASSERT_FALSE(out.ok()) << c.lines << *out;
        EXPECT_EQ(out.error().full_text(), refusal(c.scheme)) << c.lines;
        EXPECT_EQ(explain_save_failure(out.error()), refusal(c.scheme).substr(7));
    }
    // With a base that can't be parsed there is nothing to resolve a.ts against, so even a
    // harmless playlist fails, with the general message.
    auto unreadable =
        rewrite_media_playlist("#EXTM3U\n#EXTINF:10,\na.ts\n", "not an address", 0, 0);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().full_text(), "couldn't read the chunk list");
}

TEST(MediaPlaylistRewrite, UnquotedAddressesAreWrittenQuotedAndAbsolute)
{
    // An unquoted value ends at white space or a comma, so the space after k.bin stays outside the
    // added quotes. An escaped quote inside an address is decoded and then written as %22, while
    // the one in NAME is left untouched. The empty URI stays empty: resolved against the base, it
    // would become the playlist's own address.
    const std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                             "#EXT-X-MAP:URI=init.mp4,BYTERANGE=720@0\n"
                             "#EXT-X-KEY:METHOD=AES-128,\tURI=../k.bin ,IV=0x1\n"
                             "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a \\\"b\\\"\",URI=\"a\\\"b.m3u8\"\n"
                             "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"\"\n"
                             "#EXTINF:2,\rseg0.ts\r#EXTINF:2,\nseg1.ts\n";
    auto out = rewrite_media_playlist(text, "https://h.example/v/index.m3u8", 0, 1);
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    EXPECT_EQ(*out, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                    "#EXT-X-MAP:URI=\"https://h.example/v/init.mp4\",BYTERANGE=720@0\n"
                    "#EXT-X-KEY:METHOD=AES-128,\tURI=\"https://h.example/k.bin\" ,IV=0x1\n"
                    "#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a \\\"b\\\"\","
                    "URI=\"https://h.example/v/a%22b.m3u8\"\n"
                    "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"\"\n"
                    "#EXTINF:2,\nhttps://h.example/v/seg0.ts\n"
                    "#EXTINF:2,\nhttps://h.example/v/seg1.ts\n"
                    "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-ENDLIST\n");
}

TEST(MasterPlaylist, GreatestBandwidthFirstOfEquals)
{
    const std::string base = "https://h.example/vod/master.m3u8";
    // Variants a and b tie, and the first one listed wins. The third has the largest number, but
    // under AVERAGE-BANDWIDTH, which must not be mistaken for BANDWIDTH although the name ends in
    // it.
    auto pick = pick_master_variant("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000,CODECS=\"x\"\n"
                                    "a/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=3000000\n"
                                    "b/index.m3u8\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=9000000\n"
                                    "c/index.m3u8\n",
                                    base);
    ASSERT_TRUE(pick.ok());
    EXPECT_EQ(*pick, "https://h.example/vod/a/index.m3u8");
    // A stream line with no address after it offers nothing to pick.
    auto none = pick_master_variant("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", base);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full_text(), "no variant in playlist");
    // This is the form of an #EXTINF value: leading space is skipped and the number ends at the
    // comma, with the title ignored.
    EXPECT_EQ(parse_first_csv_number(" 2.002,title"), 2.002);
    EXPECT_EQ(parse_first_csv_number("x,"), std::nullopt);
}

// The real fetch: Debian's ffmpeg copies windows of a VOD served on 127.0.0.1.
class WindowFetch : public test::ServedVodSuite {
protected:
    Result<FetchedWindow> fetch(MediaSource media, double start, double end)
    {
        CutProgress progress = [this](double x) {
            // Progress may be reported from a runtime thread, so the list is guarded.
            std::lock_guard lock(mutex_);
            fractions_.push_back(x);
        };
        return test::run_result(rt_.executor(), fetch_window(tools_.path(), std::move(media), work_,
                                                             progress, start, end));
    }

    test::TempDir dir_;
    fs::path work_ = dir_ / "work.mkv";
    // A reference to a runtime the fixture doesn't own, unlike the ones the other tests build for
    // themselves.
    Runtime& rt_ = test::cut_runtime();
    std::mutex mutex_;
    std::vector<double> fractions_;
};

TEST_F(WindowFetch, MasterPicksTheBestVariantAndStartsAtASegment)
{
    auto got = fetch(HlsMedia{vod_->url("/master.m3u8")}, 5, 9);
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    // Segments here are 2 seconds long, so 5 to 9 is covered by 4 to 10: the window starts at 4
    // and the file lasts about 6 seconds.
    EXPECT_DOUBLE_EQ(got->window_start, 4);
    EXPECT_DOUBLE_EQ(got->muted_secs, 0);
    EXPECT_EQ(test::stream_types(work_), (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(test::media_length(work_), 6, 0.2);
    // The rewritten playlist is kept beside the work file while ffmpeg reads it, and has to be
    // gone afterwards.
    EXPECT_FALSE(fs::exists(dir_ / "work.mkv.m3u8"));
    ASSERT_FALSE(fractions_.empty());
    EXPECT_GT(fractions_.back(), 0.9);
    bool low = false;
    // The server's request list shows that nothing was fetched from the smaller variant, not
    // merely that the result looks right.
    for (const auto& r : vod_->server().requests())
        low = low || r.path.starts_with("/low/");
    EXPECT_FALSE(low);
}

TEST_F(WindowFetch, MutedFmp4AndEncryptedVariants)
{
    auto muted = fetch(HlsMedia{vod_->url("/v/muted.m3u8")}, 5, 9);
    ASSERT_TRUE(muted.ok()) << muted.error().full_text();
    EXPECT_NEAR(muted->muted_secs, 2, 0.01); // seg003 holds 6 to 8

    // A start at 6 falls on a segment edge, so the window is 6 to 10, 4 seconds. The checks follow
    // each fetch directly because all three write to the same work file.
    auto fmp4 = fetch(HlsMedia{vod_->url("/fmp4/index.m3u8")}, 6, 9);
    ASSERT_TRUE(fmp4.ok()) << fmp4.error().full_text();
    EXPECT_EQ(test::stream_types(work_), (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(test::media_length(work_), 4, 0.2);

    // The key is named relative to the playlist, and the window leaves out the segment the
    // key line came before.
    auto aes = fetch(HlsMedia{vod_->url("/aes/index.m3u8")}, 6, 9);
    ASSERT_TRUE(aes.ok()) << aes.error().full_text();
    EXPECT_NEAR(test::media_length(work_), 4, 0.2);
    // 4 seconds at 30 frames a second. Counting frames shows that the segments were really
    // decrypted and not just given the right length.
    EXPECT_EQ(test::frame_count(work_), 120);
}

TEST_F(WindowFetch, FailuresNameTheirCause)
{
    auto missing = fetch(HlsMedia{vod_->url("/nothing.m3u8")}, 0, 5);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().http_status(), 404);

    // The playlist does exist at that path, so the refusal comes from the scheme and not from a
    // missing file.
    auto local = fetch(HlsMedia{"file://" + (vod_->folder() / "v" / "index.m3u8").string()}, 0, 5);
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error().full_text(), "couldn't read the chunk list");

    // The broadcast lasts 20 seconds, and the message gives that length rather than the start that
    // was asked for.
    auto late = fetch(HlsMedia{vod_->url("/v/index.m3u8")}, 25, 30);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().full_text(),
              "plain: That start time is after the end of the broadcast (0:00:20).");
}

// A site's playlists naming addresses without quotes: made absolute, they are fetched from the
// web like quoted ones.
TEST_F(WindowFetch, UnquotedMapAndKeyAddressesAreFetched)
{
    for (const char* variant : {"fmp4", "aes"}) {
        std::string text = test::read_text(vod_->folder() / variant / "index.m3u8");
        for (auto at = text.find("URI=\""); at != std::string::npos; at = text.find("URI=\"")) {
            auto close = text.find('"', at + 5);
            // The closing quote goes first: erasing the opening one would move everything after it
            // and make close point one character too far. Once both are gone, this spot no longer
            // matches, so the search moves on to the next address and the loop ends.
            text.erase(close, 1);
            text.erase(at + 4, 1);
        }
        // Makes sure that no quoted attribute is left, or the fetch below would not be testing the
        // unquoted form.
        ASSERT_EQ(text.find('"'), std::string::npos) << text;
        test::write_text(vod_->folder() / variant / "unquoted.m3u8", text);
        auto got = fetch(HlsMedia{vod_->url("/" + std::string(variant) + "/unquoted.m3u8")}, 6, 9);
        ASSERT_TRUE(got.ok()) << variant << ": " << got.error().full_text();
        EXPECT_EQ(test::frame_count(work_), 120) << variant;
    }
}

// A pasted page's playlist naming a local video, in each form ffmpeg would read: refused before
// ffmpeg runs, so nothing of the file can reach a work file.
TEST_F(WindowFetch, PlaylistsNamingLocalFilesAreRefused)
{
    const std::string plain = test::read_text(vod_->folder() / "v" / "index.m3u8");
    // A real, readable video, so a fetch that got through would succeed and leave a work file. A
    // path that didn't exist would fail either way and prove nothing.
    const std::string video = vod_->source().string();
    const std::string local = "file://" + video;
    struct Case {
        std::string tag;
        std::string scheme;
    };
    for (const Case& c : std::vector<Case>{
             {"#EXT-X-MAP:URI=" + local, "file"},
             {"#EXT-X-MAP:URI=\"" + local + "\"", "file"},
             {"#EXT-X-MAP:BYTERANGE=1000@0 ,  URI=" + local, "file"},
             {"#EXT-X-KEY:METHOD=AES-128,URI=" + local, "file"},
             {"#EXT-X-KEY:METHOD=AES-128,URI=concat:" + video + "|" + video, "concat"},
             {"#EXT-X-MAP:URI=data:video/mp4;base64,AAAAGGZ0eXBpc29t", "data"},
             {"#EXTINF:2.000000,\r" + local, "file"},
         }) {
        std::string hostile = plain;
        // Put in front of the first segment, where a map or key line would apply to the whole
        // playlist.
        hostile.insert(hostile.find("#EXTINF"), c.tag + "\n");
        test::write_text(vod_->folder() / "hostile.m3u8", hostile);
        auto got = fetch(HlsMedia{vod_->url("/hostile.m3u8")}, 0, 5);
        ASSERT_FALSE(got.ok()) << c.tag;
        EXPECT_EQ(got.error().full_text(), refusal(c.scheme)) << c.tag;
        EXPECT_FALSE(fs::exists(work_)) << c.tag;
    }
    auto segment = fetch(HlsMedia{vod_->url("/bad.m3u8")}, 0, 5);
    ASSERT_FALSE(segment.ok());
    EXPECT_EQ(segment.error().full_text(), refusal("file"));
    EXPECT_FALSE(fs::exists(work_));
}

// A playlist that ffmpeg fetches by itself, never seen by the program (a rendition that the
// media playlist names), may name a local file: ffmpeg opens nothing but the web.
TEST_F(WindowFetch, FfmpegOpensNoLocalFileOfItsOwn)
{
    // Valid media as well, so that only the ban on local files can stop ffmpeg from playing it.
    const fs::path secret = dir_ / "secret.ts";
    ASSERT_TRUE(test::make_stream_media(secret, 0, 4, 48, "mpegts"));
    const std::string inner = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nfile://" +
                              secret.string() + "\n#EXT-X-ENDLIST\n";
    test::write_text(vod_->folder() / "inner.m3u8", inner);
    // The rendition's own address is on the web, so the rewrite lets it through. The file address
    // is one level down, in a playlist that only ffmpeg reads.
    const std::string rendition = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"n\",DEFAULT=YES,"
                                  "AUTOSELECT=YES,URI=\"" +
                                  vod_->url("/inner.m3u8") + "\"\n";
    std::string outer = test::read_text(vod_->folder() / "v" / "index.m3u8");
    outer.insert(outer.find("#EXTINF"), rendition);
    // Saved next to the original in v, so that its relative segment addresses still resolve.
    test::write_text(vod_->folder() / "v" / "renditions.m3u8", outer);
    auto got = fetch(HlsMedia{vod_->url("/v/renditions.m3u8")}, 0, 5);
    bool asked = false;
    // Shows that ffmpeg did get as far as the inner playlist. Without this, a failure for some
    // other reason would pass as a refusal.
    for (const auto& r : vod_->server().requests())
        asked = asked || r.path == "/inner.m3u8";
    ASSERT_TRUE(asked);
    ASSERT_FALSE(got.ok());
    // The prefix tells that ffmpeg itself failed, unlike the refusals that come before it is
    // started.
    EXPECT_TRUE(got.error().full_text().starts_with("ffmpeg: ")) << got.error().full_text();
    EXPECT_FALSE(fs::exists(work_));
}

TEST_F(WindowFetch, DirectMediaSeeksToTheKeyframeBeforeTheStart)
{
    std::string source = vod_->direct_url();
    // The same file serves as both sources, and the work file must still hold one picture and one
    // sound stream. With direct media there are no segments, so the window starts at a keyframe,
    // here at 4 for a start at 5.
    auto got = fetch(DirectMedia{source, source, "Agent/1"}, 5, 8);
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_DOUBLE_EQ(got->window_start, 4);
    EXPECT_EQ(test::stream_types(work_), (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(test::media_length(work_), 5, 0.2);
    bool agent = false;
    // The agent string has to arrive as a header on the server, as that is the only outside sign
    // that it was passed on to ffmpeg.
    for (const auto& r : vod_->direct_server().requests())
        agent = agent || r.header("User-Agent") == "Agent/1";
    EXPECT_TRUE(agent);
}

} // namespace
} // namespace kavre
