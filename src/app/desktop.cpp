/*
 * Turns notices into calls on a Desktop and builds the small JSON texts that describe the desktop
 * and a recording's place. Each notify function follows one path: it reads the notifications
 * setting from a snapshot, calls the matching show method and passes the Status to log_failure,
 * where a failure ends. announce_offering_quit takes the same path without asking the setting.
 * null_desktop supplies a Desktop whose notices succeed without showing anything.
 */
#include "app/desktop.hpp"

#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/settings.hpp"

namespace kavre {

namespace {

// Overrides just the two pure virtual methods. The base class's other show methods end in
// show_notification, so they succeed silently here too.
class NullDesktop final : public Desktop {
public:
    void emit(std::string_view, std::string) override {}
    Status show_notification(const std::string&, const std::string&) override { return {}; }
};

void log_failure(const Status& shown)
{
    if (!shown)
        log_warn("notification failed: {}", shown.error().full_text());
}

} // namespace

std::string desktop_facts_json(const DesktopFacts& facts)
{
    // Unknown and None match neither branch below and keep this value, so a reader of the JSON
    // can't tell them apart.
    const char* notifications = "none";
    if (facts.notifications == NotificationServer::Plain)
        notifications = "plain";
    else if (facts.notifications == NotificationServer::Actions)
        notifications = "actions";
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("tray");
    w.boolean(facts.tray);
    w.key("notifications");
    w.string(notifications);
    w.end_object();
    return out;
}

Desktop& null_desktop()
{
    // Built on the first call, which C++ makes thread-safe, and shared by later callers; it has no
    // state to guard.
    static NullDesktop desktop;
    return desktop;
}

void notify(Desktop& desktop, const SettingsStore& settings, const std::string& title,
            const std::string& body)
{
    // The setting is read anew for each notice, and when it is off the desktop isn't called at
    // all.
    if (settings.snapshot().notifications)
        log_failure(desktop.show_notification(title, body));
}

void notify_tray_notice(Desktop& desktop, const SettingsStore& settings, const std::string& title,
                        const std::string& body)
{
    if (settings.snapshot().notifications)
        log_failure(desktop.show_tray_notice(title, body));
}

void notify_opening_window(Desktop& desktop, const SettingsStore& settings,
                           const std::string& title, const std::string& body)
{
    if (settings.snapshot().notifications)
        log_failure(desktop.show_notification_opening_window(title, body));
}

void notify_offering(Desktop& desktop, const SettingsStore& settings, const std::string& title,
                     const std::string& body, const NoticeAction& action)
{
    if (settings.snapshot().notifications)
        log_failure(desktop.show_notification_offering(title, body, action));
}

std::string recording_place_json(std::string_view recording_id)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("page");
    w.string("library");
    w.key("recording");
    w.string(recording_id);
    w.end_object();
    return out;
}

void notify_opening_recording(Desktop& desktop, const SettingsStore& settings,
                              const std::string& title, const std::string& body,
                              std::string_view recording_id)
{
    if (settings.snapshot().notifications)
        log_failure(
            desktop.show_notification_opening_at(title, body, recording_place_json(recording_id)));
}

void announce_offering_quit(Desktop& desktop, const std::string& title, const std::string& body,
                            NoticeStay stay)
{
    log_failure(desktop.show_notification_offering_quit(title, body, stay));
}

} // namespace kavre
