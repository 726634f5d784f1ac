#pragma once
// The Manager: the recordings table, the stream sets and the recorder's seams, with the table
// queries used by the tray, quitting, tool updates, the library and the stop command.
//
// Lock order, outermost first: the recordings table; then one recording's record or its live-info
// slot, never both; under a record, one of the stream sets, or the chat control's status lock
// and after it a chat status's notice lock. The settings lock is always taken alone. No lock
// here is held across a wait; the chat control's switch lock (asynchronous) is only tried under
// a record.

#include "app/app_context.hpp"
#include "app/async.hpp"
#include "app/lifecycle.hpp"
#include "app/settings.hpp"
#include "chat/chat_control.hpp"
#include "library/recording_info.hpp"
#include "library/recording_place.hpp"
#include "platforms/live_check.hpp"
#include "recorder/info_saver.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavre {

struct RecorderSeams;

// begin_recording's refusal once the orderly quit has swept the table.
inline constexpr std::string_view kQuittingRefusal =
    "Kavre is quitting, so it won't start new recordings";

// A running recording's shared record. Every field is read and written with the record locked:
// outside src/recorder/ only through `with_record` (or a copy taken with it); the lock itself
// belongs to the recorder. `info.in_ad_break` is the record's open-ad-break flag: kept in memory
// only.
struct LiveRecord {
    // Runs `fn(record)` with the record locked and gives back what it returns. Keep `fn` short:
    // no waits, no files, no other record. Functions documented as "the record is locked" are
    // called from inside it.
    template <class F> decltype(auto) with_record(F&& fn)
    {
        std::lock_guard lock(mutex);
        return std::forward<F>(fn)(*this);
    }
    template <class F> decltype(auto) with_record(F&& fn) const
    {
        std::lock_guard lock(mutex);
        return std::forward<F>(fn)(*this);
    }

    mutable std::mutex mutex;
    RecordingInfo info;
    std::optional<double> convert_progress;  // 0.0 to 1.0 while the parts are joined
    std::optional<double> buffer_reach_secs; // how far back the rewind buffer reaches
    std::optional<std::string> note;         // the one-line state under the recording
    std::optional<std::string> chat_problem;
    std::optional<bool> chat_connected;
    // While the finish waits for the machine: the line that says so.
    std::optional<std::string> convert_wait;
};

// A recording's current live result: its stream address and chat target. Never held together
// with the record's lock.
struct LiveInfoSlot {
    mutable std::mutex mutex;
    LiveInfo info;

    [[nodiscard]] LiveInfo get() const
    {
        std::lock_guard lock(mutex);
        return info;
    }
    void set(LiveInfo value)
    {
        std::lock_guard lock(mutex);
        info = std::move(value);
    }
};

// One recording started in this run. The fields never change after the insert; copies share
// the record, the flags and the signals.
struct RecordingHandle {
    std::filesystem::path info_path; // base + ".json"
    std::filesystem::path base;      // no suffix
    // Fired to ask the recording's task to stop and save what it has. Stays fired.
    Signal stop;
    std::shared_ptr<LiveRecord> record = std::make_shared<LiveRecord>();
    // Set by the recording task when it has ended, before `finished_signal` is set.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    Signal finished_signal;
    std::shared_ptr<ChatControl> chat = std::make_shared<ChatControl>();
    // The live result that started the recording; the outage loop replaces it with newer ones.
    std::shared_ptr<LiveInfoSlot> live_info = std::make_shared<LiveInfoSlot>();
    // Every writer of the information file goes through this one, in order.
    std::shared_ptr<InfoFileWriter> info_writer = std::make_shared<InfoFileWriter>();
    // The work folder "<base>.parts" as the recording holds it open from its start (the
    // RecordingContext's): what reads the running recording's parts, buffer or lock goes
    // through it, never through the name. Null for a recording without one.
    std::shared_ptr<const os::UniqueFd> work_folder;
    // The save folder as the recording holds it open from its start (the RecordingContext's).
    std::shared_ptr<const os::UniqueFd> save_folder;
};

// The recording's place: its base and the work and save folders it holds.
[[nodiscard]] inline RecordingPlace place_of(const RecordingHandle& handle)
{
    return RecordingPlace{handle.base, handle.work_folder, handle.save_folder};
}

// A finish outside a recording's task: the start-up rescue's or a Try again. The orderly quit
// waits for it as for a running recording and reports it when it failed. Copies share the flag,
// the signal and the report.
struct FinishRun {
    // Set when the finish has ended (end_finish_run), before `finished_signal` is set.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    Signal finished_signal;
    // Filled by the finish that failed, before it ends; read once `finished` is set.
    std::shared_ptr<std::optional<UnfinishedRecording>> unfinished =
        std::make_shared<std::optional<UnfinishedRecording>>();
};

// Platform key, login and stream id of a recording, compared exactly.
struct StreamIdentity {
    std::string platform;
    std::string channel;
    std::string stream_id;

    auto operator<=>(const StreamIdentity&) const = default;
};

// Copies share every table. Any thread.
class Manager {
public:
    // The context's desktop carries the recording events to the page.
    explicit Manager(AppContext app);

    // The context the recorder's own tasks run in (starts, rescues, finishing). Other layers
    // hold a copy of their own.
    [[nodiscard]] const AppContext& app() const;
    // Emits a view as the "recording" event through the desktop.
    [[nodiscard]] const RecordingSink& recording_sink() const;

    // Puts the handle under `id` (begin_recording is the only caller).
    void insert_recording(std::string id, RecordingHandle handle) const;
    // Under the table lock: refuses (with the text to show) once the quit sweep has closed the
    // table, or while a recording of the platform key and login runs ("Already recording
    // {display}"); otherwise inserts the handle under `id`. The recording `split_from` doesn't
    // count: a split's second recording starts while the first goes on, and the first stops once
    // the second holds its first segment.
    [[nodiscard]] std::optional<std::string>
    insert_new_recording(std::string id, RecordingHandle handle, std::string_view platform,
                         std::string_view login, std::string_view display,
                         std::string_view split_from = {}) const;
    // False once the quit sweep has run.
    [[nodiscard]] bool accepts_new_recordings() const;
    [[nodiscard]] std::optional<RecordingHandle> find_recording(std::string_view id) const;
    // True while the recording of `id` is in the table and its task hasn't ended: it captures
    // or finishes. An ended recording of this run stays in the table and answers false.
    [[nodiscard]] bool is_running(std::string_view id) const;
    // Every entry of the table, in table order, copied under the table lock.
    [[nodiscard]] std::vector<RecordingHandle> recording_handles() const;
    // Emits the current view of a recording of the table (active), built and sent under the
    // table's and the record's locks. An unknown id emits nothing.
    void publish_recording(std::string_view id) const;

    // Entries whose finished flag is not set; a converting recording counts.
    [[nodiscard]] std::size_t count_running_recordings() const;
    [[nodiscard]] std::vector<std::string> running_recording_ids() const;
    // The channel_display of every running recording, in table order, each read under its
    // record's lock inside the table lock.
    [[nodiscard]] std::vector<std::string> running_recording_names() const;
    // True while a recording of exactly this platform key and login runs (`split_from` as for
    // insert_new_recording).
    [[nodiscard]] bool is_channel_recording(std::string_view platform, std::string_view login,
                                            std::string_view split_from = {}) const;
    // Records the stream's identity in the user-stopped set (when it has a stream id) and fires
    // the stop signal. An unknown id changes nothing.
    void request_recording_stop(std::string_view id) const;
    // Under the table lock: closes the table to new recordings and finish runs, fires the stop
    // signal of every running recording and collects what the caller then waits for: the
    // running recordings in table order, then the finish runs under way (each wait's outcome
    // its run's report).
    [[nodiscard]] std::vector<FinishWait> quit_sweep() const;

    // Under the table lock: a new finish run, or nullopt once the quit sweep has closed the
    // table (a finish that starts then would be cut off by the program's end). The caller ends
    // it with end_finish_run however the finish ends.
    [[nodiscard]] std::optional<FinishRun> begin_finish_run() const;
    // Takes the run out of the list, then sets its flag and its signal.
    void end_finish_run(const FinishRun& run) const;
    // Finish runs under way.
    [[nodiscard]] std::size_t count_finish_runs() const;

    [[nodiscard]] bool was_stopped_by_user(const StreamIdentity& id) const;
    [[nodiscard]] bool kept_failing(const StreamIdentity& id) const;
    void add_kept_failing(StreamIdentity id) const;
    // The information file of a finish outside a recording's task (the start-up rescue's, a Try
    // again's) that a time limit ended, kept for retry_timed_out_finishes, which takes them.
    void note_timed_out_finish(std::filesystem::path info_path) const;
    [[nodiscard]] std::vector<std::filesystem::path> take_timed_out_finishes() const;

    // What recordings started through this Manager reach outside themselves; null (the
    // default) is the real world. Tests set it before the first start.
    void set_recorder_seams(std::shared_ptr<const RecorderSeams> seams) const;
    [[nodiscard]] std::shared_ptr<const RecorderSeams> recorder_seams() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kavre
