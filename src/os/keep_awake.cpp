/*
 * Asks for a sleep lock over D-Bus and wraps what keeps it in force in an object whose destructor
 * gives it up. The two routes are tried in turn, each over a fresh connection, and a route that
 * fails returns null and leaves its reason in a string. The portal route keeps its connection for
 * the life of the hold, while the logind route keeps just a descriptor and drops the connection on
 * return.
 */
#include "os/keep_awake.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace kavre::os {

namespace {

constexpr int kCallTimeoutMs = 5000;
// The portal's flag for "suspend": the system stays up, the screen may still blank.
constexpr guint32 kPortalInhibitSuspend = 4;

// Closing comes first because dropping a reference doesn't disconnect while something else still
// holds one.
struct ConnectionUnref {
    void operator()(GDBusConnection* c) const
    {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;

// Takes ownership of the error: its text is copied before it is freed, and the caller's own
// pointer must not be used afterwards. A null error gives the fallback text.
std::string take_message(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// A private connection to a bus, so that a changed address in the environment is used and
// closing it ends what was held through it.
Connection connect(GBusType bus, std::string& failure)
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
    if (!address) {
        failure = take_message(error);
        return {};
    }
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!c) {
        failure = take_message(error);
        return {};
    }
    // With exit-on-close on, GIO would end the whole process when the bus drops this connection.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return Connection(c);
}

// The portal's request stays in force until it is closed or the connection ends.
class PortalHold final : public SleepInhibitor {
public:
    PortalHold(Connection c, std::string handle)
        : connection_(std::move(c)), handle_(std::move(handle))
    {
    }
    // The body runs before the members are destroyed, so the connection is still open for this
    // call. Its failure is ignored, since the connection closes right after and that ends the
    // request too.
    ~PortalHold() override
    {
        GVariant* r = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.portal.Desktop", handle_.c_str(),
            "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, nullptr);
        if (r)
            g_variant_unref(r);
    }

private:
    Connection connection_;
    std::string handle_;
};

// logind's lock lasts while its descriptor is open.
class LogindHold final : public SleepInhibitor {
public:
    explicit LogindHold(int fd) : fd_(fd) {}
    ~LogindHold() override { ::close(fd_); }

private:
    int fd_;
};

std::unique_ptr<SleepInhibitor> via_portal(const std::string& reason, std::string& failure)
{
    Connection c = connect(G_BUS_TYPE_SESSION, failure);
    if (!c)
        return nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
    GError* error = nullptr;
    // The call consumes the floating parameter tuple, and building that tuple clears the options
    // builder, so neither is freed here, even on failure.
    GVariant* reply = g_dbus_connection_call_sync(
        c.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Inhibit", "Inhibit",
        g_variant_new("(sua{sv})", "", kPortalInhibitSuspend, &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
        failure = take_message(error);
        return nullptr;
    }
    // The & form borrows the path from the reply, so it is copied before the reply is released.
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    std::string path = handle;
    g_variant_unref(reply);
    return std::make_unique<PortalHold>(std::move(c), std::move(path));
}

std::unique_ptr<SleepInhibitor> via_logind(const std::string& reason, std::string& failure)
{
    Connection c = connect(G_BUS_TYPE_SYSTEM, failure);
    if (!c)
        return nullptr;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        c.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", "Kavre", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
        failure = take_message(error);
        return nullptr;
    }
    // The reply carries an index into the descriptor list, not a descriptor: 0 means the list's
    // first entry. The getter duplicates that entry, so the result outlives the list and must be
    // closed by whoever ends up holding it.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds)
        g_object_unref(fds);
    if (fd < 0) {
        failure = error ? take_message(error) : "logind sent no descriptor";
        return nullptr;
    }
    // The lock is the descriptor; the connection can go.
    return std::make_unique<LogindHold>(fd);
}

} // namespace

InhibitOutcome inhibit_sleep(const std::string& reason)
{
    InhibitOutcome out;
    std::string portal_failure;
    if ((out.hold = via_portal(reason, portal_failure))) {
        out.via = "portal";
        return out;
    }
    std::string logind_failure;
    // The portal's failure is dropped if logind grants the lock; the two reasons are joined only
    // when both routes fail.
    if ((out.hold = via_logind(reason, logind_failure))) {
        out.via = "logind";
        return out;
    }
    out.failure = fmt::format("portal: {}; logind: {}", portal_failure, logind_failure);
    return out;
}

} // namespace kavre::os
