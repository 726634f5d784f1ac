#pragma once
// Recording names: the naming pattern, file-name cleaning, the path-length fit, the unique base
// and the helpers that make a recording's file paths from its base by appending a suffix.
//
// Names follow the strictest common rules (the nine refused characters, reserved device names,
// a 150-byte piece cap) on every system, so a library moved between systems keeps its names.
// Suffixes are appended to the path's bytes; a name that is not valid UTF-8 is shown lossily
// but handled exactly. Any thread; only the two uniqueness functions look at the disk.

#include "app/settings.hpp" // kDefaultNamingPattern, defined once with the setting
#include "app/time.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavre {

// The path-length limit, in characters, for recording bases.
inline constexpr std::size_t kRecordingPathLimit = 240;
// The end of a recording's chat file name: "<base>.chat.jsonl".
inline constexpr std::string_view kChatSuffix = ".chat.jsonl";

// The values a pattern is expanded with. The texts are borrowed for the call; `time` shows as
// the local wall-clock time.
struct NameValues {
    std::string_view channel;
    std::string_view platform;
    std::string_view title;
    std::string_view quality;
    UtcTime time{};
};

// A relative path of cleaned pieces, one folder level per "/" or "\" of the pattern; blank
// pieces are skipped, and "recording" stands in when none remains. Never empty.
[[nodiscard]] std::filesystem::path render_name_pattern(std::string_view pattern,
                                                        const NameValues& values);
// One piece of a pattern with its placeholders replaced, then cleaned. Never empty.
[[nodiscard]] std::string expand_name_template(std::string_view piece, const NameValues& values);
// A file name any common system accepts: refused characters become "_", control characters
// and white-space runs one space, dots and spaces trimmed at both ends, at most 150 bytes,
// reserved device names prefixed with "_", "recording" when nothing is left.
[[nodiscard]] std::string sanitize_file_name(std::string_view text);

// Shortens the longest pieces of `name` until folder + name + 18 characters of suffix room fit
// within `limit` characters; a piece is never cut below 12 characters, so the result may still
// not fit.
[[nodiscard]] std::filesystem::path fit_name_to_path_limit(const std::filesystem::path& folder,
                                                           const std::filesystem::path& name,
                                                           std::size_t limit);

// True when folder/name with any of ".mp4", ".json", ".chat.jsonl", ".jpg", ".parts" or ".ass"
// appended exists; a path that cannot be examined counts as absent. Blocks.
[[nodiscard]] bool recording_name_taken(const std::filesystem::path& folder,
                                        const std::filesystem::path& name);
// folder/name, or with " (2)" ... " (9999)" appended to the last piece, the first not taken;
// past that " " and a new UUID. Reserves nothing. Blocks.
[[nodiscard]] std::filesystem::path unique_recording_base(const std::filesystem::path& folder,
                                                          const std::filesystem::path& name);

// The path with `suffix` appended to its last piece: no separator, nothing replaced.
[[nodiscard]] std::filesystem::path path_with_suffix(const std::filesystem::path& path,
                                                     std::string_view suffix);
[[nodiscard]] std::filesystem::path video_path_for(const std::filesystem::path& base);
[[nodiscard]] std::filesystem::path info_path_for(const std::filesystem::path& base);
// A recording's chat file: the base and kChatSuffix.
[[nodiscard]] std::filesystem::path chat_path_for(const std::filesystem::path& base);
// The lock file in a recording's work folder, "<base>.parts/.kavre-recording.lock". The
// recording holds its lock (os/lock_file.hpp) from the moment the folder is made until its
// finishing ends, and a rescue holds it while it works, so no other copy of the program takes a
// running recording for a leftover. Finishing takes only ".ts" files, so the file never becomes
// a part.
inline constexpr std::string_view kRecordingLockName = ".kavre-recording.lock";
[[nodiscard]] std::filesystem::path recording_lock_path(const std::filesystem::path& base);
// `file_name` (which may hold "/") in the folder that holds `path`; "." stands for the folder
// of a path without a parent (empty, or a bare root).
[[nodiscard]] std::filesystem::path sibling_path(const std::filesystem::path& path,
                                                 std::string_view file_name);
// The path's last name piece as UTF-8 (invalid bytes shown as U+FFFD); empty for a root or a
// path ending in "..".
[[nodiscard]] std::string file_name_string(const std::filesystem::path& path);

} // namespace kavre
