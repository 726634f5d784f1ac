#pragma once
// Finishing a recording: its part files become one MP4 beside the information file by stream
// copy with ffmpeg, the result is checked (finishing_checks.hpp: its length can be read and
// reaches what was recorded, and it holds every picture ffmpeg copied from the parts), and the
// record's finished-file fields (length, size, names, chat count, thumbnail) are filled in.
//
// Finishing never changes a part file, and removes one only when asked to once the video is
// verified; a failure, an unreadable video among them, leaves the parts for a later try and
// nothing of its own beside them: no file made from the parts stays at the video's name (a
// video found without parts is all there is, and stays). A failure also sets the record's
// `failure`, its plain sentence. When the disk is too full it adds the tag "needs_space", by
// which the start-up rescue finds the recording again once there is space.

#include "app/async.hpp"
#include "app/error.hpp"
#include "library/recording_info.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// Told how far finishing has come, from 0 to 1 (not always growing: it follows ffmpeg's
// reports). Called on the finishing task, about twice a second while ffmpeg runs.
using FinishProgress = std::function<void(double fraction)>;

// Free bytes for this user on the volume of a path (free_disk_space); nullopt when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Room asked for beyond the part files' bytes.
inline constexpr std::uint64_t kFinishHeadroomBytes = 100'000'000;
// The progress share of cleaning the parts when there are several; the join has the rest.
inline constexpr double kCleanShare = 0.8;

struct FinishRequest {
    std::filesystem::path base;  // the recording's base; every file name is appended to it
    RecordingInfo info;          // read: parts, tags; the result carries the written fields
    std::filesystem::path video; // where the MP4 goes: video_path_for(base)
    std::filesystem::path tools; // for ffmpeg_path and ffprobe_path
    FinishProgress progress;     // may be empty
    FreeSpaceQuery free_space;   // empty: free_disk_space
    // The work folder (base + ".parts") removed as soon as the video is in place and long
    // enough, beside the rest of finishing, which can't fail from there on: for a caller that
    // removes it after every success anyway.
    bool remove_parts_when_verified = false;
};

struct FinishOutcome {
    // The request's record with duration_secs, size_bytes, files, chat_messages, tags and
    // failure written as far as finishing got; on a space failure it carries "needs_space".
    RecordingInfo info;
    Status status;
};

// Finishes the recording. The caller writes the information file afterwards, removes the work
// folder after a success and marks the recording done or failed. Dropping the task ends a
// running ffmpeg (leaving its output).
[[nodiscard]] Task<FinishOutcome> finish_recording(FinishRequest request);

// The part files to join, in join order: each Part's file (joined to the base's folder) that is
// there and not empty, ordered by its index, then the other non-empty "*.ts" files directly in
// the work folder, ordered by the number at the end of their name (names without one last, by
// name). Blocks.
[[nodiscard]] std::vector<std::filesystem::path> list_part_files(const std::filesystem::path& base,
                                                                 const std::vector<Part>& parts);

// The lines of a chat file that begin with {"type":"msg", counted on the bytes, so a file cut
// inside a character still counts; 0 when the file can't be read. Blocks.
[[nodiscard]] std::uint64_t count_chat_messages(const std::filesystem::path& chat);

// The bytes the disk must have free to finish: the parts' bytes plus the headroom; with two or
// more parts, twice the parts' bytes (the parts, their clean copies and the joined video lie on
// the disk at once) plus the headroom.
[[nodiscard]] std::uint64_t finish_space_needed(std::uint64_t part_bytes, std::size_t part_count);

// "1000 MB" below 10^9 bytes (megabytes rounded), else "2.3 GB" (one decimal).
[[nodiscard]] std::string finish_size_text(std::uint64_t bytes);
// "62:05": whole minutes and two-digit seconds, rounded; negative or not a number shows 0:00.
[[nodiscard]] std::string finish_length_text(double seconds);

// Why the start-up rescue finishes a recording.
enum class RescueKind : std::uint8_t {
    Crash,      // a crash left it active or converting
    NeedsSpace, // its finishing failed for want of space, and the parts are kept
    Retry,      // its finishing failed otherwise, the parts are kept, and it wasn't retried yet
};

// The note the start-up rescue shows with its progress.
[[nodiscard]] std::string_view rescue_progress_note(RescueKind kind);

} // namespace kavre
