/*
 * Keeps the tray in step with the recorder by polling. update_tray runs a pass, sleeps and repeats
 * until it is stopped. A pass reads names and counts through the hooks, compares them with those
 * remembered under the mutex and, on a change, builds a TrayView for the shell. The remembered
 * values are brought up to date even when there is no tray.
 */
#include "app/tray.hpp"

#include "app/log.hpp"
#include "app/timeout.hpp"

#include <fmt/format.h>

namespace kavre {

namespace {

std::string join(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& n : names) {
        if (!out.empty())
            out += ", ";
        out += n;
    }
    return out;
}

} // namespace

TrayView tray_view(const std::vector<std::string>& names, std::uint64_t watched,
                   std::uint64_t saving, std::uint64_t unfinished)
{
    TrayView v;
    const std::string saved =
        fmt::format("{} {}", saving, saving == 1 ? "recording" : "recordings");
    if (names.empty())
        v.status = saving == 0 ? std::string("Not recording") : "Saving " + saved;
    else if (names.size() == 1)
        v.status = "Recording " + names.front();
    else
        v.status = fmt::format("Recording {}: {}", names.size(), join(names));
    // Joined to the capture's text when both go on at once: one capture and two being saved read
    // "Recording Foo; saving 2 recordings".
    if (!names.empty() && saving > 0)
        v.status += "; saving " + saved;
    v.watching = watched == 0 ? std::string("Watch list is empty") : watching_text(watched);
    v.tooltip = fmt::format("{} \u00b7 {}", kTrayName, v.status);
    v.recording = !names.empty();
    if (unfinished > 0) {
        v.unfinished = unfinished_count_text(unfinished);
        v.tooltip += " \u00b7 " + v.unfinished;
    }
    return v;
}

TrayUpdater::TrayUpdater(CoreHooks hooks, ShellPort& shell, std::function<void()> passed,
                         std::function<std::size_t()> unfinished)
    : hooks_(std::move(hooks)), shell_(&shell), passed_(std::move(passed)),
      unfinished_count_(std::move(unfinished))
{
}

bool TrayUpdater::pass()
{
    const bool shown = show_changes();
    // By now show_changes has released mutex_, so the callback runs without it.
    if (passed_)
        passed_();
    return shown;
}

std::string last_minutes_text(std::uint32_t minutes)
{
    if (minutes == 1)
        return "Save the last minute";
    return fmt::format("Save the last {} minutes", minutes);
}

bool TrayUpdater::show_changes()
{
    // Everything is read before mutex_ is taken, so no hook runs under it. The names and the
    // watched count are asked for without a test, so those two hooks must be set; the others may
    // be empty.
    std::vector<std::string> names = hooks_.running_recording_names();
    std::vector<TrayRecording> recordings =
        hooks_.capturing_recordings ? hooks_.capturing_recordings() : std::vector<TrayRecording>{};
    const std::uint32_t minutes = hooks_.last_minutes ? hooks_.last_minutes() : kLastMinutesDefault;
    const std::uint64_t watched = hooks_.watched_channel_count();
    const std::uint64_t saving =
        hooks_.count_converting_recordings ? hooks_.count_converting_recordings() : 0;
    const std::uint64_t unfinished = unfinished_count_ ? unfinished_count_() : 0;
    std::string joined = join(names);
    {
        std::lock_guard lock(mutex_);
        // The counts start at the largest 64-bit value, so the first pass counts as a change even
        // when nothing is recording. The number of names is compared as well as the joined text,
        // since one recording named "A, B" joins to the same text as two named "A" and "B".
        if (running_ == names.size() && watched_ == watched && saving_ == saving &&
            unfinished_ == unfinished && names_ == joined && recordings_ == recordings &&
            last_minutes_ == minutes)
            return false;
        // Copied, because the view below takes the list itself.
        recordings_ = recordings;
        last_minutes_ = minutes;
        running_ = names.size();
        watched_ = watched;
        saving_ = saving;
        unfinished_ = unfinished;
        names_ = std::move(joined);
    }
    if (!shell_->has_tray())
        return false;
    TrayView view = tray_view(names, watched, saving, unfinished);
    // With no recording to act on, the text stays empty.
    if (!recordings.empty())
        view.last_minutes = last_minutes_text(minutes);
    view.recordings = std::move(recordings);
    if (view.unfinished.empty())
        log_info("tray: {}; watching {}", view.status, watched);
    else
        log_info("tray: {}; watching {}; {}", view.status, watched, view.unfinished);
    shell_->set_tray(std::move(view));
    return true;
}

// The updater is held by value, so the coroutine keeps it alive through its sleeps. The first pass
// runs at once, before any wait.
Task<void> update_tray(std::shared_ptr<TrayUpdater> updater, Signal stop)
{
    for (;;) {
        updater->pass();
        const bool slept = co_await sleep_unless_stopped(kTrayInterval, stop);
        if (!slept)
            break;
    }
}

} // namespace kavre
