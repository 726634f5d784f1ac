#pragma once
// The program's command line as the user types it: the switches and the two that only print
// (--version, --help) and start nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The names "--page" takes: the page's views.
inline constexpr std::string_view kPageNames[] = {"home", "watch", "library", "activity",
                                                  "settings"};

// The text to print for the first "--version" or "--help" in `args` (program path first), or
// nullopt when the program should start. The argument after "--record" or "--page" is their
// value, never a switch. Needs no display, session bus or file. Any thread.
[[nodiscard]] std::optional<std::string> command_line_answer(const std::vector<std::string>& args);

} // namespace kavre
