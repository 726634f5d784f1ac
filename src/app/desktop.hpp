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
};

// A Desktop that shows nothing: before the shell exists and in headless runs.
[[nodiscard]] Desktop& null_desktop();

// Shows a notification unless the notifications setting is off; a failure is logged at warn
// as "notification failed: {}" and dropped. Any thread.
void notify(Desktop& desktop, const SettingsStore& settings, const std::string& title,
            const std::string& body);

}  // namespace kavre
