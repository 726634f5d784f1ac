#pragma once
// One object on the test's session bus under a well-known name, served on a thread of its own:
// the common part of the fake desktop services (the Settings portal, the tray watcher).

#include <gio/gio.h>

#include <chrono>
#include <memory>

namespace kavre::test {

class FakeBusService {
public:
    // Registers the first interface of `xml` at `path`, answered through `vtable` (kept by the
    // caller; its calls come on the service's thread with `data`), and owns `name`. Throws when
    // the name isn't owned within `patience`.
    FakeBusService(const char* name, const char* path, const char* xml,
                   const GDBusInterfaceVTable& vtable, gpointer data,
                   std::chrono::seconds patience);
    // Gives up the name and the object, then ends the thread.
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // The service's bus connection, for signals; null without a session bus.
    [[nodiscard]] GDBusConnection* connection() const;

    struct State;

private:
    void stop();

    std::unique_ptr<State> state_;
};

} // namespace kavre::test
