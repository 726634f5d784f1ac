#include "library/auto_delete.hpp"

#include "app/activity_events.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "library/info_cache.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/trash.hpp"
#include "os/lock_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

namespace kavre {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// An item with the information file it came from, which the pass needs and the page doesn't.
struct Selected {
    CleanupItem item;
    fs::path info_path;
};

struct Selection {
    std::vector<Selected> items;
    std::uint64_t library_bytes = 0;
    std::uint64_t library_count = 0;
};

// The work folder "<base>.parts" beside the information file "<base>.json".
fs::path work_folder_of(const fs::path& info_path)
{
    fs::path work = info_path;
    work.replace_extension(".parts");
    return work;
}

// Whether a finish runs or is about to run on the recording: its work-folder lock is held (by
// its recording, the start-up rescue or a Try again of any copy of the program), or can't be
// taken at all, which the recorder counts as held too. Without a work folder or a lock file in it
// nobody holds it. Takes the lock for a moment where it is free; makes nothing. Blocks.
bool work_folder_held(const fs::path& info_path)
{
    os::LockFile probe;
    const int err = os::try_lock_in_folder(work_folder_of(info_path), kRecordingLockName,
                                           os::LockOpen::Existing, probe);
    return err != 0 && err != ENOENT;
}

std::uint64_t recording_bytes(const fs::path& info_path)
{
    std::uint64_t total = 0;
    for (const auto& file : existing_recording_files(info_path))
        total += path_size(file);
    return total;
}

// g × 10^9 bytes with the fraction dropped; below 0 (or not a number) gives 0, past the range
// the largest count.
std::uint64_t limit_bytes(double gb)
{
    const double bytes = gb * 1e9;
    if (!(bytes > 0))
        return 0;
    if (bytes >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

Selected make_selected(const LibraryEntry& e, std::uint64_t bytes, std::string_view reason)
{
    return Selected{
        CleanupItem{e.info->id, e.info->title, e.info->channel_display, e.info->record_started_at,
                    bytes, std::string(reason)},
        e.info_path,
    };
}

Result<Selection> select(const Settings& settings, const AutoDelete& rules,
                         std::span<const std::string> running_ids, UtcTime now)
{
    std::optional<UtcTime> cutoff;
    if (rules.max_age_days) {
        // In seconds, where every day count fits; the cutoff must still be a representable time.
        using std::chrono::seconds;
        const std::int64_t earliest =
            std::chrono::ceil<seconds>(UtcTime::min().time_since_epoch()).count();
        const std::int64_t now_secs = std::chrono::floor<seconds>(now.time_since_epoch()).count();
        const std::int64_t back = static_cast<std::int64_t>(*rules.max_age_days) * kSecondsPerDay;
        if (now_secs - back < earliest + 1)
            return box_text_error("That age limit reaches back before the earliest date Kavre "
                                  "can work with. Choose fewer days.");
        cutoff = now - seconds(back);
    }

    const std::unordered_set<std::string_view> running(running_ids.begin(), running_ids.end());
    const std::vector<LibraryEntry> entries = list_library(settings);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(entries.size());
    Selection out;
    out.library_count = entries.size();
    for (const auto& e : entries) {
        sizes.push_back(recording_bytes(e.info_path));
        out.library_bytes += sizes.back();
    }
    // Eligible like a running recording is not: one whose finish runs or is about to run, as
    // its work-folder lock tells (a failed recording while its Try again waits for its parts to
    // go quiet still says "failed").
    std::vector<bool> eligible(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RecordingInfo& info = *entries[i].info;
        eligible[i] = is_finished(info.status) && !info.keep && !running.contains(info.id) &&
                      !work_folder_held(entries[i].info_path);
    }

    std::vector<bool> taken(entries.size(), false);
    if (cutoff) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& info = *entries[i].info;
            if (eligible[i] && info.record_started_at < *cutoff) {
                taken[i] = true;
                out.items.push_back(make_selected(entries[i], sizes[i], kCleanupReasonAge));
            }
        }
    }

    if (rules.max_total_gb) {
        const std::uint64_t limit = limit_bytes(*rules.max_total_gb);
        std::uint64_t total = 0;
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (taken[i])
                continue;
            total += sizes[i];
            if (eligible[i])
                candidates.push_back(i);
        }
        std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
            return entries[a].info->record_started_at < entries[b].info->record_started_at;
        });
        for (std::size_t i : candidates) {
            if (total <= limit)
                break;
            out.items.push_back(make_selected(entries[i], sizes[i], kCleanupReasonSpace));
            total -= std::min(total, sizes[i]);
        }
    }
    return out;
}

// Moves one selected recording unless it changed since the selection. True when it moved.
bool move_selected(const Selected& s, const Settings& settings,
                   const std::unordered_set<std::string_view>& running)
{
    // Its own file read again rather than the whole library listed again: the checks are the
    // same (gone, kept, running, no longer finished) and a pass stays linear in its items.
    // The work-folder lock is held until the files are moved: a finish that starts meanwhile
    // (a Try again, another copy's rescue) finds it held and leaves the recording alone. One
    // that holds it already keeps the recording here.
    os::LockFile work_lock;
    const int locked =
        os::lock_in_folder(work_folder_of(s.info_path), kRecordingLockName, work_lock);
    if (locked != 0 && locked != ENOENT)
        return false;
    auto info = read_recording_info_cached(s.info_path);
    if (!info || (*info)->id != s.item.id || (*info)->keep || running.contains((*info)->id))
        return false;
    if (auto moved = trash_recording_files(s.info_path, (*info)->status); !moved) {
        log_warn("auto-delete: {}", moved.error().full_text());
        return false;
    }
    remove_empty_folders_up_to_root(s.info_path, library_roots(settings));
    return true;
}

double gigabytes(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / 1e9;
}

// "3 old recordings (4.5 GB) to the Trash": what a pass moved, as the notification and the
// Activity view say it.
std::string moved_recordings_text(const AutoDeleteOutcome& outcome)
{
    return fmt::format("{} old recording{} ({:.1f} GB) to the Trash", outcome.moved,
                       outcome.moved == 1 ? "" : "s", gigabytes(outcome.bytes));
}

// The recordings an auto-delete pass moved, for the Activity view: "Name: Title", the first
// kAutoDeleteNamed of them, then how many more.
constexpr std::size_t kAutoDeleteNamed = 10;

std::string auto_delete_removed_text(const std::vector<std::string>& moved)
{
    std::string out;
    for (std::size_t i = 0; i < moved.size() && i < kAutoDeleteNamed; ++i) {
        if (i > 0)
            out += "; ";
        out += moved[i];
    }
    if (moved.size() > kAutoDeleteNamed)
        out += fmt::format("; and {} more", moved.size() - kAutoDeleteNamed);
    return out;
}

} // namespace

std::string cleanup_preview_json(const CleanupPreview& preview)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("items");
    w.begin_array();
    for (const auto& item : preview.items) {
        w.begin_object();
        w.key("id");
        w.string(item.id);
        w.key("title");
        w.string(item.title);
        w.key("channel_display");
        w.string(item.channel_display);
        w.key("record_started_at");
        w.time(item.record_started_at);
        w.key("bytes");
        w.uint(item.bytes);
        w.key("reason");
        w.string(item.reason);
        w.end_object();
    }
    w.end_array();
    w.key("bytes");
    w.uint(preview.bytes);
    w.key("library_bytes");
    w.uint(preview.library_bytes);
    w.key("library_count");
    w.uint(preview.library_count);
    w.end_object();
    return out;
}

Result<CleanupPreview> select_auto_delete(const Settings& settings, const AutoDelete& rules,
                                          std::span<const std::string> running_ids, UtcTime now)
{
    auto selection = select(settings, rules, running_ids, now);
    if (!selection)
        return std::move(selection).error();
    CleanupPreview preview;
    preview.library_bytes = selection->library_bytes;
    preview.library_count = selection->library_count;
    preview.items.reserve(selection->items.size());
    for (auto& s : selection->items) {
        preview.bytes += s.item.bytes;
        preview.items.push_back(std::move(s.item));
    }
    return preview;
}

AutoDeleteOutcome run_auto_delete(const Settings& settings,
                                  std::span<const std::string> running_ids, UtcTime now)
{
    if (!settings.auto_delete.enabled)
        return {};
    auto selection = select(settings, settings.auto_delete, running_ids, now);
    if (!selection) {
        log_warn("auto-delete: {}", selection.error().full_text());
        return {};
    }
    const std::unordered_set<std::string_view> running(running_ids.begin(), running_ids.end());
    AutoDeleteOutcome outcome;
    std::vector<std::string> moved;
    for (const auto& s : selection->items) {
        if (move_selected(s, settings, running)) {
            ++outcome.moved;
            outcome.bytes += s.item.bytes;
            moved.push_back(s.item.title.empty() ? s.item.channel_display
                                                 : s.item.channel_display + ": " + s.item.title);
        }
    }
    if (outcome.moved > 0) {
        log_info("auto-delete moved {} recording(s) ({:.1f} GB) to the Trash", outcome.moved,
                 gigabytes(outcome.bytes));
        // "Auto-delete moved 1 old recording (1.5 GB) to the Trash": the notification's words.
        note_activity({now,
                       "auto_delete",
                       "Auto-delete moved " + moved_recordings_text(outcome),
                       auto_delete_removed_text(moved),
                       {}});
    }
    return outcome;
}

std::string auto_delete_notification_body(const AutoDeleteOutcome& outcome)
{
    return "Moved " + moved_recordings_text(outcome) + ".";
}

Task<Result<CleanupPreview>> cleanup_preview(Settings settings, AutoDelete rules,
                                             std::vector<std::string> running_ids)
{
    auto work = [settings = std::move(settings), rules, ids = std::move(running_ids)]() {
        return select_auto_delete(settings, rules, ids, utc_now());
    };
    co_return co_await blocking(std::move(work));
}

Task<void> auto_delete_task(AutoDeleteContext context)
{
    Settings settings = context.settings->snapshot();
    std::vector<std::string> ids =
        context.running_ids ? context.running_ids() : std::vector<std::string>{};
    AutoDeleteOutcome outcome;
    try {
        auto work = [settings = std::move(settings), ids = std::move(ids)]() {
            return run_auto_delete(settings, ids, utc_now());
        };
        outcome = co_await blocking(std::move(work));
    } catch (const std::exception&) {
        // Cancelled with the run time (shutdown) or failed inside: the pass said what it did
        // in the log as it went, and nothing is reported for a pass that didn't complete.
        co_return;
    }
    if (outcome.moved == 0)
        co_return;
    context.desktop->emit("library-changed", "null");
    notify(*context.desktop, *context.settings, "Auto-delete",
           auto_delete_notification_body(outcome));
}

} // namespace kavre
