/*
 * Runs one D-Bus object on a thread with a GLib main context of its own, so a test can block while
 * the service goes on answering. The constructor stores its arguments in State, starts the thread
 * and waits until the name callback reports ownership. stop() posts a quit to the loop, joins the
 * thread and then releases the loop and context, which the thread uses to its end.
 */
#include "fake_bus_service.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavre::test {

struct FakeBusService::State {
    const char* name = nullptr;
    const char* path = nullptr;
    const char* xml = nullptr;
    const GDBusInterfaceVTable* vtable = nullptr;
    gpointer data = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr; // set before the thread's loop runs
    std::thread thread;

    void run();
};

void FakeBusService::State::run()
{
    // Pushed before anything is registered: GDBus delivers the method calls and the name callback
    // to the context that is the thread's default at registration, here the one this loop runs.
    g_main_context_push_thread_default(context);
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Without a bus both ids stay 0 and the loop still runs, so ready is never set and the
    // constructor waits out its patience before it throws.
    const guint object = bus == nullptr
                             ? 0
                             : g_dbus_connection_register_object(bus, path, info->interfaces[0],
                                                                 vtable, data, nullptr, nullptr);
    const guint owned = bus == nullptr ? 0
                                       : g_bus_own_name_on_connection(
                                             bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
                                             +[](GDBusConnection*, const char*, gpointer self) {
                                                 auto* state = static_cast<State*>(self);
                                                 std::lock_guard lock(state->mutex);
                                                 state->ready = true;
                                                 state->changed.notify_all();
                                             },
                                             nullptr, this, nullptr);
    g_main_loop_run(loop);
    if (owned != 0)
        g_bus_unown_name(owned);
    if (object != 0)
        g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    // Let the unowning reach the bus before the thread's context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

FakeBusService::FakeBusService(const char* name, const char* path, const char* xml,
                               const GDBusInterfaceVTable& vtable, gpointer data,
                               std::chrono::seconds patience)
    : state_(std::make_unique<State>())
{
    state_->name = name;
    state_->path = path;
    state_->xml = xml;
    state_->vtable = &vtable;
    state_->data = data;
    state_->thread = std::thread([state = state_.get()] { state->run(); });
    bool ready = false;
    {
        std::unique_lock lock(state_->mutex);
        ready = state_->changed.wait_for(lock, patience, [this] { return state_->ready; });
    }
    if (!ready) {
        // A throwing constructor runs no destructor, so the thread has to be joined here;
        // destroying a joinable std::thread would end the program.
        stop();
        throw std::runtime_error(std::string("the fake service didn't get its bus name ") + name);
    }
}

FakeBusService::~FakeBusService()
{
    stop();
}

GDBusConnection* FakeBusService::connection() const
{
    return state_->bus;
}

void FakeBusService::stop()
{
    // Quits from inside the loop's own thread: the posted call waits in the context even if the
    // loop isn't running yet, whereas a direct g_main_loop_quit before g_main_loop_run would be
    // lost.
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

} // namespace kavre::test
