#pragma once
// watchlist.json: the watched channels, their reader with its repairs, and the exact writer.

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"
#include "app/time.hpp"
#include "watcher/channel_rules.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// One watched channel. (platform, login) identifies it; after a read no two channels share it.
struct Channel {
    // "twitch", "kick", "youtube" or "rumble"; any other text is kept and never polled.
    std::string platform = "twitch";
    // Trimmed and ASCII lower case after a read: the key for probes, matches and commands.
    std::string login;
    // Never blank after a read (a blank one becomes the login).
    std::string display_name;
    bool auto_record = true;
    bool save_chat = false;
    // streamlink's words; nullopt: the settings' default quality.
    std::optional<std::string> quality;
    UtcTime added_at{};
    std::optional<UtcTime> last_live_at;
    // Rewind-buffer minutes; nullopt: no buffer.
    std::optional<std::uint32_t> buffer_minutes;
    // What it records; written as "rules" only when some rule is set.
    ChannelRules rules;

    bool operator==(const Channel&) const = default;
};

struct WatchList {
    std::uint32_t version = 1;
    std::vector<Channel> channels;

    bool operator==(const WatchList&) const = default;
};

// config_dir()/watchlist.json
[[nodiscard]] std::filesystem::path watch_list_path();

// The defaults of every field; added_at is `now`.
[[nodiscard]] Channel default_channel(UtcTime now);

// Reads one channel object (or its array form); absent keys take default_channel(now).
[[nodiscard]] Channel read_channel(json::Reader& r, UtcTime now);
// Writes one channel object in file key order.
void write_channel(json::Writer& w, const Channel& c);
// The channel's members without the braces, for records that extend a channel.
void write_channel_members(json::Writer& w, const Channel& c);

// Parses a whole file strictly, without repairs; the reader's description on a fault.
[[nodiscard]] Result<WatchList> parse_watch_list(std::string_view text, UtcTime now);
// The login as the list keeps it: trimmed, and in ASCII lower case except a YouTube login that
// isn't a handle ("@name"), whose case the site keeps.
[[nodiscard]] std::string normalize_login(std::string_view platform, std::string_view login);
// Normalises logins (normalize_login), fills blank display names, drops empty logins and repeated
// (platform, login) pairs (the first wins), and sets version 1.
[[nodiscard]] WatchList repair_watch_list(WatchList list);
// The file's pretty form.
[[nodiscard]] std::string watch_list_file_text(const WatchList& list);

// Never fails: a missing file gives an empty list silently; a broken one logs
// "watch list file is broken ({}); moving it aside", one that can't be read or is refused (not a
// regular file, over 4 MiB) logs "watch list file can't be read ({}); moving it aside"; both are
// renamed to watchlist.json.broken and give an empty list. Blocks.
[[nodiscard]] WatchList load_watch_list(const std::filesystem::path& path, UtcTime now = utc_now());

} // namespace kavre
