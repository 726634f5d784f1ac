#pragma once
// What the shell's tests of the window's close and its notices share: a test copy with two
// watched channels, started shown with the test recording running, and a page script that stops
// that recording once the window is hidden.

#include "shell_support.hpp"
#include "support/temp_dir.hpp"
#include "watcher/watchlist.hpp"

#include <string>

namespace kavre::test {

// Two channels of a site without a reader: listed, never checked.
inline void write_two_channel_watch_list(const TempDir& dir)
{
    WatchList list;
    for (const char* login : {"alpha", "beta"}) {
        Channel c = default_channel(utc_now());
        c.platform = "nowhere";
        c.login = login;
        c.display_name = login;
        list.channels.push_back(c);
    }
    write_text(dir / "config/watchlist.json", watch_list_file_text(list));
}

// A shown start of a test copy with two channels on its watch list and a test recording running
// (KAVRE_TEST_RECORDING as `recording` says: "fails" makes its finish fail); with the
// notifications setting as `notifications` says, "Keep running in the background" as
// `close_to_tray` says, and `page_script` run in its page.
inline Program start_recording_shown(const TempDir& dir, bool notifications = true,
                                     bool close_to_tray = true, const char* page_script = nullptr,
                                     const char* recording = "1")
{
    auto env = test_copy(dir);
    env["KAVRE_TEST_RECORDING"] = recording;
    if (page_script != nullptr)
        env["KAVRE_TEST_PAGE_SCRIPT"] = page_script;
    write_text(dir / "config/settings.json",
               "{\"save_folder\": \"" + (dir / "library").string() +
                   "\", \"notifications\": " + (notifications ? "true" : "false") +
                   ", \"close_to_tray\": " + (close_to_tray ? "true" : "false") + "}");
    write_two_channel_watch_list(dir);
    return Program(KAVRE_PROGRAM, {}, environment(env));
}

// A page script that stops the test recording once the window is hidden.
inline constexpr const char* kStopWhenHiddenScript = R"js(
(() => {
  let stopped = false;
  const stop = () => {
    if (!document.hidden || stopped) return;
    stopped = true;
    window.kavre.invoke("stop_recording", { id: "test-recording" });
  };
  document.addEventListener("visibilitychange", stop);
  stop();
})();
)js";

} // namespace kavre::test
