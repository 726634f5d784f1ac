/*
 * Drives a Watcher built on a real Manager over a fake desktop and a temporary directory. The
 * fixture hands each Watcher from make() two callbacks, which append published views, already
 * turned to JSON, and notices to vectors that the tests then compare. Channel and status changes
 * go in through the Watcher, recordings through the shared Manager, and the published views show
 * all three joined.
 */
#include "watcher/watcher.hpp"

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kavre {
namespace {

namespace fs = std::filesystem;

// Fixed, so that added_at and last_checked can be spelled out in the expected JSON.
const UtcTime kWatcherNow = *parse_rfc3339("2026-03-01T10:00:00Z");

Channel channel(std::string platform, std::string login)
{
    Channel c = default_channel(kWatcherNow);
    c.platform = std::move(platform);
    // Copied, not moved, because the next line needs login again.
    c.login = login;
    c.display_name = login;
    return c;
}

class WatcherTest : public ::testing::Test {
protected:
    // The callbacks capture this, so a Watcher made here must not outlive the fixture.
    Watcher make(std::vector<Channel> channels)
    {
        WatchList list;
        list.channels = std::move(channels);
        return Watcher(
            mgr_.app(), mgr_, dir_ / "watchlist.json", list,
            [this](std::vector<ChannelView> views) {
                published_.push_back(channel_views_json(views));
            },
            [this](std::string name, std::string text) { notices_.push_back(name + "|" + text); });
    }

    test::TempDir dir_;
    test::FakeDesktop desktop_;
    // Must stay below dir_ and desktop_: members are built in declaration order, and this
    // initializer uses both.
    Manager mgr_{AppContext(dir_ / "tools",
                            std::make_shared<SettingsStore>(settings_default(), dir_ / "s.json"),
                            desktop_)};
    std::vector<std::string> published_;
    std::vector<std::string> notices_;
};

TEST_F(WatcherTest, ViewsJoinChannelsStatusesAndRunningRecordings)
{
    // Same login as the twitch channel, so a join on login alone would give the live status or the
    // recording to both.
    Channel buffered = channel("kick", "foo");
    buffered.buffer_minutes = 10;
    Watcher w = make({channel("twitch", "foo"), buffered});
    w.change_status(channel_key("kick", "foo"), [](ChannelStatus& s) {
        s.live = true;
        s.title = "Late show";
        s.last_checked = kWatcherNow;
    });
    RecordingHandle h;
    h.record->info.platform = "twitch";
    h.record->info.channel = "foo";
    mgr_.insert_recording("r", h);

    w.publish_watch_list();
    ASSERT_EQ(published_.size(), 1u);
    // An unset buffer_minutes is left out of the twitch object, while other unset fields are
    // written as null.
    EXPECT_EQ(published_[0],
              R"([{"platform":"twitch","login":"foo","display_name":"foo","auto_record":true,)"
              R"("save_chat":false,"quality":null,"added_at":"2026-03-01T10:00:00Z",)"
              R"("last_live_at":null,"live":null,"title":null,"category":null,)"
              R"("stream_started_at":null,"stream_id":null,"last_checked":null,"problem":null,)"
              R"("note":null,"recording":true,"recording_key":null},)"
              R"({"platform":"kick","login":"foo","display_name":"foo","auto_record":true,)"
              R"("save_chat":false,"quality":null,"added_at":"2026-03-01T10:00:00Z",)"
              R"("last_live_at":null,"buffer_minutes":10,"live":true,"title":"Late show",)"
              R"("category":null,"stream_started_at":null,"stream_id":null,)"
              R"("last_checked":"2026-03-01T10:00:00Z","problem":null,"note":null,)"
              R"("recording":false,"recording_key":null}])");

    // The handle shares its flag with the inserted copy, so setting it here ends the recording for
    // the views although the entry was not removed.
    h.finished->store(true);
    EXPECT_FALSE(w.channel_views()[0].recording);
}

TEST_F(WatcherTest, EmptyListPublishesAnEmptyArray)
{
    make({}).publish_watch_list();
    EXPECT_EQ(published_, std::vector<std::string>{"[]"});
}

TEST_F(WatcherTest, SaveWritesTheListAndAFailureIsLogged)
{
    Watcher w = make({channel("twitch", "foo")});
    w.save_watch_list();
    EXPECT_EQ(test::read_text(dir_ / "watchlist.json"), watch_list_file_text(w.list()));

    // Clears earlier log lines so that the count below covers only the failed save.
    fs::remove_all(logs_dir());
    // A plain file stands where the parent directory should be, so the save can't succeed.
    test::write_text(dir_ / "blocked", "a file");
    Watcher blocked(mgr_.app(), mgr_, dir_ / "blocked" / "watchlist.json", {}, {}, {});
    blocked.save_watch_list();
    auto lines = test::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[error] couldn't save the watch list: ")) << lines[0];
}

TEST_F(WatcherTest, BufferMinutesComeFromTheListInMemory)
{
    Watcher w = make({channel("twitch", "a")});
    // Changed in memory only: the file is never written.
    w.change_list([](WatchList& l) {
        l.channels[0].buffer_minutes = 15;
        l.channels.push_back(channel("kick", "a"));
    });
    EXPECT_FALSE(std::filesystem::exists(dir_ / "watchlist.json"));
    EXPECT_EQ(w.buffer_minutes_for("twitch", "a"), std::optional<std::uint32_t>(15));
    // A listed channel without a buffer and an unlisted one both give nullopt, so callers can't
    // tell them apart.
    EXPECT_EQ(w.buffer_minutes_for("kick", "a"), std::nullopt);
    EXPECT_EQ(w.buffer_minutes_for("twitch", "b"), std::nullopt);
}

TEST_F(WatcherTest, ChangesAreSharedByCopies)
{
    Watcher w = make({});
    // The copy is taken before the change, so the count of 1 below proves shared state, not a
    // copied list.
    Watcher copy = w;
    w.change_list([](WatchList& l) { l.channels.push_back(channel("twitch", "a")); });
    EXPECT_EQ(copy.channel_count(), 1u);
    copy.live_notice("Foo", "");
    EXPECT_EQ(notices_, std::vector<std::string>{"Foo|"});
}

} // namespace
} // namespace kavre
