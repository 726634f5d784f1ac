#pragma once
// Cutting a recording while it runs: the cut_recording request, the command's choice between
// the recording's own files, the site's archive, a waiting cut and a refusal, and the job body
// that cuts from the part files or the rewind buffer.
//
// The recordings table's lock is taken for the lookup only and the record's for a copy only;
// the recording goes on writing meanwhile. A recording whose task has ended counts as gone.

#include "app/app_context.hpp"
#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "library/recording_place.hpp"
#include "recorder/manager.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

namespace json {
class Reader;
}

struct LiveCut {
    std::optional<double> last; // the last N seconds
    std::optional<double> start;
    std::optional<double> end;
    bool keep_buffer = false;  // the whole rewind buffer
    bool stream_clock = false; // start and end are seconds since the stream started
    bool after_end = false;    // YouTube: accept a cut that waits for the stream's end
};

// An object (other keys skipped, a repeated key refused) or an array of up to six values in
// field order; numbers or null for the first three, booleans for the rest.
[[nodiscard]] LiveCut read_live_cut(json::Reader& r);

// What the command and its tasks reach.
struct LiveCutContext {
    Executor runtime;
    AppContext app; // settings and tools folder
    std::shared_ptr<JobList> jobs;
    Manager recordings;
    std::filesystem::path pending_file;
    const Clock* clock = nullptr; // the real clock when null
};

// The cut_recording command: the new job's id, "" for a stored waiting cut, or the refusal.
// Any thread but the core's: it may write pending-cuts.json.
[[nodiscard]] Result<std::string> cut_recording(const LiveCutContext& context, std::string_view id,
                                                LiveCut req);

// The job body for cuts the recording serves itself. `start` and `end` are video seconds;
// `length` is the recorded length when the command ran. The parts and the buffer's segments are
// read through the work folder `place` holds (the running recording's, place_of). Ends the job
// done or failed.
[[nodiscard]] Task<void> run_buffer_cut(Settings settings, std::optional<double> last,
                                        std::optional<double> start, std::optional<double> end,
                                        bool keep_buffer, JobHandle job,
                                        std::filesystem::path tools, RecordingPlace place,
                                        std::shared_ptr<LiveRecord> record, double length,
                                        const Clock* clock);

// ".kavre-cut-{job id}.ts" in the folder that holds the recording: outside its work folder and
// its file family, so finishing never takes it for a part.
[[nodiscard]] std::filesystem::path joined_buffer_path(const std::filesystem::path& base,
                                                       std::string_view job_id);

// Deletes the joined buffer files ".kavre-cut-*.ts" an earlier run left in `folder` (not
// below it). Gives how many went. Blocks.
std::size_t remove_stale_joined_buffers(const std::filesystem::path& folder);
// The same in every library root and its folders as deep as the library scan looks, and in the
// save folder's tree the work folders of cuts, clips and waiting cuts that were killed
// (remove_abandoned_cut_folder). Run at start-up before the rescue: the recording whose cut left
// the file may be rescued next. Gives how many files and folders went. Blocks.
std::size_t remove_stale_cut_files(const Settings& settings);

} // namespace kavre
