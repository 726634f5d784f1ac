/*
 * Builds the one JSON object from which the page draws everything. Recordings come from two
 * sources, the manager's table and the library folders, and are merged by id with the table first,
 * then sorted newest first. Running recordings are turned into views at once, under their record's
 * lock, while the others are kept as shared information and become views only when visited. The
 * writer takes each view as it comes, so a long library isn't held twice. The constructor does the
 * gathering, and visiting afterwards only reads.
 */
#include "commands/state.hpp"

#include "app/json_writer.hpp"
#include "app/settings.hpp"
#include "cuts/jobs.hpp"
#include "cuts/pending.hpp"
#include "library/listing.hpp"
#include "tools/installer.hpp"
#include "tools/tool_paths.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The answer's recordings, gathered once and then built into views one at a time in the
// answer's order, so that 2,000 of them are written without 2,000 views held at once.
class StateRecordings {
public:
    StateRecordings(const Manager& manager, const Settings& settings)
    {
        // Entries whose task has ended: shown from their files once the listing is known.
        std::vector<std::pair<std::size_t, std::string>> ended;
        // Ids already taken. Table entries go in first, so the library copy of the same recording
        // is skipped further down.
        std::unordered_set<std::string> seen;
        for (const RecordingHandle& handle : manager.recording_handles()) {
            // Read once, before the record is visited: a task that ends just afterwards is still
            // shown as running in this answer. With acquire order, a true flag stored with release
            // also makes the task's earlier writes visible.
            const bool running = !handle.finished->load(std::memory_order_acquire);
            handle.record->with_record([&](const LiveRecord& record) {
                seen.insert(record.info.id);
                Item item;
                item.path = handle.info_path;
                if (running) {
                    // The size before the push is the index of the view about to be added, 0 for
                    // the first running recording.
                    item.ready = ready_.size();
                    ready_.push_back(build_recording_view(record, handle.info_path, true));
                    item.started = ready_.back().record_started_at;
                } else {
                    // Likewise the slot of the item pushed below. Its info and start time stay
                    // unset until the listing has been read.
                    ended.emplace_back(items_.size(), record.info.id);
                }
                items_.push_back(std::move(item));
            });
        }

        // Also fills names_ with the folders' file names, which visit uses to tell whether a file
        // exists.
        std::vector<LibraryEntry> library = list_library(settings, &names_);
        std::unordered_map<std::string_view, const LibraryEntry*> by_id;
        if (!ended.empty()) {
            by_id.reserve(library.size());
            // The keys and pointers refer into library, so the map may be used only until the last
            // loop moves the entries out. If an id is listed twice, the first entry counts, as in
            // that loop.
            for (const LibraryEntry& entry : library)
                by_id.emplace(entry.info->id, &entry);
        }
        for (const auto& [slot, id] : ended) {
            Item& item = items_[slot];
            if (auto it = by_id.find(id); it != by_id.end()) {
                item.info = it->second->info;
                item.path = it->second->info_path;
            } else if (auto info = read_recording_info(item.path)) {
                // Outside every library folder now (a folder forgotten since).
                item.info = std::make_shared<const RecordingInfo>(std::move(info).value());
            } else {
                // Marked here and erased after the loop, because ended holds slot numbers: erasing
                // slot 1 now would shift slot 3 to 2 and the next lookup would hit the wrong item.
                item.gone = true; // its file is gone: the recording is left out
                continue;
            }
            item.started = item.info->record_started_at;
        }
        std::erase_if(items_, [](const Item& item) { return item.gone; });

        items_.reserve(items_.size() + library.size());
        for (LibraryEntry& entry : library) {
            // Skips recordings from the table and any second library entry with the same id.
            if (!seen.insert(entry.info->id).second)
                continue;
            Item item;
            // Must be read before info is moved out on the next line.
            item.started = entry.info->record_started_at;
            item.info = std::move(entry.info);
            item.path = std::move(entry.info_path);
            items_.push_back(std::move(item));
        }
        order_.resize(items_.size());
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        // Sorts indexes instead of the items: start times 10:00, 12:00 and 11:00 give the order 1,
        // 2, 0. Equal times keep the items' order, so table entries stay ahead of library ones.
        std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
            return items_[a].started > items_[b].started;
        });
    }

    [[nodiscard]] std::size_t size() const { return order_.size(); }

    // Calls `visit` with each view, newest first.
    void visit(const std::function<void(const RecordingView&)>& visit) const
    {
        const FileExists exists = [this](const fs::path& path) {
            // An empty result means that the listing can't tell, and only then is the disk asked.
            // With the error code a failed check counts as absent and doesn't throw.
            if (auto known = names_.contains(path))
                return *known;
            std::error_code ec;
            return fs::exists(path, ec);
        };
        for (std::size_t i : order_) {
            const Item& item = items_[i];
            if (item.ready != kNone)
                visit(ready_[item.ready]);
            else
                visit(build_recording_view(*item.info, item.path, false, {}, exists));
        }
    }

private:
    // The largest size_t, which can't be an index into ready_.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Item {
        UtcTime started{};
        std::size_t ready = kNone; // a running recording's view in ready_, built under its lock
        std::shared_ptr<const RecordingInfo> info;
        fs::path path;
        bool gone = false;
    };
    std::vector<RecordingView> ready_;
    std::vector<Item> items_;
    std::vector<std::size_t> order_;
    FolderNames names_;
};

} // namespace

std::vector<RecordingView> state_recordings(const Manager& manager, const Settings& settings)
{
    std::vector<RecordingView> out;
    // The temporary lives until the end of the full expression, so it outlasts the whole visit.
    StateRecordings(manager, settings).visit([&](const RecordingView& v) { out.push_back(v); });
    return out;
}

Result<std::string> get_state(const AppContext& app, const Manager& recordings_table,
                              const Watcher& watcher, const JobList& job_list,
                              const fs::path& pending_file, const DesktopFacts& desktop)
{
    const ToolsStatus tools = tools_status(app.tools_dir());
    const bool busy = tools_busy();
    auto settings = serialize_settings(app.settings_snapshot());
    if (!settings)
        return std::move(settings).error();
    const StateRecordings recordings(recordings_table, app.settings_snapshot());
    const std::vector<ChannelView> channels = watcher.channel_views();
    const std::vector<Job> jobs = job_list.newest_first();
    const std::vector<Pending> pending = load_pending_cuts(pending_file);

    std::string out;
    // About a kilobyte for each recording and a few hundred bytes for each channel.
    out.reserve(8192 + recordings.size() * 1200 + channels.size() * 400 + jobs.size() * 400);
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
    // Already JSON text, so it goes in unquoted; writing it as a string would make the page get
    // text instead of an object.
    w.raw(*settings);
    w.key("recordings");
    w.begin_array();
    recordings.visit([&](const RecordingView& view) { write_recording_view(w, view); });
    w.end_array();
    w.key("watchlist");
    w.begin_array();
    for (const ChannelView& view : channels)
        write_channel_view(w, view);
    w.end_array();
    w.key("os");
    w.string("linux");
    w.key("desktop");
    w.raw(desktop_facts_json(desktop));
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
