#pragma once
// A cut of a past broadcast: the cut_past request, the job task that finds the broadcast,
// fetches only the wanted window, cuts it, keeps the chat replay when asked and finishes the
// output as a library recording.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "cuts/media_probe.hpp"
#include "cuts/save_cut.hpp"
#include "cuts/video_info.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

namespace json {
class Reader;
}

struct PastCut {
    std::string url;
    std::string platform;
    double start = 0;
    double end = 0;
    CutMode mode = CutMode::Fast;
    bool chat = false;
    std::optional<std::string> quality;
};

// An object with the keys url, platform, start, end, mode, chat and an optional quality, or an
// array of those values in that order (6 or 7 elements). The mode is "fast" or "exact".
[[nodiscard]] PastCut read_past_cut(json::Reader& r);

// An absolute http(s) address with a host: the only kind a cut hands to yt-dlp.
[[nodiscard]] bool is_web_link(std::string_view url);

// "720p" from the first stream with a height; nullopt when the probe failed or none has one.
[[nodiscard]] std::optional<std::string> resolution_label(const Result<Probe>& probe);

// The job's platform key and the site's display name for a request's platform text.
struct SiteNames {
    std::string key;
    std::string display;
};
[[nodiscard]] SiteNames past_cut_site(std::string_view platform);

// The cut_past command's body after the request was read: refuses a url that isn't an absolute
// http(s) address ("url must be a web address", the router's invalid-argument form) and a bad
// range (its message); otherwise makes the job, starts its task on `ex` and answers the id.
[[nodiscard]] Result<std::string> cut_past(const Executor& ex, std::shared_ptr<JobList> jobs,
                                           std::filesystem::path tools, Settings settings,
                                           PastCut req);

// The job task: run_past_cut, and fail_job with its error.
[[nodiscard]] Task<void> run_cut_past_job(Settings settings, std::filesystem::path tools,
                                          PastCut req, JobHandle job);

// The saved video's path, the job finished; or the error, nothing of the cut left behind.
[[nodiscard]] Task<Result<std::filesystem::path>>
run_past_cut(std::filesystem::path tools, Settings settings, PastCut req, JobHandle job);
// run_past_cut from the broadcast's probe on, for a caller that has probed it already.
[[nodiscard]] Task<Result<std::filesystem::path>> cut_past_video(std::filesystem::path tools,
                                                                 Settings settings, PastCut req,
                                                                 JobHandle job, VideoInfo info);

} // namespace kavre
