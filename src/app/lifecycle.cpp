#include "app/lifecycle.hpp"

#include "app/json_writer.hpp"
#include "app/log.hpp"
#include "app/timeout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace kavre {

struct Lifecycle::State {
    CoreHooks hooks;
    std::shared_ptr<SettingsStore> settings;
    ShellPort* shell;
    Desktop* desktop;
    Executor ex;
    std::atomic<bool> quitting{false};
    std::atomic<bool> saving{false};
    // The quit's report of unfinished recordings is on screen until the user closes it.
    std::atomic<bool> reporting{false};
    std::atomic<bool> system_quit{false}; // the system asked to quit: no report is waited on
    std::atomic<bool> tray_notice_shown{false};
    std::atomic<NotificationServer> server{NotificationServer::Unknown};
    Signal tray_host; // set once a status-notifier host has shown the tray icon
    std::mutex report_mutex;
    std::string report_json; // the "quit-unfinished" payload while reporting; report_mutex
    // The body the background notice was last sent with while the window is hidden; empty once
    // the window shows (which withdraws the notice).
    std::mutex notice_mutex;
    std::string notice_body; // notice_mutex
    // The recordings whose finish failed while the window was hidden, until it shows;
    // notice_mutex.
    std::vector<std::string> unfinished;
    // For each of `unfinished`: its finish's own notification told it; notice_mutex.
    std::vector<bool> unfinished_notified;
    // How many of `unfinished` the notice last sent or replaced named; notice_mutex.
    std::size_t unfinished_told = 0;

    State(CoreHooks h, std::shared_ptr<SettingsStore> s, ShellPort& sh, Desktop& d, Executor e)
        : hooks(std::move(h)), settings(std::move(s)), shell(&sh), desktop(&d), ex(std::move(e))
    {
    }
};

// Waits for every recording that was running when the quit began, then ends the program.
// Recordings that start meanwhile are neither stopped nor waited for.
Task<void> Lifecycle::run_quit_task(std::shared_ptr<State> state)
{
    std::vector<FinishWait> waits = state->hooks.stop_running_recordings();
    for (const auto& w : waits) {
        // The signal stays set once raised, so a recording that finishes between the flag
        // check and the wait is not missed.
        if (!w.finished->load(std::memory_order_acquire))
            co_await w.finished_signal.wait();
    }
    std::vector<UnfinishedRecording> unfinished;
    for (const auto& w : waits)
        if (w.outcome)
            if (auto failed = w.outcome())
                unfinished.push_back(std::move(*failed));
    // Each outcome is logged once the state it leaves is in place: whoever reads the log finds
    // the program as the line says.
    if (unfinished.empty()) {
        state->saving.store(false);
        log_info("quitting: all saved");
        state->shell->exit(0);
        co_return;
    }
    const std::size_t saved = waits.size() - unfinished.size();
    std::string report = unfinished_quit_json(saved, unfinished);
    {
        // Before reporting is set: a window made again from then on shows this report.
        std::lock_guard lock(state->report_mutex);
        state->report_json = report;
    }
    // A close from here on holds the window for the report (on_close_request) until saving ends;
    // from then on a close of the window, or the next quit, ends the program.
    state->reporting.store(true);
    const bool system = state->system_quit.load();
    if (!system) {
        // On its way to the window before saving ends, so no close in between ends the program
        // with the report unseen.
        state->shell->show_window();
        state->desktop->emit("quit-unfinished", std::move(report));
    }
    state->saving.store(false);
    for (const auto& u : unfinished)
        log_warn("quitting: {} didn't finish: {}{}{}", u.name, u.failure,
                 u.parts_path.empty() ? "" : " Its parts are kept in ", u.parts_path);
    log_warn("{}", unfinished_quit_line(saved, unfinished.size()));
    if (system)
        state->shell->exit(0);
}

Task<void> Lifecycle::report_hidden_start(std::shared_ptr<State> state)
{
    bool shown = state->shell->tray_shown();
    if (!shown)
        shown = co_await with_timeout(state->tray_host.wait(), kTrayHostWait);
    if (shown) {
        log_info("started hidden in the tray");
        co_return;
    }
    const NotificationServer server = state->desktop->notification_server();
    if (server != NotificationServer::Plain && server != NotificationServer::Actions) {
        log_warn("{}", kNothingShowsKavreLine);
        state->shell->show_window();
        co_return;
    }
    log_warn("{}", kNoTrayHostLine);
    notify_background(*state);
}

struct Lifecycle::Notice {
    std::string title;
    std::string body;
    std::vector<std::string> unfinished; // the names the body gives
    [[nodiscard]] NoticeStay stay() const
    {
        return unfinished.empty() ? NoticeStay::AsTheServerDecides : NoticeStay::UntilSeen;
    }
};

Lifecycle::Notice Lifecycle::background_now(State& state)
{
    const CoreHooks& hooks = state.hooks;
    BackgroundNews news;
    news.channels = hooks.watched_channel_count();
    // What a quit would save counts both: a recording being saved records no more.
    const std::size_t running = hooks.count_running_recordings();
    news.saving = hooks.count_converting_recordings
                      ? std::min(hooks.count_converting_recordings(), running)
                      : 0;
    news.recordings = hooks.running_recording_names ? hooks.running_recording_names().size()
                                                    : running - news.saving;
    {
        std::lock_guard lock(state.notice_mutex);
        news.unfinished = state.unfinished;
    }
    std::string body = background_notice_body(news, state.desktop->notification_server());
    return Notice{background_notice_title(news.unfinished.size()), std::move(body),
                  std::move(news.unfinished)};
}

void Lifecycle::notify_background(State& state)
{
    Notice notice = background_now(state);
    {
        std::lock_guard lock(state.notice_mutex);
        state.notice_body = notice.body;
        state.unfinished_told = notice.unfinished.size();
    }
    announce_offering_quit(*state.desktop, notice.title, notice.body, notice.stay());
}

void Lifecycle::forget_unfinished(State& state)
{
    std::lock_guard lock(state.notice_mutex);
    state.notice_body.clear();
    state.unfinished.clear();
    state.unfinished_notified.clear();
    state.unfinished_told = 0;
}

namespace {

bool notices_shown(NotificationServer server)
{
    return server == NotificationServer::Plain || server == NotificationServer::Actions;
}

} // namespace

void Lifecycle::keep_trace(State& state, std::string_view what, std::string_view why)
{
    if (state.quitting.load() || !state.desktop->window_hidden() || state.shell->tray_shown())
        return;
    if (notices_shown(state.desktop->notification_server())) {
        log_info("{} while the window is hidden: the background notice says where Kavre is", what);
        notify_background(state);
        return;
    }
    log_warn("{} while the window is hidden, and nothing else would show Kavre: showing the "
             "window",
             what);
    // Ahead of the showing, so the page says at once why the window is back (and that closing
    // it now quits).
    state.desktop->emit("window-returned", fmt::format("{{\"why\":\"{}\"}}", why));
    state.shell->show_window();
}

std::string watching_text(std::size_t channels)
{
    if (channels == 0)
        return "Watching no channels";
    if (channels == 1)
        return "Watching 1 channel";
    return fmt::format("Watching {} channels", channels);
}

namespace {

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many)
{
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

} // namespace

std::string background_text(const BackgroundNews& news)
{
    if (news.recordings == 0 && news.saving == 0)
        return watching_text(news.channels);
    std::vector<std::string> clauses;
    if (news.recordings > 0)
        clauses.push_back("recording " + counted(news.recordings, "stream", "streams"));
    if (news.saving > 0)
        clauses.push_back("saving " + counted(news.saving, "recording", "recordings"));
    if (news.channels > 0)
        clauses.push_back("watching " + counted(news.channels, "channel", "channels"));
    std::string text = listed(clauses);
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    return text;
}

std::string unfinished_text(const std::vector<std::string>& names)
{
    // Named while the names make a short line; past that, counted.
    constexpr std::size_t kNamedAtMost = 3;
    if (names.empty())
        return {};
    if (names.size() == 1)
        return "The recording of " + names.front() + " didn't finish.";
    if (names.size() <= kNamedAtMost)
        return "The recordings of " + listed(names) + " didn't finish.";
    return fmt::format("{} recordings didn't finish.", names.size());
}

std::string unfinished_count_text(std::size_t unfinished)
{
    return counted(unfinished, "recording", "recordings") + " didn't finish";
}

std::string background_notice_title(std::size_t unfinished)
{
    return unfinished == 0 ? std::string(kBackgroundNoticeTitle)
                           : unfinished_count_text(unfinished);
}

std::string background_notice_body(const BackgroundNews& news, NotificationServer server)
{
    std::string body = unfinished_text(news.unfinished);
    if (!body.empty())
        body += ' ';
    body += background_text(news) + ". ";
    if (server == NotificationServer::Actions)
        return body + "Open or quit Kavre from here, or launch it again.";
    return body + "Launch Kavre again to open the window, where Ctrl+Q quits.";
}

std::string quit_question_json(std::size_t recordings, std::size_t converting)
{
    return fmt::format("{{\"recordings\":{},\"converting\":{}}}", recordings, converting);
}

std::string unfinished_quit_line(std::size_t saved, std::size_t unfinished)
{
    return fmt::format("quitting: {} saved, {} didn't finish; {} parts are kept", saved, unfinished,
                       unfinished == 1 ? "its" : "their");
}

std::string unfinished_quit_json(std::size_t saved,
                                 const std::vector<UnfinishedRecording>& unfinished)
{
    std::string out;
    json::Writer w(out, json::Writer::Style::Compact);
    w.begin_object();
    w.key("saved");
    w.uint(saved);
    w.key("unfinished");
    w.begin_array();
    for (const auto& u : unfinished) {
        w.begin_object();
        w.key("name");
        w.string(u.name);
        w.key("failure");
        w.string(u.failure);
        w.key("parts_path");
        w.string(u.parts_path);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

CloseAction close_action(bool close_to_tray, bool tray_shown, NotificationServer server)
{
    if (!close_to_tray)
        return CloseAction::Quit;
    if (tray_shown)
        return CloseAction::HideToTray;
    if (server == NotificationServer::Plain || server == NotificationServer::Actions)
        return CloseAction::HideInBackground;
    return CloseAction::Quit;
}

Lifecycle::Lifecycle(CoreHooks hooks, std::shared_ptr<SettingsStore> settings, ShellPort& shell,
                     Desktop& desktop, Executor ex)
    : state_(std::make_shared<State>(std::move(hooks), std::move(settings), shell, desktop,
                                     std::move(ex)))
{
}

void Lifecycle::show_main_window()
{
    state_->shell->show_window();
}

Lifecycle::Answer Lifecycle::on_close_request()
{
    auto& s = *state_;
    if (s.quitting.load()) {
        if (!s.saving.load())
            return Answer::Proceed;
        if (s.reporting.load()) {
            // The report of what didn't finish is on its way to this window.
            log_info("close held: the report of the recordings that didn't finish is coming");
            return Answer::Hold;
        }
        // Letting the close through now would end the program in the middle of saving.
        if (s.shell->tray_shown())
            s.shell->hide_window();
        log_info("close held: recordings are still being saved");
        return Answer::Hold;
    }
    // A close comes from a window on screen: the page has shown what the notices said.
    if (!s.desktop->window_hidden())
        forget_unfinished(s);
    const bool close_to_tray = s.settings->snapshot().close_to_tray;
    switch (close_action(close_to_tray, s.shell->tray_shown(), s.desktop->notification_server())) {
    case CloseAction::HideToTray:
        s.shell->hide_window();
        log_info("window hidden to tray");
        if (!s.tray_notice_shown.exchange(true))
            notify_tray_notice(*s.desktop, *s.settings, std::string(kTrayNoticeTitle),
                               std::string(kTrayNoticeBody));
        return Answer::Hold;
    case CloseAction::HideInBackground:
        // Without a tray icon nothing else shows that the program still runs: the notice
        // comes with every close, not only the first.
        s.shell->hide_window();
        log_info("window hidden: no tray host, Kavre keeps running in the background");
        notify_background(s);
        return Answer::Hold;
    case CloseAction::Quit:
        break;
    }
    log_info("{}", close_to_tray ? kCloseQuitsNothingShowsLine : kCloseQuitsSettingOffLine);
    // The same question as Ctrl+Q's: a close must not end a recording unasked.
    ask_quit();
    return Answer::Hold;
}

Lifecycle::Answer Lifecycle::on_exit_request()
{
    auto& s = *state_;
    if (s.quitting.load())
        return s.saving.load() ? Answer::Hold : Answer::Proceed;
    if (s.hooks.count_running_recordings() == 0)
        return Answer::Proceed;
    begin_quit();
    return Answer::Hold;
}

void Lifecycle::begin_quit(QuitOrigin origin)
{
    auto& s = *state_;
    if (origin == QuitOrigin::System)
        s.system_quit.store(true);
    if (s.quitting.exchange(true)) {
        if (s.reporting.load()) {
            log_info("quitting: the report was closed");
            s.shell->exit(0);
        }
        return;
    }
    if (s.hooks.count_running_recordings() == 0) {
        log_info("quitting");
        s.shell->exit(0);
        return;
    }
    // Set before the second count, so a close that comes while the task starts is held.
    s.saving.store(true);
    // It pointed at the tray icon's menu, from which the program keeps running: over now.
    s.desktop->withdraw_tray_notice();
    log_info("quitting: finishing {} recording(s) first", s.hooks.count_running_recordings());
    s.shell->show_window();
    s.shell->inhibit_logout("Saving recordings before quitting");
    s.desktop->emit("quitting", "null");
    spawn_detached(s.ex, "quit", run_quit_task(state_));
}

void Lifecycle::ask_quit()
{
    auto& s = *state_;
    const std::size_t running = s.quitting.load() ? 0 : s.hooks.count_running_recordings();
    if (running == 0) {
        begin_quit();
        return;
    }
    const std::size_t converting = s.hooks.count_converting_recordings
                                       ? std::min(s.hooks.count_converting_recordings(), running)
                                       : 0;
    if (converting == 0)
        log_info("asking before quitting: {} recording(s) running", running);
    else
        log_info("asking before quitting: {} recording(s) running, {} of them still being saved",
                 running, converting);
    s.desktop->emit("confirm-quit", quit_question_json(running, converting));
}

void Lifecycle::on_window_remade()
{
    auto& s = *state_;
    // Read in this order: the quit task sets reporting and sends its report before saving ends,
    // so a report not yet decided here is still to come to this page.
    const bool saving = s.saving.load();
    if (!s.reporting.load()) {
        if (saving)
            s.desktop->emit("quitting", "null");
        return;
    }
    std::string report;
    {
        std::lock_guard lock(s.report_mutex);
        report = s.report_json;
    }
    s.desktop->emit("quitting", "null");
    s.desktop->emit("quit-unfinished", std::move(report));
}

void Lifecycle::on_running_changed()
{
    auto& s = *state_;
    if (s.quitting.load())
        return;
    if (!s.desktop->window_hidden()) {
        // The page shows what the notice said, a failed finish's line among it.
        forget_unfinished(s);
        return;
    }
    Notice notice = background_now(s);
    // The names no notice carried yet: those no notification told either, and those their
    // finish's own notification told.
    bool new_untold = false;
    std::vector<std::string> new_notified;
    {
        std::lock_guard lock(s.notice_mutex);
        for (std::size_t i = s.unfinished_told;
             i < notice.unfinished.size() && i < s.unfinished_notified.size(); ++i) {
            if (s.unfinished_notified[i])
                new_notified.push_back(notice.unfinished[i]);
            else
                new_untold = true;
        }
        if (!new_untold && new_notified.empty() && notice.body == s.notice_body)
            return;
    }
    // Without a tray icon the notice is the one place that tells of a failed finish no
    // notification told: one the server expired or the user closed comes back with the new name.
    // One its own notification told is not said in a second bubble: the notice is only brought
    // up to date while it is still shown.
    const bool no_tray = !s.shell->tray_shown() && notices_shown(s.desktop->notification_server());
    if (new_untold && no_tray) {
        log_info("background notice shown again: {}", unfinished_text(notice.unfinished));
        notify_background(s);
        return;
    }
    if (!new_notified.empty() && no_tray)
        log_info("background notice not shown again, a notification told it: {}",
                 unfinished_text(new_notified));
    {
        std::lock_guard lock(s.notice_mutex);
        s.notice_body = notice.body;
        s.unfinished_told = notice.unfinished.size();
    }
    s.desktop->replace_notification_offering_quit(std::move(notice.title), std::move(notice.body),
                                                  notice.stay());
}

void Lifecycle::on_finish_failed(std::string name)
{
    auto& s = *state_;
    // As the finish's notification decides, just after this.
    const bool notified =
        s.settings->snapshot().notifications && notices_shown(s.desktop->notification_server());
    std::lock_guard lock(s.notice_mutex);
    s.unfinished.push_back(std::move(name));
    s.unfinished_notified.push_back(notified);
}

std::size_t Lifecycle::unfinished_unseen() const
{
    if (!state_->desktop->window_hidden())
        return 0;
    std::lock_guard lock(state_->notice_mutex);
    return state_->unfinished.size();
}

void Lifecycle::on_tray_menu(std::string_view id)
{
    if (id == "open") {
        show_main_window();
    } else if (id == "unfinished") {
        // Ahead of the showing, so the window opens on the Library, where their cards are.
        state_->desktop->emit("go-page", std::string(kLibraryPlaceJson));
        show_main_window();
    } else if (id == "check") {
        state_->hooks.wake_watch_loop();
    } else if (id == "quit") {
        begin_quit();
    } else if (id.starts_with(kTrayMarkPrefix) && state_->hooks.recording_action) {
        state_->hooks.recording_action(kTrayMarkPrefix,
                                       std::string(id.substr(kTrayMarkPrefix.size())));
    } else if (id.starts_with(kTrayLastMinutesPrefix) && state_->hooks.recording_action) {
        state_->hooks.recording_action(kTrayLastMinutesPrefix,
                                       std::string(id.substr(kTrayLastMinutesPrefix.size())));
    }
}

void Lifecycle::start_hidden()
{
    spawn_detached(state_->ex, "hidden start", report_hidden_start(state_));
}

void Lifecycle::on_tray_host(bool shown)
{
    if (shown) {
        state_->tray_host.set();
        return;
    }
    // It pointed at a menu that is gone.
    state_->desktop->withdraw_tray_notice();
    keep_trace(*state_, "the tray icon is no longer shown", "tray");
}

void Lifecycle::on_notification_server(NotificationServer server)
{
    const NotificationServer before = state_->server.exchange(server);
    if (notices_shown(before) && !notices_shown(server))
        keep_trace(*state_, "the notification server went away", "notifications");
}

void Lifecycle::on_second_instance(const std::vector<std::string>& args)
{
    bool hidden = false;
    for (std::size_t i = 1; i < args.size(); ++i)
        hidden = hidden || args[i] == "--hidden";
    if (!hidden)
        show_main_window();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--record")
            continue;
        if (i + 1 < args.size() && state_->hooks.record_from_command_line)
            state_->hooks.record_from_command_line(args[i + 1], args);
        break;
    }
}

bool Lifecycle::quitting() const
{
    return state_->quitting.load();
}
bool Lifecycle::saving() const
{
    return state_->saving.load();
}

} // namespace kavre
