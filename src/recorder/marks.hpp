#pragma once
// Marks on a running recording (the tray, a live card, the window's key) and their notes, on a
// running recording's record or a finished one's information file.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "app/time.hpp"
#include "recorder/manager.hpp"

#include <cstddef>
#include <string>

namespace kavre {

// A mark just made: its place in the list and in the video.
struct MadeMark {
    std::size_t index = 0;
    double video_secs = 0;
};

// Marks the running recording `id` at `now` and saves its record; refused with the sentence the
// page shows when it isn't capturing (gone, finished, being saved) or holds the most marks.
[[nodiscard]] Task<Result<MadeMark>> mark_running_recording(Manager manager, std::string id,
                                                            UtcTime now);

// Sets the note of mark `index` of recording `id`: on the running recording's record, or in the
// information file of the recording in the library (finished or failed). Refused with the
// sentence the page shows.
[[nodiscard]] Task<Status> note_recording_mark(Manager manager, Settings settings, std::string id,
                                               std::size_t index, std::string note);

} // namespace kavre
