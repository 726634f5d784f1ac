// The state answer and the Library's commands at the size of a large user: 500 watched
// channels, 10 running recordings and a library of 2,000 recordings (about 50 KB of
// information file each) in three roots.
//
// - get_state with nothing changed since the last call (warm) stays under 20 ms; the cold call
//   (no parsed file cached) is reported beside it.
// - A bare walk of the same three roots (directory reads only) is the floor of any listing.
// - set_keep, play_recording (the opener faked, so no player starts) and trash_recording (into
//   a test Trash) ride on the same warm listing.

#include "app/desktop.hpp"
#include "app/files.hpp"
#include "app/settings.hpp"
#include "commands/library_commands.hpp"
#include "commands/state.hpp"
#include "cuts/jobs.hpp"
#include "library/info_cache.hpp"
#include "library/listing.hpp"
#include "library/names.hpp"
#include "library/recording_info.hpp"
#include "recorder/manager.hpp"
#include "watcher/watcher.hpp"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kavre;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Recordings take the ids rec-0 to rec-1999, and World's next_recording goes on from 2000, so a
// recording made later can't clash with one of these.
constexpr int kRecordings = 2000;
constexpr int kChannels = 500;
constexpr int kRunning = 10;

// Events are dropped and every notification reports a default Status, so no time goes to a real
// desktop.
class NoDesktop final : public Desktop {
public:
    void emit(std::string_view, std::string) override {}
    Status show_notification(const std::string&, const std::string&) override { return {}; }
};

// Answers with an empty optional and starts no process, so BM_PlayRecording times the command
// without a player.
class NoOpener final : public os::Opener {
public:
    std::optional<std::string> play_video(const fs::path&) override { return std::nullopt; }
    std::optional<std::string> reveal(const fs::path&) override { return std::nullopt; }
};

// A finished record of a three-hour stream: four parts and a few hundred sync points.
RecordingInfo record(int n, int sync_points, UtcTime started)
{
    RecordingInfo info = new_recording_info(started);
    info.id = "rec-" + std::to_string(n);
    info.status = RecordingStatus::Done;
    info.platform = "twitch";
    // The channel number is n % 40, the same rule put_recording uses for the folder: recording
    // 1500 belongs to streamer20 and lies in "Streamer 20".
    info.channel = "streamer" + std::to_string(n % 40);
    info.channel_display = "Streamer " + std::to_string(n % 40);
    info.url = "https://www.twitch.tv/" + info.channel;
    info.title = "Long stream number " + std::to_string(n) + " \xE2\x80\x94 playing games";
    info.quality = "best";
    info.record_ended_at = started + std::chrono::hours(3);
    info.duration_secs = 10800.25;
    info.size_bytes = 4'000'000'000;
    const std::string base = "rec" + std::to_string(n);
    info.files.video = base + ".mp4";
    info.files.thumbnail = base + ".jpg";
    // Part indexes start at 1. Each part begins 2,700 s after the one before but ends after 2,690
    // s, which leaves a 10 s gap in wall time. The video offsets have no such gap: part 2 starts
    // 2,700 s into the stream but 2,690.5 s into the video.
    for (std::uint32_t i = 1; i <= 4; ++i) {
        Part p;
        p.index = i;
        p.file = part_file_for(base, i);
        p.started_at = started + seconds(2700 * (i - 1));
        p.ended_at = p.started_at + seconds(2690);
        p.video_secs = 2690.5;
        p.bytes = 1'000'000'000;
        p.video_offset_secs = 2690.5 * (i - 1);
        info.parts.push_back(std::move(p));
    }
    for (int i = 0; i < sync_points; ++i) {
        // The product is cut down to whole milliseconds: for i = 1, v is 10.0137 s, so wall is
        // started + 10,013 + 123 = 10,136 ms, and the point's middle time lies 1,766 ms earlier,
        // at 8,370 ms.
        const double v = i * 10.0137;
        const auto wall = started + milliseconds(static_cast<long long>(v * 1000) + 123);
        info.sync_points.push_back(SyncPoint{v, wall - milliseconds(1766), wall});
    }
    return info;
}

void touch(const fs::path& path)
{
    // Creates an empty file, or empties one that exists, so 2,000 videos take no real space
    // whatever size their records state. A failed open is ignored, and no folder is created: the
    // parent has to exist already.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

// Writes recording `n` into its root, dated a day back as a library's files are.
void put_recording(const Settings& s, int n)
{
    // Needs at least two library folders in the settings. With n % 3 for the root and n % 40 for
    // the folder, the pairs repeat after 120 recordings, so each root gets all 40 streamer
    // folders.
    const fs::path roots[3] = {s.save_folder, s.library_folders[0], s.library_folders[1]};
    const fs::path dir = roots[n % 3] / ("Streamer " + std::to_string(n % 40));
    const std::string base = "rec" + std::to_string(n);
    // Each recording starts an hour before the previous one: number 0 a day ago, number 1999 about
    // 84 days ago, so no two share a start time.
    const UtcTime started = utc_now() - std::chrono::hours(24 + n);
    (void)write_file_atomically_unsynced(
        dir / (base + ".json"), recording_info_text(record(n, 160 + (n * 37) % 500, started)));
    touch(dir / (base + ".mp4"));
    touch(dir / (base + ".jpg"));
    // Leaves the access time alone and sets the modification time to 86,400 s ago. This has to
    // follow the write of the .json, which would set the time to now again.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86'400, 0}};
    ::utimensat(AT_FDCWD, (dir / (base + ".json")).c_str(), times, 0);
}

// Everything the commands reach, built once for the whole program.
struct World {
    // Members are destroyed in reverse order, so the desktop and the opener, declared early,
    // outlive the manager, the watcher and the context that refer to them.
    fs::path root;
    NoDesktop desktop;
    NoOpener opener;
    std::shared_ptr<SettingsStore> settings;
    // Optional because it can only be built in the constructor's body, once the temporary folder
    // and the settings exist.
    std::optional<Manager> manager;
    std::shared_ptr<JobList> jobs = std::make_shared<JobList>([](const Job&) {});
    std::optional<Watcher> watcher;
    FileScope scope;
    PickedFolders picked;
    // Holds raw pointers into this World, and its opener callback captures `this`, so the World
    // must stay at one address.
    LibraryCommandsContext context;
    int next_recording = kRecordings;

    World()
    {
        // mkdtemp writes the chosen name over the X's, so it needs a string it can change.
        std::string pattern = (fs::temp_directory_path() / "kavre-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        // GIO reads these once: the Trash of this run stays inside the benchmark's folder.
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
        ::setenv("KAVRE_DATA_DIR", (root / "data").c_str(), 1);
        ::setenv("KAVRE_CONFIG_DIR", (root / "config").c_str(), 1);
        Settings s = settings_default();
        s.save_folder = root / "save";
        s.library_folders = {root / "more1", root / "more2"};
        for (int n = 0; n < kRecordings; ++n)
            put_recording(s, n);
        scope.set_roots(file_access_roots(s));
        settings = std::make_shared<SettingsStore>(s, root / "config/settings.json");
        manager.emplace(AppContext(root / "tools", settings, desktop));
        for (int i = 0; i < 20; ++i)
            (void)new_job(jobs, "past", "twitch", "Twitch", "Past broadcast", 60);
        // These exist only in the manager, with no file written. Their ids start at rec-100000,
        // clear of the library's, and the status is set again because record() marks everything
        // Done.
        for (int i = 0; i < kRunning; ++i) {
            RecordingHandle h;
            h.base = root / "save/Live" / ("live" + std::to_string(i));
            h.info_path = h.base.native() + ".json";
            h.record->info = record(100'000 + i, 300, utc_now() - std::chrono::minutes(30 + i));
            h.record->info.status = RecordingStatus::Recording;
            manager->insert_recording(h.record->info.id, h);
        }
        WatchList list;
        for (int i = 0; i < kChannels; ++i) {
            Channel c;
            c.login = "channel" + std::to_string(i);
            c.display_name = "Channel " + std::to_string(i);
            c.added_at = utc_now();
            list.channels.push_back(std::move(c));
        }
        watcher.emplace(
            manager->app(), *manager, root / "config/watchlist.json", std::move(list),
            [](std::vector<ChannelView>) {}, [](std::string, std::string) {});
        context.settings = settings.get();
        context.desktop = &desktop;
        context.scope = &scope;
        context.picked = &picked;
        context.opener = [this]() -> os::Opener& { return opener; };
        // Captures a copy of the manager, so it is set after the running recordings have been
        // inserted.
        context.running_ids = [m = *manager] { return m.running_recording_ids(); };
        context.pending_file = root / "data/pending-cuts.json";
    }
    ~World()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

World& world()
{
    // Built by the first benchmark that asks, before its timed loop, then shared: changes made by
    // one benchmark are seen by the next. The folder is removed at program exit.
    static World w;
    return w;
}

void BM_GetStateWarm(benchmark::State& state)
{
    // One untimed call comes first to fill the cache, so the first timed pass is warm too.
    World& w = world();
    (void)get_state(w.manager->app(), *w.manager, *w.watcher, *w.jobs, w.context.pending_file,
                    DesktopFacts{});
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto answer = get_state(w.manager->app(), *w.manager, *w.watcher, *w.jobs,
                                w.context.pending_file, DesktopFacts{});
        if (!answer)
            state.SkipWithError("get_state failed");
        bytes = answer->size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_kb"] = static_cast<double>(bytes) / 1000;
}
BENCHMARK(BM_GetStateWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetStateCold(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        // Runs inside the timed loop, so emptying the cache counts in the cold figure. The
        // system's own file cache is left as it is.
        clear_info_cache();
        auto answer = get_state(w.manager->app(), *w.manager, *w.watcher, *w.jobs,
                                w.context.pending_file, DesktopFacts{});
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_GetStateCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing alone, the largest part of a warm answer.
void BM_ListingWarm(benchmark::State& state)
{
    World& w = world();
    const Settings s = w.settings->snapshot();
    for (auto _ : state)
        benchmark::DoNotOptimize(list_library(s));
}
BENCHMARK(BM_ListingWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Directory reads of the three roots and their folders, nothing else: the floor of a listing.
std::size_t walk(const fs::path& folder, unsigned depth)
{
    // A folder that can't be opened counts as empty.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    std::size_t names = 0;
    while (dirent* e = ::readdir(dir)) {
        // The view points into the entry, which the next readdir on this stream may overwrite. The
        // recursion below opens its own stream, so the name holds until it is used.
        const std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        ++names;
        // Depth is 0 for a root, and a folder at the limit is counted but not entered. Symbolic
        // links aren't followed, since their type isn't DT_DIR.
        if (e->d_type == DT_DIR && depth < kLibraryScanDepth)
            names += walk(folder / name, depth + 1);
    }
    ::closedir(dir);
    return names;
}

void BM_BareWalk(benchmark::State& state)
{
    World& w = world();
    const Settings s = w.settings->snapshot();
    for (auto _ : state) {
        // As World fills them, the roots hold 6,120 names: three files for each of 2,000
        // recordings, and 120 streamer folders.
        std::size_t names = 0;
        for (const auto& root : library_roots(s))
            names += walk(root, 0);
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SetKeep(benchmark::State& state)
{
    World& w = world();
    bool keep = false;
    for (auto _ : state) {
        // Flipped on every pass, so each call asks for the opposite of the last one.
        keep = !keep;
        if (!set_keep_command(w.context, "rec-7", keep))
            state.SkipWithError("set_keep failed");
    }
}
BENCHMARK(BM_SetKeep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayRecording(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        if (!play_recording_command(w.context, "rec-1500"))
            state.SkipWithError("play_recording failed");
    }
}
BENCHMARK(BM_PlayRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrashRecording(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        // Making the recording stays off the clock; only the command that trashes it is timed.
        state.PauseTiming();
        // Moves on even when the command fails, so no id is used twice. The first is rec-2000, in
        // "Streamer 0" of the third root.
        const int n = w.next_recording++;
        put_recording(w.settings->snapshot(), n);
        state.ResumeTiming();
        if (!trash_recording_command(w.context, "rec-" + std::to_string(n)))
            state.SkipWithError("trash_recording failed");
    }
}
// The fixed count limits how many recordings are written and trashed: 50 for each run.
BENCHMARK(BM_TrashRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

} // namespace

BENCHMARK_MAIN();
