/*
 * Runs a cut given in stream seconds as one job. The range is split into pieces the recording
 * holds and pieces it lacks, the archive is looked up only when something is lacking, then an
 * output name is reserved and the pieces are stitched. The steps hand back an outcome instead of
 * ending the job themselves, so cleanup and the closing finish_job or fail_job sit in one place.
 * An empty stem in that outcome means nothing was reserved and there is nothing to remove.
 */
#include "cuts/archive_cut.hpp"

#include "app/files.hpp"
#include "cuts/archive_lookup.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/stitch.hpp"
#include "cuts/stream_spans.hpp"
#include "library/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// How the cut went; `stem` is empty until the output was named. `marker` keeps the work
// folder's marker locked until the folder is gone; `folder` is the work folder held.
struct CutOutcome {
    fs::path stem;
    std::optional<AppError> error;
    StitchResult result;
    // Members are destroyed in reverse order, so the folder's descriptor closes before the
    // marker's lock is let go.
    os::LockFile marker;
    os::UniqueFd folder;
};

CutOutcome failed(fs::path stem, AppError error)
{
    return CutOutcome{std::move(stem), std::move(error), {}, {}, {}};
}

Task<CutOutcome> archive_cut_steps(JobHandle job, Settings settings, RecordingInfo info,
                                   fs::path tools, RecordingPlace place,
                                   std::optional<double> buffer_reach, double start, double end)
{
    std::vector<StreamSpan> spans = local_stream_spans(info, buffer_reach);
    std::vector<RangePiece> pieces = split_range_by_spans(start, end, spans);
    set_job_step(job, "Finding the archive…", std::nullopt);

    // Stays empty when the recording holds every piece; the stitching is handed it either way.
    std::optional<ArchiveFound> archive;
    const bool missing =
        std::any_of(pieces.begin(), pieces.end(), [](const RangePiece& p) { return !p.local; });
    if (missing) {
        const Platform site = recording_platform(info.platform);
        ArchiveLookup lookup = co_await find_stream_archive(tools, info, site);
        // This return comes before any name is reserved, so a failed lookup leaves the stem empty
        // and the caller skips its file cleanup.
        if (auto* unusable = std::get_if<ArchiveUnusable>(&lookup))
            co_return failed({}, box_formatted_error(fmt::format("plain: {}", unusable->reason)));
        archive = std::get<ArchiveFound>(std::move(lookup));
    }

    const std::string label =
        fmt::format("cut {}-{}", format_clock_for_name(start), format_clock_for_name(end));
    const UtcTime date = info.stream_started_at.value_or(info.record_started_at);
    // Captures copies, because the settings and info are still needed after this step has run
    // elsewhere.
    auto reserve = [settings, info, date, label] {
        return reserve_cut_output(settings, info.channel_display, info.platform, info.title, date,
                                  label);
    };
    auto reserved = co_await blocking(std::move(reserve));
    if (!reserved)
        co_return failed({}, box_formatted_error(
                                 save_folder_error_text(settings.save_folder, reserved.error())));
    CutReservation reservation = std::move(reserved).value();
    fs::path stem = reservation.stem;
    remember_job_path(job, stem.string());

    // Everything in the work folder is reached through the folder held since it was made.
    fs::path work = descriptor_path(reservation.folder.get());
    // The work path goes through the reservation's descriptor, so the reservation must keep that
    // folder open until the stitching ends. The stem is passed as a copy since the outcome needs
    // it afterwards.
    auto stitched = co_await stitch_with_archive(
        std::move(spans), std::move(pieces), std::move(work), std::move(archive), tools,
        std::move(info), std::move(place), stem, job, settings.chat_subtitles);
    CutOutcome outcome =
        stitched ? CutOutcome{std::move(stem), std::nullopt, std::move(*stitched), {}, {}}
                 : failed(std::move(stem), std::move(stitched).error());
    // Handed over on success and failure alike: the caller removes the work folder through this
    // descriptor while the marker is still locked.
    outcome.marker = std::move(reservation.marker);
    outcome.folder = std::move(reservation.folder);
    co_return std::move(outcome);
}

} // namespace

Task<void> run_archive_cut(JobHandle job, Settings settings, RecordingInfo info, fs::path tools,
                           RecordingPlace place, std::optional<double> buffer_reach, double start,
                           double end)
{
    remember_job_path(job, place.base.string());
    CutOutcome outcome =
        co_await archive_cut_steps(job, std::move(settings), std::move(info), std::move(tools),
                                   std::move(place), buffer_reach, start, end);
    const fs::path& stem = outcome.stem;
    if (!stem.empty()) {
        // Only the descriptor's number is captured; the outcome owns it and outlives the awaited
        // removal.
        auto remove_work = [work = path_with_suffix(stem, ".parts"), fd = outcome.folder.get()] {
            (void)remove_held_folder(work, fd);
        };
        co_await blocking(std::move(remove_work));
    }
    // The job is ended last, after the work folder and, on failure, the output's files have been
    // dealt with.
    if (outcome.error) {
        if (!stem.empty())
            co_await remove_cut_files(stem, outcome.folder.get());
        fail_job(job, *outcome.error);
        co_return;
    }
    finish_job(job, video_path_for(stem).string(), outcome.result.chat_messages,
               std::move(outcome.result.note));
}

} // namespace kavre
