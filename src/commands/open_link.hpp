#pragma once
// The paste box: open_link decides what a pasted link is and acts on it. A clip starts a clip
// job, a past video (or a YouTube video that isn't live) is probed for the cut dialog, and a
// live stream or channel starts a recording.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "platforms/live_check.hpp"
#include "recorder/begin_recording.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The clip download's task body (settings snapshot, tools folder, platform, canonical clip
// link, the job): it finishes or fails the job itself.
using ClipTask = std::function<Task<void>(Settings settings, std::filesystem::path tools,
                                          Platform platform, std::string link, JobHandle job)>;

// A clip or past video that the link table recognised, with its canonical link.
struct RecognizedLink {
    enum class Kind { Clip, PastVideo };
    Kind kind = Kind::Clip;
    Platform platform = Platform::Other;
    std::string url; // https, the site's canonical host and path

    bool operator==(const RecognizedLink&) const = default;
};

// The link table of the paste box on trimmed text; nullopt when no row matches (a channel, a
// live link, another site, or text that isn't a link). A row whose channel, id or slug would be
// empty never matches. A "clip" query value is percent-encoded as one path segment.
[[nodiscard]] std::optional<RecognizedLink> recognize_link(std::string_view trimmed);

// The host key: the host without leading "www." labels, then without leading "m." labels,
// lower-cased.
[[nodiscard]] std::string host_key(std::string_view host);

struct OpenLinkContext {
    std::filesystem::path tools;
    std::function<Settings()> settings;
    std::shared_ptr<JobList> jobs;
    StartFromLink start_recording;
    ClipTask run_clip;
    Executor runtime; // where clip tasks run
};

// The answer: {"kind":"recording","id":…}, {"kind":"past","info":{…}} or {"kind":"clip",
// "job":…}; a failure's full text is the rejection.
[[nodiscard]] Task<Result<std::string>> open_link(OpenLinkContext context, std::string url,
                                                  std::optional<std::string> quality,
                                                  std::optional<bool> save_chat);

} // namespace kavre
