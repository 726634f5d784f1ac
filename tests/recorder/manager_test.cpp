/*
 * Checks the manager's table of recordings without running any: handles are inserted directly and
 * marked finished by hand. The queries, the stop requests and the quit sweep then have to tell
 * running recordings from ended ones that are still listed. Copies of a manager work on the same
 * table and settings.
 */
#include "recorder/manager.hpp"

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

class ManagerTest : public ::testing::Test {
protected:
    // The manager gets the handle and the test acts on the one returned, which shares its record,
    // flag and signals. The "!" keeps the display name apart from the login.
    RecordingHandle add(const std::string& id, const std::string& platform,
                        const std::string& login, std::optional<std::string> stream_id = {})
    {
        RecordingHandle h;
        h.record->info.platform = platform;
        h.record->info.channel = login;
        h.record->info.channel_display = login + "!";
        h.record->info.stream_id = std::move(stream_id);
        mgr_.insert_recording(id, h);
        return h;
    }
    static void finish(const RecordingHandle& h)
    {
        // The flag goes first, so that whoever wakes on the signal finds it set.
        h.finished->store(true);
        h.finished_signal.set();
    }

    // dir_ and desktop_ come before mgr_, which is built from them.
    test::TempDir dir_;
    test::FakeDesktop desktop_;
    Manager mgr_{AppContext(dir_ / "tools",
                            std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"),
                            desktop_)};
};

TEST_F(ManagerTest, QueriesCountOnlyRecordingsWhoseTaskRuns)
{
    EXPECT_EQ(mgr_.count_running_recordings(), 0u);
    EXPECT_TRUE(mgr_.running_recording_ids().empty());
    auto a = add("a", "twitch", "foo");
    add("b", "kick", "foo");
    auto c = add("c", "twitch", "bar");
    a.record->info.status = RecordingStatus::Converting; // still running
    finish(c);

    EXPECT_EQ(mgr_.count_running_recordings(), 2u);
    EXPECT_EQ(mgr_.running_recording_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mgr_.running_recording_names(), (std::vector<std::string>{"foo!", "foo!"}));
    EXPECT_TRUE(mgr_.is_channel_recording("twitch", "foo"));
    EXPECT_TRUE(mgr_.is_channel_recording("kick", "foo"));
    EXPECT_FALSE(mgr_.is_channel_recording("twitch", "bar")); // ended, though still listed
    // Logins are compared with their case.
    EXPECT_FALSE(mgr_.is_channel_recording("twitch", "Foo"));
    EXPECT_FALSE(mgr_.is_channel_recording("youtube", "foo"));
    EXPECT_TRUE(mgr_.find_recording("c").has_value());
}

TEST_F(ManagerTest, StopRecordsTheStreamIdentityOnlyWhenThereIsOne)
{
    auto with = add("a", "twitch", "foo", "s1");
    auto without = add("b", "twitch", "bar");
    auto empty = add("c", "kick", "baz", "");
    mgr_.request_recording_stop("a");
    // Stopping again, or stopping an unknown id, must change nothing.
    mgr_.request_recording_stop("a");
    mgr_.request_recording_stop("b");
    mgr_.request_recording_stop("c");
    mgr_.request_recording_stop("unknown");
    EXPECT_TRUE(with.stop.is_set());
    EXPECT_TRUE(without.stop.is_set());
    EXPECT_TRUE(mgr_.was_stopped_by_user({"twitch", "foo", "s1"}));
    // An empty stream id still counts as an identity, while "b" has none at all and leaves no
    // trace to look up.
    EXPECT_TRUE(mgr_.was_stopped_by_user({"kick", "baz", ""}));
    EXPECT_FALSE(mgr_.was_stopped_by_user({"twitch", "bar", ""}));
}

TEST_F(ManagerTest, QuitSweepStopsAndCollectsOnlyRunningRecordings)
{
    auto a = add("a", "twitch", "foo");
    auto b = add("b", "twitch", "bar");
    finish(b);
    auto waits = mgr_.quit_sweep();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_TRUE(a.stop.is_set());
    EXPECT_FALSE(b.stop.is_set());
    EXPECT_EQ(waits[0].finished, a.finished);
}

TEST_F(ManagerTest, CopiesShareTheTablesAndTheSettings)
{
    // Copied before the recording is added, so a count of 1 can come from a shared table alone.
    Manager copy = mgr_;
    add("a", "twitch", "foo");
    EXPECT_EQ(copy.count_running_recordings(), 1u);
    ASSERT_TRUE(mgr_.app().settings().update([](Settings& s) -> Status {
        s.theme = "dark";
        return {};
    }));
    EXPECT_EQ(copy.app().settings_snapshot().theme, "dark");
}

} // namespace
} // namespace kavre
