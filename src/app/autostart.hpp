#pragma once
// Start with the computer on a Linux desktop: the XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/app.kavre.recorder.desktop) that the session starts at log-in.

#include "app/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

inline constexpr std::string_view kAutostartFileName = "app.kavre.recorder.desktop";

// Turns the entry on and off and tells whether it is on.
class AutostartService {
public:
    virtual ~AutostartService() = default;
    // Writes the user's entry that runs `program` with "--hidden", replacing an earlier one.
    [[nodiscard]] virtual Status enable(const std::filesystem::path& program) = 0;
    // Removes the user's entry; when a system entry would still start the program, writes a
    // user entry with Hidden=true over it.
    [[nodiscard]] virtual Status disable() = 0;
    // On when the user's entry, or else a system entry, exists and is not turned off
    // (Hidden=true or X-GNOME-Autostart-enabled=false).
    [[nodiscard]] virtual Result<bool> is_enabled() = 0;
};

// The entry files in the user's and the system's autostart folders. Blocks on the file system.
class XdgAutostart final : public AutostartService {
public:
    // `user_config` is $XDG_CONFIG_HOME; `system_configs` are the folders of $XDG_CONFIG_DIRS.
    XdgAutostart(std::filesystem::path user_config,
                 std::vector<std::filesystem::path> system_configs);
    // From the environment ($XDG_CONFIG_HOME or ~/.config, $XDG_CONFIG_DIRS or /etc/xdg).
    [[nodiscard]] static XdgAutostart from_environment();

    [[nodiscard]] Status enable(const std::filesystem::path& program) override;
    [[nodiscard]] Status disable() override;
    [[nodiscard]] Result<bool> is_enabled() override;

    [[nodiscard]] std::filesystem::path user_entry() const;

private:
    std::filesystem::path user_config_;
    std::vector<std::filesystem::path> system_configs_;
};

// One argument of an Exec line: quoted when it holds a reserved character, with the quoting
// and the string escapes of desktop entries, "%" doubled.
[[nodiscard]] std::string exec_argument(std::string_view arg);
// The whole entry file for `program`.
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& program);
// Whether an entry file's text turns the program off (Hidden=true or
// X-GNOME-Autostart-enabled=false in its [Desktop Entry] group).
[[nodiscard]] bool entry_turns_off(std::string_view text);

} // namespace kavre
