#pragma once
// The streamlink step's fixed parts: the pinned requirements text carried in the program (from
// data/streamlink-requirements.txt), pip's command line and the line of pip's error output that
// a failure message quotes. Plain functions without I/O.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The pinned requirements text: five comment lines, an empty line, then one "name==version"
// entry per package in alphabetical order, each followed by its "--hash=sha256:" lines when the
// pins carry hashes. UTF-8, line feeds only.
[[nodiscard]] std::string_view pinned_streamlink_requirements();

// True when the text holds at least one "--hash=" line: pip then gets "--require-hashes".
[[nodiscard]] bool requirements_have_hashes(std::string_view requirements);

// pip's arguments after the interpreter: "-I", "-m", "pip", "install", "--upgrade",
// "--disable-pip-version-check", "--no-warn-script-location", "--no-input",
// "--only-binary=:all:" (no package's setup code ever runs), then for an update "streamlink",
// otherwise "--require-hashes" (when `with_hashes`), "-r" and the requirements file.
[[nodiscard]] std::vector<std::string> pip_install_args(bool update, bool with_hashes,
                                                        const std::filesystem::path& requirements);

// The last line of pip's error output (a final line feed ends that line and starts none; the
// line loses a carriage return before it); "unknown error" for empty output.
[[nodiscard]] std::string pip_failure_line(std::string_view error_output);

} // namespace kavre
