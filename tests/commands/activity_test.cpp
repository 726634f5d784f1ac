// The Activity view's lines, read from the library's records, the listed channels' go-live
// histories and the activity file: the last seven days only, newest first, each with its card.
#include "commands/activity.hpp"

#include "library/library_files.hpp"
#include "support/temp_dir.hpp"
#include "support/utc_at.hpp"
#include "watcher/go_live_history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// Three sources are set up first: records under lib, one channel's go-live history, and a watch
// list naming that channel. One gather_activity call then merges them. Nothing writes
// activity.jsonl here, so the test also holds that a missing activity file simply adds no lines.
TEST(Activity, TheLastSevenDaysOfRecordingsAndUnrecordedBroadcastsNewestFirst)
{
    test::TempDir dir;
    const fs::path lib = dir / "lib";
    const UtcTime now = test::at("2026-05-10T12:00:00Z");
    // Times count back from a fixed now, so the edge of the window never depends on the machine's
    // clock: ago(50) is 2026-05-08T10:00:00Z.
    const auto ago = [&](int hours) { return now - std::chrono::hours(hours); };

    // A finished recording gives two lines from one record: its start at ago(50) and its end at
    // ago(48).
    RecordingInfo done = test::recording("done", RecordingStatus::Done, ago(50));
    done.record_ended_at = ago(48);
    test::put_recording(lib / "Done", done);
    RecordingInfo failed = test::recording("failed", RecordingStatus::Failed, ago(30));
    failed.record_ended_at = ago(29);
    // This differs from record_ended_at on purpose: the wanted "failed" line stands at ago(28),
    // which shows that the time of the failure is used and not the end at ago(29).
    failed.failed_at = ago(28);
    failed.failure = "The joining step ended without making the video.";
    test::put_recording(lib / "Failed", failed);
    test::put_recording(lib / "Old", test::recording("old", RecordingStatus::Done, ago(24 * 9)));

    const fs::path history = dir / "history";
    // The path is built from the platform and the login, so the channel listed below must carry
    // the same "kick" and "chan" or its history isn't found.
    const fs::path file = go_live_history_path(history, "kick", "chan");
    // Seven events leave one line. The first three are 192 and 191 hours old, past the window's
    // 168. The pair at ago(10) ended in a recording, so it isn't a missed broadcast. The pair at
    // ago(3) becomes one line, with the title from Live and the reason from NotRecorded.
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
    // The spelling differs from the login, so the expected text "Chan was live" shows that the
    // display name is used.
    chan.display_name = "Chan";
    list.channels.push_back(chan);

    const auto lines =
        gather_activity(test::library_settings(lib), list, history, dir / "activity.jsonl", now);
    struct Want {
        UtcTime at;
        std::string kind;
        std::string text;
        std::string detail;
        std::string recording;
    };
    // A line's detail depends on its kind: the title for a start, an end or a missed broadcast,
    // the stored failure for a failed recording. The missed broadcast has no recording to open, so
    // that field is empty.
    const std::vector<Want> want = {
        {ago(3), "not_recorded", "Chan was live and not recorded: the tools are missing",
         "Missed one", ""},
        {ago(28), "failed", "Recording Someone failed",
         "The joining step ended without making the video.", "failed"},
        {ago(30), "recording", "Started recording Someone", "Title of failed", "failed"},
        {ago(48), "finished", "Finished recording Someone", "Title of done", "done"},
        {ago(50), "recording", "Started recording Someone", "Title of done", "done"},
    };
    // The loop below indexes lines by want's size, so a different count has to end the test here.
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].at, want[i].at);
        EXPECT_EQ(lines[i].kind, want[i].kind);
        EXPECT_EQ(lines[i].text, want[i].text);
        EXPECT_EQ(lines[i].detail, want[i].detail);
        EXPECT_EQ(lines[i].recording, want[i].recording);
    }
    // An empty recording is written as null, not as "", and ago(3) comes out as 09:00 UTC.
    EXPECT_EQ(activity_json({lines[0]}),
              R"([{"at":"2026-05-10T09:00:00Z","kind":"not_recorded","text":"Chan was live and )"
              R"(not recorded: the tools are missing","detail":"Missed one","recording":null}])");
}

// The lines' fields, compared at once.
using ActivityRow = std::tuple<UtcTime, std::string, std::string, std::string, std::string>;

// Turns the lines into tuples, so that a single EXPECT_EQ checks their number, their order and the
// five fields together.
std::vector<ActivityRow> activity_rows(const std::vector<ActivityLine>& lines)
{
    std::vector<ActivityRow> out;
    for (const auto& l : lines)
        out.emplace_back(l.at, l.kind, l.text, l.detail, l.recording);
    return out;
}

// Cuts and clips are read from their records (one line each, the way to their card), and what
// leaves no record from the activity file and its older one: tools, auto-delete, failed cuts and
// clips. A line a kill cut short and the events before the seven days are left out.
TEST(Activity, CutsClipsToolsAndAutoDeleteFromTheirRecordsAndTheActivityFile)
{
    test::TempDir dir;
    const fs::path lib = dir / "lib";
    const UtcTime now = test::at("2026-05-10T12:00:00Z");
    const auto ago = [&](int hours) { return now - std::chrono::hours(hours); };
    // The folder is named from r.id because id has already been moved from by then. Start and end
    // are equal, and the wanted rows still have one line per record, unlike the start and end pair
    // of an ordinary recording.
    const auto saved = [&](std::string id, std::string trigger, int hours) {
        RecordingInfo r = test::recording(std::move(id), RecordingStatus::Done, ago(hours));
        r.record_ended_at = r.record_started_at;
        r.trigger = std::move(trigger);
        test::put_recording(lib / r.id, r);
    };
    // The trigger decides the wording: "kept" comes out with the kind "cut" but a text about the
    // rewind buffer. The last one is 192 hours old and must not appear.
    saved("cut", "cut", 20);
    saved("clip", "clip", 21);
    saved("kept", "kept", 22);
    saved("old-cut", "cut", 24 * 8);

    const fs::path file = dir / "data" / "activity.jsonl";
    // The first event is 169 hours old, one hour outside the window; the second is well inside it.
    // Both end up in the older file, so the age limit is checked there too.
    const std::vector<ActivityEvent> older = {
        {ago(24 * 7 + 1), "tools", "Installed ffmpeg", "ffmpeg-n9.0.tar.xz", {}},
        {ago(9), "tools", "Updated yt-dlp", "2026.05.01", {}},
    };
    for (const auto& e : older)
        ASSERT_TRUE(append_activity_event(file, e));
    // The rename stands in for the set-aside that an append does at the bound; the next append
    // then has to create the file anew.
    fs::rename(file, older_activity_file(file));
    ASSERT_TRUE(append_activity_event(
        file, {ago(8), "tools_failed", "Updating the tools failed", "Couldn't get them.", {}}));
    // A kill cut this line short; the next one starts on a line of its own.
    std::ofstream(file, std::ios::app) << R"({"k":"auto_delete","at":"2026-05-10T05:00:00Z","te)";
    // The first of these follows the broken line, which has no newline. If the two ran together,
    // the auto-delete event would be unreadable and its line at ago(6) would be missing.
    const std::vector<ActivityEvent> events = {
        {ago(6),
         "auto_delete",
         "Auto-delete moved 2 old recordings (3.0 GB) to the Trash",
         "Someone: Title of a; Someone: Title of b",
         {}},
        {ago(5), "cut_failed", "Cut of Someone failed", "The disk is full.", {}},
        {ago(4), "cut_failed", "Clip of Someone failed", "ffmpeg failed", "rec-1"},
        {ago(3), "clip", "Saved a clip of Someone", "Title of rec-1", "rec-1"},
    };
    for (const auto& e : events)
        ASSERT_TRUE(append_activity_event(file, e));

    // Six lines from the activity files come before three from the records, purely by time.
    // "rec-1" has no record under lib, so its id is passed on just as the event gave it.
    const std::vector<ActivityRow> want = {
        {ago(3), "clip", "Saved a clip of Someone", "Title of rec-1", "rec-1"},
        {ago(4), "cut_failed", "Clip of Someone failed", "ffmpeg failed", "rec-1"},
        {ago(5), "cut_failed", "Cut of Someone failed", "The disk is full.", ""},
        {ago(6), "auto_delete", "Auto-delete moved 2 old recordings (3.0 GB) to the Trash",
         "Someone: Title of a; Someone: Title of b", ""},
        {ago(8), "tools_failed", "Updating the tools failed", "Couldn't get them.", ""},
        {ago(9), "tools", "Updated yt-dlp", "2026.05.01", ""},
        {ago(20), "cut", "Saved a cut of Someone", "Title of cut", "cut"},
        {ago(21), "clip", "Saved a clip of Someone", "Title of clip", "clip"},
        {ago(22), "cut", "Kept the rewind buffer of Someone", "Title of kept", "kept"},
    };
    EXPECT_EQ(
        activity_rows(gather_activity(test::library_settings(lib), {}, dir / "history", file, now)),
        want);
}

// The activity file is set aside whole once it reaches its bound, so the two files never hold
// much more than twice it, and both are read, oldest first.
TEST(ActivityFile, IsSetAsideAtItsBoundAndBothAreRead)
{
    test::TempDir dir;
    const fs::path file = dir / "activity.jsonl";
    const UtcTime t0 = test::at("2026-05-10T12:00:00Z");
    // A long detail makes the file reach its bound well before the 10'000 events allowed below.
    const std::string detail(200, 'x');
    std::size_t written = 0;
    // The loop ends right after the append that made the older file appear. The counter is also
    // the event's offset in seconds, so event i is stamped t0 + i.
    while (!fs::exists(older_activity_file(file))) {
        ASSERT_TRUE(append_activity_event(
            file, {t0 + std::chrono::seconds(written), "tools", "Installed ffmpeg", detail, {}}));
        ++written;
        ASSERT_LT(written, 10'000u) << "waited for the file to be set aside";
    }
    // The older file has reached the bound, so it was not set aside early. The new one is under
    // 1024 bytes with 200 in every detail, so it holds a handful of events at most.
    EXPECT_GE(fs::file_size(older_activity_file(file)), kActivityFileBytes);
    EXPECT_LT(fs::file_size(file), 1024u);
    const auto read = read_activity_events(file);
    // Equal counts mean that the switch between files neither lost nor repeated an event; the loop
    // then checks the order across both.
    ASSERT_EQ(read.size(), written);
    for (std::size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i].at, t0 + std::chrono::seconds(i)) << i;
    EXPECT_EQ(
        read.back(),
        (ActivityEvent{
            t0 + std::chrono::seconds(written - 1), "tools", "Installed ffmpeg", detail, {}}));
}

} // namespace
} // namespace kavre
