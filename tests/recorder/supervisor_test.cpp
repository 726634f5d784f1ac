// The start-up supervisor's steps and the crash rescue, on temporary library folders with parts
// made by Debian's ffmpeg and finished by it.
#include "recorder/supervisor.hpp"

#include "app/process.hpp"
#include "library/listing.hpp"
#include "recorder_world.hpp"
#include "support/lock_holder.hpp"
#include "support/run.hpp"
#include "support/tools_fixture.hpp"

#include <gtest/gtest.h>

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
    EXPECT_NE(log.find("rescued " + info_path_for(spaced).string()), std::string::npos);
    EXPECT_EQ(log.find("rescuing " + info_path_for(gone).string()), std::string::npos);
    // Each handled recording reached the page as a finished view.
    std::size_t views = 0;
    for (const auto& e : w.desktop_.events())
        views += e.name == "recording" && e.payload.find("\"active\":false") != std::string::npos;
    EXPECT_EQ(views, 2u);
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
    EXPECT_NE(log.find("rescuing " + info_path_for(failed).string() +
                       ": its finishing failed (no reason kept); trying once more"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("couldn't rescue " + info_path_for(failed).string() + ": ffmpeg said no"),
              std::string::npos);
    for (const fs::path& left : {retried, no_parts}) {
        EXPECT_EQ(log.find("rescuing " + info_path_for(left).string()), std::string::npos);
        EXPECT_EQ(read_recording_info(info_path_for(left))->status, RecordingStatus::Failed);
    }
    EXPECT_EQ(w.desktop_.opening_window(),
              (std::vector<test::FakeDesktop::Notification>{
                  {"Recording of failed didn't finish",
                   "Kavre couldn't turn the recorded parts into one video. Everything recorded is "
                   "kept in \"failed.parts\"."}}));

    // The next start leaves it alone, even where finishing would work now.
    w.finish_error.reset();
    EXPECT_EQ(rescue(w), 0u);
    log = w.log.text();
    const std::string rescuing = "rescuing " + info_path_for(failed).string();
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
    EXPECT_EQ(passes, 1);
    const auto ids = w.manager().running_recording_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(w.record(ids[0]).save_chat); // "--chat" anywhere
    std::vector<std::string> order;
    for (const auto& e : w.desktop_.events())
        if (e.name != "recording")
            order.push_back(e.name + " " + e.payload);
    EXPECT_EQ(order, (std::vector<std::string>{"library-changed null", "go-page \"library\""}));
    EXPECT_NE(w.log.text().find("rescued 1 recording(s) after a crash"), std::string::npos);
    w.manager().request_recording_stop(ids[0]);
    ASSERT_TRUE(w.run_to_end(ids[0]));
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
