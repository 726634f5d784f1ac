#pragma once
// The marks of a recording carried into its finished video as chapters: a stream copy of the
// video made at its converting name with the chapters of an ffmetadata file, which then takes
// that name. Only a recording with marks goes through it.

#include "app/async.hpp"
#include "app/error.hpp"
#include "library/recording_marks.hpp"

#include <filesystem>
#include <vector>

namespace kavre::finishing {

// The video at `converting` copied with the marks as chapters (marks_chapters_text up to
// `video_secs`) and put back at its name. The chapters' file and the copy are made beside it
// ("<converting>.chapters.txt", "<converting>.chapters.mp4") and removed whatever the outcome; on
// a failure the video at `converting` is as it was. Nothing to do without marks.
[[nodiscard]] Task<Status> add_mark_chapters(std::filesystem::path ffmpeg,
                                             std::filesystem::path converting,
                                             std::vector<Mark> marks, double video_secs);

} // namespace kavre::finishing
