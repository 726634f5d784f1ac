// Saving a cut of a running recording in the real window (WebKitGTK, 980x720, four recordings of
// the fixture's live stream with their chat switched on): Home stays where it was, as it does when
// the dialog is closed with Escape, so no button moves under the pointer.
#include "live_world.hpp"
#include "shell_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavre {
namespace {

using namespace std::chrono_literals;
using test::LiveWorld;
using test::Program;

// Run in the page. Starts four recordings of the links in window.__links (the fixture's stream
// under four names) with their chat asked for, and once each card offers "Choose time" with 45 s
// recorded, scrolls Home so that the first card's "Choose time" stands low in the window, as a
// user reaching for it finds it, and says where it is. Each time the dialog opens it enters
// 0:00:20 and 0:00:40 as typed and says where Save is once offered for them; each time the dialog
// closes it says how far Home moved from where it stood when the dialog opened, once the page
// has settled (after a Save, the cut's job on the page; then half a second and two frames).
constexpr const char* kCutScrollScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "cuttest: " + m });
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  const main = () => document.getElementById("main");
  const jobs = () => document.querySelectorAll("#jobs [data-job]").length;
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  const frames = (n) => new Promise((done) => {
    const step = () => (n-- <= 0 ? done() : requestAnimationFrame(step));
    step();
  });
  let saveClicked = false;
  document.addEventListener("click", (e) => {
    if (e.target.closest && e.target.closest("#cut-save")) saveClicked = true;
  }, true);
  let openedAt = null;
  let jobsBefore = 0;
  new MutationObserver(async () => {
    const dialog = document.getElementById("cut");
    if (!dialog.hidden && openedAt === null) {
      openedAt = main().scrollTop;
      jobsBefore = jobs();
      saveClicked = false;
      for (const [id, value] of [["cut-start", "0:00:20"], ["cut-end", "0:00:40"]]) {
        const field = document.getElementById(id);
        field.value = value;
        field.dispatchEvent(new InputEvent("input", { bubbles: true, data: value, inputType: "insertText" }));
      }
      for (;;) {
        const save = document.getElementById("cut-save");
        if (!save) return;
        if (!save.disabled) {
          await frames(2);
          say(`save offered as "${save.textContent}" at ${centre(save)}`);
          return;
        }
        await pause(50);
      }
    } else if (dialog.hidden && openedAt !== null) {
      const from = openedAt;
      openedAt = null;
      for (let i = 0; saveClicked && jobs() === jobsBefore && i < 400; i++) await pause(50);
      await frames(2);
      await pause(500);
      await frames(2);
      say(`closed, Home moved ${main().scrollTop - from} px`);
    }
  }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
  (async () => {
    await document.fonts.ready;
    for (const url of window.__links || [])
      await window.kavre.invoke("open_link", { url, quality: "best", saveChat: true })
        .catch((e) => say(`open_link failed: ${e}`));
    for (;;) {
      const state = await window.kavre.invoke("get_state", {});
      const recs = (state.recordings || []).filter((r) => r.active && r.status === "recording");
      const buttons = document.querySelectorAll('#rec-grid [data-act="choose-time"]');
      if (recs.length === 4 && recs.every((r) => r.video_secs >= 45) && buttons.length === 4) break;
      await pause(250);
    }
    // The first card's "Choose time" low in the window: its foot 40 px above Home's.
    const button = document.querySelector('#rec-grid [data-act="choose-time"]');
    const m = main();
    m.scrollTop += button.getBoundingClientRect().bottom - (m.getBoundingClientRect().bottom - 40);
    await frames(2);
    say(`choose time at ${centre(button)}, Home at ${m.scrollTop} of ${m.scrollHeight - m.clientHeight}, ` +
        `window ${window.innerWidth}x${window.innerHeight}`);
  })();
})();
)js";

std::optional<std::vector<int>> numbers_after(const std::string& output, const std::string& mark,
                                              std::size_t n)
{
    const auto at = output.rfind(mark);
    if (at == std::string::npos)
        return std::nullopt;
    std::istringstream in(output.substr(at + mark.size()));
    std::vector<int> out(n);
    for (int& v : out)
        if (!(in >> v))
            return std::nullopt;
    return out;
}

bool xdo(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_tool(argv).has_value();
}

bool click(const std::string& window, int x, int y)
{
    return xdo({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y),
                "click", "1"});
}

TEST(ShellLiveCut, SavingACutOfARunningRecordingLeavesHomeWhereItWas)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Talk"));
    auto env = world.copy("data", "config");
    std::string links = "window.__links = [";
    for (int n = 1; n <= 4; ++n)
        links += "\"" + world.stream.playlist_url() + "?channel=" + std::to_string(n) + "\",";
    links += "];";
    env.push_back("KAVRE_TEST_PAGE_SCRIPT=" + links + kCutScrollScript);
    Program kavre(KAVRE_PROGRAM, {}, env);

    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    const std::string ready = "cuttest: choose time at ";
    ASSERT_TRUE(kavre.wait_for_count(ready, 1, 3min)) << kavre.output();
    const auto spot = numbers_after(kavre.output(), ready, 2);
    ASSERT_TRUE(spot) << kavre.output();
    EXPECT_NE(kavre.output().find("window 980x720"), std::string::npos) << kavre.output();

    struct Step {
        const char* what;
        bool save;
    };
    std::size_t closed = 0;
    for (const Step step : {Step{"Escape", false}, Step{"Save", true}}) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(click(*window, (*spot)[0], (*spot)[1]));
        const std::string offered = "cuttest: save offered as ";
        ASSERT_TRUE(kavre.wait_for_count(offered, closed + 1)) << kavre.output();
        EXPECT_NE(kavre.output().find(offered + "\"Save cut · 20s\""), std::string::npos);
        const auto save = numbers_after(kavre.output(), "\" at ", 2);
        ASSERT_TRUE(save) << kavre.output();
        if (step.save)
            ASSERT_TRUE(click(*window, (*save)[0], (*save)[1]));
        else
            ASSERT_TRUE(xdo({"key", "Escape"}));
        const std::string moved = "cuttest: closed, Home moved ";
        ASSERT_TRUE(kavre.wait_for_count(moved, ++closed)) << kavre.output();
        const auto px = numbers_after(kavre.output(), moved, 1);
        ASSERT_TRUE(px) << kavre.output();
        EXPECT_EQ((*px)[0], 0) << kavre.output();
    }

    // SIGTERM quits in order, saving the four recordings.
    ASSERT_EQ(::kill(kavre.pid(), SIGTERM), 0);
    EXPECT_TRUE(kavre.wait_exit().has_value()) << kavre.output();
}

} // namespace
} // namespace kavre
