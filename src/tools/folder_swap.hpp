#pragma once
// Puts a prepared tool (a folder or a file in the staging folder) in place of the live one in
// one step, so a reader sees either the old copy or the new, never a half of either.

#include "app/error.hpp"

#include <filesystem>

namespace kavre {

// Swaps `source` in as `destination`; both lie on one volume (the staging folder is inside the
// tools folder). The previous copy is kept until the new one is in place, then removed:
// - a stale "<destination>.old" (the extension replaced by "old": python.old, yt-dlp.old) left
//   by an interrupted run is removed first; failing that, nothing has been touched;
// - the two paths are exchanged atomically (renameat2 RENAME_EXCHANGE) and the old copy, now at
//   `source`, is removed; a file system without the exchange moves the live copy to the old
//   path, renames the new one in and moves the old one back when that fails;
// - the folder is flushed so the swap survives a crash.
// Removing the old copy afterwards may fail silently. Blocks: run it on the blocking pool.
[[nodiscard]] Status replace_folder_keeping_old(const std::filesystem::path& source,
                                                const std::filesystem::path& destination);

// Removes a file, link or folder tree at `path` (a missing path is no failure) without
// following links, at any depth with two folders open at a time: each subfolder met is first
// moved up to the top folder under a fresh name and emptied from there, so a chain thousands of
// folders deep costs no more descriptors than a flat one. Folders without write or search
// permission for the owner get it first. Stops at a mount point below (the move fails with
// EXDEV). The first failure; the tree is then partly removed. Blocks.
[[nodiscard]] Status remove_tree(const std::filesystem::path& path);

} // namespace kavre
