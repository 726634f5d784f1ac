#include "commands/core.hpp"

#include "app/data_folder_lock.hpp"
#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/sinks.hpp"
#include "app/start_with_computer.hpp"
#include "commands/recording_actions.hpp"
#include "cuts/archive_fill_schedule.hpp"
#include "cuts/cut_names.hpp"
#include "cuts/cut_plan.hpp"
#include "cuts/jobs.hpp"
#include "cuts/live_cut.hpp"
#include "cuts/pending.hpp"
#include "cuts/waiting_cuts.hpp"
#include "library/auto_delete.hpp"
#include "library/names.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/marks.hpp"
#include "recorder/recording_task.hpp"
#include "recorder/supervisor.hpp"
#include "tools/wrapper_script.hpp"
#include "watcher/watch_loop.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Setup's steps up to the running settings: the start line, the wrapper script in the tools
// folder, the settings file, the save folder, and the autostart state put into the record in
// memory (the file keeps its value).
AppContext setup_context(AutostartService& autostart, Desktop& desktop)
{
    log_info("{}", start_line(static_cast<long>(::getpid())));
    if (auto written = write_streamlink_wrapper(tools_dir()); !written)
        log_error("couldn't write helper script: {}", written.error().full_text());
    Settings s = load_settings(settings_path());
    std::error_code ec;
    fs::create_directories(s.save_folder, ec);
    s.start_with_computer = start_with_computer_enabled(autostart);
    return AppContext(tools_dir(), std::make_shared<SettingsStore>(std::move(s), settings_path()),
                      desktop);
}

// A recording that exists only in a test copy started with KAVRE_TEST_RECORDING: it runs until
// it is stopped and takes a second to "save", so the orderly quit can be watched end to end. With
// KAVRE_TEST_RECORDING=fails its finish fails instead, and is told as a recording's is.
Task<void> run_test_recording(RecordingHandle handle, AppContext app, bool fails)
{
    co_await handle.stop.wait();
    co_await sleep_for(std::chrono::seconds(1));
    if (!fails) {
        log_info("test recording saved");
        handle.finished->store(true, std::memory_order_release);
        handle.finished_signal.set();
        co_return;
    }
    RecordingInfo info = handle.record->with_record([](LiveRecord& r) {
        r.info.status = RecordingStatus::Failed;
        return r.info;
    });
    log_info("test recording didn't finish");
    handle.finished->store(true, std::memory_order_release);
    handle.finished_signal.set();
    notify_failed_recording(app, info, {}, false);
}

// Joined buffers an earlier run's cuts left beside the recordings.
Task<void> sweep_cut_leftovers(AppContext app)
{
    auto sweep = [settings = app.settings_snapshot()] { return remove_stale_cut_files(settings); };
    (void)co_await blocking(std::move(sweep));
}

// Running recordings whose capture has ended and which are only being saved. Finishing sets the
// end time as it begins; the status says "converting" only from ffmpeg's first progress on.
std::size_t count_converting(const Manager& manager)
{
    std::size_t n = 0;
    for (const auto& handle : manager.recording_handles()) {
        if (handle.finished->load(std::memory_order_acquire))
            continue;
        const bool saving = handle.record->with_record([](const LiveRecord& r) {
            return r.info.status == RecordingStatus::Converting || r.info.record_ended_at;
        });
        n += saving ? 1 : 0;
    }
    return n;
}

// The channel names of the recordings still capturing, in table order: the tray's "Recording N"
// counts these as the page's "You're recording N" does. A stopped one being saved is counted
// apart (count_converting).
std::vector<std::string> capturing_names(const Manager& manager)
{
    std::vector<std::string> names;
    for (const auto& handle : manager.recording_handles()) {
        if (handle.finished->load(std::memory_order_acquire))
            continue;
        handle.record->with_record([&names](const LiveRecord& r) {
            if (r.info.status != RecordingStatus::Converting && !r.info.record_ended_at)
                names.push_back(r.info.channel_display);
        });
    }
    return names;
}

// The recordings capturing, as the tray's mark and "Save the last N minutes" name them.
std::vector<TrayRecording> capturing_for_tray(const Manager& manager)
{
    std::vector<TrayRecording> out;
    for (const std::string& id : manager.running_recording_ids()) {
        const auto handle = manager.find_recording(id);
        if (!handle || handle->finished->load(std::memory_order_acquire))
            continue;
        handle->record->with_record([&](const LiveRecord& r) {
            if (r.info.status != RecordingStatus::Converting && !r.info.record_ended_at)
                out.push_back(TrayRecording{id, r.info.channel_display});
        });
    }
    return out;
}

// The name the tray's menu shows for recording `id`; its id once it is gone.
std::string tray_recording_name(const Manager& manager, const std::string& id)
{
    std::string name = id;
    if (const auto handle = manager.find_recording(id))
        handle->record->with_record([&](const LiveRecord& r) {
            name = r.info.channel_display.empty() ? r.info.channel : r.info.channel_display;
        });
    return name;
}

// The tray's action on one recording: its work runs here, never on the shell's thread. The
// window may be hidden, so the outcome is told by a notification that opens the recording: the
// mark and where it landed, or why nothing was done. A saved cut is told by its job.
Task<void> run_tray_recording_action(Manager manager, LiveCutContext context, std::string action,
                                     std::string id)
{
    const std::string name = tray_recording_name(manager, id);
    if (action == kTrayMarkPrefix) {
        auto marking = mark_running_recording(manager, id, utc_now());
        Result<MadeMark> made = co_await std::move(marking);
        if (!made) {
            log_warn("tray: couldn't mark {}: {}", id, made.error().short_text());
            notify_opening_recording(context.app.desktop(), context.app.settings(),
                                     "Couldn't mark " + name, made.error().short_text(), id);
            co_return;
        }
        notify_opening_recording(context.app.desktop(), context.app.settings(), "Marked " + name,
                                 fmt::format("Mark {} at {} of the recording.", made->index + 1,
                                             format_clock(made->video_secs)),
                                 id);
        co_return;
    }
    const std::uint32_t minutes = context.app.settings_snapshot().last_minutes;
    auto save = [context, id, minutes] { return save_last_minutes(context, id, minutes); };
    auto cut = co_await blocking(std::move(save));
    if (!cut) {
        log_warn("tray: couldn't save the last minutes of {}: {}", id, cut.error().short_text());
        notify_opening_recording(context.app.desktop(), context.app.settings(),
                                 "Couldn't save the last minutes of " + name,
                                 cut.error().short_text(), id);
    }
}

// The quit's waits, each with how its recording's finish ended: a failed one with its plain
// reason, what the next start does, and its kept parts folder. A wait is matched to its recording
// by the finished flag they share; the waits of finish runs (the rescue's, Try again) come with
// their outcome from the sweep, which also keeps new ones from starting.
std::vector<FinishWait> stop_for_quit(const Manager& manager)
{
    std::vector<FinishWait> waits = manager.quit_sweep();
    const std::vector<RecordingHandle> handles = manager.recording_handles();
    for (auto& wait : waits) {
        if (wait.outcome)
            continue; // a finish run's
        for (const auto& handle : handles) {
            if (handle.finished != wait.finished)
                continue;
            wait.outcome = [record = handle.record,
                            base = handle.base]() -> std::optional<UnfinishedRecording> {
                return record->with_record(
                    [&](const LiveRecord& r) -> std::optional<UnfinishedRecording> {
                        if (r.info.status != RecordingStatus::Failed)
                            return std::nullopt;
                        return UnfinishedRecording{r.info.channel_display.empty()
                                                       ? r.info.channel
                                                       : r.info.channel_display,
                                                   unfinished_recording_text(r.info),
                                                   path_with_suffix(base, ".parts").string()};
                    });
            };
            break;
        }
    }
    return waits;
}

} // namespace

std::string start_line(long pid)
{
    return fmt::format("Kavre {} started (pid {})", KAVRE_VERSION, pid);
}

Core::Core(CorePorts ports, Executor runtime, Executor command_thread)
    : ports_(ports), runtime_(std::move(runtime)),
      app_(setup_context(ports.autostart, ports.desktop)), manager_(app_),
      watcher_(
          app_, manager_, watch_list_path(), load_watch_list(watch_list_path()),
          [desktop = &ports.desktop](std::vector<ChannelView> views) {
              desktop->emit("watchlist", channel_views_json(views));
          },
          [desktop = &ports.desktop, settings = app_.settings_store()](std::string name,
                                                                       std::string text) {
              notify_live(*desktop, *settings, name, text);
          }),
      jobs_(std::make_shared<JobList>([desktop = &ports.desktop](const Job& job) {
          emit_job(*desktop, job_json(job), job.status);
      })),
      lifecycle_(hooks(), app_.settings_store(), ports.shell, ports.desktop, runtime_),
      router_(command_thread, runtime_), command_thread_(std::move(command_thread))
{
    sync_file_scope(app_.settings_snapshot());
    seams_->start_from_link = link_recording_starter(
        manager_, [w = watcher_](std::string_view platform, std::string_view login) {
            return w.buffer_minutes_for(platform, login);
        });
    register_commands();
    app_.set_failed_out_of_view(
        [this](std::string name) { lifecycle_.on_finish_failed(std::move(name)); });
}

Core::~Core()
{
    app_.set_failed_out_of_view({});
}

CoreHooks Core::hooks() const
{
    CoreHooks h;
    // What a quit must save first: the running recordings and the finishes run beside them (the
    // start-up rescue's, Try again), so a close or an exit is held and the quit waits while one
    // of those runs, even with nothing recording. A finish run is only being saved.
    h.count_running_recordings = [m = manager_] {
        return m.count_running_recordings() + m.count_finish_runs();
    };
    h.count_converting_recordings = [m = manager_] {
        return count_converting(m) + m.count_finish_runs();
    };
    h.running_recording_names = [m = manager_] { return capturing_names(m); };
    h.capturing_recordings = [m = manager_] { return capturing_for_tray(m); };
    h.last_minutes = [settings = app_.settings_store()] {
        return settings->snapshot().last_minutes;
    };
    h.recording_action = [this](std::string_view action, std::string id) {
        LiveCutContext context{runtime_,         app_, jobs_, manager_, pending_cuts_path(),
                               seams_->cut_clock};
        spawn_detached(runtime_, "tray recording action",
                       run_tray_recording_action(manager_, std::move(context), std::string(action),
                                                 std::move(id)));
    };
    h.stop_running_recordings = [m = manager_] { return stop_for_quit(m); };
    h.watched_channel_count = [w = watcher_] { return w.channel_count(); };
    h.wake_watch_loop = [w = watcher_] { w.wake(); };
    // The seams are read at the call: the lifecycle gets these hooks before they exist.
    h.record_from_command_line = [this](std::string link, std::vector<std::string> args) {
        spawn_detached(
            runtime_, "--record",
            record_from_command_line(seams_->start_from_link, std::move(link), std::move(args)));
    };
    return h;
}

void Core::sync_file_scope(const Settings& s)
{
    file_scope_.set_roots(file_access_roots(s));
}

void Core::start(const std::vector<std::string>& args)
{
    tray_ = std::make_shared<TrayUpdater>(
        hooks(), ports_.shell, [this] { lifecycle_.on_running_changed(); },
        [this] { return lifecycle_.unfinished_unseen(); });
    // On the single command thread: each tick wakes one thread, not the run time's two.
    spawn_detached(command_thread_, "tray updater", update_tray(tray_, stop_.signal()));

    if (const char* test = std::getenv("KAVRE_TEST_RECORDING"); is_test_copy() && test != nullptr) {
        RecordingHandle handle;
        handle.record->info.channel_display = "Smoke test";
        manager_.insert_recording("test-recording", handle);
        spawn_detached(runtime_, "test recording",
                       run_test_recording(handle, app_, std::string_view(test) == "fails"));
    }

    // The page holds events until it listens, so this reaches the window however late it opens.
    if (auto failure = data_folder_lock_failure()) {
        std::string payload;
        json::append_quoted(payload, data_folder_unlocked_text(*failure));
        ports_.desktop.emit("problem", std::move(payload));
    }

    bool hidden = false;
    for (std::size_t i = 1; i < args.size(); ++i)
        hidden = hidden || args[i] == "--hidden";
    if (hidden)
        lifecycle_.start_hidden();
    else
        lifecycle_.show_main_window();

    SupervisorHooks supervisor;
    supervisor.start_auto_delete_pass = [this] { start_auto_delete_pass(); };
    supervisor.run_watch_loop = [w = watcher_](HttpClient client) {
        return run_watch_loop(w, std::move(client));
    };
    WaitingCuts waiting;
    waiting.tools = app_.tools_dir();
    waiting.pending_file = pending_cuts_path();
    waiting.settings = [app = app_] { return app.settings_snapshot(); };
    waiting.jobs = jobs_;
    waiting.library_changed = [desktop = &ports_.desktop] {
        desktop->emit("library-changed", "null");
    };
    waiting.clock = seams_->waiting_cuts_clock;
    supervisor.retry_waiting_cuts = [waiting] { return retry_waiting_cuts(waiting); };
    supervisor.run_archive_fills = [manager = manager_](const Clock& clock) {
        return run_archive_fill_schedule(manager, clock, kFillScheduleEvery);
    };
    supervisor.before_rescue = [app = app_] { return sweep_cut_leftovers(app); };
    supervisor.start_from_link = seams_->start_from_link;
    spawn_detached(runtime_, "start-up supervisor",
                   run_startup_supervisor(manager_, args, std::move(supervisor)));
}

void Core::start_auto_delete_pass()
{
    AutoDeleteContext context;
    context.settings = &app_.settings();
    context.desktop = &ports_.desktop;
    context.running_ids = [m = manager_] { return m.running_recording_ids(); };
    spawn_detached(runtime_, "auto-delete", auto_delete_task(std::move(context)));
}

void Core::register_commands()
{
    CommandDeps deps{
        .app = app_,
        .recordings = manager_,
        .watcher = watcher_,
        .jobs = jobs_,
        .runtime = runtime_,
        .shell = &ports_.shell,
        .autostart = &ports_.autostart,
        .scope = &file_scope_,
        .picked = picked_,
        .seams = seams_,
        .archive_checks = std::make_shared<ArchiveChecks>(),
        .pending_file = pending_cuts_path(),
        .start_auto_delete_pass = [this] { start_auto_delete_pass(); },
        .begin_quit = [this] { lifecycle_.begin_quit(); },
    };
    register_page_commands(router_, deps);
}

} // namespace kavre
