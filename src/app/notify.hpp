#pragma once
// Desktop notifications from the core: `notify` hands a title and a body to the sink that the
// desktop shell installs at start-up; until one is installed (and in tests) it does nothing.

#include <functional>
#include <string>

namespace kavre {

// Shows one notification. The sink decides whether notifications are wanted (the Settings'
// `notifications`) and handles its own failures; it must not block and may be called from any
// thread.
using NotificationSink = std::function<void(std::string title, std::string body)>;

// Replaces the process-wide sink; an empty function removes it. Any thread.
void set_notification_sink(NotificationSink sink);

// Passes the notification to the sink, if any. Never fails. Any thread.
void notify(std::string title, std::string body);

} // namespace kavre
