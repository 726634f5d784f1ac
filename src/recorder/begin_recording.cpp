/*
 * Starts recordings, either from a live answer the caller already holds or from a pasted link that
 * is checked first, and switches chat saving in a running one. A start passes its cheap refusals,
 * does its disk work in a blocking call, registers a handle with the manager and then spawns the
 * detached recording task. The handle and the task's context share the record, the stop, the chat
 * and the held folders, so the manager can reach what the task works on. Once the handle is
 * inserted, the record's information is touched under its mutex.
 */
#include "recorder/begin_recording.hpp"

#include "app/files.hpp"
#include "app/ids.hpp"
#include "app/log.hpp"
#include "chat/chat_control.hpp"
#include "finishing/finishing.hpp"
#include "library/names.hpp"
#include "os/lock_file.hpp"
#include "platforms/polite.hpp"
#include "platforms/site_client.hpp"
#include "recorder/recorder_seams.hpp"
#include "recorder/recording_task.hpp"
#include "recorder/rewind_buffer.hpp"
#include "recorder/work_lock.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace kavre {

namespace fs = std::filesystem;

std::string disk_almost_full_text(std::uint64_t free_bytes, const fs::path& folder)
{
    return fmt::format("Your disk is almost full ({} free in \"{}\"). Free up some space, or "
                       "choose another recordings folder in Settings.",
                       finish_size_text(free_bytes), display_path(folder));
}

namespace {

// Empty text counts as blank. Taking each character as unsigned char keeps std::isspace defined
// for bytes above 127.
bool blank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

// The blocking part of a start: tools, naming, the disk floor, the folder and its lock, the
// first file.
struct Prepared {
    // The path without an extension, from which the video (".mp4"), the work folder (".parts") and
    // the information file get their names.
    fs::path base;
    RecordingInfo info;
    // Not null even where locking failed, so it can be released without a check.
    std::shared_ptr<os::LockFile> work_lock;
    // The manager's handle and the task's context both hold these two descriptors, which stay open
    // until the last holder lets go.
    std::shared_ptr<const os::UniqueFd> work_folder;
    std::shared_ptr<const os::UniqueFd> save_folder;
};

// The work folder's lock, taken the moment the folder exists, before the information file
// that makes a rescue look at it. Where the file system refuses locks the recording goes on
// without one.
std::shared_ptr<os::LockFile> lock_work_folder(int work, const fs::path& base)
{
    auto lock = std::make_shared<os::LockFile>();
    if (int err = take_work_lock(work, base, *lock))
        log_warn("couldn't lock the work folder of {}: {}", base.string(),
                 box_io_error(err).full_text());
    return lock;
}

// The order matters: free space is tested before anything is created, the save folder is opened
// before the work folder is made in it, and the lock is taken before the information file is
// written. Each failure comes back as a sentence ready to show.
Result<Prepared> prepare_on_disk(const RecorderSeams& seams, const fs::path& tools,
                                 const Settings& s, const BeginRequest& req)
{
    // A quality of nothing but spaces counts as not given and takes the default from the settings.
    const std::string quality =
        req.quality && !blank(*req.quality) ? *req.quality : s.default_quality;
    // One clock reading serves both the name and `record_started_at`, so the two can't disagree.
    const UtcTime now = seams.clock->now();
    const std::string_view key = platform_key(req.platform);
    NameValues values{req.live.display_name, key, req.live.title, quality, now};
    const fs::path rendered = render_name_pattern(s.naming_pattern, values);
    // Shortened before the name is made unique; the other way round, cutting could bring back a
    // name already taken.
    const fs::path fitted = fit_name_to_path_limit(s.save_folder, rendered, kRecordingPathLimit);
    const fs::path base = unique_recording_base(s.save_folder, fitted);

    // When the free space can't be determined the start goes ahead. Exactly kMinStartFreeBytes is
    // still enough.
    if (auto free = seams.free_space(s.save_folder); free && *free < kMinStartFreeBytes)
        return box_formatted_error(disk_almost_full_text(*free, s.save_folder));

    (void)shared_folder_warning(s.save_folder); // logged once per folder
    // The save folder is held from here on: the work folder is made in it, and the finished
    // video goes into it, whatever is put at its name meanwhile.
    std::error_code made_ec;
    if (base.has_parent_path())
        fs::create_directories(base.parent_path(), made_ec);
    // A failure to create the parent is turned into the same Result as a failure to open it, so
    // one check below reports both.
    auto save_folder = made_ec ? Result<std::shared_ptr<const os::UniqueFd>>(box_io_error(made_ec))
                               : open_save_folder(base);
    if (!save_folder)
        return box_formatted_error(save_folder_error_text(s.save_folder, save_folder.error()));
    auto work_folder = make_work_folder_in((*save_folder)->get(), base);
    if (!work_folder)
        return box_formatted_error(save_folder_error_text(s.save_folder, work_folder.error()));
    std::shared_ptr<os::LockFile> work_lock = lock_work_folder(work_folder->get(), base);

    RecordingInfo info = new_recording_info(utc_now());
    info.id = new_uuid();
    info.platform = std::string(key);
    info.channel = req.live.channel_key;
    info.channel_display = req.live.display_name;
    info.url = req.live.channel_link;
    info.title = req.live.title;
    info.category = req.live.category;
    info.stream_id = req.live.stream_id;
    info.quality = quality;
    info.stream_started_at = req.live.started_at;
    info.record_started_at = now;
    // The request's own choice wins, even when it is false; the setting counts when none was made.
    info.save_chat = req.save_chat.value_or(s.save_chat_default);
    info.channel_id = req.live.channel_id;
    info.trigger = std::string(req.trigger == RecordingTrigger::WatchList ? kTriggerWatchList
                                                                          : kTriggerManual);
    info.files.video = file_name_string(base) + ".mp4";
    // A request for 3 minutes becomes 5 and one for 90 becomes 60. Without a request the field
    // stays as new_recording_info left it.
    if (req.buffer_minutes)
        info.buffer_minutes = std::clamp<std::uint32_t>(*req.buffer_minutes, 5, 60);
    (void)tools;
    const fs::path info_reach =
        info_path_for(RecordingPlace(base, nullptr, *save_folder).base_reach());
    if (Status written = write_recording_info(info_reach, info); !written) {
        work_lock->remove_and_release(); // the empty work folder stays, as without a lock
        return box_formatted_error(save_folder_error_text(s.save_folder, written.error()));
    }
    // The save folder was still needed to work out the information file's path, so it is moved out
    // last.
    return Prepared{base, std::move(info), std::move(work_lock),
                    std::make_shared<const os::UniqueFd>(std::move(work_folder).value()),
                    std::move(save_folder).value()};
}

} // namespace

// The arguments are taken by value because the coroutine suspends, and references to a caller's
// objects could dangle by the time it resumes.
Task<Result<std::string>> begin_recording(Manager manager, BeginRequest req)
{
    const RecorderSeams seams =
        resolve_seams(manager.recorder_seams().get(), manager.app().tools_dir());
    if (!manager.accepts_new_recordings())
        co_return box_text_error(kQuittingRefusal);
    auto ready = [fn = seams.tools_ready, tools = manager.app().tools_dir()] { return fn(tools); };
    if (!co_await blocking(std::move(ready)))
        co_return box_text_error("The recording tools aren't installed yet");
    const std::string key(platform_key(req.platform));
    // Refuses a duplicate before any file is made. It isn't the final word: the awaits below leave
    // time for another start, so the insert decides again.
    if (manager.is_channel_recording(key, req.live.channel_key, req.split_from))
        co_return box_formatted_error("Already recording " + req.live.display_name);
    if (req.live.record_from.kind == StreamSource::Kind::None)
        co_return box_text_error("Couldn't find a stream to record");
    // Naming, folder and outage limits all come from this one copy, so a settings change during
    // the start can't mix old and new values.
    const Settings snapshot = manager.app().settings_snapshot();

    // Capturing by reference works because this coroutine waits for the call, which keeps its
    // frame and these locals alive.
    auto prepare = [&seams, tools = manager.app().tools_dir(), &snapshot, &req] {
        return prepare_on_disk(seams, tools, snapshot, req);
    };
    Result<Prepared> prepared = co_await blocking(std::move(prepare));
    if (!prepared)
        co_return std::move(prepared).error();
    const fs::path base = prepared->base;
    // Copied out now, as the information is moved into the handle's record below.
    const std::string id = prepared->info.id;
    log_info("recording {} -> {}", req.live.channel_key, base.string());

    // Filled in before the insert, because from then on others can find the handle. Until then no
    // one else has it, so the record is written without its mutex.
    RecordingHandle handle;
    handle.info_path = info_path_for(base);
    handle.base = base;
    handle.record->info = std::move(prepared->info);
    handle.record->note = "Connecting…";
    handle.live_info->set(req.live);
    handle.work_folder = prepared->work_folder;
    handle.save_folder = prepared->save_folder;

    if (auto refused = manager.insert_new_recording(id, handle, key, req.live.channel_key,
                                                    req.live.display_name, req.split_from)) {
        // Refused at the insert (the quit sweep, or the same channel started meanwhile): the
        // files made for it go again.
        auto remove = [base, lock = prepared->work_lock, held = prepared->work_folder] {
            // The outcome of the removal is ignored, so a leftover file doesn't hide the reason
            // for the refusal. The folder goes last, after the lock, as it is removed just when
            // empty.
            std::error_code ec;
            fs::remove(info_path_for(base), ec);
            lock->remove_and_release();
            remove_empty_held_folder(path_with_suffix(base, ".parts"), held->get());
        };
        co_await blocking(std::move(remove));
        co_return box_formatted_error(std::move(*refused));
    }

    // A split: the chat goes over from the recording it ends to this one at one message.
    if (!req.split_from.empty()) {
        // The earlier recording may be gone by now; then the new chat simply starts on its own.
        // Otherwise both sides get the same edge, false for the one that ends and true for the one
        // that begins, before the new task is spawned.
        if (auto earlier = manager.find_recording(req.split_from)) {
            auto edge = std::make_shared<ChatSplitEdge>();
            earlier->chat->join_split(edge, false);
            handle.chat->join_split(std::move(edge), true);
        }
    }

    RecordingContext ctx;
    ctx.id = id;
    ctx.tools_dir = manager.app().tools_dir();
    ctx.place.base = base;
    ctx.channel = ChannelRef{req.platform, req.live.channel_key, req.live.channel_link};
    ctx.outage = outage_policy(snapshot.offline_grace_secs, snapshot.network_grace_secs);
    {
        // The manager can hand out the record since the insert, so even this read takes the mutex.
        // The block ends the lock before the next co_await.
        std::lock_guard lock(handle.record->mutex);
        ctx.buffer_minutes = handle.record->info.buffer_minutes;
    }
    ctx.record = handle.record;
    ctx.recording_sink = manager.recording_sink();
    ctx.stop = handle.stop;
    ctx.chat = handle.chat;
    ctx.live_info = handle.live_info;
    ctx.info_writer = handle.info_writer;
    // The manager is captured by value because the detached task outlives this coroutine.
    ctx.add_kept_failing = [manager](StreamIdentity s) { manager.add_kept_failing(std::move(s)); };
    ctx.tell_failure = [app = manager.app(), base](const RecordingInfo& info, bool parts_kept) {
        notify_failed_recording(app, info, base, parts_kept);
    };
    ctx.free_space = seams.free_space;
    // Unlike the snapshot above, this reads the settings at the moment it is called, so a change
    // made during the recording counts.
    ctx.chat_subtitles = [app = manager.app()] { return app.settings_snapshot().chat_subtitles; };
    ctx.seams = manager.recorder_seams();
    // The refusal branch needed these, so they are moved out here at the end; `prepared` must not
    // be used for them afterwards.
    ctx.work_lock = std::move(prepared->work_lock);
    ctx.place.work_folder = std::move(prepared->work_folder);
    ctx.place.save_folder = std::move(prepared->save_folder);
    const Executor ex = co_await asio::this_coro::executor;
    // Nobody awaits the task; its end is passed on through the handle's `finished` and
    // `finished_signal`. The id returned below therefore means that the recording was started, not
    // that any video has arrived.
    spawn_detached(ex, "recording " + id,
                   run_recording_task(std::move(ctx), handle.finished, handle.finished_signal));
    manager.publish_recording(id);
    co_return id;
}

// Looks the link up on its site and passes a live answer to begin_recording, which repeats the
// tools and duplicate checks because the lookup takes time. Every other answer becomes an error
// text to show.
Task<Result<std::string>>
start_recording_from_link(Manager manager, BufferMinutesFor buffer_minutes_for, std::string link,
                          std::optional<std::string> quality, std::optional<bool> save_chat)
{
    const RecorderSeams seams =
        resolve_seams(manager.recorder_seams().get(), manager.app().tools_dir());
    auto ready = [fn = seams.tools_ready, tools = manager.app().tools_dir()] { return fn(tools); };
    if (!co_await blocking(std::move(ready)))
        co_return box_text_error("The recording tools aren't installed yet");
    std::optional<ChannelRef> channel = parse_channel_link(link);
    if (!channel)
        co_return box_formatted_error(describe_unsupported_link(link));
    // Spares the site a request when the channel is already being recorded. A "video:" login holds
    // a video id, which can't be compared with channel keys; begin_recording compares the key from
    // the answer instead.
    if (!channel->login.starts_with("video:") &&
        manager.is_channel_recording(platform_key(channel->platform), channel->login))
        co_return box_formatted_error("Already recording " + channel->login);

    auto check = seams.live_check(build_site_http_client(), *channel);
    Result<LiveCheck> answer = co_await std::move(check);
    if (!answer)
        co_return box_sentence_error(describe_check_failure(pace_key(*channel), answer.error()));
    if (const std::string* name = answer->offline_name())
        co_return box_formatted_error(*name + " isn't live right now");
    // No reader takes the address: the paste box says what it says for a link it can't read.
    if (answer->is_unsupported_link())
        co_return box_formatted_error(describe_unsupported_link(link));
    // Points into `answer`, which must stay alive until the copy into the request is made.
    const LiveInfo* live = answer->live_info();
    if (!live)
        co_return box_formatted_error(fmt::format("Couldn't find that channel on {}",
                                                  platform_display_name(channel->platform)));

    BeginRequest req;
    req.platform = channel->platform;
    req.live = *live;
    req.quality = std::move(quality);
    req.save_chat = save_chat;
    req.trigger = RecordingTrigger::Manual;
    // Looked up by the channel key from the answer, not by the login in the link, as the two can
    // differ. An empty function leaves the minutes unset.
    if (buffer_minutes_for)
        req.buffer_minutes = buffer_minutes_for(platform_key(channel->platform), live->channel_key);
    auto begin = begin_recording(std::move(manager), std::move(req));
    co_return co_await std::move(begin);
}

StartFromLink link_recording_starter(Manager manager, BufferMinutesFor buffer_minutes_for)
{
    // The starter can be called many times: the manager and the lookup are copied into each
    // coroutine, not moved out, so a running start doesn't depend on this closure.
    return [manager = std::move(manager), lookup = std::move(buffer_minutes_for)](
               std::string url, std::optional<std::string> quality, std::optional<bool> save_chat) {
        return start_recording_from_link(manager, lookup, std::move(url), std::move(quality),
                                         save_chat);
    };
}

// Marks the choice in the record, switches the running chat and then saves the information file,
// in that order, so the file is written after the switch has worked.
Task<Status> set_recording_chat(Manager manager, std::string id, bool on)
{
    std::optional<RecordingHandle> handle = manager.find_recording(id);
    if (!handle)
        co_return box_text_error("That recording isn't running");
    // A recording can still be found after its task has ended, so the flag is asked as well.
    if (handle->finished->load(std::memory_order_acquire))
        co_return box_text_error("That recording has finished");
    const ChatTarget target = handle->live_info->get().chat_target;
    const fs::path chat = chat_path_for(handle->base);
    RecordingInfo copy;
    {
        // The status test and the change share one lock, so the recording can't begin to finish
        // between them. The switch gets a copy, which lets it be awaited without holding the
        // mutex.
        std::lock_guard lock(handle->record->mutex);
        auto& info = handle->record->info;
        if (!is_active(info.status))
            co_return box_text_error("That recording is already finishing");
        info.save_chat = on;
        // Switching off leaves the name in place, so chat saved so far stays listed with the
        // recording.
        if (on)
            info.files.chat = file_name_string(chat);
        copy = clone_recording_info(info);
    }
    // Switching off is allowed for any target. For a refused switch-on the flag set above is
    // cleared again, under a fresh lock because the first one has ended.
    if (on && std::holds_alternative<ChatTarget::None>(target.value)) {
        std::lock_guard lock(handle->record->mutex);
        handle->record->info.save_chat = false;
        co_return box_text_error("Chat can't be saved for this stream");
    }
    const RecorderSeams seams =
        resolve_seams(manager.recorder_seams().get(), manager.app().tools_dir());
    auto switching = seams.chat_switch(chat, handle->chat, std::move(copy), target, on);
    Status switched = co_await std::move(switching);
    if (!switched)
        co_return switched;
    auto target_of = save_target_of(*handle, manager.recording_sink());
    auto saving = save_recording_info(std::move(target_of));
    co_await std::move(saving);
    co_return Status{};
}

} // namespace kavre
