#pragma once
// A recording's task: set-up (keep-awake hold, chat), capture attempts one at a time, the
// settling of each attempt's part, the failure window, outages ridden out by live checks, and
// one finish sequence that turns the parts into the MP4.

#include "app/async.hpp"
#include "recorder/outage.hpp"
#include "recorder/recording_context.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavre {

// Fifteen weak attempts (empty, or under 5 s of video) within ten minutes give up the stream.
inline constexpr std::size_t kWeakAttemptLimit = 15;
inline constexpr std::chrono::seconds kWeakAttemptWindow{600};
inline constexpr double kStrongPartSecs = 5.0;
// A part under this many bytes with no video is empty: it is deleted and its index reused.
inline constexpr std::uint64_t kEmptyPartBytes = 65'536;

// Runs drive_recording to its end, then sets `finished` and only after that fires
// `finished_signal`, so a woken waiter sees the recording as finished.
[[nodiscard]] Task<void> run_recording_task(RecordingContext ctx,
                                            std::shared_ptr<std::atomic<bool>> finished,
                                            Signal finished_signal);

// The recording's whole life after its start. Everything it learns goes into the shared record,
// the information file, site health and the log.
[[nodiscard]] Task<void> drive_recording(RecordingContext ctx);

// "<base name>.parts/part001.ts"
[[nodiscard]] std::string part_file_text(const std::filesystem::path& base, std::uint32_t index);

// The finish sequence: chat off, the reason's note and tag, the rewind-buffer join, finishing
// into the MP4, the final information file and view. Never stopped by the stop signal.
[[nodiscard]] Task<void> finish_sequence(RecordingContext ctx, FinishReason reason,
                                         std::string name);

// After a successful finishing: marks the record done: no "needs_space" or "finish_retried", no
// error or failure, an end time.
void mark_recording_done(RecordingInfo& info, UtcTime now);

// Clears the work folder of a finished recording through `work`, the folder held open: only
// what the recording and its finish made goes, the regular files of the program's own user with
// one name at the names of its parts (each Part's, and "part<digits>.ts"), at names that begin
// with a part's name and a dot (what finishing makes beside a part) and at the join lists' names
// ("join*.txt"); and the lock's file with what was moved aside from its name. Anything else (a
// folder, a link, a FIFO, another user's file, a file with a further name, a name the program never
// gives) stays, and so does the folder then, with a log line; an empty folder goes while its name
// still leads to it. Blocks.
// The emptied folder is removed through the place's held save folder (by its name without one).
void clear_finished_work_folder(const RecordingPlace& place, int work,
                                const std::vector<Part>& parts);

// clear_finished_work_folder on the blocking pool; without `work`, through the folder at the name
// opened without following a link, when it is the program's user's. Called only once the
// information file that says "done" is written: until then the parts are what a later start
// finishes from.
[[nodiscard]] Task<void> remove_finished_parts(RecordingPlace place, std::vector<Part> parts);

// The chat as "<base>.ass" beside a finished video (when `look` is on and the recording has a chat
// file of the program's own), read and written through the place's held save folder. Made once
// the record says "done", by the finish and by the start-up rescue alike; a failure is logged
// under `name` and leaves the video as it is.
[[nodiscard]] Task<void> make_recording_subtitles(RecordingPlace place, RecordingInfo info,
                                                  ChatSubtitlesSetting look, std::string name);

// Whether the start-up rescue tries the failed finish of this record again by itself: not when it
// waits for space (tried at every start) or was tried once already.
[[nodiscard]] bool will_retry_finish(const RecordingInfo& info);

// What comes next for a failed recording whose parts are kept, in one sentence for the
// notification and the quit's report: the next start tries again; for want of space, every
// start does; after the last try of its own, Kavre waits for the user's Try again.
[[nodiscard]] std::string_view failed_finish_next_text(const RecordingInfo& info);
// A failed recording in one text, as the quit's report gives it: its plain failure (or
// kUnfinishedPlain), then, when it has parts, what comes next for them.
[[nodiscard]] std::string unfinished_recording_text(const RecordingInfo& info);

// The plain sentence of a recording's failed end when its record has none (a file from before
// the sentences were kept, a failure of some other step).
inline constexpr std::string_view kUnfinishedPlain =
    "Kavre couldn't turn the recorded parts into one video.";

// The plain sentence of a rewind buffer that couldn't be joined into the parts.
[[nodiscard]] std::string rewind_join_failure_text(const AppError& error);

// Tells of a recording that ended failed by a desktop notification, only while the main window
// is hidden (its card on the page tells it otherwise) and under the Notifications switch:
// "Recording of {name} didn't finish", the record's plain failure, and, when the parts are kept,
// their folder's name and what comes next (failed_finish_next_text). Clicking it shows the
// recording's card in the Library (the window as it is for a record without an id). The context's
// tell_failed_out_of_view hears of it while the window is hidden, whatever the switch says. Any
// thread.
void notify_failed_recording(const AppContext& app, const RecordingInfo& info,
                             const std::filesystem::path& base, bool parts_kept);

// "No video was recorded: {site} kept dropping the connection straight away (15 tries), ..."
[[nodiscard]] std::string kept_failing_error(std::string_view site_name);

} // namespace kavre
