/*
 * Starts a cut of a running recording's last minutes and words its outcome. save_last_minutes
 * compares the minutes asked for with what is recorded and has all_there_is_text explain a shorter
 * cut. last_minutes_json writes that result for the page.
 */
#include "commands/recording_actions.hpp"

#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "library/timeline.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kavre {

std::string all_there_is_text(double recorded_secs)
{
    // Rounding comes before the split into minutes, so 119.6 gives 2:00 and not 1:60. Negative or
    // non-finite input gives 0:00.
    const double rounded = std::isfinite(recorded_secs) ? std::round(recorded_secs) : 0.0;
    const auto total = rounded > 0 ? static_cast<std::uint64_t>(rounded) : std::uint64_t{0};
    return fmt::format("Only {}:{:02} has been recorded so far, so the cut holds all of it.",
                       total / 60, total % 60);
}

Result<LastMinutesCut> save_last_minutes(const LiveCutContext& context, std::string_view id,
                                         std::uint32_t minutes)
{
    if (minutes < kLastMinutesMin || minutes > kLastMinutesMax)
        return box_text_error("Pick from 1 to 60 minutes to save");
    double recorded = 0;
    std::string name;
    // An id that isn't found leaves recorded at 0, and cut_recording is still called with it.
    if (auto handle = context.recordings.find_recording(id)) {
        handle->record->with_record([&](const LiveRecord& r) {
            recorded = total_video_secs(r.info.parts);
            name = r.info.channel_display;
        });
    }
    const double asked = minutes * 60.0;
    LiveCut req;
    req.last = asked;
    auto job = cut_recording(context, id, req);
    if (!job)
        return std::move(job).error();
    // With 5 minutes asked (300 s) and 83 s recorded, secs is 83 and said reads "Only 1:23…"; from
    // 300 s on, said stays unset.
    LastMinutesCut cut{*job, std::min(asked, recorded)};
    if (recorded < asked)
        cut.said = all_there_is_text(recorded);
    log_info("{}: saving the last {} minute(s){}", name, minutes,
             cut.said ? fmt::format(" ({:.0f} s recorded)", recorded) : std::string());
    return cut;
}

std::string last_minutes_json(const LastMinutesCut& cut)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("job");
    w.string(cut.job);
    w.key("secs");
    w.number(cut.secs);
    if (cut.said) {
        w.key("said");
        w.string(*cut.said);
    }
    w.end_object();
    return out;
}

} // namespace kavre
