/*
 * Turns job updates into page events and a channel going live into a desktop notification, keeping
 * no state of its own.
 */
#include "app/sinks.hpp"

#include "app/settings.hpp"

namespace kavre {

void emit_job(Desktop& desktop, std::string job_json, std::string_view status)
{
    // Compared before the emit, because job_json is moved away there and `status` may be a view
    // into it.
    const bool done = status == "done";
    desktop.emit("job", std::move(job_json));
    if (done)
        desktop.emit("library-changed", "null");
}

void notify_live(Desktop& desktop, const SettingsStore& settings, std::string_view name,
                 std::string_view text)
{
    std::string title = "Recording ";
    title += name;
    notify_opening_window(desktop, settings, title,
                          text.empty() ? "They just went live." : std::string(text));
}

} // namespace kavre
