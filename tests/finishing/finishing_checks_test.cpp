// The finished video against its parts, as a demux of each part counts them apart from the copy:
// a copy that reports only what it wrote is held against every picture the parts hold; a file
// found at the video's name, against what the record says a finish made.
#include "finishing/finishing_checks.hpp"

#include "finishing/finishing_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavre::finishing_test {
namespace {

using ::testing::StartsWith;

// 4 s of 160x120 H.264 at 10 pictures a second, a keyframe each second, with mp2 sound: one
// part of 40 pictures.
void make_part(const fs::path& out)
{
    make_media(out, {"-f",      "lavfi",     "-i",   "testsrc=size=160x120:rate=10",
                     "-f",      "lavfi",     "-i",   "sine",
                     "-t",      "4",         "-c:v", "libx264",
                     "-preset", "ultrafast", "-g",   "10",
                     "-c:a",    "mp2",       "-f",   "mpegts"});
}

// Videos 4 s long beside 4 s of sound, of the part's codec and size, that don't hold the part's
// 40 pictures: pictures made one by one (their times are their own), or copied from the part with
// some dropped.
struct FewerPictures {
    fs::path held;           // one picture held for 4 s
    fs::path at_end;         // one picture at 3.96 s
    fs::path first_and_last; // the first and the last picture alone
    fs::path keys_alone;     // the part with its non-key pictures dropped: 4
    fs::path lossy_join;     // the part with two pictures dropped: 38
    fs::path smaller;        // another video of the same length and pictures, 64x48
};

FewerPictures make_fewer_pictures(const fs::path& folder, const fs::path& part)
{
    const auto beside_sound = [&folder](const char* name, std::vector<std::string> video) {
        const fs::path file = folder / name;
        video.insert(video.end(),
                     {"-f", "lavfi", "-i", "sine=duration=4", "-fps_mode", "passthrough", "-c:v",
                      "libx264", "-preset", "ultrafast", "-c:a", "aac", "-f", "mp4"});
        make_media(file, std::move(video));
        return file;
    };
    const auto copied = [&folder, &part](const char* name, const char* drop) {
        const fs::path file = folder / name;
        make_media(file, {"-i", part.string(), "-c", "copy", "-bsf:v", drop, "-f", "mp4"});
        return file;
    };
    FewerPictures made;
    made.held =
        beside_sound("held.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=1/4:duration=4"});
    made.at_end = beside_sound("at-end.mp4", {"-itsoffset", "3.96", "-f", "lavfi", "-i",
                                              "testsrc=size=160x120:rate=25:duration=0.04"});
    made.first_and_last = beside_sound(
        "first-and-last.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4,select='eq(n,0)+eq(n,39)'"});
    made.keys_alone = copied("keys-alone.mp4", "noise=drop=not(key)");
    made.lossy_join = copied("lossy-join.mp4", "noise=drop=eq(n\\,13)+eq(n\\,27)");
    made.smaller = folder / "smaller.mp4";
    make_media(made.smaller, {"-f",      "lavfi",     "-i",   "testsrc=size=64x48:rate=10",
                              "-f",      "lavfi",     "-i",   "sine",
                              "-t",      "4",         "-c:v", "libx264",
                              "-preset", "ultrafast", "-g",   "10",
                              "-c:a",    "mp2",       "-f",   "mp4"});
    return made;
}

// A copy that reports the pictures it wrote ("frame=" on ffmpeg's progress lines) passes no
// check by that number: the part's pictures and sound frames are counted apart from it. The
// stand-in remux writes a video that lacks pictures and honestly reports how many it wrote; and the
// real ffmpeg with
// "+discardcorrupt" over segments whose counters restart drops the last picture before every
// boundary (and reports what it kept); a filter drops sound frames. Each is refused, the parts
// stay and nothing is left at the video's name.
TEST_F(FinishingWithFakeFfmpeg, ACopyIsHeldAgainstThePartsPicturesNotItsOwnReport)
{
    const fs::path four_seconds = dir_ / "four.ts";
    make_part(four_seconds);
    const FewerPictures fewer = make_fewer_pictures(dir_.path(), four_seconds);
    const std::vector<fs::path> segments = make_segments(dir_ / "segments", 12, true);
    ASSERT_EQ(segments.size(), 12u);
    test::write_text(dir_ / "segmented.ts", joined_bytes(segments));

    // The run into the converting output writes `file` and reports `pictures`.
    const auto writes = [](const fs::path& file, int pictures) {
        return fmt::format("cp '{}' \"$last\"\necho frame={}\necho progress=end\nexit 0",
                           file.string(), pictures);
    };
    struct Case {
        std::string name;
        fs::path part;
        double recorded;
        std::string converting_run; // run in place of the remux into "$last"
        std::string why;
    };
    const Case cases[] = {
        {"one picture held for 4 s", four_seconds, 4.0, writes(fewer.held, 1),
         "the joined video holds 1 of the 40 pictures of its parts"},
        {"one picture at 3.96 s", four_seconds, 4.0, writes(fewer.at_end, 1),
         "the joined video holds 1 of the 40 pictures of its parts"},
        {"the first and the last picture alone", four_seconds, 4.0, writes(fewer.first_and_last, 2),
         "the joined video holds 2 of the 40 pictures of its parts"},
        {"non-key pictures dropped by a filter", four_seconds, 4.0,
         "for a do\n  shift\n"
         "  [ \"$a\" = -c ] && set -- \"$@\" -bsf:v 'noise=drop=not(key)'\n"
         "  set -- \"$@\" \"$a\"\ndone\nexec /usr/bin/ffmpeg \"$@\"",
         "the joined video holds 4 of the 40 pictures of its parts"},
        {"+discardcorrupt over restarted counters", dir_ / "segmented.ts", 12.0,
         "exec /usr/bin/ffmpeg -fflags +discardcorrupt \"$@\"",
         "the joined video holds 349 of the 360 pictures of its parts"},
    };
    // A copy that keeps every picture but drops sound frames: each of the part's AAC frames
    // after the 201st.
    const PacketCounts segmented = count_packets(dir_ / "segmented.ts");
    const Case sound_dropped{
        "sound frames dropped by a filter", dir_ / "segmented.ts", 12.0,
        "for a do\n  shift\n"
        "  [ \"$a\" = aac_adtstoasc ] && a='aac_adtstoasc,noise=drop=gt(n\\,200)'\n"
        "  set -- \"$@\" \"$a\"\ndone\nexec /usr/bin/ffmpeg \"$@\"",
        fmt::format("the joined video holds 201 of the {} sound frames of its parts",
                    segmented.sound)};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back(sound_dropped);
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::create_directories(dir_ / "Chan - Rec.parts");
        fs::copy_file(c.part, dir_ / "Chan - Rec.parts/part001.ts");
        request_.info.parts = {part(1, "Chan - Rec.parts/part001.ts", c.recorded)};
        use_script(kStandInOutput + fmt::format("case \"$name\" in *.converting.mp4)\n{}\n;; esac\n"
                                                "exec /usr/bin/ffmpeg \"$@\"\n",
                                                c.converting_run));
        const FinishOutcome out = finish();
        ASSERT_FALSE(out.status.ok());
        EXPECT_EQ(out.status.error().full_text(), c.why + ". The original parts are kept in \"" +
                                                      (dir_ / "Chan - Rec.parts").string() + "\"");
        EXPECT_THAT(*out.info.failure, StartsWith("The joined video came out with only "));
        EXPECT_FALSE(fs::exists(video_path_for(base_)));
        EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
    }
}

// A file at the video's name is the recording's video only when it is the one the record says a
// finish made: the part copied whole, there, is taken; one that doesn't hold every picture of the
// parts, or holds pictures of another size, stays as it is byte for byte, the parts stay and the
// card says to move it.
TEST_F(Finishing, AFileAtTheVideosNameMustHoldEveryPictureOfTheParts)
{
    const fs::path four_seconds = dir_ / "four.ts";
    make_part(four_seconds);
    const FewerPictures fewer = make_fewer_pictures(dir_.path(), four_seconds);
    const fs::path whole = dir_ / "whole.mp4";
    make_media(whole, {"-i", four_seconds.string(), "-c", "copy", "-f", "mp4"});
    // Segments whose counters restart, copied by hand with "+discardcorrupt": 349 of 360.
    const std::vector<fs::path> segments = make_segments(dir_ / "segments", 12, true);
    ASSERT_EQ(segments.size(), 12u);
    const fs::path segmented = dir_ / "segmented.ts";
    test::write_text(segmented, joined_bytes(segments));
    const fs::path discarded = dir_ / "discarded.mp4";
    make_media(discarded,
               {"-fflags", "+discardcorrupt", "-i", segmented.string(), "-c", "copy", "-f", "mp4"});
    struct Case {
        std::string name;
        fs::path file;
        bool kept_as_video;
        fs::path part;
        double recorded;
    };
    const Case cases[] = {
        {"one picture held for 4 s", fewer.held, false, four_seconds, 4.0},
        {"one picture at 3.96 s", fewer.at_end, false, four_seconds, 4.0},
        {"the first and the last picture alone", fewer.first_and_last, false, four_seconds, 4.0},
        {"the keyframes alone", fewer.keys_alone, false, four_seconds, 4.0},
        {"the user's own lossy join", fewer.lossy_join, false, four_seconds, 4.0},
        {"another 64x48 video of the same length", fewer.smaller, false, four_seconds, 4.0},
        {"+discardcorrupt over restarted counters", discarded, false, segmented, 12.0},
        {"the part copied whole", whole, true, four_seconds, 4.0},
    };
    request_.info.made = made_of(whole);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::create_directories(dir_ / "Chan - Rec.parts");
        fs::copy_file(c.part, dir_ / "Chan - Rec.parts/part001.ts");
        request_.info.parts = {part(1, "Chan - Rec.parts/part001.ts", c.recorded)};
        fs::remove(video_path_for(base_));
        fs::copy_file(c.file, video_path_for(base_));
        const std::string bytes = test::read_text(c.file);

        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), c.kept_as_video)
            << (out.status ? "" : out.status.error().full_text());
        EXPECT_TRUE(test::read_text(video_path_for(base_)) == bytes); // byte for byte
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
        if (c.kept_as_video) {
            EXPECT_EQ(out.info.files.video, "Chan - Rec.mp4");
        } else {
            EXPECT_EQ(out.info.failure, kNotTheVideoMade);
            EXPECT_EQ(out.info.files.video, "");
            EXPECT_FALSE(out.info.duration_secs);
        }
    }
}

// Another video of the same size, length, pictures and sound as the recording (another source,
// one picture of the recording at 25 a second, another test pattern, the recording's own video
// re-encoded) stays as it is with the parts, and the card says it isn't this recording's; the
// recording's own video, left by a finish a kill stopped, is taken.
TEST_F(Finishing, AFileAtTheVideosNameIsTakenOnlyWhenItIsTheRecordingsOwn)
{
    // Three 10-s parts of 640x360 at 25 pictures a second with AAC sound: 750 pictures.
    const fs::path segments = dir_ / "segments";
    fs::create_directories(segments);
    make_media(segments / "p%d.ts", {"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=s=640x360:r=25:d=30",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=d=30",
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-g",
                                     "25",
                                     "-c:a",
                                     "aac",
                                     "-f",
                                     "segment",
                                     "-segment_time",
                                     "10",
                                     "-segment_format",
                                     "mpegts"});
    for (std::uint32_t i = 1; i <= 3; ++i)
        add_part_bytes(i, test::read_text(segments / fmt::format("p{}.ts", i - 1)), 10.0);
    const FinishOutcome made = finish();
    ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
    request_.info = made.info;
    const fs::path own = dir_ / "own.mp4";
    fs::rename(video_path_for(base_), own);
    fs::remove(path_with_suffix(base_, ".jpg"));

    // Other videos of the same size and length, with as many pictures and more sound.
    const auto other = [this](const char* name, std::vector<std::string> pictures) {
        const fs::path file = dir_ / name;
        pictures.insert(pictures.end(),
                        {"-f", "lavfi", "-i", "sine=d=31", "-t", "30", "-c:v", "libx264", "-preset",
                         "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4"});
        make_media(file, std::move(pictures));
        return file;
    };
    make_media(dir_ / "one.png", {"-i", own.string(), "-frames:v", "1"});
    const fs::path reencoded = dir_ / "reencoded.mp4";
    make_media(reencoded, {"-i", own.string(), "-c:v", "libx264", "-preset", "ultrafast", "-crf",
                           "51", "-c:a", "copy", "-f", "mp4"});
    struct Case {
        std::string name;
        fs::path file;
        bool kept_as_video;
    };
    const Case cases[] = {
        {"another source", other("source.mp4", {"-f", "lavfi", "-i", "testsrc=s=640x360:r=25"}),
         false},
        {"one picture of the recording at 25 a second",
         other("still.mp4", {"-loop", "1", "-framerate", "25", "-i", (dir_ / "one.png").string()}),
         false},
        {"another test pattern",
         other("bars.mp4", {"-f", "lavfi", "-i", "smptebars=s=640x360:r=25"}), false},
        {"the recording's own video re-encoded", reencoded, false},
        {"the recording's own video", own, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(video_path_for(base_));
        fs::copy_file(c.file, video_path_for(base_));
        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), c.kept_as_video)
            << (out.status ? "" : out.status.error().full_text());
        EXPECT_TRUE(test::read_text(video_path_for(base_)) == test::read_text(c.file));
        for (const auto& p : request_.info.parts)
            EXPECT_TRUE(fs::exists(dir_ / p.file));
        EXPECT_EQ(out.info.failure,
                  c.kept_as_video ? std::nullopt : std::optional<std::string>(kNotTheVideoMade));
        EXPECT_FALSE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts.head.mp4"));
    }
}

// With ffprobe missing or failing the parts can't be counted, and the video the record says a
// finish made needs no count: it is taken. Another file there stays as it is with the parts.
TEST_F(Finishing, AVideoAtItsNameTheRecordKnowsNeedsNoCount)
{
    const fs::path four_seconds = dir_ / "four.ts";
    make_part(four_seconds);
    const fs::path whole = dir_ / "whole.mp4";
    make_media(whole, {"-i", four_seconds.string(), "-c", "copy", "-f", "mp4"});
    const fs::path shorter = dir_ / "shorter.mp4";
    make_media(shorter, {"-i", four_seconds.string(), "-t", "2", "-c", "copy", "-f", "mp4"});
    const fs::path failing = dir_ / "failing-ffprobe";
    test::write_text(failing, "#!/bin/sh\necho 'Input/output error' >&2\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    for (const fs::path& ffprobe : {dir_ / "missing-ffprobe", failing}) {
        for (const fs::path& at_name : {whole, shorter}) {
            SCOPED_TRACE(ffprobe.string() + ", " + at_name.string());
            test::ScopedEnv tool{"KAVRE_FFPROBE", ffprobe.string()};
            fs::remove_all(dir_ / "Chan - Rec.parts");
            fs::create_directories(dir_ / "Chan - Rec.parts");
            fs::copy_file(four_seconds, dir_ / "Chan - Rec.parts/part001.ts");
            request_.info.parts = {part(1, "Chan - Rec.parts/part001.ts", 4.0)};
            request_.info.made = made_of(whole);
            fs::remove(video_path_for(base_));
            fs::copy_file(at_name, video_path_for(base_));

            const FinishOutcome out = finish();
            EXPECT_EQ(out.status.ok(), at_name == whole);
            if (at_name != whole) {
                EXPECT_EQ(out.info.failure, kNotTheVideoMade);
            }
            EXPECT_TRUE(test::read_text(video_path_for(base_)) == test::read_text(at_name));
            EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
        }
    }
}

// A capture that joined a stream between two keyframes starts its part with pictures that no
// player can show; a copy leaves them out, and so does the count the video is held against.
TEST_F(Finishing, APartThatBeginsBetweenKeyframesFinishes)
{
    const std::vector<fs::path> segments = make_segments(dir_ / "segments", 6, true);
    ASSERT_EQ(segments.size(), 6u);
    const std::string first = test::read_text(segments[0]);
    // Half a segment in, on a packet's boundary: the part starts inside a group of pictures.
    std::string bytes = first.substr(first.size() / 2 / 188 * 188);
    for (std::size_t i = 1; i < segments.size(); ++i)
        bytes += test::read_text(segments[i]);
    fs::create_directories(dir_ / "Chan - Rec.parts");
    test::write_text(dir_ / "Chan - Rec.parts/part001.ts", bytes);
    request_.info.parts = {part(1, "Chan - Rec.parts/part001.ts", 5.5)};
    const PacketCounts in = count_packets(dir_ / "Chan - Rec.parts/part001.ts");

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    const PacketCounts finished = count_packets(video_path_for(base_));
    // Every picture from the first keyframe on: the five whole segments' 150 and none before.
    EXPECT_EQ(finished.pictures, 150u);
    EXPECT_GT(in.pictures, finished.pictures);
}

} // namespace
} // namespace kavre::finishing_test
