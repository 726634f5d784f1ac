/*
 * Checks which recordings the age and space rules pick, how the picks read as JSON and as
 * notification text, and what a whole pass does to the files, the log, the Activity file and the
 * desktop. The selection tests pass a fixed time, so a cutoff can be hit to the second, and
 * compare id and reason pairs. The pass tests share a fixture that gives each test its own
 * folders, data folder, settings and test Trash. Tests of the tasks can't pass a time, so they
 * date their recordings back from the real clock.
 */
#include "library/auto_delete.hpp"

#include "app/activity_events.hpp"
#include "app/desktop.hpp"
#include "app/folders.hpp"
#include "library/library_files.hpp"
#include "library/listing.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::put_recording;
using test::recording;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t kGB = 1'000'000'000;
const UtcTime kNow = test::at("2024-06-01T12:00:00Z");

// A positive extra_secs reaches further into the past: days_ago(30, 1) is one second older than 30
// days, just beyond a 30-day cutoff.
UtcTime days_ago(int days, int extra_secs = 0)
{
    // The 64-bit factor keeps the product from overflowing an int, which 86'400 seconds a day
    // would do from 24,856 days on.
    return kNow - seconds(std::int64_t{days} * 86'400 + extra_secs);
}

// Keeps the preview's own order, so a comparison with a plain list checks the order of the picks
// as well as their ids and reasons.
std::vector<std::pair<std::string, std::string>> picks(const CleanupPreview& p)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : p.items)
        out.emplace_back(item.id, item.reason);
    return out;
}

using Pick = std::pair<std::string, std::string>;

// The error text is evaluated only when the expectation fails, so error() isn't asked of a good
// result. A failed selection then comes back as an empty preview, which lets the calling test run
// on to its own checks.
CleanupPreview preview(const Settings& s, AutoDelete rules,
                       const std::vector<std::string>& running = {})
{
    auto p = select_auto_delete(s, rules, running, kNow);
    EXPECT_TRUE(p.ok()) << p.error().full_text();
    return p.ok() ? std::move(p).value() : CleanupPreview{};
}

// Leaves the space limit unset, so what gets picked can come from the age rule alone; space()
// below does the reverse. Both set enabled, which run_auto_delete obeys.
AutoDelete age(std::uint32_t days)
{
    return AutoDelete{.enabled = true, .max_age_days = days, .max_total_gb = std::nullopt};
}
AutoDelete space(double gb)
{
    return AutoDelete{.enabled = true, .max_age_days = std::nullopt, .max_total_gb = gb};
}

// Recording b is still running and can't be picked, yet its files belong in the library's totals.
// The sum is 1,324 bytes for a's four files, 1,000 for the media b gets without a file list, and
// both JSON files.
TEST(SelectAutoDelete, NoLimitsSelectNothingButMeasureTheLibrary)
{
    TempDir dir;
    put_recording(dir / "a", recording("a", RecordingStatus::Done, days_ago(400)),
                  {{".mp4", 1000}, {".jpg", 20}, {".chat.jsonl", 300}, {".parts/part001.ts", 4}});
    put_recording(dir / "more/b", recording("b", RecordingStatus::Recording, days_ago(1)));
    const fs::path a_info = dir / "a.json";
    const fs::path b_info = dir / "more/b.json";

    const auto p = preview(test::library_settings(dir.path()), AutoDelete{});
    EXPECT_TRUE(p.items.empty());
    EXPECT_EQ(p.bytes, 0u);
    EXPECT_EQ(p.library_count, 2u);
    EXPECT_EQ(p.library_bytes,
              1000 + 20 + 300 + 4 + fs::file_size(a_info) + 1000 + fs::file_size(b_info));
}

// The cutoff is kNow less 30 days. "exact" started right on it and stays; "older" started one
// second before it and goes. A failed recording may go too, while unfinished, kept and running
// ones stay however old they are.
TEST(SelectAutoDelete, AgeRuleTakesEligibleRecordingsStartedStrictlyBeforeTheCutoff)
{
    TempDir dir;
    put_recording(dir / "exact", recording("exact", RecordingStatus::Done, days_ago(30)));
    put_recording(dir / "older", recording("older", RecordingStatus::Done, days_ago(30, 1)));
    put_recording(dir / "failed", recording("failed", RecordingStatus::Failed, days_ago(90)));
    for (auto status : {RecordingStatus::Starting, RecordingStatus::Recording,
                        RecordingStatus::Reconnecting, RecordingStatus::Converting}) {
        // The status text serves as id and file name, so each unfinished status gets a recording
        // of its own.
        std::string id(recording_status_text(status));
        put_recording(dir / id, recording(id, status, days_ago(90)));
    }
    auto kept = recording("kept", RecordingStatus::Done, days_ago(90));
    kept.keep = true;
    put_recording(dir / "kept", kept);
    put_recording(dir / "running", recording("running", RecordingStatus::Done, days_ago(90)));

    // "running" has the status Done on disk; only its id in this list holds it back.
    auto p = preview(test::library_settings(dir.path()), age(30), {"running"});
    auto got = picks(p);
    // This test leaves the order of age picks open, so both ids are sorted before the comparison.
    // The byte sum below reads the unsorted items, where order makes no difference.
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAre(Pick{"failed", "age"}, Pick{"older", "age"}));
    EXPECT_EQ(p.bytes, p.items[0].bytes + p.items[1].bytes);
    // Everything on disk counts, picked or not: exact, older, failed, the four unfinished ones,
    // kept and running make nine.
    EXPECT_EQ(p.library_count, 9u);
}

// The four videos hold 11 GB, of which the 4 GB kept one can't go but still counts against the
// limit. The limits step down from far above the total to below what the kept one takes alone.
TEST(SelectAutoDelete, SpaceRuleTakesOldestUntilTheRestFits)
{
    TempDir dir;
    // Sparse videos: sizes as the file system reports them, no disk used.
    auto put = [&](std::string id, int days, std::uint64_t bytes, bool keep = false) {
        auto info = recording(id, RecordingStatus::Done, days_ago(days));
        info.keep = keep;
        put_recording(dir / id, info, {{".mp4", bytes}});
        // The JSON file counts toward the library's size too, so its real length is handed back
        // for the total.
        return fs::file_size(dir / (id + ".json"));
    };
    std::uint64_t json_bytes = 0;
    // Written out of age order, so the picks can't come out right just by following the order in
    // which the files were made.
    json_bytes += put("newest", 1, 3 * kGB);
    json_bytes += put("oldest", 9, 2 * kGB);
    json_bytes += put("middle", 5, 2 * kGB);
    json_bytes += put("kept", 20, 4 * kGB, true);
    const Settings s = test::library_settings(dir.path());
    const std::uint64_t total = 11 * kGB + json_bytes;

    struct Case {
        double gb;
        std::vector<Pick> expected;
    };
    // With 7.01 GB, the oldest brings 11 GB down to 9, still too much, and the middle one brings
    // it to 7, which fits; the spare 0.01 GB covers the JSON files. One byte over the limit
    // already costs the whole oldest recording. At 1 GB the kept one's 4 GB remain after the last
    // pick, so the limit is never met.
    const std::vector<Case> cases = {
        {1000.0, {}},
        {static_cast<double>(total) / 1e9, {}}, // exactly the limit: nothing
        {static_cast<double>(total - 1) / 1e9, {{"oldest", "space"}}},
        {7.01, {{"oldest", "space"}, {"middle", "space"}}},
        // What may not move already exceeds the limit: every candidate goes.
        {1.0, {{"oldest", "space"}, {"middle", "space"}, {"newest", "space"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gb);
        EXPECT_EQ(picks(preview(s, space(c.gb))), c.expected);
    }
}

// The kept video's 150 GB exceed the 100 GB limit by themselves. The selection still takes both
// others rather than giving up, and ends with the library over its limit. "a" goes first because
// it is a day older, though it was written last.
TEST(SelectAutoDelete, KeptRecordingsBeyondTheLimitMakeEveryCandidateGo)
{
    TempDir dir;
    auto kept = recording("kept", RecordingStatus::Done, days_ago(100));
    kept.keep = true;
    put_recording(dir / "kept", kept, {{".mp4", 150 * kGB}});
    put_recording(dir / "b", recording("b", RecordingStatus::Done, days_ago(2)),
                  {{".mp4", 10 * kGB}});
    put_recording(dir / "a", recording("a", RecordingStatus::Done, days_ago(3)),
                  {{".mp4", 10 * kGB}});

    const auto p = preview(test::library_settings(dir.path()), space(100));
    EXPECT_EQ(picks(p), (std::vector<Pick>{{"a", "space"}, {"b", "space"}}));
    // The bytes to be freed cover each picked recording's JSON file as well as its two 10 GB
    // videos.
    EXPECT_EQ(p.bytes, 20 * kGB + fs::file_size(dir / "a.json") + fs::file_size(dir / "b.json"));
}

// The age rule takes the 5 GB one first, leaving 6 GB for the space rule; one more 3 GB pick gets
// under 4 GB. Were the old one still counted, both others would have to go. The two started at the
// same moment, so the tie falls to the listing, where the save folder comes before the extra one.
TEST(SelectAutoDelete, AgeSelectionsLeaveTheSpaceTotalAndEqualTimesKeepListingOrder)
{
    TempDir dir;
    const UtcTime same = days_ago(5);
    put_recording(dir / "save/x", recording("in-save", RecordingStatus::Done, same),
                  {{".mp4", 3 * kGB}});
    put_recording(dir / "more/y", recording("in-more", RecordingStatus::Done, same),
                  {{".mp4", 3 * kGB}});
    put_recording(dir / "more/old", recording("old", RecordingStatus::Done, days_ago(60)),
                  {{".mp4", 5 * kGB}});
    const Settings s = test::library_settings(dir / "save", {dir / "more"});

    AutoDelete both{.enabled = true, .max_age_days = 30, .max_total_gb = 4.0};
    EXPECT_EQ(picks(preview(s, both)), (std::vector<Pick>{{"old", "age"}, {"in-save", "space"}}));
    // Without the age rule the old one is the first space pick.
    EXPECT_EQ(picks(preview(s, space(4.0))),
              (std::vector<Pick>{{"old", "space"}, {"in-save", "space"}}));
}

// UINT32_MAX days is over eleven million years. Such an age is answered with an error meant for
// the user, not with an empty selection.
TEST(SelectAutoDelete, AgeBeyondTheEarliestTimeIsRefused)
{
    TempDir dir;
    auto p = select_auto_delete(test::library_settings(dir.path()), age(UINT32_MAX), {}, kNow);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().full_text(), "That age limit reaches back before the earliest date Kavre "
                                     "can work with. Choose fewer days.");
    // The stored rules' largest value is fine.
    EXPECT_TRUE(select_auto_delete(test::library_settings(dir.path()), age(3650), {}, kNow).ok());
}

// Whole seconds print without a fraction and half a second prints as .500. Quotes in a title are
// escaped, and the items keep the order they have in the preview.
TEST(CleanupPreview, CompactJsonInRecordOrder)
{
    CleanupPreview p;
    p.items.push_back(CleanupItem{"id-1", "A \"title\"", "Chan", test::at("2024-03-05T08:00:00.5Z"),
                                  1234, "age"});
    p.items.push_back(
        CleanupItem{"id-2", "B", "Other", test::at("2024-03-06T08:00:00Z"), 5, "space"});
    p.bytes = 1239;
    p.library_bytes = 99999;
    p.library_count = 7;
    EXPECT_EQ(cleanup_preview_json(p),
              R"({"items":[{"id":"id-1","title":"A \"title\"","channel_display":"Chan",)"
              R"("record_started_at":"2024-03-05T08:00:00.500Z","bytes":1234,"reason":"age"},)"
              R"({"id":"id-2","title":"B","channel_display":"Other",)"
              R"("record_started_at":"2024-03-06T08:00:00Z","bytes":5,"reason":"space"}],)"
              R"("bytes":1239,"library_bytes":99999,"library_count":7})");
    // An empty preview still writes every field, with an empty list and zeros, so a reader needn't
    // allow for absent keys.
    EXPECT_EQ(cleanup_preview_json(CleanupPreview{}),
              R"({"items":[],"bytes":0,"library_bytes":0,"library_count":0})");
}

// The preview answers what the given rules would take, even while auto-delete is off. The call
// passes no time, so the recording is dated 90 days back from the real clock.
TEST(CleanupPreview, RunsOnThePoolWithRulesAsGivenIgnoringEnabled)
{
    TempDir dir;
    put_recording(dir / "old",
                  recording("old", RecordingStatus::Done, utc_now() - seconds(90 * 86'400)));
    Runtime rt(1);
    AutoDelete rules = age(30);
    rules.enabled = false;
    auto p = test::run_value(rt.executor(),
                             [](Settings s, AutoDelete r) -> Task<std::optional<CleanupPreview>> {
                                 // The settings and rules come in as parameters because a
                                 // coroutine keeps those in its own frame, while captures would
                                 // stay in the lambda object. An error becomes nullopt, which the
                                 // ASSERT below catches.
                                 auto answer = co_await cleanup_preview(std::move(s), r, {});
                                 if (!answer)
                                     co_return std::nullopt;
                                 co_return std::move(answer).value();
                             }(test::library_settings(dir.path()), rules));
    ASSERT_TRUE(p);
    EXPECT_EQ(picks(*p), (std::vector<Pick>{{"old", "age"}}));
}

TEST(AutoDeleteNotification, Body)
{
    struct Case {
        AutoDeleteOutcome outcome;
        std::string_view body;
    };
    const Case cases[] = {
        {{1, 1'500'000'000}, "Moved 1 old recording (1.5 GB) to the Trash."},
        {{3, 12'340'000'000}, "Moved 3 old recordings (12.3 GB) to the Trash."},
        {{2, 49'999'999}, "Moved 2 old recordings (0.0 GB) to the Trash."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(auto_delete_notification_body(c.outcome), c.body);
    }
}

// Sets up a save folder, one extra folder and a 30-day age rule that is switched on. A test may
// change settings_ before it starts a pass.
class AutoDeletePass : public ::testing::Test {
protected:
    void SetUp() override
    {
        trash_ = test::empty_test_trash();
        settings_ = test::library_settings(dir_ / "save", {dir_ / "more"});
        settings_.auto_delete = age(30);
    }

    TempDir dir_;
    // Declared after dir_, whose path it needs at construction. Members are destroyed in reverse,
    // so the variable is dealt with before the folder goes.
    test::ScopedEnv data_dir_{"KAVRE_DATA_DIR", (dir_ / "data").string()};
    Settings settings_;
    fs::path trash_;
};

// Of four recordings two go, one from each library folder. "new" is too young, and "running" is
// old enough but named in the running list.
TEST_F(AutoDeletePass, MovesSelectedRecordingsPrunesAndLogs)
{
    test::LogToTemp log;
    put_recording(dir_ / "save/Chan/old", recording("old", RecordingStatus::Done, days_ago(40)),
                  {{".mp4", 2 * kGB}, {".parts/part001.ts", 10}});
    put_recording(dir_ / "more/Other/older",
                  recording("older", RecordingStatus::Failed, days_ago(50)), {{".mp4", 1 * kGB}});
    // A file that belongs to no recording must outlast the pass, and its presence keeps the folder
    // from being pruned.
    test::write_text(dir_ / "more/Other/notes.txt", "stays");
    put_recording(dir_ / "save/Chan2/new", recording("new", RecordingStatus::Done, days_ago(2)));
    put_recording(dir_ / "save/Chan3/running",
                  recording("running", RecordingStatus::Done, days_ago(90)));
    // Taken before the pass, since the files it measures are gone afterwards; the outcome must
    // report the same bytes.
    const auto expected = preview(settings_, settings_.auto_delete, {"running"});

    const auto outcome = run_auto_delete(settings_, std::vector<std::string>{"running"}, kNow);
    EXPECT_EQ(outcome, (AutoDeleteOutcome{2, expected.bytes}));
    EXPECT_FALSE(fs::exists(dir_ / "save/Chan")); // emptied and pruned
    EXPECT_TRUE(fs::exists(dir_ / "more/Other/notes.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "more/Other/older.mp4"));
    EXPECT_TRUE(fs::exists(dir_ / "save/Chan2/new.json"));
    EXPECT_TRUE(fs::exists(dir_ / "save/Chan3/running.json"));
    EXPECT_THAT(log.text(),
                HasSubstr("[info] auto-delete moved 2 recording(s) (3.0 GB) to the Trash\n"));
    // The Activity view's line: what the pass moved, by name.
    const auto told = read_activity_events(activity_file());
    // An ASSERT, because the lines below index the first event.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at, kNow);
    EXPECT_EQ(told[0].kind, "auto_delete");
    EXPECT_EQ(told[0].text, "Auto-delete moved 2 old recordings (3.0 GB) to the Trash");
    // "old" is named first although "older" started ten days before it.
    EXPECT_EQ(told[0].detail, "Someone: Title of old; Someone: Title of older");
    EXPECT_EQ(told[0].recording, "");
}

// Unlike the preview, the pass obeys the switch. It leaves no trace either: no log line, and the
// activity file isn't even created.
TEST_F(AutoDeletePass, DisabledRulesMoveNothing)
{
    test::LogToTemp log;
    put_recording(dir_ / "save/old", recording("old", RecordingStatus::Done, days_ago(400)));
    settings_.auto_delete.enabled = false;
    EXPECT_EQ(run_auto_delete(settings_, {}, kNow), AutoDeleteOutcome{});
    EXPECT_TRUE(fs::exists(dir_ / "save/old.mp4"));
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(fs::exists(activity_file()));
}

// Both recordings draw a warning, so the first failure doesn't end the pass. The outcome counts
// only what really moved, here nothing, and each JSON file stays in place so the recording remains
// in the library.
TEST_F(AutoDeletePass, ATrashFailureIsAWarningAndThePassGoesOn)
{
    test::LogToTemp log;
    test::write_text(trash_, "not a folder"); // GIO can't make the Trash
    put_recording(dir_ / "save/a", recording("a", RecordingStatus::Done, days_ago(400)));
    put_recording(dir_ / "save/b", recording("b", RecordingStatus::Done, days_ago(400)));

    EXPECT_EQ(run_auto_delete(settings_, {}, kNow), AutoDeleteOutcome{});
    const std::string text = log.text();
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT(text, HasSubstr("[warn] auto-delete: Couldn't move it to the Trash: \"" +
                                    (dir_ / "save").native() + "/" + name + ".mp4\": "));
        EXPECT_TRUE(fs::exists(dir_ / "save" / (std::string(name) + ".json")));
    }
    EXPECT_THAT(text, ::testing::Not(HasSubstr("auto-delete moved")));
}

// Records what the core asked of the desktop.
class FakeDesktop final : public Desktop {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    void emit(std::string_view name, std::string payload_json) override
    {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, std::move(payload_json));
    }
    Status show_notification(const std::string& title, const std::string& body) override
    {
        std::lock_guard lock(mutex_);
        notes_.emplace_back(title, body);
        return {};
    }
    Pairs events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    Pairs notes() const
    {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    // Guards both lists, as the task can call in from a runtime thread while the test's thread
    // reads. The getters return copies, so nothing refers to the lists once the lock is released.
    mutable std::mutex mutex_;
    Pairs events_;
    Pairs notes_;
};

// The same context runs twice: first over a library with nothing to move, which must stay silent,
// then with a recording 60 days old. The context holds plain pointers, so store and desktop must
// outlive each run.
TEST_F(AutoDeletePass, TaskTellsThePageAndTheUserOnlyWhenSomethingMoved)
{
    FakeDesktop desktop;
    SettingsStore store(settings_, dir_ / "settings.json");
    const AutoDeleteContext context{&store, &desktop, [] { return std::vector<std::string>{}; }};
    Runtime rt(1);
    test::run_until(rt.executor(), auto_delete_task(context));
    EXPECT_TRUE(desktop.events().empty());
    EXPECT_TRUE(desktop.notes().empty());

    put_recording(dir_ / "save/old",
                  recording("old", RecordingStatus::Done, utc_now() - seconds(60 * 86'400)),
                  {{".mp4", 1'500'000'000}});
    test::run_until(rt.executor(), auto_delete_task(context));
    EXPECT_EQ(desktop.events(), (FakeDesktop::Pairs{{"library-changed", "null"}}));
    EXPECT_EQ(
        desktop.notes(),
        (FakeDesktop::Pairs{{"Auto-delete", "Moved 1 old recording (1.5 GB) to the Trash."}}));
}

// The setting silences the notification alone; the page still gets its event, or it would go on
// showing a recording that has moved.
TEST_F(AutoDeletePass, TaskShowsNoNotificationWhenNotificationsAreOff)
{
    FakeDesktop desktop;
    settings_.notifications = false;
    SettingsStore store(settings_, dir_ / "settings.json");
    put_recording(dir_ / "save/old",
                  recording("old", RecordingStatus::Done, utc_now() - seconds(60 * 86'400)));
    Runtime rt(1);
    // The last member is left empty here, and the pass still does its work without a source of
    // running ids.
    test::run_until(rt.executor(), auto_delete_task(AutoDeleteContext{&store, &desktop, {}}));
    EXPECT_EQ(desktop.events().size(), 1u);
    EXPECT_TRUE(desktop.notes().empty());
}

} // namespace
} // namespace kavre
