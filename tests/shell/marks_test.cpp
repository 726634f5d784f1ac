// Marks and "Save the last 2 minutes" from the tray of the real program recording the fixture's
// live stream: the tray host's menu offers both while it records; a mark lands on the recording's
// clock where the recording was when it was chosen, shows in the Library's moments view, and is a
// chapter of the finished video; the last 2 minutes are a cut of two minutes, every picture
// decoded.
#include "fake_notifications.hpp"
#include "live_world.hpp"
#include "shell_support.hpp"

#include "library/recording_info.hpp"
#include "support/cut_media.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeTrayWatcher;
using test::LiveWorld;
using test::Program;

// Run in the page. Once the cut's job is done, stops the recording; once the recording is in the
// Library with its mark, opens its moments view from its card's menu and says what the view shows
// of the mark.
constexpr const char* kMarksScript = R"js(
(() => {
  const say = (m) => window.kavre.invoke("frontend_log", { level: "info", message: "markstest: " + m });
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  (async () => {
    for (let said = ""; ;) {
      const state = await window.kavre.invoke("get_state", {});
      const jobs = (state.jobs || []).map((j) => `${j.kind}:${j.status}`).join(" ");
      if (jobs !== said) say(`jobs ${said = jobs}`);
      const rec = (state.recordings || []).find((r) => r.active && r.status === "recording");
      if (rec && (state.jobs || []).some((j) => j.status === "done")) {
        say(`stopping ${rec.id}`);
        await window.kavre.invoke("stop_recording", { id: rec.id });
        break;
      }
      await pause(250);
    }
    for (;;) {
      document.querySelector('[data-act="go"][data-page="library"]').click();
      await pause(250);
      const card = [...document.querySelectorAll("#lib-grid .rec-card")]
        .find((c) => c.textContent.includes("1 mark"));
      if (!card) continue;
      card.querySelector('[data-act="l-more"]').click();
      await pause(100);
      const entry = document.querySelector('[data-act="l-moments"]');
      if (!entry) continue;
      say(`menu entry ${entry.textContent}`);
      entry.click();
      for (let i = 0; i < 100; i++) {
        const row = document.querySelector("#moments-card .moment.mark .label");
        if (row) {
          say(`moments view: ${row.textContent}`);
          return;
        }
        await pause(100);
      }
      say("moments view: no mark");
      return;
    }
  })();
})();
)js";

std::optional<RecordingInfo> read_info(const fs::path& path)
{
    auto read = read_recording_info(path);
    if (!read)
        return std::nullopt;
    return *read;
}

// The labels the tray host shows, one a line.
std::string labels_of(const FakeTrayWatcher& tray)
{
    std::string out;
    if (auto texts = tray.first_item_texts())
        for (const auto& label : texts->labels)
            out += label + "\n";
    return out;
}

// Waits, while the program makes progress, until `test` holds.
template <class Test> bool wait_for_state(Test test, const fs::path& library, pid_t program)
{
    return test::wait_while_progressing(test, {library}, program, 60s, 5min);
}

TEST(ShellMarks, AMarkAndTheLastTwoMinutesFromTheTrayOfARecording)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Marked"));
    const fs::path library = world.dir / "library";
    auto env = world.copy("data", "config");
    test::write_text(world.dir / "config/settings.json",
                     "{\"save_folder\": \"" + library.string() + "\", \"last_minutes\": 2}");
    env.push_back(std::string("KAVRE_TEST_PAGE_SCRIPT=") + kMarksScript);
    FakeTrayWatcher tray;
    test::FakeNotificationServer notices({"actions", "body"});
    Program kavre(KAVRE_PROGRAM, {"--record", world.stream.playlist_url()}, env);
    ASSERT_TRUE(kavre.wait_for("[info] tray shown by the desktop")) << kavre.output();

    const auto info_path = test::wait_until_recording(library, {}, kavre.pid());
    ASSERT_TRUE(info_path) << kavre.output();
    const auto recorded = [&] {
        auto info = read_info(*info_path);
        return info ? total_video_secs(info->parts) : 0.0;
    };
    // The menu offers both while it records, on the one recording.
    ASSERT_TRUE(wait_for_state(
        [&] {
            const std::string labels = labels_of(tray);
            return labels.find("Mark this moment\nSave the last 2 minutes\n") != std::string::npos;
        },
        library, kavre.pid()))
        << labels_of(tray) << kavre.output();
    ASSERT_TRUE(wait_for_state([&] { return recorded() >= 8.0; }, library, kavre.pid()))
        << kavre.output();

    // The mark lands where the recording was when it was chosen, within a segment (1 s).
    const double before = recorded();
    ASSERT_TRUE(tray.click("Mark this moment")) << labels_of(tray);
    std::optional<RecordingInfo> marked;
    ASSERT_TRUE(wait_for_state(
        [&] {
            marked = read_info(*info_path);
            return marked && !marked->marks.empty();
        },
        library, kavre.pid()))
        << kavre.output();
    const double after = recorded();
    ASSERT_EQ(marked->marks.size(), 1u);
    const double at = marked->marks[0].video_secs;
    EXPECT_GE(at, before - 1.0) << "recorded " << before << " s before the click";
    EXPECT_LE(at, after + 1.0) << "recorded " << after << " s after the mark";
    // The window is hidden: a notification says the mark was made, and where.
    const std::string clock = fmt::format("0:00:{:02}", static_cast<int>(std::lround(at)));
    std::optional<test::FakeNotificationServer::Notification> told;
    ASSERT_TRUE(wait_for_state(
        [&] {
            for (const auto& n : notices.notifications())
                if (n.title.starts_with("Marked "))
                    told = n;
            return told.has_value();
        },
        library, kavre.pid()))
        << kavre.output();
    EXPECT_EQ(told->body, "Mark 1 at " + clock + " of the recording.");

    // "Save the last 2 minutes" once more than two minutes were recorded: a cut of two minutes.
    ASSERT_TRUE(wait_for_state([&] { return recorded() >= 130.0; }, library, kavre.pid()))
        << kavre.output();
    ASSERT_TRUE(tray.click("Save the last 2 minutes")) << labels_of(tray);
    ASSERT_TRUE(kavre.wait_for("markstest: jobs live:done")) << kavre.output();
    std::optional<fs::path> cut;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(library, ec)) {
        if (e.path().extension() != ".json" || e.path() == *info_path)
            continue;
        auto info = read_info(e.path());
        if (info && info->status == RecordingStatus::Done)
            cut = e.path().parent_path() / info->files.video;
    }
    ASSERT_TRUE(cut) << kavre.output();
    EXPECT_NEAR(test::video_length(*cut), 120.0, 1.5);
    // Every picture decodes: 25 a second, and ffmpeg says nothing while it decodes them all.
    EXPECT_NEAR(test::frame_count(*cut), 120 * 25, 40);
    auto decoded = test::run_tool(
        "ffmpeg", {"-v", "error", "-i", cut->string(), "-map", "0:v", "-f", "null", "-"});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->err, "");

    // The recording stopped by the page is finished with its mark as a chapter, and the
    // Library's moments view shows the mark.
    ASSERT_TRUE(kavre.wait_for("markstest: moments view: ")) << kavre.output();
    EXPECT_TRUE(kavre.saw("markstest: menu entry Marks")) << kavre.output();
    EXPECT_TRUE(kavre.saw("markstest: moments view: Mark 1 · " + clock)) << kavre.output();
    auto finished = read_info(*info_path);
    ASSERT_TRUE(finished && finished->status == RecordingStatus::Done) << kavre.output();
    const fs::path video = info_path->parent_path() / finished->files.video;
    auto chapters = test::run_tool(
        "ffprobe", {"-v", "error", "-show_chapters", "-of", "compact=p=0:nk=1", video.string()});
    ASSERT_TRUE(chapters);
    // A chapter up to the mark, then the mark's.
    EXPECT_NE(chapters->out.find("|Start\n"), std::string::npos) << chapters->out;
    EXPECT_NE(chapters->out.find("|Mark 1\n"), std::string::npos) << chapters->out;
    EXPECT_EQ(std::count(chapters->out.begin(), chapters->out.end(), '\n'), 2) << chapters->out;

    ASSERT_EQ(::kill(kavre.pid(), SIGTERM), 0);
    EXPECT_TRUE(kavre.wait_exit().has_value()) << kavre.output();
}

} // namespace
} // namespace kavre
