#include "cuts/archive_cut.hpp"

namespace kavre {

Task<void> run_archive_cut(JobHandle job, Settings, RecordingInfo, std::filesystem::path,
                           std::filesystem::path, std::optional<double>, double, double)
{
    fail_job(job, box_text_error("not available yet"));
    co_return;
}

} // namespace kavre
