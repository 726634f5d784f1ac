// The go-live notice of a watch-only channel in the real program: a stand-in Kick on 127.0.0.1
// says the channel is live, the fake notification server gets "<name> is live" with a "Record"
// beside its "Open", and picking Record runs the page's record_channel command, whose refusal
// (no recording tools in the test copy) is told by a notification of its own.
#include "fake_notifications.hpp"
#include "shell_support.hpp"
#include "support/local_http_server.hpp"
#include "support/temp_dir.hpp"

#include "app/time.hpp"
#include "watcher/watchlist.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace kavre {
namespace {

using test::FakeNotificationServer;
using test::Program;

TEST(ShellNotifications, AWatchOnlyChannelGoingLiveIsToldWithARecordThatRunsTheCommand)
{
    test::LocalHttpServer kick;
    kick.route("GET", "/api/v2/channels/chan", [](const test::ServedRequest&) {
        return test::ServedResponse::text(
            200,
            R"({"id":7,"slug":"chan","user":{"username":"K_chan"},)"
            R"("livestream":{"id":41,"session_title":"On air","is_live":true}})",
            "application/json");
    });
    FakeNotificationServer server({"actions", "body"});
    test::TempDir dir;
    auto env = test::test_copy(dir);
    env["KAVRE_KICK_API"] = kick.url("/api");
    WatchList list;
    Channel c = default_channel(utc_now());
    c.platform = "kick";
    c.login = "chan";
    c.display_name = "Chan";
    c.auto_record = false;
    list.channels.push_back(c);
    test::write_text(dir / "config/watchlist.json", watch_list_file_text(list));
    Program kavre(KAVRE_PROGRAM, {}, test::environment(env));

    ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
    const auto notice = server.notifications().front();
    EXPECT_EQ(notice.title, "K_chan is live");
    EXPECT_EQ(notice.body, "On air");
    const std::vector<std::pair<std::string, std::string>> actions = {{"act", "Record"},
                                                                      {"default", "Open"}};
    EXPECT_EQ(notice.actions, actions);

    server.invoke(notice.id, "act");
    EXPECT_TRUE(kavre.wait_for("notification action chosen: Record (record_channel)"))
        << kavre.output();
    ASSERT_TRUE(server.wait_for_count(2)) << kavre.output();
    const auto refused = server.notifications().back();
    EXPECT_EQ(refused.title, "Couldn't record");
    EXPECT_EQ(refused.body, "The recording tools aren't installed yet");

    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_EQ(server.notifications().size(), 2u) << kavre.output();
}

} // namespace
} // namespace kavre
