/*
 * Starts and stops the task that writes a recording's chat to its file. Switching on opens the
 * file on the blocking pool, publishes a status and spawns a detached task that runs the reconnect
 * loop; the handle kept in the ChatControl holds the stop signal and the end signal. Switching off
 * takes that handle, sets the stop and waits a bounded time for the end. Both run under the
 * control's switch lock. The file can outlive the capture, so its closing is followed by a
 * separate signal, which a later trim can wait for.
 */
#include "chat/chat_capture.hpp"

#include "app/log.hpp"
#include "chat/chat_control.hpp"
#include "chat/chat_file.hpp"
#include "chat/connectors/kick.hpp"
#include "chat/connectors/rumble.hpp"
#include "chat/connectors/twitch.hpp"
#include "chat/connectors/youtube.hpp"
#include "chat/emotes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>

namespace kavre {

// A running capture: its stop signal, the signal its task sets when it ends, and its status.
struct ChatCapture {
    // Set by switch_off; the task holds only the receiving signal.
    SignalSender stop;
    Signal ended;
    std::shared_ptr<ChatStatus> status;
};

namespace {

// Bounds how long a switch-off holds the switch lock while the task winds down.
constexpr auto kStopWait = std::chrono::seconds(5);

Platform target_platform(const ChatTarget& target)
{
    struct Visit {
        Platform operator()(const ChatTarget::None&) const { return Platform::Other; }
        Platform operator()(const ChatTarget::Twitch&) const { return Platform::Twitch; }
        Platform operator()(const ChatTarget::Kick&) const { return Platform::Kick; }
        Platform operator()(const ChatTarget::Youtube&) const { return Platform::Youtube; }
        Platform operator()(const ChatTarget::Rumble&) const { return Platform::Rumble; }
    };
    // There is no catch-all overload, so a new kind of target does not compile until it is given a
    // platform here.
    return std::visit(Visit{}, target.value);
}

// The site's connection for the target; the YouTube and Rumble states are made here, once per
// capture, and shared by all its attempts.
ChatConnection site_connection(const ChatTarget& target, const std::string& channel,
                               const Clock& clock)
{
    // The returned function outlives this call, so each branch captures copies, not references to
    // `target` or `channel`.
    const std::string label = chat_connection_label(target, channel);
    if (std::holds_alternative<ChatTarget::Twitch>(target.value))
        return [channel](ChatSink sink) {
            return run_twitch_chat_connection(channel, std::move(sink));
        };
    if (const auto* kick = std::get_if<ChatTarget::Kick>(&target.value))
        return [label, ids = *kick](ChatSink sink) {
            return run_kick_chat_connection(label, std::move(sink), ids.channel_id,
                                            ids.chatroom_id);
        };
    if (const auto* youtube = std::get_if<ChatTarget::Youtube>(&target.value))
        return [label, video = youtube->video_id,
                state = std::make_shared<YoutubeChatState>()](ChatSink sink) {
            return run_youtube_chat_connection(video, label, std::move(sink), state);
        };
    // A None target would make std::get throw; run_chat_capture returns before it gets here with
    // one.
    const auto& rumble = std::get<ChatTarget::Rumble>(target.value);
    return [label, chat_id = rumble.chat_id,
            state = create_rumble_chat_state(clock.now())](ChatSink sink) {
        return run_rumble_chat_connection(chat_id, label, std::move(sink), state);
    };
}

// The capture task: the reconnect loop around the target's connection. Sets `ended` (through
// its sender) when it ends, however it ends.
Task<void> run_chat_capture(std::string channel, ChatTarget target,
                            std::shared_ptr<SharedChatFile> file,
                            std::shared_ptr<ChatStatus> status, Signal stop,
                            [[maybe_unused]] std::shared_ptr<SignalSender> ended,
                            std::shared_ptr<const ChatCaptureOptions> options)
{
    if (std::holds_alternative<ChatTarget::None>(target.value)) {
        log_warn("chat: nothing to connect to for {}", channel);
        co_return;
    }
    const Clock& clock = options->clock ? *options->clock : real_clock();
    ChatLoopSetup setup;
    setup.platform = target_platform(target);
    setup.label = chat_connection_label(target, channel);
    setup.chat_file = std::move(file);
    setup.status = std::move(status);
    setup.stop = std::move(stop);
    setup.health = options->health;
    setup.clock = options->clock;
    // `clock` is read only while the connection is being built; the loop gets the pointer from the
    // options, null included.
    ChatConnection connection = options->connection ? options->connection(target, channel)
                                                    : site_connection(target, channel, clock);
    co_await run_chat_reconnect_loop(std::move(setup), std::move(connection));
}

// Runs with the switch lock held. The one step that reports an error, opening the file, comes
// before anything is tracked, published or spawned, so a failure leaves the control as it was.
Task<Status> switch_on(std::filesystem::path path, std::shared_ptr<ChatControl> control,
                       RecordingInfo info, ChatTarget target,
                       std::shared_ptr<const ChatCaptureOptions> options)
{
    const Clock& clock = options->clock ? *options->clock : real_clock();
    // Written only when the file is empty; a file that already holds lines keeps its first header
    // and is appended to.
    chat::Header header;
    header.platform = info.platform;
    header.channel = info.channel;
    header.channel_id = info.channel_id;
    header.recording_id = info.id;
    header.created_at = clock.now();
    // The clock goes in by reference and the ChatFile keeps that reference, so a clock given in
    // the options must outlive the file.
    auto open = [path, header = std::move(header), &clock]() mutable {
        return open_chat_file(path, std::move(header), clock);
    };
    Result<ChatFile> opened = co_await blocking(std::move(open));
    if (!opened)
        co_return std::move(opened).error();

    // The live count never steps back: set_chat may have written the information file with an
    // older count than the previous capture had reached.
    std::uint64_t stored = info.chat_messages;
    // With 40 in the information file and 55 reached by the previous capture, the new count starts
    // at 55.
    if (auto previous = control->published_status())
        stored = std::max(stored, previous->messages.load());
    auto status = std::make_shared<ChatStatus>(stored);
    auto file = std::make_shared<SharedChatFile>(std::move(opened).value());
    // Tracked before any task gets the file, so wait_for_chat_files_closed cannot miss a holder.
    control->track_chat_file(file->closed());

    const Executor ex = co_await asio::this_coro::executor;
    // Has to come before the capture is spawned: the emote task takes a copy of `file`, which is
    // moved away below.
    if (info.platform == "twitch" && info.channel_id) {
        Task<void> emotes = options->emotes ? options->emotes(*info.channel_id, file)
                                            : fetch_emote_lists(*info.channel_id, file);
        // Switching off neither stops nor awaits this task, so it may still hold the file after
        // the capture has ended.
        spawn_detached(ex, "emotes", std::move(emotes));
    }

    // Published before the capture runs, so its first line already sees the recording's split.
    control->publish_status(status);
    auto capture = std::make_shared<ChatCapture>();
    capture->status = status;
    // The task's parameters own this sender, which ties the end signal to the task's lifetime. The
    // signal is taken first because `ended` is moved into the task below.
    auto ended = std::make_shared<SignalSender>();
    capture->ended = ended->signal();
    spawn_detached(ex, "chat capture",
                   run_chat_capture(info.channel, std::move(target), std::move(file), status,
                                    capture->stop.signal(), std::move(ended), options));

    // Stays set even if the task ends by itself, for example at once for a None target; another
    // switch-on then does nothing until switch_off has cleared it.
    control->current = std::move(capture);
    log_info("chat on for {}", info.channel);
    co_return Status{};
}

Task<void> switch_off(std::shared_ptr<ChatControl> control, std::string channel, const Clock& clock)
{
    using namespace asio::experimental::awaitable_operators;
    // Emptied before the wait, so chat counts as off whether the task ends in time or the limit
    // comes first.
    std::shared_ptr<ChatCapture> capture = std::exchange(control->current, nullptr);
    if (!capture)
        co_return;
    capture->stop.set();
    // The task is never cancelled: one that outlives the wait ends once it sees the stop.
    auto ended = capture->ended.wait();
    auto limit = clock.sleep_for(kStopWait);
    // The first of the two to finish cancels the other. Only the waiting is cancelled, not the
    // capture.
    co_await (std::move(ended) || std::move(limit));
    capture.reset();
    log_info("chat off for {}", channel);
}

} // namespace

std::string chat_connection_label(const ChatTarget& target, const std::string& channel)
{
    struct Visit {
        const std::string& channel;
        std::string operator()(const ChatTarget::None&) const { return {}; }
        std::string operator()(const ChatTarget::Twitch&) const { return "twitch/" + channel; }
        std::string operator()(const ChatTarget::Kick&) const { return "kick/" + channel; }
        std::string operator()(const ChatTarget::Youtube& y) const
        {
            return "youtube/" + y.video_id;
        }
        std::string operator()(const ChatTarget::Rumble& r) const
        {
            return "rumble/" + std::to_string(r.chat_id);
        }
    };
    return std::visit(Visit{channel}, target.value);
}

Task<Status> switch_chat_capture(std::filesystem::path chat_file,
                                 std::shared_ptr<ChatControl> control, RecordingInfo info,
                                 ChatTarget target, bool on)
{
    auto options = std::make_shared<const ChatCaptureOptions>();
    co_return co_await switch_chat_capture(std::move(chat_file), std::move(control),
                                           std::move(info), std::move(target), on,
                                           std::move(options));
}

Task<Status> switch_chat_capture(std::filesystem::path chat_file,
                                 std::shared_ptr<ChatControl> control, RecordingInfo info,
                                 ChatTarget target, bool on,
                                 std::shared_ptr<const ChatCaptureOptions> options)
{
    // Both switch_on and switch_off dereference the options, so null becomes the defaults here.
    if (!options)
        options = std::make_shared<const ChatCaptureOptions>();
    // The guard lives in this coroutine's frame until it returns. An off that arrives while an on
    // is still opening the file waits, then stops the capture that on started.
    AsyncMutex::Guard guard = co_await control->switch_lock.lock();
    if (on) {
        // Checked under the lock; otherwise two switch-ons at once could both find it empty and
        // start two captures on one file.
        if (control->current)
            co_return Status{};
        // `control` is copied, not moved: this frame must keep it alive for the guard, whose lock
        // lives inside it.
        co_return co_await switch_on(std::move(chat_file), control, std::move(info),
                                     std::move(target), std::move(options));
    }
    const Clock& clock = options->clock ? *options->clock : real_clock();
    co_await switch_off(control, std::move(info.channel), clock);
    // Success is returned even when the task outlived the wait.
    co_return Status{};
}

Task<void> wait_for_chat_files_closed(std::shared_ptr<ChatControl> control, const Clock& clock,
                                      std::chrono::steady_clock::duration limit)
{
    using namespace asio::experimental::awaitable_operators;
    if (!control)
        co_return;
    // One deadline covers all the files: with a limit of 25 s, if the first closes after 10 s, the
    // next has 15 s left.
    const auto deadline = clock.steady_now() + limit;
    // Walks a snapshot, so the control's file lock is not held across the waits.
    for (const Signal& closed : control->open_chat_files()) {
        const auto now = clock.steady_now();
        if (closed.is_set())
            continue;
        if (now >= deadline)
            break;
        auto done = closed.wait();
        // The check above makes this duration positive.
        auto limit_reached = clock.sleep_for(deadline - now);
        co_await (std::move(done) || std::move(limit_reached));
    }
    // Asks afresh, so a file opened during the waits counts too. The caller gets no error, only
    // this line in the log, with the limit cut to whole seconds.
    if (!control->open_chat_files().empty())
        log_warn("chat file still open after {} s; trimming it anyway",
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

} // namespace kavre
