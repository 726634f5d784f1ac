#pragma once
// Start with the computer: the program path the session starts, the state read back from the
// autostart entry, and the command that turns it on and off.

#include "app/autostart.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"

#include <filesystem>
#include <string_view>

namespace kavre {

inline constexpr std::string_view kTestCopyStartupRefusal =
    "this is a test copy of Kavre (it has its own data folder), so it leaves the real start-up "
    "setting alone";

// The file to start at log-in: $APPIMAGE when it is set to an absolute path (the running file
// is then a temporary mount), else the running program (/proc/self/exe).
[[nodiscard]] Result<std::filesystem::path> program_path_for_startup();

// Whether the entry is on; every failure counts as off. Blocks.
[[nodiscard]] bool start_with_computer_enabled(AutostartService& service);

// set_start_with_computer: turns the entry on or off, then saves the state read back into the
// start_with_computer setting and logs "start with computer: {}". A test copy refuses with
// "Couldn't change that: " and kTestCopyStartupRefusal; an entry failure with "Couldn't change
// that: " and its whole chain. Blocks.
[[nodiscard]] Result<Settings> set_start_with_computer(SettingsStore& settings,
                                                       AutostartService& service, bool on,
                                                       bool test_copy);

} // namespace kavre
