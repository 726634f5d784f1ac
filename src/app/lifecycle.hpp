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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// A recording the quit waited for whose finish failed; its parts are kept (unless the folder at
// their name is another user's).
struct UnfinishedRecording {
    std::string name;       // the channel's display name
    std::string failure;    // the plain sentence that says why
    std::string parts_path; // the "<name>.parts" folder, a full path; empty: none is its own
    bool operator==(const UnfinishedRecording&) const = default;
};

// What the quit task waits for: one running recording's finished flag and signal, and how its
// finish ended.
struct FinishWait {
    std::shared_ptr<std::atomic<bool>> finished;
    Signal finished_signal;
    // Read once the recording has finished: nullopt when it was saved. Empty: saved.
    std::function<std::optional<UnfinishedRecording>()> outcome = {};
};

// What the lifecycle and the tray read of the recorder and the watcher. The layers above fill
// it at start-up from the Manager and the Watcher. Every function may be called from any thread.
struct CoreHooks {
    std::function<std::size_t()> count_running_recordings;
    // Those of count_running_recordings that were stopped and are still being saved (converting
    // their parts into the video); none when absent.
    std::function<std::size_t()> count_converting_recordings;
    std::function<std::vector<std::string>()> running_recording_names;
    // Fires every running recording's stop signal and returns what to wait for, in table order.
    std::function<std::vector<FinishWait>()> stop_running_recordings;
    std::function<std::size_t()> watched_channel_count;
    std::function<void()> wake_watch_loop;
    // Starts recording a second launch's "--record" link in the background.
    std::function<void(std::string link, std::vector<std::string> args)> record_from_command_line;
    // The recordings capturing (ids and names, table order) for the tray's mark and "Save the
    // last N minutes"; none when absent.
    std::function<std::vector<TrayRecording>()> capturing_recordings = {};
    // The minutes "Save the last N minutes" keeps (the setting); 5 when absent.
    std::function<std::uint32_t()> last_minutes = {};
    // Marks the recording `id` (kTrayMarkPrefix) or saves its last minutes
    // (kTrayLastMinutesPrefix), in the background: the tray's items.
    std::function<void(std::string_view action, std::string id)> recording_action = {};
};

// The tray's menu item ids for a recording's actions: the prefix, then the recording's id.
inline constexpr std::string_view kTrayMarkPrefix = "mark:";
inline constexpr std::string_view kTrayLastMinutesPrefix = "last:";

// How long a hidden start waits for a status-notifier host to show the tray icon.
inline constexpr std::chrono::seconds kTrayHostWait{5};
inline constexpr std::string_view kNoTrayHostLine =
    "no tray host: the window stays hidden until Kavre is launched again";
// A hidden start that neither a tray host nor a notification server would show: the window is
// shown instead, since nothing else would tell that Kavre runs.
inline constexpr std::string_view kNothingShowsKavreLine =
    "no tray host and no notification server: showing the window";
// Without a tray icon the notification is the way back to a hidden window, and where the server
// has actions the way to quit: after a hidden start that no tray host shows, and after each
// close that hides the window on such a desktop. It is the window's one trace, not news: it goes
// out whatever the notifications setting says.
inline constexpr std::string_view kBackgroundNoticeTitle = "Kavre is running in the background";

// "1 recording didn't finish", "2 recordings didn't finish": the tray's menu item and the title
// of a background notice that names failed finishes.
[[nodiscard]] std::string unfinished_count_text(std::size_t unfinished);
// The background notice's title: what it carries first. kBackgroundNoticeTitle while it names no
// failed finish, else unfinished_count_text.
[[nodiscard]] std::string background_notice_title(std::size_t unfinished);

inline constexpr std::string_view kTrayNoticeTitle = "Kavre is still running";
inline constexpr std::string_view kTrayNoticeBody =
    "It keeps watching and recording from the tray. Quit from the tray icon's menu.";

// "Watching no channels", "Watching 1 channel", "Watching 2 channels".
[[nodiscard]] std::string watching_text(std::size_t channels);

// What the background notice tells of the program while its window is hidden.
struct BackgroundNews {
    std::size_t channels = 0;   // watched
    std::size_t recordings = 0; // still capturing, as the tray's and Home's "Recording N"
    std::size_t saving = 0;     // stopped, or a finish run (the rescue's, Try again), being saved
    // The names of the recordings whose finish failed while the window was hidden, oldest first.
    std::vector<std::string> unfinished = {};
    bool operator==(const BackgroundNews&) const = default;
};

// What runs without the window: "Recording 1 stream and watching 2 channels", "Recording 2
// streams" (a pasted link records off the watch list), "Recording 1 stream, saving 1 recording
// and watching 2 channels", "Saving 1 recording", or watching_text alone.
[[nodiscard]] std::string background_text(const BackgroundNews& news);
// "The recording of Foo didn't finish.", "The recordings of Foo and Bar didn't finish.", "4
// recordings didn't finish."; empty when none.
[[nodiscard]] std::string unfinished_text(const std::vector<std::string>& names);
// The background notice's body: unfinished_text first, then background_text, then where the
// server's notifications carry the "Open" and "Quit" actions "Open or quit Kavre from here, or
// launch it again.", else "Launch Kavre again to open the window, where Ctrl+Q quits.": "The
// recording of Foo didn't finish. Watching 2 channels. Open or quit Kavre from here, or launch
// it again."
[[nodiscard]] std::string background_notice_body(const BackgroundNews& news,
                                                 NotificationServer server);

// The "confirm-quit" event's payload: {"recordings":2,"converting":1}, where `converting` of the
// `recordings` running are stopped already and only being saved.
[[nodiscard]] std::string quit_question_json(std::size_t recordings, std::size_t converting);

// The log line of a quit whose recordings didn't all finish: "quitting: 1 saved, 1 didn't
// finish; its parts are kept".
[[nodiscard]] std::string unfinished_quit_line(std::size_t saved, std::size_t unfinished);
// The "quit-unfinished" event's payload: {"saved":1,"unfinished":[{"name":…,"failure":…,
// "parts_path":…}]}.
[[nodiscard]] std::string unfinished_quit_json(std::size_t saved,
                                               const std::vector<UnfinishedRecording>& unfinished);

// Who asked for the orderly quit: the user (the window, the page, the tray, a notice), or the
// system (a signal: logging out, shutting down), which doesn't wait for the user to read a
// report.
enum class QuitOrigin { User, System };

// What a close of the window does while the program isn't quitting.
enum class CloseAction {
    HideToTray,       // the tray icon shows, and brings the window back
    HideInBackground, // no tray host: a notification tells where the program went (and quits)
    Quit,             // nothing would show that the program still runs: the orderly quit
};
// With close_to_tray off every close quits. A server not asked yet counts as none.
[[nodiscard]] CloseAction close_action(bool close_to_tray, bool tray_shown,
                                       NotificationServer server);

// Why a close quits, logged with it: the setting is off, or nothing would show the program.
inline constexpr std::string_view kCloseQuitsSettingOffLine =
    "window closed: \"Keep running in the background\" is off";
inline constexpr std::string_view kCloseQuitsNothingShowsLine =
    "window closed: no tray host and no notification server to keep Kavre running in the "
    "background";

// One per process. Any thread unless a function says otherwise.
class Lifecycle {
public:
    Lifecycle(CoreHooks hooks, std::shared_ptr<SettingsStore> settings, ShellPort& shell,
              Desktop& desktop, Executor ex);

    enum class Answer { Proceed, Hold };

    void show_main_window();
    // A close request of the main window, as close_action says: hidden to the tray (with a
    // notice the first time, while notifications are on), hidden with the background notice
    // each time (whatever the notifications setting says), or a quit, logged with why: while
    // something records the page asks first, as for Ctrl+Q (ask_quit), else the orderly quit
    // (begin_quit), which ends the program itself. Hold: the window stays, or the question or
    // the quit has begun. Proceed (only once quitting, with nothing left to save): the shell
    // treats it as an exit request without a code (on_exit_request). GTK thread.
    [[nodiscard]] Answer on_close_request();
    // An exit request without an exit code (the window closed, the session ends). Hold: the
    // event loop keeps running. The shell's own exit with a code never comes here.
    [[nodiscard]] Answer on_exit_request();
    // The orderly quit, run once per process: with nothing recording the program exits with 0
    // at once; otherwise the window is shown, "quitting" is emitted, every running recording
    // is stopped and the program exits with 0 after each of them is saved. When a finish fails
    // on a quit the user asked for, the window stays with the report ("quit-unfinished": why,
    // and where the parts are) until the user closes it: the next quit, or a close of the
    // window, ends the program.
    void begin_quit(QuitOrigin origin = QuitOrigin::User);
    // The window's Ctrl+Q: while something records, the page asks first ("confirm-quit",
    // quit_question_json; its answer is the quit_app command); otherwise begin_quit.
    void ask_quit();
    // The main window was made again (its X window was destroyed from outside) and its page
    // loads afresh: the page is told again what it showed of a quit under way, "quitting" while
    // recordings are saved and the report of those that didn't finish while it is on screen.
    void on_window_remade();
    // What records or is watched may have changed (each pass of the tray updater): while the
    // window is hidden, the background notice the server still shows is replaced when what it
    // would say now differs from what it was last sent with. A name of on_finish_failed that no
    // notice carried yet, and that no notification of its own told, brings the notice back where
    // no tray icon shows, closed or expired as it may be.
    void on_running_changed();
    // A recording's finish failed while the window was hidden, where its card can't say so: the
    // background notice names it from the next on_running_changed on (by then its recording has
    // left the counts), and from any notice sent, until the window shows; every notice naming
    // one stays until then (NoticeStay::UntilSeen). Told through
    // AppContext::tell_failed_out_of_view, just before the finish's own notification, which goes
    // out while the notifications setting is on and a notification server shows it: then the
    // notice still shown names it too, but one closed or expired stays away.
    void on_finish_failed(std::string name);
    // How many of on_finish_failed's recordings the window hasn't shown: the tray says so while
    // the window is hidden; 0 while it shows.
    [[nodiscard]] std::size_t unfinished_unseen() const;
    // The tray menu item with this id was chosen: "open", "check", "quit", and "unfinished",
    // which shows the window on the Library.
    void on_tray_menu(std::string_view id);
    // A start with "--hidden": logs "started hidden in the tray" once a status-notifier host
    // shows the icon. When none did within kTrayHostWait: with a notification server, logs
    // kNoTrayHostLine and sends the background notice (whatever the notifications setting
    // says), and the window stays hidden until the notice's Open or a second launch shows it;
    // without one (or none known yet), logs kNothingShowsKavreLine and shows the window.
    void start_hidden();
    // The shell's tray icon is shown (true) or no longer shown by a status-notifier host. The
    // icon going withdraws the tray notice that points at it, and while the window is hidden
    // leaves the next trace (keep_trace).
    void on_tray_host(bool shown);
    // The notification server as it is now; one that goes while the window is hidden without a
    // tray icon leaves the next trace (keep_trace).
    void on_notification_server(NotificationServer server);
    // A later launch's command line, program path first.
    void on_second_instance(const std::vector<std::string>& args);

    [[nodiscard]] bool quitting() const;
    // True from the start of the quit task until every waited recording is saved.
    [[nodiscard]] bool saving() const;

private:
    struct State;
    static Task<void> run_quit_task(std::shared_ptr<State> state);
    static Task<void> report_hidden_start(std::shared_ptr<State> state);
    struct Notice;
    // The background notice for what runs now and the finishes that failed unseen.
    static Notice background_now(State& state);
    static void notify_background(State& state);
    // The window shows: what the notices said of failed finishes is the page's to say now.
    static void forget_unfinished(State& state);
    // A hidden window's trace went (`what` says which, `why` its key in the "window-returned"
    // event): where nothing else shows the program, the background notice where a notification
    // server is, else the window itself, whose page says why it came back.
    static void keep_trace(State& state, std::string_view what, std::string_view why);
    std::shared_ptr<State> state_;
};

} // namespace kavre
