#pragma once
// Finishing a recording: its part files become one MP4 beside the information file by stream
// copy with ffmpeg, the result is checked (finishing_checks.hpp: its index tells a length that
// reaches what was recorded, and every picture and sound frame of the parts, counted by a demux of
// each part beside its copy, in pictures of the parts' size), and the record's finished-file
// fields (length, size, names, chat count, thumbnail) are filled in. A part is carried as its
// count says it can be (finishing_runs.hpp); one that holds nothing to carry is left out, and its
// Part says why. A part whose pictures or sound are of another format than most of the recording
// holds is converted to that format before the join, and its Part says why
// (finishing_formats.hpp).
//
// Every part is reached through the work folder finishing holds, as finishing_parts_folder.hpp
// says: the recording's own descriptor, or "<base>.parts" opened without following a link and
// taken only when it is a folder of the program's own user (a link or another user's folder there
// is left as it is, and the finish fails with a sentence that says so). A part that isn't a
// regular file of the program's own user with one name is left out unread, and its Part says why.
//
// Finishing never changes or removes a part file: the caller removes the work folder once the
// record it wrote says the video is verified, so a kill at any step leaves the parts or a record
// that says "done". The joined video is checked at its converting name, flushed to the disk, and
// takes the video's name only once it passes, never over a file there; its folder entry is
// flushed too before finishing says it succeeded, so a power cut after the record says "done"
// finds it whole. Before it takes the name, the record says what was made (`made`: the video's
// size and the hash of its index), saved by the caller. A regular file already at the name (the
// checked video of a finish a kill cut short, or the user's) is the video only when it is that
// file; otherwise it stays as it is, the parts stay, and finishing fails with a sentence that
// asks to move it. With no part left and no `made` in the record, what is there is all there is:
// a regular file there is judged by itself. A link, a FIFO or a device there is never opened or
// taken. Every file finishing writes (the converting output, clean copies, join lists,
// thumbnails) is one it has just made at its name, never written through what stood there.
// A failure removes only what finishing wrote itself, leaves the parts for a later try and sets
// the record's `failure`, its plain sentence. When the disk is too full it adds the tag
// "needs_space", by which the start-up rescue finds the recording again once there is space.

#include "app/async.hpp"
#include "app/error.hpp"
#include "finishing/finishing_parts_folder.hpp"
#include "finishing/finishing_shared.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// Free bytes for this user on the volume of a path (free_disk_space); nullopt when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Room asked for beyond the part files' bytes.
inline constexpr std::uint64_t kFinishHeadroomBytes = 100'000'000;

// Saves `info` as the recording's record where the caller keeps it, on the disk and flushed
// there, without blocking the calling thread; an error when it couldn't.
using SaveRecord = std::function<Task<Status>(RecordingInfo info)>;

struct FinishRequest {
    // The recording's place: its base (every file name is appended to it), its work folder as
    // the caller holds it open (null: finishing opens "<base>.parts" through the save folder, and
    // none there means no parts) and its save folder held open (null: the files beside the base
    // are made at their names). Every file finishing makes beside the base, the video included,
    // is made and named through the held save folder.
    RecordingPlace place;
    RecordingInfo info;          // read: parts, tags; the result carries the written fields
    std::filesystem::path video; // where the MP4 goes, as shown: video_path_for(place.base)
    std::filesystem::path tools; // for ffmpeg_path and ffprobe_path
    FinishProgress progress;     // may be empty
    FinishWaiting waiting;       // may be empty
    FreeSpaceQuery free_space;   // empty: free_disk_space
    // Given the record with `made` (what this finish made and checked) before the video takes
    // its name; the video takes it only once that record is saved. Empty: nothing is saved,
    // and the outcome's record carries `made` all the same.
    SaveRecord save_record;
};

struct FinishOutcome {
    // The request's record with duration_secs, size_bytes, files, chat_messages, tags and
    // failure written as far as finishing got; on a space failure it carries "needs_space".
    RecordingInfo info;
    Status status;
};

// Finishes the recording. The caller marks the recording done or failed and writes the
// information file afterwards, and removes the work folder after a success once that file is
// written. Dropping the task ends a
// running ffmpeg (leaving its output).
[[nodiscard]] Task<FinishOutcome> finish_recording(FinishRequest request);

// The lines of a chat file that begin with {"type":"msg", counted on the bytes, so a file cut
// inside a character still counts; 0 when the file can't be read or isn't a regular file (a
// FIFO is never waited on). Blocks.
[[nodiscard]] std::uint64_t count_chat_messages(const std::filesystem::path& chat);

// The bytes the disk must have free to finish: the parts' bytes plus the headroom; with two or
// more parts, or a part read as pieces (`split_bytes`, the bytes of the parts whose format changes
// inside them), twice the parts' bytes (their clean copies and the joined video lie on the disk
// beside the parts at once) plus the pieces' bytes plus the headroom.
[[nodiscard]] std::uint64_t finish_space_needed(std::uint64_t part_bytes, std::size_t part_count,
                                                std::uint64_t split_bytes = 0);

// The bytes of the parts whose format changes inside them, which finishing copies into pieces
// (tools/ts_changes.hpp). Reads every part through its descriptor. Blocks.
[[nodiscard]] std::uint64_t split_part_bytes(const std::vector<finishing::OpenedPart>& parts);

// Why the start-up rescue finishes a recording.
enum class RescueKind : std::uint8_t {
    Crash,      // a crash left it active or converting
    NeedsSpace, // its finishing failed for want of space, and the parts are kept
    Retry,      // its finishing failed otherwise, the parts are kept, and it wasn't retried yet
    Asked,      // its finishing failed, the parts are kept, and the user asked to try again
};

// The plain sentence for the card when the work folder at the name can't be taken (an error of
// open_parts_folder): a link, another user's folder, or one that can't be opened.
[[nodiscard]] std::string plain_parts_folder_refusal(const AppError& error);

// The note the start-up rescue shows with its progress.
[[nodiscard]] std::string_view rescue_progress_note(RescueKind kind);

} // namespace kavre
