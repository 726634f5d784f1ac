// Live cuts of a real running recording: Debian's streamlink through the wrapper, the fixture's
// live HLS stream on 127.0.0.1, the recorder's rewind buffer, and the cuts made meanwhile.
#include "cuts/live_cut.hpp"

#include "app/folders.hpp"
#include "app/process.hpp"
#include "cuts/job_watch.hpp"
#include "cuts/pending.hpp"
#include "library/names.hpp"
#include "platforms/links.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "support/cut_media.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_ytdlp.hpp"
#include "support/log_to_temp.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tools_fixture.hpp"
#include "watcher/watchlist.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls about ten times a second and tests once more after the limit, so a condition that came
// true during the last sleep still counts. The limit is checked between calls, so a test that
// blocks can overrun it.
bool eventually(const std::function<bool()>& test, std::chrono::seconds limit = 90s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (test())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return test();
}

// Walks subfolders too, so leftovers inside a parts folder are found as well. The folder must
// exist, or the iterator throws.
std::vector<fs::path> hidden_cut_files(const fs::path& folder)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().starts_with(".kavre-cut-"))
            out.push_back(e.path());
    return out;
}

// Named to match the end-to-end tests that run once, in the regular build.
TEST(LiveCutRecordingEndToEnd, KeepLastSecondsThenKeepAndStop)
{
    test::LogToTemp log;
    test::TempDir dir;
    test::ScopedEnv ffmpeg("KAVRE_FFMPEG", "/usr/bin/ffmpeg");
    test::ScopedEnv ffprobe("KAVRE_FFPROBE", "/usr/bin/ffprobe");
    test::ScopedEnv config("KAVRE_CONFIG_DIR", (dir / "config").string());
    test::FakeYtdlp ytdlp;
    test::FakeDesktop desktop;
    // Answers the request to keep the computer awake with an empty outcome, so the recording runs
    // without a desktop bus.
    KeepAwake keeper{[] { return os::InhibitOutcome{nullptr, "", "no bus in tests"}; }};
    // Declared after the folder, the desktop and the keeper, so it is destroyed before them; the
    // manager and the jobs declared below go before it.
    Runtime runtime{2};
    ASSERT_TRUE(test::make_tools_folder(dir / "tools", test::StreamlinkKind::Debian));
    Settings s = settings_default();
    s.save_folder = dir / "Recordings";
    s.naming_pattern = "{channel}/{title}";
    auto settings = std::make_shared<SettingsStore>(s, dir / "settings.json");
    Manager manager(AppContext(dir / "tools", settings, desktop));
    auto seams = std::make_shared<RecorderSeams>();
    // A raw pointer: the keeper has to outlive whatever uses the seams. They are handed to the
    // manager before a recording starts.
    seams->keeper = &keeper;
    manager.set_recorder_seams(seams);
    test::JobWatch jobs;

    test::LiveHlsStream stream;
    // The stream has to be up first, as its playlist address goes into the yt-dlp answer, the
    // channel and the start call.
    ASSERT_TRUE(stream.start());
    ytdlp.answer(R"({"is_live": true, "id": "s1", "title": "Test stream", "uploader": "Local",
                    "manifest_url": ")" +
                 stream.playlist_url() + R"("})");
    const auto channel = parse_channel_link(stream.playlist_url());
    ASSERT_TRUE(channel);
    WatchList list;
    Channel c = default_channel(utc_now());
    c.platform = "other";
    // Taken from the same link that starts the recording, so that the lookup below finds this
    // channel and its one minute of buffer.
    c.login = channel->login;
    c.display_name = "Local";
    c.buffer_minutes = 1;
    list.channels.push_back(c);
    // The watch list in memory answers the channel's buffer minutes.
    BufferMinutesFor buffer_minutes_for = [list](std::string_view platform,
                                                 std::string_view login) {
        // Stays empty for a channel that isn't listed. The lambda holds its own copy of the list,
        // so later changes to list wouldn't show here.
        std::optional<std::uint32_t> minutes;
        for (const Channel& listed : list.channels)
            if (listed.platform == platform && listed.login == login)
                minutes = listed.buffer_minutes;
        return minutes;
    };

    std::optional<Result<std::string>> started;
    // The coroutine gets its values as parameters, which its frame keeps, rather than as captures,
    // which would live in the temporary lambda. The result goes out through the reference, so
    // started must outlive the run.
    test::run_until(
        runtime.executor(),
        [](Manager m, BufferMinutesFor lookup, std::string url,
           std::optional<Result<std::string>>& out) -> Task<void> {
            auto begin = start_recording_from_link(std::move(m), std::move(lookup), std::move(url),
                                                   std::nullopt, std::nullopt);
            out.emplace(co_await std::move(begin));
        }(manager, buffer_minutes_for, stream.playlist_url(), started),
        30s);
    // The outer optional shows that the coroutine ran to its end, the inner result that the
    // recording began.
    ASSERT_TRUE(started && started->ok());
    const std::string id = **started;
    auto handle = manager.find_recording(id);
    ASSERT_TRUE(handle);
    const fs::path folder = handle->base.parent_path();
    auto reach = [&] {
        return handle->record->with_record(
            [](const LiveRecord& r) { return r.buffer_reach_secs.value_or(0); });
    };
    // Two whole segments in the buffer.
    ASSERT_TRUE(eventually([&] { return reach() >= 20; }, 120s));

    const LiveCutContext context{runtime.executor(),  manager.app(), jobs.list, manager,
                                 pending_cuts_path(), nullptr};
    // Both cuts are asked for before either is waited for, so they can overlap while the recording
    // goes on.
    auto keep_id = cut_recording(context, id, LiveCut{{}, {}, {}, true, false, false});
    ASSERT_TRUE(keep_id.ok()) << keep_id.error().full_text();
    LiveCut last_req;
    // More than the 20 seconds waited for above, so the buffer may hold less than asked. The
    // length check below therefore sets just a low bound.
    last_req.last = 30;
    auto last_id = cut_recording(context, id, last_req);
    ASSERT_TRUE(last_id.ok()) << last_id.error().full_text();
    for (const std::string& job_id : {*keep_id, *last_id}) {
        SCOPED_TRACE(job_id);
        const Job j = jobs.wait_end(job_id);
        ASSERT_EQ(j.status, "done") << j.error.value_or("");
        const fs::path video = *j.video_path;
        EXPECT_EQ(test::stream_types(video), (std::vector<std::string>{"video", "audio"}));
        EXPECT_GT(test::media_length(video), 5);
    }
    // The recording is still running here, so the finished cuts have to clear their own hidden
    // files without waiting for its end.
    EXPECT_TRUE(hidden_cut_files(folder).empty());

    // Keep, and at once Stop: the job may end either way, but the finished recording holds no
    // copy of the buffer and nothing hidden stays behind.
    auto late_keep = cut_recording(context, id, LiveCut{{}, {}, {}, true, false, false});
    ASSERT_TRUE(late_keep.ok());
    manager.request_recording_stop(id);
    ASSERT_TRUE(eventually([&] { return handle->finished->load(); }, 150s));
    // Waits for the published end, since the recording being finished doesn't mean the job's last
    // record has arrived.
    const Job late = jobs.wait_end(*late_keep);
    EXPECT_TRUE(late.status == "done" || late.status == "failed") << late.status;

    // Copies the info out inside with_record, so the checks below work on one unchanging snapshot.
    const RecordingInfo info =
        handle->record->with_record([](const LiveRecord& r) { return r.info; });
    EXPECT_EQ(info.status, RecordingStatus::Done) << info.error.value_or("");
    // The final video must be as long as its recorded parts together, give or take 3 seconds. A
    // copy of the buffer joined into it would make it longer than that sum.
    EXPECT_NEAR(test::media_length(video_path_for(handle->base)), total_video_secs(info.parts),
                3.0);
    EXPECT_TRUE(hidden_cut_files(folder).empty());
    // Once the parts are joined into the video, their folder has to be gone as well.
    EXPECT_FALSE(fs::exists(path_with_suffix(handle->base, ".parts")));
    stream.stop();
}

} // namespace
} // namespace kavre
