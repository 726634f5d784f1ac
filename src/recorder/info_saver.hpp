#pragma once
// Saving and publishing a running recording: the chat fields refreshed, the information file's
// text made and the view emitted under the record's lock; the file written outside it, on the
// blocking pool, one write at a time per recording in the order the texts were made.

#include "app/async.hpp"
#include "app/error.hpp"
#include "recorder/recording_view.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavre {

class ChatControl;
class Desktop;
struct LiveRecord;

// Emits a view to the page. Called under a record's lock (and under the table lock when
// publishing by id), so it takes no lock of the recorder.
using RecordingSink = std::function<void(const RecordingView&)>;

// A sink that emits the view as the "recording" event through `desktop`, which outlives it.
[[nodiscard]] RecordingSink desktop_recording_sink(Desktop& desktop);

// How firmly a save reaches the disk. A lasting save (a change of state, the last save) is on
// disk, rename and all, when its write answers. A progress save (the running figures, every few
// seconds) leaves its rename to the file system's next commit: a power cut can take back the
// progress saved since then, never an earlier lasting save and never the whole file.
enum class SaveKind { Progress, Lasting };

// One recording's information-file writes. A text waiting for its turn gives way to a newer one
// (the newer holds everything the older did), so a slow disk never queues up stale texts; it
// is written as a lasting save if any text it replaced was one.
class InfoFileWriter {
public:
    using WriteFn =
        std::function<Status(const std::filesystem::path&, const std::string&, SaveKind)>;

    // `write` defaults to the atomic writer: with both its flushes for a lasting save, without
    // the folder's for a progress save.
    explicit InfoFileWriter(WriteFn write = {});

    // Takes the next text in order. Call it while the text's source is locked, so that the
    // order of the numbers is the order of the texts. Any thread.
    [[nodiscard]] std::uint64_t queue(std::filesystem::path path, std::string text,
                                      SaveKind kind = SaveKind::Lasting);
    // Returns once text `number` or a newer one is on disk (or failed to be written: the
    // failure is logged as "couldn't write info file: {}"). Writes on the blocking pool.
    [[nodiscard]] Task<void> flush(std::uint64_t number);
    // Queues `text` and writes it (or a newer text) now, answering that write's outcome without
    // logging it: for writes whose failure the caller reports itself (the finish sequence).
    [[nodiscard]] Task<Status> write_checked(std::filesystem::path path, std::string text);
    // Writes the waiting text on the calling thread, unless a write is under way (then false).
    // For threads that may block: the start-up rescue, benchmarks.
    bool write_pending_here();

private:
    struct Pending {
        std::uint64_t number = 0;
        std::filesystem::path path;
        std::string text;
        SaveKind kind = SaveKind::Lasting;
    };
    WriteFn write_;
    AsyncMutex write_lock_; // one write at a time
    std::mutex mutex_;      // guards the fields below
    std::uint64_t last_number_ = 0;
    std::uint64_t written_ = 0;
    std::optional<Pending> pending_;
};

// What a save needs of its recording. Copies share everything.
struct RecordingSaveTarget {
    std::shared_ptr<LiveRecord> record;
    std::shared_ptr<ChatControl> chat;
    std::filesystem::path base; // the information file is base + ".json"
    RecordingSink sink;
    std::shared_ptr<InfoFileWriter> writer;
    // Where the information file is written: the base as the recording's held save folder reaches
    // it (RecordingPlace::base_reach); empty: `base`.
    std::filesystem::path reach = {};
};

// Under the record's lock: copies the chat status into the record (message count, connected
// flag and notice while a capture runs or is being switched; only the count once it stopped),
// makes the file's text, builds the view (active) and hands it to the sink. Returns the queued
// text's number. Any thread; never waits for anything but the record's and chat's plain locks.
[[nodiscard]] std::uint64_t queue_recording_save(const RecordingSaveTarget& target,
                                                 SaveKind kind = SaveKind::Lasting);

// As queue_recording_save without the file's text: the chat fields and the view only.
void publish_recording_progress(const RecordingSaveTarget& target);

// queue_recording_save, then waits until that text or a newer one is on disk. A failed write is
// logged and the recording goes on. Never runs the write on the caller's thread.
[[nodiscard]] Task<void> save_recording_info(RecordingSaveTarget target);

// Copies the chat status into the record; call it inside `record.with_record`.
void refresh_chat_fields(LiveRecord& record, ChatControl& chat);

} // namespace kavre
