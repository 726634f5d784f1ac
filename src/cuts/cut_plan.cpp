/*
 * Works out where each part of a span picked on a running recording would come from, and gives the
 * answer as a user-facing line and as JSON. plan_cut copies the recording's state, splits the span
 * into held and missing pieces, and looks for the site's archive only when a piece is missing and
 * the site has one. make_cut_plan then turns the pieces, the platform and the lookup's problem
 * into a plan without any I/O, and cut_plan_json writes it out. Lookup outcomes are shared between
 * calls through ArchiveChecks, under its mutex.
 */
#include "cuts/cut_plan.hpp"

#include "app/json_writer.hpp"
#include "cuts/archive_lookup.hpp"
#include "cuts/cut_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace kavre {

namespace {

// A lookup is reused while fewer than this many whole seconds have passed.
constexpr std::chrono::seconds kArchiveCheckFresh{180};

// Every key but "twitch" reads as Kick, so call it only with a key has_archive accepts. A site
// added there needs its name here too.
std::string_view archive_site_display(std::string_view key)
{
    return key == "twitch" ? "Twitch" : "Kick";
}

bool has_archive(std::string_view key)
{
    return key == "twitch" || key == "kick";
}

// A clock with `decimals` places of seconds, "0:00:06.4"; negatives and NaN as 0.
std::string clock_with_decimals(double seconds, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    // Rounded to units before the whole seconds are split off, so a carry reaches them: 6.96 with
    // one decimal is 70 units, giving "0:00:07.0" and not 6 seconds with ten tenths.
    const double units = std::round(std::max(std::isnan(seconds) ? 0.0 : seconds, 0.0) * scale);
    const double whole = std::floor(units / scale);
    return fmt::format("{}.{:0{}}", format_clock(whole),
                       static_cast<long long>(units - whole * scale), decimals);
}

// A missing piece as the plan line names it: in whole seconds, or with as many decimals as it
// takes (up to three) for its two ends to read apart, so a piece under a second that whole
// seconds show as "0:00:06–0:00:06" reads "0:00:06.0–0:00:06.4".
std::string missing_piece_text(double from, double to)
{
    std::string a = format_clock(from);
    std::string b = format_clock(to);
    // Both ends gain decimals together and stop at the first difference: 6.01 and 6.04 are still
    // alike at one decimal and part at two. Ends alike at three decimals are printed alike.
    for (int decimals = 1; a == b && decimals <= 3; ++decimals) {
        a = clock_with_decimals(from, decimals);
        b = clock_with_decimals(to, decimals);
    }
    return fmt::format("{}–{}", a, b);
}

} // namespace

std::string_view cut_source_text(CutSource source)
{
    switch (source) {
    case CutSource::Recording:
        return "recording";
    case CutSource::Archive:
        return "archive";
    case CutSource::AfterEnd:
        return "after_end";
    case CutSource::None:
        break;
    }
    // Reached by None, and by a value outside the enumerators.
    return "none";
}

std::string cut_plan_json(const CutPlan& plan)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("spans");
    w.begin_array();
    for (const CutSpan& span : plan.spans) {
        w.begin_object();
        w.key("from");
        w.number(span.from);
        w.key("to");
        w.number(span.to);
        w.key("source");
        w.string(cut_source_text(span.source));
        w.end_object();
    }
    w.end_array();
    w.key("line");
    w.string(plan.line);
    w.key("reachable");
    // The key is written either way, as [from, to] or as null.
    if (plan.reachable) {
        w.begin_array();
        w.number(plan.reachable->first);
        w.number(plan.reachable->second);
        w.end_array();
    } else {
        w.null();
    }
    w.key("all_now");
    w.boolean(plan.all_now);
    w.key("after_end");
    w.boolean(plan.after_end);
    w.end_object();
    return out;
}

CutPlan make_cut_plan(const std::vector<RangePiece>& pieces, std::string_view platform,
                      const std::optional<std::string>& problem)
{
    // One source serves all missing pieces, since it hangs only on the platform and the lookup's
    // problem. It stays None for an archive site whose lookup reported a problem.
    CutSource missing = CutSource::None;
    if (platform == "youtube")
        missing = CutSource::AfterEnd;
    else if (has_archive(platform) && !problem)
        missing = CutSource::Archive;

    CutPlan plan;
    bool any_missing = false;
    bool any_held = false;
    std::string ranges;
    for (const RangePiece& piece : pieces) {
        plan.spans.push_back({piece.from, piece.to, piece.local ? CutSource::Recording : missing});
        if (piece.local) {
            any_held = true;
            continue;
        }
        any_missing = true;
        if (!ranges.empty())
            ranges += ", ";
        ranges += missing_piece_text(piece.from, piece.to);
    }
    // Runs from the start of the first held piece to the end of the last, so the pieces must come
    // in time order: held 10–20 and 30–40 give 10–40. The any_held check is what makes both
    // searches sure to find a piece before they are dereferenced.
    auto reachable = [&]() -> std::optional<std::pair<double, double>> {
        if (!any_held)
            return std::nullopt;
        auto first =
            std::find_if(pieces.begin(), pieces.end(), [](const RangePiece& p) { return p.local; });
        auto last = std::find_if(pieces.rbegin(), pieces.rend(),
                                 [](const RangePiece& p) { return p.local; });
        return std::make_pair(first->from, last->to);
    };

    // An empty list of pieces lands here as well.
    if (!any_missing) {
        plan.line = "From your recording";
        plan.all_now = true;
    } else if (missing == CutSource::Archive) {
        plan.line = any_held ? fmt::format("From {}'s archive + your recording",
                                           archive_site_display(platform))
                             : fmt::format("From {}'s archive", archive_site_display(platform));
        plan.all_now = true;
    } else if (missing == CutSource::AfterEnd) {
        plan.line = fmt::format("YouTube only allows {} after the stream ends", ranges);
        plan.after_end = true;
        plan.reachable = reachable();
    } else {
        // An archive site gets this far only with a problem set, as without one its missing pieces
        // would have come from the archive.
        std::string reason;
        if (platform == "rumble")
            reason = "Rumble: not available yet";
        else if (has_archive(platform))
            reason = problem.value_or("");
        else
            reason = "This site doesn't offer it";
        plan.line = fmt::format("{} can't be reached. {}", ranges, reason);
        plan.reachable = reachable();
    }
    return plan;
}

// The outer optional is empty when there is no lookup recent enough to use; the inner one is empty
// when the lookup found no problem. Callers must keep the two apart.
std::optional<std::optional<std::string>> ArchiveChecks::fresh(std::string_view id,
                                                               TimePoint now) const
{
    std::lock_guard lock(mutex_);
    auto it = checks_.find(id);
    if (it == checks_.end())
        return std::nullopt;
    // The cast drops the fraction: 179.9 s counts as 179 and is still reused, 180 s is not.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.listed_at);
    if (elapsed >= kArchiveCheckFresh)
        return std::nullopt;
    return it->second.problem;
}

void ArchiveChecks::store(std::string id, TimePoint listed_at, std::optional<std::string> problem)
{
    std::lock_guard lock(mutex_);
    // Overwrites an earlier entry for the same id; a plain insert would keep the expired one, and
    // every later plan would look the archive up again.
    checks_.insert_or_assign(std::move(id), Check{listed_at, std::move(problem)});
}

Task<Result<CutPlan>> plan_cut(AppContext app, Manager recordings,
                               std::shared_ptr<ArchiveChecks> checks, const Clock* clock,
                               std::string id, double start, double end)
{
    const Clock& time = clock ? *clock : real_clock();
    auto handle = recordings.find_recording(id);
    if (!handle || handle->finished->load())
        co_return box_text_error("That recording isn't running any more");
    RecordingInfo info;
    std::optional<double> reach;
    // Copied out because the lookup below can suspend this coroutine while the recording goes on
    // changing.
    handle->record->with_record([&](const LiveRecord& r) {
        info = r.info;
        reach = r.buffer_reach_secs;
    });
    const std::vector<RangePiece> pieces =
        split_range_by_spans(start, end, local_stream_spans(info, reach));
    const bool missing =
        std::any_of(pieces.begin(), pieces.end(), [](const RangePiece& p) { return !p.local; });

    std::optional<std::string> problem;
    if (missing && has_archive(info.platform)) {
        if (auto cached = checks->fresh(id, time.steady_now())) {
            problem = std::move(*cached);
        } else {
            const Platform site = recording_platform(info.platform);
            auto find = find_stream_archive(app.tools_dir(), info, site);
            ArchiveLookup found = co_await std::move(find);
            if (auto* unusable = std::get_if<ArchiveUnusable>(&found))
                problem = unusable->reason;
            // A failed lookup is stored too, so planning again soon doesn't repeat it. The time is
            // taken after the lookup, so a slow one doesn't use up its own freshness. The mutex
            // isn't held during the lookup: two plans at once may both run one, and the later
            // store stays.
            checks->store(id, time.steady_now(), problem);
        }
    }
    co_return make_cut_plan(pieces, info.platform, problem);
}

} // namespace kavre
