#include "cuts/archive_cut.hpp"

#include "app/process.hpp"
#include "chat/chat_file.hpp"
#include "cuts/cut_intruders.hpp"
#include "cuts/job_watch.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "recorder/rewind_buffer.hpp"
#include "support/archive_site.hpp"
#include "support/cut_media.hpp"
#include "support/intruders.hpp"
#include "support/log_to_temp.hpp"
#include "support/marked_media.hpp"
#include "support/run_result.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

UtcTime stream_start()
{
    return UtcTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 13}} + 20h;
}

UtcTime at_stream(double secs)
{
    return stream_start() + std::chrono::milliseconds(static_cast<long>(secs * 1000));
}

chat::Message message_at(std::string id, double stream_secs)
{
    chat::Message m;
    m.id = id;
    m.ts = at_stream(stream_secs);
    m.recv = m.ts;
    m.user.login = "viewer";
    m.user.name = "Viewer";
    m.text = "hello " + id;
    return m;
}

// The video starts on a keyframe: its first packet's time is its first keyframe's.
void expect_keyframe_start(const fs::path& video)
{
    auto first = run_output_blocking(
        Command("/usr/bin/ffprobe",
                {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                 "-show_entries", "packet=pts_time", "-of", "csv=p=0", video.string()}));
    ASSERT_TRUE(first.ok());
    auto keys = test::keyframe_times(video);
    ASSERT_FALSE(keys.empty());
    EXPECT_NEAR(keys.front(), std::stod(first->out), 0.001);
    EXPECT_LT(keys.front(), 0.5);
}

std::vector<std::string> files_of(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A Twitch or Kick recording that holds stream seconds 30 to 50, and its site's archive of
// stream seconds 4 to 64 whose listed start is 2 s late.
class ArchiveCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::make_tools_folder(dir_ / "tools"));
        fs::create_directories(dir_ / "saves");
        settings_.save_folder = dir_ / "saves";
    }

    void open_site(int height = 180)
    {
        test::ArchiveSiteOptions options;
        options.stream_started_at = stream_start();
        options.height = height;
        site_.emplace(options);
        ASSERT_TRUE(site_->ready());
        twitch_.emplace("KAVRE_TWITCH_WEB", site_->origin());
        kick_.emplace("KAVRE_KICK_WEB", site_->origin());
    }

    void record(const std::string& platform)
    {
        fs::create_directories(dir_ / "library");
        ASSERT_TRUE(test::make_part_recording(dir_ / "library", platform, "somechannel",
                                              stream_start(), {{30, 20}}, 180, rec_));
    }

    // A Twitch recording of stream seconds 28.5 to 50 whose part a capture wrote when it joined
    // the stream between keyframes: its first keyframe, and so its first whole picture, is the
    // stream's at 30 s. Chat at stream seconds 29 (before it) and 35.
    void record_joined_between_keyframes()
    {
        fs::create_directories(dir_ / "library");
        ASSERT_TRUE(test::make_part_recording(dir_ / "library", "twitch", "somechannel",
                                              stream_start(), {{28.5, 21.5}}, 180, rec_));
        test::TempDir media;
        ASSERT_TRUE(test::make_stream_media(media / "stream.ts", 28, 22, 180, "mpegts"));
        ASSERT_TRUE(test::run_ffmpeg({"-i", (media / "stream.ts").string(), "-map", "0", "-c",
                                      "copy", "-f", "segment", "-segment_times", "0.5",
                                      "-break_non_keyframes", "1", "-segment_format", "mpegts",
                                      "-reset_timestamps", "0", (media / "seg%d.ts").string()}));
        const fs::path part = sibling_path(rec_.base, rec_.info.parts[0].file);
        fs::copy_file(media / "seg1.ts", part, fs::copy_options::overwrite_existing);
        const auto pictures = test::packet_times(part, "v:0");
        const auto keys = test::keyframe_times(part);
        ASSERT_FALSE(pictures.empty());
        ASSERT_FALSE(keys.empty());
        ASSERT_NEAR(keys.front() - pictures.front(), 1.5, 0.05);
        ASSERT_TRUE(write_chat_lines_file(
                        chat_path_for(rec_.base),
                        chat::Header{"kavre.chat", 1, "twitch", "somechannel", std::nullopt,
                                     "rec-1", at_stream(28.5)},
                        std::vector<ChatLine>{message_at("early", 29), message_at("a", 35)})
                        .ok());
    }

    Job cut(double start, double end, std::optional<double> reach = std::nullopt)
    {
        JobHandle job =
            new_job(jobs_.list, "live", rec_.info.platform, "somechannel", "Test", end - start);
        test::run_until(test::cut_runtime().executor(),
                        run_archive_cut(job, settings_, rec_.info, dir_ / "tools",
                                        RecordingPlace{rec_.base, held_}, reach, start, end),
                        std::chrono::seconds(240));
        id_ = job.id;
        return jobs_.wait_end(job.id);
    }

    // Nothing of a cut is left in the save folder.
    void expect_no_output() { EXPECT_EQ(files_of(dir_ / "saves"), std::vector<std::string>{}); }

    RecordingInfo saved_info(const Job& job)
    {
        fs::path base = fs::path(*job.video_path).replace_extension();
        auto info = read_recording_info(info_path_for(base));
        EXPECT_TRUE(info.ok());
        return info ? *info : RecordingInfo{};
    }

    test::TempDir dir_;
    Settings settings_;
    test::JobWatch jobs_;
    std::optional<test::ArchiveSite> site_;
    std::optional<test::ScopedEnv> twitch_, kick_;
    test::ScopedEnv ytdlp_{"KAVRE_YTDLP", std::nullopt};
    test::TestRecording rec_;
    // The recording's work folder as a running recording holds it; null: reached at its name.
    std::shared_ptr<const os::UniqueFd> held_;
    std::string id_;
};

TEST_F(ArchiveCut, TwitchRangeBeforeTheRecordingComesFromTheAlignedArchive)
{
    open_site();
    record("twitch");
    // Chat at stream seconds 35 (inside the held piece) and 45 (after the range).
    ASSERT_TRUE(
        write_chat_lines_file(chat_path_for(rec_.base),
                              chat::Header{"kavre.chat", 1, "twitch", "somechannel", std::nullopt,
                                           "rec-1", at_stream(30)},
                              std::vector<ChatLine>{message_at("a", 35), message_at("b", 45)})
            .ok());
    test::LogToTemp log;
    Job job = cut(20, 40);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_EQ(job.note, "Chat only from 0:00:30, where Kavre was recording.");
    EXPECT_EQ(job.chat_messages, 1u);
    const fs::path video = *job.video_path;
    EXPECT_NE(video.filename().string().find("(cut 0.00.20-0.00.40).mp4"), std::string::npos)
        << video;
    const test::MediaFacts facts = test::media_facts(video);
    EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(facts.media_length, 20, 4);
    expect_keyframe_start(video);
    // The picture lined up: alignment found the true offset, not the listed one.
    EXPECT_NE(log.text().find("archive aligned: stream = archive + 4.0"), std::string::npos)
        << log.text();
    RecordingInfo info = saved_info(job);
    EXPECT_EQ(info.tags, (std::vector<std::string>{"cut", "archive"}));
    ASSERT_FALSE(info.sync_points.empty());
    EXPECT_NEAR(info.sync_points.front().video_secs, facts.media_length - 10, 2.5);
    // Video, chat, the chat as subtitles, thumbnail, information.
    EXPECT_EQ(files_of(dir_ / "saves").size(), 5u);
    EXPECT_FALSE(fs::exists(path_with_suffix(fs::path(video).replace_extension(), ".parts")));
    // The recording's own folder got nothing.
    EXPECT_EQ(files_of(path_with_suffix(rec_.base, ".parts")),
              std::vector<std::string>{"part001.ts"});
}

TEST_F(ArchiveCut, KickRangeBeforeTheArchiveSaysWhereTheArchiveStarts)
{
    open_site();
    record("kick");
    Job job = cut(0, 20);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_EQ(job.note, "The archive starts at 0:00:04. No chat: Kick past broadcasts have no "
                        "chat replay yet. Twitch muted the audio for 2 s of this part.");
    EXPECT_EQ(job.chat_messages, std::nullopt);
    EXPECT_EQ(saved_info(job).tags, (std::vector<std::string>{"cut", "archive", "muted"}));
    const test::MediaFacts facts = test::media_facts(*job.video_path);
    EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(facts.media_length, 16, 2.5);
    expect_keyframe_start(*job.video_path);
    EXPECT_EQ(saved_info(job).sync_points, std::vector<SyncPoint>{});
}

TEST_F(ArchiveCut, HeldRangeNeedsNoArchive)
{
    record("twitch");
    Job job = cut(32, 44);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_EQ(job.note, std::nullopt);
    const auto steps = jobs_.steps(id_);
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[1], "Finding the archive…");
    EXPECT_EQ(steps[2], "Cutting your recording…");
    EXPECT_EQ(saved_info(job).tags, std::vector<std::string>{"cut"});
    EXPECT_NEAR(test::media_length(*job.video_path), 12, 2.5);
    expect_keyframe_start(*job.video_path);
}

// Another user renames the recording's work folder aside and puts a folder of theirs at its
// name, its part's name a link to a taller video only the user may read: the stitch cuts the
// recording's own part through the folder the recording holds, never that video.
TEST_F(ArchiveCut, AnotherUsersFolderAtTheWorkFoldersNameIsNeverRead)
{
    record("twitch");
    auto work = open_work_folder(rec_.base);
    ASSERT_TRUE(work) << work.error().full_text();
    held_ = std::make_shared<const os::UniqueFd>(std::move(work).value());
    const fs::path secret = dir_ / "private" / "secret.ts";
    ASSERT_TRUE(test::make_stream_media(secret, 30, 20, 360, "mpegts"));
    fs::permissions(secret.parent_path(), fs::perms::owner_all);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path part = sibling_path(rec_.base, rec_.info.parts[0].file);
    const fs::path folder = part.parent_path();
    fs::rename(folder, path_with_suffix(rec_.base, ".aside"));
    fs::create_directories(folder);
    test::plant_link(secret, part);
    ASSERT_EQ(::chown(folder.c_str(), test::kIntruderUser, test::kIntruderUser), 0);

    Job job = cut(32, 44);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    auto height = run_output_blocking(
        Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=height", "-of", "csv=p=0", *job.video_path}));
    ASSERT_TRUE(height.ok());
    EXPECT_EQ(height->out, "180\n");
    EXPECT_NEAR(test::media_length(*job.video_path), 12, 2.5);
}

// Another user plants a link to the user's own file at the join's temporary name the moment the
// cut's work folder is made: the join writes a file made for it, the user's file keeps its bytes
// and the cut's video is that file.
TEST_F(ArchiveCut, ALinkPlantedAtTheJoinsTemporaryIsNeverWrittenThrough)
{
    record("twitch");
    const fs::path notes = test::make_users_file(dir_.path());
    Job job;
    fs::path planted;
    {
        test::WhenCutFolderAppears plant(dir_ / "saves", [&](const fs::path& work) {
            const std::string& name = work.native();
            test::plant_link(notes, name.substr(0, name.size() - 6) + ".mp4.part.mp4");
        });
        job = cut(32, 44);
        planted = plant.acted_on();
    }
    ASSERT_FALSE(planted.empty());
    EXPECT_TRUE(test::users_file_intact(notes));
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_TRUE(test::is_own_regular_file(*job.video_path));
    const test::MediaFacts facts = test::media_facts(*job.video_path);
    EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(facts.media_length, 12, 2.5);
    EXPECT_NEAR(job.secs, facts.media_length, 0.1);
}

TEST_F(ArchiveCut, TallerArchiveIsReencodedToTheRecordingsHeight)
{
    open_site(360);
    record("kick");
    test::LogToTemp log;
    Job job = cut(24, 36);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_NE(log.text().find("re-encoding an archive piece to match the recording"),
              std::string::npos);
    auto probe = run_output_blocking(
        Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                     "stream=height", "-of", "csv=p=0", *job.video_path}));
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe->out, "180\n");
    EXPECT_NEAR(test::media_length(*job.video_path), 12, 4);
    expect_keyframe_start(*job.video_path);
}

TEST_F(ArchiveCut, BufferedRecordingCutsItsPiecesFromTheJoinedBuffer)
{
    open_site();
    record("twitch");
    // The same 20 s as 10-s buffer segments instead of a part file.
    const fs::path work = path_with_suffix(rec_.base, ".parts");
    const fs::path part = sibling_path(rec_.base, rec_.info.parts[0].file);
    fs::create_directories(work / "buf001");
    auto segmented = run_output_blocking(Command(
        "/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", part.string(), "-map", "0",
                            "-c", "copy", "-f", "segment", "-segment_time", "10", "-segment_format",
                            "mpegts", (work / "buf001" / "seg%06d.ts").string()}));
    ASSERT_TRUE(segmented && segmented->status.success());
    fs::remove(part);
    rec_.info.buffer_minutes = 1;
    test::LogToTemp log;
    Job job = cut(20, 40, 20.0);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_NE(log.text().find("archive aligned: stream = archive + 4.0"), std::string::npos);
    const test::MediaFacts facts = test::media_facts(*job.video_path);
    EXPECT_EQ(facts.stream_types, (std::vector<std::string>{"video", "audio"}));
    EXPECT_NEAR(facts.media_length, 20, 4);
    expect_keyframe_start(*job.video_path);
    // The joined buffer lived in the cut's own work folder, which is gone.
    EXPECT_EQ(files_of(work), std::vector<std::string>{"buf001"});
}

TEST_F(ArchiveCut, FailedStitchLeavesNothingBehind)
{
    open_site();
    record("twitch");
    fs::remove(sibling_path(rec_.base, rec_.info.parts[0].file));
    Job job = cut(20, 40);
    EXPECT_EQ(job.status, "failed");
    expect_no_output();
}

TEST_F(ArchiveCut, UnmeasurableRewindBufferFailsTheCut)
{
    record("twitch");
    rec_.info.buffer_minutes = 10;
    test::write_text(path_with_suffix(rec_.base, ".parts") / "buf001" / "seg000000.ts",
                     "not a video");
    Job job = cut(32, 44, 20.0);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error, "Couldn't read the rewind buffer.");
    expect_no_output();
    EXPECT_FALSE(fs::exists(path_with_suffix(rec_.base, ".parts") / "buffer.ts"));
}

TEST_F(ArchiveCut, UnusableArchiveFailsWithTheUsersSentence)
{
    record("twitch");
    rec_.info.stream_started_at.reset();
    Job job = cut(0, 10);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error, "Kavre doesn't know when this stream started");
    expect_no_output();

    test::TempDir fake;
    test::write_text(fake / "yt-dlp", R"(#!/bin/sh
case "$*" in
*--flat-playlist*) echo '{"entries":[{"url":"https://127.0.0.1:9/v/1"}]}'; exit 0 ;;
esac
echo "ERROR: This video is only available to subscribers" >&2
exit 1
)");
    ::chmod((fake / "yt-dlp").c_str(), 0755);
    test::ScopedEnv ytdlp("KAVRE_YTDLP", (fake / "yt-dlp").string());
    test::ScopedEnv web("KAVRE_TWITCH_WEB", "https://127.0.0.1:9");
    rec_.info.stream_started_at = stream_start();
    Job sub = cut(0, 10);
    EXPECT_EQ(sub.status, "failed");
    EXPECT_EQ(sub.error, "This broadcast is for subscribers only, so Kavre can't save it.");
    expect_no_output();
}

// The held pieces follow the rule every cut from parts does: a piece that ends before its part's
// first keyframe holds no whole picture and is left out (the cut refused when nothing is left);
// one that reaches past it starts on it and says so when the cut starts there. The cut's
// timeline stays true to what it holds: the sync points and chat of a held piece count from its
// first picture.
TEST_F(ArchiveCut, HeldPiecesHoldPicturesOnlyFromTheirPartsFirstKeyframe)
{
    record_joined_between_keyframes();
    const std::string refusal = "That part holds no picture that can be saved: the video's first "
                                "whole picture comes after the end you picked. Try a later end.";
    Job none = cut(28.5, 29.8);
    EXPECT_EQ(none.status, "failed");
    EXPECT_EQ(none.error, refusal);
    EXPECT_TRUE(none.change_span);
    expect_no_output();

    Job late = cut(28.5, 40);
    ASSERT_EQ(late.status, "done") << late.error.value_or("");
    EXPECT_EQ(late.note, "The video has no picture before 0:00:30, so the cut starts there.");
    const fs::path video = *late.video_path;
    EXPECT_NEAR(test::media_length(video), 10, 0.5);
    expect_keyframe_start(video);
    EXPECT_EQ(test::decode_errors(video), "");
    RecordingInfo info = saved_info(late);
    ASSERT_FALSE(info.sync_points.empty());
    EXPECT_EQ(info.sync_points.front().video_secs, 0);
    EXPECT_NEAR(std::chrono::duration<double>(info.sync_points.front().pdt - at_stream(30)).count(),
                0, 0.05);
    EXPECT_EQ(late.chat_messages, 1u);
}

TEST_F(ArchiveCut, AHeldPieceAfterTheArchiveHoldsPicturesOnlyFromItsPartsFirstKeyframe)
{
    open_site();
    record_joined_between_keyframes();
    // The archive's piece to 28.5, then the recording's from its keyframe at 30.
    Job job = cut(20, 40);
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    ASSERT_TRUE(job.note);
    EXPECT_NE(job.note->find("Chat only from 0:00:30, where Kavre was recording."),
              std::string::npos)
        << *job.note;
    EXPECT_EQ(job.chat_messages, 1u);
    const fs::path video = *job.video_path;
    expect_keyframe_start(video);
    const double length = test::media_length(video);
    EXPECT_NEAR(length, 18.5, 1);
    RecordingInfo info = saved_info(job);
    ASSERT_FALSE(info.sync_points.empty());
    // The held piece's first picture is the stream's at 30 s, shown where the archive's ends.
    EXPECT_NEAR(info.sync_points.front().video_secs, length - 10, 0.1);
    EXPECT_NEAR(std::chrono::duration<double>(info.sync_points.front().pdt - at_stream(30)).count(),
                0, 0.05);

    // A held piece before the keyframe holds no picture: the cut is the archive's piece alone.
    Job before = cut(20, 29.8);
    ASSERT_EQ(before.status, "done") << before.error.value_or("");
    ASSERT_TRUE(before.note);
    EXPECT_NE(before.note->find("No chat: Twitch past broadcasts have no chat replay yet."),
              std::string::npos)
        << *before.note;
    EXPECT_EQ(before.chat_messages, std::nullopt);
    EXPECT_NEAR(test::media_length(*before.video_path), 8.5, 1);
    EXPECT_EQ(saved_info(before).sync_points, std::vector<SyncPoint>{});
    EXPECT_EQ(saved_info(before).tags, (std::vector<std::string>{"cut", "archive"}));
}

} // namespace
} // namespace kavre
