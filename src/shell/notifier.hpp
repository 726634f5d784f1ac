#pragma once
// Desktop notifications through libnotify, on a thread of its own that alone calls libnotify
// and runs the main context the server's answers (actions, closes) arrive on. A slow
// notification server never holds up the caller or the window.

#include <functional>
#include <memory>
#include <string>

namespace kavre {

class Notifier {
public:
    // `open_window` runs on the GTK thread when the user clicks a notification that opens
    // the window, or picks its "Open" action.
    explicit Notifier(std::function<void()> open_window);
    // Shows what was asked for before it, closes the notifications still kept open for their
    // actions, and ends the thread.
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Shows a notification with a plain-text title and body, later, in call order. The server's
    // capabilities are asked once: the body is escaped as markup only for a server that reads
    // "body-markup", and `opens_window` adds the default action and "Open" only for one that
    // offers "actions". A failure is logged as "notification failed: {}". Any thread.
    void show(std::string title, std::string body, bool opens_window);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kavre
