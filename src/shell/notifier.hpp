#pragma once
// Desktop notifications through libnotify, on a thread of its own that alone calls libnotify
// and runs the main context the server's answers (actions, closes) arrive on. A slow
// notification server never holds up the caller or the window.

#include "app/desktop.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kavre {

class Notifier {
public:
    // What a notification offers where the server has actions.
    enum class Offer {
        Nothing,
        Open,        // the click on it (its default action, labelled "Open") shows the window
        OpenAndQuit, // as Open, and its "Quit" action begins the orderly quit
        OpenAndAct,  // as Open, and its NoticeAction runs the action's command
    };

    // `open_window` runs on the GTK thread when the user clicks a notification that opens
    // the window, or picks its "Open" action, with the place the notification opens it on
    // (empty for none); `quit` when the user picks its "Quit" action.
    // `server_changed` runs on the notifier thread each time notification_server() changes.
    // `act` runs on the GTK thread with the command of the NoticeAction the user picked.
    Notifier(std::function<void(const std::string& place)> open_window, std::function<void()> quit,
             std::function<void()> server_changed,
             std::function<void(const NoticeAction& action)> act = {});
    // Shows what was asked for before it, closes the notifications still kept open (for their
    // actions, the background notice, the tray notice), and ends the thread.
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows a notification with a plain-text title and body, later, in call order. The server's
    // capabilities are asked once: the body is escaped as markup only for a server that reads
    // "body-markup", and `offer` adds the default action (labelled "Open") and "Quit" only for
    // one that offers "actions". A failure is logged as "notification failed: {}". Any thread.
    // With a `place`, its "Open" opens the window there (see
    // Desktop::show_notification_opening_at).
    void show(std::string title, std::string body, Offer offer, std::string place = {});
    // As show with Offer::OpenAndAct: where the server has actions, the notification also offers
    // `action` by its label. Any thread.
    void show_offering(std::string title, std::string body, NoticeAction action);
    // As show with Offer::OpenAndQuit, for the notice that says where the program went while
    // its window is hidden: it replaces the one before while that is still shown (the same
    // notification id), whatever the server's capabilities. NoticeStay::UntilSeen asks the
    // server never to expire it and makes its Open show the Library. Its closing by the server
    // (expired) or by the user is logged as "background notice closed: {why}". Any thread.
    void show_background(std::string title, std::string body, NoticeStay stay);
    // As show_background, only while the background notice is still shown: one withdrawn,
    // expired or closed by the user stays away. Any thread.
    void replace_background(std::string title, std::string body, NoticeStay stay);
    // Withdraws the background notice still shown: the window is back. Any thread.
    void withdraw_background();
    // As show with Offer::Nothing, for the notice that points at the tray icon: kept until the
    // server closes it, so withdraw_tray can take it back. Any thread.
    void show_tray(std::string title, std::string body);
    // Withdraws the tray notice while it is shown. Any thread.
    void withdraw_tray();

    // The server as last asked: at the thread's start, when a server takes the notifications'
    // bus name, and when it leaves the bus without a way to start it again (an activatable
    // server stays as it was). Unknown until the first answer. Any thread; never waits.
    [[nodiscard]] NotificationServer server() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre
