/*
 * Turns the settings record into JSON and back, repairs values outside their rules, and keeps the
 * running record in step with its file. Loading reads the file, parses it over a record of
 * defaults and then normalizes the result; parsing alone repairs nothing. Saving normalizes first,
 * builds the text, replaces the file and only then installs the record in memory. The store uses
 * two mutexes, with change_mutex_ taken before value_mutex_, so changes queue behind each other
 * while readers wait just for a copy.
 */
#include "app/settings.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/unicode.hpp"
#include "app/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The values are positions in kSettingsFields, so both must keep the same order: kTheme is 11 and
// "theme" is the twelfth entry. A new setting needs an entry in each, a case in
// read_settings_field and a line in write_settings.
enum SettingsField : std::size_t {
    kVersion,
    kSaveFolder,
    kNamingPattern,
    kDefaultQuality,
    kSaveChatDefault,
    kClipsToH264,
    kOfflineGrace,
    kNetworkGrace,
    kCloseToTray,
    kPollInterval,
    kNotifications,
    kTheme,
    kLibraryFolders,
    kAutoDelete,
    kStartWithComputer,
    kSeenWhatsNew,
    kChatSubtitles,
    kLastMinutes,
    kFillFromArchive,
};

constexpr std::array<json::Field, 19> kSettingsFields{{
    {"version"},           {"save_folder"},        {"naming_pattern"},      {"default_quality"},
    {"save_chat_default"}, {"clips_to_h264"},      {"offline_grace_secs"},  {"network_grace_secs"},
    {"close_to_tray"},     {"poll_interval_secs"}, {"notifications"},       {"theme"},
    {"library_folders"},   {"auto_delete"},        {"start_with_computer"}, {"seen_whats_new"},
    {"chat_subtitles"},    {"last_minutes"},       {"fill_from_archive"},
}};

// The order is fixed by the bare case numbers 0 to 2 in read_auto_delete.
constexpr std::array<json::Field, 3> kAutoDeleteFields{{
    {"enabled"},
    {"max_age_days"},
    {"max_total_gb"},
}};

// Stores one value in the member that table position i stands for. Numbers and names are taken as
// read; ranges and allowed words are left to normalize_settings.
void read_settings_field(json::Reader& r, Settings& s, std::size_t i)
{
    switch (i) {
    case kVersion:
        s.version = r.uint32();
        break;
    case kSaveFolder:
        s.save_folder = r.string();
        break;
    case kNamingPattern:
        s.naming_pattern = r.string();
        break;
    case kDefaultQuality:
        s.default_quality = r.string();
        break;
    case kSaveChatDefault:
        s.save_chat_default = r.boolean();
        break;
    case kClipsToH264:
        s.clips_to_h264 = r.boolean();
        break;
    case kOfflineGrace:
        s.offline_grace_secs = r.uint();
        break;
    case kNetworkGrace:
        s.network_grace_secs = r.uint();
        break;
    case kCloseToTray:
        s.close_to_tray = r.boolean();
        break;
    case kPollInterval:
        s.poll_interval_secs = r.uint();
        break;
    case kNotifications:
        s.notifications = r.boolean();
        break;
    case kTheme:
        s.theme = r.string();
        break;
    case kLibraryFolders:
        // The list read replaces what the record held instead of being appended to it.
        s.library_folders.clear();
        r.array([&](std::size_t) { s.library_folders.emplace_back(r.string()); });
        break;
    case kAutoDelete:
        s.auto_delete = read_auto_delete(r);
        break;
    case kStartWithComputer:
        s.start_with_computer = r.boolean();
        break;
    case kSeenWhatsNew:
        s.seen_whats_new = r.optional_string();
        break;
    case kChatSubtitles:
        s.chat_subtitles = read_chat_subtitles_setting(r);
        break;
    case kLastMinutes:
        s.last_minutes = r.uint32();
        break;
    case kFillFromArchive:
        s.fill_from_archive = r.boolean();
        break;
    }
}

// Positions match cases 0 to 2 in read_chat_subtitles_setting.
constexpr std::array<json::Field, 3> kChatSubtitlesFields{{
    {"enabled"},
    {"side"},
    {"size"},
}};

// Only a setting that differs from its defaults is written, so a file or answer without it
// stays as it was.
void write_chat_subtitles_setting(json::Writer& w, const ChatSubtitlesSetting& c)
{
    // The comparison covers the whole setting, so one changed member writes all three: with just
    // the side set to "left", the enabled flag and "medium" are written too.
    if (c == ChatSubtitlesSetting{})
        return;
    w.key("chat_subtitles");
    w.begin_object();
    w.key("enabled");
    w.boolean(c.enabled);
    w.key("side");
    w.string(c.side);
    w.key("size");
    w.string(c.size);
    w.end_object();
}

// A Linux path can hold any bytes except NUL, while JSON text must be UTF-8. One bad folder makes
// the whole record unwritable.
bool paths_are_text(const Settings& s)
{
    if (!is_valid_utf8(s.save_folder.native()))
        return false;
    return std::all_of(s.library_folders.begin(), s.library_folders.end(),
                       [](const fs::path& p) { return is_valid_utf8(p.native()); });
}

// The page's form adds what the page says about the save folder.
Result<std::string> write_settings(const Settings& s, json::Writer::Style style,
                                   bool for_page = false)
{
    // Checked before any output, so a failure never leaves partial text.
    if (!paths_are_text(s))
        return box_text_error("a folder path isn't valid UTF-8 text");
    std::string out;
    out.reserve(1024);
    json::Writer w(out, style);
    w.begin_object();
    w.key("version");
    w.uint(s.version);
    w.key("save_folder");
    w.string(s.save_folder.native());
    w.key("naming_pattern");
    w.string(s.naming_pattern);
    w.key("default_quality");
    w.string(s.default_quality);
    w.key("save_chat_default");
    w.boolean(s.save_chat_default);
    w.key("clips_to_h264");
    w.boolean(s.clips_to_h264);
    w.key("offline_grace_secs");
    w.uint(s.offline_grace_secs);
    w.key("network_grace_secs");
    w.uint(s.network_grace_secs);
    w.key("close_to_tray");
    w.boolean(s.close_to_tray);
    w.key("poll_interval_secs");
    w.uint(s.poll_interval_secs);
    w.key("notifications");
    w.boolean(s.notifications);
    w.key("theme");
    w.string(s.theme);
    w.key("library_folders");
    w.begin_array();
    for (const auto& folder : s.library_folders)
        w.string(folder.native());
    w.end_array();
    w.key("auto_delete");
    w.begin_object();
    w.key("enabled");
    w.boolean(s.auto_delete.enabled);
    w.key("max_age_days");
    // An absent limit is written as null, keeping the key in the file; read_auto_delete resets the
    // member for it.
    if (s.auto_delete.max_age_days)
        w.uint(*s.auto_delete.max_age_days);
    else
        w.null();
    w.key("max_total_gb");
    w.optional_number(s.auto_delete.max_total_gb);
    w.end_object();
    w.key("start_with_computer");
    w.boolean(s.start_with_computer);
    w.key("seen_whats_new");
    w.optional_string(s.seen_whats_new);
    write_chat_subtitles_setting(w, s.chat_subtitles);
    // Leaving the key out works because parse_settings starts from the defaults: 5 is omitted and
    // read back as 5, while 10 is written. Changing the default would also change what files
    // without the key mean.
    if (s.last_minutes != kLastMinutesDefault) {
        w.key("last_minutes");
        w.uint(s.last_minutes);
    }
    if (!s.fill_from_archive) {
        w.key("fill_from_archive");
        w.boolean(false);
    }
    // This key describes the folder and is not a setting: kSettingsFields has no entry for it, so
    // it stays out of the file's text.
    if (for_page) {
        w.key("save_folder_warning");
        w.optional_string(shared_folder_warning(s.save_folder));
    }
    w.end_object();
    return out;
}

// Only the last extension is swapped, so "settings.json" becomes "settings.json.broken" in the
// same folder, where a plain rename is enough.
fs::path broken_path(const fs::path& path)
{
    fs::path aside = path;
    aside.replace_extension(".json.broken");
    return aside;
}

Settings move_aside(const fs::path& path, std::string_view what, const std::string& why)
{
    log_warn("settings file {} ({}); moving it aside and using defaults", what, why);
    std::error_code ec;
    // A rename replaces an existing target, so only the latest broken file is kept. The error_code
    // form keeps a failed rename from throwing during the load.
    fs::rename(path, broken_path(path), ec);
    return settings_default();
}

} // namespace

AutoDelete read_auto_delete(json::Reader& r)
{
    AutoDelete a;
    r.record(kAutoDeleteFields, std::size_t{0}, [&](std::size_t i) {
        switch (i) {
        case 0:
            a.enabled = r.boolean();
            break;
        case 1:
            // The UINT32_MAX bound given to the reader is what makes the narrowing cast lossless.
            if (auto v = r.optional_uint(UINT32_MAX, "u32"))
                a.max_age_days = static_cast<std::uint32_t>(*v);
            else
                a.max_age_days.reset();
            break;
        case 2:
            a.max_total_gb = r.optional_number();
            break;
        }
    });
    return a;
}

ChatSubtitlesSetting read_chat_subtitles_setting(json::Reader& r)
{
    ChatSubtitlesSetting c;
    r.record(kChatSubtitlesFields, std::size_t{0}, [&](std::size_t i) {
        switch (i) {
        case 0:
            c.enabled = r.boolean();
            break;
        case 1:
            c.side = r.string();
            break;
        case 2:
            c.size = r.string();
            break;
        }
    });
    return c;
}

// Members not set here keep the initial values from the struct. The save folder must come out
// absolute, because normalize_settings falls back on it when it rejects a relative one.
Settings settings_default()
{
    Settings s;
    s.save_folder = default_save_folder();
    if (s.save_folder.is_relative()) {
        // Only without a home folder; read against the folder the program started in, so a
        // later change of the working folder can't move it.
        static const fs::path started_in = [] {
            // Runs once, on the first call that gets here, and later calls reuse the result. If
            // the working folder can't be read, "/" still gives an absolute path.
            std::error_code ec;
            fs::path here = fs::current_path(ec);
            return ec ? fs::path("/") : here;
        }();
        s.save_folder = started_in / s.save_folder;
    }
    s.naming_pattern = std::string(kDefaultNamingPattern);
    s.default_quality = "best";
    s.theme = "light";
    return s;
}

// The save folder is repaired before the library folders because they are compared with it.
Settings normalize_settings(Settings s)
{
    if (is_unicode_blank(s.naming_pattern))
        s.naming_pattern = std::string(kDefaultNamingPattern);
    if (is_unicode_blank(s.default_quality))
        s.default_quality = "best";
    // A relative folder would be read against whatever the working folder is, and "." would
    // make it a root of the files the page may open.
    if (s.save_folder.empty() || s.save_folder.is_relative())
        s.save_folder = settings_default().save_folder;
    // Values outside a range move to its nearest end: an offline grace of 5 becomes 10, and 7200
    // becomes 3600.
    s.offline_grace_secs = std::clamp<std::uint64_t>(s.offline_grace_secs, 10, 3600);
    s.network_grace_secs = std::clamp<std::uint64_t>(s.network_grace_secs, 30, 21600);
    s.poll_interval_secs = std::clamp<std::uint64_t>(s.poll_interval_secs, 20, 600);
    if (s.theme != "system" && s.theme != "light" && s.theme != "dark")
        s.theme = "light";

    // Keeps the first of equal folders, in their original order. With the save folder /v, the list
    // /a, /v, /a, b comes out as just /a: /v is the save folder, the second /a is a duplicate and
    // b is relative.
    std::vector<fs::path> kept;
    for (auto& folder : s.library_folders) {
        if (folder.empty() || folder.is_relative() || same_path(folder, s.save_folder))
            continue;
        if (std::any_of(kept.begin(), kept.end(),
                        [&](const fs::path& k) { return same_path(k, folder); }))
            continue;
        kept.push_back(std::move(folder));
    }
    s.library_folders = std::move(kept);

    auto& ad = s.auto_delete;
    // A limit of 0 days becomes 1; having no limit is expressed by an empty optional, not by zero.
    if (ad.max_age_days)
        ad.max_age_days = std::clamp<std::uint32_t>(*ad.max_age_days, 1, 3650);
    if (ad.max_total_gb) {
        // std::clamp would pass NaN through, since every comparison with it is false. NaN and
        // infinity therefore count as no limit, while 0.5 becomes 1.0.
        if (std::isfinite(*ad.max_total_gb))
            ad.max_total_gb = std::clamp(*ad.max_total_gb, 1.0, 1000000.0);
        else
            ad.max_total_gb.reset();
    }
    // Must follow the repairs above, so that a size limit just dropped counts as absent.
    // Afterwards, enabled implies at least one limit.
    if (!ad.max_total_gb && !ad.max_age_days)
        ad.enabled = false;
    auto& subs = s.chat_subtitles;
    if (subs.side != "left" && subs.side != "right")
        subs.side = ChatSubtitlesSetting{}.side;
    if (subs.size != "small" && subs.size != "medium" && subs.size != "large")
        subs.size = ChatSubtitlesSetting{}.size;
    s.last_minutes = std::clamp(s.last_minutes, kLastMinutesMin, kLastMinutesMax);
    // Whatever version was read, the repaired record carries 1, and so does each file the store
    // saves.
    s.version = 1;
    return s;
}

// Keys that are present overwrite a record of defaults. Callers that need values in range must
// pass the result through normalize_settings, as load_settings does.
Result<Settings> parse_settings(std::string_view text)
{
    return json::read_document<Settings>(text, [](json::Reader& r) {
        Settings s = settings_default();
        r.record(kSettingsFields, std::size_t{0},
                 [&](std::size_t i) { read_settings_field(r, s, i); });
        return s;
    });
}

Result<std::string> settings_file_text(const Settings& s)
{
    return write_settings(s, json::Writer::Style::Pretty);
}

Result<std::string> serialize_settings(const Settings& s)
{
    return write_settings(s, json::Writer::Style::Compact, true);
}

Settings load_settings(const fs::path& path)
{
    auto bytes = read_regular_file(path, kStateFileLimit);
    if (!bytes) {
        // A missing file is the one failure that is neither logged nor moved aside.
        if (bytes.error().os_code() == ENOENT)
            return settings_default();
        // A file that exists but can't be read must not be replaced by defaults at the next
        // save: it goes aside like a broken one.
        return move_aside(path, "can't be read", bytes.error().full_text());
    }
    auto parsed = parse_settings(*bytes);
    if (!parsed)
        return move_aside(path, "is broken", parsed.error().full_text());
    return normalize_settings(std::move(parsed).value());
}

// ---------------------------------------------------------------------------------------------

SettingsStore::SettingsStore(Settings initial, fs::path file)
    : file_(std::move(file)), value_(std::move(initial))
{
}

// The copy is made before the guard releases the lock, so a caller never sees a half-installed
// record.
Settings SettingsStore::snapshot() const
{
    std::lock_guard lock(value_mutex_);
    return value_;
}

// The lock is held from the copy to the install. Otherwise two changes could start from the same
// record and the later save would undo the earlier one. The callback must not call update or save
// on this store, as the mutex isn't recursive; snapshot is allowed.
Result<Settings> SettingsStore::update(const std::function<Status(Settings&)>& change)
{
    std::lock_guard changing(change_mutex_);
    Settings next = snapshot();
    // The change works on a copy, so a failure halfway through leaves the running record and the
    // file untouched.
    if (auto st = change(next); !st)
        return std::move(st).error();
    return save_locked(std::move(next));
}

// Replaces every member, including those changed since the caller took its copy; update suits a
// change to single settings.
Result<Settings> SettingsStore::save(Settings s)
{
    std::lock_guard changing(change_mutex_);
    return save_locked(std::move(s));
}

// The record is installed as given, without repair. The next successful update starts from it and
// so writes it to the file.
void SettingsStore::replace_in_memory(Settings s)
{
    std::lock_guard lock(value_mutex_);
    value_ = std::move(s);
}

// The caller must hold change_mutex_. Returns the repaired record, which can differ from the one
// passed in.
Result<Settings> SettingsStore::save_locked(Settings s)
{
    s = normalize_settings(std::move(s));
    auto text = settings_file_text(s);
    if (!text)
        return box_formatted_error("Couldn't save settings: " + text.error().full_text());
    if (auto st = write_file_atomically(file_, *text); !st)
        return box_formatted_error("Couldn't save settings: " + st.error().full_text());
    // Taken only after the file is written, so readers don't wait for the disk and a failed save
    // never reaches value_.
    std::lock_guard lock(value_mutex_);
    value_ = s;
    return s;
}

} // namespace kavre
