#pragma once
// A recording's place on the disk, made once by whoever holds the recording (the recorder at its
// start, the start-up rescue or a Try again at its claim) and handed to everything that touches
// its files: its base (the save folder, sub-folders and base file name, from which the names of
// its outputs and messages are made) and its work folder "<base>.parts" held open. What the
// recording keeps in its work folder (its parts, its rewind buffer's folders and segments) is
// reached through the held folder, never through the folder's name, so a folder or link another
// user puts at the name is never read. The chat file beside the base is read only when the file
// opened at its name is a regular file of the program's own user with one name, and then only
// through that descriptor.

#include "app/error.hpp"
#include "library/recording_info.hpp"
#include "os/spawn.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavre {

struct RecordingPlace {
    RecordingPlace() = default;
    explicit RecordingPlace(std::filesystem::path base_path,
                            std::shared_ptr<const os::UniqueFd> held = nullptr)
        : base(std::move(base_path)), work_folder(std::move(held))
    {
    }

    std::filesystem::path base;
    // The work folder held open (never through a link; a folder of the program's own user). Null
    // only where nothing holds one (a recording without a work folder, tests of the cuts' steps):
    // the folder is then reached at its name.
    std::shared_ptr<const os::UniqueFd> work_folder;

    // "<base>.parts", for messages.
    [[nodiscard]] std::filesystem::path shown_work() const;
    // The path the program and its children reach the held work folder by
    // ("/proc/<pid>/fd/<n>", descriptor_path), whatever stands at its name; "<base>.parts"
    // without a held folder.
    [[nodiscard]] std::filesystem::path work_reach() const;
    // A Part's file as the work folder holds it: work_reach() and the last name of its `file`.
    [[nodiscard]] std::filesystem::path part_path(const Part& part) const;
    // The rewind buffer's folders ("buf<digits>") as the work folder holds them, by number, each
    // reached under work_reach(). Blocks.
    [[nodiscard]] std::vector<std::filesystem::path> buffer_folders() const;
};

// The chat file "<base>.chat.jsonl" opened to be read (O_NOFOLLOW, never waiting on a FIFO), or
// null: none there, or something else than a regular file of the program's own user with one
// name (logged, never read). Read it through descriptor_path of the descriptor. Blocks.
[[nodiscard]] std::shared_ptr<const os::UniqueFd>
open_recording_chat(const std::filesystem::path& base);

} // namespace kavre
