// The Activity view's lines, read from the library's records and the listed channels'
// go-live histories: the last seven days only, newest first, each with its card.
#include "commands/activity.hpp"

#include "library/library_files.hpp"
#include "support/temp_dir.hpp"
#include "support/utc_at.hpp"
#include "watcher/go_live_history.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

TEST(Activity, TheLastSevenDaysOfRecordingsAndUnrecordedBroadcastsNewestFirst)
{
    test::TempDir dir;
    const fs::path lib = dir / "lib";
    const UtcTime now = test::at("2026-05-10T12:00:00Z");
    const auto ago = [&](int hours) { return now - std::chrono::hours(hours); };

    RecordingInfo done = test::recording("done", RecordingStatus::Done, ago(50));
    done.record_ended_at = ago(48);
    test::put_recording(lib / "Done", done);
    RecordingInfo failed = test::recording("failed", RecordingStatus::Failed, ago(30));
    failed.record_ended_at = ago(29);
    failed.failed_at = ago(28);
    failed.failure = "The joining step ended without making the video.";
    test::put_recording(lib / "Failed", failed);
    test::put_recording(lib / "Old", test::recording("old", RecordingStatus::Done, ago(24 * 9)));

    const fs::path history = dir / "history";
    const fs::path file = go_live_history_path(history, "kick", "chan");
    const std::vector<GoLiveEvent> events = {
        {GoLiveKind::Live, ago(24 * 8), "1", "Too old", {}, {}},
        {GoLiveKind::NotRecorded, ago(24 * 8), {}, {}, {}, "auto-record is off"},
        {GoLiveKind::Ended, ago(24 * 8 - 1), {}, {}, {}, {}},
        {GoLiveKind::Live, ago(10), "2", "Recorded one", {}, {}},
        {GoLiveKind::Recorded, ago(10), {}, {}, {}, "rec-2"},
        {GoLiveKind::Live, ago(3), "3", "Missed one", {}, {}},
        {GoLiveKind::NotRecorded, ago(3), {}, {}, {}, "the tools are missing"},
    };
    for (const auto& e : events)
        ASSERT_TRUE(append_go_live_event(file, e));
    WatchList list;
    Channel chan = default_channel(ago(1000));
    chan.platform = "kick";
    chan.login = "chan";
    chan.display_name = "Chan";
    list.channels.push_back(chan);

    const auto lines = gather_activity(test::library_settings(lib), list, history, now);
    struct Want {
        UtcTime at;
        std::string kind;
        std::string text;
        std::string detail;
        std::string recording;
    };
    const std::vector<Want> want = {
        {ago(3), "not_recorded", "Chan was live and not recorded: the tools are missing",
         "Missed one", ""},
        {ago(28), "failed", "Recording Someone failed",
         "The joining step ended without making the video.", "failed"},
        {ago(30), "recording", "Started recording Someone", "Title of failed", "failed"},
        {ago(48), "finished", "Finished recording Someone", "Title of done", "done"},
        {ago(50), "recording", "Started recording Someone", "Title of done", "done"},
    };
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].at, want[i].at);
        EXPECT_EQ(lines[i].kind, want[i].kind);
        EXPECT_EQ(lines[i].text, want[i].text);
        EXPECT_EQ(lines[i].detail, want[i].detail);
        EXPECT_EQ(lines[i].recording, want[i].recording);
    }
    EXPECT_EQ(activity_json({lines[0]}),
              R"([{"at":"2026-05-10T09:00:00Z","kind":"not_recorded","text":"Chan was live and )"
              R"(not recorded: the tools are missing","detail":"Missed one","recording":null}])");
}

} // namespace
} // namespace kavre
