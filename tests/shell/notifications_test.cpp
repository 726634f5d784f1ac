// The program's desktop notifications against a fake notification server: the notice of a hidden
// start that no tray host shows (its text, its actions, that they open the window or quit, and
// that the notifications setting doesn't hold it back: it is the window's one trace), replaced
// and withdrawn rather than piled up, bodies escaped only for a server that reads markup, a
// hidden start that nothing would show (the window is shown), the window's close without a tray
// host: hidden with the notice where a server is, a quit where none is; the next trace when the
// tray host or the notification server ends while the window is hidden (a window shown for it
// says why); the tray notice withdrawn when the tray goes and at the quit; the background notice
// replaced when what runs changes; and the window's own ways to quit, Ctrl+Q and a close that
// would quit, asked first while something records.
#include "fake_notifications.hpp"
#include "quit_watch_script.hpp"
#include "recording_start.hpp"
#include "shell_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavre {
namespace {

using test::environment;
using test::FakeNotificationServer;
using test::FakeTrayWatcher;
using test::kStopWhenHiddenScript;
using test::Program;
using test::start_recording_shown;
using test::write_two_channel_watch_list;
using Actions = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kNoTrayHost =
    "no tray host: the window stays hidden until Kavre is launched again";
constexpr const char* kNoticeTitle = "Kavre is running in the background";
constexpr const char* kActionsBody =
    "Watching 2 channels. Open or quit Kavre from here, or launch it again.";
constexpr const char* kPlainBody =
    "Watching 2 channels. Launch Kavre again to open the window, where Ctrl+Q quits.";
// With the test recording running.
constexpr const char* kRecordingActionsBody =
    "Recording 1 stream and watching 2 channels. Open or quit Kavre from here, or launch it again.";
constexpr const char* kRecordingPlainBody = "Recording 1 stream and watching 2 channels. Launch "
                                            "Kavre again to open the window, where Ctrl+Q quits.";
// One "Open": the default action (the click on the notice), which a server such as
// xfce4-notifyd draws as a button of its own, so no other action may say "Open" beside it.
const Actions kOpenAndQuit = {{"default", "Open"}, {"quit", "Quit"}};

// A "--hidden" start of a test copy with two channels on its watch list, beside a notification
// server with `capabilities` and without a tray host.
struct HiddenStart {
    explicit HiddenStart(std::vector<std::string> capabilities, bool notifications = true)
        : server(std::move(capabilities)), kavre(start(dir, notifications))
    {
    }

    static Program start(const test::TempDir& dir, bool notifications)
    {
        auto env = test::test_copy(dir);
        test::write_text(dir / "config/settings.json",
                         "{\"save_folder\": \"" + (dir / "library").string() +
                             "\", \"notifications\": " + (notifications ? "true" : "false") + "}");
        write_two_channel_watch_list(dir);
        return Program(KAVRE_PROGRAM, {"--hidden"}, environment(env));
    }

    FakeNotificationServer server;
    test::TempDir dir;
    Program kavre;
};

void quit(Program& kavre)
{
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

TEST(ShellNotifications, AHiddenStartThatNoTrayHostShowsIsAnnouncedAndItsActionsOpenTheWindow)
{
    // The click on the notification itself, or its "Open" button where the server draws one.
    {
        const std::string action = "default";
        HiddenStart run({"actions", "body", "body-markup"});
        auto& [server, dir, kavre] = run;
        ASSERT_TRUE(kavre.wait_for(kNoTrayHost)) << kavre.output();
        ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
        const auto notice = server.notifications().front();
        EXPECT_EQ(notice.title, kNoticeTitle);
        EXPECT_EQ(notice.body, kActionsBody);
        EXPECT_EQ(notice.actions, kOpenAndQuit);
        EXPECT_FALSE(kavre.saw("window shown")) << kavre.output();

        server.invoke(notice.id, action);
        EXPECT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
        EXPECT_TRUE(test::visible_window(kavre.pid())) << "no visible window";
        quit(kavre);
        EXPECT_EQ(server.notifications().size(), 1u);
        // The server closed it when the action was picked: nothing is left to close at quit.
        EXPECT_TRUE(server.closed_by_client().empty());
    }
}

// Without the "actions" capability the notice is plain; either way it goes with the program.
TEST(ShellNotifications, TheNoticeOffersActionsOnlyWhereTheServerHasThem)
{
    struct Case {
        std::vector<std::string> capabilities;
        std::string body;
        Actions actions;
        std::vector<std::uint32_t> closed_at_quit; // the server's ids count from 1
    };
    const Case cases[] = {
        {{"actions", "body"}, kActionsBody, kOpenAndQuit, {1}},
        {{"body", "body-markup"}, kPlainBody, {}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.capabilities));
        HiddenStart run(c.capabilities);
        auto& [server, dir, kavre] = run;
        ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
        const auto notice = server.notifications().front();
        EXPECT_EQ(notice.title, kNoticeTitle);
        EXPECT_EQ(notice.body, c.body);
        EXPECT_EQ(notice.actions, c.actions);
        quit(kavre);
        EXPECT_EQ(server.closed_by_client(), c.closed_at_quit);
        EXPECT_FALSE(kavre.saw("window shown")) << kavre.output();
    }
}

// The notifications setting is about news (a recording that started by itself): the background
// notice is the one trace of a window nothing else shows, and goes out all the same; its Quit
// ends the program.
TEST(ShellNotifications, WithNotificationsOffAHiddenStartWithoutATrayHostStillSendsTheNotice)
{
    HiddenStart run({"actions", "body", "body-markup"}, false);
    auto& [server, dir, kavre] = run;
    ASSERT_TRUE(kavre.wait_for(kNoTrayHost)) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
    const auto notice = server.notifications().front();
    EXPECT_EQ(notice.title, kNoticeTitle);
    EXPECT_EQ(notice.body, kActionsBody);
    EXPECT_EQ(notice.actions, kOpenAndQuit);
    EXPECT_FALSE(kavre.saw("notification failed")) << kavre.output();
    EXPECT_FALSE(kavre.saw("window shown")) << kavre.output();

    server.invoke(notice.id, "quit");
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quit chosen in a notification")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting")) << kavre.output();
    EXPECT_EQ(server.notifications().size(), 1u);
}

// Neither a tray host nor a notification server: a hidden start would leave nothing that shows
// the program runs, so after the wait for a tray host the window is shown.
TEST(ShellNotifications, AHiddenStartThatNothingWouldShowShowsTheWindow)
{
    test::TempDir dir;
    auto env = test::test_copy(dir);
    write_two_channel_watch_list(dir);
    Program kavre(KAVRE_PROGRAM, {"--hidden"}, environment(env));
    ASSERT_TRUE(
        kavre.wait_for("[warn] no tray host and no notification server: showing the window"))
        << kavre.output();
    ASSERT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
    EXPECT_TRUE(test::visible_window(kavre.pid())) << "no visible window";
    EXPECT_FALSE(kavre.saw(kNoTrayHost)) << kavre.output();
    quit(kavre);
}

// The way a user meets it: no tray host at login, so the notice; a tray host that comes later;
// the window opened from the notice and closed to the tray, whose one-time notice has an
// apostrophe in its body. The server's capabilities are asked once for both.
TEST(ShellNotifications, BodiesAreEscapedOnlyForAServerThatReadsMarkup)
{
    struct Case {
        std::vector<std::string> capabilities;
        std::string body;
    };
    const Case cases[] = {
        {{"actions", "body", "body-markup"},
         "It keeps watching and recording from the tray. Quit from the tray icon&apos;s menu."},
        {{"actions", "body"},
         "It keeps watching and recording from the tray. Quit from the tray icon's menu."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.capabilities));
        HiddenStart run(c.capabilities);
        auto& [server, dir, kavre] = run;
        ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();

        FakeTrayWatcher watcher;
        ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
        server.invoke(server.notifications().front().id, "default");
        const auto window = test::visible_window(kavre.pid());
        ASSERT_TRUE(window) << kavre.output();
        ASSERT_TRUE(test::request_close(*window));
        ASSERT_TRUE(kavre.wait_for("[info] window hidden to tray")) << kavre.output();
        ASSERT_TRUE(server.wait_for_count(2)) << kavre.output();
        const auto notice = server.notifications().back();
        EXPECT_EQ(notice.title, "Kavre is still running");
        EXPECT_EQ(notice.body, c.body);
        EXPECT_EQ(notice.actions, Actions{});
        EXPECT_EQ(server.capability_queries(), 1u);
        quit(kavre);
    }
}

bool window_visible(const Program& kavre)
{
    return test::run_tool(
               {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(kavre.pid())})
        .has_value();
}

// A close hides the window on the program's GTK thread after the program has logged it, and the
// X server unmaps it after that: a check that the window went waits for it while the patience
// lasts.
bool window_goes_hidden(const Program& kavre)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (window_visible(kavre)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(100'000);
    }
    return true;
}

// The end of an orderly quit that saved the one recording running.
void saved_and_ended(Program& kavre)
{
    EXPECT_TRUE(kavre.wait_for("[info] quitting: finishing 1 recording(s) first"))
        << kavre.output();
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] test recording saved")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: all saved")) << kavre.output();
}

// A SIGTERM saves the recording the close left running.
void quit_saving(Program& kavre)
{
    ::kill(kavre.pid(), SIGTERM);
    saved_and_ended(kavre);
}

constexpr const char* kHiddenInBackground =
    "[info] window hidden: no tray host, Kavre keeps running in the background";

// No tray host, but a notification server: a close hides the window while the recording goes
// on, and the notice says so each time, also with the notifications setting off (it is the
// window's one trace, not news; TheNoticesQuitSavesTheRecordingAndEnds closes with the setting off
// where the server has actions); its Open, where the server has actions, brings the window back.
TEST(ShellClose, WithoutATrayHostACloseHidesTheWindowWithTheNotice)
{
    struct Case {
        std::vector<std::string> capabilities;
        bool notifications;
        std::string body;
        Actions actions;
    };
    const Case cases[] = {
        {{"actions", "body"}, true, kRecordingActionsBody, kOpenAndQuit},
        {{"body"}, true, kRecordingPlainBody, {}},
        {{"body"}, false, kRecordingPlainBody, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.capabilities)
                                        << " notifications " << c.notifications);
        FakeNotificationServer server(c.capabilities);
        test::TempDir dir;
        Program kavre = start_recording_shown(dir, c.notifications);
        ASSERT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
        const std::size_t closes = c.actions.empty() ? 1 : 2;
        for (std::size_t n = 1; n <= closes; ++n) {
            const auto window = test::visible_window(kavre.pid());
            ASSERT_TRUE(window) << kavre.output();
            ASSERT_TRUE(test::request_close(*window));
            ASSERT_TRUE(kavre.wait_for_count(kHiddenInBackground, n)) << kavre.output();
            ASSERT_TRUE(server.wait_for_count(n)) << kavre.output();
            const auto notice = server.notifications().back();
            EXPECT_EQ(notice.title, kNoticeTitle);
            EXPECT_EQ(notice.body, c.body);
            EXPECT_EQ(notice.actions, c.actions);
            EXPECT_TRUE(window_goes_hidden(kavre));
            if (n < closes) {
                server.invoke(notice.id, "default");
                ASSERT_TRUE(kavre.wait_for_count("[info] window shown", n + 1)) << kavre.output();
            }
        }
        EXPECT_FALSE(kavre.saw("quitting")) << kavre.output();
        EXPECT_FALSE(kavre.saw("test recording saved")) << kavre.output();
        quit_saving(kavre);
    }
}

// The notice's Quit, after a close that hid the window: the orderly quit, which shows the window
// while the running recording is stopped and saved, and then ends the program.
TEST(ShellClose, TheNoticesQuitSavesTheRecordingAndEnds)
{
    FakeNotificationServer server({"actions", "body"});
    test::TempDir dir;
    Program kavre = start_recording_shown(dir, false);
    ASSERT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(kavre.wait_for(kHiddenInBackground)) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
    const auto notice = server.notifications().back();
    ASSERT_EQ(notice.actions, kOpenAndQuit);
    EXPECT_TRUE(window_goes_hidden(kavre));

    server.invoke(notice.id, "quit");
    EXPECT_TRUE(kavre.wait_for("[info] quit chosen in a notification")) << kavre.output();
    EXPECT_TRUE(kavre.wait_for_count("[info] window shown", 2)) << kavre.output();
    saved_and_ended(kavre);
}

// Ctrl+Q in the window (also with the keyboard in a text field, which the web view would
// otherwise take) asks first while something records: Escape keeps recording, and "Stop and
// quit" quits in order, saving it. This desktop has no tray host and no notification server.
TEST(ShellClose, CtrlQWhileRecordingAsksFirstThenQuitsInOrder)
{
    test::TempDir dir;
    auto env = test::test_copy(dir);
    env["KAVRE_TEST_RECORDING"] = "1";
    env["KAVRE_TEST_PAGE_SCRIPT"] = test::kQuitWatchScript;
    write_two_channel_watch_list(dir);
    Program kavre(KAVRE_PROGRAM, {}, environment(env));
    ASSERT_TRUE(kavre.wait_for("screen: quittest: watching, focus in a text field: true"))
        << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    // The pointer over the window gives it the keyboard without a window manager; the paste
    // box on Home has the focus (the script puts it there).
    ASSERT_TRUE(test::run_tool(
        {"xdotool", "mousemove", "--sync", "--window", *window, "200", "200", "key", "ctrl+q"}));
    ASSERT_TRUE(kavre.wait_for("[info] asking before quitting: 1 recording(s) running"))
        << kavre.output();
    ASSERT_TRUE(kavre.wait_for("screen: quittest: asked Stop 1 recording and quit?, focus Cancel"))
        << kavre.output();
    ASSERT_TRUE(test::run_tool({"xdotool", "key", "Escape"}));
    ASSERT_TRUE(kavre.wait_for("screen: quittest: question closed")) << kavre.output();
    EXPECT_FALSE(kavre.saw("[info] quitting")) << kavre.output();

    ASSERT_TRUE(test::run_tool({"xdotool", "key", "ctrl+q"}));
    ASSERT_TRUE(kavre.wait_for_count("screen: quittest: asked Stop 1 recording and quit?", 2))
        << kavre.output();
    ASSERT_TRUE(test::run_tool({"xdotool", "key", "Tab", "Return"}));
    saved_and_ended(kavre);
    EXPECT_EQ(kavre.count("[info] quit chosen in the window"), 2u) << kavre.output();
}

// With nothing recording, Ctrl+Q quits at once.
TEST(ShellClose, CtrlQWithNothingRecordingQuitsAtOnce)
{
    test::TempDir dir;
    Program kavre(KAVRE_PROGRAM, {}, environment(test::test_copy(dir)));
    ASSERT_TRUE(kavre.wait_for("screen: ready: ")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::run_tool(
        {"xdotool", "mousemove", "--sync", "--window", *window, "200", "200", "key", "ctrl+q"}));
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quit chosen in the window")) << kavre.output();
    EXPECT_FALSE(kavre.saw("asking before quitting")) << kavre.output();
}

// The background notice says where the program went while the window is hidden: a later one
// replaces it while it is still shown (the same id), and the window's return withdraws it, so
// closes and returns never pile notices up.
TEST(ShellNotifications, TheBackgroundNoticeIsReplacedAndWithdrawnWhenTheWindowShows)
{
    HiddenStart run({"body"});
    auto& [server, dir, kavre] = run;
    ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
    EXPECT_EQ(server.shown(), std::vector<std::uint32_t>{1});
    {
        // A panel comes and ends again: the notice comes back in place of the one still shown.
        FakeTrayWatcher watcher;
        ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
        watcher.end();
        ASSERT_TRUE(server.wait_for_count(2)) << kavre.output();
    }
    const auto again = server.notifications().back();
    EXPECT_EQ(again.title, kNoticeTitle);
    EXPECT_EQ(again.body, kPlainBody);
    EXPECT_EQ(again.replaces, 1u);
    EXPECT_EQ(again.id, 1u);
    EXPECT_EQ(server.shown(), std::vector<std::uint32_t>{1});

    // A second launch shows the window: the notice is withdrawn. A close hides it with a new
    // one, which the next launch withdraws in turn.
    const auto env = environment(test::test_copy(dir));
    for (std::uint32_t n = 1; n <= 2; ++n) {
        Program second(KAVRE_PROGRAM, {}, env);
        EXPECT_TRUE(second.wait_exit().has_value()) << second.output();
        ASSERT_TRUE(kavre.wait_for_count("[info] window shown", n)) << kavre.output();
        ASSERT_TRUE(server.wait_for_closed(n)) << kavre.output();
        EXPECT_EQ(server.closed_by_client().back(), n);
        EXPECT_TRUE(server.shown().empty());
        if (n == 2)
            break;
        const auto window = test::visible_window(kavre.pid());
        ASSERT_TRUE(window) << kavre.output();
        ASSERT_TRUE(test::request_close(*window));
        ASSERT_TRUE(server.wait_for_count(3)) << kavre.output();
        EXPECT_EQ(server.notifications().back().replaces, 0u);
        EXPECT_EQ(server.shown(), std::vector<std::uint32_t>{2});
    }
    EXPECT_EQ(server.notifications().size(), 3u);
    quit(kavre);
}

// The hidden window's trace goes: the panel showing the tray icon ends, then the notification
// server. Each time the next trace is given: the background notice where a server is, else the
// window itself.
TEST(ShellTrace, WhenTheTrayHostOrTheNotificationServerEndsWhileHiddenTheNextTraceIsGiven)
{
    for (const bool with_server : {true, false}) {
        SCOPED_TRACE(with_server);
        std::optional<FakeNotificationServer> server;
        if (with_server)
            server.emplace(std::vector<std::string>{"actions", "body"});
        FakeTrayWatcher watcher;
        test::TempDir dir;
        write_two_channel_watch_list(dir);
        Program kavre(KAVRE_PROGRAM, {"--hidden"}, environment(test::test_copy(dir)));
        ASSERT_TRUE(kavre.wait_for("[info] started hidden in the tray")) << kavre.output();
        watcher.end();
        ASSERT_TRUE(kavre.wait_for("tray no longer shown")) << kavre.output();
        if (with_server) {
            ASSERT_TRUE(server->wait_for_count(1)) << kavre.output();
            EXPECT_EQ(server->notifications().front().title, kNoticeTitle);
            EXPECT_EQ(server->notifications().front().body, kActionsBody);
            EXPECT_TRUE(kavre.wait_for("[info] the tray icon is no longer shown while the window "
                                       "is hidden: the background notice says where Kavre is"))
                << kavre.output();
            EXPECT_FALSE(kavre.saw("window shown")) << kavre.output();
            server->end();
            EXPECT_TRUE(kavre.wait_for("[warn] the notification server went away while the window "
                                       "is hidden, and nothing else would show Kavre: showing the "
                                       "window"))
                << kavre.output();
        } else {
            EXPECT_TRUE(kavre.wait_for("[warn] the tray icon is no longer shown while the window "
                                       "is hidden, and nothing else would show Kavre: showing the "
                                       "window"))
                << kavre.output();
        }
        EXPECT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
        EXPECT_TRUE(test::visible_window(kavre.pid())) << "no visible window";
        quit(kavre);
    }
}

// Neither a tray host nor a notification server: nothing would show that the program still
// runs, so a close with nothing recording quits at once, and says why.
TEST(ShellClose, WithoutATrayHostOrANotificationServerACloseQuitsInOrder)
{
    test::TempDir dir;
    Program kavre(KAVRE_PROGRAM, {}, environment(test::test_copy(dir)));
    ASSERT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::request_close(*window));
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] window closed: no tray host and no notification server to "
                          "keep Kavre running in the background"))
        << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting")) << kavre.output();
    EXPECT_FALSE(kavre.saw("asking before quitting")) << kavre.output();
    EXPECT_FALSE(kavre.saw("window hidden")) << kavre.output();
}

// While something records, a close that would quit asks first, as Ctrl+Q does, and the log says
// why it quits: on a desktop with neither a tray host nor a notification server; with "Keep
// running in the background" off; and after a hide whose notification server then ended, where
// the window comes back saying why and that closing it now quits. Escape keeps recording.
TEST(ShellClose, ACloseThatWouldQuitWhileRecordingAsksFirst)
{
    struct Case {
        const char* name;
        bool server;
        bool close_to_tray;
        bool hidden_first; // closed once to the background, then the server ends
        const char* why;
    };
    const Case cases[] = {
        {"nothing shows Kavre", false, true, false,
         "[info] window closed: no tray host and no notification server to keep Kavre running in "
         "the background"},
        {"the setting is off", true, false, false,
         "[info] window closed: \"Keep running in the background\" is off"},
        {"the server ended after a hide", true, true, true,
         "[info] window closed: no tray host and no notification server to keep Kavre running in "
         "the background"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeNotificationServer> server;
        if (c.server)
            server.emplace(std::vector<std::string>{"actions", "body"});
        test::TempDir dir;
        Program kavre = start_recording_shown(dir, true, c.close_to_tray, test::kQuitWatchScript);
        ASSERT_TRUE(kavre.wait_for("screen: quittest: watching")) << kavre.output();
        if (c.hidden_first) {
            const auto shown = test::visible_window(kavre.pid());
            ASSERT_TRUE(shown) << kavre.output();
            ASSERT_TRUE(test::request_close(*shown));
            ASSERT_TRUE(kavre.wait_for(kHiddenInBackground)) << kavre.output();
            ASSERT_TRUE(server->wait_for_count(1)) << kavre.output();
            server->end();
            ASSERT_TRUE(kavre.wait_for_count("[info] window shown", 2)) << kavre.output();
            EXPECT_TRUE(kavre.wait_for("screen: quittest: note Desktop notifications stopped, so "
                                       "Kavre's window is back. Closing it now quits Kavre."))
                << kavre.output();
        }
        const auto window = test::visible_window(kavre.pid());
        ASSERT_TRUE(window) << kavre.output();
        ASSERT_TRUE(test::request_close(*window));
        ASSERT_TRUE(kavre.wait_for("screen: quittest: asked Stop 1 recording and quit?, focus "
                                   "Cancel"))
            << kavre.output();
        EXPECT_TRUE(kavre.saw(c.why)) << kavre.output();
        EXPECT_TRUE(kavre.saw("[info] asking before quitting: 1 recording(s) running"))
            << kavre.output();
        // The pointer over the window gives it the keyboard without a window manager.
        ASSERT_TRUE(test::run_tool({"xdotool", "mousemove", "--sync", "--window", *window, "200",
                                    "200", "key", "Escape"}));
        ASSERT_TRUE(kavre.wait_for("screen: quittest: question closed")) << kavre.output();
        EXPECT_FALSE(kavre.saw("[info] quitting")) << kavre.output();
        EXPECT_TRUE(window_visible(kavre));
        quit_saving(kavre);
    }
}

// The one-time notice of a close to the tray says to quit from the tray icon's menu: it is
// withdrawn once no tray host shows the icon, and when the program ends.
TEST(ShellNotifications, TheTrayNoticeIsWithdrawnWhenTheTrayGoesAndAtTheQuit)
{
    for (const bool tray_goes : {true, false}) {
        SCOPED_TRACE(tray_goes);
        FakeNotificationServer server({"body"});
        std::optional<FakeTrayWatcher> watcher(std::in_place);
        test::TempDir dir;
        Program kavre(KAVRE_PROGRAM, {}, environment(test::test_copy(dir)));
        ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
        const auto window = test::visible_window(kavre.pid());
        ASSERT_TRUE(window) << kavre.output();
        ASSERT_TRUE(test::request_close(*window));
        ASSERT_TRUE(kavre.wait_for("[info] window hidden to tray")) << kavre.output();
        ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
        const auto notice = server.notifications().front();
        ASSERT_EQ(notice.title, "Kavre is still running");
        if (tray_goes) {
            watcher.reset();
            ASSERT_TRUE(kavre.wait_for("tray no longer shown")) << kavre.output();
            ASSERT_TRUE(server.wait_for_closed(1)) << kavre.output();
            EXPECT_EQ(server.closed_by_client().front(), notice.id);
            quit(kavre);
        } else {
            quit(kavre);
            EXPECT_EQ(server.closed_by_client(), std::vector<std::uint32_t>{notice.id});
        }
        const auto shown = server.shown();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), notice.id), 0);
    }
}

// What runs changes while the window is hidden with the background notice: the notice still shown
// is replaced with the new counts (the same notification), not left saying what no longer runs.
TEST(ShellNotifications, TheBackgroundNoticeIsReplacedWhenWhatRunsChanges)
{
    FakeNotificationServer server({"actions", "body"});
    test::TempDir dir;
    Program kavre = start_recording_shown(dir, true, true, kStopWhenHiddenScript);
    ASSERT_TRUE(kavre.wait_for("screen: ready: ")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(kavre.wait_for(kHiddenInBackground)) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
    EXPECT_EQ(server.notifications().front().body, kRecordingActionsBody);
    ASSERT_TRUE(kavre.wait_for("[info] test recording saved")) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(2)) << kavre.output();
    const auto now = server.notifications().back();
    EXPECT_EQ(now.title, kNoticeTitle);
    EXPECT_EQ(now.body, kActionsBody);
    EXPECT_EQ(now.replaces, server.notifications().front().id);
    EXPECT_EQ(now.actions, kOpenAndQuit);
    EXPECT_EQ(server.shown(), std::vector<std::uint32_t>{now.id});
    quit(kavre);
}

// Hidden with notifications off, the background notice is all that shows: a finish that fails
// then is said in it, never "Watching 2 channels" alone as if it went well.
TEST(ShellNotifications, AFinishThatFailsWhileHiddenIsSaidInTheBackgroundNotice)
{
    FakeNotificationServer server({"actions", "body"});
    test::TempDir dir;
    Program kavre = start_recording_shown(dir, false, true, kStopWhenHiddenScript, "fails");
    ASSERT_TRUE(kavre.wait_for("screen: ready: ")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(kavre.wait_for(kHiddenInBackground)) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(1)) << kavre.output();
    EXPECT_EQ(server.notifications().front().body, kRecordingActionsBody);
    ASSERT_TRUE(kavre.wait_for("[info] test recording didn't finish")) << kavre.output();
    ASSERT_TRUE(server.wait_for_count(2)) << kavre.output();
    const auto now = server.notifications().back();
    EXPECT_EQ(now.title, "1 recording didn't finish");
    EXPECT_EQ(now.body, std::string("The recording of Smoke test didn't finish. ") + kActionsBody);
    EXPECT_EQ(now.replaces, server.notifications().front().id);
    EXPECT_EQ(server.shown(), std::vector<std::uint32_t>{now.id});
    quit(kavre);
}

} // namespace
} // namespace kavre
