// A recording whose finish fails while the window is hidden, with the notifications setting off,
// where only the background notice or the tray can say so: without a tray host the notice comes
// back after the server expired it or the user closed it, titled with what it carries, and stays
// until the window shows; with a tray the tray's title and menu say it until then, and its menu
// item opens the Library. With notifications on, the finish's own notification says it, and the
// notice doesn't come back to say it again.
#include "fake_notifications.hpp"
#include "recording_start.hpp"
#include "shell_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavre {
namespace {

using test::FakeNotificationServer;
using test::FakeTrayWatcher;
using test::Program;

constexpr const char* kNoticeTitle = "Kavre is running in the background";
constexpr const char* kUnfinishedBody =
    "The recording of Smoke test didn't finish. Watching 2 channels. Open or quit Kavre from "
    "here, or launch it again.";

// kStopWhenHiddenScript, and while the window shows, each page the page shows: "failedtest: page
// library".
const std::string kStopAndTellPageScript = std::string(test::kStopWhenHiddenScript) + R"js(
(() => {
  let told = null;
  const tell = () => {
    if (document.hidden) return;
    const current = document.querySelector('[data-act="go"][aria-current="page"]');
    const page = current ? current.dataset.page : "none";
    if (page === told) return;
    told = page;
    window.kavre.invoke("frontend_log", { level: "info", message: "failedtest: page " + page });
  };
  new MutationObserver(tell).observe(document.body, { subtree: true, attributes: true, childList: true });
  document.addEventListener("visibilitychange", tell);
})();
)js";

void quit(Program& kavre)
{
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

// Without a tray host, with notifications off: the background notice went (the server expired
// it, as dunst does after 10 s, or the user closed it) before the recording's finish failed. The
// failed name brings it back, asking the server to keep it (no timeout), so that even a server
// that expires notices leaves it until the window shows; its Open shows the Library.
TEST(ShellUnseenFailures, WithoutATrayHostAFailedFinishBringsTheNoticeBackUntilTheWindowShows)
{
    for (const auto gone :
         {FakeNotificationServer::Closed::Expired, FakeNotificationServer::Closed::Dismissed}) {
        const bool expired = gone == FakeNotificationServer::Closed::Expired;
        SCOPED_TRACE(expired ? "expired by the server" : "closed by the user");
        FakeNotificationServer server({"actions", "body"});
        if (expired)
            server.expire_notifications();
        test::TempDir dir;
        Program kavre =
            test::start_recording_shown(dir, false, true, kStopAndTellPageScript.c_str(), "fails");
        ASSERT_TRUE(kavre.wait_for("screen: failedtest: page home")) << kavre.output();
        const auto window = test::visible_window(kavre.pid());
        ASSERT_TRUE(window) << kavre.output();
        ASSERT_TRUE(test::request_close(*window));
        ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
        const auto first = server.notifications().front();
        EXPECT_EQ(first.title, kNoticeTitle);
        EXPECT_EQ(first.expire_timeout, -1); // the server's own timeout
        if (!expired)
            server.close(first.id, gone);
        EXPECT_TRUE(kavre.wait_for(std::string("[info] background notice closed: ") +
                                   (expired ? "expired" : "dismissed by the user")))
            << kavre.output();

        ASSERT_TRUE(kavre.wait_for("[info] test recording didn't finish")) << kavre.output();
        if (!server.wait_for_count(2)) {
            ADD_FAILURE() << "no notice came back after the failed finish\n" << kavre.output();
            continue;
        }
        const auto back = server.notifications().back();
        EXPECT_EQ(back.title, "1 recording didn't finish"); // what it carries first
        EXPECT_EQ(back.body, kUnfinishedBody);
        EXPECT_EQ(back.replaces, 0u); // a new notice: the first one is gone
        EXPECT_EQ(back.expire_timeout, 0);
        EXPECT_EQ(server.shown(), std::vector<std::uint32_t>{back.id});
        EXPECT_TRUE(kavre.wait_for("[info] background notice shown again: The recording of Smoke "
                                   "test didn't finish."))
            << kavre.output();

        server.invoke(back.id, "default");
        EXPECT_TRUE(kavre.wait_for_count("[info] window shown", 2)) << kavre.output();
        EXPECT_TRUE(kavre.wait_for("screen: failedtest: page library")) << kavre.output();
        EXPECT_EQ(server.notifications().size(), 2u);
        quit(kavre);
    }
}

// Without a tray host, with notifications on, the background notice expired (as dunst's do) before
// the recording's finish failed: the finish's own notification says so, with one "Open" (its
// default action, which shows the window), and the notice is not brought back to say it a second
// time.
TEST(ShellUnseenFailures, WithNotificationsOnAFailedFinishIsToldOnce)
{
    FakeNotificationServer server({"actions", "body"});
    test::TempDir dir;
    Program kavre =
        test::start_recording_shown(dir, true, true, kStopAndTellPageScript.c_str(), "fails");
    ASSERT_TRUE(kavre.wait_for("screen: failedtest: page home")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(server.wait_for_count(1)) << "waited for the background notice\n" << kavre.output();
    const auto first = server.notifications().front();
    EXPECT_EQ(first.title, kNoticeTitle);
    server.close(first.id, FakeNotificationServer::Closed::Expired);
    EXPECT_TRUE(kavre.wait_for("[info] background notice closed: expired")) << kavre.output();

    ASSERT_TRUE(kavre.wait_for("[info] test recording didn't finish")) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(2)) << "waited for the failed finish's notification\n"
                                          << kavre.output();
    const auto told = server.notifications().back();
    EXPECT_EQ(told.title, "Recording of Smoke test didn't finish");
    EXPECT_EQ(told.actions,
              (std::vector<std::pair<std::string, std::string>>{{"default", "Open"}}));
    // The tray updater's next pass decides about the notice.
    EXPECT_TRUE(kavre.wait_for("[info] background notice not shown again, a notification told "
                               "it: The recording of Smoke test didn't finish."))
        << kavre.output();
    EXPECT_FALSE(kavre.saw("background notice shown again")) << kavre.output();
    // New bubbles: a notice still shown may be brought up to date in place.
    auto bubbles = [&server] {
        const auto all = server.notifications();
        return std::count_if(all.begin(), all.end(), [](const auto& n) { return n.replaces == 0; });
    };
    EXPECT_EQ(bubbles(), 2);

    server.invoke(told.id, "default");
    EXPECT_TRUE(kavre.wait_for_count("[info] window shown", 2)) << kavre.output();
    EXPECT_EQ(bubbles(), 2);
    quit(kavre);
}

// What the first registered tray item shows once its title holds `part` (or lacks it, with
// `holds` false): the updater's texts reach the item a moment after its log line.
std::optional<FakeTrayWatcher::ItemTexts> tray_once(const FakeTrayWatcher& watcher,
                                                    const std::string& part, bool holds = true)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        auto texts = watcher.first_item_texts();
        if (texts && (texts->title.find(part) != std::string::npos) == holds)
            return texts;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::string title_of(const FakeTrayWatcher& watcher)
{
    const auto texts = watcher.first_item_texts();
    return texts ? texts->title : "(nothing)";
}

// With a tray that shows and notifications off, the tray is where a failed finish is said: its
// title and a menu item say it until the window shows it; choosing the item opens the window on
// the Library. No notification goes out.
TEST(ShellUnseenFailures, InTheTrayAFailedFinishIsSaidUntilTheWindowShowsIt)
{
    FakeNotificationServer server({"actions", "body"});
    FakeTrayWatcher watcher;
    test::TempDir dir;
    Program kavre =
        test::start_recording_shown(dir, false, true, kStopAndTellPageScript.c_str(), "fails");
    ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
    ASSERT_TRUE(kavre.wait_for("screen: failedtest: page home")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(kavre.wait_for("[info] window hidden to tray")) << kavre.output();
    ASSERT_TRUE(kavre.wait_for("[info] test recording didn't finish")) << kavre.output();

    const auto told = tray_once(watcher, "didn't finish");
    ASSERT_TRUE(told) << "the tray reads \"" << title_of(watcher) << "\"\n" << kavre.output();
    EXPECT_EQ(told->title, "Kavre \u00b7 Not recording \u00b7 1 recording didn't finish");
    EXPECT_EQ(told->labels,
              (std::vector<std::string>{"Open Kavre", "1 recording didn't finish", "Not recording",
                                        "Watching 2 channels", "Check watch list now", "Quit"}));
    EXPECT_TRUE(kavre.wait_for("[info] tray: Not recording; watching 2; 1 recording didn't finish"))
        << kavre.output();

    ASSERT_TRUE(watcher.click("1 recording didn't finish")) << kavre.output();
    EXPECT_TRUE(kavre.wait_for_count("[info] window shown", 2)) << kavre.output();
    EXPECT_TRUE(kavre.wait_for("screen: failedtest: page library")) << kavre.output();
    const auto seen = tray_once(watcher, "didn't finish", false);
    ASSERT_TRUE(seen) << kavre.output();
    EXPECT_EQ(seen->title, "Kavre \u00b7 Not recording");
    EXPECT_EQ(seen->labels,
              (std::vector<std::string>{"Open Kavre", "Not recording", "Watching 2 channels",
                                        "Check watch list now", "Quit"}));
    EXPECT_TRUE(server.notifications().empty());
    quit(kavre);
}

} // namespace
} // namespace kavre
