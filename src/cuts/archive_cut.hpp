#pragma once
// The job body of a cut on the stream's clock: which pieces the recording holds, the archive
// lookup when a piece is missing, the output name, the stitching, and the job's end.

#include "app/async.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"

#include <filesystem>
#include <optional>

namespace kavre {

// `job` is a "live" job whose secs is end - start; `info` is the recording's copy taken when the
// cut was asked for; `place` is the recording's place (RecordingPlace: its base and its held work
// folder); `buffer_reach` is the running recording's rewind-buffer reach in seconds when known;
// `start` < `end` are seconds on the stream's clock. Ends with exactly one finish_job or fail_job;
// a failure leaves none of the output's files and no work folder behind.
[[nodiscard]] Task<void> run_archive_cut(JobHandle job, Settings settings, RecordingInfo info,
                                         std::filesystem::path tools, RecordingPlace place,
                                         std::optional<double> buffer_reach, double start,
                                         double end);

} // namespace kavre
