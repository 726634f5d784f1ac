#pragma once
// How the core reaches the page and the desktop: events by name with a JSON payload, and
// desktop notifications. The shell installs the real one at start-up; tests use a fake that
// records what it was asked.

#include "app/error.hpp"

#include <string>
#include <string_view>

namespace kavre {

class SettingsStore;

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
};

// A Desktop that shows nothing: before the shell exists and in headless runs.
[[nodiscard]] Desktop& null_desktop();

// Shows a notification unless the notifications setting is off; a failure is logged at warn
// as "notification failed: {}" and dropped. Any thread.
void notify(Desktop& desktop, const SettingsStore& settings, const std::string& title,
            const std::string& body);
// As notify, through show_notification_opening_window.
void notify_opening_window(Desktop& desktop, const SettingsStore& settings,
                           const std::string& title, const std::string& body);

} // namespace kavre
