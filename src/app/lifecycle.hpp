#pragma once
// Window closes, exit requests, the tray menu, second launches and the orderly quit: the rules
// that keep a running recording from being cut off when the program ends.

#include "app/async.hpp"
#include "app/desktop.hpp"
#include "app/settings.hpp"
#include "app/shell_port.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// What the quit task waits for: one running recording's finished flag and signal.
struct FinishWait {
    std::shared_ptr<std::atomic<bool>> finished;
    Signal finished_signal;
};

// What the lifecycle and the tray read of the recorder and the watcher. The layers above fill
// it at start-up from the Manager and the Watcher. Every function may be called from any thread.
struct CoreHooks {
    std::function<std::size_t()> count_running_recordings;
    std::function<std::vector<std::string>()> running_recording_names;
    // Fires every running recording's stop signal and returns what to wait for, in table order.
    std::function<std::vector<FinishWait>()> stop_running_recordings;
    std::function<std::size_t()> watched_channel_count;
    std::function<void()> wake_watch_loop;
    // Starts recording a second launch's "--record" link in the background.
    std::function<void(std::string link, std::vector<std::string> args)> record_from_command_line;
};

// How long a hidden start waits for a status-notifier host to show the tray icon.
inline constexpr std::chrono::seconds kTrayHostWait{5};
inline constexpr std::string_view kNoTrayHostLine =
    "no tray host: the window stays hidden until Kavre is launched again";
// The notification that follows kNoTrayHostLine: without a tray icon it is the way back to the
// window. Its body is "Watching {n} channel(s). Open it from here or launch Kavre again."
inline constexpr std::string_view kBackgroundNoticeTitle = "Kavre is running in the background";

inline constexpr std::string_view kTrayNoticeTitle = "kavre is still running";
inline constexpr std::string_view kTrayNoticeBody =
    "It keeps watching and recording from the tray. Quit from the tray icon's menu.";

// One per process. Any thread unless a function says otherwise.
class Lifecycle {
public:
    Lifecycle(CoreHooks hooks, std::shared_ptr<SettingsStore> settings, ShellPort& shell,
              Desktop& desktop, Executor ex);

    enum class Answer { Proceed, Hold };

    void show_main_window();
    // A close request of the main window. Hold: the window stays (it may be hidden).
    // Proceed: the shell treats it as an exit request without a code (on_exit_request).
    // GTK thread.
    [[nodiscard]] Answer on_close_request();
    // An exit request without an exit code (the window closed, the session ends). Hold: the
    // event loop keeps running. The shell's own exit with a code never comes here.
    [[nodiscard]] Answer on_exit_request();
    // The orderly quit, run once per process: with nothing recording the program exits with 0
    // at once; otherwise the window is shown, "quitting" is emitted, every running recording
    // is stopped and the program exits with 0 after each of them is saved.
    void begin_quit();
    // The tray menu item with this id was chosen.
    void on_tray_menu(std::string_view id);
    // A start with "--hidden": logs "started hidden in the tray" once a status-notifier host
    // shows the icon, or kNoTrayHostLine once when none did within kTrayHostWait, and then
    // notifies (while notifications are on) with a notification that opens the window. The
    // window stays hidden either way; a second launch shows it.
    void start_hidden();
    // The shell's tray icon is shown (true) or no longer shown by a status-notifier host.
    void on_tray_host(bool shown);
    // A later launch's command line, program path first.
    void on_second_instance(const std::vector<std::string>& args);

    [[nodiscard]] bool quitting() const;
    // True from the start of the quit task until every waited recording is saved.
    [[nodiscard]] bool saving() const;

private:
    struct State;
    static Task<void> run_quit_task(std::shared_ptr<State> state);
    static Task<void> report_hidden_start(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace kavre
