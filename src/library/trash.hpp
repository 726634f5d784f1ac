#pragma once
// Moving a finished recording to the Trash, and pruning the folders that this leaves empty.
// Nothing here deletes a recording's files outright. Both block: call from the blocking pool.

#include "app/error.hpp"
#include "library/recording_info.hpp"

#include <filesystem>
#include <span>

namespace kavre {

// Moves the recording's existing family files (existing_recording_files, information file last)
// to the Trash in family order. Fails with "That recording is still running or being saved"
// unless `status` is done or failed, with "Its files are already gone" when none exists, and
// with "Couldn't move it to the Trash: " and the Trash's text when an item can't be moved (the
// ones before it stay in the Trash). Logs "moving to Trash: <info path>" before moving.
[[nodiscard]] Status trash_recording_files(const std::filesystem::path& info_path,
                                           RecordingStatus status);

// Removes the empty folders from the information file's folder upwards, stopping at the first
// that is a root, lies inside no root, or can't be removed (not empty, gone, not allowed).
// Roots are never removed. Compares paths as same_path does. Never fails; logs nothing.
void remove_empty_folders_up_to_root(const std::filesystem::path& info_path,
                                     std::span<const std::filesystem::path> roots);

} // namespace kavre
