#pragma once
// The files a cut's, clip's or moment clip's ffmpeg run writes, held to what finishing holds its
// video to: each is made fresh by the program at its temporary name and written by ffmpeg through
// the descriptor that made it (kFd3Output), so nothing put at the name is ever written through;
// before the video is called saved it must still be the program's own file at its name, and an
// MP4 with a real length. All but run_ffmpeg_into_own block: call them on the pool.

#include "app/async.hpp"
#include "app/error.hpp"
#include "library/finishing_files.hpp"
#include "os/spawn.hpp"
#include "tools/ffmpeg_runner.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

// A file made for one ffmpeg run: `fd` becomes the run's descriptor 3.
struct OwnOutput {
    os::UniqueFd fd;
    finishing::OwnFile file;
};

// Makes `path` a new, empty file of the program's own (whatever stood there is cleared without
// being opened, as create_fresh_file clears it) and keeps it open for the run.
[[nodiscard]] Result<OwnOutput> make_own_output(const std::filesystem::path& path);

// Whether `path` is still `file`: "\"<path>\" was replaced while ffmpeg wrote it" otherwise.
[[nodiscard]] Status check_own_output(const std::filesystem::path& path, finishing::OwnFile file);

// As check_own_output, and the file is an MP4 whose index gives it a length above 0:
// "\"<path>\" holds no video" otherwise (ffmpeg wrote nothing usable, or the file is cut short).
// The index is read from the file opened at `path` without following a link, once it is known
// to be `file`.
[[nodiscard]] Status check_own_video(const std::filesystem::path& path, finishing::OwnFile file);

// A video put in place and found there: the descriptor it was checked through stays open, so
// what is measured of it is that file, wherever its name goes afterwards.
struct PlacedVideo {
    std::filesystem::path path;
    finishing::OwnFile file;
    std::shared_ptr<const os::UniqueFd> fd; // read-only
    // A path to the file itself, through the program's descriptor (descriptor_path).
    [[nodiscard]] std::filesystem::path through() const;
};

// Renames the video `from` onto `to` (replacing what is there) and checks it there as
// check_own_video does, keeping the descriptor it checked: when something else was put at `from`
// before the rename, whatever the rename put at `to` is removed again (the name only, never what
// a link points to) and the failure answered. A failed rename leaves `from`.
[[nodiscard]] Result<PlacedVideo> rename_own_video(const std::filesystem::path& from,
                                                   const std::filesystem::path& to,
                                                   finishing::OwnFile file);

// Whether the name still holds the placed video, the last step before a job calls it saved.
// When it doesn't (another file was put at the name), the video is given a name of its own
// beside it, "<stem>.kept.mp4" (".kept-2.mp4" to ".kept-100.mp4", then ".kept-<random>.mp4"
// names): linked there while it still has a name anywhere, its bytes copied there from the
// descriptor when it has none; the answer is a sentence for the user that names it, and
// `kept_at` gets its path. Where no name could be made, the sentence says so and why. Each
// outcome is logged. Blocks.
[[nodiscard]] Status confirm_placed_video(const PlacedVideo& video,
                                          std::optional<std::filesystem::path>* kept_at = nullptr);

// Called with the name right after rename_own_video found the video there; tests set it to act at
// that moment. Empty otherwise.
void set_video_placed_hook(std::function<void(const std::filesystem::path&)> hook);

// run_ffmpeg_into_fd3 into a file made for it at `output` (make_own_output on the pool), then
// check_own_output: the identity of the file ffmpeg wrote, or the first failure. `args` name the
// output kFd3Output. What stands at `output` afterwards is the caller's to remove on a failure.
[[nodiscard]] Task<Result<finishing::OwnFile>>
run_ffmpeg_into_own(std::filesystem::path ffmpeg, std::vector<std::string> args,
                    CutProgress on_progress, double total, std::filesystem::path output);

} // namespace kavre
