#pragma once
// What a recording reaches outside itself, each behind a function the program fills with the
// real thing and tests replace: the clock, the capture attempt, the live check, the chat switch,
// the site-health record of a failed attempt, the keep-awake keeper, finishing, the tools test
// and the free-space query. An empty function means the real one.

#include "app/async.hpp"
#include "app/clock.hpp"
#include "app/error.hpp"
#include "app/http.hpp"
#include "finishing/finishing.hpp"
#include "platforms/links.hpp"
#include "platforms/live_check.hpp"
#include "recorder/capture_attempt.hpp"
#include "recorder/recording_context.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavre {

class ChatControl;
class KeepAwake;

// Turns a recording's chat capture on or off (the chat file, the recording's chat slot, a copy
// of its record, the stream's chat target). Serialised by the slot's switch lock; fails only
// when the chat file can't be opened.
using ChatSwitchFn =
    std::function<Task<Status>(std::filesystem::path chat_file, std::shared_ptr<ChatControl> slot,
                               RecordingInfo info, ChatTarget target, bool on)>;

using AttemptFn =
    std::function<Task<CaptureResult>(std::string part_file, RecordingContext ctx,
                                      std::optional<LastChunk> last, std::uint32_t index)>;
using LiveCheckFn = std::function<Task<Result<LiveCheck>>(HttpClient client, ChannelRef channel)>;
using FinishFn = std::function<Task<FinishOutcome>(FinishRequest request)>;
using VideoFailureFn = std::function<void(Platform site, std::string_view text)>;
using ToolsReadyFn = std::function<bool(const std::filesystem::path& tools)>;

struct RecorderSeams {
    const Clock* clock = nullptr;
    AttemptFn attempt;
    // The default is the polite live check with the recording's tools folder.
    LiveCheckFn live_check;
    ChatSwitchFn chat_switch;
    VideoFailureFn video_failure;
    KeepAwake* keeper = nullptr;
    FinishFn finish;
    ToolsReadyFn tools_ready;
    FreeSpaceFn free_space;
};

// The seams with every empty one filled with the real thing; `tools` is the tools folder the
// default live check runs yt-dlp from.
[[nodiscard]] RecorderSeams resolve_seams(const RecorderSeams* given,
                                          const std::filesystem::path& tools);

} // namespace kavre
