/*
 * Connects the page's settings calls to the settings store, the start-with-computer switch and the
 * shell's folder chooser. A settings change is first read into a patch of optional fields, then
 * checked and applied inside the store's update function, and the saved settings go back as the
 * answer. Saving and choosing a folder run as tasks, since one blocks on a file and the other
 * waits for the user; the start-with-computer switch runs at once on the command executor. A
 * chosen folder is also added to the shared set of picked folders.
 */
#include "commands/settings_commands.hpp"

#include "app/folders.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/start_with_computer.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"
#include "commands/command_args.hpp"
#include "commands/page_commands.hpp"

#include <array>
#include <mutex>

namespace kavre {

namespace {

// The position of a name here is the case number in read_settings_patch: "auto_delete" is at index
// 7 and is read by case 7. Both must change together.
constexpr std::array<json::Field, 12> kPatchFields{{
    {"theme"},
    {"save_chat_default"},
    {"close_to_tray"},
    {"notifications"},
    {"clips_to_h264"},
    {"default_quality"},
    {"naming_pattern"},
    {"auto_delete"},
    {"seen_whats_new"},
    {"chat_subtitles"},
    {"last_minutes"},
    {"fill_from_archive"},
}};

constexpr std::size_t kMaxScreenMessageChars = 2000;

std::optional<bool> optional_boolean(json::Reader& r)
{
    if (r.null())
        return std::nullopt;
    return r.boolean();
}

// Shared by the waiting coroutine and the shell's callback, and kept alive by whichever ends last.
// The mutex guards folder; done tells the coroutine that folder has its final value.
struct PickState {
    std::mutex mutex;
    std::optional<std::filesystem::path> folder;
    Signal done;
};

} // namespace

SettingsPatch read_settings_patch(json::Reader& r)
{
    SettingsPatch p;
    // The function runs for members that are present, so an absent one leaves its field nullopt,
    // just as an explicit null does.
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
        case 9:
            if (!r.null())
                p.chat_subtitles = read_chat_subtitles_setting(r);
            break;
        case 10:
            // The bound makes the cast below lossless. The range that makes sense for the setting
            // is checked later, in update_settings.
            if (auto minutes = r.optional_uint(UINT32_MAX, "u32"))
                p.last_minutes = static_cast<std::uint32_t>(*minutes);
            break;
        case 11:
            p.fill_from_archive = optional_boolean(r);
            break;
        }
    });
    return p;
}

Result<Settings> update_settings(SettingsStore& store, const SettingsPatch& patch,
                                 const std::function<void()>& start_auto_delete_pass)
{
    // Fields are assigned one by one, and a later check can still refuse: with a new theme and a
    // blank naming pattern, s.theme is already changed when the error is returned. The store must
    // therefore drop the edited settings on an error.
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
        if (patch.chat_subtitles) {
            // The record is checked as a whole before it is assigned, so a good side with an
            // unknown size changes neither.
            const auto& subs = *patch.chat_subtitles;
            if (subs.side != "left" && subs.side != "right")
                return box_text_error("The chat subtitles' side must be left or right");
            if (subs.size != "small" && subs.size != "medium" && subs.size != "large")
                return box_text_error("The chat subtitles' size must be small, medium or large");
            s.chat_subtitles = subs;
        }
        if (patch.last_minutes) {
            // Both ends are allowed. The message spells the range out, so it has to change along
            // with the two constants.
            if (*patch.last_minutes < kLastMinutesMin || *patch.last_minutes > kLastMinutesMax)
                return box_text_error("Pick from 1 to 60 minutes to save");
            s.last_minutes = *patch.last_minutes;
        }
        if (patch.fill_from_archive)
            s.fill_from_archive = *patch.fill_from_archive;
        return {};
    });
    // The enabled flag is taken from the saved settings. Sending unchanged rules again still
    // starts a pass, while a patch without auto_delete starts none, even when the rules are
    // enabled.
    if (saved && patch.auto_delete && saved->auto_delete.enabled && start_auto_delete_pass)
        start_auto_delete_pass();
    return saved;
}

void frontend_log(std::string_view level, std::string_view message)
{
    std::string line = "screen: ";
    // The limit applies to the message alone: one of 2,500 characters gives a line of 2,008, the
    // prefix being 8.
    line += first_chars(message, kMaxScreenMessageChars);
    app_log(level == "error" ? LogLevel::Error : LogLevel::Info, line);
}

Task<std::optional<std::string>>
pick_folder(ShellPort& shell, std::function<void(const std::filesystem::path&)> on_picked)
{
    // On the heap and captured by value, because the callback may run on another thread and
    // mustn't depend on the coroutine frame.
    auto state = std::make_shared<PickState>();
    shell.pick_folder(std::string(kPickFolderTitle),
                      [state](std::optional<std::filesystem::path> folder) {
                          {
                              std::lock_guard lock(state->mutex);
                              state->folder = std::move(folder);
                          }
                          // Set after the lock is released, so the woken coroutine doesn't run
                          // into a mutex still held here.
                          state->done.set();
                      });
    co_await state->done.wait();
    std::lock_guard lock(state->mutex);
    if (!state->folder)
        co_return std::nullopt;
    // Called with the exact path before the conversion below, which can lose bytes: a name that
    // isn't valid UTF-8 can't be found again from the returned text.
    if (on_picked)
        on_picked(*state->folder);
    co_return utf8_lossy(state->folder->native());
}

namespace {

// Takes the result by const reference, so the error is cloned instead of moved out.
Answer saved_settings_answer(const Result<Settings>& saved)
{
    if (!saved)
        return saved.error().clone();
    return serialize_settings(*saved);
}

Task<Answer> run_update_settings(std::shared_ptr<SettingsStore> settings,
                                 std::function<void()> start_auto_delete_pass, CallArgs args)
{
    auto patch = args.required<SettingsPatch>("patch", read_settings_patch);
    if (!patch)
        co_return std::move(patch).error();
    // The function is a named local: GCC 12 destroys a temporary of a co_await expression twice.
    auto save = [settings, start = std::move(start_auto_delete_pass),
                 p = std::move(patch).value()]() { return update_settings(*settings, p, start); };
    // The save writes a file, so it goes through blocking() and the coroutine waits without
    // holding its thread. The closure owns the patch and a share of the store.
    Result<Settings> saved = co_await blocking(std::move(save));
    co_return saved_settings_answer(saved);
}

Task<Answer> run_pick_folder(ShellPort* shell, std::shared_ptr<PickedFolders> picked)
{
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    std::function<void(const std::filesystem::path&)> remember =
        [picked](const std::filesystem::path& p) { picked->add(p); };
    auto pick = pick_folder(*shell, std::move(remember));
    auto folder = co_await std::move(pick);
    // Cancelling isn't a failure: the page gets null, and nothing is added to the picked folders.
    if (!folder)
        co_return null_answer();
    co_return quoted_answer(*folder);
}

} // namespace

void register_settings_commands(Router& router, const CommandDeps& deps)
{
    // The lambda itself is no coroutine. It passes its captures on as by-value parameters, so the
    // coroutine frame owns them and doesn't refer back to the lambda.
    router.add_task("update_settings",
                    [settings = deps.app.settings_store(), start = deps.start_auto_delete_pass](
                        CallArgs a) { return run_update_settings(settings, start, std::move(a)); });
    router.add("set_start_with_computer",
               [app = deps.app, autostart = deps.autostart](const CallArgs& a) -> Answer {
                   auto on = a.boolean("on");
                   if (!on)
                       return std::move(on).error();
                   return saved_settings_answer(
                       set_start_with_computer(app.settings(), *autostart, *on, is_test_copy()));
               });
    router.add_task("pick_folder", [shell = deps.shell, picked = deps.picked](CallArgs) {
        return run_pick_folder(shell, picked);
    });
}

} // namespace kavre
