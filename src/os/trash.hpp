#pragma once
// The freedesktop Trash through GIO: the one way the program removes a user's files.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kavre::os {

// Moves each path, in order, to the Trash of its volume (g_file_trash on the local file
// system: the home Trash under $XDG_DATA_HOME, or the volume's own .Trash folders). Nothing is
// ever deleted instead: a path that can't be trashed stops the run. Gives nullopt when every
// path moved, else a text naming the path that failed, GIO's reason and code, and how many
// later paths were left where they are; paths moved before it stay in the Trash.
// Blocks: call from the blocking pool. Any thread.
[[nodiscard]] std::optional<std::string>
move_to_trash(std::span<const std::filesystem::path> paths);

} // namespace kavre::os
