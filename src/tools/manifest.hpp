#pragma once
// The tools manifest, tools/manifest.json: what the installer put into the tools folder. The
// writer gives the exact pretty text through the atomic writer; the reader never fails, a
// missing or broken file of any kind reads as the empty manifest.

#include "app/error.hpp"
#include "app/time.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The Python runtime that was installed: its version and its archive's SHA-256 (hex).
struct PinnedFile {
    std::string version;
    std::string sha256;

    bool operator==(const PinnedFile&) const = default;
};

// The ffmpeg release file that was installed: its file name and SHA-256 (hex).
struct FfmpegEntry {
    std::string asset;
    std::string sha256;

    bool operator==(const FfmpegEntry&) const = default;
};

// The yt-dlp that was installed: its version text and the program file's SHA-256 (hex).
struct YtdlpEntry {
    std::string version;
    std::string sha256;

    bool operator==(const YtdlpEntry&) const = default;
};

struct Manifest {
    std::optional<PinnedFile> python;
    std::optional<std::string> streamlink;
    std::optional<FfmpegEntry> ffmpeg;
    std::optional<YtdlpEntry> ytdlp;
    std::optional<UtcTime> updated_at;

    bool operator==(const Manifest&) const = default;
};

// tools/manifest.json
[[nodiscard]] std::filesystem::path manifest_path(const std::filesystem::path& tools);

// The file's exact text: all five keys in order, absent values as null, two-space indentation,
// no line feed after the closing brace.
[[nodiscard]] std::string manifest_text(const Manifest& manifest);
// Reads the text strictly: keys in any order, unknown keys skipped, a repeated or ill-typed key
// is an error; the array forms (five values, entries as two strings) are read too.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);

// Writes tools/manifest.json with write_file_atomically, creating the folder. Blocks.
[[nodiscard]] Status write_tools_manifest(const std::filesystem::path& tools,
                                          const Manifest& manifest);
// The manifest on disk, or the empty manifest when the file is missing, unreadable, refused (not
// a regular file, over 4 MiB) or broken.
// Nothing is logged and the file is left where it is. Blocks briefly.
[[nodiscard]] Manifest read_tools_manifest(const std::filesystem::path& tools);

} // namespace kavre
