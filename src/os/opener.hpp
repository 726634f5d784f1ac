#pragma once
// The desktop's own programs for the user's files: the default video player, and the file
// manager showing a file in its folder. Tests put a fake behind the port.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavre::os {

class Opener {
public:
    virtual ~Opener() = default;
    // Starts the default application for "video/mp4" (mimeapps.list, as GIO reads it) with
    // `file`, never a program chosen by the file's content. The player is not tied to this
    // process: it outlives it and is never left a zombie. nullopt on success, else GIO's text.
    // Blocks briefly: call from a thread that may block.
    [[nodiscard]] virtual std::optional<std::string>
    play_video(const std::filesystem::path& file) = 0;
    // Shows `path` selected through org.freedesktop.FileManager1.ShowItems on the session bus;
    // when no file manager answers there, opens the folder holding it (the path itself when it
    // is a folder) with the default application for folders. nullopt on success, else the text
    // of the last failure. Blocks up to a few seconds on the bus: never call from the GTK
    // thread or an event loop.
    [[nodiscard]] virtual std::optional<std::string> reveal(const std::filesystem::path& path) = 0;
};

// The real opener, through GIO and GDBus. Any thread.
[[nodiscard]] Opener& desktop_opener();

// Starts the default application for `content_type` with `path`; nullopt on success, else
// GIO's text ("No application is registered as handling this file" when none is set).
[[nodiscard]] std::optional<std::string>
launch_default_application(std::string_view content_type, const std::filesystem::path& path);

} // namespace kavre::os
