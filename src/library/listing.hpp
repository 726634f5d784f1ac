#pragma once
// The library: every recording-information file under the save folder and the library folders,
// one entry per recording id, and the files that make up one recording on disk.
//
// Every function here blocks on the file system (call them from the blocking pool), takes the
// Settings copy it is given, reports no error and writes no log: what can't be read is passed
// over. Any thread; several calls may run at once.

#include "app/time.hpp"
#include "library/recording_info.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavre {

struct Settings;

// One recording found on disk: the path of its information file (the root joined with the
// folder names met on the way) and the record read from it. The record is shared with the
// cache of parsed files and never changed (never null); copy it to change it.
struct LibraryEntry {
    std::filesystem::path info_path;
    std::shared_ptr<const RecordingInfo> info;
};

// The file family of a recording, each appended to the base: ".mp4", ".jpg", ".chat.jsonl",
// ".ass" (the chat as subtitles), ".td-chat.json", ".converting.mp4", ".parts", ".json" (the
// information file comes last).
[[nodiscard]] std::span<const std::string_view> recording_file_suffixes();

// How deep below a root the scan looks for information files: the root and three folder levels.
inline constexpr unsigned kLibraryScanDepth = 3;

// The save folder, then each library folder that is not the same path as one already listed
// (same_path). Folders that don't exist stay in the list.
[[nodiscard]] std::vector<std::filesystem::path> library_roots(const Settings& settings);

// Appends the recordings found in `folder` and, depth first, in its sub-folders while `depth` is
// below kLibraryScanDepth; callers start at 0. Folders named "*.parts" or ".*" are not entered,
// nor are links to folders (`folder` itself may be one). Files named "*.json" (exact case) that
// read as recording-information files are appended, in the order the folder listing gives them;
// a link to such a file counts only when it leads inside `folder` (inside any root for
// list_library).
void scan_recording_infos(const std::filesystem::path& folder, unsigned depth,
                          std::vector<LibraryEntry>& out);

// The entries a listing met in each folder it read, by the folder's path text, so that a caller
// can tell whether a file beside a recording exists without asking the file system again.
class FolderNames {
public:
    // True or false for a name in a folder the listing read; nullopt for a folder it didn't read
    // or a name that is a link (ask the file system about those).
    [[nodiscard]] std::optional<bool> contains(const std::filesystem::path& path) const;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const
        {
            return std::hash<std::string_view>{}(s);
        }
    };
    // A folder's names, each with whether it is a link.
    using Names = std::unordered_map<std::string, bool, TextHash, std::equal_to<>>;

    // Listing only: the names of one folder read.
    Names& folder(std::string path_text);

private:
    std::unordered_map<std::string, Names, TextHash, std::equal_to<>> folders_;
};

// Every root scanned in order; the first entry met for an id wins, so the save folder's copy
// goes before a library folder's. Not sorted. With `names`, also what each folder held.
[[nodiscard]] std::vector<LibraryEntry> list_library(const Settings& settings,
                                                     FolderNames* names = nullptr);

// The listing's entry for `id` (exact text), or nullopt.
[[nodiscard]] std::optional<LibraryEntry> find_library_recording(const Settings& settings,
                                                                 std::string_view id);

// The family members of the recording whose information file is `info_path` that exist (links
// followed), in family order. Empty when the path is not valid UTF-8 or doesn't end in ".json".
[[nodiscard]] std::vector<std::filesystem::path>
existing_recording_files(const std::filesystem::path& info_path);

// Bytes on disk under `path`: a file's length, or a folder's contents summed recursively.
// Symbolic links are never followed (a link counts its own length), so a link loop inside a
// work folder ends. What can't be read counts 0.
[[nodiscard]] std::uint64_t path_size(const std::filesystem::path& path);

// The newest modification time among the entries directly inside base + ".parts" (a sub-folder
// counts with its own time, the recording's lock file not at all); nullopt when the folder can't
// be listed or holds nothing else.
[[nodiscard]] std::optional<UtcTime> parts_last_modified(const std::filesystem::path& base);
// The same in the work folder held open as `work`, whatever stands at its name.
[[nodiscard]] std::optional<UtcTime> parts_last_modified(int work);

} // namespace kavre
