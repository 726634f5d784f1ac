#pragma once
// XDG base and user folders, read from the environment and ~/.config/user-dirs.dirs each call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavre::os {

// $HOME, else the password database's home; nullopt when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
[[nodiscard]] std::optional<std::filesystem::path> xdg_config_home();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> xdg_data_home();
// A user folder of user-dirs.dirs ("VIDEOS" reads XDG_VIDEOS_DIR); nullopt when not configured
// or when it points at the home folder itself (the way to turn one off).
[[nodiscard]] std::optional<std::filesystem::path> xdg_user_dir(std::string_view name);

} // namespace kavre::os
