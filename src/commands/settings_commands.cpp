#include "commands/settings_commands.hpp"

#include "app/log.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"

#include <array>
#include <mutex>

namespace kavre {

namespace {

constexpr std::array<json::Field, 9> kPatchFields{{
    {"theme"},
    {"save_chat_default"},
    {"close_to_tray"},
    {"notifications"},
    {"clips_to_h264"},
    {"default_quality"},
    {"naming_pattern"},
    {"auto_delete"},
    {"seen_whats_new"},
}};

constexpr std::size_t kMaxScreenMessageChars = 2000;

std::optional<bool> optional_boolean(json::Reader& r)
{
    if (r.null())
        return std::nullopt;
    return r.boolean();
}

struct PickState {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
    Signal done;
};

}  // namespace

SettingsPatch read_settings_patch(json::Reader& r)
{
    SettingsPatch p;
    r.record(kPatchFields, std::nullopt, [&](std::size_t i) {
        switch (i) {
        case 0:
            p.theme = r.optional_string();
            break;
        case 1:
            p.save_chat_default = optional_boolean(r);
            break;
        case 2:
            p.close_to_tray = optional_boolean(r);
            break;
        case 3:
            p.notifications = optional_boolean(r);
            break;
        case 4:
            p.clips_to_h264 = optional_boolean(r);
            break;
        case 5:
            p.default_quality = r.optional_string();
            break;
        case 6:
            p.naming_pattern = r.optional_string();
            break;
        case 7:
            if (!r.null())
                p.auto_delete = read_auto_delete(r);
            break;
        case 8:
            p.seen_whats_new = r.optional_string();
            break;
        }
    });
    return p;
}

Result<Settings> update_settings(SettingsStore& store, const SettingsPatch& patch,
                                 const std::function<void()>& start_auto_delete_pass)
{
    auto saved = store.update([&patch](Settings& s) -> Status {
        if (patch.theme)
            s.theme = *patch.theme;
        if (patch.save_chat_default)
            s.save_chat_default = *patch.save_chat_default;
        if (patch.clips_to_h264)
            s.clips_to_h264 = *patch.clips_to_h264;
        if (patch.close_to_tray)
            s.close_to_tray = *patch.close_to_tray;
        if (patch.notifications)
            s.notifications = *patch.notifications;
        if (patch.default_quality)
            s.default_quality = *patch.default_quality;
        if (patch.seen_whats_new)
            s.seen_whats_new = *patch.seen_whats_new;
        if (patch.naming_pattern) {
            if (is_unicode_blank(*patch.naming_pattern))
                return box_text_error("The file name pattern can't be empty");
            s.naming_pattern = *patch.naming_pattern;
        }
        if (patch.auto_delete)
            s.auto_delete = *patch.auto_delete;
        return {};
    });
    if (saved && patch.auto_delete && saved->auto_delete.enabled && start_auto_delete_pass)
        start_auto_delete_pass();
    return saved;
}

void frontend_log(std::string_view level, std::string_view message)
{
    std::string line = "screen: ";
    line += first_chars(message, kMaxScreenMessageChars);
    app_log(level == "error" ? LogLevel::Error : LogLevel::Info, line);
}

Task<std::optional<std::string>>
pick_folder(ShellPort& shell, std::function<void(const std::filesystem::path&)> on_picked)
{
    auto state = std::make_shared<PickState>();
    shell.pick_folder(std::string(kPickFolderTitle),
                      [state](std::optional<std::filesystem::path> folder) {
                          {
                              std::lock_guard lock(state->mutex);
                              state->folder = std::move(folder);
                          }
                          state->done.set();
                      });
    co_await state->done.wait();
    std::lock_guard lock(state->mutex);
    if (!state->folder)
        co_return std::nullopt;
    if (on_picked)
        on_picked(*state->folder);
    co_return utf8_lossy(state->folder->native());
}

}  // namespace kavre
