/*
 * Answers portal calls from one shared State. The constructor stores the first scheme and then
 * starts the bus service, which hands on_portal_call a pointer to that State. Each accepted Read
 * loads the current scheme, while change() stores a new one and then broadcasts it from the
 * caller's thread.
 */
#include "fake_portal.hpp"

#include "fake_bus_service.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

namespace kavre::test {

struct FakeSettingsPortal::State {
    // Atomic because change() writes it on the caller's thread while on_portal_call may be reading
    // it on the service's.
    std::atomic<std::uint32_t> scheme{0};
    std::optional<FakeBusService> service; // last: its thread ends before the rest goes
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

void on_portal_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* state = static_cast<FakeSettingsPortal::State*>(data);
    const char* ns = nullptr;
    const char* key = nullptr;
    // "&s" borrows the strings from parameters, so they are not freed here and must not outlive
    // it.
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

FakeSettingsPortal::FakeSettingsPortal(std::uint32_t scheme) : state_(std::make_shared<State>())
{
    static const GDBusInterfaceVTable vtable = {on_portal_call, nullptr, nullptr, {}};
    // Set before the service exists, so even the earliest Read gets the requested scheme rather
    // than 0.
    state_->scheme = scheme;
    state_->service.emplace("org.freedesktop.portal.Desktop", kPath, kXml, vtable, state_.get(),
                            std::chrono::seconds(10));
}

FakeSettingsPortal::~FakeSettingsPortal() = default;

void FakeSettingsPortal::change(std::uint32_t scheme)
{
    // Stored before the signal goes out, so a client that answers the signal with a Read gets the
    // new value.
    state_->scheme = scheme;
    // The null destination broadcasts to every subscriber. The "v" boxes the number once here:
    // scheme 1 travels as <uint32 1>, against <<uint32 1>> from Read.
    g_dbus_connection_emit_signal(state_->service->connection(), nullptr, kPath, kInterface,
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
}

} // namespace kavre::test
