/*
 * Checks the answer of get_state, above all how recordings from the live table and from the
 * library folders merge into one list. in_table() plants a recording in the manager,
 * test::put_recording() writes one to disk, and listed() shortens the merged list to strings whose
 * order can be compared. Commands go through call(), which gives back JSON text or an "err:"
 * sentence. Tests plant their state first and ask afterwards, and some ask again after a change to
 * see that the answer follows it.
 */
#include "commands/state.hpp"

#include "commands/page_fixture.hpp"
#include "cuts/pending.hpp"
#include "tools/tool_paths.hpp"

#include <gmock/gmock.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using test::at;
using test::js;
using ::testing::HasSubstr;

class StateTest : public test::PageTest {
protected:
    // A recording of this run in the table, its record as the task left it.
    RecordingHandle in_table(const fs::path& base, RecordingInfo info, bool running)
    {
        RecordingHandle h;
        h.base = base;
        h.info_path = base.native() + ".json";
        h.record->info = std::move(info);
        // Set for ended recordings too, so a listing that passed the table's note on unchecked
        // would show " note" on them; the tests expect it on the running one alone.
        h.record->note = "Recording…";
        h.finished->store(!running);
        // The id is read from the record because info was moved from above.
        core_->manager().insert_recording(h.record->info.id, h);
        return h;
    }

    // The ids, active flags and keep flags of the answer's recordings, in order.
    std::vector<std::string> listed()
    {
        // Suffixes have a fixed order, so a running recording with a note and no keep flag reads
        // "run active note".
        std::vector<std::string> out;
        for (const RecordingView& v :
             state_recordings(core_->manager(), core_->app().settings_snapshot()))
            out.push_back(v.id + (v.active ? " active" : "") + (v.keep ? " keep" : "") +
                          (v.note ? " note" : ""));
        return out;
    }
};

TEST_F(StateTest, AnEmptyProgramStillAnswersEveryKey)
{
    // The tools part depends on the machine, so it is built with the same calls and the compact
    // style, to match byte for byte.
    const std::string tools = [&] {
        std::string out;
        json::Writer w(out, json::Writer::Style::Compact);
        write_tools_status(w, tools_status(tools_dir()));
        return out;
    }();
    // Compared as one whole string: a new, missing or reordered key fails here.
    EXPECT_EQ(call("get_state"),
              R"({"app_name":"kavre by vuxo","version":"0.3.0-beta.1","tools":)" + tools +
                  R"(,"tools_busy":false,"settings":)" +
                  *serialize_settings(core_->app().settings_snapshot()) +
                  R"(,"recordings":[],"watchlist":[],"os":"linux",)"
                  R"("desktop":{"tray":true,"notifications":"none"},"jobs":[],"pending":[]})");
}

TEST_F(StateTest, RecordingsComeOnceNewestFirstWithTableEntriesBeforeLibraryOnes)
{
    const fs::path lib = dir_ / "videos";
    // Running, and its file already in the library: listed once, from the live record.
    auto running = test::recording("run", RecordingStatus::Recording, at("2024-03-05T10:00:00Z"));
    test::put_recording(lib / "Run", running, {});
    in_table(lib / "Run", running, true);
    // Two recordings of the same moment: the table's first.
    const UtcTime same = at("2024-03-05T09:00:00Z");
    test::put_recording(lib / "A", test::recording("lib-same", RecordingStatus::Done, same));
    auto ended = test::recording("ended", RecordingStatus::Done, same);
    test::put_recording(lib / "Ended", ended);
    in_table(lib / "Ended", ended, false);
    test::put_recording(lib / "Old",
                        test::recording("old", RecordingStatus::Done, at("2024-03-01T09:00:00Z")));

    // "run" and "ended" are each in both places yet appear once. "ended" and "lib-same" tie at
    // 09:00, so the table decides their order, and "old" is last by date.
    EXPECT_EQ(listed(), (std::vector<std::string>{"run active note", "ended", "lib-same", "old"}));
}

TEST_F(StateTest, ARecordingThatEndedInThisRunShowsWhatIsOnDisk)
{
    const fs::path base = dir_ / "videos/Chan/Ended";
    auto info = test::recording("ended");
    test::put_recording(base, info, {{".mp4", 10}});
    in_table(base, info, false);
    EXPECT_EQ(listed(), std::vector<std::string>{"ended"});

    EXPECT_EQ(call("set_keep", R"({"id":"ended","keep":true})"), "null");
    EXPECT_EQ(listed(), std::vector<std::string>{"ended keep"});

    test::empty_test_trash();
    EXPECT_EQ(call("set_keep", R"({"id":"ended","keep":false})"), "null");
    EXPECT_EQ(call("trash_recording", R"({"id":"ended"})"), "null");
    // The planted table entry must not keep a trashed recording in the list.
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(call("trash_recording", R"({"id":"ended"})"), "err:Couldn't find that recording");

    // Outside every library folder, the file itself is read.
    const fs::path away = dir_ / "away/Rec";
    // The file says keep while the table's copy is built without it, so "away keep" can only come
    // from the file.
    auto moved = test::recording("away");
    moved.keep = true;
    test::put_recording(away, moved);
    in_table(away, test::recording("away"), false);
    EXPECT_EQ(listed(), std::vector<std::string>{"away keep"});
}

TEST_F(StateTest, APathThatIsntUtf8IsShownLossilyNotRefused)
{
    // The single byte E9 is not valid UTF-8. The answer carries U+FFFD, the bytes EF BF BD, in its
    // place, so the JSON stays valid text.
    test::put_recording(dir_ / "videos/caf\xe9/Rec", test::recording("odd"));
    const std::string answer = call("get_state");
    EXPECT_THAT(answer, HasSubstr(js((dir_ / "videos/caf\xef\xbf\xbd/Rec.json").native())));
}

TEST_F(StateTest, JobsNewestFirstAndPendingInFileOrder)
{
    auto jobs = core_->jobs();
    JobHandle first = new_job(jobs, "past", "twitch", "Twitch", "First", 10);
    JobHandle second = new_job(jobs, "clip", "kick", "Kick", "Second", 0);
    Pending a;
    a.id = "a";
    Pending b;
    b.id = "b";
    ASSERT_TRUE(save_pending_cuts(pending_cuts_path(), {a, b}));
    const std::string answer = call("get_state");
    const auto pos_first = answer.find(R"("title":"First")");
    const auto pos_second = answer.find(R"("title":"Second")");
    // npos is the largest value, so a missing "First" would let the comparison below pass; a
    // missing "Second" makes it fail by itself.
    ASSERT_NE(pos_first, std::string::npos);
    EXPECT_LT(pos_second, pos_first);
    // The bracket ties "a" to the front of the array, and the "},{" below puts "b" after another
    // entry.
    EXPECT_THAT(answer, HasSubstr(R"("pending":[{"id":"a",)"));
    EXPECT_THAT(answer, HasSubstr(R"(},{"id":"b",)"));

    test::write_text(pending_cuts_path(), "[{broken");
    EXPECT_THAT(call("get_state"), HasSubstr(R"("pending":[]})"));
    // Reading a broken file gives an empty list but must leave its bytes as they were, so asking
    // for the state never destroys entries.
    EXPECT_EQ(test::read_text(pending_cuts_path()), "[{broken");
}

} // namespace
} // namespace kavre
