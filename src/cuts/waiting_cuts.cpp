/*
 * Goes through the saved list of cuts whose video wasn't available yet and makes those that now
 * can be made. For each entry in turn, a pass probes the video, starts a job, cuts, and drops the
 * entry once the cut has succeeded or the entry is given up. Each entry handled adds to exactly
 * one of `saved`, `kept` and `given_up`. `retry_waiting_cuts` repeats such passes with a sleep
 * before each.
 */
#include "cuts/waiting_cuts.hpp"

#include "app/log.hpp"
#include "cuts/archive_lookup.hpp"
#include "cuts/past_cut.hpp"
#include "cuts/video_info.hpp"
#include "platforms/address.hpp"
#include "platforms/live_check.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

const Clock& clock_of(const WaitingCuts& context)
{
    return context.clock != nullptr ? *context.clock : real_clock();
}

// A removal that fails is only logged; the entry then stays in the file and comes up again in the
// next pass.
Task<void> drop_entry(fs::path file, std::string id)
{
    auto remove = [file, id] {
        if (Status removed = remove_pending_cut(file, id); !removed)
            log_warn("{}", redact_addresses(fmt::format("couldn't drop waiting cut {}: {}", id,
                                                        removed.error().full_text())));
    };
    co_await blocking(std::move(remove));
}

// An address that isn't a web link never reaches yt-dlp. It counts as a failed check, so such an
// entry is kept until it is too old.
Task<Result<VideoInfo>> check_video(const WaitingCuts& context, const Pending& entry)
{
    if (!is_web_link(entry.url))
        co_return box_text_error("not a web address");
    co_return co_await probe_past_video(std::nullopt, context.tools, entry.url,
                                        recording_platform(entry.platform));
}

} // namespace

Task<WaitingCutsPass> run_waiting_cuts_pass(WaitingCuts context)
{
    WaitingCutsPass pass;
    // Runs twice, so it is passed by copy both times and not moved.
    auto load = [file = context.pending_file] { return load_pending_cuts(file); };
    std::vector<Pending> first = co_await blocking(load);
    if (first.empty())
        co_return pass;
    auto ready = [tools = context.tools] { return tools_status(tools).ready; };
    if (!co_await blocking(std::move(ready)))
        co_return pass;

    pass.ran = true;
    // Read once, so every cut of this pass works with the same settings; without a callback the
    // defaults apply.
    const Settings settings = context.settings ? context.settings() : Settings{};
    // The list is read afresh because it may have changed while the tools were being checked.
    // Entries added after this wait for the next pass.
    std::vector<Pending> entries = co_await blocking(load);
    const Clock& clock = clock_of(context);
    for (const Pending& entry : entries) {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - entry.created_at)
                .count();
        // Age alone drops nothing: an entry at or past 604'800 s still gets this pass's probe and,
        // if the video is ready, its cut.
        const bool too_old = age >= kWaitingCutMaxAgeSecs;
        auto probed = co_await check_video(context, entry);
        if (!probed) {
            if (too_old) {
                log_warn("{}", redact_addresses(fmt::format(
                                   "giving up on waiting cut {} after {} days", entry.id, 7)));
                co_await drop_entry(context.pending_file, entry.id);
                ++pass.given_up;
            } else {
                log_warn("{}", redact_addresses(
                                   fmt::format("waiting cut {}: couldn't check the video: {}",
                                               entry.id, probed.error().full_text())));
                ++pass.kept;
            }
            continue;
        }
        // These entries are kept whatever their age, since the check itself worked. The negated
        // comparison also catches a NaN length, which `duration <= 0` would let through.
        if (probed->live || !(probed->duration > 0)) {
            log_info("{}", redact_addresses(fmt::format(
                               "waiting cut {}: still live ({}) or not ready (length {})", entry.id,
                               probed->live, probed->duration)));
            ++pass.kept;
            continue;
        }
        // The job is made only once a cut is really starting, so entries that are still waiting
        // add none. An entry from 3600 to 3690 gives it a length of 90 s.
        JobHandle job = new_job(context.jobs, "past", entry.platform, entry.channel_display,
                                entry.title, entry.end - entry.start);
        PastCut req;
        req.url = entry.url;
        req.platform = entry.platform;
        req.start = entry.start;
        req.end = entry.end;
        req.mode = CutMode::Fast;
        req.chat = true;
        // The probe above is the cut's own: the site is not asked twice.
        VideoInfo info = std::move(probed).value();
        auto cut =
            co_await cut_past_video(context.tools, settings, std::move(req), job, std::move(info));
        // Dropping the entry only after the cut has succeeded means a program stopped midway finds
        // it still listed and tries again.
        if (cut) {
            co_await drop_entry(context.pending_file, entry.id);
            ++pass.saved;
            continue;
        }
        // The failed job stays failed; if the entry is kept, the next attempt makes a new one.
        fail_job(job, cut.error());
        if (too_old) {
            co_await drop_entry(context.pending_file, entry.id);
            ++pass.given_up;
        } else {
            ++pass.kept;
        }
    }
    // Called after every pass that gets this far, even one that saved nothing.
    if (context.library_changed)
        context.library_changed();
    co_return pass;
}

Task<void> retry_waiting_cuts(WaitingCuts context)
{
    // The clock is borrowed, not owned, so one set in the context must outlive this endless task.
    const Clock& clock = clock_of(context);
    for (;;) {
        // Sleeping first puts the first pass a full interval after the start. Each pass gets its
        // own copy of the context, leaving this one whole for the next round.
        co_await clock.sleep_for(kWaitingCutsInterval);
        (void)co_await run_waiting_cuts_pass(context);
    }
}

} // namespace kavre
