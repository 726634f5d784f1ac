/*
 * Runs one recording from set-up to its finish sequence. Drive holds the state that lasts across
 * attempts: each round of attempts() adds a part to the shared record, captures into it, settles
 * its size, and then either finishes or lets outage() check the stream until it is back or given
 * up. The record is shared with other tasks, so its mutex is taken in short scopes that close
 * before any co_await. The reason the loop ends with is handed to the finish sequence, and only
 * after that is the recording flagged as finished.
 */
#include "recorder/recording_task.hpp"

#include "app/capture_load.hpp"
#include "app/files.hpp"
#include "app/log.hpp"
#include "app/timeout.hpp"
#include "library/names.hpp"
#include "platforms/site_client.hpp"
#include "recorder/keep_awake.hpp"
#include "recorder/recorder_seams.hpp"
#include "recorder/rewind_buffer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <system_error>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The path is relative to the save folder: a base named "Show" with index 3 gives
// "Show.parts/part003.ts". Three digits are a minimum, so index 1000 is written in full.
std::string part_file_text(const fs::path& base, std::uint32_t index)
{
    return fmt::format("{}.parts/part{:03}.ts", file_name_string(base), index);
}

namespace {

// A bare base name has no parent, and an empty path can't be measured for free space, so the
// current folder stands in.
fs::path folder_of(const fs::path& base)
{
    fs::path folder = base.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Sleeps on the recording's clock unless the stop signal comes first.
Task<void> sleep_unless_stopped_on(const Clock& clock, steady_clock::duration d, Signal stop)
{
    using namespace asio::experimental::awaitable_operators;
    if (stop.is_set() || d <= steady_clock::duration::zero())
        co_return;
    // Whichever side completes first cancels the other, so a stop cuts the pause short.
    co_await (clock.sleep_for(d) || stop.wait());
}

// What one recording's loop keeps between attempts.
struct Drive {
    RecordingContext ctx;
    RecorderSeams seams;
    std::string name;
    std::string site_name;
    HttpClient client;
    // Outages are measured from here until a first chunk has arrived.
    steady_clock::time_point started{};
    // The newest chunk of any attempt so far; the next attempt receives it, and outage() measures
    // from its arrival.
    std::optional<LastChunk> last;
    // Attempts in a row whose part was thrown away; picks the wait before a reconnect.
    std::uint32_t empties = 0;
    // Times of the recent weak attempts, oldest first, trimmed to kWeakAttemptWindow.
    std::deque<steady_clock::time_point> failures;

    [[nodiscard]] const Clock& clock() const { return *seams.clock; }

    // save_recording_info; the target is a named value (GCC 12 destroys temporaries of a
    // co_await operand twice).
    Task<void> save()
    {
        RecordingSaveTarget target = ctx.save_target();
        co_await save_recording_info(std::move(target));
    }
    Task<void> set_up();
    // The attempt loop; answers the reason to finish with.
    Task<FinishReason> attempts();
    // One outage; nullopt means reconnect.
    Task<std::optional<FinishReason>> outage();
    Task<LiveState> check_once();
};

// Opens the work folder and switches chat on. Failures here are logged and the recording goes on,
// so later code must cope with a null work folder and a record without a chat file.
Task<void> Drive::set_up()
{
    if (!ctx.place.work_folder) {
        auto make = [base = ctx.place.base] { return make_work_folder(base); };
        Result<os::UniqueFd> made = co_await blocking(std::move(make));
        if (made)
            ctx.place.work_folder = std::make_shared<const os::UniqueFd>(std::move(made).value());
        else
            log_error("{}: couldn't open the work folder: {}", name, made.error().full_text());
    }
    // Cloned under the lock so that the chat switch, which is awaited, can have the record's data
    // without the mutex being held.
    RecordingInfo copy;
    {
        std::lock_guard lock(ctx.record->mutex);
        copy = clone_recording_info(ctx.record->info);
    }
    const ChatTarget target = ctx.live_info->get().chat_target;
    if (!copy.save_chat)
        co_return;
    if (std::holds_alternative<ChatTarget::None>(target.value)) {
        {
            std::lock_guard lock(ctx.record->mutex);
            // Cleared so the saved record doesn't claim a chat that will never exist.
            ctx.record->info.save_chat = false;
        }
        log_warn("{}: this stream has no chat we can save", name);
        co_return;
    }
    // Opened through the save folder the recording holds, whatever stands at its name now.
    const fs::path chat = chat_path_for(ctx.place.base_reach());
    auto switching = seams.chat_switch(chat, ctx.chat, std::move(copy), target, true);
    Status on = co_await std::move(switching);
    if (!on) {
        log_error("{}: couldn't start chat: {}", name, on.error().full_text());
        co_return;
    }
    // Reached only once chat is on, so a chat file is listed only if capture started. Just the
    // name is stored, not the path used to open it.
    std::lock_guard lock(ctx.record->mutex);
    ctx.record->info.files.chat = file_name_string(chat);
}

// Each round is one capture attempt followed by one outage. The order of the exits matters: the
// part is settled and saved before any reason to finish is answered, so the finish sequence sees a
// complete list of parts.
Task<FinishReason> Drive::attempts()
{
    const fs::path folder = folder_of(ctx.place.base);
    while (true) {
        // Free space before the attempt.
        auto measure = [fn = seams.free_space, folder] { return fn(folder); };
        std::optional<std::uint64_t> free_bytes = co_await blocking(std::move(measure));
        // An unknown amount of free space doesn't hold the capture back.
        if (free_bytes && *free_bytes < kMinCaptureFreeBytes)
            co_return FinishReason::DiskFull;

        std::uint32_t index = 1;
        std::string file;
        {
            std::lock_guard lock(ctx.record->mutex);
            auto& info = ctx.record->info;
            // Counts on from the last part kept, not from the number of attempts. If part 3 turns
            // out empty it is removed below, and the next attempt is part 3 again.
            index = info.parts.empty() ? 1 : info.parts.back().index + 1;
            file = part_file_text(ctx.place.base, index);
            info.in_ad_break = false;
            Part part;
            part.index = index;
            part.file = file;
            part.started_at = clock().now();
            // Summed before this part is added, so it is the length of the earlier parts: after
            // parts of 100 s and 50 s the new one starts at 150 s.
            part.video_offset_secs = total_video_secs(info.parts);
            part.stream_id = info.stream_id.value_or(std::string());
            info.parts.push_back(std::move(part));
            ctx.record->note = index == 1 ? "Connecting…" : "Reconnecting…";
        }
        // Written before the capture begins, so the file on disk already lists the part being
        // filled.
        co_await save();

        auto attempt = seams.attempt(file, ctx, last, index);
        CaptureResult result = co_await std::move(attempt);
        // An attempt that got no chunk leaves the older one in place, so the outage clock keeps
        // running across failed reconnects.
        if (result.last_chunk)
            last = result.last_chunk;
        // No end text means the attempt was ended by a stop, not by the stream or an error.
        const bool stopped = !result.end_text.has_value();

        // Settle the part, reached through the work folder held, never through its name.
        const bool buffered = ctx.buffer_minutes.has_value();
        const std::string part_name = fs::path(file).filename().native();
        const std::string buffer_folder = buffer_folder_name(index);
        // Without a work folder this is -1; the relative lookups below then fail and the size
        // stays 0.
        const int work = ctx.place.work_folder ? ctx.place.work_folder->get() : -1;
        // The captured hold keeps the folder's descriptor open for as long as the blocking work
        // uses its number.
        auto size_of = [buffered, work, part_name, buffer_folder, hold = ctx.place.work_folder] {
            std::uint64_t bytes = 0;
            if (buffered) {
                const os::UniqueFd held(
                    ::openat(work, buffer_folder.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (held.valid())
                    for (const auto& seg : list_buffer_segments_at(held.get()))
                        bytes += seg.bytes;
                return bytes;
            }
            struct stat st {};
            // A link isn't followed, and anything but a regular file counts as 0 bytes.
            if (::fstatat(work, part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                return std::uint64_t{0};
            return static_cast<std::uint64_t>(st.st_size);
        };
        const std::uint64_t bytes = co_await blocking(std::move(size_of));
        bool empty = false;
        double secs = 0;
        {
            std::lock_guard lock(ctx.record->mutex);
            auto& parts = ctx.record->info.parts;
            if (!parts.empty()) {
                Part& part = parts.back();
                part.ended_at = clock().now();
                part.bytes = bytes;
                part.end_reason = stopped ? std::string("stopped") : *result.end_text;
                // Both tests are needed: a part whose chunk reports were missing can show 0
                // seconds and still hold video, which its size reveals.
                empty = part.video_secs == 0.0 && part.bytes < kEmptyPartBytes;
                secs = part.video_secs;
            }
        }
        if (empty) {
            // A stop or a normal end of the stream says nothing about the site's health, so
            // neither is recorded as a failure.
            if (!stopped && *result.end_text != "stream_ended")
                seams.video_failure(ctx.channel.platform, *result.end_text);
            // Tries both the part file and the buffer folder, whichever kind this attempt made;
            // results are ignored because one of them is normally absent.
            auto remove = [work, part_name, buffer_folder, hold = ctx.place.work_folder] {
                (void)::unlinkat(work, part_name.c_str(), 0);
                (void)remove_tree_at(work, buffer_folder.c_str());
            };
            co_await blocking(std::move(remove));
            std::lock_guard lock(ctx.record->mutex);
            auto& parts = ctx.record->info.parts;
            // The lock was released in between, so the last part is removed only if it is still
            // this attempt's.
            if (!parts.empty() && parts.back().index == index)
                parts.pop_back();
        }
        co_await save();

        // A full disk is tested before a stop, so it is the reason given when both apply.
        if (result.disk_full)
            co_return FinishReason::DiskFull;
        if (stopped || ctx.stop.is_set())
            co_return FinishReason::Stopped;

        empties = empty ? empties + 1 : 0;

        // The failure window. An attempt whose chunk reports were missing ("hook_error") can't
        // count its seconds: a part big enough to stay counts as a working one.
        const auto now = clock().steady_now();
        // A part that was kept but is shorter than kStrongPartSecs still counts as weak, unless
        // its seconds couldn't be counted. One strong attempt clears the list, so giving up takes
        // kWeakAttemptLimit weak ones with none strong between them, all within the window.
        if (!empty && (secs >= kStrongPartSecs || result.hook_error)) {
            failures.clear();
        } else {
            failures.push_back(now);
            while (!failures.empty() && now - failures.front() > kWeakAttemptWindow)
                failures.pop_front();
            if (failures.size() >= kWeakAttemptLimit) {
                log_warn("{}: {} connections in a row failed at once; giving up on this stream",
                         name, kWeakAttemptLimit);
                {
                    std::lock_guard lock(ctx.record->mutex);
                    const auto& info = ctx.record->info;
                    // Without a stream id there is nothing to tell this stream from the channel's
                    // next one, so none is added.
                    if (info.stream_id && ctx.add_kept_failing)
                        ctx.add_kept_failing({info.platform, info.channel, *info.stream_id});
                }
                co_return FinishReason::KeepsFailing;
            }
        }

        {
            std::lock_guard lock(ctx.record->mutex);
            ctx.record->info.status = RecordingStatus::Reconnecting;
            ctx.record->note = "Connection ended, checking if the stream is still live…";
        }
        co_await save();
        std::optional<FinishReason> finish = co_await outage();
        if (finish)
            co_return *finish;
    }
}

// Reduces one live check to three outcomes: an answer with a stream is Live, an answer without one
// is Offline, and no usable answer is Unreachable.
Task<LiveState> Drive::check_once()
{
    auto check = seams.live_check(client, ctx.channel);
    std::optional<Result<LiveCheck>> answer = co_await unless_stopped(std::move(check), ctx.stop);
    // The stop came before the answer. The value returned doesn't matter then, since
    // decide_outage_step looks at the stop first.
    if (!answer)
        co_return LiveState::Unreachable;
    if (!*answer) {
        log_warn("{} {}: live check failed: {}", platform_key(ctx.channel.platform),
                 ctx.channel.url, answer->error().full_text());
        co_return LiveState::Unreachable;
    }
    const LiveInfo* live = (*answer)->live_info();
    if (!live)
        co_return LiveState::Offline;
    // Refreshes what the next attempt works from: the shared slot here, and below the stream id
    // that the next part copies from the record.
    ctx.live_info->set(*live);
    std::lock_guard lock(ctx.record->mutex);
    auto& info = ctx.record->info;
    if (!info.stream_id || *info.stream_id != live->stream_id) {
        log_info("{}: new stream id {} (streamer restarted)", name, live->stream_id);
        info.stream_id = live->stream_id;
    }
    co_return LiveState::Live;
}

Task<std::optional<FinishReason>> Drive::outage()
{
    // The schedule and the offline flag start afresh for each outage, but the elapsed time
    // doesn't: a reconnect that brought no chunk leaves the starting point where it was.
    OutageState state{ctx.outage, 0, false};
    while (true) {
        const auto from = last ? last->arrived_at : started;
        // Taken before the check, so a slow check doesn't use up the grace by itself. The clamp
        // keeps a chunk time later than this reading from giving a negative value.
        const auto elapsed = std::max(clock().steady_now() - from, steady_clock::duration::zero());
        const LiveState outcome = co_await check_once();
        const NextStep step = decide_outage_step(state, outcome, elapsed, ctx.stop.is_set());
        const double elapsed_secs = std::chrono::duration<double>(elapsed).count();
        log_info("{}: outage {:.0f}s, check={} -> {}", name, elapsed_secs, live_state_name(outcome),
                 next_step_text(step));
        switch (step.kind) {
        case NextStep::Kind::CheckAgainIn: {
            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            {
                std::lock_guard lock(ctx.record->mutex);
                ctx.record->note = outcome == LiveState::Offline
                                       ? offline_wait_note(whole)
                                       : unreachable_wait_note(site_name, whole);
            }
            co_await save();
            // A stop during this pause isn't answered here; it ends the sleep, and the next
            // round's decision turns it into Stopped.
            auto pause = sleep_unless_stopped_on(clock(), step.wait, ctx.stop);
            co_await std::move(pause);
            break;
        }
        case NextStep::Kind::Reconnect: {
            // The stream is live but the last attempts may have yielded nothing: two empty ones in
            // a row wait 5 s, none reconnects at once.
            auto pause = sleep_unless_stopped_on(clock(), reconnect_wait(empties), ctx.stop);
            co_await std::move(pause);
            // Without this test a stop during the wait would still open another attempt.
            if (ctx.stop.is_set())
                co_return FinishReason::Stopped;
            co_return std::nullopt;
        }
        case NextStep::Kind::Finish:
            co_return step.reason;
        }
    }
}

} // namespace

Task<void> drive_recording(RecordingContext ctx)
{
    // Must come before ctx is moved into the Drive below, because it reads the context's seams and
    // tools folder.
    RecorderSeams seams = resolve_seams(ctx.seams.get(), ctx.tools_dir);
    // The hold is given back at the end of the finish sequence, or by the teardown of a task
    // dropped before it.
    KeepAwakeHold hold(*seams.keeper);
    Drive d;
    d.ctx = std::move(ctx);
    d.seams = std::move(seams);
    d.client = build_site_http_client();
    d.site_name = std::string(platform_display_name(d.ctx.channel.platform));
    // Needs the seams in place, since clock() dereferences the pointer they hold.
    d.started = d.clock().steady_now();
    {
        std::lock_guard lock(d.ctx.record->mutex);
        d.name = d.ctx.record->info.channel;
    }
    FinishReason reason{};
    {
        // Finishing gives way to this capture while it runs, and runs at full pace once the last
        // capture has stopped.
        const CaptureMark capturing;
        co_await d.set_up();
        reason = co_await d.attempts();
    }
    // Runs outside the scope above, so this recording's capture mark is already gone when its own
    // finishing starts.
    auto finishing = finish_sequence(d.ctx, reason, d.name);
    co_await std::move(finishing);
    hold.release();
}

Task<void> run_recording_task(RecordingContext ctx, std::shared_ptr<std::atomic<bool>> finished,
                              Signal finished_signal)
{
    co_await drive_recording(std::move(ctx));
    // The flag is stored before the signal is set, so a task woken by the signal finds it true.
    // The release makes the finish's writes visible to the acquire loads in the mark functions.
    finished->store(true, std::memory_order_release);
    finished_signal.set();
}

} // namespace kavre
