#pragma once
// The user's preferences: the Settings record, settings.json, its repair rules, and the store
// that holds the running record and serialises every change to it.

#include "app/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

struct AutoDelete {
    bool enabled = false;
    std::optional<std::uint32_t> max_age_days;
    std::optional<double> max_total_gb; // units of 10^9 bytes

    bool operator==(const AutoDelete&) const = default;
};

// The chat shown as a subtitle file beside every video with chat ("<base>.ass"): on or off, the
// side of the picture its column stands at and the size of its text. Written to the file and the
// page only when it differs from these defaults.
struct ChatSubtitlesSetting {
    bool enabled = true;
    std::string side = "right";  // "right" or "left"
    std::string size = "medium"; // "small", "medium" or "large"

    bool operator==(const ChatSubtitlesSetting&) const = default;
};
inline constexpr std::uint32_t kLastMinutesDefault = 5;
inline constexpr std::uint32_t kLastMinutesMin = 1;
inline constexpr std::uint32_t kLastMinutesMax = 60;

// Fields in file order.
struct Settings {
    std::uint32_t version = 1;
    std::filesystem::path save_folder;
    std::string naming_pattern;
    std::string default_quality;
    bool save_chat_default = false;
    bool clips_to_h264 = false;
    std::uint64_t offline_grace_secs = 180;
    std::uint64_t network_grace_secs = 900;
    bool close_to_tray = true;
    std::uint64_t poll_interval_secs = 30;
    bool notifications = true;
    std::string theme;
    std::vector<std::filesystem::path> library_folders;
    AutoDelete auto_delete;
    bool start_with_computer = false;
    std::optional<std::string> seen_whats_new;
    ChatSubtitlesSetting chat_subtitles;
    // The minutes "Save the last N minutes" keeps (kLastMinutesMin to kLastMinutesMax); written
    // to the file and the page's form only when it isn't kLastMinutesDefault.
    std::uint32_t last_minutes = kLastMinutesDefault;
    // Fill a finished recording's late start and outages from the site's archive. Written only
    // when turned off.
    bool fill_from_archive = true;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kDefaultNamingPattern = "{channel} - {date} {time} - {title}";

[[nodiscard]] Settings settings_default();
// The repair rules every loaded or saved record goes through. Relative folders are dropped: a
// relative save folder becomes the default, relative library folders go.
[[nodiscard]] Settings normalize_settings(Settings s);

namespace json {
class Reader;
}

// Reads the auto_delete rules (object or array form; absent members take their defaults).
[[nodiscard]] AutoDelete read_auto_delete(json::Reader& r);
// Reads the chat_subtitles object; absent members take their defaults, unknown sides and sizes
// are kept for normalize_settings to repair.
[[nodiscard]] ChatSubtitlesSetting read_chat_subtitles_setting(json::Reader& r);

// Reads settings.json strictly: absent keys take their defaults (unrepaired); any fault gives
// the reader's description with line and column.
[[nodiscard]] Result<Settings> parse_settings(std::string_view text);
// The file's pretty form, or a failure for a folder path that is not valid UTF-8.
[[nodiscard]] Result<std::string> settings_file_text(const Settings& s);
// The compact form: the page's view of the record in answers and the state, with
// "save_folder_warning" (shared_folder_warning, null when there is none) beside it. Blocks on
// one stat of the save folder.
[[nodiscard]] Result<std::string> serialize_settings(const Settings& s);

// Loads the file at start-up. Never fails: a missing file gives the defaults silently; a file
// that can't be read or parsed is logged, moved aside as "settings.json.broken" and gives the
// defaults, so the user's values are never overwritten by the next save. Blocks.
[[nodiscard]] Settings load_settings(const std::filesystem::path& path);

// The running record of the process and its file. Readers copy it out; changes are
// read-modify-write steps run one at a time, each saved to the file before it is installed.
// Any thread; save and update block on the file write, so call them off the event loop.
class SettingsStore {
public:
    SettingsStore(Settings initial, std::filesystem::path file);

    // The whole record, copied under the lock.
    [[nodiscard]] Settings snapshot() const;

    // Applies `change` to the current record, repairs, saves and installs it; answers the
    // record now running, the change's own failure, or "Couldn't save settings: ..." (the
    // running record then stays as it was).
    [[nodiscard]] Result<Settings> update(const std::function<Status(Settings&)>& change);
    // Saves a whole record built by the caller (save_settings).
    [[nodiscard]] Result<Settings> save(Settings s);
    // Replaces the running record without saving (setup's start-with-the-computer state).
    void replace_in_memory(Settings s);

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }

private:
    [[nodiscard]] Result<Settings> save_locked(Settings s);

    std::filesystem::path file_;
    mutable std::mutex value_mutex_; // guards value_; held only for copies
    std::mutex change_mutex_;        // serialises changes; held across the file write
    Settings value_;
};

} // namespace kavre
