/*
 * Takes a cut through its last steps on real files: finish_cut_output turns a video already at its
 * final name into a recording with a record and a thumbnail, and confirm_placed_video tells
 * whether that name still holds the video. A test first puts a file at "<base>.mp4"; placed() then
 * opens it and notes its device and inode, and that handle goes to the function under test. The
 * tools and the media live in two temporary folders shared by the cases of one test, so a test
 * that loops over cases clears away the last case's files itself. Results are judged by what is
 * returned, what is on disk and, for a video kept elsewhere, the log.
 */
#include "cuts/cut_output.hpp"

#include "library/names.hpp"
#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/log_to_temp.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "tools/ffmpeg_runs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>

namespace kavre {
namespace {

namespace fs = std::filesystem;

class CutOutput : public ::testing::Test {
protected:
    // A fatal failure here keeps the test's body from running, so no test goes on without its
    // tools.
    void SetUp() override { ASSERT_TRUE(test::make_tools_folder(tools_.path())); }
    // The video at "<base>.mp4" as it is now, as a cut places it.
    PlacedVideo placed() const
    {
        const fs::path video = video_path_for(base_);
        // Copies of a PlacedVideo share this descriptor. While it is open the file's bytes can be
        // read even after its last name is gone, and its inode number can't pass to a new file.
        auto fd = std::make_shared<os::UniqueFd>(::open(video.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        // A fatal assertion can't be used in a function that returns a value. A failed open shows
        // up here as well, since fstat fails on a bad descriptor.
        EXPECT_EQ(::fstat(fd->get(), &st), 0) << video;
        return PlacedVideo{video, {st.st_dev, st.st_ino}, std::move(fd)};
    }
    Result<RecordingInfo> finish(CutOutputInfo output)
    {
        // The video is opened anew at each call, so a test may replace it between two calls and
        // the handle still fits what is there.
        return test::run_result(
            rt_.executor(), finish_cut_output(tools_.path(), base_, placed(), std::move(output)));
    }

    test::TempDir tools_;
    test::TempDir dir_;
    // The name has dots of its own, so suffixes must be added to its end: replacing an extension
    // would take ".05)" for one and cut it off. It is built from dir_, which therefore has to be
    // declared first.
    fs::path base_ = dir_ / "Chan" / "Title (cut 0.00.01-0.00.05)";
    Runtime& rt_ = test::cut_runtime();
};

TEST_F(CutOutput, AFinishedCutIsARecordingOfItsOwn)
{
    fs::create_directories(base_.parent_path());
    ASSERT_TRUE(test::make_source(video_path_for(base_), 4));
    CutOutputInfo out;
    // No chat file is put beside the video: this count alone brings the chat name, save_chat and
    // the 7 messages checked below. Left unset, as in AnUnreadableVideoStillGetsItsRecord, it
    // brings none of them.
    out.chat = 7;
    out.platform = "youtube";
    out.channel = "chan";
    out.channel_display = "Chan";
    out.url = "https://www.youtube.com/watch?v=x";
    out.title = "Title";
    out.tags = {"cut", "exact"};
    out.trigger = "cut";
    auto first = finish(out);
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    EXPECT_EQ(first->status, RecordingStatus::Done);
    EXPECT_NEAR(first->duration_secs.value_or(0), 4, 0.1);
    EXPECT_TRUE(first->size_bytes.has_value());
    EXPECT_EQ(first->files.video, "Title (cut 0.00.01-0.00.05).mp4");
    EXPECT_EQ(first->files.chat, "Title (cut 0.00.01-0.00.05).chat.jsonl");
    EXPECT_EQ(first->files.thumbnail, "Title (cut 0.00.01-0.00.05).jpg");
    EXPECT_TRUE(first->save_chat);
    EXPECT_EQ(first->chat_messages, 7u);
    EXPECT_EQ(first->record_started_at, first->record_ended_at);
    EXPECT_TRUE(fs::exists(path_with_suffix(base_, ".jpg")));
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".part.jpg")));
    const std::string text = test::read_text(info_path_for(base_));
    // The raw text is searched because a parsed record couldn't tell an absent key from one at its
    // default. The quotes make the search match whole keys only.
    for (const char* key : {"\"sync_clock\"", "\"keep\"", "\"buffer_minutes\""})
        EXPECT_EQ(text.find(key), std::string::npos) << key;

    // Finishing the same video again is no error: the record is replaced, under a new id, and the
    // file must then hold the second id.
    auto second = finish(out);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first->id, second->id);
    auto read = read_recording_info(info_path_for(base_));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->id, second->id);
}

TEST_F(CutOutput, TheThumbnailIsNeverWrittenThroughWhatStandsAtItsTemporaryName)
{
    fs::create_directories(base_.parent_path());
    ASSERT_TRUE(test::make_source(video_path_for(base_), 4));
    for (const auto& c : test::intruders()) {
        SCOPED_TRACE(c.name);
        test::IntruderAt intruder(path_with_suffix(base_, ".part.jpg"), c.kind, dir_.path());
        auto done = finish(CutOutputInfo{});
        ASSERT_TRUE(done.ok()) << done.error().full_text();
        // Two things are checked: what stood at the temporary name is untouched, and the final
        // name holds a regular file of its own, not that thing moved into place.
        EXPECT_TRUE(intruder.left_alone());
        EXPECT_TRUE(test::is_own_regular_file(path_with_suffix(base_, ".jpg")));
        EXPECT_EQ(done->files.thumbnail, "Title (cut 0.00.01-0.00.05).jpg");
    }
}

TEST_F(CutOutput, AnUnreadableVideoStillGetsItsRecord)
{
    test::write_text(video_path_for(base_), "not a video");
    auto info = finish(CutOutputInfo{});
    ASSERT_TRUE(info.ok()) << info.error().full_text();
    // The length is set to 0, not left empty. Neither the failed measure nor the missing picture
    // makes the call fail.
    EXPECT_EQ(info->duration_secs, 0.0);
    EXPECT_EQ(info->files.thumbnail, std::nullopt);
    EXPECT_EQ(info->files.chat, std::nullopt);
    EXPECT_FALSE(info->save_chat);
    EXPECT_EQ(info->chat_messages, 0u);
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".jpg")));
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".part.jpg")));
}

// Every road's output passes here: a video whose index lists no picture is refused, leaving no
// record, when what it was made from has pictures. The outputs are ffmpeg's own: a copy whose
// span runs backwards writes an MP4 without a stream, as a fast cut whose keyframe lay past its
// end did; a copy without its pictures writes one of sound alone.
TEST_F(CutOutput, AVideoWithoutAPictureIsRefusedWhenItsSourceHasPictures)
{
    fs::create_directories(base_.parent_path());
    const fs::path pictures = dir_ / "source.mkv";
    const fs::path sound = dir_ / "sound.mkv";
    const fs::path no_stream = dir_ / "no-stream.mp4";
    const fs::path sound_only = dir_ / "sound-only.mp4";
    ASSERT_TRUE(test::make_source(pictures, 3));
    ASSERT_TRUE(test::run_ffmpeg(
        {"-i", pictures.string(), "-map", "0:a", "-c", "copy", "-f", "matroska", sound.string()}));
    // Starting at 2 s with a length of -0.5 s puts the end before the start, so no packet falls in
    // the span. The question marks make both maps optional.
    ASSERT_TRUE(test::run_ffmpeg({"-ss", "2", "-i", pictures.string(), "-t", "-0.5", "-map", "0:v?",
                                  "-map", "0:a?", "-c", "copy", "-f", "mp4", no_stream.string()}));
    ASSERT_TRUE(test::run_ffmpeg(
        {"-i", pictures.string(), "-map", "0:a", "-c", "copy", "-f", "mp4", sound_only.string()}));
    // The first case rests on this: if ffmpeg wrote a stream here, that case would no longer test
    // a file without any.
    ASSERT_TRUE(test::stream_types(no_stream).empty());
    struct Case {
        const char* what;
        fs::path video;
        std::vector<fs::path> sources;
        bool kept;
    };
    // One source with pictures is enough to refuse, even when it comes second. A source that can't
    // be read doesn't count as having pictures, so the cut is kept.
    const Case cases[] = {
        {"no stream from pictures", no_stream, {pictures}, false},
        {"sound alone from pictures", sound_only, {pictures}, false},
        {"pictures among the sources", sound_only, {sound, pictures}, false},
        {"sound alone from sound", sound_only, {sound}, true},
        {"a source that doesn't read", sound_only, {dir_ / "missing.mkv"}, true},
        {"pictures from pictures", pictures, {pictures}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A kept case leaves its record and thumbnail behind, and the checks below would take them
        // for this case's. Removing a file that isn't there is no error.
        fs::remove(info_path_for(base_));
        fs::remove(path_with_suffix(base_, ".jpg"));
        // The Matroska source is copied into an MP4, as its target is an .mp4 name. The other
        // files are MP4 already, and overwriting must be allowed because the last case's video is
        // still there.
        if (c.video.extension() == ".mkv")
            ASSERT_TRUE(test::run_ffmpeg({"-i", c.video.string(), "-c", "copy", "-f", "mp4",
                                          video_path_for(base_).string()}));
        else
            fs::copy_file(c.video, video_path_for(base_), fs::copy_options::overwrite_existing);
        CutOutputInfo out;
        out.sources = c.sources;
        auto info = finish(out);
        EXPECT_EQ(info.ok(), c.kept);
        EXPECT_EQ(fs::exists(info_path_for(base_)), c.kept);
        if (!c.kept) {
            EXPECT_EQ(info.error().full_text(), kNoPictureSavedText);
            EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".jpg")));
            EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".part.jpg")));
        }
    }
}

// The thumbnail is taken beside the measure; its seek must still be the measured length's,
// here a tenth of 30 s, and 0 when ffprobe fails.
TEST_F(CutOutput, TheThumbnailSeeksByTheMeasuredLength)
{
    fs::create_directories(base_.parent_path());
    ASSERT_TRUE(test::make_source(video_path_for(base_), 30));
    const fs::path ffmpeg = tools_ / "ffmpeg" / "ffmpeg";
    // Makes the reference pictures with the same function but a length given by hand: 30 seeks to
    // 3 s and 0 to the start. The thumbnails finish makes are compared with them byte by byte.
    auto picture_at = [&](double length, const fs::path& out) {
        return test::run_result(rt_.executor(),
                                make_thumbnail(ffmpeg, video_path_for(base_), out, length));
    };
    ASSERT_TRUE(picture_at(30, dir_ / "at3.jpg").ok());
    ASSERT_TRUE(picture_at(0, dir_ / "at0.jpg").ok());
    // Were the two pictures alike, the comparisons below would pass whichever place was sought.
    ASSERT_NE(test::read_text(dir_ / "at3.jpg"), test::read_text(dir_ / "at0.jpg"));

    auto measured = finish(CutOutputInfo{});
    ASSERT_TRUE(measured.ok()) << measured.error().full_text();
    EXPECT_NEAR(measured->duration_secs.value_or(0), 30, 0.1);
    EXPECT_EQ(test::read_text(path_with_suffix(base_, ".jpg")), test::read_text(dir_ / "at3.jpg"));

    const fs::path ffprobe = tools_ / "ffmpeg" / "ffprobe";
    // Removed first, so that the script becomes a new file and isn't written through a link,
    // should the tools folder hold one.
    fs::remove(ffprobe);
    test::write_text(ffprobe, "#!/bin/sh\nexit 1\n");
    fs::permissions(ffprobe, fs::perms::owner_all);
    // The same video is finished again, now with a failing ffprobe, so the thumbnail from 3 s must
    // give way to the one from the start.
    auto unmeasured = finish(CutOutputInfo{});
    ASSERT_TRUE(unmeasured.ok()) << unmeasured.error().full_text();
    EXPECT_EQ(unmeasured->duration_secs, 0.0);
    EXPECT_EQ(test::read_text(path_with_suffix(base_, ".jpg")), test::read_text(dir_ / "at0.jpg"));
    EXPECT_FALSE(fs::exists(path_with_suffix(base_, ".part.jpg")));
}

// What is done to the name of a video found in place before the job's last look at it, and where
// the video is then kept: a new name of the file while it has one, a copy of its bytes once it
// has none, each beside the video under the first free ".kept" name; with every numbered name
// taken, under a name with a random part, which the log says.
TEST_F(CutOutput, AVideoWhoseNameWasTakenIsKeptUnderANameOfItsOwn)
{
    fs::create_directories(base_.parent_path());
    const fs::path video = video_path_for(base_);
    const fs::path outside = dir_ / "outside.txt";
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* kept; // none: the video is still in place
        bool same_file;   // kept as the file itself, not a copy
    };
    const fs::path aside = dir_ / "aside.mp4";
    const fs::path taken = path_with_suffix(base_, ".kept.mp4");
    // The rename replaces the video's only name in one step. Its bytes can then be reached only
    // through the open descriptor, which is why these cases expect a copy.
    auto link_over = [&] {
        fs::create_symlink(outside, dir_ / "link");
        fs::rename(dir_ / "link", video);
    };
    const Case cases[] = {
        {"left in place", [] {}, nullptr, false},
        {"a link renamed over it", link_over, ".kept.mp4", false},
        {"moved aside, a link put at its name",
         [&] {
             // Here the file still has a name, so it can get a second one and keep its inode: the
             // one case with same_file set.
             fs::rename(video, aside);
             fs::create_symlink(outside, video);
         },
         ".kept.mp4", true},
        {"a link renamed over it, the first kept name taken",
         [&] {
             test::write_text(taken, "someone's");
             link_over();
         },
         ".kept-2.mp4", false},
        {"a link renamed over it, every numbered kept name taken",
         [&] {
             test::write_text(taken, "someone's");
             // Together with ".kept.mp4" these 99 files take all 100 numbered names.
             for (int n = 2; n <= 100; ++n)
                 test::write_text(path_with_suffix(base_, fmt::format(".kept-{}.mp4", n)), "");
             link_over();
         },
         "random", false},
    };
    const fs::path folder = base_.parent_path();
    const std::string stem = base_.filename().string();
    // The kept names beside the video that no case made beforehand.
    auto random_kept = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // The start is clamped because substr throws when it lies past the end: the video's
            // own name is stem plus 4 characters, shorter than stem plus ".kept-".
            const std::string_view rest = std::string_view(name).substr(
                std::min(name.size(), stem.size() + std::string_view(".kept-").size()));
            // A random name ends in 8 hex digits and ".mp4", 12 characters, so the first character
            // that isn't a hex digit is the dot at index 8. Numbered names can't match: "100.mp4"
            // has only 7.
            if (name.starts_with(stem + ".kept-") && rest.size() == 12 && rest.ends_with(".mp4") &&
                rest.find_first_not_of("0123456789abcdef") == 8)
                found.push_back(e.path());
        }
        return found;
    };
    test::LogToTemp log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The video's name may hold a link from the last case. Removing it takes the link and not
        // its target; left there, the new video would be written through it into outside.txt.
        for (const fs::path& p : {video, aside, taken})
            fs::remove(p);
        for (int n = 2; n <= 100; ++n)
            fs::remove(path_with_suffix(base_, fmt::format(".kept-{}.mp4", n)));
        for (const fs::path& p : random_kept())
            fs::remove(p);
        test::write_text(outside, "outside");
        ASSERT_TRUE(test::make_source(video, 2));
        const std::string bytes = test::read_text(video);
        // Must come before act(), so that the handle belongs to the video itself and not to what
        // act() puts at its name.
        const PlacedVideo found = placed();
        c.act();
        std::optional<fs::path> kept_at;
        Status confirmed = confirm_placed_video(found, &kept_at);
        // Holds in each case: nothing may be written through the link to the file it points at.
        EXPECT_EQ(test::read_text(outside), "outside");
        if (!c.kept) {
            EXPECT_TRUE(confirmed.ok()) << confirmed.error().full_text();
            EXPECT_FALSE(kept_at);
            continue;
        }
        ASSERT_FALSE(confirmed.ok());
        fs::path kept = path_with_suffix(base_, c.kept);
        // "random" is a mark and not a suffix: the path built from it is replaced by the one
        // random name found in the folder.
        if (std::string_view(c.kept) == "random") {
            const auto made = random_kept();
            ASSERT_EQ(made.size(), 1u) << confirmed.error().full_text();
            kept = made.front();
            EXPECT_NE(log.text().find("\"" + path_with_suffix(base_, ".kept.mp4").string() +
                                      "\" to \"" +
                                      path_with_suffix(base_, ".kept-100.mp4").string() +
                                      "\" are all taken: the video is kept under a name with a "
                                      "random part"),
                      std::string::npos)
                << log.text();
        }
        EXPECT_EQ(kept_at, kept);
        EXPECT_NE(log.text().find("the video is kept as \"" + kept.string() + "\""),
                  std::string::npos)
            << log.text();
        // The user's message gives file names only, while the log gives the full path.
        EXPECT_EQ(confirmed.error().full_text(),
                  "plain: Something else was put at \"Title (cut 0.00.01-0.00.05).mp4\" as the "
                  "video was saved there, so Kavre didn't count it as saved. The video it made is "
                  "kept as \"" +
                      kept.filename().string() + "\".");
        EXPECT_EQ(test::read_text(kept), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        // The handle still holds the video open, so a copy can't have been given its inode number:
        // equal numbers mean the same file.
        EXPECT_EQ(st.st_ino == found.file.inode, c.same_file);
    }
}

} // namespace
} // namespace kavre
