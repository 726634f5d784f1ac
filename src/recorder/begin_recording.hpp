#pragma once
// Starting a recording: begin_recording turns a live probe result into a registered, running
// recording (refusals, naming, the disk floor, the work folder, the first information file, the
// table insert, the task, the first view); start_recording_from_link probes a pasted link
// first. Also the commands that act on a running recording's chat.

#include "app/async.hpp"
#include "app/error.hpp"
#include "platforms/live_check.hpp"
#include "recorder/manager.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

// The free space a new recording needs in the save folder.
inline constexpr std::uint64_t kMinStartFreeBytes = 2'000'000'000;

enum class RecordingTrigger : std::uint8_t { Manual, WatchList };

struct BeginRequest {
    Platform platform = Platform::Other;
    LiveInfo live;
    std::optional<std::string> quality; // blank or absent: the settings' default
    std::optional<bool> save_chat;      // absent: the settings' default
    RecordingTrigger trigger = RecordingTrigger::Manual;
    std::optional<std::uint32_t> buffer_minutes; // clamped to 5..60
    // A split: the running recording of this channel that stops once this one holds a segment.
    std::string split_from;
};

// Answers the new recording's id, or the refusal to show. Its file-system work runs on the
// blocking pool; it returns once the task is spawned and the first view published.
[[nodiscard]] Task<Result<std::string>> begin_recording(Manager manager, BeginRequest request);

// The rewind-buffer minutes of the watched channel with this platform key and login; nullopt
// when it isn't watched or has none. Answered from memory; any thread.
using BufferMinutesFor =
    std::function<std::optional<std::uint32_t>(std::string_view platform, std::string_view login)>;

// A start from a pasted or given link (url as passed, quality, save_chat): the new recording's
// id, or the failure whose whole chain is the rejection.
using StartFromLink = std::function<Task<Result<std::string>>(
    std::string url, std::optional<std::string> quality, std::optional<bool> save_chat)>;

// Probes the link politely and begins a manual recording of it. After the live check,
// `buffer_minutes_for` is asked with the probe's channel key for the rewind-buffer minutes.
[[nodiscard]] Task<Result<std::string>>
start_recording_from_link(Manager manager, BufferMinutesFor buffer_minutes_for, std::string link,
                          std::optional<std::string> quality, std::optional<bool> save_chat);

// The one way a link becomes a recording: start_recording_from_link bound to the Manager and
// the lookup. The paste box, the start command and a second launch's "--record" all use it.
[[nodiscard]] StartFromLink link_recording_starter(Manager manager,
                                                   BufferMinutesFor buffer_minutes_for);

// Turns chat saving of a running recording on or off.
[[nodiscard]] Task<Status> set_recording_chat(Manager manager, std::string id, bool on);

// "Your disk is almost full (1.2 GB free in "/x"). Free up some space, ..."
[[nodiscard]] std::string disk_almost_full_text(std::uint64_t free_bytes,
                                                const std::filesystem::path& folder);

} // namespace kavre
