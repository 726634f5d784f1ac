// The page's drop-down lists open in a popup of their own that holds the program's input (GTK's
// grab and an X grab). Another client destroys that popup's X window while the list is open: the
// list closes, the window takes clicks and keys again, and Ctrl+Q still quits.
#include "shell_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavre {
namespace {

using test::Program;

// Run in the page: once each page is drawn (its fonts in, and on Settings the file name example
// that lengthens a row above the list), says where its quality list, its first text field and
// the nav's Settings button stand in the window, and says each text typed into a field with the
// field's name.
constexpr const char* kPopupPageScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "popuptest: " + m });
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  document.addEventListener("input", (e) => {
    if (e.data) say(`typed ${e.data} into ${e.target.getAttribute("aria-label")}`);
  }, true);
  let told = null;
  const centred = new Set();
  const look = async () => {
    await document.fonts.ready;
    const select = document.querySelector('.page select[aria-label="Quality"], .page select[aria-label="Default quality"]');
    if (!select || select === told) return;
    // Settings draws its rows again when the file name example comes, which may take a line
    // more above the list: only then do they stand where they stay.
    const example = document.getElementById("s-example");
    if (example && !example.textContent) return;
    told = select;
    // In the window's middle, clear of anything at its foot, once a page: a page that draws its
    // rows again as more of it comes in below (the clean-up preview, the site table) keeps where
    // it scrolled, so later reports say what the first said.
    const label = select.getAttribute("aria-label");
    if (!centred.has(label)) {
      centred.add(label);
      select.scrollIntoView({ block: "center" });
    }
    const field = document.querySelector('.page input[type="text"]');
    const settings = document.querySelector('#nav-links [data-page="settings"]');
    say(`select ${select.getAttribute("aria-label")} at ${centre(select)} ${centre(field)} ${centre(settings)}`);
  };
  new MutationObserver(look).observe(document.getElementById("main"), { childList: true, subtree: true });
  look();
})();
)js";

// Where the page said its list, its text field and the Settings button stand.
struct Spots {
    int select_x = 0, select_y = 0, field_x = 0, field_y = 0, settings_x = 0, settings_y = 0;
};

// From the last line that holds `mark`.
std::optional<Spots> spots_after(const std::string& output, const std::string& mark)
{
    const auto at = output.rfind(mark);
    if (at == std::string::npos)
        return std::nullopt;
    Spots s;
    std::istringstream in(output.substr(at + mark.size()));
    if (!(in >> s.select_x >> s.select_y >> s.field_x >> s.field_y >> s.settings_x >> s.settings_y))
        return std::nullopt;
    return s;
}

std::vector<std::string> shown_windows(pid_t pid)
{
    std::vector<std::string> out;
    if (auto found =
            test::run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)})) {
        std::istringstream in(*found);
        for (std::string id; in >> id;)
            out.push_back(id);
    }
    return out;
}

// A window of the program shown since `before` was taken: the list's popup. Asked again every
// 50 ms for up to three minutes.
std::optional<std::string> wait_for_popup(pid_t pid, const std::vector<std::string>& before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& id : shown_windows(pid))
            if (std::find(before.begin(), before.end(), id) == before.end())
                return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

bool click_at(const std::string& window, int x, int y)
{
    return test::run_tool({"xdotool", "mousemove", "--sync", "--window", window, std::to_string(x),
                           std::to_string(y), "click", "1"})
        .has_value();
}

constexpr const char* kLetGoLine =
    "[warn] a popup of the program (GtkWindow) was destroyed from outside while it held the "
    "input; it is closed, and the window takes input again";

// Home's "Quality" and Settings' "Default quality", one after the other in one run: each list is
// opened with a click, its popup destroyed by another client, and then a click in the page's text
// field and a key reach the page; at the end Ctrl+Q quits.
TEST(ShellWindow, ADropDownListsPopupDestroyedFromOutsideGivesTheInputBack)
{
    test::TempDir dir;
    auto env = test::environment(test::test_copy(dir));
    env.push_back(std::string("KAVRE_TEST_PAGE_SCRIPT=") + kPopupPageScript);
    Program kavre(KAVRE_PROGRAM, {}, env);
    // Once the page is drawn: the program's windows come and go while it starts.
    ASSERT_TRUE(kavre.wait_for("popuptest: select Quality at ")) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();

    struct Case {
        const char* list;
        const char* field;
    };
    const Case cases[] = {{"Quality", "Link: live stream, past broadcast or clip"},
                          {"Default quality", "File name pattern"}};
    std::optional<Spots> spots;
    std::size_t destroyed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        if (spots) { // to Settings
            ASSERT_TRUE(click_at(*window, spots->settings_x, spots->settings_y));
        }
        const std::string mark = std::string("popuptest: select ") + c.list + " at ";
        ASSERT_TRUE(kavre.wait_for(mark)) << kavre.output();
        spots = spots_after(kavre.output(), mark);
        ASSERT_TRUE(spots) << kavre.output();

        const auto before = shown_windows(kavre.pid());
        ASSERT_TRUE(click_at(*window, spots->select_x, spots->select_y));
        const auto popup = wait_for_popup(kavre.pid(), before);
        ASSERT_TRUE(popup) << kavre.output();
        ASSERT_TRUE(test::destroy_window(*popup));
        EXPECT_TRUE(kavre.wait_for_count(kLetGoLine, ++destroyed)) << kavre.output();

        ASSERT_TRUE(click_at(*window, spots->field_x, spots->field_y));
        ASSERT_TRUE(test::run_tool({"xdotool", "type", "z"}));
        ASSERT_TRUE(kavre.wait_for(std::string("popuptest: typed z into ") + c.field))
            << kavre.output();
    }

    ASSERT_TRUE(test::run_tool(
        {"xdotool", "mousemove", "--sync", "--window", *window, "200", "200", "key", "ctrl+q"}));
    ASSERT_TRUE(kavre.wait_for("[info] quit chosen in the window")) << kavre.output();
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
}

} // namespace
} // namespace kavre
