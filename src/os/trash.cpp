/*
 * Trashes files one at a time and, at the first failure, stops and builds a message for the user
 * from a displayable form of the path, GIO's error and the count of paths not tried.
 */
#include "os/trash.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace kavre::os {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path)
{
    // Linux file names are bytes in no fixed encoding; the display name is valid UTF-8 but may not
    // lead back to the file.
    gchar* name = g_filename_display_name(path.c_str());
    std::string text = name;
    g_free(name);
    return text;
}

} // namespace

std::optional<std::string> move_to_trash(std::span<const fs::path> paths)
{
    // The local VFS directly: trashing needs no desktop session and no D-Bus.
    GVfs* vfs = g_vfs_get_local();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        GFile* file = g_vfs_get_file_for_path(vfs, paths[i].c_str());
        GError* error = nullptr;
        const gboolean moved = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (moved)
            continue;
        std::string text = fmt::format("\"{}\": {} (GIO error {})", shown(paths[i]),
                                       error != nullptr ? error->message : "unknown failure",
                                       error != nullptr ? error->code : 0);
        if (error != nullptr)
            g_error_free(error);
        // The failed path isn't counted: with 5 paths and a failure at i = 1, left is 5 - 1 - 1 =
        // 3.
        const std::size_t left = paths.size() - i - 1;
        if (left > 0)
            text += fmt::format("; {} more item{} left where {}", left, left == 1 ? "" : "s",
                                left == 1 ? "it is" : "they are");
        return text;
    }
    return std::nullopt;
}

} // namespace kavre::os
