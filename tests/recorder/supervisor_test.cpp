// The start-up supervisor's steps and the crash rescue, on temporary library folders with parts
// made by Debian's ffmpeg and finished by it.
#include "recorder/supervisor.hpp"

#include "app/capture_load.hpp"
#include "app/process.hpp"
#include "chat/chat_file.hpp"
#include "chat/chat_subtitles.hpp"
#include "finishing/finishing_tally.hpp"
#include "library/auto_delete.hpp"
#include "library/library_files.hpp"
#include "library/listing.hpp"
#include "recorder/recording_task.hpp"
#include "recorder/recording_view.hpp"
#include "recorder/rewind_buffer.hpp"
#include "recorder/work_lock.hpp"
#include "recorder_world.hpp"
#include "support/as_user.hpp"
#include "support/lock_holder.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/tools_fixture.hpp"
#include "timed_out_finish.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::RecorderWorld;

// A recording left behind in `folder`: its information file an hour old, one real part.
fs::path leftover(const fs::path& folder, const std::string& name, RecordingStatus status,
                  std::vector<std::string> tags = {}, bool with_part = true)
{
    const fs::path base = folder / name;
    RecordingInfo info = new_recording_info(utc_now() - std::chrono::hours(1));
    info.id = name + "-id";
    info.status = status;
    info.platform = "twitch";
    info.channel = name;
    info.channel_display = name;
    info.quality = "best";
    info.tags = std::move(tags);
    info.files.video = name + ".mp4";
    Part part;
    part.index = 1;
    part.file = name + ".parts/part001.ts";
    part.video_secs = 2;
    info.parts.push_back(part);
    fs::create_directories(path_with_suffix(base, ".parts"));
    if (with_part)
        test::make_ts_part(path_with_suffix(base, ".parts/part001.ts"));
    const fs::path info_path = info_path_for(base);
    EXPECT_TRUE(write_recording_info(info_path, info));
    if (with_part)
        test::set_mtime_ago(path_with_suffix(base, ".parts/part001.ts"),
                            std::chrono::seconds(3600));
    test::set_mtime_ago(path_with_suffix(base, ".parts"), std::chrono::seconds(3600));
    test::set_mtime_ago(info_path, std::chrono::seconds(3600));
    return base;
}

// Waits up to a minute for `done`; answers whether it came.
bool within_a_minute(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::size_t rescue(RecorderWorld& w, UtcTime run_started = utc_now())
{
    return test::run_value(w.runtime_.executor(),
                           rescue_unfinished_recordings(w.manager(), run_started, real_clock()),
                           std::chrono::seconds(60));
}

TEST(Rescue, FinishesCrashLeftoversAndSpaceFailuresAndLeavesTheRest)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    const fs::path crashed =
        leftover(save / "sub", "crashed", RecordingStatus::Recording, {"rescued"});
    const fs::path spaced = leftover(save, "spaced", RecordingStatus::Failed, {"needs_space"});
    const fs::path gone = leftover(save, "gone", RecordingStatus::Failed, {"needs_space"}, false);
    fs::remove_all(path_with_suffix(gone, ".parts"));
    const fs::path done = leftover(save, "done", RecordingStatus::Done);

    EXPECT_EQ(rescue(w), 2u);

    auto crashed_info = read_recording_info(info_path_for(crashed));
    ASSERT_TRUE(crashed_info);
    EXPECT_EQ(crashed_info->status, RecordingStatus::Done);
    EXPECT_EQ(crashed_info->tags, (std::vector<std::string>{"rescued"})); // once
    ASSERT_EQ(crashed_info->parts.size(), 1u);
    EXPECT_EQ(crashed_info->parts[0].end_reason, "app closed unexpectedly");
    EXPECT_GT(crashed_info->parts[0].bytes, 0u);
    EXPECT_TRUE(crashed_info->record_ended_at);
    EXPECT_TRUE(fs::exists(video_path_for(crashed)));
    EXPECT_FALSE(fs::exists(path_with_suffix(crashed, ".parts")));

    auto spaced_info = read_recording_info(info_path_for(spaced));
    ASSERT_TRUE(spaced_info);
    EXPECT_EQ(spaced_info->status, RecordingStatus::Done);
    EXPECT_TRUE(spaced_info->tags.empty());
    EXPECT_FALSE(spaced_info->error);

    EXPECT_EQ(read_recording_info(info_path_for(gone))->status, RecordingStatus::Failed);
    EXPECT_EQ(read_recording_info(info_path_for(done))->status, RecordingStatus::Done);
    const std::string log = w.log.text();
    EXPECT_NE(log.find("rescuing " + info_path_for(crashed).string()), std::string::npos);
    // A crash's leftover is rescued; a finish that waited for space is retried.
    EXPECT_NE(log.find("finished " + info_path_for(spaced).string() + " on a retry"),
              std::string::npos);
    EXPECT_EQ(log.find("rescued " + info_path_for(spaced).string()), std::string::npos);
    EXPECT_EQ(log.find("rescuing " + info_path_for(gone).string()), std::string::npos);
    // Each handled recording reached the page as a finished view.
    std::size_t views = 0;
    for (const auto& e : w.desktop_.events())
        views += e.name == "recording" && e.payload.find("\"active\":false") != std::string::npos;
    EXPECT_EQ(views, 2u);
}

// A rescued recording is finished as a finished one is, its chat included: the video gets the
// chat as subtitles beside it.
TEST(Rescue, TheRescuedVideoGetsItsChatAsSubtitles)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path base = leftover(w.dir_ / "Recordings", "talky", RecordingStatus::Recording);
    const UtcTime t0 = utc_now() - std::chrono::hours(1);
    auto info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    info->sync_points = {SyncPoint{0.0, t0, t0}};
    info->save_chat = true;
    info->files.chat = "talky.chat.jsonl";
    ASSERT_TRUE(write_recording_info(info_path_for(base), *info));
    test::set_mtime_ago(info_path_for(base), std::chrono::seconds(3600));
    chat::Message m;
    m.id = "m1";
    m.ts = t0 + std::chrono::milliseconds(500);
    m.recv = m.ts;
    m.user.login = "ann";
    m.user.name = "Ann";
    m.text = "hello from the chat";
    chat::Header header;
    header.platform = "twitch";
    header.channel = "talky";
    header.recording_id = info->id;
    const std::vector<ChatLine> lines = {ChatLine{m}};
    ASSERT_TRUE(write_chat_lines_file(chat_path_for(base), header, lines));

    EXPECT_EQ(rescue(w), 1u);

    EXPECT_EQ(read_recording_info(info_path_for(base))->status, RecordingStatus::Done);
    const std::string ass = test::read_text(subtitle_path_for(base));
    EXPECT_NE(ass.find("Ann{\\r}: hello from the chat"), std::string::npos) << ass;
}

// A finish that failed while its parts are kept is tried once more at the next start; the tag
// "finish_retried" keeps it from being tried at every start after. A failure is told by a
// notification while the window is hidden.
TEST(Rescue, AFailedFinishWithItsPartsIsTriedOnceMore)
{
    RecorderWorld w;
    w.desktop_.hidden = true;
    const fs::path save = w.dir_ / "Recordings";
    const fs::path failed = leftover(save, "failed", RecordingStatus::Failed);
    const fs::path retried =
        leftover(save, "retried", RecordingStatus::Failed, {std::string(kTagFinishRetried)});
    const fs::path no_parts = leftover(save, "noparts", RecordingStatus::Failed, {}, false);
    fs::remove_all(path_with_suffix(no_parts, ".parts"));

    w.finish_error = "ffmpeg said no";
    EXPECT_EQ(rescue(w), 0u);
    auto info = read_recording_info(info_path_for(failed));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    EXPECT_EQ(info->error, "ffmpeg said no");
    EXPECT_EQ(info->failure, "Kavre couldn't turn the recorded parts into one video.");
    EXPECT_EQ(info->tags, (std::vector<std::string>{"finish_retried"}));
    EXPECT_TRUE(fs::exists(path_with_suffix(failed, ".parts/part001.ts")));
    std::string log = w.log.text();
    // A retry, not a crash's rescue.
    EXPECT_NE(log.find("retrying the finish of " + info_path_for(failed).string() +
                       ": it failed (no reason kept); trying once more"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("retrying the finish of " + info_path_for(failed).string() +
                       " failed: ffmpeg said no"),
              std::string::npos);
    EXPECT_EQ(log.find("rescu"), std::string::npos) << log;
    for (const fs::path& left : {retried, no_parts}) {
        EXPECT_EQ(log.find("retrying the finish of " + info_path_for(left).string()),
                  std::string::npos);
        EXPECT_EQ(read_recording_info(info_path_for(left))->status, RecordingStatus::Failed);
    }
    EXPECT_EQ(w.desktop_.opening_window(),
              (std::vector<test::FakeDesktop::Notification>{
                  {"Recording of failed didn't finish",
                   "Kavre couldn't turn the recorded parts into one video. Everything recorded is "
                   "kept in \"failed.parts\". Kavre won't try again by itself: choose Try again "
                   "on its card in the Library."}}));
    // Its Open opens the window on the recording's card in the Library, where Try again is.
    EXPECT_EQ(w.desktop_.places(), std::vector<std::string>{recording_place_json(info->id)});

    // The next start leaves it alone, even where finishing would work now.
    w.finish_error.reset();
    EXPECT_EQ(rescue(w), 0u);
    log = w.log.text();
    const std::string rescuing = "retrying the finish of " + info_path_for(failed).string() + ":";
    EXPECT_EQ(log.find(rescuing), log.rfind(rescuing));
    EXPECT_EQ(read_recording_info(info_path_for(failed))->status, RecordingStatus::Failed);

    // One the recorder failed to finish that the retry does finish: done, tag and reasons gone.
    const fs::path fixed = leftover(save, "fixed", RecordingStatus::Failed);
    EXPECT_EQ(rescue(w), 1u);
    info = read_recording_info(info_path_for(fixed));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_TRUE(info->tags.empty());
    EXPECT_FALSE(info->error);
    EXPECT_FALSE(info->failure);
    EXPECT_FALSE(fs::exists(path_with_suffix(fixed, ".parts")));
}

// A recording left behind in `folder` with `count` real two-second parts, its files an hour old.
fs::path leftover_of_parts(const fs::path& folder, const std::string& name, RecordingStatus status,
                           std::uint32_t count)
{
    const fs::path base = leftover(folder, name, status);
    RecordingInfo info = *read_recording_info(info_path_for(base));
    for (std::uint32_t i = 2; i <= count; ++i) {
        Part part;
        part.index = i;
        part.file = fmt::format("{}.parts/part{:03}.ts", name, i);
        part.video_secs = 2;
        info.parts.push_back(part);
        const fs::path file = path_with_suffix(base, fmt::format(".parts/part{:03}.ts", i));
        test::make_ts_part(file);
        test::set_mtime_ago(file, std::chrono::seconds(3600));
    }
    EXPECT_TRUE(write_recording_info(info_path_for(base), info));
    test::set_mtime_ago(info_path_for(base), std::chrono::seconds(3600));
    test::set_mtime_ago(path_with_suffix(base, ".parts"), std::chrono::seconds(3600));
    return base;
}

// The record and parts as a kill left them: the record rewritten with `status`, the parts named
// in `kept` put back from `stash`, all of it an hour old.
void as_a_kill_left_it(const fs::path& base, const fs::path& stash, RecordingStatus status,
                       const std::vector<std::uint32_t>& kept)
{
    RecordingInfo info = *read_recording_info(info_path_for(base));
    info.status = status;
    ASSERT_TRUE(write_recording_info(info_path_for(base), info));
    test::set_mtime_ago(info_path_for(base), std::chrono::seconds(3600));
    fs::create_directories(path_with_suffix(base, ".parts"));
    for (const std::uint32_t i : kept) {
        const std::string part = fmt::format("part{:03}.ts", i);
        const fs::path file = path_with_suffix(base, ".parts/" + part);
        fs::copy_file(stash / part, file);
        test::set_mtime_ago(file, std::chrono::seconds(3600));
    }
    test::set_mtime_ago(path_with_suffix(base, ".parts"), std::chrono::seconds(3600));
}

// A kill during the finish's last step, before or after the record says "done": the verified
// video at its name is kept as it is (never joined again from the parts that are left, never
// removed as too short) and only the leftover parts go at the next start.
TEST(Rescue, AKillAtTheFinishsLastStepKeepsTheVerifiedVideo)
{
    struct Case {
        std::string name;
        std::uint32_t parts;
        RecordingStatus left_as;
        std::vector<std::uint32_t> kept;
    };
    const Case cases[] = {
        {"3 parts, 2 gone, still converting", 3, RecordingStatus::Converting, {3}},
        {"10 parts, 9 gone, still converting", 10, RecordingStatus::Converting, {10}},
        {"3 parts, none gone, still converting", 3, RecordingStatus::Converting, {1, 2, 3}},
        {"3 parts, 1 gone, done", 3, RecordingStatus::Done, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderWorld w;
        w.use_real_finish();
        const fs::path save = w.dir_ / "Recordings";
        const fs::path base = leftover_of_parts(save, "cut", RecordingStatus::Recording, c.parts);
        const fs::path stash = w.dir_ / "stash";
        fs::copy(path_with_suffix(base, ".parts"), stash);
        ASSERT_EQ(rescue(w), 1u);
        const fs::path video = video_path_for(base);
        const std::string verified = test::read_text(video);
        struct stat before {};
        ASSERT_EQ(::stat(video.c_str(), &before), 0);
        const std::optional<double> length =
            read_recording_info(info_path_for(base))->duration_secs;
        ASSERT_TRUE(length);
        ASSERT_GT(*length, 2.0 * c.parts - 1);

        as_a_kill_left_it(base, stash, c.left_as, c.kept);
        rescue(w);
        const auto info = read_recording_info(info_path_for(base));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, RecordingStatus::Done);
        EXPECT_EQ(info->duration_secs, length);
        EXPECT_TRUE(test::read_text(video) == verified); // byte for byte
        struct stat after {};
        ASSERT_EQ(::stat(video.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino); // not made again
        EXPECT_FALSE(fs::exists(path_with_suffix(base, ".parts")));
        EXPECT_FALSE(fs::exists(path_with_suffix(base, ".converting.mp4")));
    }
}

// At the next start a file at the video's name that isn't the video the record says the finish
// made (here the verified video with a byte more) stays as it is beside every part, and the card
// asks to move it away; once it is gone, the next finish makes the video from the parts.
TEST(Rescue, AFileAtTheVideosNameThatIsntTheVideoMadeStaysWithTheParts)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    const fs::path base = leftover_of_parts(save, "cut", RecordingStatus::Recording, 3);
    const fs::path stash = w.dir_ / "stash";
    fs::copy(path_with_suffix(base, ".parts"), stash);
    ASSERT_EQ(rescue(w), 1u);
    const fs::path video = video_path_for(base);
    ASSERT_TRUE(read_recording_info(info_path_for(base))->made);
    const std::string other = test::read_text(video) + "x";
    test::write_text(video, other);

    as_a_kill_left_it(base, stash, RecordingStatus::Converting, {1, 2, 3});
    // A kill before the record's periodic save leaves it behind the parts: the failed card shows
    // what the parts hold.
    auto stale = read_recording_info(info_path_for(base));
    ASSERT_TRUE(stale);
    for (auto& part : stale->parts)
        part.video_secs = 0;
    ASSERT_TRUE(write_recording_info(info_path_for(base), *stale));
    test::set_mtime_ago(info_path_for(base), std::chrono::seconds(3600));
    EXPECT_EQ(rescue(w), 0u);
    auto info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    for (const auto& part : info->parts)
        EXPECT_GT(part.video_secs, 1.5) << part.file;
    EXPECT_EQ(info->failure,
              "A file named \"cut.mp4\" is already where the video goes, and it isn't this "
              "recording's video, so Kavre left it as it is. Move that file out of the folder, "
              "then try again: Kavre makes the video from the recorded parts.");
    EXPECT_TRUE(test::read_text(video) == other); // byte for byte
    for (const char* part : {"part001.ts", "part002.ts", "part003.ts"})
        EXPECT_TRUE(fs::exists(path_with_suffix(base, std::string(".parts/") + part)));

    fs::rename(video, w.dir_ / "moved.mp4");
    as_a_kill_left_it(base, stash, RecordingStatus::Converting, {});
    EXPECT_EQ(rescue(w), 1u);
    info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    ASSERT_TRUE(info->made);
    EXPECT_EQ(info->made->size_bytes, fs::file_size(video));
}

// A failed finish's retry at the next start beside a video the user made by hand from the kept
// parts and saved at the video's name: ffmpeg fails, and the user's file stays as it was.
TEST(Rescue, AFailingRetryLeavesTheUsersFileAtTheVideosName)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path fake = w.dir_ / "fake-ffmpeg";
    test::write_text(fake, "#!/bin/sh\necho 'Invalid data found when processing input' >&2\n"
                           "exit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    test::ScopedEnv failing("KAVRE_FFMPEG", fake.string());
    const fs::path save = w.dir_ / "Recordings";
    const fs::path base = leftover(save, "mine", RecordingStatus::Failed);
    const std::string made_by_hand = "a video the user made from the parts";
    test::write_text(video_path_for(base), made_by_hand);

    EXPECT_EQ(rescue(w), 0u);
    const auto info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    EXPECT_EQ(info->failure,
              "A file named \"mine.mp4\" is already where the video goes, and it can't be read "
              "as a video, so Kavre left it as it is. Move or rename that file, then try again.");
    EXPECT_EQ(test::read_text(video_path_for(base)), made_by_hand); // byte for byte
    EXPECT_TRUE(fs::exists(path_with_suffix(base, ".parts/part001.ts")));
}

// Each start sends one notice for all the recordings that still wait for disk space.
TEST(Rescue, RecordingsWaitingForSpaceAreToldOncePerStart)
{
    RecorderWorld w;
    w.use_real_finish();
    w.desktop_.hidden = true;
    w.free_bytes = 0;
    const fs::path save = w.dir_ / "Recordings";
    for (const char* name : {"a", "b", "c"})
        leftover(save, name, RecordingStatus::Failed, {"needs_space"});
    const test::FakeDesktop::Notification told{
        "3 recordings wait for disk space",
        "There isn't enough free disk space to turn what was recorded into MP4s. Everything "
        "recorded is safe. Free up some space, then choose Try again on the recording's card in "
        "the Library."};
    for (std::size_t start = 1; start <= 2; ++start) {
        EXPECT_EQ(rescue(w), 0u);
        EXPECT_EQ(w.desktop_.opening_window(),
                  std::vector<test::FakeDesktop::Notification>(start, told));
        for (const char* name : {"a", "b", "c"})
            test::set_mtime_ago(info_path_for(save / name), std::chrono::seconds(3600));
    }
    EXPECT_TRUE(has_tag(*read_recording_info(info_path_for(save / "a")), kTagNeedsSpace));
}

// "Try again" on a failed card: the start-up rescue's road, asked for. A failing ffmpeg fails it
// again; once the fault is gone it finishes, the card turning into a finished one, told by a
// notice while hidden that opens on it in the Library, and the log calls it a retry, not a
// crash's rescue.
TEST(FinishAgain, FinishesAFailedRecordingOnceTheFaultIsGone)
{
    RecorderWorld w;
    w.use_real_finish();
    w.desktop_.hidden = true;
    const fs::path save = w.dir_ / "Recordings";
    const fs::path base =
        leftover(save, "again", RecordingStatus::Failed, {std::string(kTagFinishRetried)});
    const fs::path info_path = info_path_for(base);
    auto again = [&] {
        return test::run_value(w.runtime_.executor(),
                               finish_recording_again(w.manager(), info_path, real_clock()),
                               std::chrono::seconds(60));
    };

    {
        const fs::path fake = w.dir_ / "fake-ffmpeg";
        test::write_text(fake, "#!/bin/sh\necho 'Invalid data found when processing input' >&2\n"
                               "exit 1\n");
        fs::permissions(fake, fs::perms::owner_all);
        test::ScopedEnv failing("KAVRE_FFMPEG", fake.string());
        EXPECT_TRUE(again());
        const auto info = read_recording_info(info_path);
        EXPECT_EQ(info->status, RecordingStatus::Failed);
        EXPECT_EQ(info->failure, "The recorded parts couldn't be joined into one video.");
        EXPECT_TRUE(fs::exists(path_with_suffix(base, ".parts/part001.ts")));
        EXPECT_FALSE(fs::exists(video_path_for(base)));
    }

    EXPECT_TRUE(again());
    const auto info = read_recording_info(info_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_FALSE(info->failure);
    EXPECT_TRUE(info->tags.empty());
    EXPECT_TRUE(fs::exists(video_path_for(base)));
    EXPECT_FALSE(fs::exists(path_with_suffix(base, ".parts")));
    EXPECT_EQ(w.desktop_.opening_window(),
              (std::vector<test::FakeDesktop::Notification>{
                  {"Recording of again didn't finish",
                   "The recorded parts couldn't be joined into one video. Everything recorded is "
                   "kept in \"again.parts\". Kavre won't try again by itself: choose Try again on "
                   "its card in the Library."},
                  {"Recording of again finished", "It's saved as \"again.mp4\"."}}));
    // Each one's Open opens the window on the recording's card in the Library.
    EXPECT_EQ(w.desktop_.places(), std::vector<std::string>(2, recording_place_json(info->id)));
    // The card showed the work, then the finished recording.
    std::vector<std::string> shown;
    for (const auto& e : w.desktop_.events()) {
        if (e.name != "recording")
            continue;
        if (e.payload.find("\"active\":true") != std::string::npos &&
            e.payload.find("Trying again to finish it") != std::string::npos)
            shown.emplace_back("working");
        if (e.payload.find("\"active\":false") != std::string::npos &&
            e.payload.find("\"status\":\"done\"") != std::string::npos)
            shown.emplace_back("done");
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "working");
    EXPECT_EQ(shown.back(), "done");
    const std::string log = w.log.text();
    EXPECT_NE(log.find("retrying the finish of " + info_path.string()), std::string::npos) << log;
    EXPECT_NE(log.find("finished " + info_path.string() + " on a retry"), std::string::npos);
    EXPECT_EQ(log.find("rescued"), std::string::npos) << log;
}

TEST(FinishAgain, RefusedWhileRecordingHeldFinishedOrWithoutParts)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    const fs::path running = leftover(save, "running", RecordingStatus::Failed);
    RecordingHandle handle;
    w.manager().insert_recording("running-id", handle);
    const fs::path held = leftover(save, "held", RecordingStatus::Failed);
    test::LockHolder other("recording", held);
    ASSERT_TRUE(other.holds()) << other.line();
    const fs::path done = leftover(save, "done", RecordingStatus::Done);
    const fs::path gone = leftover(save, "gone", RecordingStatus::Failed);
    fs::remove_all(path_with_suffix(gone, ".parts"));

    struct Case {
        fs::path base;
        std::string why;
    };
    const Case cases[] = {
        {running, "It's still recording. It's finished when it stops."},
        {held, "Kavre is finishing it already."},
        {done, "There's nothing to finish: it isn't a recording that failed to finish."},
        {gone, "There's nothing left to finish: its recorded parts are no longer there."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.string());
        const Status answer = test::run_value(
            w.runtime_.executor(),
            finish_recording_again(w.manager(), info_path_for(c.base), real_clock()),
            std::chrono::seconds(60));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().full_text(), c.why);
        EXPECT_FALSE(fs::exists(video_path_for(c.base)));
    }
    EXPECT_EQ(read_recording_info(info_path_for(running))->status, RecordingStatus::Failed);
}

// Two Try agains of one recording at once, the second asked while the first still waits for the
// parts to go quiet (its record still says "failed"), whatever stands at the lock's name:
// something that can't be locked (a folder, a dangling link, a FIFO) is moved aside, so exactly
// one finish runs and the record ends as that one wrote it.
TEST(FinishAgain, TwoAtOnceRunOneWhateverStandsAtTheLocksName)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"a dangling link",
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderWorld w;
        w.use_real_finish();
        const fs::path base = leftover(w.dir_ / "Recordings", "twice", RecordingStatus::Failed);
        c.make(path_with_suffix(base, ".parts") / std::string(kRecordingLockName));
        // Just written: a finish first waits some seconds for the parts to go quiet.
        test::set_mtime_ago(path_with_suffix(base, ".parts/part001.ts"), std::chrono::seconds(0));

        struct Try {
            std::atomic<bool> done{false};
            Status answer;
        };
        Try first;
        Try second;
        auto start = [&w, &base](Try& t) {
            spawn_detached(w.runtime_.executor(), "try again",
                           [](Manager m, fs::path info, Try& out) -> Task<void> {
                               out.answer = co_await finish_recording_again(
                                   std::move(m), std::move(info), real_clock());
                               out.done = true;
                           }(w.manager(), info_path_for(base), t));
        };
        const std::string began = "retrying the finish of " + info_path_for(base).string();
        auto begun = [&w, &began] {
            const std::string log = w.log.text();
            std::size_t n = 0;
            for (auto at = log.find(began); at != std::string::npos; at = log.find(began, at + 1))
                ++n;
            return n;
        };
        start(first);
        ASSERT_TRUE(within_a_minute([&] { return begun() == 1; }));
        ASSERT_EQ(read_recording_info(info_path_for(base))->status, RecordingStatus::Failed);
        start(second);
        ASSERT_TRUE(within_a_minute([&] { return first.done && second.done; }));
        EXPECT_TRUE(first.answer);
        ASSERT_FALSE(second.answer);
        EXPECT_EQ(second.answer.error().full_text(), "Kavre is finishing it already.");
        EXPECT_EQ(begun(), 1u);
        const auto info = read_recording_info(info_path_for(base));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, RecordingStatus::Done);
        EXPECT_TRUE(fs::exists(video_path_for(base)));
        EXPECT_FALSE(fs::exists(path_with_suffix(base, ".parts")));
    }
}

// A work folder that is a link to another place is never locked or finished through the link:
// no lock file is made in its target and nothing there changes. Try again and the start-up
// rescue both fail the record with the sentence that says why.
TEST(FinishAgain, AWorkFolderThatIsALinkIsLeftAsItIs)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path base = leftover(w.dir_ / "Recordings", "linked", RecordingStatus::Failed);
    const fs::path elsewhere = w.dir_ / "elsewhere";
    fs::rename(path_with_suffix(base, ".parts"), elsewhere);
    fs::create_directory_symlink(elsewhere, path_with_suffix(base, ".parts"));
    auto listing = [&elsewhere] {
        std::vector<std::pair<std::string, std::uintmax_t>> names;
        for (const auto& e : fs::directory_iterator(elsewhere))
            names.emplace_back(e.path().filename().string(), fs::file_size(e.path()));
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    const std::string sentence =
        "The folder of its recorded parts is a link to another place, so Kavre leaves it as it "
        "is. Put the folder itself in its place, then try again.";

    const Status answer =
        test::run_value(w.runtime_.executor(),
                        finish_recording_again(w.manager(), info_path_for(base), real_clock()),
                        std::chrono::seconds(60));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().full_text(), sentence);
    EXPECT_EQ(rescue(w), 0u);

    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(fs::exists(elsewhere / std::string(kRecordingLockName)));
    EXPECT_FALSE(fs::exists(video_path_for(base)));
    const auto info = read_recording_info(info_path_for(base));
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    EXPECT_EQ(info->failure, sentence);
}

// A killed recording whose work folder was moved aside and a link to it put at its name: the
// start-up rescue fails its record with the sentence that says why (it doesn't stay
// "recording" with nothing said), finishes nothing through the link, and Try again finishes it
// once the folder itself is back.
TEST(Rescue, ALinkAtTheWorkFoldersNameFailsTheRecordUntilTheFolderIsBack)
{
    RecorderWorld w;
    w.use_real_finish();
    w.desktop_.hidden = true;
    const fs::path base = leftover(w.dir_ / "Recordings", "linked", RecordingStatus::Recording);
    const fs::path work = path_with_suffix(base, ".parts");
    const fs::path aside = w.dir_ / "Recordings" / "moved.parts";
    fs::rename(work, aside);
    fs::create_directory_symlink(aside, work);
    const std::string sentence =
        "The folder of its recorded parts is a link to another place, so Kavre leaves it as it "
        "is. Put the folder itself in its place, then try again.";

    EXPECT_EQ(rescue(w), 0u);
    auto info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    EXPECT_EQ(info->failure, sentence);
    EXPECT_FALSE(fs::exists(video_path_for(base)));
    EXPECT_FALSE(fs::exists(aside / std::string(kRecordingLockName)));
    EXPECT_TRUE(fs::exists(aside / "part001.ts"));
    ASSERT_EQ(w.desktop_.opening_window().size(), 1u);
    EXPECT_EQ(w.desktop_.opening_window()[0].title, "Recording of linked didn't finish");

    fs::remove(work);
    fs::rename(aside, work);
    const Status again =
        test::run_value(w.runtime_.executor(),
                        finish_recording_again(w.manager(), info_path_for(base), real_clock()),
                        std::chrono::seconds(60));
    EXPECT_TRUE(again) << again.error().full_text();
    info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_TRUE(fs::exists(video_path_for(base)));
}

// Another user holds a shared lock of a recording's lock file, as `flock -s` does, from a
// forked process of that user, until the test lets go.
class OtherUsersLockHold {
public:
    OtherUsersLockHold(const fs::path& lock, uid_t user)
    {
        int answer[2];
        int release[2];
        if (::pipe2(answer, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(answer[0]);
            ::close(release[1]);
            char said = 'n';
            if (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                ::setresuid(user, user, user) == 0) {
                const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                said = fd < 0 ? 'o' : ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'h' : 'l';
            }
            (void)!::write(answer[1], &said, 1);
            char byte = 0;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(release[0]);
        release_ = release[1];
        char said = 0;
        if (::read(answer[0], &said, 1) == 1)
            said_ = said;
        ::close(answer[0]);
    }
    OtherUsersLockHold(const OtherUsersLockHold&) = delete;
    OtherUsersLockHold& operator=(const OtherUsersLockHold&) = delete;
    ~OtherUsersLockHold()
    {
        if (release_ >= 0)
            ::close(release_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    // 'h': held; 'o': the file couldn't be opened; 'l': opened, not locked; 'n': not run.
    [[nodiscard]] char said() const { return said_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    char said_ = 'n';
};

// A recording's work folder and lock are its user's alone: another user who can read the save
// folder can't open the lock file of a recording the program started, let alone hold its lock,
// so a killed recording is rescued all the same. The lock is taken through the held folder.
TEST(Rescue, ALockHeldByAnotherUserChangesNothing)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    const fs::path base = save / "killed";
    fs::create_directories(save);
    for (const fs::path& open : {w.dir_.path(), save})
        fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    {
        // The recording's start, then a kill: its lock file stays, nobody holds it.
        auto work = make_work_folder(base);
        ASSERT_TRUE(work) << work.error().full_text();
        os::LockFile lock;
        ASSERT_EQ(take_work_lock(work->get(), base, lock), 0);
    }
    leftover(save, "killed", RecordingStatus::Recording);
    const fs::path lock_file = recording_lock_path(base);
    struct stat st {};
    ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path_with_suffix(base, ".parts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const OtherUsersLockHold theirs(lock_file, test::kOrdinaryUser);
    EXPECT_EQ(theirs.said(), 'o');
    EXPECT_EQ(rescue(w), 1u);
    EXPECT_EQ(read_recording_info(info_path_for(base))->status, RecordingStatus::Done);
    EXPECT_EQ(w.log.text().find("is held by a running recording"), std::string::npos)
        << w.log.text();
}

// A lock file an earlier version left readable by all (0644, in a 0755 work folder), which another
// user opened and holds before this version narrowed it: the rescue replaces it with a file of the
// user's own and finishes the recording, and a second taker then finds the new lock held.
TEST(Rescue, AnOlderLockFileAnotherUserHoldsIsReplaced)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    const fs::path base = save / "killed";
    const fs::path work = path_with_suffix(base, ".parts");
    fs::create_directories(save);
    for (const fs::path& open : {w.dir_.path(), save})
        fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    {
        auto made = make_work_folder(base);
        ASSERT_TRUE(made) << made.error().full_text();
    }
    leftover(save, "killed", RecordingStatus::Recording);
    const fs::path lock_file = recording_lock_path(base);
    test::write_text(lock_file, "");
    ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(lock_file.c_str(), 0644), 0);
    struct stat old {};
    ASSERT_EQ(::stat(lock_file.c_str(), &old), 0);

    const OtherUsersLockHold theirs(lock_file, test::kOrdinaryUser);
    ASSERT_EQ(theirs.said(), 'h') << "the other user's process didn't hold the old lock";
    {
        // Taken through the held folder: a new file of the user's own stands at the name.
        auto held = open_work_folder(base);
        ASSERT_TRUE(held) << held.error().full_text();
        os::LockFile lock;
        ASSERT_EQ(take_work_lock(held->get(), base, lock), 0);
        struct stat now {};
        ASSERT_EQ(::stat(lock_file.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino);
        EXPECT_EQ(now.st_mode & 0777, 0600u);
        os::LockFile second;
        EXPECT_EQ(take_work_lock(held->get(), base, second), EWOULDBLOCK);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{std::string(kRecordingLockName), "part001.ts"}));
    }
    // An old file again, held by them: the rescue goes on all the same.
    fs::remove(lock_file);
    test::write_text(lock_file, "");
    ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(lock_file.c_str(), 0644), 0);
    const OtherUsersLockHold again(lock_file, test::kOrdinaryUser);
    ASSERT_EQ(again.said(), 'h') << "the other user's process didn't hold the old lock";
    EXPECT_EQ(rescue(w), 1u);
    EXPECT_EQ(read_recording_info(info_path_for(base))->status, RecordingStatus::Done);
    EXPECT_EQ(w.log.text().find("is held by a running recording"), std::string::npos)
        << w.log.text();
}

// A start-up rescue that a time limit ended (a count that made no progress) while another
// recording ran is tried again by itself, once, when no capture runs beside it, as a recording's
// own finish is: its card says so, and it ends "done".
TEST(Rescue, ARescueATimeLimitEndedIsTriedAgainOnceNoCaptureRuns)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path base = leftover(w.dir_ / "Recordings", "slow", RecordingStatus::Recording);
    const fs::path info_path = info_path_for(base);
    test::StarvedFinish starved(w.dir_.path());
    EXPECT_EQ(rescue(w), 0u);
    starved.restore_limit();
    test::expect_tried_again_once_no_capture_runs(w, info_path, starved);
    EXPECT_TRUE(fs::exists(video_path_for(base)));
}

// The work lock is taken in the folder held open, whatever was swapped in at its name between the
// open and the lock; a folder and lock file an earlier version made readable by all are made the
// user's alone first.
TEST(WorkLock, IsTakenInTheFolderHeldAndOnlyItsUserCanReachIt)
{
    test::TempDir dir;
    const fs::path base = dir / "Rec";
    const fs::path work = path_with_suffix(base, ".parts");
    fs::create_directories(work);
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    test::write_text(work / std::string(kRecordingLockName), "");
    fs::permissions(work / std::string(kRecordingLockName),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read);
    auto held = open_work_folder(base);
    ASSERT_TRUE(held) << held.error().full_text();
    fs::rename(work, dir / "aside.parts");
    fs::create_directories(work);

    os::LockFile lock;
    ASSERT_EQ(take_work_lock(held->get(), base, lock), 0);
    EXPECT_FALSE(fs::exists(work / std::string(kRecordingLockName)));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "aside.parts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "aside.parts" / std::string(kRecordingLockName)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Held: a second taker through the folder is refused.
    os::LockFile second;
    EXPECT_EQ(take_work_lock(held->get(), base, second), EWOULDBLOCK);
}

// After a checked "done" only what the recording and its finish made leaves the work folder: the
// entries finishing refused at the parts' names (another user's file, a second name of a file, a
// FIFO, a folder with its contents) stay as they are, and so does the folder, with a log line.
TEST(Rescue, TheCleanUpAfterDoneLeavesWhatFinishingRefused)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path base = leftover(w.dir_ / "Recordings", "refused", RecordingStatus::Recording);
    const fs::path work = path_with_suffix(base, ".parts");
    test::write_text(work / "part002.ts", "theirs");
    ASSERT_EQ(::chown((work / "part002.ts").c_str(), test::kOtherUser, test::kOtherUser), 0);
    test::write_text(w.dir_ / "mine.txt", "a file of the user's with two names");
    fs::create_hard_link(w.dir_ / "mine.txt", work / "part003.ts");
    ASSERT_EQ(::mkfifo((work / "part004.ts").c_str(), 0600), 0);
    test::write_text(work / "part005.ts" / "inside.txt", "kept");
    test::write_text(work / "notes.txt", "the user's notes");
    for (const char* name : {"part002.ts", "part003.ts", "part004.ts", "part005.ts", "notes.txt"})
        test::set_mtime_ago(work / name, std::chrono::seconds(3600));

    EXPECT_EQ(rescue(w), 1u);
    const auto info = read_recording_info(info_path_for(base));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_TRUE(fs::exists(video_path_for(base)));

    EXPECT_FALSE(fs::exists(work / "part001.ts"));
    EXPECT_FALSE(fs::exists(work / std::string(kRecordingLockName)));
    EXPECT_EQ(test::read_text(work / "part002.ts"), "theirs");
    EXPECT_EQ(test::read_text(work / "part003.ts"), "a file of the user's with two names");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(work / "part004.ts")));
    EXPECT_EQ(test::read_text(work / "part005.ts" / "inside.txt"), "kept");
    EXPECT_EQ(test::read_text(work / "notes.txt"), "the user's notes");
    EXPECT_NE(w.log.text().find(work.string() + ": 5 left in it that the recording didn't make"),
              std::string::npos)
        << w.log.text();
}

// Another user's folder at the work folder's name, holding a video of theirs and a link to a
// private file named as the parts: the start-up rescue and Try again lock nothing in it, read
// nothing of it and leave it as it is; the record stays and its card says why.
TEST(Rescue, AnotherUsersFolderAtTheWorkFoldersNameIsLeftAlone)
{
    constexpr uid_t kTheirUid = 65534;
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    const fs::path crashed = leftover(save, "crashed", RecordingStatus::Recording);
    const fs::path failed = leftover(save, "failed", RecordingStatus::Failed, {"finish_retried"});
    const fs::path secret = w.dir_ / "private" / "secret.ts";
    test::make_ts_part(secret);
    fs::permissions(secret.parent_path(), fs::perms::owner_all);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const std::string sentence =
        "The folder where its recorded parts belong is another user's, so Kavre left it as it is "
        "and made no video from it. Put the recording's own parts folder back in its place, then "
        "choose Try again.";
    auto listing = [](const fs::path& folder) {
        std::vector<std::pair<std::string, std::uintmax_t>> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.emplace_back(e.path().filename().string(),
                               e.is_symlink() ? 0 : fs::file_size(e.path()));
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::vector<std::pair<std::string, std::uintmax_t>>> before;
    for (const fs::path& base : {crashed, failed}) {
        const fs::path work = path_with_suffix(base, ".parts");
        fs::rename(work, path_with_suffix(base, ".aside"));
        test::make_ts_part(work / "part001.ts");
        fs::create_symlink(secret, work / "part002.ts");
        for (const fs::path& theirs : {work / "part001.ts", work})
            ASSERT_EQ(::lchown(theirs.c_str(), kTheirUid, kTheirUid), 0);
        before.push_back(listing(work));
    }

    EXPECT_EQ(rescue(w), 0u);
    const Status again =
        test::run_value(w.runtime_.executor(),
                        finish_recording_again(w.manager(), info_path_for(failed), real_clock()),
                        std::chrono::seconds(60));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full_text(), sentence);

    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path base = i == 0 ? crashed : failed;
        SCOPED_TRACE(base.string());
        EXPECT_EQ(listing(path_with_suffix(base, ".parts")), before[i]);
        EXPECT_FALSE(fs::exists(video_path_for(base)));
        EXPECT_TRUE(fs::exists(path_with_suffix(base, ".aside/part001.ts")));
        auto info = read_recording_info(info_path_for(base));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, RecordingStatus::Failed);
        EXPECT_EQ(info->failure, sentence);
        // The card neither shows their folder nor says the recording is kept in it, and the
        // crash's record, tried for the first time at this start, isn't said to be tried again.
        const RecordingView view = build_recording_view(*info, info_path_for(base), false);
        EXPECT_FALSE(view.parts_path);
        EXPECT_TRUE(view.parts_taken);
        EXPECT_EQ(has_tag(*info, kTagRescued), base == crashed);
        EXPECT_TRUE(has_tag(*info, kTagFinishRetried));
    }
}

// Sets the modified time of `path` to `t`.
void set_mtime_at(const fs::path& path, UtcTime t)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    struct timespec times[2] = {{0, UTIME_OMIT},
                                {static_cast<time_t>(ns.count() / 1'000'000'000),
                                 static_cast<long>(ns.count() % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Auto-delete never moves a recording whose finish runs or is about to run: Try again holds the
// work-folder lock from its start, also while it waits for the parts to go quiet and the record
// still says "failed". Neither the preview nor a pass takes it meanwhile; the try finishes it,
// and only then may a pass move it.
TEST(FinishAgain, AutoDeleteLeavesItAloneWhileItWaitsForQuietParts)
{
    RecorderWorld w;
    const fs::path trash = test::empty_test_trash();
    const fs::path base = leftover(w.dir_ / "Recordings", "waiting", RecordingStatus::Failed);
    const fs::path info_path = info_path_for(base);
    // The manual clock runs ahead of the real one, so the lock file the try makes is old to it,
    // and the part was written a second ago: the try waits for the parts to go quiet.
    if (const auto behind = utc_now() - w.clock_.now(); behind > std::chrono::seconds(0))
        w.clock_.advance(behind);
    w.clock_.advance(std::chrono::seconds(10));
    set_mtime_at(path_with_suffix(base, ".parts/part001.ts"),
                 w.clock_.now() - std::chrono::seconds(1));
    Settings settings = w.settings_->snapshot();
    settings.auto_delete = AutoDelete{.enabled = true,
                                      .max_age_days = std::nullopt,
                                      .max_total_gb = 0.0}; // every eligible recording goes

    std::atomic<bool> done{false};
    Status answer;
    spawn_detached(w.runtime_.executor(), "try again",
                   [](Manager m, fs::path info, const Clock& clock, Status& out,
                      std::atomic<bool>& d) -> Task<void> {
                       out = co_await finish_recording_again(std::move(m), std::move(info), clock);
                       d = true;
                   }(w.manager(), info_path, w.clock_, answer, done));
    ASSERT_TRUE(within_a_minute([&w] { return w.clock_.sleepers() == 1; }));
    ASSERT_EQ(read_recording_info(info_path)->status, RecordingStatus::Failed);

    const auto preview = select_auto_delete(settings, settings.auto_delete, {}, utc_now());
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->items.empty());
    EXPECT_EQ(run_auto_delete(settings, {}, utc_now()), AutoDeleteOutcome{});
    EXPECT_TRUE(fs::exists(info_path));
    EXPECT_TRUE(fs::exists(path_with_suffix(base, ".parts/part001.ts")));

    ASSERT_TRUE(within_a_minute([&] {
        if (w.clock_.sleepers() > 0)
            w.clock_.advance(std::chrono::seconds(1));
        return done.load();
    }));
    EXPECT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(read_recording_info(info_path)->status, RecordingStatus::Done);
    EXPECT_TRUE(fs::exists(video_path_for(base)));
    EXPECT_EQ(run_auto_delete(settings, {}, utc_now()).moved, 1u);
    EXPECT_FALSE(fs::exists(info_path));
}

// The orderly quit waits for the rescue's finish as for a recording's, and its report has one
// that failed; once the quit has begun the rescue starts no other finish: the rest stay as they
// are for the next start.
TEST(Rescue, TheQuitWaitsForItsFinishAndNoOtherStarts)
{
    RecorderWorld w;
    w.use_real_finish();
    test::StandInFfmpeg ffmpeg(w.dir_ / "stand-in");
    ffmpeg.hold(true);
    ffmpeg.fault(true);
    const fs::path save = w.dir_ / "Recordings";
    const fs::path bases[] = {leftover(save, "one", RecordingStatus::Recording),
                              leftover(save, "two", RecordingStatus::Recording)};
    std::atomic<bool> done{false};
    std::size_t rescued = 0;
    spawn_detached(w.runtime_.executor(), "rescue",
                   [](Manager m, std::size_t& out, std::atomic<bool>& d) -> Task<void> {
                       out = co_await rescue_unfinished_recordings(std::move(m), utc_now(),
                                                                   real_clock());
                       d = true;
                   }(w.manager(), rescued, done));
    ASSERT_TRUE(within_a_minute([&ffmpeg] { return !ffmpeg.calls().empty(); }));
    const bool one_first =
        read_recording_info(info_path_for(bases[0]))->status == RecordingStatus::Converting;
    const fs::path first = bases[one_first ? 0 : 1];
    const fs::path second = bases[one_first ? 1 : 0];
    ASSERT_EQ(read_recording_info(info_path_for(first))->status, RecordingStatus::Converting);

    const std::vector<FinishWait> waits = w.manager().quit_sweep();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_FALSE(waits[0].finished->load());
    ffmpeg.hold(false);
    ASSERT_TRUE(within_a_minute([&done] { return done.load(); }));
    EXPECT_EQ(rescued, 0u);
    EXPECT_TRUE(waits[0].finished->load());
    EXPECT_TRUE(waits[0].finished_signal.is_set());
    ASSERT_TRUE(waits[0].outcome);
    EXPECT_EQ(waits[0].outcome(),
              (UnfinishedRecording{file_name_string(first),
                                   "The recorded parts couldn't be joined into one video. Kavre "
                                   "won't try again by itself: choose Try again on its card in "
                                   "the Library.",
                                   path_with_suffix(first, ".parts").string()}));
    EXPECT_EQ(read_recording_info(info_path_for(first))->status, RecordingStatus::Failed);

    const auto untouched = read_recording_info(info_path_for(second));
    EXPECT_EQ(untouched->status, RecordingStatus::Recording);
    EXPECT_TRUE(untouched->tags.empty());
    const std::string log = w.log.text();
    EXPECT_EQ(log.find("rescuing " + info_path_for(second).string()), std::string::npos) << log;
    EXPECT_NE(log.find("quitting: 1 recording(s) left for the next start to finish"),
              std::string::npos)
        << log;
}

TEST(Rescue, RecordingsOfThisRunAreLeftAlone)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    // Written after this run started: a recording of this run, whatever its folder says.
    const fs::path fresh = leftover(save, "fresh", RecordingStatus::Recording);
    test::set_mtime_ago(info_path_for(fresh), std::chrono::seconds(0));
    // An older file whose id is in the recordings table.
    const fs::path running = leftover(save, "running", RecordingStatus::Recording);
    RecordingHandle handle;
    w.manager().insert_recording("running-id", handle);

    EXPECT_EQ(rescue(w, utc_now() - std::chrono::seconds(60)), 0u);
    EXPECT_EQ(read_recording_info(info_path_for(fresh))->status, RecordingStatus::Recording);
    EXPECT_EQ(read_recording_info(info_path_for(running))->status, RecordingStatus::Recording);
    EXPECT_TRUE(fs::exists(path_with_suffix(running, ".parts/part001.ts")));
    EXPECT_FALSE(fs::exists(video_path_for(running)));
}

TEST(Rescue, ARecordingThatAnotherCopyHoldsIsLeftAloneUntilItLetsGo)
{
    RecorderWorld w;
    w.use_real_finish();
    const fs::path save = w.dir_ / "Recordings";
    // Another copy of the program on the same save folder is recording this one: its
    // information file looks like a crash's leftover.
    const fs::path live = leftover(save, "live", RecordingStatus::Recording);
    test::LockHolder other("recording", live);
    ASSERT_TRUE(other.holds()) << other.line();

    EXPECT_EQ(rescue(w), 0u);
    EXPECT_EQ(read_recording_info(info_path_for(live))->status, RecordingStatus::Recording);
    EXPECT_TRUE(fs::exists(path_with_suffix(live, ".parts/part001.ts")));
    EXPECT_FALSE(fs::exists(video_path_for(live)));
    const std::string log = w.log.text();
    EXPECT_EQ(log.find("rescuing "), std::string::npos) << log;
    EXPECT_NE(log.find(info_path_for(live).string() +
                       " is held by a running recording or its rescue; left alone"),
              std::string::npos)
        << log;

    // That copy is gone without finishing it: now it is a leftover.
    other.kill();
    EXPECT_EQ(rescue(w), 1u);
    EXPECT_EQ(read_recording_info(info_path_for(live))->status, RecordingStatus::Done);
    EXPECT_FALSE(fs::exists(path_with_suffix(live, ".parts")));
}

TEST(Supervisor, StepsInOrder)
{
    RecorderWorld w;
    w.use_real_finish();
    leftover(w.dir_ / "Recordings", "crashed", RecordingStatus::Converting);
    LiveCheck live = LiveCheck::live(RecorderWorld::live_info());
    w.answer_checks({live});
    test::FakeAttempt forever;
    forever.wait_for_stop = true;
    w.script({forever});

    std::atomic<int> passes{0};
    std::atomic<bool> watch_loop{false};
    SupervisorHooks hooks;
    hooks.clock = &w.clock_;
    hooks.start_auto_delete_pass = [&passes] { ++passes; };
    hooks.run_watch_loop = [&watch_loop](HttpClient) -> Task<void> {
        watch_loop = true;
        co_return;
    };
    hooks.start_from_link = link_recording_starter(w.manager(), {});
    const std::vector<std::string> args = {
        "kavre", "--chat", "--record", "https://www.twitch.tv/foo", "--page", "library"};
    std::atomic<bool> ended{false};
    spawn_detached(w.runtime_.executor(), "supervisor",
                   [](Manager m, std::vector<std::string> a, SupervisorHooks h,
                      std::atomic<bool>& e) -> Task<void> {
                       auto run = run_startup_supervisor(std::move(m), std::move(a), std::move(h));
                       co_await std::move(run);
                       e = true;
                   }(w.manager(), args, hooks, ended));
    // The page wait is 2 s on the manual clock.
    for (int i = 0; i < 60000 && !ended; ++i) {
        if (w.clock_.sleepers() > 0 && w.manager().count_running_recordings() == 1 && !ended)
            w.clock_.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(watch_loop);
    // The rescue runs beside the other steps; the hourly task starts once it is over.
    ASSERT_TRUE(within_a_minute([&passes] { return passes > 0; }));
    EXPECT_EQ(passes, 1);
    const auto ids = w.manager().running_recording_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(w.record(ids[0]).save_chat); // "--chat" anywhere
    std::vector<std::string> told;
    for (const auto& e : w.desktop_.events())
        if (e.name != "recording")
            told.push_back(e.name + " " + e.payload);
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"go-page \"library\"", "library-changed null"}));
    const std::string log = w.log.text();
    const auto rescued = log.find("rescued 1 recording(s) after a crash");
    EXPECT_NE(rescued, std::string::npos);
    w.manager().request_recording_stop(ids[0]);
    ASSERT_TRUE(w.run_to_end(ids[0]));
}

// A rescue that takes long (a stand-in ffmpeg that holds the join until told) holds up neither
// the watch loop nor the rest of the start-up; the hourly task, whose auto-delete must not look
// at a recording being rescued, starts once it is over.
TEST(Supervisor, ALongRescueDoesNotHoldUpTheWatchLoop)
{
    RecorderWorld w;
    w.use_real_finish();
    test::StandInFfmpeg ffmpeg(w.dir_ / "stand-in");
    ffmpeg.hold(true);
    const fs::path base = leftover(w.dir_ / "Recordings", "crashed", RecordingStatus::Recording);
    std::atomic<int> passes{0};
    std::atomic<bool> watching{false};
    SupervisorHooks hooks;
    hooks.clock = &w.clock_;
    hooks.start_auto_delete_pass = [&passes] { ++passes; };
    hooks.run_watch_loop = [&watching](HttpClient) -> Task<void> {
        watching = true;
        co_return;
    };
    spawn_detached(w.runtime_.executor(), "supervisor",
                   run_startup_supervisor(w.manager(), {"kavre"}, hooks));

    ASSERT_TRUE(within_a_minute([&ffmpeg] { return !ffmpeg.calls().empty(); }));
    ASSERT_TRUE(within_a_minute([&watching] { return watching.load(); }));
    // The watch loop runs while the rescue's ffmpeg still waits.
    EXPECT_EQ(ffmpeg.calls().size(), 1u);
    EXPECT_EQ(read_recording_info(info_path_for(base))->status, RecordingStatus::Converting);
    EXPECT_EQ(passes, 0);

    ffmpeg.hold(false);
    ASSERT_TRUE(within_a_minute([&passes] { return passes > 0; }));
    EXPECT_EQ(read_recording_info(info_path_for(base))->status, RecordingStatus::Done);
    bool told = false;
    for (const auto& e : w.desktop_.events())
        told = told || e.name == "library-changed";
    EXPECT_TRUE(told);
}

TEST(Supervisor, CommandLineLinksThatCantBeRecorded)
{
    RecorderWorld w;
    EXPECT_EQ(switch_value({"kavre", "--record"}, "--record"), std::nullopt);
    EXPECT_EQ(switch_value({"kavre", "--record", "--chat"}, "--record"), "--chat");
    test::run_until(w.runtime_.executor(),
                    record_from_command_line(link_recording_starter(w.manager(), {}),
                                             "not a link at all",
                                             {"kavre", "--record", "not a link at all"}));
    w.default_check = LiveCheck::offline("Foo");
    test::run_until(w.runtime_.executor(),
                    record_from_command_line(link_recording_starter(w.manager(), {}),
                                             "https://www.twitch.tv/foo", {}));
    const std::string log = w.log.text();
    EXPECT_NE(log.find("--record: "), std::string::npos);
    EXPECT_NE(log.find("--record: Foo isn't live right now"), std::string::npos);
    EXPECT_EQ(w.manager().count_running_recordings(), 0u);
}

} // namespace
} // namespace kavre
