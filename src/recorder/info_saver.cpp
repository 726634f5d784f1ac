/*
 * Splits each save of a running recording into two halves. Under the record's lock the chat fields
 * are refreshed, the text is made and given a number, and the view goes to the sink; afterwards
 * one writer at a time takes the newest waiting text to disk. The number joins the halves: a
 * caller holding n is done once written_ reaches n, which a newer text may bring about for it.
 * write_lock_ is held for a whole write, mutex_ only for moments and not across a co_await.
 */
#include "recorder/info_saver.hpp"

#include "app/desktop.hpp"
#include "app/files.hpp"
#include "app/log.hpp"
#include "chat/chat_control.hpp"
#include "recorder/manager.hpp"

namespace kavre {

namespace fs = std::filesystem;

RecordingSink desktop_recording_sink(Desktop& desktop)
{
    return [d = &desktop](const RecordingView& view) {
        d->emit("recording", recording_view_json(view));
    };
}

InfoFileWriter::InfoFileWriter(WriteFn write) : write_(std::move(write))
{
    if (!write_)
        write_ = [](const fs::path& path, const std::string& text, SaveKind kind) {
            return kind == SaveKind::Lasting ? write_file_atomically(path, text)
                                             : write_file_atomically_unflushed_rename(path, text);
        };
}

std::uint64_t InfoFileWriter::queue(fs::path path, std::string text, SaveKind kind)
{
    std::lock_guard lock(mutex_);
    // Numbers start at 1, so a written_ of 0 means that no write has been tried yet.
    const std::uint64_t number = ++last_number_;
    // A lasting text that gives way before its write leaves its firmness to the newer one.
    if (pending_ && pending_->kind == SaveKind::Lasting)
        kind = SaveKind::Lasting;
    // Replaces whatever was waiting. If text 4 (Lasting) waits when 5 (Progress) arrives, only 5
    // is kept and it is written as Lasting.
    pending_ = Pending{number, std::move(path), std::move(text), kind};
    return number;
}

Task<void> InfoFileWriter::flush(std::uint64_t number)
{
    // A write under way may be carrying this very text, so written_ is looked at only after that
    // write has let go of the lock.
    auto guard = co_await write_lock_.lock();
    std::optional<Pending> job;
    {
        std::lock_guard lock(mutex_);
        // With 4 replaced by 5, flush(4) writes 5 and sets written_ to 5; flush(5) then returns
        // here without a second write.
        if (written_ >= number || !pending_)
            co_return;
        job = std::move(pending_);
        pending_.reset();
    }
    // Capturing `job` by reference works because it lives in the coroutine's frame, which stays in
    // place while the write is awaited.
    auto write = [this, &job] { return write_(job->path, job->text, job->kind); };
    Status written = co_await blocking(std::move(write));
    if (!written)
        log_error("couldn't write info file: {}", written.error().full_text());
    std::lock_guard lock(mutex_);
    // A failed write counts as done too, so other waiters don't repeat it; the next queued text is
    // the next attempt.
    written_ = std::max(written_, job->number);
}

Task<Status> InfoFileWriter::write_checked(fs::path path, std::string text)
{
    // Queued with the default kind, Lasting.
    const std::uint64_t number = queue(std::move(path), std::move(text));
    auto guard = co_await write_lock_.lock();
    std::optional<Pending> job;
    {
        std::lock_guard lock(mutex_);
        if (written_ >= number || !pending_)
            co_return Status{};
        job = std::move(pending_);
        pending_.reset();
    }
    auto write = [this, &job] { return write_(job->path, job->text, job->kind); };
    Status written = co_await blocking(std::move(write));
    std::lock_guard lock(mutex_);
    written_ = std::max(written_, job->number);
    co_return written;
}

bool InfoFileWriter::write_pending_here()
{
    // A plain function can't suspend to wait for the lock, so it gives up and leaves the waiting
    // text where it is.
    if (!write_lock_.try_lock())
        return false;
    std::optional<Pending> job;
    {
        std::lock_guard lock(mutex_);
        job = std::move(pending_);
        pending_.reset();
    }
    if (job) {
        if (Status written = write_(job->path, job->text, job->kind); !written)
            log_error("couldn't write info file: {}", written.error().full_text());
        std::lock_guard lock(mutex_);
        written_ = std::max(written_, job->number);
    }
    // try_lock gives no guard object, so a new return added above must unlock first.
    write_lock_.unlock();
    return true;
}

void refresh_chat_fields(LiveRecord& record, ChatControl& chat)
{
    // Without a published status the flag and the problem are cleared, but info.chat_messages
    // keeps its last value.
    std::shared_ptr<ChatStatus> status = chat.published_status();
    if (!status) {
        record.chat_connected.reset();
        record.chat_problem.reset();
        return;
    }
    std::optional<std::string> notice = status->notice();
    const std::uint64_t messages = status->messages.load(std::memory_order_relaxed);
    const bool connected = status->connected.load(std::memory_order_relaxed);
    // Copied before the check for a running capture, so the final count still reaches the record
    // after chat has stopped.
    record.info.chat_messages = messages;
    // A busy switch lock means chat is being switched: the capture still counts as running.
    if (chat.switch_lock.try_lock()) {
        // `current` is read only while the switch lock is held.
        const bool running = chat.current != nullptr;
        chat.switch_lock.unlock();
        if (!running) {
            record.chat_connected.reset();
            record.chat_problem.reset();
            return;
        }
    }
    record.chat_connected = connected;
    record.chat_problem = std::move(notice);
}

std::uint64_t queue_recording_save(const RecordingSaveTarget& target, SaveKind kind)
{
    // The suffix is appended, not exchanged: a base ending in "part 1.5" gives "part 1.5.json",
    // where replace_extension would give "part 1.json".
    fs::path info_path(target.base.native() + ".json");
    const fs::path written =
        target.reach.empty() ? info_path : fs::path(target.reach.native() + ".json");
    // Making the text and taking its number under one hold of the record's lock keeps numbers in
    // the order of the states they describe; queued outside it, an older text could replace a
    // newer one.
    return target.record->with_record([&](LiveRecord& record) {
        if (target.chat)
            refresh_chat_fields(record, *target.chat);
        std::string text = recording_info_text(record.info);
        const std::uint64_t number = target.writer->queue(written, std::move(text), kind);
        // The view carries the path made from `base`, even when the file is written through
        // `reach`.
        if (target.sink)
            target.sink(build_recording_view(record, info_path, true));
        return number;
    });
}

void publish_recording_progress(const RecordingSaveTarget& target)
{
    fs::path info_path(target.base.native() + ".json");
    target.record->with_record([&](LiveRecord& record) {
        if (target.chat)
            refresh_chat_fields(record, *target.chat);
        if (target.sink)
            target.sink(build_recording_view(record, info_path, true));
    });
}

// Taken by value, so the coroutine's own copy keeps the record and the writer alive while it is
// suspended.
Task<void> save_recording_info(RecordingSaveTarget target)
{
    const std::uint64_t number = queue_recording_save(target);
    co_await target.writer->flush(number);
}

} // namespace kavre
