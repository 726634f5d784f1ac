#pragma once
// The settings commands of the page: update_settings with its patch, frontend_log, and the
// folder chooser of pick_folder.

#include "app/async.hpp"
#include "app/json_reader.hpp"
#include "app/settings.hpp"
#include "app/shell_port.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The optional fields that update_settings changes; absent or null leaves a setting alone.
struct SettingsPatch {
    std::optional<std::string> theme;
    std::optional<bool> save_chat_default;
    std::optional<bool> close_to_tray;
    std::optional<bool> notifications;
    std::optional<bool> clips_to_h264;
    std::optional<std::string> default_quality;
    std::optional<std::string> naming_pattern;
    // Replaces the whole record: the members it leaves out take their defaults.
    std::optional<AutoDelete> auto_delete;
    std::optional<std::string> seen_whats_new;
    // Replaces the whole record, as auto_delete does; an unknown side or size is refused.
    std::optional<ChatSubtitlesSetting> chat_subtitles;
    std::optional<std::uint32_t> last_minutes;
    std::optional<bool> fill_from_archive;
};

// Reads a patch object; other members are ignored, a repeated member or a wrong type is a
// fault.
[[nodiscard]] SettingsPatch read_settings_patch(json::Reader& r);
// Reads an AutoDelete object: enabled false when absent, max_age_days a whole u32 or null,
// max_total_gb any number or null.
[[nodiscard]] AutoDelete read_auto_delete(json::Reader& r);

// Applies the patch to a copy of the running settings and saves it. A blank naming pattern
// refuses with "The file name pattern can't be empty" and nothing changes. When the patch
// carried auto_delete and the saved rules are enabled, `start_auto_delete_pass` is called.
// Blocks on the file write.
[[nodiscard]] Result<Settings> update_settings(SettingsStore& store, const SettingsPatch& patch,
                                               const std::function<void()>& start_auto_delete_pass);

// Writes "screen: {message}" (cut to its first 2000 characters) at error when `level` is
// exactly "error", else at info.
void frontend_log(std::string_view level, std::string_view message);

inline constexpr std::string_view kPickFolderTitle = "Where should recordings go?";

// Shows the folder chooser and waits for it without blocking a thread: the chosen folder as
// text (invalid UTF-8 replaced), or nullopt when the user cancelled. `on_picked` gets the
// chosen folder as it is. `shell` outlives every task.
[[nodiscard]] Task<std::optional<std::string>>
pick_folder(ShellPort& shell, std::function<void(const std::filesystem::path&)> on_picked = {});

} // namespace kavre
