#pragma once
// The rewind buffer of a recording: on disk, one folder per capture attempt ("buf001", ...)
// inside the work folder, each holding the chunk writer's segments ("seg000000.ts", ...). Its
// listings, the upkeep that keeps only the newest minutes, and the join that turns each folder
// into its part file and cuts the timeline and the chat file down to what the buffer held.
//
// Folders and segments are ordered by their numbers (buf1000 comes after buf999), oldest first;
// the last segment of the last folder is the one being written. Everything here blocks except
// join_rewind_buffer, which runs its blocking steps on the pool.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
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

class ChatControl;

struct LiveRecord;

// A recording's open work folder (make_work_folder), shared by the steps that work in it.
using WorkFolder = std::shared_ptr<const os::UniqueFd>;

struct BufferSegment {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    UtcTime modified{}; // the file's last write, from one fstatat of its listing entry

    bool operator==(const BufferSegment&) const = default;
};

// base + ".parts" / buffer_folder_name(index).
[[nodiscard]] std::filesystem::path buffer_folder_path(const std::filesystem::path& base,
                                                       std::uint32_t index);
// "buf" + index with at least three digits.
[[nodiscard]] std::string buffer_folder_name(std::uint32_t index);

// The work folder "<base>.parts", made when missing (a link or a file at its name goes, the name
// only, and a folder is made in its place; a folder of another user is moved aside as
// ".<name>.old") and opened without following a link. A recording holds it from its start to its
// finish and reaches everything inside through it, so a link or folder put at the name later
// changes nothing it writes, reads or removes. Blocks.
[[nodiscard]] Result<os::UniqueFd> make_work_folder(const std::filesystem::path& base);
// The same in the save folder held open as `save` (the folder of `base`, which exists),
// whatever stands at that folder's name.
[[nodiscard]] Result<os::UniqueFd> make_work_folder_in(int save, const std::filesystem::path& base);
// The work folder as it stands, opened without following a link; a folder of another user is
// refused ("the folder belongs to another user"). Blocks.
[[nodiscard]] Result<os::UniqueFd> open_work_folder(const std::filesystem::path& base);

// The attempt's buffer folder, made fresh by the program in the open work folder `work` and
// opened, for the chunk writer to write its segments into through the descriptor (its descriptor
// 3, "/proc/self/fd/3/seg%06d.ts"), so the segments land in this folder whatever is put at its name
// later. It is made with mkdirat, readable and writable by the program's user alone: a link or a
// file at its name goes first, and a folder found there (an earlier run's) is moved aside as
// ".<name>.old" (or ".old-2", ...), where the buffer's listings don't look. Each clearing is
// logged. Blocks.
[[nodiscard]] Result<os::UniqueFd> make_buffer_folder(int work, std::uint32_t index);
// The same in the work folder of `base` (make_work_folder).
[[nodiscard]] Result<os::UniqueFd> make_buffer_folder(const std::filesystem::path& base,
                                                      std::uint32_t index);

// The folders "buf<digits>" of the work folder, by number; a missing or unreadable work folder,
// or a link at its name, gives none. Links are not followed.
[[nodiscard]] std::vector<std::filesystem::path>
list_buffer_folders(const std::filesystem::path& base);
// The regular files "seg<digits>.ts" of a folder (never reached through a link at its name), by
// number, with size and time.
[[nodiscard]] std::vector<BufferSegment> list_buffer_segments(const std::filesystem::path& folder);
// The same through descriptors: the names of the buffer folders of the open work folder, and the
// segments of an open buffer folder (each path a bare name in it).
[[nodiscard]] std::vector<std::string> list_buffer_folder_names(int work);
[[nodiscard]] std::vector<BufferSegment> list_buffer_segments_at(int folder);

// Walks the segments of a list of folders, oldest first, listing each folder only when the walk
// reaches it. Used by the upkeep and by cuts of a running recording.
class BufferSegmentWalk {
public:
    explicit BufferSegmentWalk(std::vector<std::filesystem::path> folders);
    [[nodiscard]] std::optional<BufferSegment> next();

private:
    std::vector<std::filesystem::path> folders_;
    std::size_t folder_ = 0;
    std::vector<BufferSegment> current_;
    std::size_t at_ = 0;
};

// The part index a buffer folder's name carries ("buf012" gives 12); nullopt for other names.
[[nodiscard]] std::optional<std::uint32_t> buffer_folder_index(const std::filesystem::path& folder);

// What one upkeep found after deleting.
struct BufferUpkeep {
    std::uint64_t kept_bytes = 0; // all folders
    // The bytes each folder holds now, by part index.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> folder_bytes;
    double reach_secs = 0; // how far back the buffer reaches
};

// Deletes every segment but the newest that is older than `minutes`, then the oldest ones while
// the buffer holds more than buffer_cap_bytes(minutes), and measures what remains, all through
// the open work folder `work` and each buffer folder's descriptor. `now` is the wall clock
// (segment times are file times). Folders stay. Never fails.
[[nodiscard]] BufferUpkeep prune_buffer_files(int work, std::uint32_t minutes, UtcTime now);
// The same in the work folder at `base`'s name, opened without following a link.
[[nodiscard]] BufferUpkeep prune_buffer_files(const std::filesystem::path& base,
                                              std::uint32_t minutes, UtcTime now);
// Removes everything in the work folder `held` (open_work_folder; null: the folder at the name,
// opened without following a link) through its descriptor, then the folder's name while it is
// still that folder. What can't go is logged and stays. Blocks.
void remove_work_folder(const std::filesystem::path& base, const os::UniqueFd* held);

// Stores the upkeep in the record (lock taken here): the reach, and each part's bytes as what
// its own folder holds, so the parts' sum equals the buffer on disk.
void store_buffer_upkeep(LiveRecord& record, const BufferUpkeep& upkeep);
// Both steps; answers the kept bytes.
std::uint64_t prune_rewind_buffer(const std::filesystem::path& base, std::uint32_t minutes,
                                  LiveRecord& record, UtcTime now = utc_now());

// Copies the inputs, in order, into `out` through "<out>.joining", then renames it over `out`.
// An input that can't be opened is skipped (the upkeep or a cut removed it). False when there
// is no input (nothing is created). On failure the temporary is deleted and the error answered.
[[nodiscard]] Result<bool> join_files(const std::vector<BufferSegment>& inputs,
                                      const std::filesystem::path& out);

// The error "no part at {t}".
[[nodiscard]] AppError no_part_error(double t);

// A full, independent copy of a record.
[[nodiscard]] inline RecordingInfo clone_recording_info(const RecordingInfo& info)
{
    return info;
}

// What the join made of the record, and how it ended: on a failure, the parts joined before it
// stay joined (folders removed, bytes updated) and nothing else of the record changed.
struct BufferJoin {
    RecordingInfo info;
    Status status;
};

// Run once when a buffered recording ends (chat capture stopped): joins each part's folder into
// its part file, measures it with ffprobe, removes the folder, and cuts the parts, sync points,
// gaps, ad breaks and chat file down to what the buffer held; tags the record "rewind". A part
// whose joined length can't be measured keeps its file and its recorded length (logged). The
// information file is the caller's to write.
[[nodiscard]] Task<BufferJoin> join_rewind_buffer(std::filesystem::path ffprobe,
                                                  std::filesystem::path base, RecordingInfo info);
// The same for a recording whose chat files `chat` tracks: before the chat trim it waits until
// every one of them is closed (at most 25 s), so no late line goes to the replaced file.
// Every step reaches the parts through `work`, the recording's open work folder; without one the
// folder at "<base>.parts" is opened first (open_work_folder), and a link there fails the join.
[[nodiscard]] Task<BufferJoin> join_rewind_buffer(std::filesystem::path ffprobe,
                                                  std::filesystem::path base, RecordingInfo info,
                                                  std::shared_ptr<ChatControl> chat,
                                                  WorkFolder work = nullptr);

// Keeps the chat file's lines whose time maps into one of `windows` (old video timeline) and
// every line of another kind, rewriting the file through "<chat>.trim" and writing kept lines
// back byte for byte. Streams the file; a line that deserialize_chat_line refuses is dropped.
// Answers the kept msg lines, or nullopt when the file is missing or can't be read (then it
// stays as it was).
struct VideoWindow {
    double start = 0;
    double end = 0;
};
[[nodiscard]] std::optional<std::uint64_t> trim_chat_file(const std::filesystem::path& chat,
                                                          const RecordingInfo& snapshot,
                                                          const std::vector<VideoWindow>& windows);

} // namespace kavre
