#pragma once
// The GTK side of the program: the main window with its web view, the page bridge, the tray
// and notifications, behind the core's two ports (Desktop and ShellPort).
//
// Threads: every GTK, WebKit and AppIndicator call happens on the GTK thread, every libnotify
// call on the notifier thread. The port calls come from any thread and only post work to the
// GTK thread (g_idle_add) or the Notifier; nothing waits for either.
// Answers and events reach the page through one PageChannel, drained on the GTK thread.

#include "app/async.hpp"
#include "app/desktop.hpp"
#include "app/shell_port.hpp"
#include "commands/page_channel.hpp"
#include "shell/notifier.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>

namespace kavre {

class Core;

// Runs `fn` on the GTK thread later. Any thread; never waits.
void post_to_main(std::function<void()> fn);

class GtkShell final : public Desktop, public ShellPort {
public:
    explicit GtkShell(GtkApplication* app);
    ~GtkShell() override;

    // GTK thread, at start-up, before the loop runs: the window (hidden) and its web view,
    // then the core's tray. Page messages are read on `commands` (the command thread);
    // `sandbox` runs the page's web process in WebKit's bubblewrap sandbox. The shell reaches
    // the core (its callbacks, the page's messages) from build_tray on. A window destroyed
    // from outside (its X window destroyed) is made again with a new web view, whose page loads
    // the state afresh (and is told again of a quit under way); shown when the old one was or
    // was to be. Any other window of the program destroyed from outside (the tray icon's own,
    // where no status-notifier host shows it) is kept rather than destroyed, and gets a new X
    // window when it is shown again: the libraries that made it keep plain pointers to it. A
    // popup destroyed while it held the program's input (the page's drop-down list) is closed as
    // by Escape and its grabs let go, so the window takes input again.
    void build_window(Executor commands, bool sandbox);
    void build_tray(Core& core);
    // GTK thread, once the core has started: loads the page after what is already posted to
    // the GTK thread (the window's showing). Only the first call loads.
    void load_page();
    [[nodiscard]] int exit_code() const { return exit_code_.load(); }

    // Desktop
    void emit(std::string_view name, std::string payload_json) override;
    [[nodiscard]] Status show_notification(const std::string& title,
                                           const std::string& body) override;
    [[nodiscard]] Status show_notification_opening_window(const std::string& title,
                                                          const std::string& body) override;
    [[nodiscard]] Status show_notification_opening_at(const std::string& title,
                                                      const std::string& body,
                                                      const std::string& place_json) override;
    [[nodiscard]] Status show_notification_offering(const std::string& title,
                                                    const std::string& body,
                                                    const NoticeAction& action) override;
    [[nodiscard]] Status show_notification_offering_quit(const std::string& title,
                                                         const std::string& body,
                                                         NoticeStay stay) override;
    void replace_notification_offering_quit(const std::string& title, const std::string& body,
                                            NoticeStay stay) override;
    [[nodiscard]] Status show_tray_notice(const std::string& title,
                                          const std::string& body) override;
    void withdraw_tray_notice() override;
    [[nodiscard]] NotificationServer notification_server() const override
    {
        return notifier_.server();
    }
    [[nodiscard]] bool window_hidden() const override { return page_.window_hidden(); }

    // ShellPort
    void show_window() override;
    void hide_window() override;
    [[nodiscard]] bool has_tray() const override { return has_tray_.load(); }
    [[nodiscard]] bool tray_shown() const override { return tray_connected_.load(); }
    void set_tray(TrayView view) override;
    void exit(int code) override;
    void inhibit_logout(std::string reason) override;
    void pick_folder(std::string title,
                     std::function<void(std::optional<std::filesystem::path>)> done) override;

private:
    friend struct ShellCallbacks;

    // GTK thread: the user picked a notification's action.
    void run_notice_action(const NoticeAction& action);

    // GTK thread: the window and its web view, on the web context of build_window; hidden.
    void make_window();
    // GTK thread: the window was destroyed (only ever from outside): a new one is made.
    void window_destroyed();
    // GTK thread: GDK tells that `event`'s X window was destroyed. True when the shell dealt with
    // it: a window other than the main one, which GTK would destroy (kept, or closed by its owner
    // when it held the input).
    [[nodiscard]] bool keep_destroyed_window(GdkEvent* event);
    void drain_page();
    // GTK thread: checks where the message came from and hands it to the command thread.
    void on_page_message(std::string text);
    // Command thread: reads and carries out one message of the page's load number `load`.
    void handle_page_message(std::uint64_t load, const std::string& text);
    void on_tray_connection(bool connected);
    // Tells the page what the window's close now does here: the tray host or the notification
    // server came or went. Any thread.
    void emit_desktop_facts();
    // GTK thread. The tray's indicator with a new menu showing these texts; the "didn't finish"
    // item is hidden while `unfinished` is empty.
    void make_indicator(const char* icon, const char* title, const char* status,
                        const char* watching, const std::string& unfinished);
    // GTK thread. The tray's menu with these texts, and the recordings' items as
    // tray_recordings_ and tray_last_minutes_ say; sets the item members and gives the "open"
    // item through `open_item`.
    GtkWidget* build_tray_menu(const char* status, const char* watching,
                               const std::string& unfinished, GtkWidget*& open_item);
    void watch_tray_host();
    void check_tray_later();
    void check_tray_missed();
    void serve_app(WebKitURISchemeRequest* request);
    void serve_file(WebKitURISchemeRequest* request);

    GtkApplication* app_;
    Core* core_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // What every web view of the run shares: the page's scheme handlers and the bridge script
    // (its token) are registered on them once. Owned; GTK thread.
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    bool page_asked_ = false;     // load_page has run: a new window's view loads the page at once
    bool ending_ = false;         // the loop is ending: a destroyed window isn't made again
    bool show_when_made_ = false; // shown while there was no window: the next one is shown
    AppIndicator* indicator_ = nullptr;
    GDBusConnection* tray_bus_ = nullptr;
    guint tray_watch_ = 0;
    guint tray_check_ = 0;
    int tray_rebuilds_ = 0;
    bool tray_host_seen_ = false; // the watcher's name has an owner; GTK thread
    std::string icon_folder_;
    GtkWidget* status_item_ = nullptr;
    GtkWidget* watching_item_ = nullptr;
    GtkWidget* unfinished_item_ = nullptr;
    // What the menu's "Mark this moment" and "Save the last N minutes" act on; GTK thread.
    std::vector<TrayRecording> tray_recordings_;
    std::string tray_last_minutes_;
    Executor commands_;
    gint64 first_end_us_ = 0; // the web process's ends counted since then; GTK thread
    int recent_ends_ = 0;
    std::string token_;
    std::string page_uri_;
    std::atomic<bool> has_tray_{false};
    std::atomic<bool> tray_connected_{false};
    std::atomic<int> exit_code_{0};
    PageChannel page_;
    Notifier notifier_;
};

} // namespace kavre
