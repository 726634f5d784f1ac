/*
 * Drives a core built on fake ports and checks what a caller, the disk and the page see of it. A
 * test sends a command by name with its arguments as JSON text and compares the text that comes
 * back: JSON when it worked, "err:" and a sentence when it was refused. Recordings are mostly
 * stood up by putting a RecordingHandle into the manager's table, so the test has to play the
 * recorder's part and set status, parts and the finished flag itself. The quit tests depend on
 * order: the quit begins while work is still open, and the test then lets that work end and waits
 * for the report event.
 */
#include "commands/core.hpp"

#include "app/data_folder_lock.hpp"
#include "app/folders.hpp"
#include "commands/settings_commands.hpp"
#include "library/recording_info.hpp"
#include "recorder/supervisor.hpp"
#include "tools/wrapper_script.hpp"

#include "recorder/recorder_world.hpp"
#include "support/core_fixture.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// The core with fake ports, in this test's own configuration and data folders.
class CoreTest : public test::CoreFixture {
protected:
    // The logs go before the core is made because making it writes the start line, and a test
    // below expects that line at index 0.
    void SetUp() override
    {
        fs::remove_all(logs_dir());
        make_core(test_settings());
    }

    // Narrows the fixture's call to a command and its arguments, with ten seconds for the answer.
    // The qualified name inside is needed: this two-argument version hides the fixture's longer
    // one.
    std::string call(std::string name, std::string args)
    {
        return CoreFixture::call(std::move(name), std::move(args), false, std::chrono::seconds(10));
    }
};

TEST_F(CoreTest, SetupLogsTheStartLineCreatesTheSaveFolderAndShowsTheWindow)
{
    // Read before start() is called, so the log line, the save folder and the wrapper script must
    // all come from making the core. Only the window waits for start().
    auto lines = test::log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[info] " + start_line(::getpid()));
    EXPECT_TRUE(fs::is_directory(dir_ / "videos"));
    EXPECT_TRUE(fs::is_regular_file(tools_dir() / "kavre_streamlink.py"));
    EXPECT_EQ(core_->file_scope().roots(), std::vector<fs::path>{dir_ / "videos"});

    core_->start({"kavre"});
    EXPECT_EQ(shell_.count("show"), 1u);
}

// A copy that runs without the data folder's lock says so in its window, hidden or not: the
// event waits in the page's channel until the page listens.
TEST_F(CoreTest, RunningWithoutTheDataFolderLockIsToldToThePage)
{
    test::write_text(dir_ / "a file", "x");
    // A regular file stands where the folder should be, so the claim fails. The result isn't
    // handed to the core: start() learns of it from what the claim leaves behind in the process,
    // which is why the test ends with a claim that holds.
    DataFolderClaim failed = claim_data_folder(dir_ / "a file");
    ASSERT_TRUE(failed.failure);
    core_->start({"kavre", "--hidden"});
    std::vector<std::string> told;
    for (const auto& e : desktop_.events())
        if (e.name == "problem")
            told.push_back(e.payload);
    // Exactly one event, even though this start is hidden. Its payload is a JSON string, hence the
    // quotes inside the expected text.
    ASSERT_EQ(told.size(), 1u);
    // Plain words: the error chain with its path goes to the log only.
    EXPECT_EQ(told[0], "\"Kavre couldn't lock its data folder, so it can't tell whether another "
                       "copy uses it too. Run only one copy until this is fixed. A file stands "
                       "where one of the folders on its path should be.\"");
    // A claim that holds leaves no failure for the tests after this one.
    EXPECT_TRUE(claim_data_folder(dir_ / "data-folder").lock.held());
}

TEST_F(CoreTest, HiddenStartShowsNothing)
{
    core_->start({"kavre", "--hidden"});
    // The fake shell's tray host shows the icon, which the hidden start reports.
    test::run_until(rt_.executor(), []() -> Task<void> {
        // The line is logged some time after start() returns, so the log is read again every 5 ms.
        // Waiting with a coroutine sleep leaves the executor free to run the work that writes it.
        for (;;) {
            auto lines = test::log_lines();
            if (std::find(lines.begin(), lines.end(), "[info] started hidden in the tray") !=
                lines.end())
                co_return;
            co_await sleep_for(std::chrono::milliseconds(5));
        }
    }());
    // Checked after the log line has come. Right after start() a count of 0 could just mean that
    // nothing had happened yet.
    EXPECT_EQ(shell_.count("show"), 0u);
}

TEST_F(CoreTest, UpdateSettingsPatchesSavesAndAnswersTheCompactRecord)
{
    // One patch mixes a value taken as it is, two that get corrected and a nested group. Values
    // out of range are put right one by one and don't make the whole patch fail.
    const std::string answer = call("update_settings", R"({"patch": {"close_to_tray": false,
        "theme": "blue", "poll_interval_secs": 5,
        "auto_delete": {"enabled": true, "max_total_gb": 500}}})");
    // The answer and the file are compared with the core's own settings, so all three must agree.
    // The checks on single fields pin the values, as agreement alone would also hold for wrong
    // ones.
    Settings expected = core_->app().settings_snapshot();
    EXPECT_FALSE(expected.close_to_tray);
    // "blue" isn't accepted as a theme and comes out as "light".
    EXPECT_EQ(expected.theme, "light");
    // The 5 seconds asked for are raised to 30.
    EXPECT_EQ(expected.poll_interval_secs, 30u);
    EXPECT_EQ(expected.auto_delete.max_total_gb, 500.0);
    EXPECT_EQ(answer, *serialize_settings(expected));
    // The patch gives the integer 500, but the field is a floating-point number and is written
    // back as 500.0.
    EXPECT_NE(answer.find(R"("max_total_gb":500.0)"), std::string::npos);
    // The file has its own text form, made by settings_file_text, while the answer is the compact
    // record.
    EXPECT_EQ(test::read_text(settings_path()), *settings_file_text(expected));
}

TEST_F(CoreTest, UpdateSettingsRefusalsChangeNothing)
{
    const std::string before = test::read_text(settings_path());
    const Settings running = core_->app().settings_snapshot();
    struct Case {
        std::string args, answer;
    };
    // The first pattern holds nothing but white space: a space, a tab and the wide space U+3000,
    // which the JSON parser decodes because the raw string leaves the escapes alone. It counts as
    // empty. The theme beside it is valid and still must not be applied, since one refused field
    // refuses the patch.
    const Case kCases[] = {
        {R"({"patch": {"naming_pattern": " \t\u3000", "theme": "dark"}})",
         "err:The file name pattern can't be empty"},
        {"{}", "err:invalid args `patch` for command `update_settings`: command update_settings "
               "missing required key patch"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("update_settings", c.args), c.answer);
    }
    // Just the start of the answer is compared, up to the kind of value found. The rest of the
    // parser's wording isn't pinned here.
    const std::string wrong_type =
        call("update_settings", R"({"patch": {"save_chat_default": "yes"}})");
    EXPECT_TRUE(wrong_type.starts_with(
        "err:invalid args `patch` for command `update_settings`: invalid type: string"))
        << wrong_type;
    // Both copies are checked, the file and the running settings. A refusal that changed one of
    // them would show only after a restart, or only until it.
    EXPECT_EQ(test::read_text(settings_path()), before);
    EXPECT_EQ(core_->app().settings_snapshot(), running);
}

TEST_F(CoreTest, AutoDeleteWithoutALimitIsSavedOff)
{
    // The patch turns the rule on without giving an age or a size to delete by. That isn't an
    // error: the command succeeds and answers with the rule off again.
    const std::string answer =
        call("update_settings", R"({"patch": {"auto_delete": {"enabled": true}}})");
    EXPECT_NE(answer.find(R"("auto_delete":{"enabled":false)"), std::string::npos) << answer;
}

TEST_F(CoreTest, SmallCommands)
{
    // Emptied so that the whole log can be compared below, not just searched.
    fs::remove_all(logs_dir());
    // Level names are matched by case: "ERROR" isn't "error" and is logged as info.
    EXPECT_EQ(call("frontend_log", R"({"level": "ERROR", "message": "a"})"), "null");
    // Of the 5000 characters, 2000 reach the log. The cut is silent and the page still gets null.
    EXPECT_EQ(
        call("frontend_log", R"({"level": "error", "message": ")" + std::string(5000, 'x') + "\"}"),
        "null");
    EXPECT_EQ(test::log_lines(),
              (std::vector<std::string>{"[info] screen: a",
                                        "[error] screen: " + std::string(2000, 'x')}));

    EXPECT_EQ(call("check_now", "{}"), "null");
    const std::string sites = call("site_status", "{}");
    EXPECT_TRUE(sites.starts_with(R"([{"platform":"twitch","name":"Twitch",)")) << sites;
    EXPECT_EQ(call("set_start_with_computer", R"({"on": true})"),
              "err:Couldn't change that: this is a test copy of Kavre (it has its own data "
              "folder), so it leaves the real start-up setting alone");

    // A dialog closed without a choice answers null, which the page can tell from an error.
    shell_.picked = std::nullopt;
    EXPECT_EQ(call("pick_folder", "{}"), "null");
    // The quotes in the folder's name must come back escaped, as the answer is a JSON string and
    // not the bare path.
    shell_.picked = fs::path("/home/me/Videos \"x\"");
    EXPECT_EQ(call("pick_folder", "{}"), R"("/home/me/Videos \"x\"")");
    EXPECT_EQ(shell_.count("pick Where should recordings go?"), 2u);

    // With no recording or finish to wait for, the exit has been asked for by the time the command
    // answers. The quit tests below show the other case.
    EXPECT_EQ(call("quit_app", "{}"), "null");
    EXPECT_EQ(shell_.count("exit 0"), 1u);
}

TEST_F(CoreTest, ToolsAndCleanupCommands)
{
    EXPECT_TRUE(
        call("install_tools", R"({"update": "yes"})").starts_with("err:invalid args `update`"));
    // A fresh handle has its finished flag unset, so it counts as a running recording. That is
    // enough to refuse the update, which would replace tools in use.
    RecordingHandle handle;
    core_->manager().insert_recording("r1", handle);
    EXPECT_EQ(call("install_tools", R"({"update": true})"),
              "err:Stop your recordings first, then update the tools");

    // The rules come in the request and needn't be saved first. An empty library gives zeros and
    // an empty list, not an error.
    EXPECT_EQ(call("cleanup_preview", R"({"rules": {"enabled": true, "max_age_days": 1}})"),
              R"({"items":[],"bytes":0,"library_bytes":0,"library_count":0})");
    EXPECT_TRUE(call("cleanup_preview", "{}")
                    .starts_with("err:invalid args `rules` for command `cleanup_preview`: command "
                                 "cleanup_preview missing "
                                 "required key rules"));
}

TEST_F(CoreTest, StopRecordingAnswersNullForAnyId)
{
    // An id that isn't in the table is no error: a recording may end between the page's click and
    // the command.
    EXPECT_EQ(call("stop_recording", R"({"id": "not-a-recording"})"), "null");
    RecordingHandle h;
    // Platform, channel and stream id together are the key under which the manager remembers a
    // stop by the user, as the lookup below shows.
    h.record->info.platform = "kick";
    h.record->info.channel = "foo";
    h.record->info.stream_id = "s1";
    core_->manager().insert_recording("r1", h);
    EXPECT_EQ(call("stop_recording", R"({"id": "r1"})"), "null");
    // h shares its stop signal with the entry in the table, so the test can see here what the
    // command did there.
    EXPECT_TRUE(h.stop.is_set());
    EXPECT_TRUE(core_->manager().was_stopped_by_user({"kick", "foo", "s1"}));
    h.finished->store(true); // the table's entry ends as a task's would
    EXPECT_EQ(call("stop_recording", "{}"),
              "err:invalid args `id` for command `stop_recording`: command stop_recording "
              "missing required key id");
}

// A mark on a running recording lands in its record on the disk at the place its video has come
// to; its note is set there while it runs and in its information file once it is in the Library.
// "Save the last N minutes" goes through the live cut, which refuses a recording that isn't
// running.
TEST_F(CoreTest, MarksNotesAndTheLastMinutesOfARecording)
{
    // The base is the path without an ending. The information file and the video lie beside it
    // under the same name.
    RecordingHandle h;
    h.base = dir_ / "videos" / "Foo";
    h.info_path = dir_ / "videos" / "Foo.json";
    // A reference into the record that h shares with the manager's table. The mark added by the
    // command therefore appears in info, and the later write to the disk includes it.
    auto& info = h.record->info;
    info.id = "r1";
    info.status = RecordingStatus::Recording;
    info.platform = "kick";
    info.channel = "foo";
    info.channel_display = "Foo";
    info.quality = "best";
    info.files.video = "Foo.mp4";
    // The video's present length is taken from the parts. With one part of 20 seconds, the mark
    // lands at 20.0.
    Part part;
    part.file = "Foo.parts/part001.ts";
    part.video_secs = 20.0;
    info.parts.push_back(part);
    core_->manager().insert_recording("r1", h);

    EXPECT_EQ(call("mark_recording", R"({"id": "r1"})"), R"({"index":0,"video_secs":20.0})");
    const std::string marked = test::read_text(h.info_path);
    // The file is searched as text with its indentation, so this also pins the layout of the file
    // on the disk.
    EXPECT_NE(marked.find("\"marks\": [\n    {\n      \"video_secs\": 20.0,"), std::string::npos)
        << marked;
    // The spaces around the note are trimmed before it's stored.
    EXPECT_EQ(call("note_mark", R"({"id": "r1", "index": 0, "note": " the goal "})"), "null");
    EXPECT_NE(test::read_text(h.info_path).find("\"note\": \"the goal\""), std::string::npos);
    // There is one mark, at index 0, so index 1 is refused.
    EXPECT_EQ(call("note_mark", R"({"id": "r1", "index": 1, "note": "x"})"),
              "err:That mark is no longer there.");
    EXPECT_EQ(call("mark_recording", R"({"id": "gone"})"),
              "err:That recording isn't running any more.");

    // Stopped and saved: the note goes into the information file in the Library.
    info.status = RecordingStatus::Done;
    // No recorder task runs here to write the final information file, so the test writes it, marks
    // included, before it declares the recording finished.
    ASSERT_TRUE(write_recording_info(h.info_path, info));
    test::write_text(dir_ / "videos" / "Foo.mp4", "video");
    // From here the entry no longer counts as running. New marks are refused, and note_mark has to
    // work on the file.
    h.finished->store(true);
    EXPECT_EQ(call("mark_recording", R"({"id": "r1"})"),
              "err:That recording isn't running any more.");
    // An empty note takes the "note" key out of the file, and the mark itself stays.
    EXPECT_EQ(call("note_mark", R"({"id": "r1", "index": 0, "note": ""})"), "null");
    const std::string noted = test::read_text(h.info_path);
    EXPECT_EQ(noted.find("\"note\""), std::string::npos) << noted;
    EXPECT_NE(noted.find("\"marks\""), std::string::npos) << noted;

    EXPECT_EQ(call("save_last_minutes", R"({"id": "r1"})"),
              "err:That recording isn't running any more. Cut it from the Library.");
    // The same recording has stopped, yet this answer is about the minutes: their range is checked
    // before the recording is looked up. 61 is the first whole number above the limit.
    EXPECT_EQ(call("save_last_minutes", R"({"id": "r1", "minutes": 61})"),
              "err:Pick from 1 to 60 minutes to save");
}

// The quit's report of recordings whose finish failed says, for each, why and what the next
// start does with the parts it kept.
TEST_F(CoreTest, TheQuitsReportSaysWhatTheNextStartDoes)
{
    // What a recording ends with, and the text the report must give for it. Kept parts without a
    // tag promise one more try at the next start, "needs_space" promises a try at each start, and
    // without parts the reason stands alone because there's nothing left to join.
    struct Case {
        const char* id;
        std::vector<std::string> tags;
        bool parts;
        std::string told;
    };
    const Case cases[] = {
        {"plain", {}, true, "Why. Kavre tries again the next time it starts."},
        {"space", {"needs_space"}, true, "Why. Kavre also tries again each time it starts."},
        {"nothing", {}, false, "Why."},
    };
    std::vector<RecordingHandle> handles;
    for (const auto& c : cases) {
        RecordingHandle h;
        h.base = dir_ / "videos" / c.id;
        h.record->info.id = c.id;
        h.record->info.channel = c.id;
        core_->manager().insert_recording(c.id, h);
        // The copy shares its state with the entry in the table, so the test can end each
        // recording later while the quit waits for it.
        handles.push_back(h);
    }
    // Returns before the recordings have ended; the stopping and waiting go on in a task. Hence
    // the loops below, each of which gives up after 5000 waits of 2 ms, about ten seconds.
    core_->lifecycle().begin_quit();
    // The quit's task stops them (its sweep), then waits for each to end failed.
    for (int i = 0; i < 5000 && !handles.back().stop.is_set(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(handles.back().stop.is_set());
    // Ends each recording as its task would, and the order matters: the record is filled in first,
    // then the finished flag is set, then the signal wakes the waiter. Signalled earlier, the quit
    // could read a record without its failure, tags or parts.
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // The quit's task is at work at the same time, so the changes go through with_record and
        // not straight to the fields.
        handles[i].record->with_record([&](LiveRecord& r) {
            r.info.status = RecordingStatus::Failed;
            r.info.failure = "Why.";
            r.info.tags = cases[i].tags;
            if (cases[i].parts)
                r.info.parts.push_back(Part{});
        });
        handles[i].finished->store(true);
        handles[i].finished_signal.set();
    }
    std::optional<std::string> report;
    for (int i = 0; i < 5000 && !report; ++i) {
        for (const auto& e : desktop_.events())
            if (e.name == "quit-unfinished")
                report = e.payload;
        if (!report)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(report);
    const nlohmann::json unfinished = nlohmann::json::parse(*report)["unfinished"];
    // The entries are compared by position, so the report must keep the order in which the
    // recordings were inserted. By name, "nothing" would come first.
    ASSERT_EQ(unfinished.size(), std::size(cases));
    for (std::size_t i = 0; i < unfinished.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(unfinished[i]["name"], cases[i].id);
        EXPECT_EQ(unfinished[i]["failure"], cases[i].told);
    }
}

// A recording whose finish failed in an earlier run, its one real part kept: its base.
fs::path failed_recording(const fs::path& folder, const std::string& name)
{
    const fs::path base = folder / name;
    // The recording is dated an hour back, to agree with the age given to its parts below.
    RecordingInfo info = new_recording_info(utc_now() - std::chrono::hours(1));
    info.id = name + "-id";
    info.status = RecordingStatus::Failed;
    info.platform = "twitch";
    info.channel = name;
    info.channel_display = name;
    info.quality = "best";
    info.failure = "ffmpeg couldn't join the recorded parts into one video.";
    // The tag says that the automatic retry has been used up. Because of it the report in the test
    // below says Kavre won't try again by itself.
    info.tags = {std::string(kTagFinishRetried)};
    info.files.video = name + ".mp4";
    Part part;
    part.index = 1;
    // Relative to the folder that holds the information file. It has to name the same file that
    // make_ts_part creates, or the finish would find no part.
    part.file = name + ".parts/part001.ts";
    part.video_secs = 2;
    info.parts.push_back(part);
    test::make_ts_part(path_with_suffix(base, ".parts/part001.ts"));
    // EXPECT, not ASSERT: an ASSERT returns without a value and doesn't compile in a function that
    // returns one.
    EXPECT_TRUE(write_recording_info(info_path_for(base), info));
    // Quiet for an hour: a finish doesn't wait for the parts to settle.
    test::set_mtime_ago(path_with_suffix(base, ".parts/part001.ts"), std::chrono::hours(1));
    // Set last, because creating the part inside the folder renews the folder's own time.
    test::set_mtime_ago(path_with_suffix(base, ".parts"), std::chrono::hours(1));
    return base;
}

// Runs until `done` or a minute has passed; answers whether `done` came.
bool within_a_minute(const std::function<bool()>& done)
{
    // A steady clock, so a change of the system time can't shorten or stretch the minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The condition is tested before the deadline, so one that comes true during the last sleep
    // still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A quit while Try again runs, with nothing recording, waits for that finish as for a
// recording's: the page shows the quitting notice, the program doesn't end meanwhile, and a try
// that fails is in the report with what comes next. Once the quit has begun no Try again starts.
TEST_F(CoreTest, AQuitWaitsForATryAgainAndStartsNoOther)
{
    test::ScopedEnv ffprobe("KAVRE_FFPROBE", "/usr/bin/ffprobe");
    test::StandInFfmpeg ffmpeg(dir_ / "stand-in");
    ffmpeg.hold(true);
    ffmpeg.fault(true);
    const fs::path held = failed_recording(dir_ / "videos", "held");
    const fs::path other = failed_recording(dir_ / "videos", "other");
    // Dispatched without waiting. The answer comes when the finish is over, and that can't happen
    // before the hold is lifted further down.
    auto retry = test::dispatch_command(core_->router(), "finish_again", R"({"id": "held-id"})");
    // The quit must find a finish already under way, so the test waits until ffmpeg has been
    // called.
    ASSERT_TRUE(within_a_minute([&ffmpeg] { return !ffmpeg.calls().empty(); }));
    ASSERT_EQ(read_recording_info(info_path_for(held))->status, RecordingStatus::Converting);

    core_->lifecycle().begin_quit();
    EXPECT_EQ(shell_.count("exit 0"), 0u);
    EXPECT_TRUE(core_->lifecycle().saving());
    // The notice must be there as soon as begin_quit returns, so the events are read once and not
    // waited for.
    const auto quitting = desktop_.events();
    EXPECT_TRUE(std::any_of(quitting.begin(), quitting.end(),
                            [](const auto& e) { return e.name == "quitting"; }));
    // The quit's sweep has closed the recorder to new work.
    ASSERT_TRUE(within_a_minute([this] { return !core_->manager().accepts_new_recordings(); }));
    // Asked after the sweep has closed the recorder, as a request made before that could still get
    // in. The recording itself could be finished, so the quit is the sole reason for the refusal.
    EXPECT_EQ(call("finish_again", R"({"id": "other-id"})"),
              "err:" + std::string(kQuittingFinishRefusal));
    EXPECT_EQ(shell_.count("exit 0"), 0u);

    ffmpeg.hold(false);
    // The command answers null although the finish failed. The failure is told by the recording's
    // record and the quit's report.
    EXPECT_EQ(test::await_answer(rt_.executor(), retry), "null");
    std::optional<std::string> report;
    ASSERT_TRUE(within_a_minute([&] {
        for (const auto& e : desktop_.events())
            if (e.name == "quit-unfinished")
                report = e.payload;
        return report.has_value();
    }));
    // Both sides are parsed, so the order of keys and the spacing don't matter. The path is put in
    // through dump(), which quotes and escapes it as JSON needs.
    EXPECT_EQ(
        nlohmann::json::parse(*report),
        nlohmann::json::parse(
            R"({"saved":0,"unfinished":[{"name":"held","failure":"The recorded parts )"
            R"(couldn't be joined into one video. Kavre won't try again by itself: choose Try )"
            R"(again on its card in the Library.","parts_path":)" +
            nlohmann::json(path_with_suffix(held, ".parts").string()).dump() + "}]}"));
    EXPECT_EQ(shell_.count("exit 0"), 0u); // the report waits for the user
    // The status was Converting while ffmpeg ran and must be back at Failed, with the part still
    // on the disk, or there would be nothing for the user to try again with.
    EXPECT_EQ(read_recording_info(info_path_for(held))->status, RecordingStatus::Failed);
    EXPECT_TRUE(fs::exists(path_with_suffix(held, ".parts/part001.ts")));
    // Proves that the refused finish did no work: no ffmpeg call names the other recording's
    // parts.
    for (const auto& args : ffmpeg.calls())
        EXPECT_EQ(args.find("other.parts"), std::string::npos) << args;
    EXPECT_EQ(read_recording_info(info_path_for(other))->status, RecordingStatus::Failed);
}

TEST_F(CoreTest, CutPastRefusesBadRequestsWithoutMakingAJob)
{
    // Here the request is a JSON object. The address is checked while the arguments are read, so
    // the answer has the form of an argument error.
    EXPECT_EQ(call("cut_past", R"({"req": {"url": "file:///etc/passwd", "platform": "other",)"
                               R"( "start": 0, "end": 10, "mode": "fast", "chat": false}})"),
              "err:invalid args `req` for command `cut_past`: url must be a web address");
    // A request may also be an array, its values in the order of the object above: address,
    // platform, start, end, mode, chat. From 5 to 5.5 is half a second, under the minimum of one.
    EXPECT_EQ(call("cut_past", R"({"req": ["https://x.example/v", "twitch", 5, 5.5, "exact",)"
                               R"( true]})"),
              "err:A cut has to be at least a second long.");
    const std::string bad_mode = call("cut_past", R"({"req": ["https://x.example/v", "twitch",)"
                                                  R"( 0, 10, "quick", true]})");
    EXPECT_TRUE(bad_mode.starts_with("err:invalid args `req` for command `cut_past`: unknown "
                                     "variant `quick`"))
        << bad_mode;
    // Refusals must come before a job is made, or a failed cut would show up in the list.
    EXPECT_TRUE(core_->jobs()->newest_first().empty());
}

TEST(FrontendLog, CutsAtCharactersNotBytes)
{
    // A plain TEST without the fixture, so no SetUp has emptied the logs.
    fs::remove_all(logs_dir());
    std::string message;
    // Each of these characters takes two bytes in UTF-8. The message has 2001 characters in 4002
    // bytes, and a limit of 2000 characters leaves 4000 bytes. Counted in bytes it would leave
    // 2000, and an odd limit could split a character.
    for (int i = 0; i < 2001; ++i)
        message += "\u00e9";
    frontend_log("info", message);
    auto lines = test::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), std::string("[info] screen: ").size() + 4000);
}

} // namespace
} // namespace kavre
