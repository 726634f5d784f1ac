#pragma once
// Where the program keeps its files: the configuration and data folders and what lies in them.
// Computed afresh on every call from the environment; nothing is created by asking.

#include <filesystem>

namespace kavre {

// KAVRE_CONFIG_DIR when present and valid UTF-8, else $XDG_CONFIG_HOME/kavre (~/.config/kavre),
// else "./kavre".
[[nodiscard]] std::filesystem::path config_dir();
// KAVRE_DATA_DIR when present and valid UTF-8, else $XDG_DATA_HOME/kavre
// (~/.local/share/kavre), else "./kavre".
[[nodiscard]] std::filesystem::path data_dir();
// data_dir()/logs
[[nodiscard]] std::filesystem::path logs_dir();
// config_dir()/settings.json
[[nodiscard]] std::filesystem::path settings_path();
// data_dir()/tools
[[nodiscard]] std::filesystem::path tools_dir();
// True when KAVRE_DATA_DIR or KAVRE_CONFIG_DIR is present, with any value.
[[nodiscard]] bool is_test_copy();
// The XDG videos folder + "Kavre", else ~/Videos/Kavre, else "./Kavre". Not created here.
[[nodiscard]] std::filesystem::path default_save_folder();

// Two folder paths are the same when their components are equal: "/" separates, repeated
// separators, "." components and a trailing separator don't count; letter case counts.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace kavre
