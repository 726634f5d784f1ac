// A recording's life with a scripted world: attempts, settling, the failure window, outages on
// a manual clock, stops, a full disk, and the finish sequence's texts and tags.
#include "recorder/recording_task.hpp"

#include "app/capture_load.hpp"
#include "finishing/finishing_checks.hpp"
#include "finishing/finishing_tally.hpp"
#include "recorder/supervisor.hpp"
#include "recorder_world.hpp"
#include "support/lock_holder.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "timed_out_finish.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::FakeAttempt;
using test::RecorderWorld;

constexpr std::uint64_t kBig = 100'000;

FakeAttempt fake(double secs, std::uint64_t bytes,
                 std::optional<std::string> end = std::string("stream_ended"),
                 bool hook_error = false)
{
    FakeAttempt a;
    a.video_secs = secs;
    a.bytes = bytes;
    a.end_text = std::move(end);
    a.hook_error = hook_error;
    return a;
}

FakeAttempt good(double secs)
{
    return fake(secs, kBig);
}

// Asks every recording of the world to stop. Called from inside an attempt, which may run before
// begin_recording has answered the test with the recording's id.
void stop_all(RecorderWorld& w)
{
    for (const std::string& id : w.manager().running_recording_ids())
        w.manager().request_recording_stop(id);
}

// `a`, made to run until it asks every recording to stop.
FakeAttempt stopping_all(RecorderWorld& w, FakeAttempt a)
{
    a.wait_for_stop = true;
    a.during = [&w] { stop_all(w); };
    return a;
}

// The request for "foo" with chat saving on.
BeginRequest foo_with_chat()
{
    BeginRequest req = RecorderWorld::foo_request();
    req.save_chat = true;
    return req;
}

bool wait_until(const std::function<bool()>& test)
{
    for (int i = 0; i < 5000; ++i) {
        if (test())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(RecordingTask, AnEmptyFirstAttemptLeavesNoPartAndItsIndexIsGivenOutAgain)
{
    RecorderWorld w;
    w.script({fake(0, 100, "error: 403 Forbidden"), good(12)});
    w.answer_checks({LiveCheck::live(RecorderWorld::live_info())});
    auto id = w.begin_foo();
    ASSERT_TRUE(id) << id.error().full_text();
    ASSERT_TRUE(w.run_to_end(*id));

    const RecordingInfo info = w.record(*id);
    ASSERT_EQ(info.parts.size(), 1u);
    EXPECT_EQ(info.parts[0].index, 1u);
    EXPECT_TRUE(info.parts[0].file.ends_with(".parts/part001.ts"));
    EXPECT_EQ(info.parts[0].end_reason, "stream_ended");
    EXPECT_EQ(w.video_failures, (std::vector<std::string>{"error: 403 Forbidden"}));
    EXPECT_EQ(info.status, RecordingStatus::Done);
    EXPECT_FALSE(info.error);
    auto h = w.manager().find_recording(*id);
    EXPECT_TRUE(fs::exists(video_path_for(h->base)));
    EXPECT_FALSE(fs::exists(path_with_suffix(h->base, ".parts")));
    EXPECT_EQ(w.attempts_started(), 2u);
    EXPECT_EQ(w.keeper_.holders(), 0u);
    // The file on disk is the final record.
    auto on_disk = read_recording_info(h->info_path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->status, RecordingStatus::Done);
    const std::string log = w.log.text();
    EXPECT_NE(log.find("foo: finishing (StreamEnded)"), std::string::npos);
    EXPECT_NE(log.find("check=Offline -> Finish(StreamEnded)"), std::string::npos);
}

TEST(RecordingTask, FifteenWeakAttemptsGiveUpAndHookErrorPartsCountAsWorking)
{
    struct Case {
        const char* what;
        FakeAttempt attempt;
        bool gives_up;
        RecordingStatus status;
    };
    const Case cases[] = {
        {"short parts", fake(1.0, kBig, "error: dropped"), true, RecordingStatus::Done},
        {"empty parts", fake(0, 10, "error: dropped"), true, RecordingStatus::Failed},
        {"hook_error parts that stay", fake(0, kBig, "error: dropped", true), false,
         RecordingStatus::Done},
    };
    for (const auto& c : cases) {
        RecorderWorld w;
        w.default_check = LiveCheck::live(RecorderWorld::live_info());
        std::vector<FakeAttempt> script(20, c.attempt);
        w.script(script);
        // A 21st attempt runs until it is stopped.
        w.script({stopping_all(w, fake(5, kBig))});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id)) << c.what;
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(has_tag(info, kTagKeptFailing), c.gives_up) << c.what;
        EXPECT_EQ(w.attempts_started(), c.gives_up ? 15u : 21u) << c.what;
        EXPECT_EQ(w.manager().kept_failing({"twitch", "foo", "s1"}), c.gives_up) << c.what;
        EXPECT_EQ(info.status, c.status) << c.what;
        if (c.status == RecordingStatus::Failed) {
            EXPECT_EQ(info.error, kept_failing_error("Twitch"));
        }
    }
}

TEST(RecordingTask, StopWhileCapturingAndDuringAnOutageWait)
{
    {
        RecorderWorld w;
        w.script({stopping_all(w, fake(8, kBig))});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(info.status, RecordingStatus::Done);
        ASSERT_EQ(info.parts.size(), 1u);
        EXPECT_EQ(info.parts[0].end_reason, "stopped");
        EXPECT_NE(w.log.text().find("foo: finishing (Stopped)"), std::string::npos);
    }
    {
        RecorderWorld w;
        w.script({good(8)});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        // The first check says offline; the recording waits 2 s on the manual clock.
        ASSERT_TRUE(wait_until([&] {
            auto note = w.note(*id);
            return note && note->starts_with("Stream went offline") && w.clock_.sleepers() > 0;
        }));
        EXPECT_EQ(w.note(*id), "Stream went offline, waiting in case it comes back · 0:00");
        EXPECT_EQ(w.record(*id).status, RecordingStatus::Reconnecting);
        w.manager().request_recording_stop(*id);
        auto h = w.manager().find_recording(*id);
        ASSERT_TRUE(wait_until([&] { return h->finished->load(); }));
        EXPECT_NE(w.log.text().find("foo: finishing (Stopped)"), std::string::npos);
        EXPECT_EQ(w.attempts_started(), 1u);
    }
}

TEST(RecordingTask, DiskFullBeforeAndDuringAnAttempt)
{
    {
        // Exactly 500,000,000 bytes lets the attempt start; one byte less ends the recording.
        RecorderWorld w;
        FakeAttempt first = good(8);
        first.during = [&w] { w.free_bytes = 500'000'000; };
        FakeAttempt second = good(8);
        second.during = [&w] { w.free_bytes = 499'999'999; };
        w.script({first, second});
        w.default_check = LiveCheck::live(RecorderWorld::live_info());
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(w.attempts_started(), 2u);
        EXPECT_EQ(info.parts.size(), 2u);
        EXPECT_EQ(info.tags, (std::vector<std::string>{"disk_full"}));
        EXPECT_EQ(info.status, RecordingStatus::Done);
    }
    {
        // The attempt's own free-space watch stopped it: DiskFull, not Stopped.
        RecorderWorld w;
        FakeAttempt a = fake(8, kBig, std::nullopt);
        a.disk_full = true;
        w.script({a});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_TRUE(has_tag(w.record(*id), kTagDiskFull));
        EXPECT_NE(w.log.text().find("foo: finishing (DiskFull)"), std::string::npos);
        // A crash while the video is made leaves an information file that tells the start-up
        // rescue everything the finish knew: converting, the end time, the reason's tag, the
        // part's seconds.
        ASSERT_TRUE(w.info_at_finish);
        const RecordingInfo& on_disk = *w.info_at_finish;
        EXPECT_EQ(on_disk.status, RecordingStatus::Converting);
        EXPECT_TRUE(on_disk.record_ended_at);
        EXPECT_EQ(on_disk.tags, std::vector<std::string>{"disk_full"});
        ASSERT_EQ(on_disk.parts.size(), 1u);
        EXPECT_EQ(on_disk.parts[0].video_secs, 8.0);
    }
}

TEST(RecordingTask, FinishTextsPerReason)
{
    {
        // Unreachable for the network grace: NetworkLost, the error cleared, the note names
        // the site with the elapsed time.
        RecorderWorld w;
        w.script({good(8)});
        w.default_check = LiveCheck::offline("x");
        w.fail_checks(40, "connection refused");
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(info.status, RecordingStatus::Done);
        EXPECT_FALSE(info.error);
        const std::string log = w.log.text();
        EXPECT_NE(log.find("twitch https://www.twitch.tv/foo: live check failed: connection "
                           "refused"),
                  std::string::npos);
        EXPECT_NE(log.find("foo: finishing (NetworkLost)"), std::string::npos);
        bool note_seen = false;
        for (const auto& e : w.desktop_.events())
            note_seen = note_seen ||
                        e.payload.find("Can't reach Twitch, retrying · 0:0") != std::string::npos;
        EXPECT_TRUE(note_seen);
    }
    {
        // Stopped before any chunk: no video, the empty work folder removed.
        RecorderWorld w;
        w.script({stopping_all(w, fake(0, 0))});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(info.status, RecordingStatus::Failed);
        EXPECT_EQ(info.error, "No video was recorded");
        EXPECT_EQ(info.failure, "No video was recorded.");
        auto h = w.manager().find_recording(*id);
        EXPECT_FALSE(fs::exists(path_with_suffix(h->base, ".parts")));
        EXPECT_FALSE(fs::exists(video_path_for(h->base)));
    }
    {
        // The same, with a folder where the information file goes: the final write's failure is
        // a warning with its cause.
        RecorderWorld w;
        FakeAttempt a = stopping_all(w, fake(0, 0));
        a.during = [&w] {
            for (const std::string& id : w.manager().running_recording_ids()) {
                const fs::path info = info_path_for(w.manager().find_recording(id)->base);
                fs::remove(info);
                fs::create_directory(info);
            }
            stop_all(w);
        };
        w.script({std::move(a)});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_EQ(w.record(*id).status, RecordingStatus::Failed);
        EXPECT_NE(w.log.text().find("[warn] foo: couldn't write the information file: "),
                  std::string::npos)
            << w.log.text();
    }
    {
        // A finishing failure keeps the parts and shows its text.
        RecorderWorld w;
        w.finish_error = "ffmpeg said no";
        w.script({good(8)});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(info.status, RecordingStatus::Failed);
        EXPECT_EQ(info.error, "ffmpeg said no");
        auto h = w.manager().find_recording(*id);
        EXPECT_TRUE(fs::exists(sibling_path(h->base, info.parts[0].file)));
        EXPECT_NE(w.log.text().find("foo: conversion failed: ffmpeg said no"), std::string::npos);
        // Finishing is over: the work folder's lock is free for a later start's rescue.
        test::LockHolder later("recording", h->base);
        EXPECT_TRUE(later.holds()) << later.line();
    }
}

// A recording that ends failed is said on its card; while the window is hidden a notification
// says it too (under the Notifications switch), with where the parts are, and opens the window,
// and the background notice hears of it whatever the switch says.
TEST(RecordingTask, AFailedEndIsToldByANotificationWhileTheWindowIsHidden)
{
    struct Case {
        const char* name;
        bool hidden;
        bool notifications;
        bool told;
    };
    const Case cases[] = {
        {"hidden", true, true, true},
        {"shown", false, true, false},
        {"hidden, notifications off", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderWorld w;
        w.desktop_.hidden = c.hidden;
        Settings s = w.settings_->snapshot();
        s.notifications = c.notifications;
        w.settings_->replace_in_memory(s);
        auto out_of_view = std::make_shared<std::vector<std::string>>();
        w.manager().app().set_failed_out_of_view(
            [out_of_view](std::string name) { out_of_view->push_back(std::move(name)); });
        w.finish_error = "ffmpeg said no";
        w.script({good(8)});
        auto id = w.begin_foo();
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_EQ(*out_of_view,
                  c.hidden ? std::vector<std::string>{"Foo"} : std::vector<std::string>{});
        const RecordingInfo info = w.record(*id);
        EXPECT_EQ(info.status, RecordingStatus::Failed);
        EXPECT_EQ(info.failure, "Kavre couldn't turn the recorded parts into one video.");
        // The parts folder by the name its card gives, and that the next start tries again.
        const std::string parts =
            path_with_suffix(w.manager().find_recording(*id)->base, ".parts").filename().string();
        std::vector<test::FakeDesktop::Notification> expected;
        if (c.told)
            expected.push_back({"Recording of Foo didn't finish",
                                "Kavre couldn't turn the recorded parts into one video. "
                                "Everything recorded is kept in \"" +
                                    parts + "\". Kavre tries again the next time it starts."});
        EXPECT_EQ(w.desktop_.opening_window(), expected);
        EXPECT_EQ(w.desktop_.notifications(), expected);
        // Its Open shows the recording's card in the Library.
        EXPECT_EQ(w.desktop_.places(), c.told
                                           ? std::vector<std::string>{recording_place_json(info.id)}
                                           : std::vector<std::string>{});
        // The log tells what happened, not "done".
        const std::string log = w.log.text();
        EXPECT_NE(log.find("foo: finishing failed; the parts are kept"), std::string::npos) << log;
        EXPECT_EQ(log.find("foo: done"), std::string::npos) << log;
    }
}

// The parts go only once the record on the disk says the video is verified: when that record
// can't be written (something stands in the information file's way), they stay, and the next
// start finishes the recording from the video in place.
TEST(RecordingTask, ThePartsStayUntilTheRecordOnTheDiskSaysDone)
{
    RecorderWorld w;
    w.after_finish = [](const fs::path& base) {
        const fs::path info = info_path_for(base);
        fs::remove(info);
        fs::create_directories(info / "in the way");
    };
    w.script({good(8)});
    auto id = w.begin_foo();
    ASSERT_TRUE(id);
    const fs::path base = w.manager().find_recording(*id)->base;
    ASSERT_TRUE(w.run_to_end(*id));
    EXPECT_TRUE(fs::exists(path_with_suffix(base, ".parts/part001.ts")));
    EXPECT_NE(w.log.text().find("foo: couldn't write the information file, so the parts stay "
                                "for the next start"),
              std::string::npos)
        << w.log.text();
}

TEST(RecordingTask, ConvertProgressIsPublishedAtMostEvery300Milliseconds)
{
    RecorderWorld w;
    w.script({good(8)});
    using std::chrono::milliseconds;
    // The first report goes out at once; 200 ms later nothing; 301 ms after the last one
    // published it goes out, and 200 ms after that nothing again.
    w.progress_script = {{0.1, milliseconds(0)},
                         {0.2, milliseconds(200)},
                         {0.3, milliseconds(101)},
                         {0.4, milliseconds(200)}};
    auto id = w.begin_foo();
    ASSERT_TRUE(id);
    ASSERT_TRUE(w.run_to_end(*id));
    std::vector<std::string> shown;
    for (const auto& e : w.desktop_.events())
        for (const char* f : {"0.1", "0.2", "0.3", "0.4"})
            if (e.payload.find(std::string("\"convert_progress\":") + f) != std::string::npos)
                shown.emplace_back(f);
    EXPECT_EQ(shown, (std::vector<std::string>{"0.1", "0.3"}));
    // The final view is inactive and carries no progress.
    const auto events = w.desktop_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().payload.find("\"active\":false"), std::string::npos);
    EXPECT_NE(events.back().payload.find("\"convert_progress\":null"), std::string::npos);
}

TEST(RecordingTask, ChatAtTheStartAndTheEnd)
{
    {
        RecorderWorld w;
        w.script({good(8)});
        auto id = w.begin(foo_with_chat());
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_EQ(w.chat_calls, (std::vector<bool>{true, false}));
        const RecordingInfo info = w.record(*id);
        ASSERT_TRUE(info.files.chat);
        EXPECT_TRUE(info.files.chat->ends_with(".chat.jsonl"));
    }
    {
        // The chat file can't be opened: logged, and the recording goes on without chat.
        RecorderWorld w;
        w.chat_fails = true;
        w.script({good(8)});
        auto id = w.begin(foo_with_chat());
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_NE(w.log.text().find("foo: couldn't start chat: chat file can't be opened"),
                  std::string::npos);
        EXPECT_EQ(w.record(*id).status, RecordingStatus::Done);
    }
    {
        // Turning the chat off fails: a warning with its cause, and the recording finishes.
        RecorderWorld w;
        w.chat_off_fails = true;
        w.script({good(8)});
        auto id = w.begin(foo_with_chat());
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_NE(w.log.text().find("[warn] foo: couldn't turn the chat off: chat file can't be "
                                    "closed"),
                  std::string::npos);
        EXPECT_EQ(w.record(*id).status, RecordingStatus::Done);
    }
    {
        // No chat target: save_chat goes off with one warning.
        RecorderWorld w;
        w.script({good(8)});
        BeginRequest req = foo_with_chat();
        req.live.chat_target = ChatTarget{};
        auto id = w.begin(std::move(req));
        ASSERT_TRUE(id);
        ASSERT_TRUE(w.run_to_end(*id));
        EXPECT_FALSE(w.record(*id).save_chat);
        EXPECT_NE(w.log.text().find("foo: this stream has no chat we can save"), std::string::npos);
    }
}

// The views of one recording the page received, in order.
std::vector<nlohmann::json> views_of(const RecorderWorld& w, const std::string& id)
{
    std::vector<nlohmann::json> out;
    for (const auto& e : w.desktop_.events()) {
        if (e.name != "recording")
            continue;
        nlohmann::json view = nlohmann::json::parse(e.payload);
        if (view["id"] == id)
            out.push_back(std::move(view));
    }
    return out;
}

Status try_again(RecorderWorld& w, const fs::path& info_path)
{
    return test::run_value(w.runtime_.executor(),
                           finish_recording_again(w.manager(), info_path, real_clock()),
                           std::chrono::seconds(60));
}

// One real two-second part, the recording's only attempt.
FakeAttempt real_part(RecorderWorld& w)
{
    const fs::path media = w.dir_ / "media.ts";
    if (!fs::exists(media))
        test::make_ts_part(media);
    FakeAttempt a = good(2);
    a.media = media;
    return a;
}

// "Try again" in the run where the recording's own finish failed: its entry stays in the
// recordings table, ended, and that is no reason to refuse it. While the fault stays the retry
// runs and fails again, and the card's view says what failed and when; once the fault is mended
// the retry finishes it, and the parts go with the record saying "done".
TEST(RecordingTask, TryAgainWorksInTheRunWhereTheFinishFailed)
{
    RecorderWorld w;
    w.use_real_finish();
    test::StandInFfmpeg ffmpeg(w.dir_ / "stand-in");
    ffmpeg.fault(true);
    w.script({real_part(w)});
    auto id = w.begin_foo();
    ASSERT_TRUE(id);
    ASSERT_TRUE(w.run_to_end(*id));
    const RecordingHandle h = *w.manager().find_recording(*id);
    const fs::path part = path_with_suffix(h.base, ".parts/part001.ts");
    ASSERT_EQ(w.record(*id).status, RecordingStatus::Failed);
    ASSERT_TRUE(fs::exists(part));
    const nlohmann::json ended = views_of(w, *id).back();
    ASSERT_EQ(ended["status"], "failed");
    ASSERT_TRUE(ended["failed_at"].is_string());
    const std::size_t calls_at_end = ffmpeg.calls().size();
    ASSERT_GT(calls_at_end, 0u);

    // The fault stays: the retry runs ffmpeg again and fails again, told on the card.
    const UtcTime asked = utc_now();
    Status answer = try_again(w, h.info_path);
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_GT(ffmpeg.calls().size(), calls_at_end);
    auto info = read_recording_info(h.info_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    EXPECT_EQ(info->failure, "The recorded parts couldn't be joined into one video.");
    ASSERT_TRUE(info->failed_at);
    EXPECT_GE(*info->failed_at, asked - std::chrono::seconds(1)); // the file keeps whole seconds
    EXPECT_LE(*info->failed_at, utc_now());
    EXPECT_TRUE(fs::exists(part));
    const nlohmann::json again = views_of(w, *id).back();
    EXPECT_EQ(again["status"], "failed");
    EXPECT_EQ(again["active"], false);
    EXPECT_EQ(again["failure"], "The recorded parts couldn't be joined into one video.");
    EXPECT_TRUE(again["failed_at"].is_string());
    EXPECT_NE(again["failed_at"], ended["failed_at"]);
    EXPECT_EQ(again["parts_path"], path_with_suffix(h.base, ".parts").string());

    // Mended: the retry in the same run finishes it.
    ffmpeg.fault(false);
    answer = try_again(w, h.info_path);
    ASSERT_TRUE(answer) << answer.error().full_text();
    info = read_recording_info(h.info_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_FALSE(info->failure);
    EXPECT_FALSE(info->failed_at);
    EXPECT_TRUE(fs::exists(video_path_for(h.base)));
    EXPECT_FALSE(fs::exists(path_with_suffix(h.base, ".parts")));
    const nlohmann::json done = views_of(w, *id).back();
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["active"], false);
    EXPECT_EQ(done["video_path"], video_path_for(h.base).string());
}

// A recording whose finish found the disk too full, in the same run: Try again while the space
// is still missing fails again for want of space; once there is room it finishes.
TEST(RecordingTask, TryAgainOnARecordingWaitingForDiskSpaceInTheSameRun)
{
    RecorderWorld w;
    w.use_real_finish();
    FakeAttempt a = real_part(w);
    a.during = [&w] { w.free_bytes = 1000; }; // the disk fills while it records
    w.script({a});
    auto id = w.begin_foo();
    ASSERT_TRUE(id);
    ASSERT_TRUE(w.run_to_end(*id));
    const fs::path info_path = w.manager().find_recording(*id)->info_path;
    const std::string space_text =
        "There isn't enough free disk space to turn it into an MP4 (needs about 100 MB, 0 MB "
        "free). Everything recorded is safe. Free up some space, then choose Try again.";
    {
        const RecordingInfo info = w.record(*id);
        ASSERT_EQ(info.status, RecordingStatus::Failed);
        EXPECT_TRUE(has_tag(info, kTagNeedsSpace));
        EXPECT_EQ(info.failure, space_text);
    }

    // Still no room: it runs and fails the same way, and says so again.
    Status answer = try_again(w, info_path);
    ASSERT_TRUE(answer) << answer.error().full_text();
    auto info = read_recording_info(info_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Failed);
    EXPECT_TRUE(has_tag(*info, kTagNeedsSpace));
    EXPECT_EQ(info->failure, space_text);
    EXPECT_TRUE(info->failed_at);

    // Space freed, no restart: finished.
    w.free_bytes = 1ull << 40;
    answer = try_again(w, info_path);
    ASSERT_TRUE(answer) << answer.error().full_text();
    info = read_recording_info(info_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, RecordingStatus::Done);
    EXPECT_FALSE(has_tag(*info, kTagNeedsSpace));
    EXPECT_FALSE(fs::exists(path_with_suffix(w.manager().find_recording(*id)->base, ".parts")));
}

// A finish that a time limit ended (a count that made no progress) while another recording ran
// says so without blaming the parts, and is tried again by itself once no capture runs beside it:
// not while one does, then done.
TEST(RecordingTask, AFinishATimeLimitEndedIsTriedAgainOnceNoCaptureRuns)
{
    RecorderWorld w;
    w.use_real_finish();
    test::StarvedFinish starved(w.dir_.path());
    w.script({real_part(w)});
    auto id = w.begin_foo();
    ASSERT_TRUE(id);
    ASSERT_TRUE(w.run_to_end(*id));
    starved.restore_limit();
    const fs::path info_path = w.manager().find_recording(*id)->info_path;
    auto failed = read_recording_info(info_path);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure, std::string(kTimedOutPlain));
    test::expect_tried_again_once_no_capture_runs(w, info_path, starved);
    EXPECT_TRUE(fs::exists(video_path_for(w.manager().find_recording(*id)->base)));
    EXPECT_NE(w.log.text().find("trying the finish of"), std::string::npos);
}

} // namespace
} // namespace kavre
