/*
 * Carries the desktop's colour scheme into GTK through a chain of asynchronous D-Bus calls, so the
 * caller returns before an answer exists. The proxy's creation leads to on_proxy, which subscribes
 * to changes and then sends one Read. The reply and later signals both go through scheme_of and
 * end in apply. One heap-allocated Follower is the user data of the whole chain; a failed step
 * leaves GTK's setting as it is.
 */
#include "shell/theme_portal.hpp"

#include "app/log.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>

namespace kavre {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

struct Follower {
    gboolean gtk_own = FALSE; // GTK's value before the portal's first answer
    GDBusProxy* proxy = nullptr;
};

void apply(Follower& f, std::uint32_t scheme)
{
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr)
        return;
    // Values other than 1 and 2, say 3, fall back to GTK's own value just as 0 does.
    const gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : f.gtk_own;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The value comes as a variant, sometimes boxed once more (Read of older portals).
bool scheme_of(GVariant* value, std::uint32_t& out)
{
    // The extra reference lets the loop drop each layer alike while the caller keeps its own: a
    // uint32 1 boxed twice takes two rounds. A value of another type returns false and leaves
    // `out` alone.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    const bool ok = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32);
    if (ok)
        out = g_variant_get_uint32(v);
    g_variant_unref(v);
    return ok;
}

void on_signal(GDBusProxy*, const char*, const char* signal, GVariant* params, gpointer data)
{
    if (g_strcmp0(signal, "SettingChanged") != 0 ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The & strings point into `params` and aren't freed; `value` is a new reference, released
    // below.
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    std::uint32_t scheme = 0;
    if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0 &&
        scheme_of(value, scheme))
        apply(*static_cast<Follower*>(data), scheme);
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply == nullptr) {
        log_info("desktop colour scheme not available ({})", error->message);
        g_error_free(error);
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::uint32_t scheme = 0;
    if (scheme_of(value, scheme))
        apply(*static_cast<Follower*>(data), scheme);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer data)
{
    auto* f = static_cast<Follower*>(data);
    GError* error = nullptr;
    f->proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
    if (f->proxy == nullptr) {
        g_error_free(error);
        return;
    }
    // Connected before the Read is sent, so a change made while the reply is under way is still
    // heard.
    g_signal_connect(f->proxy, "g-signal", G_CALLBACK(on_signal), f);
    g_dbus_proxy_call(f->proxy, "Read", g_variant_new("(ss)", kAppearance, kColorScheme),
                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_read, f);
}

} // namespace

void follow_desktop_color_scheme()
{
    // Lives as long as the program: the signal may come at any time.
    auto* f = new Follower;
    // Read before the first apply, which overwrites this same property; later the original value
    // would be lost.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &f->gtk_own, nullptr);
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             kPortalName, kPortalPath, kSettingsInterface, nullptr, on_proxy, f);
}

} // namespace kavre
