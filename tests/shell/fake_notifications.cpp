/*
 * Answers the notification interface on the service's thread and keeps a record of the calls for
 * the test's thread. Notify and CloseNotification change State under its mutex and wake the
 * waiting functions; the getters return copies taken under the same mutex. close() and invoke()
 * send their signals over the service's connection, so they can't follow end(), while the record
 * stays readable after it.
 */
#include "fake_notifications.hpp"

#include "fake_bus_service.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace kavre::test {

// notifications and closed only grow, as the record of what the client asked, while shown is the
// current set: ids enter with a new notification and leave by expiry, CloseNotification, close()
// or invoke().
struct FakeNotificationServer::State {
    std::vector<std::string> capabilities;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Notification> notifications;
    std::size_t capability_queries = 0;
    std::vector<std::uint32_t> closed;
    std::vector<std::uint32_t> shown;
    std::uint32_t last_id = 0;
    bool expiring = false;                 // expire_notifications was called
    std::optional<FakeBusService> service; // last: its thread ends before the rest goes
};

namespace {

constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Unpacks a Notify call's arguments. The format's &s strings point into parameters and are copied
// into the result; a null target skips its argument (application name, icon, hints), and actions
// comes as an iterator that has to be freed here.
FakeNotificationServer::Notification read_notify(GVariant* parameters)
{
    const char* title = nullptr;
    const char* body = nullptr;
    GVariantIter* actions = nullptr;
    std::uint32_t replaces = 0;
    std::int32_t expire_timeout = -1;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, &replaces, nullptr, &title, &body,
                  &actions, nullptr, &expire_timeout);
    FakeNotificationServer::Notification n;
    n.replaces = replaces;
    n.expire_timeout = expire_timeout;
    n.title = title;
    n.body = body;
    std::vector<std::string> flat;
    const char* text = nullptr;
    while (g_variant_iter_next(actions, "&s", &text))
        flat.emplace_back(text);
    g_variant_iter_free(actions);
    // The protocol sends actions as one flat list: "stop", "Stop", "open", "Open" becomes (stop,
    // Stop), (open, Open), and the sort then puts open first. A last key without its label is
    // dropped.
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2)
        n.actions.emplace_back(flat[i], flat[i + 1]);
    std::sort(n.actions.begin(), n.actions.end());
    return n;
}

// Runs on the service's thread; Notify and CloseNotification let go of the mutex before they reply
// and emit, so no bus work is done under it there.
void on_notifications_call(GDBusConnection* bus, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data)
{
    auto* state = static_cast<FakeNotificationServer::State*>(data);
    const std::string_view name(method);
    std::unique_lock lock(state->mutex);
    if (name == "GetCapabilities") {
        ++state->capability_queries;
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const auto& c : state->capabilities)
            g_variant_builder_add(&caps, "s", c.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "Notify") {
        auto n = read_notify(parameters);
        const bool replacing =
            n.replaces != 0 &&
            std::find(state->shown.begin(), state->shown.end(), n.replaces) != state->shown.end();
        // With last_id 1 and 1 still shown, a call replacing 1 keeps id 1 and leaves shown as it
        // is; once 1 has been closed, the same call gets id 2. Either way the call is added to
        // notifications, whose size counts calls, not ids.
        n.id = replacing ? n.replaces : ++state->last_id;
        if (!replacing)
            state->shown.push_back(n.id);
        state->notifications.push_back(n);
        // Both -1 and a positive timeout expire; 0 means never and stays shown. The id leaves
        // shown in the same locked step that records the call, so a test never sees it there.
        const bool expires = state->expiring && n.expire_timeout != 0;
        if (expires)
            std::erase(state->shown, n.id);
        state->changed.notify_all();
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
        // Sent after the reply, which is how the client learns the id this signal names.
        if (expires)
            g_dbus_connection_emit_signal(
                bus, nullptr, kNotificationsPath, kNotificationsInterface, "NotificationClosed",
                g_variant_new("(uu)", n.id,
                              static_cast<std::uint32_t>(FakeNotificationServer::Closed::Expired)),
                nullptr);
    } else if (name == "CloseNotification") {
        std::uint32_t id = 0;
        g_variant_get(parameters, "(u)", &id);
        // Recorded even when the id isn't shown, so a repeated close counts again in
        // wait_for_closed().
        state->closed.push_back(id);
        std::erase(state->shown, id);
        state->changed.notify_all();
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, kNotificationsPath, kNotificationsInterface,
                                      "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
    } else { // GetServerInformation
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "fake", "kavre tests", "1", "1.2"));
    }
}

} // namespace

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : state_(std::make_shared<State>())
{
    // Static because the service keeps its address. The capabilities are set before the service
    // starts, as a client may call from that moment on.
    static const GDBusInterfaceVTable vtable = {on_notifications_call, nullptr, nullptr, {}};
    state_->capabilities = std::move(capabilities);
    state_->service.emplace("org.freedesktop.Notifications", kNotificationsPath, kNotificationsXml,
                            vtable, state_.get(), std::chrono::seconds(10));
}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications() const
{
    std::lock_guard lock(state_->mutex);
    return state_->notifications;
}

bool FakeNotificationServer::wait_for_count(std::size_t n)
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::minutes(3),
                                    [&] { return state_->notifications.size() >= n; });
}

std::size_t FakeNotificationServer::capability_queries() const
{
    std::lock_guard lock(state_->mutex);
    return state_->capability_queries;
}

std::vector<std::uint32_t> FakeNotificationServer::closed_by_client() const
{
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::vector<std::uint32_t> FakeNotificationServer::shown() const
{
    std::lock_guard lock(state_->mutex);
    return state_->shown;
}

bool FakeNotificationServer::wait_for_closed(std::size_t n)
{
    std::unique_lock lock(state_->mutex);
    // Counts the client's CloseNotification calls only; expiry, close() and invoke() add nothing
    // to closed.
    return state_->changed.wait_for(lock, std::chrono::minutes(3),
                                    [&] { return state_->closed.size() >= n; });
}

void FakeNotificationServer::end()
{
    // Joins the service's thread, so the mutex must not be held here: a call being answered may
    // still need it.
    state_->service.reset();
}

void FakeNotificationServer::close(std::uint32_t id, Closed why)
{
    {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->shown, id);
        state_->changed.notify_all();
    }
    g_dbus_connection_emit_signal(
        state_->service->connection(), nullptr, kNotificationsPath, kNotificationsInterface,
        "NotificationClosed", g_variant_new("(uu)", id, static_cast<std::uint32_t>(why)), nullptr);
}

void FakeNotificationServer::expire_notifications()
{
    std::lock_guard lock(state_->mutex);
    state_->expiring = true;
}

void FakeNotificationServer::invoke(std::uint32_t id, const std::string& action)
{
    {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->shown, id);
    }
    GDBusConnection* bus = state_->service->connection();
    g_dbus_connection_emit_signal(bus, nullptr, kNotificationsPath, kNotificationsInterface,
                                  "ActionInvoked", g_variant_new("(us)", id, action.c_str()),
                                  nullptr);
    // Follows ActionInvoked on the same connection, which keeps their order, so the client hears
    // of the action before the closing.
    g_dbus_connection_emit_signal(bus, nullptr, kNotificationsPath, kNotificationsInterface,
                                  "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
}

} // namespace kavre::test
