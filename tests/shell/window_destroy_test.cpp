// The program's X windows destroyed by another client, as a misbehaving window manager or a tool
// like xkill's kind can: the main window is made again, and any other window of the program (the
// tray icon's own where no tray host shows it) is ridden out; the program goes on, and its quit
// still saves the running recording and ends with 0.
#include "shell_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavre {
namespace {

using test::environment;
using test::FakeTrayWatcher;
using test::Program;

void quit_on_sigterm(Program& kavre)
{
    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

// The first of the program's top-level windows that `pick` takes, asked again every 50 ms for
// up to three minutes.
template <typename Pick> std::optional<test::TopWindow> wait_for_window(pid_t pid, Pick pick)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& w : test::top_level_windows(pid))
            if (pick(w))
                return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

constexpr const char* kHidden = "[info] window hidden to tray";
constexpr const char* kShown = "[info] window shown";

// Shows the hidden window of the program running on `env` through a second launch.
void show_again(Program& kavre, const std::vector<std::string>& env)
{
    const std::size_t shows = kavre.count(kShown);
    Program second(KAVRE_PROGRAM, {}, env);
    EXPECT_TRUE(second.wait_exit().has_value()) << second.output();
    ASSERT_TRUE(kavre.wait_for_count(kShown, shows + 1)) << kavre.output();
}

// Closes `window` to the tray and destroys it while the requests of the hide still wait at the
// server, held there by a grab. True once done; a close that asks the server something first
// waits for the grab's end, and is then let go and tried again.
bool hide_and_destroy_at_once(Program& kavre, const std::string& window,
                              const std::vector<std::string>& env)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::size_t hides = kavre.count(kHidden);
        {
            test::ServerGrab grab;
            if (!grab.request_close(window))
                return false;
            if (kavre.wait_for_count(kHidden, hides + 1, std::chrono::seconds(10)))
                return grab.destroy(window);
        }
        if (!kavre.wait_for_count(kHidden, hides + 1))
            return false;
        show_again(kavre, env);
    }
    return false;
}

// A window destroyed from outside (its X window destroyed by another client) is made again,
// with its page loaded afresh: shown at once when it was shown; when it was hidden (in the
// tray), the next launch shows it. Right after a hide the destroy comes while the requests of
// the hide still wait at the server (held there by a server grab of the test's own, as on a
// machine too busy to serve them in time), so the errors they bring come in after GTK has heard
// of the destroy; right after a show, as soon as the program says it showed the window.
TEST(ShellWindow, AWindowDestroyedFromOutsideIsMadeAgain)
{
    enum class Moment { WhileShown, RightAfterAHide, RightAfterAShow };
    for (const Moment moment :
         {Moment::WhileShown, Moment::RightAfterAHide, Moment::RightAfterAShow}) {
        SCOPED_TRACE(static_cast<int>(moment));
        // GDK asks the server nothing about a window manager while the test holds the server.
        test::FakeWindowManagerCheck window_manager;
        ASSERT_TRUE(window_manager.in_place());
        FakeTrayWatcher watcher;
        test::TempDir dir;
        const auto env = environment(test::test_copy(dir));
        Program kavre(KAVRE_PROGRAM, {}, env);
        ASSERT_TRUE(kavre.wait_for("screen: ready: ")) << kavre.output();
        ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();
        const auto window = test::visible_window(kavre.pid());
        ASSERT_TRUE(window) << kavre.output();
        // Hidden and shown once first: a close's atoms are known then, and the close under the
        // grab asks the server nothing.
        if (moment != Moment::WhileShown) {
            ASSERT_TRUE(test::request_close(*window));
            ASSERT_TRUE(kavre.wait_for(kHidden)) << kavre.output();
            show_again(kavre, env);
        }
        if (moment == Moment::RightAfterAHide) {
            ASSERT_TRUE(hide_and_destroy_at_once(kavre, *window, env)) << kavre.output();
        }
        // The shows so far: the window made again is shown once more.
        const std::size_t shows = kavre.count(kShown);
        if (moment != Moment::RightAfterAHide) {
            ASSERT_TRUE(test::destroy_window(*window));
        }
        ASSERT_TRUE(
            kavre.wait_for("[warn] the window was destroyed from outside; making a new one"))
            << kavre.output();
        if (moment == Moment::RightAfterAHide) {
            Program second(KAVRE_PROGRAM, {}, env);
            EXPECT_TRUE(second.wait_exit().has_value()) << second.output();
        }
        ASSERT_TRUE(kavre.wait_for_count(kShown, shows + 1)) << kavre.output();
        // The new window's page loads the state afresh.
        ASSERT_TRUE(kavre.wait_for_count("screen: ready: ", 2)) << kavre.output();
        const auto again = test::visible_window(kavre.pid());
        ASSERT_TRUE(again) << kavre.output();
        quit_on_sigterm(kavre);
    }
}

// The tray library's own icon window once the library has named it after the indicator. It
// makes the icon's first window before it names it, and naming a window already made makes it
// anew, so the first plug window is the library's to destroy, not the test's.
bool named_tray_icon(const test::TopWindow& w)
{
    return w.plug && w.name == "app.kavre.recorder";
}

// Without a tray host the tray library shows its icon in a window of its own, for a tray that
// embeds windows. That window destroyed from outside is ridden out: it is made again, and the
// quit saves the running recording and ends with 0.
TEST(ShellWindow, TheTrayIconsOwnWindowDestroyedFromOutsideIsRiddenOut)
{
    test::TempDir dir;
    auto env = test::test_copy(dir);
    env["KAVRE_TEST_RECORDING"] = "1";
    Program kavre(KAVRE_PROGRAM, {}, environment(env));
    ASSERT_TRUE(kavre.wait_for("[info] window shown")) << kavre.output();
    const auto icon = wait_for_window(kavre.pid(), named_tray_icon);
    ASSERT_TRUE(icon) << kavre.output();
    ASSERT_TRUE(test::destroy_window(icon->id));
    EXPECT_TRUE(kavre.wait_for("[warn] a window of the program (GtkTrayIcon) was destroyed from "
                               "outside; it is kept"))
        << kavre.output();
    EXPECT_TRUE(wait_for_window(kavre.pid(), [&](const test::TopWindow& w) {
        return named_tray_icon(w) && w.id != icon->id;
    })) << kavre.output();

    ::kill(kavre.pid(), SIGTERM);
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] test recording saved")) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: all saved")) << kavre.output();
}

} // namespace
} // namespace kavre
