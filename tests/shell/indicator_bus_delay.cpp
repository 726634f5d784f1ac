// Preloaded into the program by one smoke test: the first session-bus request that the tray
// indicator library makes is answered a few seconds late. The library learns that the desktop's
// watcher exists from a second request of its own, so that answer comes first, as it sometimes
// does on a loaded machine, and the indicator misses the watcher.

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

constexpr guint kDelayMs = 3000;

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Late {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};

void arrived(GObject* source, GAsyncResult* result, gpointer late)
{
    auto* l = static_cast<Late*>(late);
    l->source = source;
    l->result = G_ASYNC_RESULT(g_object_ref(result));
    g_timeout_add(
        kDelayMs,
        +[](gpointer late) -> gboolean {
            auto* l = static_cast<Late*>(late);
            l->callback(l->source, l->result, l->data);
            g_object_unref(l->result);
            delete l;
            return G_SOURCE_REMOVE;
        },
        l);
}

bool from_indicator_library(void* return_address)
{
    Dl_info info{};
    return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "appindicator") != nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)
{
    static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
    static bool delayed = false;
    if (!delayed && from_indicator_library(__builtin_return_address(0))) {
        delayed = true;
        real(type, cancellable, arrived, new Late{callback, data});
        return;
    }
    real(type, cancellable, callback, data);
}
