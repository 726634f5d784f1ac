// Starting a recording (refusals in order, the first record, the quit sweep's closed table) and
// the chat switch of a running recording, in the scripted world.
#include "recorder/begin_recording.hpp"

#include "recorder/recording_task.hpp"
#include "recorder_world.hpp"
#include "support/lock_holder.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::FakeAttempt;
using test::RecorderWorld;

// An attempt that goes on until the recording is told to stop, so a test can act while it runs.
// Something has to ask for that stop before run_to_end can succeed.
FakeAttempt until_stopped()
{
    FakeAttempt a;
    a.video_secs = 6;
    a.bytes = 100'000;
    a.wait_for_stop = true;
    return a;
}

// Gives an empty string for success, so a start that should have been refused shows as a mismatch
// with the expected message.
std::string error_of(const Result<std::string>& r)
{
    return r ? "" : r.error().full_text();
}

// The order is shown by setting two causes at once: with the tools missing and 10 bytes free, the
// tools are named, and with Foo already recording and 10 bytes free, the running recording is.
TEST(BeginRecording, RefusalsInOrderLeaveNothingOnDisk)
{
    RecorderWorld w;
    const fs::path folder = w.dir_ / "Recordings";
    w.tools_ready = false;
    w.free_bytes = 10; // the tools are tested first
    EXPECT_EQ(error_of(w.begin_foo()), "The recording tools aren't installed yet");
    w.tools_ready = true;

    // The free space is rounded for display: 1,999,999,999 bytes read as 2.0 GB and are still
    // refused, 999,999,999 become 1000 MB, and 999,499,999 round down to 999 MB.
    const std::pair<std::uint64_t, const char*> floors[] = {
        {1'999'999'999, "2.0 GB"}, {999'999'999, "1000 MB"}, {999'499'999, "999 MB"}};
    for (auto [bytes, text] : floors) {
        w.free_bytes = bytes;
        EXPECT_EQ(error_of(w.begin_foo()),
                  std::string("Your disk is almost full (") + text + " free in \"" +
                      folder.string() +
                      "\"). Free up some space, or choose another recordings folder in Settings.");
    }
    // The folder itself may have been made by now, but nothing may be in it.
    EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder));

    // Exactly 2,000,000,000 bytes are enough: the request gets past the disk test and is refused
    // for its missing source instead.
    w.free_bytes = 2'000'000'000;
    BeginRequest none;
    none.platform = Platform::Twitch;
    none.live = RecorderWorld::live_info();
    none.live.record_from = {};
    EXPECT_EQ(error_of(w.begin(std::move(none))), "Couldn't find a stream to record");

    // The attempt has to be scripted before the recording begins, since the running recording
    // takes it from there.
    w.script({until_stopped()});
    auto first = w.begin_foo();
    ASSERT_TRUE(first) << error_of(first);
    // Already recording comes before the disk, even with a full disk.
    w.free_bytes = 10;
    EXPECT_EQ(error_of(w.begin_foo()), "Already recording Foo");

    // After the quit sweep the table takes no new recording, before any disk work.
    w.free_bytes = 1ull << 40;
    // Returns one wait, for the recording still running. Nothing else in this test asks that
    // recording to stop, so the run_to_end below depends on the sweep having done it.
    auto waits = w.manager().quit_sweep();
    EXPECT_EQ(waits.size(), 1u);
    BeginRequest other;
    other.platform = Platform::Kick;
    other.live = RecorderWorld::live_info("bar");
    EXPECT_EQ(error_of(w.begin(std::move(other))), std::string(kQuittingRefusal));
    ASSERT_TRUE(w.run_to_end(*first));
    // One information file, from the one start that succeeded; the refused requests added none,
    // not even the one after the sweep.
    std::size_t infos = 0;
    for (const auto& e : fs::directory_iterator(folder))
        infos += e.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(infos, 1u);
}

TEST(BeginRecording, TheFirstRecordAndView)
{
    struct Case {
        std::optional<std::string> quality;
        std::optional<bool> save_chat;
        std::optional<std::uint32_t> buffer;
        std::string want_quality;
        bool want_chat;
        std::optional<std::uint32_t> want_buffer;
    };
    // A quality of nothing but white space becomes "best", while " 720p" is kept with its space.
    // The buffer is held between 5 and 60 minutes, so 0 becomes 5 and 1000 becomes 60, but an
    // absent buffer stays absent and isn't raised to 5. Chat is off unless asked for.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "best", false, std::nullopt},
        {"  \t", false, 0, "best", false, 5},
        {" 720p", true, 30, " 720p", true, 30},
        {"480p", std::nullopt, 1000, "480p", false, 60},
    };
    for (const auto& c : cases) {
        // A world for each case, so the events searched below come from this recording alone.
        RecorderWorld w;
        w.script({until_stopped()});
        BeginRequest req = RecorderWorld::foo_request(c.buffer);
        req.quality = c.quality;
        req.save_chat = c.save_chat;
        req.trigger = RecordingTrigger::WatchList;
        auto id = w.begin(std::move(req));
        ASSERT_TRUE(id);
        auto h = w.manager().find_recording(*id);
        ASSERT_TRUE(h);
        EXPECT_TRUE(fs::is_directory(path_with_suffix(h->base, ".parts")));
        // Its work folder's lock is held from the start: no other process takes it.
        test::LockHolder other("recording", h->base);
        EXPECT_EQ(other.line(), "refused " + std::to_string(EWOULDBLOCK));
        // Reads the file back while the attempt is still waiting for its stop, which shows that
        // the record is written at the start and not just at the end.
        auto on_disk = read_recording_info(h->info_path);
        ASSERT_TRUE(on_disk);
        EXPECT_EQ(on_disk->id, *id);
        EXPECT_EQ(on_disk->quality, c.want_quality);
        EXPECT_EQ(on_disk->save_chat, c.want_chat);
        EXPECT_EQ(on_disk->buffer_minutes, c.want_buffer);
        EXPECT_EQ(on_disk->trigger, "watch_list");
        EXPECT_EQ(on_disk->channel, "foo");
        EXPECT_EQ(on_disk->stream_id, "s1");
        EXPECT_EQ(on_disk->files.video, file_name_string(h->base) + ".mp4");
        // The first view: starting, connecting, active.
        bool first_view = false;
        // The fragments must all be found in one event; spread over several they wouldn't show a
        // single first view. Its place among the events doesn't matter.
        for (const auto& e : w.desktop_.events())
            first_view =
                first_view || (e.name == "recording" &&
                               e.payload.find("\"status\":\"starting\"") != std::string::npos &&
                               e.payload.find("\"note\":\"Connecting…\"") != std::string::npos &&
                               e.payload.find("\"active\":true") != std::string::npos);
        EXPECT_TRUE(first_view);
        // The scripted attempt waits for this; without it the recording wouldn't end by itself.
        w.manager().request_recording_stop(*id);
        ASSERT_TRUE(w.run_to_end(*id));
    }
}

TEST(SetChat, RefusalsAndTheChatRoad)
{
    RecorderWorld w;
    // Runs the coroutine on the world's runtime and waits on the test thread, then gives the error
    // text, or an empty string for success. The coroutine holds references to `out` and `done`, so
    // this must not return before `done` is set. The result is stored before the flag, which makes
    // it visible to the waiting thread.
    auto set_chat = [&w](std::string id, bool on) {
        std::optional<Status> out;
        std::atomic<bool> done{false};
        spawn_detached(w.runtime_.executor(), "set_chat",
                       [](Manager m, std::string i, bool o, std::optional<Status>& r,
                          std::atomic<bool>& d) -> Task<void> {
                           auto run = set_recording_chat(std::move(m), std::move(i), o);
                           r.emplace(co_await std::move(run));
                           d = true;
                       }(w.manager(), std::move(id), on, out, done));
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return *out ? std::string() : out->error().full_text();
    };
    // An id that was never known gets another message than one whose recording has ended, tested
    // further down.
    EXPECT_EQ(set_chat("nope", true), "That recording isn't running");

    w.script({until_stopped()});
    auto id = w.begin_foo();
    ASSERT_TRUE(id);
    EXPECT_EQ(set_chat(*id, true), "");
    EXPECT_EQ(set_chat(*id, true), ""); // already on: nothing new, published again
    EXPECT_TRUE(w.record(*id).save_chat);
    EXPECT_TRUE(w.record(*id).files.chat);
    EXPECT_EQ(set_chat(*id, false), "");
    EXPECT_FALSE(w.record(*id).save_chat);

    // The call reports that the chat file failed, yet the switch stays on; it isn't rolled back.
    w.chat_fails = true;
    EXPECT_EQ(set_chat(*id, true), "chat file can't be opened");
    EXPECT_TRUE(w.record(*id).save_chat); // reaches the file with the next save

    {
        // Sets the status by hand to reach the finishing state while the attempt is in fact still
        // running. It is put back to Recording afterwards, so the recording can be stopped and run
        // to its end as usual.
        auto h = w.manager().find_recording(*id);
        h->record->with_record([](LiveRecord& r) { r.info.status = RecordingStatus::Converting; });
    }
    EXPECT_EQ(set_chat(*id, false), "That recording is already finishing");
    {
        auto h = w.manager().find_recording(*id);
        h->record->with_record([](LiveRecord& r) { r.info.status = RecordingStatus::Recording; });
    }
    w.manager().request_recording_stop(*id);
    ASSERT_TRUE(w.run_to_end(*id));
    // Asked after the end: the manager still knows the id and can say that the recording has
    // finished.
    EXPECT_EQ(set_chat(*id, true), "That recording has finished");

    // A stream without a chat target.
    RecorderWorld w2;
    w2.script({until_stopped()});
    BeginRequest req;
    req.platform = Platform::Other;
    req.live = RecorderWorld::live_info("https://example.com/live");
    // An empty target takes away the place to read chat from, while the rest of the request stays
    // valid, so the recording itself starts.
    req.live.chat_target = ChatTarget{};
    auto id2 = w2.begin(std::move(req));
    ASSERT_TRUE(id2);
    std::optional<Status> r;
    std::atomic<bool> done{false};
    // The same wait as in set_chat, written out because that helper is bound to the first world.
    // `r` and `done` have to outlive the coroutine, which the loop below ensures.
    spawn_detached(
        w2.runtime_.executor(), "set_chat",
        [](Manager m, std::string i, std::optional<Status>& o, std::atomic<bool>& d) -> Task<void> {
            auto run = set_recording_chat(std::move(m), std::move(i), true);
            o.emplace(co_await std::move(run));
            d = true;
        }(w2.manager(), *id2, r, done));
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().full_text(), "Chat can't be saved for this stream");
    // This refusal comes before the switch is touched, so it stays off, unlike the chat file that
    // couldn't be opened, which left it on.
    EXPECT_FALSE(w2.record(*id2).save_chat);
    w2.manager().request_recording_stop(*id2);
    ASSERT_TRUE(w2.run_to_end(*id2));
}

} // namespace
} // namespace kavre
