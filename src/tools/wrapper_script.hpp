#pragma once
// The streamlink wrapper: the Python script the program carries as one text constant, writes
// into the tools folder as kavre_streamlink.py, and runs with the tools folder's interpreter.
// Its event lines are read by tools/segment_event.hpp.

#include "app/error.hpp"
#include "app/process.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The script text: ASCII, lines ending in a single line feed.
[[nodiscard]] std::string_view streamlink_wrapper_script();

// tools/kavre_streamlink.py
[[nodiscard]] std::filesystem::path streamlink_wrapper_path(const std::filesystem::path& tools);

// Creates the tools folder and writes the script unless the file already holds exactly its
// text (then nothing is written and its time stamps stay). Blocks: start-up and the installer
// call it before any recording runs.
[[nodiscard]] Status write_streamlink_wrapper(const std::filesystem::path& tools);

// The wrapper's command: the interpreter itself (never a shell, so that the wrapper's parent
// is this process, which is how the wrapper watches it), "-I", the script, then streamlink's
// arguments unchanged. KAVRE_PARENT_PID is set; standard input is a pipe that carries "stop"
// (a closed input also stops the wrapper); standard error is a pipe with the event lines.
// Standard output is null: streamlink logs there when it writes to a file, so callers that
// want it point `out_file` at a log, or set a pipe and read it.
[[nodiscard]] Command streamlink_wrapper_command(const std::filesystem::path& tools,
                                                 std::vector<std::string> streamlink_args);

// The line that asks the wrapper to stop.
inline constexpr std::string_view kWrapperStopLine = "stop\n";

} // namespace kavre
