// Saving a cut of a running recording in the real window (WebKitGTK, 980x720, four Rumble
// recordings of the fixture's live stream whose chat flows all along): Home stays where it was, as
// it does when the dialog is closed with Escape, so no button moves under the pointer.
#include "live_world.hpp"
#include "shell_support.hpp"
#include "support/local_http_server.hpp"

#include "app/time.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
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

// Run in the page. Starts four recordings of the links in window.__links with their chat saved,
// and once each card offers "Choose time" with 45 s recorded and its chat connected with messages
// in, says where the first card's "Choose time" stands on Home as the window shows it: at the foot
// of Home, where the strip under the page comes with a saved cut's line. Each time the dialog
// opens it enters 0:00:20 and 0:00:40 as typed and says where Save is once offered for them; each
// time the dialog closes it says, once the page has settled (after a Save, the cut's job on the
// page; then half a second and two frames), how far Home moved and how far the first card's
// "Choose time" moved on the screen since the dialog opened, how high the strip under the page
// stands, and how many chat messages that card's recording took since the dialog opened (waiting
// up to 20 s for one).
constexpr const char* kCutScrollScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "cuttest: " + m });
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  const main = () => document.getElementById("main");
  const chooseTime = () => document.querySelector('#rec-grid [data-act="choose-time"]');
  const jobs = () => document.querySelectorAll("#jobs [data-job]").length;
  const messages = async (id) => {
    const state = await window.kavre.invoke("get_state", {});
    return (state.recordings || []).find((r) => r.id === id)?.chat_messages ?? 0;
  };
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  const frames = (n) => new Promise((done) => {
    const step = () => (n-- <= 0 ? done() : requestAnimationFrame(step));
    step();
  });
  // What holds the focus, and whether it shows: whole inside the window (and inside Home's region
  // for what is in it), and the topmost thing at its centre (nothing stands over it).
  const focusLine = () => {
    const a = document.activeElement;
    if (!a || a === document.body) return "focus on nothing";
    const what = a.dataset.act || a.id || a.className || a.tagName;
    const r = a.getBoundingClientRect();
    const m = main().contains(a) ? main().getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const inside = a === main() ||
      (r.height > 0 && r.top >= Math.max(m.top, 0) - 1 && r.bottom <= Math.min(m.bottom, window.innerHeight) + 1);
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const shown = inside && (a === main() || (top !== null && (top === a || a.contains(top))));
    return `focus ${shown ? "shown" : "not shown"} on ${what.replace(/[0-9]/g, "")}`;
  };
  // Each click as the page gets it, and each opening of the dialog: a lost click and a slow
  // dialog read apart in the output.
  let saveClicked = false;
  document.addEventListener("click", (e) => {
    const el = e.target.closest ? e.target.closest("[data-act], button, [id]") : null;
    say(`click on ${el ? el.dataset.act || el.id || el.tagName : "the page"}`);
    if (e.target.closest && e.target.closest("#cut-save")) saveClicked = true;
  }, true);
  let opened = null;
  new MutationObserver(async () => {
    const dialog = document.getElementById("cut");
    if (!dialog.hidden && opened === null) {
      say("dialog opened");
      const button = chooseTime();
      opened = { home: main().scrollTop, button: button.getBoundingClientRect().top, jobs: jobs(),
                 id: button.dataset.id, messages: null };
      saveClicked = false;
      for (const [id, value] of [["cut-start", "0:00:20"], ["cut-end", "0:00:40"]]) {
        const field = document.getElementById(id);
        field.value = value;
        field.dispatchEvent(new InputEvent("input", { bubbles: true, data: value, inputType: "insertText" }));
      }
      const at = opened;
      at.messages = await messages(at.id);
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
    } else if (dialog.hidden && opened !== null) {
      const from = opened;
      opened = null;
      for (let i = 0; saveClicked && jobs() === from.jobs && i < 400; i++) await pause(50);
      await frames(2);
      await pause(500);
      await frames(2);
      const home = main().scrollTop - from.home;
      const button = Math.round(chooseTime().getBoundingClientRect().top - from.button);
      const strip = document.getElementById("notes").offsetHeight;
      let more = 0;
      for (let i = 0; more <= 0 && i < 80; i++, await pause(250))
        more = (await messages(from.id)) - (from.messages ?? 0);
      say(focusLine());
      say(`closed, Home moved ${home} px, choose time ${button} px, strip ${strip} px, chat ${more} more`);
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
      if (recs.length === 4 && buttons.length === 4 &&
          recs.every((r) => r.video_secs >= 45 && r.chat_connected === true && r.chat_messages > 0))
        break;
      await pause(250);
    }
    await frames(2);
    const m = main();
    const foot = Math.round(m.getBoundingClientRect().bottom - chooseTime().getBoundingClientRect().bottom);
    say(`choose time at ${centre(chooseTime())}, its foot ${foot} px above Home's, ` +
        `Home at ${m.scrollTop} of ${m.scrollHeight - m.clientHeight}, ` +
        `window ${window.innerWidth}x${window.innerHeight}`);
  })();
})();
)js";

// The fixture's stream as Rumble channels on 127.0.0.1 ("https://rumble.com/c/chanN", N from 1),
// for the program's KAVRE_RUMBLE_WEB and KAVRE_RUMBLE_CHAT: each channel's livestreams page has
// its stream live (the playlist with "?channel=N"), and each stream's chat is an event stream that
// sends a message every quarter of a second for a quarter of an hour.
class RumbleChannels {
public:
    RumbleChannels(const std::string& playlist, int count)
    {
        for (int n = 1; n <= count; ++n) {
            const std::string id = std::to_string(kFirstId + n);
            server_.route("GET", "/c/chan" + std::to_string(n) + "/livestreams",
                          [n, id, playlist](const test::ServedRequest&) {
                              return test::ServedResponse::text(200, page(n, id, playlist),
                                                                "text/html");
                          });
            server_.route("GET", "/chat/api/chat/" + id + "/stream",
                          [this](const test::ServedRequest&) { return chat(); });
        }
    }

    [[nodiscard]] std::string base() const { return server_.url(""); }

private:
    static constexpr int kFirstId = 300000000;

    // Live since two seconds ago, so the cut's times are on the stream's clock.
    static std::string page(int n, const std::string& id, const std::string& playlist)
    {
        const std::string item = fmt::format(
            R"({{"id":{0},"title":"Talk {1}","url":"https://rumble.com/v{0}-talk.html",)"
            R"("by":{{"id":"_c{1}","name":"Chan {1}","url":"/c/chan{1}"}},"live":true,)"
            R"("live_streamed_on":"{2}","is_chat_disabled":false,)"
            R"("videos":[{{"type":"hls","url":"{3}?channel={1}"}}]}})",
            id, n, format_rfc3339(utc_now() - 2s), playlist);
        return fmt::format("<!DOCTYPE html><html><head><title>Chan {} - Rumble</title></head>"
                           "<body><rum-videos-grid><script type=\"application/json\">"
                           R"({{"page":1,"items":[{}]}})"
                           "</script></rum-videos-grid></body></html>",
                           n, item);
    }

    // Each connection's messages have ids of their own, so a reconnection's are new ones too.
    test::ServedResponse chat()
    {
        const int connection = connections_++;
        test::ServedResponse r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.framing = test::ServedResponse::Framing::Chunked;
        r.pieces.push_back({": welcome\n\n"
                            R"(data: {"type":"init","data":{"messages":[],"users":[]}})"
                            "\n\n",
                            0ms,
                            {}});
        const auto start = utc_now();
        constexpr auto kEvery = 250ms;
        for (int i = 1; i <= 3600; ++i)
            r.pieces.push_back(
                {fmt::format(
                     R"(data: {{"type":"messages","data":{{"users":[{{"id":"u{0}","username":)"
                     R"("viewer{0}"}}],"messages":[{{"id":"m{1}-{2}","time":"{3}","user_id":)"
                     R"("u{0}","text":"hello {2}"}}]}}}})"
                     "\n\n",
                     i % 7, connection, i, format_rfc3339(start + kEvery * i)),
                 kEvery,
                 {}});
        r.hold_open = true;
        return r;
    }

    test::LocalHttpServer server_;
    std::atomic<int> connections_{0};
};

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

// Clicks at (x, y) in the window. The pointer comes from 3 px above: a "--sync" move waits until
// the pointer moves, which a pointer already at (x, y), as after a key, does only after xdotool
// gives up waiting.
bool click(const std::string& window, int x, int y)
{
    return xdo({"mousemove", "--sync", "--window", window, std::to_string(x),
                std::to_string(y - 3)}) &&
           xdo({"mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y),
                "click", "1"});
}

// The numbers in the last line holding `mark`, in order ("-12" is one).
std::vector<int> numbers_in_line(const std::string& output, const std::string& mark)
{
    std::vector<int> out;
    const auto at = output.rfind(mark);
    if (at == std::string::npos)
        return out;
    const std::string line = output.substr(at, output.find('\n', at) - at);
    for (std::size_t i = 0; i < line.size();) {
        const bool minus = line[i] == '-' && i + 1 < line.size() &&
                           std::isdigit(static_cast<unsigned char>(line[i + 1]));
        if (!minus && !std::isdigit(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        std::size_t used = 0;
        out.push_back(std::stoi(line.substr(i), &used));
        i += used;
    }
    return out;
}

TEST(ShellLiveCut, SavingACutOfARunningRecordingLeavesHomeWhereItWas)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Talk"));
    RumbleChannels rumble(world.stream.playlist_url(), 4);
    auto env = world.copy("data", "config");
    env.push_back("KAVRE_RUMBLE_WEB=" + rumble.base());
    env.push_back("KAVRE_RUMBLE_CHAT=" + rumble.base());
    std::string links = "window.__links = [";
    for (int n = 1; n <= 4; ++n)
        links += "\"https://rumble.com/c/chan" + std::to_string(n) + "\",";
    links += "];";
    env.push_back("KAVRE_TEST_PAGE_SCRIPT=" + links + kCutScrollScript);
    Program kavre(KAVRE_PROGRAM, {}, env);

    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    const std::string ready = "cuttest: choose time at ";
    ASSERT_TRUE(kavre.wait_for_count(ready, 1, 3min)) << kavre.output();
    // The button's centre (x, y), then how far its foot stands above Home's foot.
    const auto spot = numbers_in_line(kavre.output(), ready);
    ASSERT_GE(spot.size(), 3u) << kavre.output();
    const int foot = spot[2];
    EXPECT_NE(kavre.output().find("window 980x720"), std::string::npos) << kavre.output();

    struct Step {
        const char* what;
        bool save;
    };
    std::size_t closed = 0;
    for (const Step step : {Step{"Escape", false}, Step{"Save", true}}) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(click(*window, spot[0], spot[1]));
        // The page's slowness under load shows here: the click reaches it, the dialog opens,
        // and Save is offered once the plan of the span came.
        ASSERT_TRUE(kavre.wait_for_count("cuttest: click on choose-time", closed + 1, 3min))
            << "waited 3 minutes for the page to get the click on Choose time\n"
            << kavre.output();
        ASSERT_TRUE(kavre.wait_for_count("cuttest: dialog opened", closed + 1, 3min))
            << "waited 3 minutes for the cut dialog to open after the click\n"
            << kavre.output();
        const std::string offered = "cuttest: save offered as ";
        ASSERT_TRUE(kavre.wait_for_count(offered, closed + 1, 3min))
            << "waited 3 minutes for the dialog to offer Save for 0:00:20-0:00:40\n"
            << kavre.output();
        EXPECT_NE(kavre.output().find(offered + "\"Save cut · 20s\""), std::string::npos);
        const auto save = numbers_after(kavre.output(), "\" at ", 2);
        ASSERT_TRUE(save) << kavre.output();
        if (step.save)
            ASSERT_TRUE(click(*window, (*save)[0], (*save)[1]));
        else
            ASSERT_TRUE(xdo({"key", "Escape"}));
        const std::string moved = "cuttest: closed, ";
        ASSERT_TRUE(kavre.wait_for_count(moved, ++closed, 3min))
            << "waited 3 minutes for the page to settle after the dialog closed\n"
            << kavre.output();
        const auto after = numbers_in_line(kavre.output(), moved);
        ASSERT_EQ(after.size(), 4u) << kavre.output();
        const int home_moved = after[0];
        const int choose_time_moved = after[1];
        const int strip = after[2];
        const int chat_messages_meanwhile = after[3];
        EXPECT_EQ(home_moved, 0) << kavre.output();
        EXPECT_EQ(choose_time_moved, 0) << kavre.output();
        EXPECT_GT(chat_messages_meanwhile, 0) << kavre.output();
        // The saved cut's line under the page took room where "Choose time" stood, the button
        // the focus goes back to: the focus is where the user sees it all the same, on "Choose
        // time" after Escape, and after Save on the button of the line that took its place.
        const auto at = kavre.output().rfind("cuttest: focus ");
        ASSERT_NE(at, std::string::npos) << kavre.output();
        const std::string focus = kavre.output().substr(at, kavre.output().find('\n', at) - at);
        if (step.save) {
            EXPECT_LT(foot, strip) << kavre.output();
            EXPECT_EQ(focus, "cuttest: focus shown on link toast-action") << kavre.output();
        } else {
            EXPECT_EQ(focus, "cuttest: focus shown on choose-time") << kavre.output();
        }
    }

    // SIGTERM quits in order, saving the four recordings.
    ASSERT_EQ(::kill(kavre.pid(), SIGTERM), 0);
    EXPECT_TRUE(kavre.wait_exit().has_value()) << kavre.output();
}

} // namespace
} // namespace kavre
