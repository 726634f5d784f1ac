#pragma once
// What the core asks of the desktop shell beyond events and notifications (app/desktop.hpp):
// the window, the tray, ending the event loop, holding off logout and the folder chooser. The
// GTK shell implements it; tests use a fake that records what it was asked.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// A recording the tray's "Mark this moment" and "Save the last N minutes" act on.
struct TrayRecording {
    std::string id;
    std::string name;

    bool operator==(const TrayRecording&) const = default;
};

// What the tray shows after a pass of the tray updater.
struct TrayView {
    std::string status;     // the disabled "status" menu item
    std::string watching;   // the disabled "watching" menu item
    std::string tooltip;    // the indicator's title
    bool recording = false; // the recording icon instead of the idle one
    // The menu item that opens the window on the Library: "1 recording didn't finish"; hidden
    // when empty.
    std::string unfinished = {};
    // The recordings capturing, in table order: "Mark this moment" and "Save the last N minutes"
    // act on the one, or name each in a submenu when there are several; hidden when none.
    std::vector<TrayRecording> recordings = {};
    // "Save the last 5 minutes", from the setting.
    std::string last_minutes = {};

    bool operator==(const TrayView&) const = default;
};

// Every call may come from any thread and returns at once: the shell carries the work out on
// its own thread later and never makes the caller wait for it.
class ShellPort {
public:
    virtual ~ShellPort() = default;

    // Shows, restores and focuses the main window; logs "window shown".
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    // True when the tray icon was created at start-up.
    [[nodiscard]] virtual bool has_tray() const = 0;
    // True while a status-notifier host shows the tray icon, so a hidden window can come back.
    [[nodiscard]] virtual bool tray_shown() const = 0;
    virtual void set_tray(TrayView view) = 0;
    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
    // Asks the session not to log out while recordings are being saved.
    virtual void inhibit_logout(std::string reason) = 0;
    // Shows the folder chooser titled `title`; `done` gets the folder, or nullopt when the user
    // cancels, called once on the GTK thread.
    virtual void pick_folder(std::string title,
                             std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

} // namespace kavre
