#pragma once
// What every cut shares: the range check, the output stem and the time texts.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"
#include "os/lock_file.hpp"
#include "os/spawn.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

// The shortest cut, and how much shorter a span may measure and still count as that long: a time
// carried from the stream's clock onto video seconds keeps whole milliseconds twice (the time
// asked, then its distance from a sync point), so its end may lose up to two more than its start
// does, and decimal times don't subtract exactly in binary.
inline constexpr double kShortestCutSecs = 1.0;
inline constexpr double kCutLengthSlack = 0.003;

// A message for a range the user must fix, or nullopt. `length` <= 0 or NaN means unknown. A span
// shorter than kShortestCutSecs by no more than kCutLengthSlack is a second long.
[[nodiscard]] std::optional<std::string> check_cut_range(double start, double end, double length);

// The refusal of a span that holds no whole picture: its source's first keyframe comes at or
// after its end, and every picture before that keyframe is made from pictures the source lacks.
// Every road refuses such a span in these words, with no ffmpeg run, and names where that
// picture is when it was found (no_picture_in_span_text).
inline constexpr std::string_view kNoPictureInSpanHead =
    "plain: That part holds no picture that can be saved: the video's first whole picture comes "
    "after the end you picked.";
inline constexpr std::string_view kNoPictureInSpanText =
    "plain: That part holds no picture that can be saved: the video's first whole picture comes "
    "after the end you picked. Try a later end.";

// The refusal with the first end that holds the first picture, `first_picture` being on the
// timeline the user picked the span on: "... Try an end of 0:00:05 or later." for a picture at
// 0:00:04 or 0:00:04.6 (the first whole second after it: one the user can type, and an end at the
// picture itself holds nothing); without it, kNoPictureInSpanText.
[[nodiscard]] std::string no_picture_in_span_text(std::optional<double> first_picture);
// The first whole second after `first_picture`, taken to the millisecond.
[[nodiscard]] double first_end_after(double first_picture);

// A cut whose first picture comes this much or more after the start asked for starts late: it
// says so and is named by the span it holds. Less is how far a file's pictures commonly begin
// after its sound.
inline constexpr double kLateStartSecs = 0.25;

// The note of a cut that starts late, `at` being where its first picture is on the timeline the
// user picked the span on.
[[nodiscard]] std::string late_start_note(double at);

// The label of a cut's stem: the kind word and the span, "cut 1.02.03-1.05.00".
[[nodiscard]] std::string cut_label(std::string_view kind, double start, double end);

// The output stem in the save folder: the naming pattern (quality "best") with " (label)"
// added to its last piece, unique at the moment it is chosen. Reserves nothing. Blocks.
[[nodiscard]] std::filesystem::path
cut_output_name(const Settings& settings, std::string_view channel, std::string_view platform,
                std::string_view title, UtcTime start_time, std::string_view label);

// The marker in the work folder of every cut, clip and waiting cut: made and locked as soon as
// the folder is, its lock held for the job's life. A marked folder whose lock nobody holds is
// what a killed job left (remove_abandoned_cut_folder).
inline constexpr std::string_view kCutMarkerName = ".kavre-cut.lock";

// A cut's own stem, its work folder made and marked. `marker` holds the marker's lock: keep the
// reservation until the job has removed its work folder. Move-only.
struct CutReservation {
    std::filesystem::path stem;
    os::LockFile marker; // not held only where the file system refuses locks
    // The work folder, opened without following a link the moment it was made: what works in
    // it reaches it through this, whatever is put at its name later.
    os::UniqueFd folder;
};

// cut_output_name, then the stem's work folder "<stem>.parts" made with its parents and its
// marker created and locked in it (never through a link); a stem whose work folder another cut
// made or took in between is chosen again. Fails with the folder's file-system error. Blocks.
[[nodiscard]] Result<CutReservation>
reserve_cut_output(const Settings& settings, std::string_view channel, std::string_view platform,
                   std::string_view title, UtcTime start_time, std::string_view label);

// Moves `reservation` onto the stem cut_output_name gives for `label`: its work folder is
// renamed, with what it holds, onto a name that is free at that moment, and its marker's lock
// stays held. Fails with the file-system error, leaving the reservation as it was. Blocks.
[[nodiscard]] Status rename_cut_reservation(CutReservation& reservation, const Settings& settings,
                                            std::string_view channel, std::string_view platform,
                                            std::string_view title, UtcTime start_time,
                                            std::string_view label);

// Removes the work folder `work` ("<stem>.parts") that a killed cut, clip or waiting cut left:
// only when it is a folder (never a link to one), holds the cut marker, the marker's lock can be
// taken (no running job of any copy of the program holds it; a marker that can't be locked
// counts as held) and "<stem>.json" doesn't exist. The stem's temporaries go with it:
// "<stem>.mp4.part.mp4", "<stem>.part.mp4", "<stem>.chat.jsonl.part" and "<stem>.part.jpg",
// each only as a regular file that isn't another recording's video or picture (its own
// ".json" beside it). A folder without the marker, a recording's among them, is never touched.
// True when the folder went. Blocks.
[[nodiscard]] bool remove_abandoned_cut_folder(const std::filesystem::path& work);

// Removes everything of a cut's stem, each failure ignored: the work folder, then the outputs
// and their temporaries in the order they are made (video, chat, thumbnail, information file).
// With `work_fd`, the work folder held: it is emptied through it, and its name goes only while
// it still holds that folder (remove_held_folder).
[[nodiscard]] Task<void> remove_cut_files(std::filesystem::path stem, int work_fd = -1);

// "1:02:05"; "1.02.05"; "40 s", "2 min", "1 h 2 min". Seconds rounded half away from zero,
// negatives and NaN as 0, saturating.
[[nodiscard]] std::string format_clock(double seconds);
[[nodiscard]] std::string format_clock_for_name(double seconds);
[[nodiscard]] std::string format_duration_words(double seconds);

[[nodiscard]] std::vector<std::string> to_owned_args(const std::vector<std::string_view>& args);

} // namespace kavre
