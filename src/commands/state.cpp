#include "commands/state.hpp"

#include "app/json_writer.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "cuts/pending.hpp"
#include "library/listing.hpp"
#include "tools/installer.hpp"
#include "tools/tool_paths.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// A table entry whose task has ended: shown from its file once the listing is known.
struct Ended {
    std::size_t slot; // its place in the list
    std::string id;
    fs::path info_path;
};

} // namespace

std::vector<RecordingView> state_recordings(const Manager& manager, const Settings& settings)
{
    std::vector<std::optional<RecordingView>> slots;
    std::vector<Ended> ended;
    std::unordered_set<std::string> seen;
    for (const RecordingHandle& handle : manager.recording_handles()) {
        const bool running = !handle.finished->load(std::memory_order_acquire);
        std::lock_guard lock(handle.record->mutex);
        seen.insert(handle.record->info.id);
        if (running) {
            slots.emplace_back(build_recording_view(*handle.record, handle.info_path, true));
        } else {
            ended.push_back({slots.size(), handle.record->info.id, handle.info_path});
            slots.emplace_back();
        }
    }

    const std::vector<LibraryEntry> library = list_library(settings);
    std::unordered_map<std::string_view, const LibraryEntry*> by_id;
    by_id.reserve(library.size());
    for (const LibraryEntry& entry : library)
        by_id.emplace(entry.info->id, &entry);

    for (const Ended& e : ended) {
        if (auto it = by_id.find(e.id); it != by_id.end()) {
            slots[e.slot] = build_recording_view(*it->second->info, it->second->info_path, false);
            continue;
        }
        // Outside the library folders (a folder forgotten since), or gone.
        if (auto info = read_recording_info(e.info_path))
            slots[e.slot] = build_recording_view(*info, e.info_path, false);
    }

    std::vector<RecordingView> out;
    out.reserve(slots.size() + library.size());
    for (auto& slot : slots)
        if (slot)
            out.push_back(std::move(*slot));
    for (const LibraryEntry& entry : library)
        if (seen.insert(entry.info->id).second)
            out.push_back(build_recording_view(*entry.info, entry.info_path, false));
    std::stable_sort(out.begin(), out.end(), [](const RecordingView& a, const RecordingView& b) {
        return a.record_started_at > b.record_started_at;
    });
    return out;
}

Result<std::string> get_state(const Manager& manager, const Watcher& watcher,
                              const fs::path& pending_file)
{
    const ToolsStatus tools = tools_status(manager.tools_dir());
    const bool busy = tools_busy();
    auto settings = serialize_settings(manager.settings_snapshot());
    if (!settings)
        return std::move(settings).error();
    const std::vector<RecordingView> recordings =
        state_recordings(manager, manager.settings_snapshot());
    const std::vector<ChannelView> channels = watcher.channel_views();
    const std::vector<Job> jobs = manager.jobs()->newest_first();
    const std::vector<Pending> pending = load_pending_cuts(pending_file);

    std::string out;
    out.reserve(4096 + recordings.size() * 1200 + channels.size() * 400);
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("app_name");
    w.string("kavre by vuxo");
    w.key("version");
    w.string(KAVRE_VERSION);
    w.key("tools");
    write_tools_status(w, tools);
    w.key("tools_busy");
    w.boolean(busy);
    w.key("settings");
    w.raw(*settings);
    w.key("recordings");
    w.begin_array();
    for (const RecordingView& view : recordings)
        write_recording_view(w, view);
    w.end_array();
    w.key("watchlist");
    w.begin_array();
    for (const ChannelView& view : channels)
        write_channel_view(w, view);
    w.end_array();
    w.key("os");
    w.string("linux");
    w.key("jobs");
    w.begin_array();
    for (const Job& job : jobs)
        write_job(w, job);
    w.end_array();
    w.key("pending");
    w.begin_array();
    for (const Pending& p : pending)
        write_pending(w, p);
    w.end_array();
    w.end_object();
    return out;
}

} // namespace kavre
