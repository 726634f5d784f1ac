#pragma once
// Switching a recording's chat capture on and off. Switching on opens (or continues) the chat
// file, publishes a fresh ChatStatus in the recording's ChatControl, starts the capture task
// (the site's connection inside the reconnect loop) and, for a Twitch channel with an id, the
// detached emote task; switching off stops the capture and waits up to 5 s for it.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "chat/reconnect.hpp"
#include "library/recording_info.hpp"
#include "platforms/live_check.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kavre {

class ChatControl;
class SiteHealthBook;

// What a capture uses besides its recording. The defaults are the real ones; tests and
// benchmarks replace them.
struct ChatCaptureOptions {
    const Clock* clock = nullptr;     // null: the real clock
    SiteHealthBook* health = nullptr; // null: the process-wide book
    // Replaces the site connection the target chooses. Given the target and the channel.
    std::function<ChatConnection(const ChatTarget&, const std::string&)> connection;
    // Replaces the emote task's fetch (for example to hold the chat file for a while).
    std::function<Task<void>(std::string channel_id, std::shared_ptr<SharedChatFile> file)> emotes;
};

// The connection label of a target: "twitch/<channel>", "kick/<channel>",
// "youtube/<video id>", "rumble/<chat id>"; empty for none.
[[nodiscard]] std::string chat_connection_label(const ChatTarget& target,
                                                const std::string& channel);

// Switches the capture of one recording on or off; switches of one recording run one after the
// other under `control->switch_lock`. Reads only the info's id, platform, channel, channel_id
// and chat_messages. The only failure is the chat file failing to open at switch-on (the
// operating system's message); then nothing starts and chat stays off. Switching on while on,
// or off while off, does nothing.
//
// Pass `chat_file` and `info` as named values (not temporaries built in the co_await).
[[nodiscard]] Task<Status> switch_chat_capture(std::filesystem::path chat_file,
                                               std::shared_ptr<ChatControl> control,
                                               RecordingInfo info, ChatTarget target, bool on);
[[nodiscard]] Task<Status> switch_chat_capture(std::filesystem::path chat_file,
                                               std::shared_ptr<ChatControl> control,
                                               RecordingInfo info, ChatTarget target, bool on,
                                               std::shared_ptr<const ChatCaptureOptions> options);

// The longest the rewind trim waits for a recording's chat files to close.
inline constexpr std::chrono::seconds kChatCloseWait{25};

// Returns once every chat file the recording's switch-ons opened has been let go by its last
// holder (the capture task, a late emote task), or after `limit` on `clock`. Returns at once
// when none is open (after a restart nothing holds the file).
[[nodiscard]] Task<void>
wait_for_chat_files_closed(std::shared_ptr<ChatControl> control, const Clock& clock,
                           std::chrono::steady_clock::duration limit = kChatCloseWait);

} // namespace kavre
