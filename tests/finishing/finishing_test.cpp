#include "finishing/finishing.hpp"

#include "finishing/finishing_checks.hpp"
#include "finishing/finishing_fixture.hpp"
#include "finishing/finishing_runs.hpp"

#include "app/process.hpp"
#include "library/library_files.hpp"
#include "library/names.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/ffmpeg_args.hpp"
#include "tools/mp4_boxes.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace kavre::finishing_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FinishTexts, SizesAndLengths)
{
    struct SizeCase {
        std::uint64_t bytes;
        std::string_view text;
    };
    for (const SizeCase c : std::initializer_list<SizeCase>{{0, "0 MB"},
                                                            {499'999, "0 MB"},
                                                            {500'000, "1 MB"},
                                                            {999'999'999, "1000 MB"},
                                                            {1'000'000'000, "1.0 GB"},
                                                            {2'345'678'901, "2.3 GB"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(finish_size_text(c.bytes), c.text);
    }
    struct LengthCase {
        double secs;
        std::string_view text;
    };
    for (const LengthCase c : std::initializer_list<LengthCase>{{3725.4, "62:05"},
                                                                {59.5, "1:00"},
                                                                {0.4, "0:00"},
                                                                {-3, "0:00"},
                                                                {NAN, "0:00"},
                                                                {600, "10:00"}}) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(finish_length_text(c.secs), c.text);
    }
}

// What a video must show: a length, the recorded length within 3% or 10 s, and pictures (unless
// the parts hold none): every picture a demux of the parts counted, by the count in the video's
// index, of the parts' codec and size, wherever the sound ends; then every sound frame. Without
// parts, a video is judged by itself: pictures that run as long as the recording.
TEST(FinishedVideo, StandsInForItsPartsOnlyWithItsPicturesAndSound)
{
    const PictureFormat small{"mpeg2video", 160, 120};
    const auto parts = [&small](std::uint64_t pictures, std::uint64_t sound = 0) {
        return std::optional<PartsHold>(PartsHold{pictures, true, sound, small});
    };
    const std::optional<PartsHold> sound_alone = PartsHold{0, true, 0, std::nullopt};
    const std::optional<PartsHold> none = std::nullopt;
    struct Case {
        const char* name;
        std::optional<double> length;
        bool has_video;
        std::optional<double> pictures;
        double recorded;
        std::optional<PartsHold> parts;
        const char* why; // empty: it passes
        std::optional<std::uint64_t> count = std::nullopt;
        std::optional<PictureFormat> format = PictureFormat{"mpeg2video", 160, 120};
        std::optional<std::uint64_t> sound = std::nullopt;
    };
    const Case cases[] = {
        {"judged by itself: pictures and sound", 120.0, true, 119.5, 120.0, none, ""},
        {"judged by itself: a short one ending a little early", 4.0, true, 2.5, 4.0, none, ""},
        {"judged by itself: three hours within 3%", 10800.0, true, 10480.0, 10800.0, none, ""},
        {"judged by itself: recorded seconds unknown", 4.0, true, 3.9, 0.0, none, ""},
        {"judged by itself: sound alone", 4.0, false, std::nullopt, 4.0, none, ""},
        {"sound alone from parts of sound alone", 4.0, false, std::nullopt, 4.0, sound_alone, ""},
        {"no length", std::nullopt, true, 4.0, 4.0, parts(40),
         "couldn't read the length of the joined video"},
        {"a cover picture or none", 4.0, false, std::nullopt, 4.0, parts(40),
         "the joined video has no video stream"},
        {"shorter than recorded", 2.0, true, 2.0, 100.0, parts(20),
         "the joined video is shorter than what was recorded (0:02 of 1:40)", 20},
        {"judged by itself: pictures without their length", 4.0, true, std::nullopt, 4.0, none,
         "couldn't read the length of the joined video's pictures"},
        {"judged by itself: pictures shorter than recorded", 200.0, true, 150.0, 200.0, none,
         "the joined video's pictures are shorter than what was recorded (2:30 of 3:20)"},
        {"every picture of the parts", 4.0, true, 4.0, 4.0, parts(40), "", 40},
        {"more pictures than counted", 4.0, true, 4.0, 4.0, parts(40), "", 41},
        {"sound 3 s past the pictures", 63.0, true, 60.0, 63.0, parts(1800), "", 1800},
        {"sound 3 s past the pictures, recorded unknown", 63.0, true, 60.0, 0.0, parts(1800), "",
         1800},
        {"pictures ending with the parts' pictures, long before the recording's end", 300.0, true,
         200.0, 300.0, parts(6000), "", 6000},
        {"one picture held for 4 s", 4.0, true, 4.0, 4.0, parts(40),
         "the joined video holds 1 of the 40 pictures of its parts", 1},
        {"the first and the last picture alone, recorded unknown", 4.0, true, 4.0, 0.0, parts(40),
         "the joined video holds 2 of the 40 pictures of its parts", 2},
        {"one picture missing", 600.0, true, 600.0, 600.0, parts(18000),
         "the joined video holds 17999 of the 18000 pictures of its parts", 17999},
        {"pictures the index doesn't count", 4.0, true, 4.0, 4.0, parts(40),
         "couldn't count the joined video's pictures"},
        {"another video of the same length and pictures, smaller", 4.0, true, 4.0, 4.0, parts(40),
         "the joined video's pictures are mpeg2video 64x48 where the parts' are mpeg2video "
         "160x120",
         40, PictureFormat{"mpeg2video", 64, 48}},
        {"another codec", 4.0, true, 4.0, 4.0, parts(40),
         "the joined video's pictures are h264 160x120 where the parts' are mpeg2video 160x120", 40,
         PictureFormat{"h264", 160, 120}},
        {"a size neither tells", 4.0, true, 4.0, 4.0, parts(40), "", 40,
         PictureFormat{"mpeg2video", 0, 0}},
        {"a codec the video's index doesn't name", 4.0, true, 4.0, 4.0, parts(40), "", 40,
         PictureFormat{"", 160, 120}},
        {"every sound frame", 4.0, true, 4.0, 4.0, parts(40, 172), "", 40, small, 172},
        {"one sound frame missing", 4.0, true, 4.0, 4.0, parts(40, 172),
         "the joined video holds 171 of the 172 sound frames of its parts", 40, small, 171},
        {"sound frames the index doesn't count", 4.0, true, 4.0, 4.0, parts(40, 172),
         "couldn't count the joined video's sound frames", 40},
        {"sound alone, a frame missing", 4.0, false, std::nullopt, 4.0,
         PartsHold{0, true, 172, std::nullopt},
         "the joined video holds 171 of the 172 sound frames of its parts", std::nullopt,
         std::nullopt, 171},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoCheck check;
        check.length_secs = c.length;
        check.has_video = c.has_video;
        check.video_end_secs = c.pictures;
        check.picture_count = c.count;
        check.sound_count = c.sound;
        if (c.has_video)
            check.picture_format = c.format;
        const auto failure = judge_finished_video(check, c.recorded, c.parts);
        EXPECT_EQ(failure ? failure->why : "", c.why);
        EXPECT_EQ(failure && failure->plain.empty(), false);
    }
    VideoCheck cut;
    cut.length_secs = 4.0;
    cut.has_video = true;
    cut.video_end_secs = 4.0;
    cut.picture_count = 40;
    cut.picture_format = small;
    cut.cut_short = true;
    const auto failure = judge_finished_video(cut, 4.0, parts(40));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->why, "the joined video stops short of its end");
}

TEST(FinishSpace, TwoOrMorePartsNeedRoomForTheirCleanCopies)
{
    EXPECT_EQ(finish_space_needed(0, 0), 100'000'000u);
    EXPECT_EQ(finish_space_needed(5'000, 1), 100'005'000u);
    EXPECT_EQ(finish_space_needed(5'000, 2), 100'010'000u);
    EXPECT_EQ(finish_space_needed(3'000'000'000, 7), 6'100'000'000u);
}

TEST(CountChatMessages, CountsMessageLinesOnTheBytes)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"messages among other lines",
         "{\"type\":\"header\"}\n{\"type\":\"msg\",\"text\":\"hi\"}\n"
         "{\"type\":\"event\"}\n{\"type\":\"msg\",\"text\":\"yo\"}\n",
         2},
        {"white space breaks the prefix", "{ \"type\":\"msg\"}\n {\"type\":\"msg\"}\n", 0},
        {"the prefix alone counts, a shorter line doesn't", "{\"type\":\"msg\"\n{\"type\":\"ms\n",
         1},
        {"carriage returns and no final line feed", "{\"type\":\"msg\"}\r\n{\"type\":\"msg\"}", 2},
        {"invalid UTF-8 and a cut inside a character",
         "{\"type\":\"msg\",\"text\":\"\xff\"}\n{\"type\":\"msg\",\"text\":\"caf\xC3", 2},
        {"empty", "", 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(dir / "chat.jsonl", c.text);
        EXPECT_EQ(count_chat_messages(dir / "chat.jsonl"), c.count);
    }
    EXPECT_EQ(count_chat_messages(dir / "missing.jsonl"), 0u);
}

TEST(CountChatMessages, LinesAcrossReadBlocks)
{
    // Message lines of every length, so line starts and prefixes fall on every block boundary.
    std::string text;
    std::uint64_t expected = 0;
    for (int i = 0; text.size() < 1'200'000; ++i) {
        if (i % 3 == 0) {
            text += "{\"type\":\"msg\",\"text\":\"" + std::string(i % 97, 'x') + "\"}\n";
            ++expected;
        } else {
            text += "{\"type\":\"event\"," + std::string(i % 13, ' ') + "}\n";
        }
    }
    TempDir dir;
    test::write_text(dir / "chat.jsonl", text);
    EXPECT_EQ(count_chat_messages(dir / "chat.jsonl"), expected);
}

TEST_F(Finishing, OnePartIsRemuxedStraightIntoTheVideo)
{
    add_part(1, 0);
    test::write_text(chat_path_for(base_), "{\"type\":\"msg\",\"a\":1}\n{\"type\":\"event\"}\n");

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    const RecordingInfo& info = out.info;
    ASSERT_TRUE(info.duration_secs);
    EXPECT_NEAR(*info.duration_secs, 2.0, 0.2);
    EXPECT_EQ(info.size_bytes, fs::file_size(video_path_for(base_)));
    EXPECT_EQ(info.files.video, "Chan - Rec.mp4");
    EXPECT_EQ(info.files.chat, "Chan - Rec.chat.jsonl");
    EXPECT_EQ(info.chat_messages, 1u);
    EXPECT_EQ(info.files.thumbnail, "Chan - Rec.jpg");
    EXPECT_FALSE(has_tag(info, kTagNeedsSpace));
    EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.chat.jsonl", "Chan - Rec.jpg",
                                                "Chan - Rec.mp4", "Chan - Rec.parts/part001.ts"));
    const auto seen = fractions();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](double f) { return f >= 0 && f <= 1; }));
    EXPECT_GT(seen.back(), 0.9);
}

TEST_F(Finishing, SeveralPartsAreCleanedAndJoinedInOrder)
{
    add_part(2, 1);
    add_part(1, 0);
    // A part the record lost, found in the work folder by its number.
    fs::copy_file(media_->path() / "part2.ts", dir_ / "Chan - Rec.parts/part003.ts");
    request_.info.tags = {"rescued"};

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    ASSERT_TRUE(out.info.duration_secs);
    EXPECT_NEAR(*out.info.duration_secs, 6.0, 0.4);
    EXPECT_EQ(out.info.tags, std::vector<std::string>{"rescued"});
    // Clean copies and the list are gone; the parts stay for the caller to remove.
    EXPECT_THAT(files(), ::testing::ElementsAre(
                             "Chan - Rec.jpg", "Chan - Rec.mp4", "Chan - Rec.parts/part001.ts",
                             "Chan - Rec.parts/part002.ts", "Chan - Rec.parts/part003.ts"));
    // Cleaning reports below 0.8, the join above it.
    const auto seen = fractions();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](double f) { return f >= 0 && f <= 1; }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double f) { return f < 0.8; }));
    EXPECT_GT(seen.back(), 0.8);
}

TEST_F(Finishing, TruncatedPartStillFinishes)
{
    add_part(1, 0);
    add_part(2, 1);
    const fs::path second = dir_ / "Chan - Rec.parts/part002.ts";
    fs::resize_file(second, fs::file_size(second) / 2 + 77); // cut inside a packet

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    ASSERT_TRUE(out.info.duration_secs);
    EXPECT_GT(*out.info.duration_secs, 2.5);
    EXPECT_LT(*out.info.duration_secs, 3.9);
}

// Parts that hold nothing a copy can carry (bytes of no media, program tables alone) make no
// video: the finish fails, the parts stay as they are, and the record says why of each.
TEST_F(Finishing, PartsThatHoldNothingFailAndLeaveOnlyTheParts)
{
    fs::create_directories(dir_ / "Chan - Rec.parts");
    test::write_text(dir_ / "Chan - Rec.parts/part001.ts", std::string(4096, 'z'));
    test::write_text(dir_ / "Chan - Rec.parts/part002.ts",
                     test::read_text(media_->path() / "part0.ts").substr(0, 376));
    request_.info.parts.push_back(part(1, "Chan - Rec.parts/part001.ts"));
    request_.info.parts.push_back(part(2, "Chan - Rec.parts/part002.ts"));

    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(),
              "no recorded part holds a picture or a sound that can be played");
    EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.parts/part001.ts",
                                                "Chan - Rec.parts/part002.ts"));
    // Nothing changed in the record but the plain reason and what each part holds.
    RecordingInfo expected = request_.info;
    expected.failure = "None of the recorded parts holds a picture or a sound that can be played.";
    expected.parts[0].left_out = "it holds no media that can be read";
    expected.parts[1].left_out = "it holds no media that can be read";
    EXPECT_EQ(out.info, expected);
}

// A video that falls short goes: while the parts are kept, nothing stands at the video's name
// to be taken for the recording's video, and the record keeps no length of it.
TEST_F(Finishing, VideoShorterThanRecordedFailsAndLeavesOnlyTheParts)
{
    add_part(1, 0, 100.0); // two seconds of video said to be 100
    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(),
              "the joined video is shorter than what was recorded (0:02 of 1:40). The original "
              "parts are kept in \"" +
                  (dir_ / "Chan - Rec.parts").string() + "\"");
    EXPECT_EQ(out.info.failure, "The joined video is only 0:02 long of the 1:40 recorded.");
    EXPECT_FALSE(out.info.duration_secs);
    EXPECT_FALSE(out.info.size_bytes);
    // No picture is left of a thumbnail begun beside the probe either.
    EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.parts/part001.ts"));
}

// Parts of sound alone (a radio stream) make a video of sound alone: that is what was recorded.
TEST_F(Finishing, PartsOfSoundAloneFinishWithoutPictures)
{
    fs::create_directories(dir_ / "Chan - Rec.parts");
    const std::string file = part_file_for("Chan - Rec", 1);
    auto made =
        test::ffmpeg_kept(dir_ / "Chan - Rec.parts",
                          {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine",
                           "-t", "2", "-c:a", "mp2", "-f", "mpegts", (dir_ / file).string()},
                          std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success());
    request_.info.parts.push_back(part(1, file, 2.0));

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    ASSERT_TRUE(out.info.duration_secs);
    EXPECT_NEAR(*out.info.duration_secs, 2.0, 0.2);
    EXPECT_EQ(out.info.files.video, "Chan - Rec.mp4");
    EXPECT_FALSE(out.info.failure);
    EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
}

// One frame of `video` by ffmpeg run by hand, as a thumbnail at `seek`.
std::string picture_at(const fs::path& video, const std::string& seek, const fs::path& picture)
{
    auto made = run_output_blocking(
        Command(test::debian_tool("ffmpeg"),
                {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", seek, "-i",
                 "file:" + video.string(), "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
                 "-update", "1", "file:" + picture.string()}),
        std::chrono::seconds(60));
    EXPECT_TRUE(made && made->status.success());
    return test::read_text(picture);
}

// The thumbnail is the frame at a tenth of the probed length, whatever the recorded seconds
// say (the same seek, another one, none).
TEST_F(Finishing, ThumbnailSeeksByTheProbedLength)
{
    const fs::path long_part = dir_ / "long.ts";
    auto made = test::ffmpeg_kept(dir_.path(),
                                  {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10", "-t", "24", "-c:v", "mpeg2video",
                                   "-f", "mpegts", long_part.string()},
                                  std::chrono::seconds(60));
    ASSERT_TRUE(made && made->status.success());
    // No recorded seconds (a seek of 0), then ones that seek elsewhere, then the probed length.
    std::vector<double> recorded{0.0, 30.0};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        fs::remove(dir_ / "Chan - Rec.jpg");
        request_.info.parts = {part(1, part_file_for("Chan - Rec", 1), recorded[i])};
        fs::create_directories(dir_ / "Chan - Rec.parts");
        fs::copy_file(long_part, dir_ / request_.info.parts[0].file);

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        ASSERT_TRUE(out.info.duration_secs);
        const std::string seek = thumbnail_seek_text(*out.info.duration_secs);
        ASSERT_THAT(seek, ::testing::StartsWith("2.4"));
        if (i == 0)
            recorded.push_back(*out.info.duration_secs);
        EXPECT_EQ(out.info.files.thumbnail, "Chan - Rec.jpg");
        const std::string by_hand = picture_at(video_path_for(base_), seek, dir_ / "hand.jpg");
        EXPECT_EQ(test::read_text(dir_ / "Chan - Rec.jpg"), by_hand);
        EXPECT_NE(picture_at(video_path_for(base_), "0.00", dir_ / "start.jpg"), by_hand);
        fs::remove(dir_ / "hand.jpg");
        fs::remove(dir_ / "start.jpg");
        EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.jpg", "Chan - Rec.mp4",
                                                    "Chan - Rec.parts/part001.ts", "long.ts"));
    }
}

TEST_F(Finishing, ExistingVideoWithoutPartsIsOnlyExamined)
{
    add_part(1, 0);
    ASSERT_TRUE(finish().status.ok());
    fs::remove_all(dir_ / "Chan - Rec.parts");
    fs::remove(dir_ / "Chan - Rec.jpg");
    struct stat before {};
    ASSERT_EQ(::stat(video_path_for(base_).c_str(), &before), 0);
    request_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(0); };

    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    struct stat after {};
    ASSERT_EQ(::stat(video_path_for(base_).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // not remade
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(out.info.files.thumbnail, "Chan - Rec.jpg");
    EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.jpg"));
}

TEST_F(Finishing, NothingRecorded)
{
    auto out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(), "no video was recorded");

    request_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(99'999'999); };
    out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().full_text(),
                StartsWith("There isn't enough free disk space to turn it into an MP4 (needs "
                           "about 100 MB, 100 MB free)."));
    EXPECT_TRUE(has_tag(out.info, kTagNeedsSpace));
}

TEST_F(Finishing, SpaceCheckAsksForTwiceThePartsWithSeveralParts)
{
    add_part(1, 0);
    add_part(2, 1);
    const std::uint64_t bytes = fs::file_size(dir_ / "Chan - Rec.parts/part001.ts") +
                                fs::file_size(dir_ / "Chan - Rec.parts/part002.ts");
    const std::uint64_t needed = 2 * bytes + 100'000'000;
    request_.info.tags = {"rescued", "needs_space"};

    request_.free_space = [needed](const fs::path&) {
        return std::optional<std::uint64_t>(needed - 1);
    };
    auto out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(),
              "There isn't enough free disk space to turn it into an MP4 (needs about " +
                  finish_size_text(needed) + ", " + finish_size_text(needed - 1) +
                  " free). Everything recorded is safe. Free up some space, then choose Try "
                  "again.");
    EXPECT_EQ(out.info.tags, (std::vector<std::string>{"rescued", "needs_space"}));
    EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.parts/part001.ts",
                                                "Chan - Rec.parts/part002.ts"));

    request_.free_space = [needed](const fs::path&) {
        return std::optional<std::uint64_t>(needed);
    };
    out = finish();
    EXPECT_TRUE(out.status.ok()) << out.status.error().full_text();
}

// ffmpeg filling the disk takes the same road as the space check: "needs_space", the parts kept,
// no clean copy left to crowd the disk.
TEST_F(Finishing, RunningOutOfSpaceMidwayTakesTheSpaceRoad)
{
    // Mounted for the whole process (the blocking pool's threads must see it), and unmounted
    // at the end of the test.
    const fs::path volume = dir_ / "small";
    fs::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "can't mount a tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};

    // Parts that fill most of the volume; the check is told there is room.
    base_ = volume / "Rec";
    request_.place.base = base_;
    request_.video = video_path_for(base_);
    fs::create_directories(volume / "Rec.parts");
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const std::string file = part_file_for("Rec", i);
        fs::copy_file(media_->path() / ("part" + std::to_string(i - 1) + ".ts"), volume / file);
        request_.info.parts.push_back(part(i, file));
    }
    request_.free_space = [](const fs::path&) {
        return std::optional<std::uint64_t>(1'000'000'000'000);
    };

    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().full_text(),
                StartsWith("There isn't enough free disk space to turn it into an MP4"));
    EXPECT_TRUE(has_tag(out.info, kTagNeedsSpace));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(volume))
        if (!e.is_directory())
            left.push_back(fs::relative(e.path(), volume).string());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ::testing::ElementsAre("Rec.parts/part001.ts", "Rec.parts/part002.ts",
                                             "Rec.parts/part003.ts"));
}

// A part whose one-second segments restart their continuity counters loses no picture at any
// boundary, nor one whose counters run on; on the road of one part and on the road of clean
// copies joined.
TEST_F(Finishing, EveryPictureAndSoundFrameOfSegmentedPartsReachesTheVideo)
{
    for (const bool restarted : {true, false}) {
        const std::vector<fs::path> segments =
            make_segments(dir_ / (restarted ? "restarted" : "continuous"), 12, restarted);
        ASSERT_EQ(segments.size(), 12u);
        for (const std::size_t parts : {1u, 2u}) {
            SCOPED_TRACE(fmt::format("{} counters, {} part(s)",
                                     restarted ? "restarted" : "continuous", parts));
            fs::remove_all(dir_ / "Chan - Rec.parts");
            fs::remove(video_path_for(base_));
            request_.info.parts.clear();
            fs::create_directories(dir_ / "Chan - Rec.parts");
            PacketCounts in;
            const std::size_t per_part = segments.size() / parts;
            for (std::size_t i = 0; i < parts; ++i) {
                const std::string file =
                    part_file_for("Chan - Rec", static_cast<std::uint32_t>(i + 1));
                test::write_text(dir_ / file,
                                 joined_bytes({segments.begin() + i * per_part,
                                               segments.begin() + (i + 1) * per_part}));
                const PacketCounts part_counts = count_packets(dir_ / file);
                in.pictures += part_counts.pictures;
                in.sound += part_counts.sound;
                request_.info.parts.push_back(part(static_cast<std::uint32_t>(i + 1), file,
                                                   12.0 / static_cast<double>(parts)));
            }
            ASSERT_EQ(in.pictures, 360u);

            const FinishOutcome out = finish();
            ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
            const PacketCounts finished = count_packets(video_path_for(base_));
            EXPECT_EQ(finished.pictures, in.pictures);
            EXPECT_EQ(finished.sound, in.sound);
        }
    }
}

// A source whose sound runs 3 s past its pictures: the video holds every picture the parts hold,
// and finishes, on one part and on two.
TEST_F(Finishing, SoundRunningPastThePicturesFinishes)
{
    for (const int parts : {1, 2}) {
        SCOPED_TRACE(parts);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        request_.info.parts.clear();
        fs::create_directories(dir_ / "Chan - Rec.parts");
        const double pictures = 60.0 / parts;
        const double sound = 63.0 / parts;
        for (int i = 1; i <= parts; ++i) {
            const std::string file = part_file_for("Chan - Rec", static_cast<std::uint32_t>(i));
            make_media(dir_ / file,
                       {"-f", "lavfi", "-i",
                        fmt::format("testsrc=size=160x120:rate=10:duration={}", pictures), "-f",
                        "lavfi", "-i", fmt::format("sine=duration={}", sound), "-c:v", "mpeg2video",
                        "-c:a", "mp2", "-f", "mpegts"});
            request_.info.parts.push_back(part(static_cast<std::uint32_t>(i), file, sound));
        }

        const FinishOutcome out = finish();
        ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
        EXPECT_EQ(count_packets(video_path_for(base_)).pictures, 600u);
    }
}

TEST_F(FinishingWithFakeFfmpeg, ErrorLinesThenExitOneShowsTheLastKeptLine)
{
    add_part(1, 0);
    // The output named last on the command line is written, then ffmpeg fails.
    use_script(kStandInOutput +
               ": > \"$last\"\n"
               "echo out_time_us=N/A\necho out_time_us=1000000\n"
               "i=1; while [ $i -le 100 ]; do echo \"error line $i\" >&2; i=$((i+1)); done\n"
               "exit 1\n");
    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(), "ffmpeg couldn't join the parts: error line 100");
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
    // The start, then one report from ffmpeg ("N/A" ignored): half of the part's copy, which
    // fills half of its bar (the count beside it the other half, 0.75 when the count ended
    // first), each repeated at most by the beat (the start too, while a busy machine starts
    // ffmpeg).
    const auto seen = fractions();
    const auto report = std::find_if(seen.begin(), seen.end(), [](double f) { return f > 0; });
    ASSERT_NE(report, seen.end()) << ::testing::PrintToString(seen);
    EXPECT_NE(report, seen.begin());
    EXPECT_TRUE(std::all_of(seen.begin(), report, [](double f) { return f == 0.0; }))
        << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    // Past the cut's share of the bar (the parts read for changes of format).
    const auto past_cut = [](double f) { return kCutShare + (1 - kCutShare) * f; };
    EXPECT_TRUE(std::abs(seen.back() - past_cut(0.25)) < 1e-9 ||
                std::abs(seen.back() - past_cut(0.75)) < 1e-9)
        << ::testing::PrintToString(seen);
}

TEST_F(FinishingWithFakeFfmpeg, ExitOneWithoutAWordIsAnUnknownError)
{
    add_part(1, 0);
    add_part(2, 1);
    use_script("exit 1\n");
    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(), "ffmpeg couldn't join the parts: unknown error");
}

// A run that another program ended (a signal, or ffmpeg's quiet exit 255 after SIGINT or SIGTERM)
// runs once more; a quiet refusal doesn't. Each run leaves a line in runs.txt.
TEST_F(FinishingWithFakeFfmpeg, ARunStoppedFromOutsideRunsOnceMore)
{
    struct Case {
        const char* first_run;
        bool finishes;
        int runs;
    };
    const Case cases[] = {
        {"kill -TERM $$", true, 2}, {"kill -KILL $$", true, 2},
        {"exit 255", true, 2},      {"echo 'received a bad packet' >&2; exit 255", false, 1},
        {"exit 1", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_run);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::remove(video_path_for(base_));
        fs::remove(dir_ / "runs.txt");
        request_.info.parts.clear();
        add_part(1, 0);
        const std::string runs = (dir_ / "runs.txt").string();
        use_script(fmt::format("echo run >> '{}'\n"
                               "[ \"$(wc -l < '{}')\" -gt 1 ] && exec /usr/bin/ffmpeg \"$@\"\n"
                               "{}\n",
                               runs, runs, c.first_run));
        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), c.finishes)
            << (out.status ? "" : out.status.error().full_text());
        EXPECT_EQ(fs::exists(video_path_for(base_)), c.finishes);
        const std::string ran = test::read_text(dir_ / "runs.txt");
        // A finished recording's thumbnail is one more run.
        EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), c.runs + (c.finishes ? 1 : 0));
    }
}

TEST_F(FinishingWithFakeFfmpeg, SecondCleanRunFailingRemovesTheFirstCleanCopy)
{
    add_part(1, 0);
    add_part(2, 1);
    add_part(3, 2);
    // Succeeds (writing its output) for part001 only.
    use_script(kStandInOutput + ": > \"$last\"\n"
                                "case \"$name\" in *part001.ts.clean.mp4) exit 0;; esac\n"
                                "echo 'Invalid data found when processing input' >&2\nexit 1\n");
    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(out.status.error().full_text(),
              "ffmpeg couldn't join the parts: Invalid data found when processing input");
    EXPECT_THAT(files(),
                ::testing::ElementsAre("Chan - Rec.parts/part001.ts", "Chan - Rec.parts/part002.ts",
                                       "Chan - Rec.parts/part003.ts", "fake-ffmpeg"));
}

// ffmpeg writes into the empty file finishing made for it: one that exits 0 having written
// nothing leaves that file empty, which the check refuses.
// A check that fails keeps the parts; the record's parts take the lengths their count found
// where it says less (a crash leaves the record as its last periodic save had it), so the card
// shows what the parts hold.
TEST_F(FinishingWithFakeFfmpeg, ExitZeroWithoutOutputFailsTheCheck)
{
    add_part(1, 0, 0.5);
    use_script("exit 0\n");
    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    EXPECT_THAT(out.status.error().full_text(),
                StartsWith("couldn't read the length of the joined video. "));
    EXPECT_EQ(out.info.failure, "The joined video came out empty or unreadable.");
    EXPECT_THAT(files(), ::testing::ElementsAre("Chan - Rec.parts/part001.ts", "fake-ffmpeg"));
    ASSERT_EQ(out.info.parts.size(), 1u);
    EXPECT_NEAR(out.info.parts[0].video_secs, 2.0, 0.2);
}

// `file`, an MP4 with its index in front, with the size of its media data written as 0 ("to the
// end of the file"), then cut `cut` bytes short.
void zero_media_data_size(const fs::path& file, std::uintmax_t cut)
{
    std::string bytes = test::read_text(file);
    std::size_t at = 0;
    while (at + 8 <= bytes.size() && bytes.compare(at + 4, 4, "mdat") != 0) {
        const auto size = static_cast<std::size_t>(mp4_number(bytes, at, 4));
        ASSERT_GE(size, 8u);
        at += size;
    }
    ASSERT_LT(at + 8, bytes.size());
    bytes.replace(at, 4, std::string(4, '\0'));
    bytes.resize(bytes.size() - cut);
    test::write_text(file, bytes);
}

// ffmpeg exits 0, but the video it leaves can't stand in for the parts: empty; cut short in its
// index (the movie header alone, which ffprobe reads as a length without streams; part of the
// first track), or in its media data behind a whole index in front, which still tells the full
// length, also where that data's size says "to the end of the file"; beside the whole sound, the
// first picture alone, one picture held for the whole length, one picture at the end, or the
// first and the last picture alone, where the parts hold 40; the sound with a cover picture. The
// parts stay, and nothing is left at the video's name.
TEST_F(FinishingWithFakeFfmpeg, VideoThatCantStandInForThePartsLeavesOnlyTheParts)
{
    // Two parts (4 s recorded): their clean copies are made for real, the join is the case's.
    const fs::path whole = dir_ / "whole.mp4";
    make_media(whole, {"-i", (media_->path() / "part0.ts").string(), "-c", "copy", "-movflags",
                       "+faststart", "-f", "mp4"});
    const fs::path zero_sized = dir_ / "zero-sized.mp4";
    fs::copy_file(whole, zero_sized);
    zero_media_data_size(zero_sized, 3000);
    const fs::path one_picture = dir_ / "one-picture.mp4";
    make_media(one_picture, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10,trim=end_frame=1",
                             "-f", "lavfi", "-i", "sine", "-t", "4", "-c:v", "mpeg2video", "-c:a",
                             "aac", "-movflags", "+faststart", "-f", "mp4"});
    // Pictures made one by one beside 4 s of sound: their times are their own.
    const auto pictures_beside_sound = [this](const char* name, std::vector<std::string> video) {
        const fs::path file = dir_ / name;
        video.insert(video.end(),
                     {"-f", "lavfi", "-i", "sine=duration=4", "-fps_mode", "passthrough", "-c:v",
                      "libx264", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4"});
        make_media(file, std::move(video));
        return file;
    };
    const fs::path held = pictures_beside_sound(
        "held.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=1/4:duration=4"});
    const fs::path at_end =
        pictures_beside_sound("at-end.mp4", {"-itsoffset", "3.96", "-f", "lavfi", "-i",
                                             "testsrc=size=160x120:rate=25:duration=0.04"});
    const fs::path first_and_last = pictures_beside_sound(
        "first-and-last.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4,select='eq(n,0)+eq(n,99)'"});
    const fs::path cover_picture = dir_ / "cover.png";
    make_media(cover_picture, {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
    const fs::path with_cover = dir_ / "with-cover.mp4";
    make_media(with_cover, {"-f",
                            "lavfi",
                            "-i",
                            "sine",
                            "-i",
                            cover_picture.string(),
                            "-t",
                            "4",
                            "-map",
                            "0:a",
                            "-map",
                            "1:v",
                            "-c:a",
                            "aac",
                            "-c:v",
                            "png",
                            "-disposition:v:0",
                            "attached_pic",
                            "-f",
                            "mp4"});

    struct Case {
        std::string name;
        std::string command; // run on the join's output, "$last"
        std::string why;
        std::string plain;
    };
    const auto copy = [](const fs::path& file) { return "cp '" + file.string() + "' \"$last\""; };
    const Case cases[] = {
        {"empty", "truncate -s 0 \"$last\"", "couldn't read the length of the joined video",
         "The joined video came out empty or unreadable."},
        {"index cut at 60", "truncate -s 60 \"$last\"",
         "couldn't read the length of the joined video",
         "The joined video came out empty or unreadable."},
        {"index cut at 200", "truncate -s 200 \"$last\"",
         "couldn't read the length of the joined video",
         "The joined video came out empty or unreadable."},
        {"media data cut short", "truncate -s -3000 \"$last\"",
         "the joined video stops short of its end", "The joined video was cut off before its end."},
        {"media data of size 0 cut short", copy(zero_sized),
         "the joined video stops short of its end", "The joined video was cut off before its end."},
        {"one picture beside the sound", copy(one_picture),
         "the joined video holds 1 of the 40 pictures of its parts",
         "The joined video came out with only 1 of the 40 pictures recorded."},
        {"one picture held for the whole length", copy(held),
         "the joined video holds 1 of the 40 pictures of its parts",
         "The joined video came out with only 1 of the 40 pictures recorded."},
        {"one picture at the end", copy(at_end),
         "the joined video holds 1 of the 40 pictures of its parts",
         "The joined video came out with only 1 of the 40 pictures recorded."},
        {"the first and the last picture alone", copy(first_and_last),
         "the joined video holds 2 of the 40 pictures of its parts",
         "The joined video came out with only 2 of the 40 pictures recorded."},
        {"sound with a cover picture", copy(with_cover), "the joined video has no video stream",
         "The joined video came out without its pictures."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        request_.info.parts.clear();
        add_part(1, 0);
        add_part(2, 1);
        use_script(kStandInOutput +
                   fmt::format("/usr/bin/ffmpeg \"$@\" || exit 1\n"
                               "case \"$name\" in *.converting.mp4) {};; esac\nexit 0\n",
                               c.command));
        const FinishOutcome out = finish();
        EXPECT_FALSE(out.status.ok());
        if (out.status.ok())
            continue;
        EXPECT_EQ(out.status.error().full_text(), c.why + ". The original parts are kept in \"" +
                                                      (dir_ / "Chan - Rec.parts").string() + "\"");
        EXPECT_EQ(out.info.failure, c.plain);
        EXPECT_FALSE(out.info.duration_secs);
        EXPECT_EQ(out.info.files.video, request_.info.files.video); // not named as finished
        EXPECT_FALSE(fs::exists(video_path_for(base_)));
        EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part002.ts"));
    }
}

// The joined video is checked at its converting name and takes the video's name only once it
// passes, so a kill at any step leaves at that name nothing or a checked video. Finishing never
// removes a part: the caller does, once the record it wrote says the video is verified. Each
// ffmpeg run (the remux, the thumbnail beside the check) notes whether the name is taken.
TEST_F(FinishingWithFakeFfmpeg, OnlyACheckedVideoTakesTheVideosNameAndThePartsStay)
{
    const fs::path seen = dir_ / "seen.txt";
    use_script(fmt::format("[ -e '{}' ] && echo named >> '{}'\nexec /usr/bin/ffmpeg \"$@\"\n",
                           video_path_for(base_).string(), seen.string()));
    for (const double recorded : {2.0, 100.0}) {
        SCOPED_TRACE(recorded);
        fs::remove(video_path_for(base_));
        fs::remove(dir_ / "Chan - Rec.jpg");
        fs::remove(seen);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        request_.info.parts.clear();
        add_part(1, 0, recorded);
        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), recorded == 2.0);
        EXPECT_EQ(out.info.files.video, recorded == 2.0 ? "Chan - Rec.mp4" : "");
        EXPECT_FALSE(fs::exists(seen)) << test::read_text(seen);
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
        EXPECT_EQ(fs::exists(video_path_for(base_)), recorded == 2.0);
        EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
    }
}

// A file at the video's name is never replaced or removed: the video the record says a finish
// made (the checked video of a finish a kill stopped before its record said "done") is the
// recording's video, with no join; another file (one the user made by hand from the kept parts)
// stays byte for byte, and finishing fails with a sentence that says so, whatever ffmpeg would do.
TEST_F(FinishingWithFakeFfmpeg, AFileAtTheVideosNameIsKeptWhenWholeAndNeverReplaced)
{
    // 30 s recorded: long enough that a third of it falls short of any slack.
    const fs::path long_part = dir_ / "long.ts";
    make_media(long_part,
               {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine",
                "-t", "30", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"});
    const fs::path whole = dir_ / "whole.mp4";
    make_media(whole, {"-i", long_part.string(), "-c", "copy", "-f", "mp4"});
    const fs::path short_one = dir_ / "short.mp4";
    make_media(short_one, {"-i", long_part.string(), "-t", "10", "-c", "copy", "-f", "mp4"});
    const fs::path sound_alone = dir_ / "sound.mp4";
    make_media(sound_alone, {"-f", "lavfi", "-i", "sine", "-t", "30", "-c:a", "aac", "-f", "mp4"});
    struct Case {
        std::string name;
        std::string bytes;
        bool kept_as_video;
        std::string refusal = {};
    };
    const Case cases[] = {
        {"the checked video", test::read_text(whole), true},
        {"a third of it, cut by hand", test::read_text(short_one), false, kNotTheVideoMade},
        {"another sound alone", test::read_text(sound_alone), false, kNotTheVideoMade},
        {"not a video at all", "made by hand", false, kNotTheVideoMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "Chan - Rec.parts");
        fs::create_directories(dir_ / "Chan - Rec.parts");
        fs::copy_file(long_part, dir_ / "Chan - Rec.parts/part001.ts");
        request_.info.parts = {part(1, "Chan - Rec.parts/part001.ts", 30.0)};
        request_.info.made = made_of(whole);
        test::write_text(video_path_for(base_), c.bytes);
        // A join would succeed and write something else.
        use_script(kStandInOutput +
                   "case \"$name\" in *.converting.mp4) echo joined > \"$last\"; exit 0;; esac\n"
                   "exec /usr/bin/ffmpeg \"$@\"\n");
        const FinishOutcome out = finish();
        EXPECT_EQ(out.status.ok(), c.kept_as_video);
        EXPECT_TRUE(test::read_text(video_path_for(base_)) == c.bytes); // byte for byte
        EXPECT_TRUE(fs::exists(dir_ / "Chan - Rec.parts/part001.ts"));
        EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.mp4")));
        if (c.kept_as_video) {
            EXPECT_EQ(out.info.files.video, "Chan - Rec.mp4");
            ASSERT_TRUE(out.info.duration_secs);
            EXPECT_NEAR(*out.info.duration_secs, 30.0, 0.3);
        } else {
            EXPECT_EQ(out.info.failure, c.refusal);
            EXPECT_FALSE(out.info.duration_secs);
        }
    }
}

// With no recorded seconds the copies report nothing: only the cut and the counts beside the copies
// may move the bar, each count within its half of its part's share.
TEST_F(FinishingWithFakeFfmpeg, NoRecordedSecondsMeansNoProgressFromTheCopies)
{
    add_part(1, 0, 0.0);
    add_part(2, 1, 0.0);
    use_script("echo out_time_us=1000000\nexit 1\n");
    const FinishOutcome out = finish();
    ASSERT_FALSE(out.status.ok());
    const auto seen = fractions();
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](double f) {
        return f <= kCutShare + (1 - kCutShare) * kCleanShare / 2 + 1e-9;
    })) << ::testing::PrintToString(seen);
}

// Each part's copy and the count beside it fill half of its slot each, the clean runs taking
// eight tenths and the join the rest; a child found waiting for a processor is told at once.
TEST(FinishProgress, CopiesAndCountsShareEightTenthsAndTheJoinTheRest)
{
    std::vector<double> seen;
    std::vector<bool> waits;
    finishing::ProgressHub hub([&seen](double f) { seen.push_back(f); },
                               [&waits](bool waiting) { waits.push_back(waiting); });
    // Three parts of 300 recorded seconds: the first copied and counted, the second's copy and
    // count halfway, then the join halfway.
    hub.report_clean(0, 3, 1.0);
    hub.report_count(0, 3, 1.0);
    hub.report_count(1, 3, 0.5);
    EXPECT_DOUBLE_EQ(seen.back(), (1.0 + 0.25) / 3 * kCleanShare);
    hub.report_clean(1, 3, 0.5);
    hub.report(kCleanShare + (1 - kCleanShare) * 0.5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_DOUBLE_EQ(seen[3], 0.4);
    EXPECT_DOUBLE_EQ(seen[4], 0.9);
    // One part alone takes the whole bar.
    finishing::ProgressHub one([&seen](double f) { seen.push_back(f); });
    one.report_count(0, 1, 1.0, 1.0);
    one.report_clean(0, 1, 0.5, 1.0);
    EXPECT_DOUBLE_EQ(seen.back(), 0.75);

    hub.child_looked(false);
    EXPECT_TRUE(waits.empty());
    hub.child_looked(true);
    hub.child_looked(true);
    EXPECT_EQ(waits, std::vector<bool>{true});
}

TEST_F(Finishing, ThumbnailFailureIsOnlyAWarning)
{
    test::LogToTemp log;
    add_part(1, 0);
    fs::create_directories(dir_ / "Chan - Rec.jpg"); // a folder where the picture would go
    const FinishOutcome out = finish();
    ASSERT_TRUE(out.status.ok()) << out.status.error().full_text();
    EXPECT_FALSE(out.info.files.thumbnail);
    EXPECT_THAT(log.text(), HasSubstr("[warn] thumbnail: couldn't put the thumbnail in place: "));
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".converting.jpg")));
}

} // namespace
} // namespace kavre::finishing_test
