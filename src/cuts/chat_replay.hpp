#pragma once
// The chat replay of a past video (YouTube's "live_chat" subtitle), fetched with yt-dlp into the
// cut's work folder and kept for the cut's range as the cut's chat file, timed on the cut's
// own clock.

#include "app/async.hpp"
#include "app/error.hpp"
#include "app/time.hpp"
#include "chat/chat_line.hpp"
#include "cuts/video_info.hpp"
#include "library/timeline.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavre {

struct ChatReplayResult {
    std::uint64_t messages = 0;
    SyncPoint sync; // video second 0 of the cut at T0
};

// Runs yt-dlp in `work_folder` with the relative "-o chat", keeps the items of [start, end],
// writes "<stem>.chat.jsonl" last. `writing_failed` is set when that write is what failed.
[[nodiscard]] Task<Result<ChatReplayResult>>
save_chat_replay(std::filesystem::path tools, std::filesystem::path work_folder, VideoInfo info,
                 double start, double end, UtcTime start_time, std::string job_id,
                 std::filesystem::path stem, bool* writing_failed);

// T0: the start time plus `start` seconds in whole milliseconds.
[[nodiscard]] UtcTime cut_clock_origin(UtcTime start_time, double start);

// The chat lines of one replay line inside [start, end], appended to `out`; nothing for a line
// that isn't valid JSON (or UTF-8), has no usable offset or lies outside.
void parse_chat_replay_line(std::string_view line, double start, double end, UtcTime t0,
                            std::vector<ChatLine>& out);
// Every line of a replay text.
[[nodiscard]] std::vector<ChatLine> parse_chat_replay(std::string_view text, double start,
                                                      double end, UtcTime t0);
// The same, reading the file line by line so that a long replay never sits in memory whole.
[[nodiscard]] Result<std::vector<ChatLine>>
read_chat_replay_file(const std::filesystem::path& path, double start, double end, UtcTime t0);

} // namespace kavre
