#pragma once
// A recording's place on the disk, made once by whoever holds the recording (the recorder at its
// start, the start-up rescue or a Try again at its claim) and handed to everything that touches
// its files: its base (the save folder, sub-folders and base file name, from which the names of
// its outputs and messages are made) and its work folder "<base>.parts" held open. What the
// recording keeps in its work folder (its parts, its rewind buffer's folders and segments) is
// reached through the held folder, never through the folder's name, so a folder or link another
// user puts at the name is never read. The chat file beside the base is read only when the file
// opened at its name is a regular file of the program's own user with one name, and then only
// through that descriptor. The save folder (the base's folder) is held open too, from the
// recording's start or the rescue's claim: the files made beside the base (the finished video, its
// thumbnail, the record) are made and named through it, so a folder or link put at the save
// folder's name meanwhile never receives them.

#include "app/error.hpp"
#include "library/recording_info.hpp"
#include "os/spawn.hpp"

#include <cstdint>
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
                            std::shared_ptr<const os::UniqueFd> held = nullptr,
                            std::shared_ptr<const os::UniqueFd> save = nullptr)
        : base(std::move(base_path)), work_folder(std::move(held)), save_folder(std::move(save))
    {
    }

    std::filesystem::path base;
    // The work folder held open (never through a link; a folder of the program's own user). Null
    // only where nothing holds one (a recording without a work folder, tests of the cuts' steps):
    // the folder is then reached at its name.
    std::shared_ptr<const os::UniqueFd> work_folder;
    // The save folder (the base's folder) held open (open_save_folder). Null where nothing holds
    // one: the files beside the base are then reached at their names.
    std::shared_ptr<const os::UniqueFd> save_folder;

    // "<base>.parts", for messages.
    [[nodiscard]] std::filesystem::path shown_work() const;
    // The path the program and its children reach the held work folder by
    // ("/proc/<pid>/fd/<n>", descriptor_path), whatever stands at its name; "<base>.parts"
    // without a held folder.
    [[nodiscard]] std::filesystem::path work_reach() const;
    // A Part's file as the work folder holds it: work_reach() and the last name of its `file`.
    [[nodiscard]] std::filesystem::path part_path(const Part& part) const;
    // The base as the held save folder reaches it ("/proc/<pid>/fd/<n>/<base name>", whatever
    // stands at the folder's name); the base itself without a held save folder. The names of
    // the files beside the base (path_with_suffix, video_path_for) are made from it.
    [[nodiscard]] std::filesystem::path base_reach() const;
    // A file beside the base (its name's last part, "<base name>.mp4") as base_reach reaches it.
    [[nodiscard]] std::filesystem::path beside_reach(const std::filesystem::path& shown) const;
    // The rewind buffer's folders ("buf<digits>") as the work folder holds them, by number, each
    // reached under work_reach(). Blocks.
    [[nodiscard]] std::vector<std::filesystem::path> buffer_folders() const;
};

// A file of a recording opened to be read (a part, the chat): never through a link (O_NOFOLLOW),
// never waiting on a FIFO (O_NONBLOCK, taken off once it is taken), and taken only when it is a
// regular file of the program's own user with one name; anything else at the name is never read.
struct OwnFileOpening {
    enum Kind : std::uint8_t {
        Opened,
        Missing,     // nothing at the name
        Unopenable,  // `error` says why
        Link,        // a link, never followed
        Folder,      // a folder
        NotAFile,    // a FIFO, a socket or a device
        OtherUsers,  // another user's file
        FurtherName, // a file with another name besides this one
    } kind = Missing;
    os::UniqueFd fd; // Opened
    std::uint64_t bytes = 0;
    int error = 0;
};
// `name` in the folder held as `dir` (AT_FDCWD: `name` is a path). Blocks.
[[nodiscard]] OwnFileOpening open_own_recording_file(int dir, const std::filesystem::path& name);
// Why what an opening found isn't read, in the words the record and the log give a left-out
// file ("it is a link, and a link is never followed"); empty for Opened and Missing.
// `error` is the errno of an Unopenable one.
[[nodiscard]] std::string own_file_refusal(OwnFileOpening::Kind kind, int error = 0);

// The folder of `base` opened to be held (O_DIRECTORY; a link the user made at the folder itself is
// followed once, here), its descriptor above 3 so that no child's own descriptor shadows it. An
// error with its errno when it can't be opened. Blocks.
[[nodiscard]] Result<std::shared_ptr<const os::UniqueFd>>
open_save_folder(const std::filesystem::path& base);

// The chat file "<base>.chat.jsonl" opened to be read (O_NOFOLLOW, never waiting on a FIFO), or
// null: none there, or something else than a regular file of the program's own user with one
// name (logged, never read). Read it through descriptor_path of the descriptor. Blocks.
[[nodiscard]] std::shared_ptr<const os::UniqueFd>
open_recording_chat(const std::filesystem::path& base);
// The same through the place's held save folder, whatever stands at the save folder's name.
[[nodiscard]] std::shared_ptr<const os::UniqueFd> open_recording_chat(const RecordingPlace& place);

} // namespace kavre
