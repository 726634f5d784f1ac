#pragma once
// Where each tool lives in the tools folder, whether it is there, and the tools' status as a
// whole. Plain functions without state: paths and environment overrides are read on every call,
// so a change of the folder or the environment shows at the next call. They never fail; a
// question the file system can't answer counts as absent. Any thread may call them; they block
// briefly (stat calls, one listing of python/lib, and for tools_status the manifest read), so
// code on the event loop calls tools_status through blocking().

#include "app/time.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavre::json {
class Writer;
}

namespace kavre {

// The tools' state in the state answer.
struct ToolsStatus {
    bool ready = false;                    // true exactly when `missing` is empty
    std::vector<std::string> missing;      // from "streamlink", "ffmpeg", "yt-dlp", in that order
    std::optional<std::string> python;     // the manifest's python version
    std::optional<std::string> streamlink; // the manifest's streamlink version
    std::optional<std::string> ffmpeg;     // the manifest's ffmpeg release file name
    std::optional<std::string> ytdlp;      // the manifest's yt-dlp version
    std::optional<UtcTime> updated_at;     // the manifest's updated_at

    bool operator==(const ToolsStatus&) const = default;
};

// True when the file system can report the path's attributes, following links; a folder counts.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// tools/python/bin/python3
[[nodiscard]] std::filesystem::path python_exe_path(const std::filesystem::path& tools);
// The runtime's library folder: tools/python/lib/python3.MINOR, the highest minor present;
// nullopt when there is none.
[[nodiscard]] std::optional<std::filesystem::path>
python_lib_dir(const std::filesystem::path& tools);
// The interpreter is present and so is <lib>/encodings/__init__.py.
[[nodiscard]] bool python_installed(const std::filesystem::path& tools);
// <lib>/site-packages/streamlink/__init__.py is present. Doesn't look at the interpreter.
[[nodiscard]] bool streamlink_installed(const std::filesystem::path& tools);
// KAVRE_YTDLP when it is set to valid UTF-8, unchanged; else tools/yt-dlp.
[[nodiscard]] std::filesystem::path ytdlp_path(const std::filesystem::path& tools);
// KAVRE_FFMPEG when it is set to valid UTF-8, unchanged (an empty value gives an empty path);
// else tools/ffmpeg/ffmpeg.
[[nodiscard]] std::filesystem::path ffmpeg_path(const std::filesystem::path& tools);
// KAVRE_FFPROBE likewise; else tools/ffmpeg/ffprobe.
[[nodiscard]] std::filesystem::path ffprobe_path(const std::filesystem::path& tools);

// Reads the manifest and looks at the files. streamlink counts only when the runtime, the
// manifest's streamlink version and the package are all there; ffmpeg needs both programs.
[[nodiscard]] ToolsStatus tools_status(const std::filesystem::path& tools);

// The state answer's "tools" object: ready, missing, python, streamlink, ffmpeg, ytdlp,
// updated_at, every key written, absent values as null.
void write_tools_status(json::Writer& w, const ToolsStatus& status);

} // namespace kavre
