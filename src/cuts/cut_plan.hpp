#pragma once
// Where each piece of a range on a running recording's stream clock would come from: the
// recording, the site's archive, the stream's video after it ends, or nowhere; with the line
// and the flags the cut dialog shows. The archive lookups are cached per recording for less
// than 180 s, since the page asks again after every edit of the range.

#include "app/app_context.hpp"
#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "cuts/stream_spans.hpp"
#include "recorder/manager.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre {

enum class CutSource { Recording, Archive, AfterEnd, None };

// "recording", "archive", "after_end", "none".
[[nodiscard]] std::string_view cut_source_text(CutSource source);

struct CutSpan {
    double from = 0; // seconds on the stream's clock
    double to = 0;
    CutSource source = CutSource::None;

    bool operator==(const CutSpan&) const = default;
};

struct CutPlan {
    std::vector<CutSpan> spans;
    std::string line;
    // From the first to the last recording piece, only when the whole range can't be had now.
    std::optional<std::pair<double, double>> reachable;
    bool all_now = false;
    bool after_end = false;
};

// {"spans":[{"from","to","source"}...],"line","reachable":null|[from,to],"all_now","after_end"}
[[nodiscard]] std::string cut_plan_json(const CutPlan& plan);

// The plan of `pieces` for a recording of this platform key. `problem` is the archive's
// (Twitch and Kick): none when it is usable.
[[nodiscard]] CutPlan make_cut_plan(const std::vector<RangePiece>& pieces,
                                    std::string_view platform,
                                    const std::optional<std::string>& problem);

// The archive lookups of plan_cut by recording id. Entries are replaced, never removed. Its
// lock is held only to read or store one entry. Any thread.
class ArchiveChecks {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The problem of a lookup that ended less than 180 s before `now` (at most 179 whole
    // seconds), none inside when the archive was usable; nullopt when there is no fresh entry.
    [[nodiscard]] std::optional<std::optional<std::string>> fresh(std::string_view id,
                                                                  TimePoint now) const;
    // `listed_at` is the monotonic time the lookup ended.
    void store(std::string id, TimePoint listed_at, std::optional<std::string> problem);

private:
    struct Check {
        TimePoint listed_at;
        std::optional<std::string> problem;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Check, std::less<>> checks_;
};

// The plan_cut command. Refuses only a recording that isn't running ("That recording isn't
// running any more"); every archive problem ends up in the line. Runs yt-dlp only for a Twitch
// or Kick range with a missing piece and no fresh lookup; no lock is held meanwhile.
// `clock` (the real one when null) times the cache. `app` gives the tools folder, `recordings`
// the running recording.
[[nodiscard]] Task<Result<CutPlan>> plan_cut(AppContext app, Manager recordings,
                                             std::shared_ptr<ArchiveChecks> checks,
                                             const Clock* clock, std::string id, double start,
                                             double end);

} // namespace kavre
