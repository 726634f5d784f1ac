// Quitting with a real recording running (the fixture's live stream through Debian's streamlink
// and ffmpeg): a finish that fails keeps its report on screen until the user closes it; the
// question before quitting says when a recording is only being saved; and every window of the
// program destroyed from outside as the quit begins neither ends the program nor loses the
// recording, the main window coming back with the page's "Finishing up…" notice.
#include "live_world.hpp"
#include "quit_watch_script.hpp"
#include "shell_support.hpp"

#include "library/recording_info.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

namespace kavre {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::alive;
using test::find_info;
using test::LiveWorld;

// The text after `mark` on the `n`th line (from 1) of the output that holds it, up to the line's
// end; empty when there is none.
std::string nth_after(const test::Program& program, const std::string& mark, std::size_t n)
{
    const std::string out = program.output();
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        at = out.find(mark, i == 0 ? 0 : at + mark.size());
        if (at == std::string::npos)
            return {};
    }
    const std::size_t from = at + mark.size();
    return out.substr(from, out.find('\n', from) - from);
}

// A page script that stops the first recording it finds capturing, once.
constexpr const char* kStopWhenRecordingScript = R"js(
(() => {
  const look = setInterval(async () => {
    const state = await window.kavre.invoke("get_state", {});
    const r = (state.recordings || []).find((x) => x.status === "recording");
    if (!r) return;
    clearInterval(look);
    await window.kavre.invoke("stop_recording", { id: r.id });
  }, 250);
})();
)js";

// A quit with a finish that fails (an ffmpeg that refuses to join the parts): the window keeps
// the report with the recording's reason and its parts folder until the user closes it, and the
// log says what happened instead of "all saved".
TEST(Quit, AFailedFinishKeepsItsReasonOnScreenUntilTheUserClosesIt)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Failing"));
    const test::TempDir& dir = world.dir;
    const fs::path ffmpeg = dir / "failing-ffmpeg";
    test::write_text(ffmpeg, test::kFfmpegOutputName +
                                 "case \"$out\" in *.converting.mp4)\n"
                                 "  echo 'Conversion failed!' >&2; exit 1;; esac\n"
                                 "exec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    auto env = world.copy("data", "config");
    test::use_ffmpeg(env, ffmpeg);
    env.push_back(std::string("KAVRE_TEST_PAGE_SCRIPT=") + test::kQuitWatchScript);

    test::Program kavre(KAVRE_PROGRAM, {"--record", world.stream.playlist_url()}, env);
    ASSERT_TRUE(kavre.wait_for("screen: quittest: watching")) << kavre.output();
    std::optional<fs::path> info;
    for (int i = 0; i < 300; ++i) {
        info = find_info(dir / "library");
        if (info && read_recording_info(*info)->status == RecordingStatus::Recording)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(info) << kavre.output();
    std::this_thread::sleep_for(3s);
    const std::string text = info->string();
    const std::string parts = text.substr(0, text.size() - 5) + ".parts";

    // Ctrl+Q asks; "Stop and quit".
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::run_tool(
        {"xdotool", "mousemove", "--sync", "--window", *window, "200", "200", "key", "ctrl+q"}));
    ASSERT_TRUE(kavre.wait_for("screen: quittest: asked Stop 1 recording and quit?"))
        << kavre.output();
    ASSERT_TRUE(test::run_tool({"xdotool", "key", "Tab", "Return"}));
    ASSERT_TRUE(kavre.wait_for("[warn] quitting: 0 saved, 1 didn't finish; its parts are kept"))
        << kavre.output();
    ASSERT_TRUE(kavre.wait_for("screen: quittest: report A recording didn't finish"))
        << kavre.output();
    const auto failed = read_recording_info(*info);
    ASSERT_TRUE(failed && failed->failure) << kavre.output();
    // Why, and what the next start does with the parts.
    EXPECT_TRUE(kavre.saw(" | " + *failed->failure +
                          " Kavre tries again the next time it starts. | Everything recorded is "
                          "kept in | " +
                          parts + " | Close Kavre, focus Close Kavre"))
        << kavre.output();
    EXPECT_TRUE(fs::is_directory(parts));
    EXPECT_FALSE(kavre.saw("quitting: all saved")) << kavre.output();
    // It waits for the user.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(alive(kavre.pid()));
    ASSERT_TRUE(test::run_tool({"xdotool", "key", "Return"}));
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: the report was closed")) << kavre.output();
}

// Ctrl+Q while the one recording is stopped already and only being saved (its join held at the
// gate): the question says it is still being saved, and "Quit when saved" quits once it is.
TEST(Quit, CtrlQWhileARecordingIsOnlyBeingSavedSaysSo)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Saving"));
    test::GatedFfmpeg ffmpeg(world.dir.path());
    auto env = world.copy("data", "config");
    test::use_ffmpeg(env, ffmpeg.path());
    env.push_back(std::string("KAVRE_TEST_PAGE_SCRIPT=") + test::kQuitWatchScript +
                  kStopWhenRecordingScript);

    test::Program kavre(KAVRE_PROGRAM, {"--record", world.stream.playlist_url()}, env);
    ASSERT_TRUE(kavre.wait_for("screen: quittest: watching")) << kavre.output();
    ASSERT_TRUE(ffmpeg.wait_reached()) << kavre.output();
    const auto window = test::visible_window(kavre.pid());
    ASSERT_TRUE(window) << kavre.output();
    ASSERT_TRUE(test::run_tool(
        {"xdotool", "mousemove", "--sync", "--window", *window, "200", "200", "key", "ctrl+q"}));
    ASSERT_TRUE(kavre.wait_for("screen: quittest: asked 1 recording is still being saved, focus "
                               "Cancel"))
        << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] asking before quitting: 1 recording(s) running, 1 of them "
                          "still being saved"))
        << kavre.output();
    ASSERT_TRUE(test::run_tool({"xdotool", "key", "Tab", "Return"}));
    ASSERT_TRUE(kavre.wait_for("[info] quitting: finishing 1 recording(s) first"))
        << kavre.output();
    ffmpeg.open();
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: all saved")) << kavre.output();
    const auto info = find_info(world.dir / "library");
    ASSERT_TRUE(info);
    EXPECT_EQ(read_recording_info(*info)->status, RecordingStatus::Done);
}

// As the quit begins, another client destroys every top-level window of the program: the main
// window, GDK's leader window and the tray icon's own (no tray host here). The program rides it
// out: the main window is made again and its new page shows "Finishing up…", the recording is
// saved (its join held at the gate until the new page shows it), and the program ends with 0.
TEST(Quit, EveryWindowDestroyedFromOutsideAsTheQuitBeginsStillSavesTheRecording)
{
    LiveWorld world;
    ASSERT_TRUE(world.start("Destroyed"));
    test::GatedFfmpeg ffmpeg(world.dir.path());
    auto env = world.copy("data", "config");
    test::use_ffmpeg(env, ffmpeg.path());
    env.push_back(std::string("KAVRE_TEST_PAGE_SCRIPT=") + test::kQuitWatchScript);

    test::Program kavre(KAVRE_PROGRAM, {"--record", world.stream.playlist_url()}, env);
    ASSERT_TRUE(kavre.wait_for("screen: quittest: watching")) << kavre.output();
    ASSERT_TRUE(test::wait_until_recording(world.dir / "library")) << kavre.output();
    ASSERT_EQ(kavre.count("screen: quittest: page "), 1u) << kavre.output();
    ::kill(kavre.pid(), SIGTERM);
    ASSERT_TRUE(kavre.wait_for("[info] quitting: finishing 1 recording(s) first"))
        << kavre.output();
    const auto windows = test::top_level_windows(kavre.pid());
    EXPECT_GE(windows.size(), 2u) << kavre.output();
    for (const auto& w : windows)
        EXPECT_TRUE(test::destroy_window(w.id));
    ASSERT_TRUE(kavre.wait_for("[warn] the window was destroyed from outside; making a new one"))
        << kavre.output();
    ASSERT_TRUE(kavre.wait_for_count("screen: quittest: page ", 2)) << kavre.output();
    const std::string page = nth_after(kavre, "screen: quittest: page ", 2);
    ASSERT_FALSE(page.empty()) << kavre.output();
    EXPECT_TRUE(kavre.wait_for("screen: quittest: Finishing up… shown in page " + page))
        << kavre.output();
    EXPECT_TRUE(test::visible_window(kavre.pid())) << kavre.output();
    ASSERT_TRUE(ffmpeg.wait_reached()) << kavre.output();
    ffmpeg.open();
    const auto code = kavre.wait_exit();
    ASSERT_TRUE(code.has_value()) << kavre.output();
    EXPECT_EQ(*code, 0) << kavre.output();
    EXPECT_TRUE(kavre.saw("[info] quitting: all saved")) << kavre.output();
    const auto info = find_info(world.dir / "library");
    ASSERT_TRUE(info);
    EXPECT_EQ(read_recording_info(*info)->status, RecordingStatus::Done);
    const std::string text = info->string();
    EXPECT_TRUE(fs::exists(text.substr(0, text.size() - 5) + ".mp4"));
}

} // namespace
} // namespace kavre
