#pragma once
// How the core reaches the page and the desktop: events by name with a JSON payload, and
// desktop notifications. The shell installs the real one at start-up; tests use a fake that
// records what it was asked.

#include "app/error.hpp"

#include <string>
#include <string_view>

namespace kavre {

class SettingsStore;

// What the desktop's notification server is, as far as the program knows.
enum class NotificationServer {
    Unknown, // not asked yet
    None,    // no server answers on the session bus
    Plain,   // a server without actions: a notification can't open the window
    Actions, // a server whose notifications can carry actions ("Open", "Quit")
};

// What the page and the window's close need to know of this desktop.
struct DesktopFacts {
    bool tray = false; // a status-notifier host shows the tray icon
    NotificationServer notifications = NotificationServer::Unknown;
    bool operator==(const DesktopFacts&) const = default;
};

// How long the background notice stays on the desktop.
enum class NoticeStay {
    AsTheServerDecides, // it tells where Kavre is and what runs: the server's own timeout
    // It names recordings whose finish failed while the window was hidden: kept (no timeout)
    // until the window shows them or the user closes it, and its Open shows the Library.
    UntilSeen,
};

// An action a notification offers beside its "Open": picked, it runs one of the page's commands
// with these arguments, as if the page had sent it.
struct NoticeAction {
    std::string label;     // "Record"
    std::string command;   // "record_channel"
    std::string args_json; // {"platform":"twitch","login":"name"}
    bool operator==(const NoticeAction&) const = default;
};

// The go-page event's payload that shows the Library.
inline constexpr std::string_view kLibraryPlaceJson = "\"library\"";

// {"tray":true,"notifications":"actions"}: the state answer's "desktop" and the "desktop" event.
// The notifications are "none", "plain" or "actions"; a server not asked yet is "none".
[[nodiscard]] std::string desktop_facts_json(const DesktopFacts& facts);

class Desktop {
public:
    virtual ~Desktop() = default;
    // Sends an event to the page. Any thread; never waits for the shell; a failure is dropped.
    virtual void emit(std::string_view name, std::string payload_json) = 0;
    // Shows a desktop notification with plain-text title and body. Any thread.
    [[nodiscard]] virtual Status show_notification(const std::string& title,
                                                   const std::string& body) = 0;
    // As show_notification; where the notification server offers actions, clicking the
    // notification or its "Open" action shows the main window. A Desktop without a window
    // shows the plain notification. Any thread.
    [[nodiscard]] virtual Status show_notification_opening_window(const std::string& title,
                                                                  const std::string& body)
    {
        return show_notification(title, body);
    }
    // As show_notification_opening_window; the window opens on `place`, which the page gets as
    // its "go-page" event's payload (see recording_place_json). A Desktop without places opens
    // the window as it is. Any thread.
    [[nodiscard]] virtual Status show_notification_opening_at(const std::string& title,
                                                              const std::string& body,
                                                              const std::string& place_json)
    {
        (void)place_json;
        return show_notification_opening_window(title, body);
    }
    // As show_notification_opening_window; where the server offers actions, the notification
    // also offers `action`. A Desktop without actions shows the notification opening the
    // window. Any thread.
    [[nodiscard]] virtual Status show_notification_offering(const std::string& title,
                                                            const std::string& body,
                                                            const NoticeAction& action)
    {
        (void)action;
        return show_notification_opening_window(title, body);
    }
    // The background notice: as show_notification_opening_window; where the server offers
    // actions, the notification also offers "Quit", which begins the orderly quit. It replaces
    // the one still shown, and stays as `stay` says. Any thread.
    [[nodiscard]] virtual Status show_notification_offering_quit(const std::string& title,
                                                                 const std::string& body,
                                                                 NoticeStay stay)
    {
        (void)stay;
        return show_notification_opening_window(title, body);
    }
    // Puts the background notice of show_notification_offering_quit in place of itself with this
    // text, only while the server still shows it: once withdrawn, expired or closed by the user,
    // it stays away. A Desktop without one does nothing. Any thread.
    virtual void replace_notification_offering_quit(const std::string& title,
                                                    const std::string& body, NoticeStay stay)
    {
        (void)title;
        (void)body;
        (void)stay;
    }
    // As show_notification, for the notice that points at the tray icon: it is kept, so that
    // withdraw_tray_notice can take it back once the tray is gone or the program quits. Any
    // thread.
    [[nodiscard]] virtual Status show_tray_notice(const std::string& title, const std::string& body)
    {
        return show_notification(title, body);
    }
    // Takes back the tray notice while the server still shows it. Any thread.
    virtual void withdraw_tray_notice() {}
    // The notification server as last seen. Any thread; never waits.
    [[nodiscard]] virtual NotificationServer notification_server() const
    {
        return NotificationServer::None;
    }
    // True while the main window is hidden (started hidden, or hidden to the tray): news the
    // page would show goes unseen then. A Desktop without a window answers false. Any thread;
    // never waits.
    [[nodiscard]] virtual bool window_hidden() const { return false; }
};

// A Desktop that shows nothing: before the shell exists and in headless runs.
[[nodiscard]] Desktop& null_desktop();

// Shows a notification unless the notifications setting is off; a failure is logged at warn
// as "notification failed: {}" and dropped. Any thread.
void notify(Desktop& desktop, const SettingsStore& settings, const std::string& title,
            const std::string& body);
// As notify, through show_tray_notice.
void notify_tray_notice(Desktop& desktop, const SettingsStore& settings, const std::string& title,
                        const std::string& body);
// As notify, through show_notification_opening_window.
void notify_opening_window(Desktop& desktop, const SettingsStore& settings,
                           const std::string& title, const std::string& body);
// As notify, through show_notification_offering.
void notify_offering(Desktop& desktop, const SettingsStore& settings, const std::string& title,
                     const std::string& body, const NoticeAction& action);
// The place of a recording's card in the Library: {"page":"library","recording":"<id>"}.
[[nodiscard]] std::string recording_place_json(std::string_view recording_id);
// As notify_opening_window, opening the window on the recording's card in the Library.
void notify_opening_recording(Desktop& desktop, const SettingsStore& settings,
                              const std::string& title, const std::string& body,
                              std::string_view recording_id);
// Shows a notification through show_notification_offering_quit whatever the notifications
// setting says: for a notice that is the program's one trace on the desktop, not news. A
// failure is logged and dropped as with notify. Any thread.
void announce_offering_quit(Desktop& desktop, const std::string& title, const std::string& body,
                            NoticeStay stay);

} // namespace kavre
