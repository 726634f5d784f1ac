#include "commands/core.hpp"

#include "app/files.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/sinks.hpp"
#include "app/start_with_computer.hpp"
#include "commands/settings_commands.hpp"
#include "cuts/cut_plan.hpp"
#include "cuts/jobs.hpp"
#include "cuts/live_cut.hpp"
#include "cuts/past_cut.hpp"
#include "cuts/pending.hpp"
#include "cuts/waiting_cuts.hpp"
#include "app/json_writer.hpp"
#include "library/auto_delete.hpp"
#include "moments/moments.hpp"
#include "platforms/health.hpp"
#include "recorder/begin_recording.hpp"
#include "recorder/supervisor.hpp"
#include "tools/installer.hpp"
#include "tools/wrapper_script.hpp"
#include "watcher/channel_commands.hpp"
#include "watcher/watch_loop.hpp"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace kavre {

namespace fs = std::filesystem;

namespace {

// Setup's steps up to the running settings: the start line, the wrapper script in the tools
// folder, the settings file, the save folder, and the autostart state put into the record in memory (the file keeps its value).
std::shared_ptr<SettingsStore> setup_settings(AutostartService& autostart)
{
    log_info("{}", start_line(static_cast<long>(::getpid())));
    if (auto written = write_streamlink_wrapper(tools_dir()); !written)
        log_error("couldn't write helper script: {}", written.error().full_text());
    Settings s = load_settings(settings_path());
    std::error_code ec;
    fs::create_directories(s.save_folder, ec);
    s.start_with_computer = start_with_computer_enabled(autostart);
    return std::make_shared<SettingsStore>(std::move(s), settings_path());
}

Answer settings_answer(const Result<Settings>& saved)
{
    if (!saved)
        return saved.error().clone();
    return serialize_settings(*saved);
}

// A recording that exists only in a test copy started with KAVRE_TEST_RECORDING: it runs until
// it is stopped and takes a second to "save", so the orderly quit can be watched end to end.
Task<void> run_test_recording(RecordingHandle handle)
{
    co_await handle.stop.wait();
    co_await sleep_for(std::chrono::seconds(1));
    log_info("test recording saved");
    handle.finished->store(true, std::memory_order_release);
    handle.finished_signal.set();
}

Task<Answer> run_update_settings(std::shared_ptr<SettingsStore> settings,
                                 std::function<void()> start_auto_delete_pass, CallArgs args)
{
    auto patch = args.required<SettingsPatch>("patch", read_settings_patch);
    if (!patch)
        co_return std::move(patch).error();
    // The function is a named local: GCC 12 destroys a temporary of a co_await expression twice.
    auto save = [settings, start = std::move(start_auto_delete_pass),
                 p = std::move(patch).value()]() { return update_settings(*settings, p, start); };
    Result<Settings> saved = co_await blocking(std::move(save));
    co_return settings_answer(saved);
}

Task<Answer> run_install_tools(InstallToolsContext context, CallArgs args)
{
    auto update = args.optional<bool>("update", [](json::Reader& r) { return r.boolean(); });
    if (!update)
        co_return std::move(update).error();
    auto run = install_tools(update->value_or(false), std::move(context));
    Status done = co_await std::move(run);
    if (!done)
        co_return std::move(done).error();
    co_return null_answer();
}

Task<Answer> run_cleanup_preview(std::shared_ptr<SettingsStore> settings, Manager manager,
                                 CallArgs args)
{
    auto rules = args.required<AutoDelete>("rules", read_auto_delete);
    if (!rules)
        co_return std::move(rules).error();
    auto preview = cleanup_preview(settings->snapshot(), *rules, manager.running_recording_ids());
    Result<CleanupPreview> selected = co_await std::move(preview);
    if (!selected)
        co_return std::move(selected).error();
    co_return cleanup_preview_json(*selected);
}

Task<Answer> run_recording_moments(Manager manager, CallArgs args)
{
    auto id = args.text("id");
    if (!id)
        co_return std::move(id).error();
    co_return co_await recording_moments(manager.settings_snapshot(), std::move(id).value());
}

Task<Answer> run_plan_cut(Manager manager, std::shared_ptr<ArchiveChecks> checks,
                          const Clock* clock, CallArgs args)
{
    auto id = args.text("id");
    if (!id)
        co_return std::move(id).error();
    auto read_number = [](json::Reader& r) { return r.number(); };
    auto start = args.required<double>("start", read_number);
    if (!start)
        co_return std::move(start).error();
    auto end = args.required<double>("end", read_number);
    if (!end)
        co_return std::move(end).error();
    auto plan =
        plan_cut(std::move(manager), std::move(checks), clock, std::move(id).value(), *start, *end);
    Result<CutPlan> planned = co_await std::move(plan);
    if (!planned)
        co_return std::move(planned).error();
    co_return cut_plan_json(*planned);
}

// Joined buffers an earlier run's cuts left beside the recordings.
Task<void> sweep_cut_leftovers(Manager manager)
{
    auto sweep = [settings = manager.settings_snapshot()] {
        return remove_stale_cut_files(settings);
    };
    (void)co_await blocking(std::move(sweep));
}

Task<Answer> run_save_moment_clip(Manager manager, CallArgs args)
{
    auto id = args.text("id");
    if (!id)
        co_return std::move(id).error();
    auto number = [](json::Reader& r) { return r.number(); };
    auto start = args.required<double>("start", number);
    if (!start)
        co_return std::move(start).error();
    auto end = args.required<double>("end", number);
    if (!end)
        co_return std::move(end).error();
    co_return co_await save_moment_clip(manager.settings_snapshot(), manager.tools_dir(),
                                        std::move(id).value(), *start, *end);
}

}  // namespace

std::string start_line(long pid)
{
    return fmt::format("Kavre {} started (pid {})", KAVRE_VERSION, pid);
}

Core::Core(CorePorts ports, Executor runtime, Executor command_thread)
    : ports_(ports), runtime_(std::move(runtime)), settings_(setup_settings(ports.autostart)),
      manager_(tools_dir(), settings_, ports.desktop),
      watcher_(
          manager_, watch_list_path(), load_watch_list(watch_list_path()),
          [desktop = &ports.desktop](std::vector<ChannelView> views) {
              desktop->emit("watchlist", channel_views_json(views));
          },
          [desktop = &ports.desktop, settings = settings_](std::string name, std::string text) {
              notify_live(*desktop, *settings, name, text);
          }),
      lifecycle_(hooks(), settings_, ports.shell, ports.desktop, runtime_),
      router_(command_thread, runtime_), command_thread_(std::move(command_thread))
{
    sync_file_scope(settings_->snapshot());
    manager_.jobs() = std::make_shared<JobList>([desktop = &ports.desktop](const Job& job) {
        emit_job(*desktop, job_json(job), job.status);
    });
    seams_->start_from_link = [m = manager_](std::string url, std::optional<std::string> quality,
                                             std::optional<bool> save_chat) {
        return start_recording_from_link(m, std::move(url), std::move(quality), save_chat);
    };
    archive_checks_ = std::make_shared<ArchiveChecks>();
    register_commands();
}

Core::~Core() = default;

CoreHooks Core::hooks() const
{
    CoreHooks h;
    h.count_running_recordings = [m = manager_] { return m.count_running_recordings(); };
    h.running_recording_names = [m = manager_] { return m.running_recording_names(); };
    h.stop_running_recordings = [m = manager_] { return m.quit_sweep(); };
    h.watched_channel_count = [w = watcher_] { return w.channel_count(); };
    h.wake_watch_loop = [w = watcher_] { w.wake(); };
    h.record_from_command_line = [m = manager_, ex = runtime_](std::string link,
                                                               std::vector<std::string> args) {
        spawn_detached(ex, "--record", record_from_command_line(m, std::move(link),
                                                                std::move(args)));
    };
    return h;
}

void Core::sync_file_scope(const Settings& s) { file_scope_.set_roots(file_access_roots(s)); }

void Core::start(const std::vector<std::string>& args)
{
    tray_ = std::make_shared<TrayUpdater>(hooks(), ports_.shell);
    // On the single command thread: each tick wakes one thread, not the run time's two.
    spawn_detached(command_thread_, "tray updater", update_tray(tray_, stop_.signal()));

    if (is_test_copy() && std::getenv("KAVRE_TEST_RECORDING") != nullptr) {
        RecordingHandle handle;
        handle.record->info.channel_display = "Smoke test";
        manager_.insert_recording("test-recording", handle);
        spawn_detached(runtime_, "test recording", run_test_recording(handle));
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
    waiting.tools = manager_.tools_dir();
    waiting.pending_file = pending_cuts_path();
    waiting.settings = [m = manager_] { return m.settings_snapshot(); };
    waiting.jobs = manager_.jobs();
    waiting.library_changed = [desktop = &ports_.desktop] {
        desktop->emit("library-changed", "null");
    };
    waiting.clock = seams_->waiting_cuts_clock;
    supervisor.retry_waiting_cuts = [waiting] { return retry_waiting_cuts(waiting); };
    supervisor.before_rescue = [m = manager_] { return sweep_cut_leftovers(m); };
    spawn_detached(runtime_, "start-up supervisor",
                   run_startup_supervisor(manager_, args, std::move(supervisor)));
}

void Core::start_auto_delete_pass()
{
    AutoDeleteContext context;
    context.settings = settings_.get();
    context.desktop = &ports_.desktop;
    context.running_ids = [m = manager_] { return m.running_recording_ids(); };
    spawn_detached(runtime_, "auto-delete", auto_delete_task(std::move(context)));
}

void Core::register_commands()
{
    register_channel_commands(router_, watcher_);
    router_.add("check_now", [w = watcher_](const CallArgs&) -> Answer {
        w.wake();
        return null_answer();
    });
    router_.add("frontend_log", [](const CallArgs& a) -> Answer {
        auto level = a.text("level");
        if (!level)
            return std::move(level).error();
        auto message = a.text("message");
        if (!message)
            return std::move(message).error();
        frontend_log(*level, *message);
        return null_answer();
    });
    router_.add("quit_app", [this](const CallArgs&) -> Answer {
        lifecycle_.begin_quit();
        return null_answer();
    });
    router_.add("set_start_with_computer", [this](const CallArgs& a) -> Answer {
        auto on = a.boolean("on");
        if (!on)
            return std::move(on).error();
        return settings_answer(
            set_start_with_computer(*settings_, ports_.autostart, *on, is_test_copy()));
    });
    router_.add_task("update_settings", [this](CallArgs a) {
        return run_update_settings(settings_, [this] { start_auto_delete_pass(); }, std::move(a));
    });
    router_.add_task("install_tools", [this](CallArgs a) {
        InstallToolsContext context;
        context.tools = tools_dir();
        context.sink = [desktop = &ports_.desktop](const ToolsProgress& progress) {
            std::string payload;
            json::Writer w(payload, json::Writer::Style::Compact);
            write_tools_progress(w, progress);
            desktop->emit("tools-progress", std::move(payload));
        };
        context.running_recordings = [m = manager_] { return m.count_running_recordings(); };
        context.wake_watcher = [w = watcher_] { w.wake(); };
        return run_install_tools(std::move(context), std::move(a));
    });
    router_.add_task("cleanup_preview", [this](CallArgs a) {
        return run_cleanup_preview(settings_, manager_, std::move(a));
    });
    router_.add_task("pick_folder",
                     [shell = &ports_.shell, picked = picked_](CallArgs) -> Task<Answer> {
        // Named first: GCC 12 destroys a temporary of a co_await expression twice.
        std::function<void(const fs::path&)> remember = [picked](const fs::path& p) {
            picked->add(p);
        };
        auto pick = pick_folder(*shell, std::move(remember));
        auto folder = co_await std::move(pick);
        if (!folder)
            co_return null_answer();
        std::string out;
        json::append_quoted(out, *folder);
        co_return out;
    });
    router_.add("stop_recording", [m = manager_](const CallArgs& a) -> Answer {
        auto id = a.text("id");
        if (!id)
            return std::move(id).error();
        m.request_recording_stop(*id);
        return null_answer();
    });
    router_.add_task("start_recording", [m = manager_](CallArgs a) -> Task<Answer> {
        auto url = a.text("url");
        if (!url)
            co_return std::move(url).error();
        auto quality = a.optional<std::string>("quality", [](json::Reader& r) { return r.string(); });
        if (!quality)
            co_return std::move(quality).error();
        auto save_chat = a.optional<bool>("saveChat", [](json::Reader& r) { return r.boolean(); });
        if (!save_chat)
            co_return std::move(save_chat).error();
        auto start = start_recording_from_link(m, std::move(url).value(), std::move(*quality),
                                               *save_chat);
        Result<std::string> id = co_await std::move(start);
        if (!id)
            co_return std::move(id).error();
        std::string out;
        json::append_quoted(out, *id);
        co_return out;
    });
    router_.add_task("set_chat", [m = manager_](CallArgs a) -> Task<Answer> {
        auto id = a.text("id");
        if (!id)
            co_return std::move(id).error();
        auto on = a.boolean("on");
        if (!on)
            co_return std::move(on).error();
        auto run = set_recording_chat(m, std::move(id).value(), *on);
        Status done = co_await std::move(run);
        if (!done)
            co_return std::move(done).error();
        co_return null_answer();
    });
    router_.add_task("recording_moments",
                     [this](CallArgs a) { return run_recording_moments(manager_, std::move(a)); });
    router_.add_task("save_moment_clip",
                     [this](CallArgs a) { return run_save_moment_clip(manager_, std::move(a)); });
    router_.add("cut_past", [this](const CallArgs& a) -> Answer {
        auto req = a.required<PastCut>("req", read_past_cut);
        if (!req)
            return std::move(req).error();
        auto id = cut_past(runtime_, manager_.jobs(), manager_.tools_dir(),
                           manager_.settings_snapshot(), std::move(req).value());
        if (!id)
            return std::move(id).error();
        std::string out;
        json::append_quoted(out, *id);
        return out;
    });
    router_.add("cut_recording", [this](const CallArgs& a) -> Answer {
        auto id = a.text("id");
        if (!id)
            return std::move(id).error();
        auto req = a.required<LiveCut>("req", read_live_cut);
        if (!req)
            return std::move(req).error();
        LiveCutContext context{runtime_, manager_, pending_cuts_path(), seams_->cut_clock};
        auto job = cut_recording(context, *id, std::move(req).value());
        if (!job)
            return std::move(job).error();
        std::string out;
        json::append_quoted(out, *job);
        return out;
    });
    router_.add_task("plan_cut", [this](CallArgs a) {
        return run_plan_cut(manager_, archive_checks_, seams_->cut_clock, std::move(a));
    });
    router_.add("site_status",
                [](const CallArgs&) -> Answer { return site_status_json(site_status()); });
    register_page_commands(router_, PageCommandsSetup{manager_, watcher_, &file_scope_, picked_,
                                                      seams_, runtime_, pending_cuts_path()});
}

}  // namespace kavre
