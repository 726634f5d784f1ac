#include "fake_portal.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kavre::test {

struct FakeSettingsPortal::State {
    std::atomic<std::uint32_t> scheme{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    std::thread thread;

    void run();
};

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* state = static_cast<FakeSettingsPortal::State*>(data);
    const char* ns = nullptr;
    const char* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (std::string_view(method) != "Read" ||
        std::string_view(ns) != "org.freedesktop.appearance" ||
        std::string_view(key) != "color-scheme") {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    // Read answers the value boxed twice, as the portal does.
    GVariant* value = g_variant_new_variant(g_variant_new_uint32(state->scheme.load()));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

} // namespace

void FakeSettingsPortal::State::run()
{
    g_main_context_push_thread_default(context);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    const guint object = bus == nullptr
                             ? 0
                             : g_dbus_connection_register_object(bus, kPath, info->interfaces[0],
                                                                 &vtable, this, nullptr, nullptr);
    const guint name = bus == nullptr
                           ? 0
                           : g_bus_own_name_on_connection(
                                 bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 +[](GDBusConnection*, const char*, gpointer data) {
                                     auto* state = static_cast<State*>(data);
                                     std::lock_guard lock(state->mutex);
                                     state->ready = true;
                                     state->changed.notify_all();
                                 },
                                 nullptr, this, nullptr);
    g_main_loop_run(loop);
    if (name != 0)
        g_bus_unown_name(name);
    if (object != 0)
        g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

FakeSettingsPortal::FakeSettingsPortal(std::uint32_t scheme) : state_(std::make_shared<State>())
{
    state_->scheme = scheme;
    state_->thread = std::thread([state = state_.get()] { state->run(); });
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, std::chrono::seconds(10), [this] { return state_->ready; }))
        throw std::runtime_error("the fake portal didn't get its bus name");
}

FakeSettingsPortal::~FakeSettingsPortal()
{
    g_main_context_invoke(
        state_->context,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

void FakeSettingsPortal::change(std::uint32_t scheme)
{
    state_->scheme = scheme;
    g_dbus_connection_emit_signal(state_->bus, nullptr, kPath, kInterface, "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
}

} // namespace kavre::test
