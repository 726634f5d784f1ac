#pragma once
// Holding off sleep while recordings run, the Linux way: an inhibitor lock over D-Bus. The
// desktop portal's Inhibit (suspend only) on the session bus where a portal answers, else
// logind's idle inhibitor on the system bus, whose descriptor is kept. The screen may still
// blank and the user may still suspend by hand. Blocks on D-Bus calls: only the keeper thread
// calls it.

#include <memory>
#include <string>

namespace kavre::os {

// An inhibitor that is held while the object lives.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
};

struct InhibitOutcome {
    std::unique_ptr<SleepInhibitor> hold; // empty when neither bus answered
    std::string via;                      // "portal" or "logind"
    std::string failure;                  // why there is no hold
};

// Asks the portal on the session bus, then logind on the system bus (addresses from
// DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS as GIO reads them; private connections,
// so each call sees the current environment). Each call waits at most a few seconds.
[[nodiscard]] InhibitOutcome inhibit_sleep(const std::string& reason);

} // namespace kavre::os
