#pragma once
// The program's context as every layer above the app floor sees it: the tools folder, the
// running settings and the desktop port. Set up once at start-up; the recorder, the watcher,
// the cuts and the commands each hold a copy.

#include "app/desktop.hpp"
#include "app/settings.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kavre {

// Copies share the settings store and the desktop. Any thread.
class AppContext {
public:
    // `desktop` outlives every copy.
    AppContext(std::filesystem::path tools_dir, std::shared_ptr<SettingsStore> settings,
               Desktop& desktop);

    [[nodiscard]] const std::filesystem::path& tools_dir() const { return tools_dir_; }
    [[nodiscard]] SettingsStore& settings() const { return *settings_; }
    [[nodiscard]] const std::shared_ptr<SettingsStore>& settings_store() const { return settings_; }
    // A full copy of the running settings; the settings lock is held only for the copy.
    [[nodiscard]] Settings settings_snapshot() const { return settings_->snapshot(); }
    [[nodiscard]] Desktop& desktop() const { return *desktop_; }

    // Who is told, by the recording's name, of each finish that failed while the main window
    // was hidden: what stands for the window then (the background notice) says so. The core
    // sets it once its lifecycle exists, for every copy; empty: nobody is told.
    void set_failed_out_of_view(std::function<void(std::string name)> listener) const;
    void tell_failed_out_of_view(std::string name) const;

private:
    struct Listeners;
    std::filesystem::path tools_dir_;
    std::shared_ptr<SettingsStore> settings_;
    Desktop* desktop_;
    std::shared_ptr<Listeners> listeners_;
};

} // namespace kavre
