#pragma once
// The one way finishing reaches a part: through the work folder it holds open ("<base>.parts"),
// never through a name. The folder is the recording's own descriptor, or one opened here without
// following a link and taken only when it is a folder of the program's own user. Parts are
// listed and opened in it; a part is read only when the file opened (never through a link, never
// waiting on a FIFO) is a regular file of the program's own user with no other name, and then
// only through the descriptor that opened it: the program reads "/proc/self/fd/<n>", a child gets
// the descriptor as its standard input and reads "/proc/self/fd/0" (hand_reach). The files
// finishing makes beside the parts (clean copies, made-over copies, join lists) are made in the
// held folder and reached the same way. Anything else at a part's name is left out, never read
// and never removed. All but hand_reach block: call them on the pool.

#include "app/error.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"
#include "os/spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {
struct FfmpegRun;
} // namespace kavre

namespace kavre::finishing {

// A folder held open by its descriptor, shared by the steps that work in it.
using HeldFolder = std::shared_ptr<const os::UniqueFd>;

// A recording's work folder as finishing holds it.
class PartsFolder {
public:
    // `held` is open; `shown` is its name for messages ("<base>.parts"). A folder held as
    // descriptor 0 to 3 is held here through a descriptor above 3, so a child's own descriptors
    // never shadow it (child_reach); the parts opened in it are kept above 3 too.
    PartsFolder(HeldFolder held, std::filesystem::path shown);

    [[nodiscard]] int fd() const { return held_->get(); }
    [[nodiscard]] const HeldFolder& held() const { return held_; }
    // "<base>.parts/<name>", for messages and the record.
    [[nodiscard]] std::filesystem::path shown(std::string_view name) const;
    [[nodiscard]] const std::filesystem::path& shown() const { return shown_; }
    // "/proc/self/fd/<n>/<name>": `name` in the held folder as the program opens it, whatever
    // stands at the folder's name; a child reaches it through hand_reach.
    [[nodiscard]] std::filesystem::path reach(std::string_view name) const;
    // "/proc/self/fd/<n>".
    [[nodiscard]] std::filesystem::path reach() const;

private:
    HeldFolder held_;
    std::filesystem::path shown_;
};

// The work folder of `base` opened without following a link (O_DIRECTORY | O_NOFOLLOW). Errors
// carry their errno: ENOENT when nothing is there, ELOOP for a link, ENOTDIR for a file, EPERM
// ("the folder belongs to another user") for a folder of another user, which is never taken.
[[nodiscard]] Result<PartsFolder> open_parts_folder(const std::filesystem::path& base);
// The same through the place's held save folder, whatever stands at the save folder's name.
[[nodiscard]] Result<PartsFolder> open_parts_folder(const RecordingPlace& place);

// Whether an error of open_parts_folder says the folder at the name is another user's.
[[nodiscard]] bool is_other_users_folder(const AppError& error);

// Whether a part's reason for being left out (PartOpening::why, Part::left_out) says something
// other than the recorded part stood at its name (a link, a folder, another user's file, a further
// name of a file, a FIFO), rather than that the part couldn't be read.
[[nodiscard]] bool left_out_for_what_stood_there(std::string_view why);

// A part opened and taken to be read.
struct OpenedPart {
    std::string name;             // its name in the folder: "part001.ts"
    std::filesystem::path shown;  // "<base>.parts/part001.ts"
    std::filesystem::path reach;  // "/proc/self/fd/<n>": the file opened, for the program
    std::filesystem::path beside; // "/proc/self/fd/<folder>/part001.ts": names of files made
                                  // beside it begin here (".clean.mp4")
    std::shared_ptr<const os::UniqueFd> file;
    std::uint64_t bytes = 0;
};

// How the opening of one name went.
struct PartOpening {
    enum Kind { Opened, Missing, Empty, Refused } kind = Missing;
    std::optional<OpenedPart> part;
    std::string why; // Refused: why it is left out, in the record's words
};

// Opens `name` in the folder (openat with O_NOFOLLOW and O_NONBLOCK, then fstat): Opened only for
// a regular file of the program's own user with one name and at least one byte; Missing when
// nothing is there; Empty for an empty regular file of its own (no part); Refused, with why, for
// a link, a file of another user, a FIFO, a device, a folder or a file with a further name.
[[nodiscard]] PartOpening open_part(const PartsFolder& folder, std::string_view name);

// A part left out before anything read it, with why.
struct RefusedPart {
    std::filesystem::path shown;
    std::string why;
};

// The parts to join, in join order, each opened as open_part says: each Part's file (the last
// name of its `file`, "<base name>.parts/<name>", opened in this folder whatever the folder's name
// there says) ordered by index, then the files named as the program names parts
// ("part<digits>.ts") that no Part names, ordered by their number: nothing else in the folder is
// ever a part. Missing and empty files are no parts; refused ones are logged and listed with why.
struct PartsListing {
    std::vector<OpenedPart> parts;
    std::vector<RefusedPart> refused;
    std::uint64_t bytes = 0; // the parts' bytes
};
[[nodiscard]] PartsListing list_parts(const PartsFolder& folder, const std::vector<Part>& parts);

// Whether `name` is one the program gives a part: "part" and digits, then ".ts".
[[nodiscard]] bool is_part_name(std::string_view name);

// A path through the program's descriptor n above 3 ("/proc/self/fd/<n>" or a name under it) as
// a child that holds the same descriptor as its standard input reads it ("/proc/self/fd/0/...");
// any other path as it is. Descriptors 0 to 3 name a child's own (its output kFd3Output).
[[nodiscard]] std::filesystem::path child_reach(const std::filesystem::path& path);

// Where the arguments of `run` reach a file through one of the program's descriptors
// ("file:/proc/self/fd/<n>..."), the child gets that descriptor as its standard input and its
// arguments name it there (child_reach). One run reaches through one descriptor; an argument
// through another is an error, and so is a run that already has a standard input.
[[nodiscard]] Status hand_reach(FfmpegRun& run);

} // namespace kavre::finishing
