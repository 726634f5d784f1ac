/*
 * Sends a finished recording's files to the Trash and, as a separate call, climbs from its folder
 * removing directories that are empty. Neither function calls the other; pruning comes second,
 * because rmdir fails on a folder that still holds files. Folders are matched to roots by their
 * path text alone, so symbolic links and ".." are not resolved.
 */
#include "library/trash.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "library/listing.hpp"
#include "os/trash.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The components that same_path compares: "/" separates, empty and "." pieces don't count,
// a leading "/" is a component of its own.
std::vector<std::string_view> components(const std::string& path)
{
    // "/a//b/./" gives "/", "a", "b". The pieces are views into `path`, which must outlive them.
    std::vector<std::string_view> out;
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/')
        out.emplace_back("/");
    while (!rest.empty()) {
        const std::size_t cut = rest.find('/');
        std::string_view piece = rest.substr(0, cut);
        if (!piece.empty() && piece != ".")
            out.push_back(piece);
        // The last piece has no "/" after it; npos + 1 wraps to 0, so going on would loop forever.
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

// Strictly inside: "/rec/a" lies in "/rec", but "/rec" itself and "/recordings" don't. The size
// test comes first so that std::equal never reads past the end of `folder`.
bool lies_inside(const std::vector<std::string_view>& folder,
                 const std::vector<std::string_view>& root)
{
    return folder.size() > root.size() && std::equal(root.begin(), root.end(), folder.begin());
}

} // namespace

Status trash_recording_files(const fs::path& info_path, RecordingStatus status)
{
    if (!is_finished(status))
        return box_text_error("That recording is still running or being saved");
    const auto files = existing_recording_files(info_path);
    if (files.empty())
        return box_text_error("Its files are already gone");
    log_info("moving to Trash: {}", display_path(info_path));
    if (auto failure = os::move_to_trash(files))
        return box_formatted_error("Couldn't move it to the Trash: " + *failure);
    return {};
}

void remove_empty_folders_up_to_root(const fs::path& info_path, std::span<const fs::path> roots)
{
    std::vector<std::vector<std::string_view>> root_parts;
    root_parts.reserve(roots.size());
    for (const auto& root : roots)
        root_parts.push_back(components(root.native()));

    fs::path folder = info_path.parent_path();
    while (!folder.empty()) {
        const auto parts = components(folder.native());
        const bool is_root = std::any_of(root_parts.begin(), root_parts.end(),
                                         [&](const auto& r) { return r == parts; });
        const bool inside = std::any_of(root_parts.begin(), root_parts.end(),
                                        [&](const auto& r) { return lies_inside(parts, r); });
        // The root tests must precede rmdir, which would remove an empty root too.
        if (is_root || !inside || ::rmdir(folder.c_str()) != 0)
            return;
        fs::path parent = folder.parent_path();
        if (parent == folder)
            return;
        folder = std::move(parent);
    }
}

} // namespace kavre
